// detect against the network's own forward on the same input, the cost of the
// reduced passes against the full pass alone, and the cost of building a
// detector (the preview pays it on every refresh). Each pair runs in the same
// iterations, the order alternated, so neither pays for the other's memory.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "detection_passes.h"
#include "face_detector.h"

using namespace kelvadrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

// The benchmarks pick a size by their registered argument, so state.range(0) must stay within 0 to
// 2. The first size has a longer side of exactly 640 and so gets no reduced passes here; the other
// two get both.
const cv::Size sizes[] = {{640, 480}, {1920, 1080}, {4032, 3024}};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Passed to forward so that each listed layer comes back, in this order, instead of the last
// layer's output alone.
const std::vector<std::string> output_names{"cls_8",  "cls_16",  "cls_32",  "obj_8",  "obj_16", "obj_32",
                                            "bbox_8", "bbox_16", "bbox_32", "kps_8",  "kps_16", "kps_32"};

// The network alone on an input made once: its forward is the floor.
struct BareNetwork {
  // Pads the right and bottom edges with black up to the next multiple of 32, leaving the picture
  // at the top left. For 1080 rows, (1080 + 31) / 32 * 32 is 1088, so 8 rows are added; 1920
  // columns are a multiple already and get none. The blob is made here, once, so the timed forward
  // includes neither padding nor conversion.
  explicit BareNetwork(const cv::Mat& image) : net(cv::dnn::readNet(model_file().string())) {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_DEFAULT);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, 0, (image.rows + 31) / 32 * 32 - image.rows, 0,
                       (image.cols + 31) / 32 * 32 - image.cols, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    blob = cv::dnn::blobFromImage(padded);
  }
  // Reuses the same blob and the same outs on each call; setInput is part of the time measured.
  void forward() {
    net.setInput(blob);
    net.forward(outs, output_names);
  }
  cv::dnn::Net net;
  cv::Mat blob;
  std::vector<cv::Mat> outs;
};

// Scales the longer side to `side` and rounds both sides, keeping the proportions to within a
// pixel: 1920x1080 with side 320 gives a scale of 1/6 and 320x180. Callers pass the photo's own
// size even for the second copy, so rounding does not add up from copy to copy.
cv::Size reduced(const cv::Size& size, int side) {
  const double scale = static_cast<double>(side) / std::max(size.width, size.height);
  return {static_cast<int>(std::lround(size.width * scale)), static_cast<int>(std::lround(size.height * scale))};
}

