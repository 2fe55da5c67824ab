/*
 * Makes the input of the benchmark programs and the process setting they run in. The application,
 * the temporary HOME and the model that run puts in place last until it returns, so benchmarks
 * that need them must be started through it. The memory figures come from /proc, which ties them
 * to Linux.
 */
#include "bench_support.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <QApplication>
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace kelvadrin::bench {

cv::Mat photo(int width, int height, unsigned seed) {
  const cv::Mat source = cv::imread(fixture("messi5.jpg").string());
  cv::Mat image;
  cv::resize(source, image, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  cv::Mat noise(image.size(), image.type());
  // Seeding here makes the noise repeatable: the same size and seed give the same picture.
  cv::theRNG().state = seed;
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
  cv::add(image, noise, image);
  return image;
}

void QuietDialogs::warning(QWidget*, const QString&, const QString& text) {
  std::cerr << "warning: " << text.toStdString() << '\n';
  ++ends;
}

void QuietDialogs::critical(QWidget*, const QString&, const QString& text) {
  std::cerr << "error notice: " << text.toStdString() << '\n';
  ++ends;
}

namespace {

double status_field_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a name from matching a longer one. stod skips the blanks and stops at the
    // unit, so "VmRSS: 204800 kB" gives 200 MiB.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

}  // namespace

double resident_mib() { return status_field_mib("VmRSS"); }
double peak_resident_mib() { return status_field_mib("VmHWM"); }

int run(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Reads the platform set above, so it must come after it. Qt takes its own arguments out of argv
  // before the benchmark library looks for unknown ones.
  QApplication application(argc, argv);
  const kelvadrin::testing::TempHome home;
  home.install_model();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kelvadrin::bench
