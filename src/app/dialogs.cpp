#include "dialogs.h"

#include <stdexcept>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

namespace kelvadrin {
namespace {

class QtDialogs final : public Dialogs {
 public:
  QString get_existing_directory(QWidget* parent, const QString& title) override {
    return QFileDialog::getExistingDirectory(parent, title);
  }
  QString get_open_file_name(QWidget* parent, const QString& title,
                             const QString& filter) override {
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
  }
  void critical(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }
  void warning(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::warning(parent, title, text);
  }
  void information(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::information(parent, title, text);
  }
  bool question(QWidget* parent, const QString& title, const QString& text) override {
    return QMessageBox::question(parent, title, text) == QMessageBox::Yes;
  }
  void set_clipboard_text(const QString& text) override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) throw std::runtime_error("no clipboard is available");
    clipboard->clear();
    clipboard->setText(text);
    // A platform without a clipboard accepts the calls and keeps nothing.
    if (clipboard->text() != text) throw std::runtime_error("the clipboard did not take the text");
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_qt_dialogs() { return std::make_unique<QtDialogs>(); }

}  // namespace kelvadrin
