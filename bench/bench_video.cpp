// Videos: the whole copy against a plain re-encode of the same clip (decode,
// encode with the copy's settings, sound copied; no detection), at 1080p30 and
// 4K; the whole copy against the sum of its steps run one after another; and
// the detector's cost on a video frame against photos of that size.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <map>
#include <tuple>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "face_detector.h"
#include "plain_reencode.h"
#include "process_memory.h"
#include "stream_detection.h"
#include "video_scene.h"
#include "video_copy.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A phone's clip of `seconds` at 30 frames a second, encoded as a phone does
// (high quality, so decoding costs what it costs on a real one), with sound.
// `frames` 0: 3 seconds at 1080p, 2 at 4K.
const fs::path& scene_clip(int width, int height, int frames = 0) {
  static TempDir dir;
  static std::map<std::tuple<int, int, int>, fs::path> made;
  if (frames == 0) frames = width > 1920 ? 60 : 90;
  auto& path = made[{width, height, frames}];
  if (path.empty()) {
    path = dir / ("scene-" + std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(frames) +
                  ".mp4");
    const MovingScene scene(width, height, frames);
    kelvadrin::testing::ClipMaking m;
    m.width = width;
    m.height = height;
    m.fps = 30;
    m.frames = frames;
    m.metadata = false;
    m.picture = [&](int i) { return scene.frame(i); };
    m.preset = "veryfast";
    m.crf = "17";
    m.threads = 0;
    kelvadrin::testing::make_clip(path, m);
  }
  return path;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Processor time of the whole process, all threads, in milliseconds.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_video_whole_vs_steps(benchmark::State& state) {
  kelvadrin::FaceDetector detector(0.3, 10);
  std::vector<unsigned char> encoded;
  double whole_ms = 0, decode_ms = 0, detect_ms = 0, encode_ms = 0;
  double whole_cpu = 0, steps_cpu = 0, steps_ms = 0;
  bool whole_first = true;
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto whole = [&] {
      const Clock::time_point t = Clock::now();
      const double c = cpu_ms();
      frames = kelvadrin::hide_faces_in_video(scene_clip(1920, 1080), "copy.mp4", detector, {}, {}, encoded).frames;
      whole_cpu += cpu_ms() - c;
      whole_ms += ms_since(t);
    };
    auto steps = [&] {
      kelvadrin::VideoHooks hooks;
      hooks.one_step_at_a_time = true;
      const Clock::time_point t = Clock::now();
      const double c = cpu_ms();
      const kelvadrin::VideoResult r = kelvadrin::hide_faces_in_video(scene_clip(1920, 1080), "copy.mp4", detector, {}, hooks, encoded);
      decode_ms += r.decode_ms;
      detect_ms += r.detect_ms;
      encode_ms += r.encode_ms;
      steps_cpu += cpu_ms() - c;
      steps_ms += ms_since(t);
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
  // How busy the cores are: with the steps one after another, what is left
  // idle is all that overlapping them can win. The best the whole can do is
  // the larger of the detection step alone and the steps' processor time
  // spread over every core.
  const double cores = std::max(1U, std::thread::hardware_concurrency());
  state.counters["cores"] = cores;
  state.counters["steps_core_use"] = steps_cpu / (steps_ms * cores);
  state.counters["whole_core_use"] = whole_cpu / (whole_ms * cores);
  state.counters["floor_over_sum"] = std::max(detect_ms, steps_cpu / cores) / sum;
}

// Rounds of the whole copy and of a plain re-encode of the same clip, each
// going first in turn; every repetition is one round of both. The clip's
// frames: 3 seconds pay the copy's start (detection is some 0.4 s behind the
// decoder before the first frame is hidden) more than a phone's clip does.
// With KELVADRIN_BENCH_CLIP set, that file instead (a clip of one's own).
void BM_copy_vs_plain_reencode(benchmark::State& state) {
  const char* own = std::getenv("KELVADRIN_BENCH_CLIP");
  const fs::path source = own != nullptr ? fs::path(own)
                                         : scene_clip(static_cast<int>(state.range(0)),
                                                      static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  TempDir out;
  kelvadrin::FaceDetector detector(0.3, 10);
  std::vector<unsigned char> encoded;
  double copy_ms = 0, plain_ms = 0, copy_cpu = 0, plain_cpu = 0;
  double decode_cpu = 0, hide_cpu = 0, cover_cpu = 0, encode_cpu = 0;
  std::int64_t frames = 0;
  std::uintmax_t plain_bytes = 0;
  static bool copy_first = true;
  for (auto _ : state) {
    auto copy = [&] {
      const Clock::time_point t = Clock::now();
      const double c = cpu_ms();
      const kelvadrin::VideoResult r = kelvadrin::hide_faces_in_video(source, "copy.mp4", detector, {}, {}, encoded);
      copy_cpu += cpu_ms() - c;
      frames = r.frames;
      decode_cpu += r.decode_cpu_ms;
      hide_cpu += r.hide_cpu_ms;
      cover_cpu += r.cover_cpu_ms;
      encode_cpu += r.encode_cpu_ms;
      copy_ms += ms_since(t);
    };
    auto plain = [&] {
      const Clock::time_point t = Clock::now();
      const double c = cpu_ms();
      plain_bytes = plain_reencode(source, out / "plain.mp4").bytes;
      plain_cpu += cpu_ms() - c;
      plain_ms += ms_since(t);
    };
    if (copy_first) {
      copy();
      plain();
    } else {
      plain();
      copy();
    }
    copy_first = !copy_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["copy_ms"] = copy_ms / n;
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["ratio"] = copy_ms / plain_ms;
  state.counters["copy_fps"] = static_cast<double>(frames) * n / (copy_ms / 1000);
  state.counters["plain_fps"] = static_cast<double>(frames) * n / (plain_ms / 1000);
  // The threads of the copy's steps, busy for this share of the copy's time:
  // the one near 1 limits it.
  state.counters["decode_thread_busy"] = decode_cpu / copy_ms;
  state.counters["hide_thread_busy"] = hide_cpu / copy_ms;
  state.counters["cover_thread_busy"] = cover_cpu / copy_ms;
  state.counters["encode_thread_busy"] = encode_cpu / copy_ms;
  // Processor time per frame: what the ratio comes to when every core is busy.
  state.counters["copy_cpu_ms_per_frame"] = copy_cpu / n / static_cast<double>(frames);
  state.counters["plain_cpu_ms_per_frame"] = plain_cpu / n / static_cast<double>(frames);
  // Processor time over wall time: how many cores each kept busy.
  state.counters["copy_cores"] = copy_cpu / copy_ms;
  state.counters["plain_cores"] = plain_cpu / plain_ms;
  state.counters["size_over_plain"] = static_cast<double>(encoded.size()) / static_cast<double>(plain_bytes);
  state.counters["size_over_source"] =
      static_cast<double>(encoded.size()) / static_cast<double>(fs::file_size(source));
}

// A plain re-encode of the copy's output against one of its source, in
// turns: what the hidden faces' picture costs the encoder (the copy encodes
// the same picture), apart from detection and the cover.
void BM_encoder_on_copy_vs_source(benchmark::State& state) {
  const fs::path& source = scene_clip(1920, 1080, static_cast<int>(state.range(0)));
  TempDir out;
  kelvadrin::FaceDetector detector(0.3, 10);
  std::vector<unsigned char> encoded;
  kelvadrin::hide_faces_in_video(source, "copy.mp4", detector, {}, {}, encoded);
  kelvadrin::testing::write_bytes(out / "copy.mp4", std::string(encoded.begin(), encoded.end()));
  double copy_cpu = 0, source_cpu = 0, copy_ms = 0, source_ms = 0;
  std::int64_t frames = 0;
  std::uintmax_t copy_bytes = 0, source_bytes = 0;
  bool copy_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool copy = (turn == 0) == copy_first;
      const Clock::time_point t = Clock::now();
      const double c = cpu_ms();
      const Reencoded r = plain_reencode(copy ? out / "copy.mp4" : source, out / "again.mp4");
      (copy ? copy_cpu : source_cpu) += cpu_ms() - c;
      (copy ? copy_ms : source_ms) += ms_since(t);
      (copy ? copy_bytes : source_bytes) = r.bytes;
      frames = r.frames;
    }
    copy_first = !copy_first;
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(frames);
  state.counters["copy_cpu_ms_per_frame"] = copy_cpu / n;
  state.counters["source_cpu_ms_per_frame"] = source_cpu / n;
  state.counters["cpu_ratio"] = copy_cpu / source_cpu;
  state.counters["time_ratio"] = copy_ms / source_ms;
  state.counters["bytes_ratio"] = static_cast<double>(copy_bytes) / static_cast<double>(source_bytes);
}

// Mean grey change per frame inside the faces of `frames` (the scene's own,
// followed as they move: the inner 60 % of each face), over the frames where
// the face lies inside the picture.
double change_in_faces(const std::vector<cv::Mat>& frames, const MovingScene& scene) {
  double sum = 0;
  int count = 0;
  auto patch = [&](int i, const cv::Rect2d& f) {
    const cv::Rect2d inner(f.x + f.width * 0.2, f.y + f.height * 0.2, f.width * 0.6, f.height * 0.6);
    const cv::Size out(64, 80);
    const cv::Matx23d from(inner.width / out.width, 0, inner.x, 0, inner.height / out.height, inner.y);
    cv::Mat grey, p, fp;
    cv::cvtColor(frames[static_cast<std::size_t>(i)], grey, cv::COLOR_BGR2GRAY);
    cv::warpAffine(grey, p, cv::Mat(from), out, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    p.convertTo(fp, CV_32F);
    return fp;
  };
  const cv::Rect2d picture(0, 0, frames[0].cols, frames[0].rows);
  for (int i = 1; i < static_cast<int>(frames.size()); ++i) {
    const std::vector<cv::Rect2d> now = scene.faces(i), before = scene.faces(i - 1);
    for (std::size_t f = 0; f < now.size(); ++f) {
      if ((now[f] & picture) != now[f] || (before[f] & picture) != before[f]) continue;
      cv::Mat diff;
      cv::absdiff(patch(i, now[f]), patch(i - 1, before[f]), diff);
      sum += cv::mean(diff)[0];
      ++count;
    }
  }
  return count > 0 ? sum / count : 0;
}

// The cover that holds still against each frame's boxes hidden on their own
// (as before it), in rounds: the change per frame inside the faces against
// the source's own, and the copy's size against the source's.
void BM_still_cover_vs_each_frame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const std::string effect = state.range(2) == 0 ? "mosaic" : "blur";
  const fs::path& source = scene_clip(width, height);
  const MovingScene scene(width, height, width > 1920 ? 60 : 90);
  static std::map<std::pair<int, int>, double> source_change;
  double& source_flicker = source_change[{width, height}];
  if (source_flicker == 0) source_flicker = change_in_faces(kelvadrin::testing::read_clip(source).frames, scene);
  TempDir out;
  kelvadrin::FaceDetector detector(0.3, 10);
  kelvadrin::VideoEffect hide;
  hide.effect = effect;
  double still_change = 0, each_change = 0, still_size = 0, each_size = 0;
  for (auto _ : state) {
    for (const bool still : {true, false}) {
      kelvadrin::VideoHooks hooks;
      hooks.cover_each_frame_alone = !still;
      std::vector<unsigned char> encoded;
      kelvadrin::hide_faces_in_video(source, "copy.mp4", detector, hide, hooks, encoded);
      kelvadrin::testing::write_bytes(out / "copy.mp4", std::string(encoded.begin(), encoded.end()));
      const double change = change_in_faces(kelvadrin::testing::read_clip(out / "copy.mp4").frames, scene);
      (still ? still_change : each_change) += change;
      (still ? still_size : each_size) += static_cast<double>(encoded.size());
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const auto source_bytes = static_cast<double>(fs::file_size(source));
  state.counters["source_change"] = source_flicker;
  state.counters["still_change"] = still_change / n;
  state.counters["each_change"] = each_change / n;
  state.counters["still_over_source_change"] = still_change / n / source_flicker;
  state.counters["each_over_source_change"] = each_change / n / source_flicker;
  state.counters["still_size_over_source"] = still_size / n / source_bytes;
  state.counters["each_size_over_source"] = each_size / n / source_bytes;
}

// Detection for a stream on the clip's frames, one frame at a time: the time
// of a frame with the reduced passes alone, with the full-size (and turned)
// passes too, and of every pass on every frame (as each frame was detected before).
void BM_stream_detection(benchmark::State& state) {
  const std::vector<cv::Mat> frames =
      kelvadrin::testing::read_clip(scene_clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))).frames;
  kelvadrin::FaceDetector detector(0.3, 10);
  double reduced_ms = 0, full_ms = 0, every_ms = 0;
  int reduced_frames = 0, full_frames = 0, every_frames = 0, cuts = 0;
  double full_boxes = 0, reduced_boxes = 0;
  double stream_cpu = 0;
  for (auto _ : state) {
    kelvadrin::StreamDetection stream({}, 8);
    const double cpu_at = cpu_ms();
    for (const cv::Mat& frame : frames) {
      const Clock::time_point t = Clock::now();
      const kelvadrin::StreamDetection::Passes passes = stream.plan(frame);
      const kelvadrin::StreamDetection::Found found = stream.run(detector, frame, passes);
      stream.found(passes, found);
      (passes.full ? full_boxes : reduced_boxes) += static_cast<double>(found.boxes.size());
      const double ms = ms_since(t);
      (passes.full ? full_ms : reduced_ms) += ms;
      cuts += passes.cut ? 1 : 0;
      ++(passes.full ? full_frames : reduced_frames);
    }
    stream_cpu += cpu_ms() - cpu_at;
    for (std::size_t i = 0; i < frames.size(); i += 8) {
      const Clock::time_point t = Clock::now();
      benchmark::DoNotOptimize(detector.detect(frames[i], "face", 2.2, 0.8));
      every_ms += ms_since(t);
      ++every_frames;
    }
  }
  state.counters["reduced_frame_ms"] = reduced_ms / reduced_frames;
  state.counters["full_frame_ms"] = full_ms / full_frames;
  state.counters["every_pass_ms"] = every_ms / every_frames;
  state.counters["stream_cpu_ms_per_frame"] = stream_cpu / (reduced_frames + full_frames);
  state.counters["boxes_full_frame"] = full_boxes / full_frames;
  state.counters["boxes_reduced_frame"] = reduced_boxes / reduced_frames;
  state.counters["cuts"] = cuts / static_cast<double>(state.iterations());
  state.counters["full_frames"] = full_frames / static_cast<double>(state.iterations());
  state.counters["stream_ms_per_frame"] = (reduced_ms + full_ms) / (reduced_frames + full_frames);
}

// The detector alone on the clip's frames as decoded, on the same pictures
// read back from photo files, and on a group photo of the same size, in turns:
// the first two differ only in how the pixels arrived, the third in what they show.
void BM_detect_frame_vs_photo(benchmark::State& state) {
  const std::vector<cv::Mat> frames = kelvadrin::testing::read_clip(scene_clip(1920, 1080)).frames;
  std::vector<cv::Mat> photos;
  for (const cv::Mat& frame : frames) {
    std::vector<unsigned char> png;
    cv::imencode(".png", frame, png);
    photos.push_back(cv::imdecode(png, cv::IMREAD_COLOR));
  }
  const cv::Mat group = photo(1920, 1080);
  kelvadrin::FaceDetector detector(0.3, 10);
  double frame_ms = 0, photo_ms = 0, group_ms = 0;
  std::size_t i = 0;
  auto timed = [&](const cv::Mat& image, double& total) {
    const Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(detector.detect(image, "face", 2.2, 0.8));
    total += ms_since(t);
  };
  for (auto _ : state) {
    // Each goes first in turn: the call after another picture may pay for it.
    const std::size_t k = i % frames.size();
    const std::size_t first = i++ % 3;
    for (std::size_t j = 0; j < 3; ++j) {
      switch ((first + j) % 3) {
        case 0: timed(frames[k], frame_ms); break;
        case 1: timed(photos[k], photo_ms); break;
        default: timed(group, group_ms); break;
      }
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["frame_ms"] = frame_ms / n;
  state.counters["photo_ms"] = photo_ms / n;
  state.counters["group_photo_ms"] = group_ms / n;
  state.counters["ratio"] = frame_ms / photo_ms;
  state.counters["ratio_to_group_photo"] = frame_ms / group_ms;
}

}  // namespace

BENCHMARK(BM_copy_vs_plain_reencode)
    ->Args({1920, 1080, 90})
    ->Args({1920, 1080, 300})
    ->Args({3840, 2160, 60})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(4);
BENCHMARK(BM_encoder_on_copy_vs_source)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_stream_detection)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_still_cover_vs_each_frame)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_video_whole_vs_steps)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_detect_frame_vs_photo)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);

int main(int argc, char** argv) {
  // As the program's entry points set the allocator.
  kelvadrin::keep_freed_memory();
  return run(argc, argv);
}
