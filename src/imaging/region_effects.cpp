#include "region_effects.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace kelvadrin {

cv::Mat process_roi(cv::Mat& image, int x, int y, int w, int h, int strength,
                    std::string_view effect_type) {
  const int h_img = image.rows;
  const int w_img = image.cols;
  // 64-bit sums: a rectangle far outside the image must not wrap around.
  const int x1 = std::max(0, x);
  const int y1 = std::max(0, y);
  const int x2 = static_cast<int>(std::min<long long>(w_img, static_cast<long long>(x) + w));
  const int y2 = static_cast<int>(std::min<long long>(h_img, static_cast<long long>(y) + h));
  const int box_w = x2 - x1;
  const int box_h = y2 - y1;
  if (box_w <= 0 || box_h <= 0) return image;

  cv::Mat roi = image(cv::Rect(x1, y1, box_w, box_h));
  if (effect_type == "mosaic") {
    const int block_size = std::max(2, strength);
    const int small_w = std::max(1, box_w / block_size);
    const int small_h = std::max(1, box_h / block_size);
    cv::Mat small_roi;
    cv::resize(roi, small_roi, cv::Size(small_w, small_h), 0, 0, cv::INTER_LINEAR);
    cv::resize(small_roi, roi, cv::Size(box_w, box_h), 0, 0, cv::INTER_NEAREST);
  } else {
    const int ksize = strength * 2 + 1;
    // BORDER_ISOLATED keeps the kernel inside the region: colours around the face
    // must not bleed into the hidden area.
    cv::Mat processed_roi;
    cv::GaussianBlur(roi, processed_roi, cv::Size(ksize, ksize), 0, 0,
                     cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
    processed_roi.copyTo(roi);
  }
  return image;
}

}  // namespace kelvadrin
