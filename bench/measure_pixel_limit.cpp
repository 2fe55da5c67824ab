// Peak memory of reading and detecting one large photo, for the choice of the
// pixel limit of image files. Run by hand, each size in a fresh process:
//   measure_pixel_limit make WIDTH HEIGHT FILE.jpg   (writes a photo of that size)
//   measure_pixel_limit measure FILE.jpg             (reads it, detects, prints peak memory)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"
#include "face_detector.h"
#include "image_files.h"
#include "process_memory.h"

int main(int argc, char** argv) {
  kelvadrin::keep_freed_memory();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) {
    const cv::Mat image = kelvadrin::bench::photo(std::atoi(argv[2]), std::atoi(argv[3]));
    return cv::imwrite(argv[4], image) ? 0 : 1;
  }
  if (mode != "measure" || argc != 3) {
    std::fprintf(stderr, "usage: %s make W H FILE | measure FILE\n", argv[0]);
    return 2;
  }
  const kelvadrin::testing::TempHome home;
  home.install_model();
  const auto start = std::chrono::steady_clock::now();
  kelvadrin::FaceDetector detector(0.3, 10);
  const cv::Mat image = kelvadrin::imread_unicode(argv[2]);
  const double after_read = kelvadrin::bench::peak_resident_mib();
  const auto boxes = detector.detect(image, "face", 2.2, 0.8);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d x %d = %.1f MP: %zu faces, peak after read %.0f MiB, peak after detect %.0f MiB (%.1f bytes per pixel), %.1f s\n",
              image.cols, image.rows, image.total() / 1e6, boxes.size(), after_read,
              kelvadrin::bench::peak_resident_mib(),
              kelvadrin::bench::peak_resident_mib() * 1048576.0 / static_cast<double>(image.total()), seconds);
  return 0;
}
