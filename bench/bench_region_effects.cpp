// The two effects on a 600 x 600 region of a full-HD photo, at three strengths.

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "region_effects.h"

#include <opencv2/imgproc.hpp>

using namespace kelvadrin::bench;

namespace {

void effect(benchmark::State& state, const char* kind) {
  cv::Mat image = photo(1920, 1080);
  const int strength = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvadrin::process_roi(image, 400, 200, 600, 600, strength, kind));
  }
}

void BM_mosaic(benchmark::State& state) { effect(state, "mosaic"); }
void BM_blur(benchmark::State& state) { effect(state, "blur"); }

// A close-up's face of 1,500 x 1,950 pixels in a 12-megapixel photo: the blur
// as it is now (sigma 0.15 x 1,500 = 225, through a reduced copy) against the
// blur it had before the strength followed the region (a 33-pixel kernel at
// strength 16). Run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true.
const cv::Mat& close_up() {
  static const cv::Mat image = photo(4032, 3024);
  return image;
}

void BM_blur_close_up_face(benchmark::State& state) {
  cv::Mat image = close_up().clone();
  for (auto _ : state) {
    close_up()(cv::Rect(1200, 500, 1500, 1950)).copyTo(image(cv::Rect(1200, 500, 1500, 1950)));
    benchmark::DoNotOptimize(kelvadrin::process_roi(image, 1200, 500, 1500, 1950, 16, "blur"));
  }
}

void BM_blur_close_up_face_strength_kernel_only(benchmark::State& state) {
  cv::Mat image = close_up().clone();
  for (auto _ : state) {
    close_up()(cv::Rect(1200, 500, 1500, 1950)).copyTo(image(cv::Rect(1200, 500, 1500, 1950)));
    cv::Mat roi = image(cv::Rect(1200, 500, 1500, 1950));
    cv::Mat blurred;
    cv::GaussianBlur(roi, blurred, cv::Size(33, 33), 0, 0, cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
    blurred.copyTo(roi);
    benchmark::DoNotOptimize(image.data);
  }
}

}  // namespace

BENCHMARK(BM_blur_close_up_face)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_blur_close_up_face_strength_kernel_only)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_mosaic)->Arg(3)->Arg(16)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blur)->Arg(3)->Arg(16)->Arg(60)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return run(argc, argv); }
