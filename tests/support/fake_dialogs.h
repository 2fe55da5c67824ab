#pragma once
// A dialog seam for tests: records every dialog, answers from queues, and can
// make the clipboard fail. Never blocks.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "dialogs.h"

namespace kelvadrin::testing {

struct ShownDialog {
  std::string kind;  // "critical", "warning", "information", "question", "directory", "file"
  QString title;
  QString text;  // the message, or the filter of a file dialog
  QWidget* parent;
  QString start = {};  // where a folder or file dialog opens
};

// Shared between the test and the FakeDialogs that the application owns.
struct DialogLog {
  std::vector<ShownDialog> shown;
  std::deque<QString> directories;  // answers of the folder dialog; empty text = cancel
  std::deque<QString> files;        // answers of the file dialog
  std::deque<bool> answers;         // answers of questions; no answer left = no
  std::function<void()> on_question;  // runs while a question is "open"
  bool question_open = false;
  int questions_closed = 0;  // by the program, while open
  std::function<void(const ShownDialog&)> on_show;  // runs as each dialog is shown
  QString clipboard;
  bool clipboard_fails = false;
  // The shape of the application's override cursor at the last clipboard copy
  // (-1: none).
  int cursor_during_clipboard = -1;

  std::vector<ShownDialog> of_kind(const std::string& kind) const;
  void record(ShownDialog dialog);
};

class FakeDialogs final : public Dialogs {
 public:
  explicit FakeDialogs(std::shared_ptr<DialogLog> log) : log_(std::move(log)) {}

  QString get_existing_directory(QWidget* parent, const QString& title, const QString& start) override;
  QString get_open_file_name(QWidget* parent, const QString& title, const QString& filter,
                             const QString& start) override;
  void critical(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void information(QWidget* parent, const QString& title, const QString& text) override;
  bool question(QWidget* parent, const QString& title, const QString& text) override;
  void close_question() override;
  void set_clipboard_text(const QString& text) override;

 private:
  std::shared_ptr<DialogLog> log_;
};

}  // namespace kelvadrin::testing

#include <QAbstractButton>
#include <QWidget>

#include "face_mosaic_app.h"
#include "test_support.h"

namespace kelvadrin::testing {

// A main window with its application object, answering dialogs through a log.
struct TestApp {
  TestApp();
  ~TestApp();
  // The button (push, radio or check) of the main window that shows `text`.
  QAbstractButton* button(const QString& text) const;

  std::shared_ptr<DialogLog> log;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<FaceMosaicApp> app;
};

}  // namespace kelvadrin::testing
