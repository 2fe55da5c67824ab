// One preview refresh of a 12-megapixel sample, whole and split into its
// steps: detector construction, detect, effects, display (conversion,
// shrinking, picture).

#include <QLabel>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "face_detector.h"
#include "face_mosaic_app.h"
#include "preview.h"
#include "region_effects.h"

using namespace kelvadrin::bench;

namespace {

const cv::Mat& sample() {
  static const cv::Mat image = photo(4000, 3000);
  return image;
}

void BM_refresh(benchmark::State& state) {
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window, std::make_unique<QuietDialogs>());
  app.current_preview_img = sample().clone();
  for (auto _ : state) app.run_preview();
  state.SetLabel(app.count_label->text().toStdString());
}

void BM_step_construction(benchmark::State& state) {
  for (auto _ : state) {
    kelvadrin::FaceDetector detector(0.3, 10);
    detector.close();
  }
}

void BM_step_detect(benchmark::State& state) {
  kelvadrin::FaceDetector detector(0.3, 10);
  for (auto _ : state) {
    cv::Mat copy = sample().clone();
    benchmark::DoNotOptimize(detector.detect(copy, "face", 2.2, 0.8));
  }
}

void BM_step_effects(benchmark::State& state) {
  kelvadrin::FaceDetector detector(0.3, 10);
  const auto boxes = detector.detect(sample(), "face", 2.2, 0.8);
  cv::Mat copy = sample().clone();
  for (auto _ : state) {
    for (const auto& b : boxes) kelvadrin::process_roi(copy, b.x, b.y, b.w, b.h, 16, "mosaic");
  }
}

void BM_step_display(benchmark::State& state) {
  QLabel label;
  for (auto _ : state) {
    cv::Mat rgb;
    cv::cvtColor(sample(), rgb, cv::COLOR_BGR2RGB);
    const QPixmap picture = kelvadrin::preview_picture(rgb);
    label.setPixmap(picture);
  }
}

}  // namespace

BENCHMARK(BM_refresh)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_step_construction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_step_detect)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_step_effects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_step_display)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return run(argc, argv); }
