// Reading and writing through memory buffers against OpenCV's own path-based
// calls, on the same 12-megapixel photo.

#include <chrono>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"
#include "image_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Files {
  Files() {
    const cv::Mat image = photo(4000, 3000);
    cv::imwrite((dir / "photo.jpg").string(), image);
    cv::imwrite((dir / "photo.png").string(), image);
  }
  TempDir dir;
};

Files& files() {
  static Files f;
  return f;
}

const char* ext(int format) { return format == 0 ? "jpg" : "png"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each iteration times both routes on the same file, one after the other, so
// that the ratio does not depend on how busy the machine was at the time.
void BM_read_unicode_vs_opencv(benchmark::State& state) {
  const char* e = ext(static_cast<int>(state.range(0)));
  const fs::path path = files().dir / (std::string("photo.") + e);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(kelvadrin::imread_unicode(path));
    ours += ms_since(t);
    t = Clock::now();
    benchmark::DoNotOptimize(cv::imread(path.string()));
    theirs += ms_since(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["imread_unicode_ms"] = ours / n;
  state.counters["cv_imread_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.SetLabel(e);
}

void BM_write_unicode_vs_opencv(benchmark::State& state) {
  const char* e = ext(static_cast<int>(state.range(0)));
  const cv::Mat image = kelvadrin::imread_unicode(files().dir / "photo.png");
  const fs::path mine = files().dir / (std::string("out-unicode.") + e);
  const fs::path other = files().dir / (std::string("out-cv.") + e);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(kelvadrin::imwrite_unicode(mine, image));
    ours += ms_since(t);
    t = Clock::now();
    benchmark::DoNotOptimize(cv::imwrite(other.string(), image));
    theirs += ms_since(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["imwrite_unicode_ms"] = ours / n;
  state.counters["cv_imwrite_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.SetLabel(e);
}

}  // namespace

// Argument 0 is JPEG, 1 is PNG.
BENCHMARK(BM_read_unicode_vs_opencv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_write_unicode_vs_opencv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5);

int main(int argc, char** argv) { return run(argc, argv); }
