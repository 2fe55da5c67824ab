// The two effects on a 600 x 600 region of a full-HD photo, at three strengths.

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "region_effects.h"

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

}  // namespace

BENCHMARK(BM_mosaic)->Arg(3)->Arg(16)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blur)->Arg(3)->Arg(16)->Arg(60)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return run(argc, argv); }
