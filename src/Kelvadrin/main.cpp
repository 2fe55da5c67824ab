/*
 * Starts the Qt application, installs its icon and translations, and runs the main window until
 * the event loop returns.
 */
#include <QApplication>
#include <QWidget>

#include "app_icon.h"
#include "face_mosaic_app.h"
#include "japanese_ui.h"
#include "process_memory.h"

int main(int argc, char* argv[]) {
  // Before any thread: the C library's settings are the process's.
  kelvadrin::keep_freed_memory();
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kelvadrin");
  QApplication::setDesktopFileName("kelvadrin");
  QApplication::setWindowIcon(kelvadrin::application_icon());
  kelvadrin::install_japanese_translations(application);
  // Declared before `app`, so it is destroyed after the object that uses it.
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window);
  window.show();
  return kelvadrin::run_event_loop();
}
