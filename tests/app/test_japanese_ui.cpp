// Qt's own dialogs, buttons and menus speak Japanese like the window.

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "japanese_ui.h"

namespace {

TEST(JapaneseUi, StandardDialogsButtonsAndMenusAreInJapanese) {
  ASSERT_TRUE(kelvadrin::install_japanese_translations(*QCoreApplication::instance()))
      << "Qt's Japanese translations (qt6-translations-l10n) are missing";

  // The stop question and the notices.
  QMessageBox question(QMessageBox::Question, "確認", "処理を中断しますか？", QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(question.button(QMessageBox::Yes)->text(), "はい(&Y)");
  EXPECT_EQ(question.button(QMessageBox::No)->text(), "いいえ(&N)");
  QDialogButtonBox cancel(QDialogButtonBox::Cancel);
  EXPECT_EQ(cancel.button(QDialogButtonBox::Cancel)->text(), "キャンセル");

  // The folder dialog as it opens on a desktop without a native one.
  QFileDialog folder(nullptr, "入力フォルダを選択");
  folder.setOption(QFileDialog::DontUseNativeDialog);
  folder.setFileMode(QFileDialog::Directory);
  folder.setOption(QFileDialog::ShowDirsOnly);
  EXPECT_EQ(folder.findChild<QLabel*>("lookInLabel")->text(), "アドレス:");
  EXPECT_EQ(folder.findChild<QLabel*>("fileNameLabel")->text(), "ディレクトリ:");
  QStringList buttons;
  for (const QPushButton* b : folder.findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_TRUE(buttons.contains("選択(&C)")) << buttons.join("|").toStdString();
  EXPECT_TRUE(buttons.contains("キャンセル")) << buttons.join("|").toStdString();

  // The context menu of the folder fields.
  QLineEdit field;
  std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
  QStringList entries;
  for (const QAction* a : menu->actions()) entries << a->text().section('\t', 0, 0);
  EXPECT_TRUE(entries.contains("貼り付け(&P)")) << entries.join("|").toStdString();
  EXPECT_TRUE(entries.contains("すべてを選択")) << entries.join("|").toStdString();
  EXPECT_EQ(QLocale().language(), QLocale::Japanese);
}

}  // namespace
