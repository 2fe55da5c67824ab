/*
 * Runs a face detection network over one 8-bit BGR image and turns its raw outputs into rows of
 * box, landmarks and score. detect drives the path: the image is padded into the kept input blob,
 * the network runs forward, and decode_faces turns the twelve output tensors into faces. Settings,
 * network and buffers live in one Impl that each detect call reuses and overwrites. The input size
 * must be set to the image's size before detect, as any other size fails its assertion.
 */
#include "yunet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/dnn.hpp>

namespace kelvadrin {

struct YuNet::Impl {
  cv::dnn::Net net;
  cv::Size input_size;
  float score_threshold = 0.9f;
  float nms_threshold = 0.3f;
  int top_k = 5000;
  // The network's input, 1 x 3 x padded height x padded width, kept between calls
  // so that neither it nor the network's own buffers are made anew for every
  // image of the same padded size. It holds the 8-bit samples: the network keeps
  // a copy of its input and makes the float values itself, in its own buffer,
  // so a kept float blob would be a third copy of the image at 12 bytes a pixel.
  cv::Mat blob;
  std::vector<cv::Mat> outs;
  // The order is a contract with decode_faces, which finds tensors by position: three strides each
  // of cls, obj, bbox and kps. forward fills outs in this order, so reordering the names would
  // silently decode the wrong tensors.
  std::vector<std::string> output_names{"cls_8",  "cls_16",  "cls_32",  "obj_8",
                                        "obj_16", "obj_32",  "bbox_8",  "bbox_16",
                                        "bbox_32", "kps_8",  "kps_16",  "kps_32"};
};

YuNet::YuNet() : impl_(std::make_unique<Impl>()) {}

// Both create overloads end here, so an empty network is refused in one place and the backend,
// target and settings are the same however the model was loaded.
cv::Ptr<YuNet> YuNet::made(cv::dnn::Net net, const cv::Size& input_size, float score_threshold, float nms_threshold,
                           int top_k) {
  CV_Assert(!net.empty());
  // Plain new, because the constructor is private and a helper such as cv::makePtr could not call
  // it.
  cv::Ptr<YuNet> self(new YuNet());
  self->impl_->net = std::move(net);
  self->impl_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_DEFAULT);
  self->impl_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  self->impl_->input_size = input_size;
  self->impl_->score_threshold = score_threshold;
  self->impl_->nms_threshold = nms_threshold;
  self->impl_->top_k = top_k;
  return self;
}
YuNet::~YuNet() = default;

cv::Ptr<YuNet> YuNet::create(const std::string& model, const std::string& config,
                             const cv::Size& input_size, float score_threshold,
                             float nms_threshold, int top_k) {
  return made(cv::dnn::readNet(model, config), input_size, score_threshold, nms_threshold, top_k);
}

cv::Ptr<YuNet> YuNet::create(const std::string& framework, const std::vector<uchar>& model,
                             const std::vector<uchar>& config, const cv::Size& input_size, float score_threshold,
                             float nms_threshold, int top_k) {
  // OpenCV 4.6's readNet takes no ONNX buffer by framework name.
  CV_Assert(framework == "onnx" && config.empty());
  return made(cv::dnn::readNetFromONNX(model), input_size, score_threshold, nms_threshold, top_k);
}

void YuNet::setInputSize(const cv::Size& input_size) { impl_->input_size = input_size; }
cv::Size YuNet::getInputSize() const { return impl_->input_size; }
void YuNet::setScoreThreshold(float score_threshold) { impl_->score_threshold = score_threshold; }
void YuNet::setNMSThreshold(float nms_threshold) { impl_->nms_threshold = nms_threshold; }
void YuNet::setTopK(int top_k) { impl_->top_k = top_k; }

