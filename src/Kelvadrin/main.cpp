#include <QApplication>
#include <QWidget>

#include "app_icon.h"
#include "face_mosaic_app.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kelvadrin");
  QApplication::setDesktopFileName("kelvadrin");
  QApplication::setWindowIcon(kelvadrin::application_icon());
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window);
  window.show();
  return kelvadrin::run_event_loop();
}
