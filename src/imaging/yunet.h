#pragma once
// YuNet 2023mar for OpenCV below 4.8, whose own cv::FaceDetectorYN cannot decode
// that model's outputs. Same interface as cv::FaceDetectorYN, same rows as its
// decoder: one row of 15 CV_32F values per face (box x, y, w, h; five landmarks;
// score), in descending score, boxes neither clipped nor rescaled.
//
// Not thread-safe: one object belongs to one thread.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace kelvadrin {

class YuNet {
 public:
  // Loads the ONNX network; throws cv::Exception when it cannot be loaded.
  static cv::Ptr<YuNet> create(const std::string& model, const std::string& config,
                               const cv::Size& input_size, float score_threshold = 0.9f,
                               float nms_threshold = 0.3f, int top_k = 5000);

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
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvadrin
