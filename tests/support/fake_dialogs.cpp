/*
 * Answers the application's dialogs from queues in a shared log, so a test runs without a user.
 * Each dialog is first recorded, which runs on_show, and only then is its answer taken, so a hook
 * can still queue the answer to the dialog it is seeing. TestApp joins a window, the application
 * and one such log, which the test uses to script answers and read back what was shown.
 */
#include "fake_dialogs.h"

#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QCursor>

namespace kelvadrin::testing {

std::vector<ShownDialog> DialogLog::of_kind(const std::string& kind) const {
  std::vector<ShownDialog> result;
  for (const ShownDialog& d : shown) {
    if (d.kind == kind) result.push_back(d);
  }
  return result;
}

void DialogLog::record(ShownDialog dialog) {
  shown.push_back(std::move(dialog));
  // The hook's reference points into the vector, so it holds only until another dialog is
  // recorded.
  if (on_show) on_show(shown.back());
}

QString FakeDialogs::get_existing_directory(QWidget* parent, const QString& title, const QString& start) {
  log_->record({"directory", title, {}, parent, start});
  if (log_->directories.empty()) return {};
  QString answer = log_->directories.front();
  log_->directories.pop_front();
  return answer;
}

QString FakeDialogs::get_open_file_name(QWidget* parent, const QString& title, const QString& filter,
                                        const QString& start) {
  log_->record({"file", title, filter, parent, start});
  if (log_->files.empty()) return {};
  QString answer = log_->files.front();
  log_->files.pop_front();
  return answer;
}

void FakeDialogs::critical(QWidget* parent, const QString& title, const QString& text) {
  log_->record({"critical", title, text, parent});
}

void FakeDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  log_->record({"warning", title, text, parent});
}

void FakeDialogs::information(QWidget* parent, const QString& title, const QString& text) {
  log_->record({"information", title, text, parent});
}

bool FakeDialogs::question(QWidget* parent, const QString& title, const QString& text) {
  log_->record({"question", title, text, parent});
  // The count is taken before the hook runs, so a close_question call made from on_question shows
  // up as a difference below. In that case the queued answer stays for the next question.
  const int closed_before = log_->questions_closed;
  log_->question_open = true;
  if (log_->on_question) log_->on_question();
  log_->question_open = false;
  if (log_->answers.empty()) return false;
  // Closed by the program: the answer never reached it.
  if (log_->questions_closed != closed_before) return false;
  const bool answer = log_->answers.front();
  log_->answers.pop_front();
  return answer;
}

void FakeDialogs::close_question() {
  if (log_->question_open) ++log_->questions_closed;
}

void FakeDialogs::set_clipboard_text(const QString& text) {
  const QCursor* cursor = QApplication::overrideCursor();
  // Noted before the possible throw, so a failed copy reports its cursor too.
  log_->cursor_during_clipboard = cursor != nullptr ? cursor->shape() : -1;
  if (log_->clipboard_fails) throw std::runtime_error("clipboard unavailable");
  log_->clipboard = text;
}

}  // namespace kelvadrin::testing

namespace kelvadrin::testing {

TestApp::TestApp()
    : log(std::make_shared<DialogLog>()),
      window(std::make_unique<QWidget>()),
      app(std::make_unique<FaceMosaicApp>(window.get(), std::make_unique<FakeDialogs>(log))) {}

TestApp::~TestApp() {
  // The application holds a raw pointer to the window, so it goes first.
  app.reset();
  window.reset();
}

QAbstractButton* TestApp::button(const QString& text) const {
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    if (b->text() == text) return b;
  }
  // Fails the test without stopping it; callers still receive null.
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

}  // namespace kelvadrin::testing
