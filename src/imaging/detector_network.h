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

// A network of the model held in `model`, for inputs of `input_size`.
inline cv::Ptr<YuNetDetector> make_network(const ModelBytes& model, const cv::Size& input_size, float score_threshold) {
  return YuNetDetector::create("onnx", *model, std::vector<uchar>(), input_size, score_threshold, 0.3f, 5000);
}

namespace detail {
// One network row: box x, y, w, h; five landmarks (right eye, left eye, nose
// tip, right and left mouth corner); score.
using FaceRow = std::array<float, 15>;
}  // namespace detail

}  // namespace kelvadrin
