#include "yunet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace kelvadrin {

struct YuNet::Impl {
  cv::dnn::Net net;
  cv::Size input_size;
  float score_threshold = 0.9f;
  float nms_threshold = 0.3f;
  int top_k = 5000;
  std::vector<std::string> output_names{"cls_8",  "cls_16",  "cls_32",  "obj_8",
                                        "obj_16", "obj_32",  "bbox_8",  "bbox_16",
                                        "bbox_32", "kps_8",  "kps_16",  "kps_32"};
};

YuNet::YuNet() : impl_(std::make_unique<Impl>()) {}
YuNet::~YuNet() = default;

cv::Ptr<YuNet> YuNet::create(const std::string& model, const std::string& config,
                             const cv::Size& input_size, float score_threshold,
                             float nms_threshold, int top_k) {
  cv::Ptr<YuNet> self(new YuNet());
  self->impl_->net = cv::dnn::readNet(model, config);
  CV_Assert(!self->impl_->net.empty());
  self->impl_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_DEFAULT);
  self->impl_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  self->impl_->input_size = input_size;
  self->impl_->score_threshold = score_threshold;
  self->impl_->nms_threshold = nms_threshold;
  self->impl_->top_k = top_k;
  return self;
}

void YuNet::setInputSize(const cv::Size& input_size) { impl_->input_size = input_size; }
cv::Size YuNet::getInputSize() const { return impl_->input_size; }
void YuNet::setScoreThreshold(float score_threshold) { impl_->score_threshold = score_threshold; }
void YuNet::setNMSThreshold(float nms_threshold) { impl_->nms_threshold = nms_threshold; }
void YuNet::setTopK(int top_k) { impl_->top_k = top_k; }

int YuNet::detect(cv::InputArray image_in, cv::OutputArray faces) {
  const cv::Mat image = image_in.getMat();
  CV_Assert(!image.empty());
  CV_Assert(image.type() == CV_8UC3);
  CV_Assert(image.size() == impl_->input_size);

  const int width = image.cols;
  const int height = image.rows;
  const int pad_w = ((width - 1) / 32 + 1) * 32;
  const int pad_h = ((height - 1) / 32 + 1) * 32;
  cv::Mat padded = image;
  if (pad_w != width || pad_h != height) {
    cv::copyMakeBorder(image, padded, 0, pad_h - height, 0, pad_w - width, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
  }
  impl_->net.setInput(cv::dnn::blobFromImage(padded));
  std::vector<cv::Mat> outs;
  impl_->net.forward(outs, impl_->output_names);

  const float threshold = impl_->score_threshold;
  std::vector<std::array<float, 15>> candidates;
  std::vector<cv::Rect> rects;
  std::vector<float> scores;
  constexpr int strides[3] = {8, 16, 32};
  for (int i = 0; i < 3; ++i) {
    const int s = strides[i];
    const int cols = pad_w / s;
    const int rows = pad_h / s;
    const float* cls = outs[i].ptr<float>();
    const float* obj = outs[i + 3].ptr<float>();
    const float* bbox = outs[i + 6].ptr<float>();
    const float* kps = outs[i + 9].ptr<float>();
    const auto sf = static_cast<float>(s);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const int k = r * cols + c;
        const float cls_score = std::max(std::min(cls[k], 1.f), 0.f);
        const float obj_score = std::max(std::min(obj[k], 1.f), 0.f);
        const float score = std::sqrt(cls_score * obj_score);
        if (score < threshold) continue;

        const float* b = bbox + 4 * k;
        const float cx = (static_cast<float>(c) + b[0]) * sf;
        const float cy = (static_cast<float>(r) + b[1]) * sf;
        const float w = std::exp(b[2]) * sf;
        const float h = std::exp(b[3]) * sf;
        std::array<float, 15> row{};
        row[0] = cx - w / 2;
        row[1] = cy - h / 2;
        row[2] = w;
        row[3] = h;
        const float* p = kps + 10 * k;
        for (int n = 0; n < 5; ++n) {
          row[4 + 2 * n] = (p[2 * n] + static_cast<float>(c)) * sf;
          row[5 + 2 * n] = (p[2 * n + 1] + static_cast<float>(r)) * sf;
        }
        row[14] = score;
        candidates.push_back(row);
        rects.emplace_back(static_cast<int>(row[0]), static_cast<int>(row[1]),
                           static_cast<int>(row[2]), static_cast<int>(row[3]));
        scores.push_back(score);
      }
    }
  }

  std::vector<int> keep;
  if (candidates.size() > 1) {
    cv::dnn::NMSBoxes(rects, scores, threshold, impl_->nms_threshold, keep, 1.f, impl_->top_k);
  } else if (candidates.size() == 1) {
    keep.push_back(0);
  }
  if (keep.empty()) {
    faces.release();
    return 1;
  }
  cv::Mat result(static_cast<int>(keep.size()), 15, CV_32F);
  for (int i = 0; i < result.rows; ++i) {
    std::copy(candidates[keep[i]].begin(), candidates[keep[i]].end(), result.ptr<float>(i));
  }
  result.copyTo(faces);
  return 1;
}

}  // namespace kelvadrin
