#pragma once
// Internal to the imaging core: the network every detection pass runs, and the
// row it gives per face. Shared by the detector and its passes.

#include <array>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/version.hpp>

#if CV_VERSION_MAJOR > 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 8)
#include <opencv2/objdetect/face.hpp>
#define KELVADRIN_OPENCV_YUNET 1
#else
#include "yunet.h"
#define KELVADRIN_OPENCV_YUNET 0
#endif

namespace kelvadrin {

// OpenCV 4.8 and later decode YuNet 2023mar themselves; below that the
// project's own class of the same interface does.
#if KELVADRIN_OPENCV_YUNET
using YuNetDetector = cv::FaceDetectorYN;
#else
using YuNetDetector = YuNet;
#endif

// The model file's bytes, read once per detector and shared by its networks.
using ModelBytes = std::shared_ptr<const std::vector<uchar>>;

// How every network removes overlapping candidates: of two whose boxes
// overlap by more than this IoU, the lower-scoring goes; at most top_k stay.
inline constexpr float network_nms_threshold = 0.3f;
inline constexpr int network_top_k = 5000;

// A network of the model held in `model`, for inputs of `input_size`.
inline cv::Ptr<YuNetDetector> make_network(const ModelBytes& model, const cv::Size& input_size, float score_threshold) {
  return YuNetDetector::create("onnx", *model, std::vector<uchar>(), input_size, score_threshold,
                               network_nms_threshold, network_top_k);
}

namespace detail {
// One network row: box x, y, w, h; five landmarks (right eye, left eye, nose
// tip, right and left mouth corner); score.
using FaceRow = std::array<float, 15>;

// The quarter turns of the turned passes, clockwise.
enum class Turn { quarter = 0, half = 1, three_quarters = 2 };
inline constexpr int turn_count = 3;

// What the passes beside the full-size pass found, in full-size coordinates,
// each pass's rows in the network's order.
struct SidePassRows {
  std::vector<FaceRow> reduced_first;   // the 640 copy's
  std::vector<FaceRow> reduced_second;  // the 320 copy's
  std::array<std::vector<FaceRow>, turn_count> turned;  // turned back, by turn
  // Both reduced passes' rows, the 640 copy's first.
  std::vector<FaceRow> reduced() const {
    std::vector<FaceRow> all = reduced_first;
    all.insert(all.end(), reduced_second.begin(), reduced_second.end());
    return all;
  }
};
}  // namespace detail

}  // namespace kelvadrin
