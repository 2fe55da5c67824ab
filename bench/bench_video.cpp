// A 1080p clip: the whole copy (decoding, detection and encoding at once)
// against the sum of its steps run one after another in the same pass, and
// the detector's cost on a video frame against a photo of that size.

#include <chrono>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "face_detector.h"
#include "video_copy.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

const kelvadrin::testing::ClipMaking making{.width = 1920, .height = 1080, .fps = 30, .frames = 60};

const fs::path& clip() {
  static TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "clip.mp4";
    kelvadrin::testing::make_clip(p, making);
    return p;
  }();
  return path;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_video_whole_vs_steps(benchmark::State& state) {
  kelvadrin::FaceDetector detector(0.3, 10);
  std::vector<unsigned char> encoded;
  double whole_ms = 0, decode_ms = 0, detect_ms = 0, encode_ms = 0;
  bool whole_first = true;
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto whole = [&] {
      const Clock::time_point t = Clock::now();
      frames = kelvadrin::hide_faces_in_video(clip(), "copy.mp4", detector, {}, {}, encoded).frames;
      whole_ms += ms_since(t);
    };
    auto steps = [&] {
      kelvadrin::VideoHooks hooks;
      hooks.one_step_at_a_time = true;
      const kelvadrin::VideoResult r = kelvadrin::hide_faces_in_video(clip(), "copy.mp4", detector, {}, hooks, encoded);
      decode_ms += r.decode_ms;
      detect_ms += r.detect_ms;
      encode_ms += r.encode_ms;
    };
    if (whole_first) {
      whole();
      steps();
    } else {
      steps();
      whole();
    }
    whole_first = !whole_first;
  }
  const auto n = static_cast<double>(state.iterations());
  const double sum = decode_ms + detect_ms + encode_ms;
  state.counters["whole_fps"] = static_cast<double>(frames) * n / (whole_ms / 1000);
  state.counters["decode_ms_per_frame"] = decode_ms / n / static_cast<double>(frames);
  state.counters["detect_ms_per_frame"] = detect_ms / n / static_cast<double>(frames);
  state.counters["encode_ms_per_frame"] = encode_ms / n / static_cast<double>(frames);
  state.counters["whole_over_sum"] = whole_ms / sum;
}

// The detector alone on the clip's frames and on a photo of the same size, in turns.
void BM_detect_frame_vs_photo(benchmark::State& state) {
  const std::vector<cv::Mat> frames = kelvadrin::testing::read_clip(clip()).frames;
  const cv::Mat picture = photo(1920, 1080);
  kelvadrin::FaceDetector detector(0.3, 10);
  double frame_ms = 0, photo_ms = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(detector.detect(frames[i++ % frames.size()], "face", 2.2, 0.8));
    frame_ms += ms_since(t);
    t = Clock::now();
    benchmark::DoNotOptimize(detector.detect(picture, "face", 2.2, 0.8));
    photo_ms += ms_since(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["frame_ms"] = frame_ms / n;
  state.counters["photo_ms"] = photo_ms / n;
  state.counters["ratio"] = frame_ms / photo_ms;
}

}  // namespace

BENCHMARK(BM_video_whole_vs_steps)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_detect_frame_vs_photo)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

int main(int argc, char** argv) { return run(argc, argv); }