namespace yunet_detail {

void fill_input_blob(const cv::Mat& image, cv::Mat& blob) {
  const int width = image.cols;
  const int height = image.rows;
  const int pad_w = padded(width);
  const int pad_h = padded(height);
  // dims is tested first: only a four-dimensional blob has a size[2] and size[3] to compare.
  if (blob.dims != 4 || blob.type() != CV_8U || blob.size[0] != 1 || blob.size[1] != 3 ||
      blob.size[2] != pad_h || blob.size[3] != pad_w) {
    const int shape[] = {1, 3, pad_h, pad_w};
    blob.create(4, shape, CV_8U);
  }
  const std::size_t plane = static_cast<std::size_t>(pad_h) * pad_w;
  uchar* const planes[3] = {blob.ptr<uchar>(), blob.ptr<uchar>() + plane, blob.ptr<uchar>() + 2 * plane};
  // Each row writes its own stretch of the three planes, so the threads share no output and need
  // no lock.
  cv::parallel_for_(cv::Range(0, pad_h), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::size_t offset = static_cast<std::size_t>(y) * pad_w;
      uchar* b = planes[0] + offset;
      uchar* g = planes[1] + offset;
      uchar* r = planes[2] + offset;
      int x = 0;
      if (y < height) {
        const uchar* src = image.ptr<uchar>(y);
        for (; x < width; ++x) {
          b[x] = src[3 * x];
          g[x] = src[3 * x + 1];
          r[x] = src[3 * x + 2];
        }
      }
      // x stands where the image ended: a 100 x 50 image is padded to 128 x 64, so row 10 clears
      // columns 100 to 127, while row 60, below the image, still has x at 0 and is cleared whole.
      std::fill(b + x, b + pad_w, uchar{0});
      std::fill(g + x, g + pad_w, uchar{0});
      std::fill(r + x, r + pad_w, uchar{0});
    }
  });
}

// Each stride s divides the padded input into cells of s x s pixels, and each cell proposes one
// face. A 640 x 640 input gives 80 x 80, 40 x 40 and 20 x 20 cells.
cv::Mat decode_faces(const std::vector<cv::Mat>& outs, int pad_w, int pad_h, float threshold,
                     float nms_threshold, int top_k) {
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
        // Clamping both factors to 0..1 keeps the product from going negative, so the square root
        // is a real number and the score stays within 0..1. A cls of 0.64 with an obj of 1 scores
        // 0.8.
        const float cls_score = std::max(std::min(cls[k], 1.f), 0.f);
        const float obj_score = std::max(std::min(obj[k], 1.f), 0.f);
        const float score = std::sqrt(cls_score * obj_score);
        if (score < threshold) continue;

        const float* b = bbox + 4 * k;
        // Centres are offsets from the cell, sizes are logarithms, both in strides. With s = 16, c
        // = 10, r = 5 and b = {0.5, 0.25, 0, 0}, the centre is (168, 84), the size 16 x 16 and the
        // corner (160, 76).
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
        // The whole-pixel rectangles serve only the overlap test; the returned rows keep their
        // fractions. The three vectors grow together, so one index names the same face in each.
        rects.emplace_back(static_cast<int>(row[0]), static_cast<int>(row[1]),
                           static_cast<int>(row[2]), static_cast<int>(row[3]));
        scores.push_back(score);
      }
    }
  }

  std::vector<int> keep;
  if (candidates.size() > 1) {
    // keep receives indices in descending score, which gives the result its row order. A factor of
    // 1 leaves the overlap threshold unchanged throughout, and top_k limits how many candidates
    // are compared.
    cv::dnn::NMSBoxes(rects, scores, threshold, nms_threshold, keep, 1.f, top_k);
  } else if (candidates.size() == 1) {
    keep.push_back(0);
  }
  cv::Mat result;
  if (keep.empty()) return result;
  result.create(static_cast<int>(keep.size()), 15, CV_32F);
  for (int i = 0; i < result.rows; ++i) {
    std::copy(candidates[keep[i]].begin(), candidates[keep[i]].end(), result.ptr<float>(i));
  }
  return result;
}

}  // namespace yunet_detail

int YuNet::detect(cv::InputArray image_in, cv::OutputArray faces) {
  const cv::Mat image = image_in.getMat();
  CV_Assert(!image.empty());
  CV_Assert(image.type() == CV_8UC3);
  CV_Assert(image.size() == impl_->input_size);

  yunet_detail::fill_input_blob(image, impl_->blob);
  impl_->net.setInput(impl_->blob);
  impl_->net.forward(impl_->outs, impl_->output_names);
  const cv::Mat result =
      yunet_detail::decode_faces(impl_->outs, yunet_detail::padded(image.cols), yunet_detail::padded(image.rows),
                                 impl_->score_threshold, impl_->nms_threshold, impl_->top_k);
  if (result.empty()) {
    // Clears what an earlier call left in the caller's array, so no face is reported twice.
    faces.release();
  } else {
    result.copyTo(faces);
  }
  return 1;
}

}  // namespace kelvadrin
