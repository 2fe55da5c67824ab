#pragma once
// YuNet 2023mar for OpenCV below 4.8, whose own cv::FaceDetectorYN cannot decode
// that model's outputs. Same interface as cv::FaceDetectorYN, same rows as its
// decoder: one row of 15 CV_32F values per face (box x, y, w, h; five landmarks;
// score), in descending score, boxes neither clipped nor rescaled.
//
// Keeps the network's input between calls, so a run of images of one size makes
// no large temporaries. Not thread-safe: one object belongs to one thread.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace kelvadrin {

class YuNet {
 public:
  // Loads the ONNX network; throws cv::Exception when it cannot be loaded.
  static cv::Ptr<YuNet> create(const std::string& model, const std::string& config,
                               const cv::Size& input_size, float score_threshold = 0.9f,
                               float nms_threshold = 0.3f, int top_k = 5000);
  // The same from the model file's bytes ("onnx" is the only framework).
  static cv::Ptr<YuNet> create(const std::string& framework, const std::vector<uchar>& model,
                               const std::vector<uchar>& config, const cv::Size& input_size,
                               float score_threshold = 0.9f, float nms_threshold = 0.3f, int top_k = 5000);

  ~YuNet();
  YuNet(const YuNet&) = delete;
  YuNet& operator=(const YuNet&) = delete;

  // The size that detect accepts; an image of another size is an error.
  void setInputSize(const cv::Size& input_size);
  cv::Size getInputSize() const;
  void setScoreThreshold(float score_threshold);
  void setNMSThreshold(float nms_threshold);
  void setTopK(int top_k);

  // `image`: 8-bit BGR of the input size. `faces`: N x 15 CV_32F, empty when no
  // face. Returns 1. Throws cv::Exception on a wrong image.
  int detect(cv::InputArray image, cv::OutputArray faces);

 private:
  YuNet();
  // A detector around a loaded network.
  static cv::Ptr<YuNet> made(cv::dnn::Net net, const cv::Size& input_size, float score_threshold,
                             float nms_threshold, int top_k);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The two halves of detect around the network's forward; exposed for tests.
namespace yunet_detail {

// The network's input side: the next multiple of 32.
inline int padded(int side) { return ((side - 1) / 32 + 1) * 32; }

// The network's input for the image padded with zeros on the right and at the
// bottom to multiples of 32: 1 x 3 x padded height x padded width, BGR planes,
// as blobFromImage gives it but with the 8-bit samples, which the network turns
// into the same float values itself. Written into `blob` without the padded
// copy and the blob as temporaries; `blob` is reused when it has that shape
// already, and every value is written, so nothing of an earlier image stays in
// the padding.
void fill_input_blob(const cv::Mat& image, cv::Mat& blob);

// The face rows of the network's twelve outputs for an input of the padded
// size: decoded, thresholded and with overlaps removed. Empty when no face.
cv::Mat decode_faces(const std::vector<cv::Mat>& outs, int pad_w, int pad_h, float threshold,
                     float nms_threshold, int top_k);

}  // namespace yunet_detail
}  // namespace kelvadrin
