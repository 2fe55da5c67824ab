#include <QApplication>
#include <QWidget>

#include "face_mosaic_app.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kelvadrin");
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window);
  window.show();
  return kelvadrin::run_event_loop();
}