// detect (every pass) against the bare forward of the full-size input, and of
// every pass's input.
void BM_detect_vs_bare_forward(benchmark::State& state) {
  const cv::Size size = sizes[state.range(0)];
  const cv::Mat image = photo(size.width, size.height);
  kelvadrin::FaceDetector detector(0.3, 10);
  BareNetwork full(image);
  // One network per input size, so that no forward has to fit its layers to a new shape during the
  // timing.
  std::vector<std::unique_ptr<BareNetwork>> reduced_nets;
  const int longer = std::max(size.width, size.height);
  // A longer side of 641 to 799 gets only the 320 copy, made straight from the photo; from 800 on,
  // the 320 copy is made from the 640 one. `first` begins by sharing the photo's pixels, but
  // resize gives it a buffer of its own, as the size differs, so `image` stays intact for detect.
  if (longer > 640) {
    cv::Mat first = image;
    if (longer >= 800) {
      cv::resize(image, first, reduced(size, 640), 0, 0, cv::INTER_AREA);
      reduced_nets.push_back(std::make_unique<BareNetwork>(first));
    }
    cv::Mat second;
    cv::resize(first, second, reduced(size, 320), 0, 0, cv::INTER_AREA);
    reduced_nets.push_back(std::make_unique<BareNetwork>(second));
  }
  std::size_t found = 0;
  double detect_ms = 0, full_ms = 0, reduced_ms = 0;
  bool detect_first = true;
  for (auto _ : state) {
    auto run_detect = [&] {
      const Clock::time_point t = Clock::now();
      found = detector.detect(image, "face", 2.2, 0.8).size();
      detect_ms += ms_since(t);
    };
    auto run_bare = [&] {
      Clock::time_point t = Clock::now();
      full.forward();
      full_ms += ms_since(t);
      t = Clock::now();
      // With no reduced networks, as for 640x480, this loop does nothing and reduced_ms stays
      // close to zero.
      for (auto& net : reduced_nets) net->forward();
      reduced_ms += ms_since(t);
    };
    if (detect_first) {
      run_detect();
      run_bare();
    } else {
      run_bare();
      run_detect();
    }
    detect_first = !detect_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["detect_ms"] = detect_ms / n;
  state.counters["bare_full_ms"] = full_ms / n;
  state.counters["bare_reduced_ms"] = reduced_ms / n;
  state.counters["vs_full_forward"] = detect_ms / full_ms;
  state.counters["vs_all_forwards"] = detect_ms / (full_ms + reduced_ms);
  state.counters["faces"] = static_cast<double>(found);
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

// detect with its turned passes against detect without them (as it was before
// them), in the same iterations, the order alternated; and what the full-size
// pass on a turned photo with small faces costs.
void BM_turned_passes_cost(benchmark::State& state) {
  const cv::Size size = sizes[state.range(0)];
  const cv::Mat image = photo(size.width, size.height);
  kelvadrin::FaceDetector with(0.3, 10);
  kelvadrin::FaceDetector without(0.3, 10);
  // Set before the first detect, so that every timed call of this detector runs with the flag off.
  without.turned_passes = false;
  double with_ms = 0, without_ms = 0;
  bool with_first = true;
  for (auto _ : state) {
    // Takes the detector and its sum by reference, so both variants go through the same code and
    // differ only in the flag.
    auto run = [&](kelvadrin::FaceDetector& d, double& ms) {
      const Clock::time_point t = Clock::now();
      benchmark::DoNotOptimize(d.detect(image, "face", 2.2, 0.8));
      ms += ms_since(t);
    };
    if (with_first) {
      run(with, with_ms);
      run(without, without_ms);
    } else {
      run(without, without_ms);
      run(with, with_ms);
    }
    with_first = !with_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["with_turned_ms"] = with_ms / n;
  state.counters["without_turned_ms"] = without_ms / n;
  state.counters["ratio"] = with_ms / without_ms;
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

// A group photo turned a quarter turn at 12 megapixels: the turned passes find
// its faces, and the full-size pass turned that way runs too.
void BM_turned_group_photo(benchmark::State& state) {
  cv::Mat group = cv::imread(fixture("messi5.jpg").string());
  cv::resize(group, group, cv::Size(4032, 2516), 0, 0, cv::INTER_CUBIC);
  // After the quarter turn the picture is 2516 wide and 4032 high.
  cv::rotate(group, group, cv::ROTATE_90_CLOCKWISE);
  kelvadrin::FaceDetector with(0.3, 10);
  kelvadrin::FaceDetector without(0.3, 10);
  without.turned_passes = false;
  double with_ms = 0, without_ms = 0;
  std::size_t with_faces = 0, without_faces = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    // Only the face count of the last iteration is kept for the counters, while the times add up
    // over all of them.
    with_faces = with.detect(group, "face").size();
    with_ms += ms_since(t);
    t = Clock::now();
    without_faces = without.detect(group, "face").size();
    without_ms += ms_since(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["with_turned_ms"] = with_ms / n;
  state.counters["without_turned_ms"] = without_ms / n;
  state.counters["faces_with"] = static_cast<double>(with_faces);
  state.counters["faces_without"] = static_cast<double>(without_faces);
}

// detect with its reduced passes against the full pass alone (network, decoding
// and box rules), and what each reduced pass costs: making its copy and running
// the network on it.
void BM_reduced_passes_cost(benchmark::State& state) {
  const cv::Size size = sizes[state.range(0)];
  const cv::Mat image = photo(size.width, size.height);
  kelvadrin::FaceDetector detector(0.3, 10);
  auto full_net = kelvadrin::YuNetDetector::create(model_file().string(), "", size, 0.3f, 0.3f, 5000);
  // Both reduced networks are built for each size, but for 640x480 they are never run, because
  // run_full_alone returns first.
  auto net_640 = kelvadrin::YuNetDetector::create(model_file().string(), "", reduced(size, 640), 0.5f, 0.3f, 5000);
  auto net_320 = kelvadrin::YuNetDetector::create(model_file().string(), "", reduced(size, 320), 0.5f, 0.3f, 5000);
  double detect_ms = 0, full_ms = 0, copy_640_ms = 0, pass_640_ms = 0, copy_320_ms = 0, pass_320_ms = 0;
  bool detect_first = true;
  // Kept outside the loop so that later iterations write into buffers already allocated.
  cv::Mat copy_640, copy_320, faces;
  for (auto _ : state) {
    auto run_detect = [&] {
      const Clock::time_point t = Clock::now();
      benchmark::DoNotOptimize(detector.detect(image, "face", 2.2, 0.8));
      detect_ms += ms_since(t);
    };
    auto run_full_alone = [&] {
      Clock::time_point t = Clock::now();
      // Timed along with the pass, although create was already given the same size and threshold.
      full_net->setInputSize(size);
      full_net->setScoreThreshold(0.3f);
      full_net->detect(image, faces);
      std::vector<kelvadrin::Box> boxes;
      for (int i = 0; i < faces.rows; ++i) {
        // A row may yield no box; such rows are dropped. With no faces the loop does not run.
        if (auto b = kelvadrin::face_row_to_box(faces.ptr<float>(i), size.width, size.height, "face", 2.2, 0.8, 10)) {
          boxes.push_back(*b);
        }
      }
      benchmark::DoNotOptimize(boxes);
      full_ms += ms_since(t);
      // full_ms is closed before this point, so the ratio compares detect with the full pass
      // alone. For 640x480 the four step sums stay at 0 and are reported as such.
      if (std::max(size.width, size.height) <= 640) return;
      // The reduced passes one step at a time.
      t = Clock::now();
      cv::resize(image, copy_640, reduced(size, 640), 0, 0, cv::INTER_AREA);
      copy_640_ms += ms_since(t);
      t = Clock::now();
      net_640->detect(copy_640, faces);
      pass_640_ms += ms_since(t);
      t = Clock::now();
      // Shrinks the 640 copy, not the photo, so the copy above must come first and copy_320_ms
      // covers only this second step.
      cv::resize(copy_640, copy_320, reduced(size, 320), 0, 0, cv::INTER_AREA);
      copy_320_ms += ms_since(t);
      t = Clock::now();
      net_320->detect(copy_320, faces);
      pass_320_ms += ms_since(t);
    };
    if (detect_first) {
      run_detect();
      run_full_alone();
    } else {
      run_full_alone();
      run_detect();
    }
    detect_first = !detect_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["detect_ms"] = detect_ms / n;
  state.counters["full_pass_alone_ms"] = full_ms / n;
  state.counters["ratio"] = detect_ms / full_ms;
  state.counters["copy_640_ms"] = copy_640_ms / n;
  state.counters["pass_640_ms"] = pass_640_ms / n;
  state.counters["copy_320_ms"] = copy_320_ms / n;
  state.counters["pass_320_ms"] = pass_320_ms / n;
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

// close and the destructor both run inside the loop, so the figure is that of building a detector
// and taking it down again.
void BM_detector_construction(benchmark::State& state) {
  for (auto _ : state) {
    kelvadrin::FaceDetector detector(0.3, 10);
    detector.close();
  }
}

}  // namespace

BENCHMARK(BM_detect_vs_bare_forward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(8);
// The largest size runs a fixed ten times instead of for a minimum time; being even, ten gives
// each order five turns.
BENCHMARK(BM_detect_vs_bare_forward)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_turned_passes_cost)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(8);
BENCHMARK(BM_turned_passes_cost)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
// Takes no argument, since the benchmark makes its own picture and never reads state.range(0).
BENCHMARK(BM_turned_group_photo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_reduced_passes_cost)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(8);
BENCHMARK(BM_reduced_passes_cost)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_detector_construction)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return run(argc, argv); }
