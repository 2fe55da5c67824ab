#pragma once
// The standard dialogs and the clipboard, behind one interface so that tests can
// answer a modal dialog, or make the clipboard fail, without blocking.
// UI thread only.

#include <memory>

#include <QString>

class QWidget;

namespace kelvadrin {

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // An empty text when the user cancels. They open in `start` (a folder), or
  // where Qt chooses when it is empty.
  virtual QString get_existing_directory(QWidget* parent, const QString& title, const QString& start) = 0;
  virtual QString get_open_file_name(QWidget* parent, const QString& title, const QString& filter,
                                     const QString& start) = 0;

  // Modal; return once the user has closed them.
  virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  // True only for the answer yes.
  virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
  // Closes the question that is open, if any, as if the answer were no.
  virtual void close_question() = 0;

  // Empties the clipboard and puts `text` on it; throws std::exception on failure.
  virtual void set_clipboard_text(const QString& text) = 0;
};

// The real dialogs of Qt and the system clipboard.
std::unique_ptr<Dialogs> make_qt_dialogs();

}  // namespace kelvadrin
