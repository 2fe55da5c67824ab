/*
 * Forwards most calls to Qt's static dialog functions and the system clipboard. The yes/no
 * question builds its own message box instead, so that close_question() can reach it through
 * open_question_ and end it. That pointer is the only state here, set just before the box runs and
 * cleared once it returns.
 */
#include "dialogs.h"

#include <stdexcept>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>

namespace kelvadrin {
namespace {

class QtDialogs final : public Dialogs {
 public:
  QString get_existing_directory(QWidget* parent, const QString& title, const QString& start) override {
    return QFileDialog::getExistingDirectory(parent, title, start);
  }
  QString get_open_file_name(QWidget* parent, const QString& title, const QString& filter,
                             const QString& start) override {
    // Qt takes the start folder before the filter, the reverse of this interface; both are
    // QString, so a swap would still compile.
    return QFileDialog::getOpenFileName(parent, title, start, filter);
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
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    // Must be set before exec(), whose nested event loop is where close_question() can be called
    // from.
    open_question_ = &box;
    const int answer = box.exec();
    open_question_ = nullptr;
    return answer == QMessageBox::Yes;
  }
  void close_question() override {
    // done() makes exec() return No, so question() ends by its usual path and returns false.
    if (open_question_) open_question_->done(QMessageBox::No);
  }
  void set_clipboard_text(const QString& text) override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) throw std::runtime_error("no clipboard is available");
    clipboard->clear();
    clipboard->setText(text);
    // A platform without a clipboard accepts the calls and keeps nothing.
    if (clipboard->text() != text) throw std::runtime_error("the clipboard did not take the text");
  }

 private:
  QPointer<QMessageBox> open_question_;
};

}  // namespace

std::unique_ptr<Dialogs> make_qt_dialogs() { return std::make_unique<QtDialogs>(); }

}  // namespace kelvadrin
