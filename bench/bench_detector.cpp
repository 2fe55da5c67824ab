// detect against the bare network forward on the same padded input, and the
// cost of building a detector (the preview pays it on every refresh).

#include <chrono>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "face_detector.h"

using namespace kelvadrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

const cv::Size sizes[] = {{640, 480}, {1920, 1080}, {4032, 3024}};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each iteration runs detect and then what detect cannot do without (pad to a
// multiple of 32, make the blob, run the network to its twelve outputs) on the
// same image, so the ratio is what decoding and NMS add.
void BM_detect_vs_bare_forward(benchmark::State& state) {
  const cv::Size size = sizes[state.range(0)];
  const cv::Mat image = photo(size.width, size.height);
  kelvadrin::FaceDetector detector(0.3, 10);
  cv::dnn::Net net = cv::dnn::readNet(model_file().string());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_DEFAULT);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const std::vector<std::string> names{"cls_8",  "cls_16",  "cls_32",  "obj_8",  "obj_16", "obj_32",
                                       "bbox_8", "bbox_16", "bbox_32", "kps_8",  "kps_16", "kps_32"};
  const int pad_w = ((size.width - 1) / 32 + 1) * 32;
  const int pad_h = ((size.height - 1) / 32 + 1) * 32;
  std::vector<cv::Mat> outs;
  std::size_t found = 0;
  double detect_ms = 0, bare_ms = 0;
  auto run_detect = [&] {
    const Clock::time_point t = Clock::now();
    found = detector.detect(image, "face", 2.2, 0.8).size();
    detect_ms += ms_since(t);
  };
  auto run_bare = [&] {
    const Clock::time_point t = Clock::now();
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, 0, pad_h - size.height, 0, pad_w - size.width, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
    net.setInput(cv::dnn::blobFromImage(padded));
    net.forward(outs, names);
    bare_ms += ms_since(t);
  };
  bool detect_first = true;
  for (auto _ : state) {
    // Alternate which goes first, so that neither pays for the other's memory.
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
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["ratio"] = detect_ms / bare_ms;
  state.counters["faces"] = static_cast<double>(found);
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

void BM_detector_construction(benchmark::State& state) {
  for (auto _ : state) {
    kelvadrin::FaceDetector detector(0.3, 10);
    detector.close();
  }
}

}  // namespace

BENCHMARK(BM_detect_vs_bare_forward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(8);
BENCHMARK(BM_detect_vs_bare_forward)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_detector_construction)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return run(argc, argv); }
