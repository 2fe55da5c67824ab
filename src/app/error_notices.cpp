// Error notices: every error shown to the user also goes to the clipboard, so it
// can be pasted into a message to whoever helps them.

#include <exception>
#include <iostream>

#include <QCoreApplication>

#include "face_mosaic_app.h"

namespace kelvadrin {

void FaceMosaicApp::copy_to_clipboard(const QString& text) {
  try {
    dialogs_->set_clipboard_text(text);
    QCoreApplication::processEvents();
  } catch (const std::exception& e) {
    std::cout << "クリップボードのコピーに失敗しました: " << e.what() << std::endl;
  } catch (...) {
    std::cout << "クリップボードのコピーに失敗しました: unknown error" << std::endl;
  }
}

void FaceMosaicApp::show_error(const QString& title, const QString& message,
                               const QString& detail) {
  const QString full_msg = detail.isEmpty() ? message : (message + "\n\n" + detail).trimmed();
  copy_to_clipboard(full_msg);
  dialogs_->critical(root, title, message + "\n\n※エラー内容をクリップボードにコピーしました。");
}

}  // namespace kelvadrin
