// Starts a batch run over the given images and quits the application once the
// first image is done, as the end of the desktop session would. The run is held
// for ever as it takes its second image.
// Arguments: input folder, output folder, image paths.

#include <unistd.h>

#include <cstdio>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include "face_mosaic_app.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc < 4) return 2;
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window);
  app.input_dir->setText(QString::fromLocal8Bit(argv[1]));
  app.output_dir->setText(QString::fromLocal8Bit(argv[2]));
  for (int i = 3; i < argc; ++i) app.image_paths.emplace_back(argv[i]);
  app.worker_image_hook = [](int index) {
    while (index == 2) ::pause();
  };
  window.show();
  app.start_batch_process();

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (app.progress_label && app.progress_label->text().startsWith("1 / ")) {
      poll.stop();
      std::puts("running");
      std::fflush(stdout);
      QApplication::quit();
    }
  });
  poll.start(10);
  return kelvadrin::run_event_loop();
}
