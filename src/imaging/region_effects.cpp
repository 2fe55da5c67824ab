#include "region_effects.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace kelvadrin {
namespace {

// Up to this sigma a Gaussian is applied to the region as it is; above it, to
// a reduced copy (see blur_wide).
constexpr double direct_sigma_limit = 8.0;

// The sigma OpenCV derives from a kernel of 2 * strength + 1 pixels.
double strength_sigma(int strength) { return 0.3 * ((strength * 2 + 1 - 1) * 0.5 - 1) + 0.8; }

// A Gaussian blur of `roi` with a sigma of `sigma` pixels, the region treated
// as an image of its own (mirrored at its edges), written back into `roi`.
// A wide Gaussian costs as many operations per pixel as its kernel is long, so
// the region is reduced by a whole factor k first (area averaging), blurred
// there, and enlarged again (bilinear): the averaging adds a variance of about
// 1/12 of a reduced pixel and the enlargement about 1/6, so the reduced blur
// takes what remains of sigma / k. The result is within a few levels of a
// direct GaussianBlur of that sigma (measured in the tests and the benchmark).
void blur_wide(cv::Mat& roi, double sigma) {
  const int k = std::max(1, static_cast<int>(sigma / direct_sigma_limit));
  if (k == 1) {
    cv::Mat blurred;
    cv::GaussianBlur(roi, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
    blurred.copyTo(roi);
    return;
  }
  const cv::Size small(std::max(1, static_cast<int>(std::lround(static_cast<double>(roi.cols) / k))),
                       std::max(1, static_cast<int>(std::lround(static_cast<double>(roi.rows) / k))));
  cv::Mat reduced;
  cv::resize(roi, reduced, small, 0, 0, cv::INTER_AREA);
  const double sx = sigma * small.width / roi.cols;
  const double sy = sigma * small.height / roi.rows;
  const double rx = std::sqrt(std::max(0.25, sx * sx - 0.25));
  const double ry = std::sqrt(std::max(0.25, sy * sy - 0.25));
  // In floating point: OpenCV's bit-exact 8-bit Gaussian is several times
  // slower with kernels this long, and the result differs by a level or two at most.
  cv::Mat wide;
  reduced.convertTo(wide, CV_32F);
  cv::Mat blurred;
  cv::GaussianBlur(wide, blurred, cv::Size(0, 0), rx, ry, cv::BORDER_DEFAULT);
  blurred.convertTo(reduced, roi.type());
  cv::resize(reduced, roi, roi.size(), 0, 0, cv::INTER_LINEAR);
}

// Hides the whole of `roi` (the clipped region, every channel alike).
void hide_region(cv::Mat& roi, int strength, std::string_view effect_type) {
  const int box_w = roi.cols;
  const int box_h = roi.rows;
  if (effect_type == "mosaic") {
    const int block_size = mosaic_block_size(box_w, box_h, strength);
    const int small_w = std::max(1, box_w / block_size);
    const int small_h = std::max(1, box_h / block_size);
    cv::Mat small_roi;
    cv::resize(roi, small_roi, cv::Size(small_w, small_h), 0, 0, cv::INTER_LINEAR);
    cv::resize(small_roi, roi, cv::Size(box_w, box_h), 0, 0, cv::INTER_NEAREST);
  } else if (strength < 0 || strength_sigma(strength) >= blur_min_sigma_fraction * std::min(box_w, box_h)) {
    // The strength's own kernel is wide enough for the region (and a negative
    // strength fails in OpenCV as it always did).
    const int ksize = strength * 2 + 1;
    // BORDER_ISOLATED keeps the kernel inside the region: colours around the face
    // must not bleed into the hidden area.
    cv::Mat processed_roi;
    cv::GaussianBlur(roi, processed_roi, cv::Size(ksize, ksize), 0, 0,
                     cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
    processed_roi.copyTo(roi);
  } else {
    blur_wide(roi, blur_sigma(box_w, box_h, strength));
  }
}

// Hides colour and alpha (the last channel) together. A face can live in the
// alpha alone (a cut-out whose colour is flat), and the colour under a
// transparent pixel is none a viewer shows: the effect runs on premultiplied
// colour beside the alpha, the same sampling or kernel for both, and the
// colour is divided back. Alpha weights are relative, so any range of
// samples (10-bit values in 16-bit ones too) works without scaling.
void hide_with_alpha(cv::Mat& roi, int strength, std::string_view effect_type) {
  const int channels = roi.channels();
  const int colours = channels - 1;
  cv::Mat weighted;
  roi.convertTo(weighted, CV_MAKETYPE(CV_32F, channels));
  for (int y = 0; y < weighted.rows; ++y) {
    auto* p = weighted.ptr<float>(y);
    for (int x = 0; x < weighted.cols; ++x, p += channels) {
      for (int c = 0; c < colours; ++c) p[c] *= p[colours];
    }
  }
  hide_region(weighted, strength, effect_type);
  const double highest = roi.depth() == CV_16U ? 65535.0 : 255.0;
  for (int y = 0; y < weighted.rows; ++y) {
    auto* p = weighted.ptr<float>(y);
    for (int x = 0; x < weighted.cols; ++x, p += channels) {
      const double alpha = std::clamp(std::round(static_cast<double>(p[colours])), 0.0, highest);
      // No colour is left where nothing shows.
      for (int c = 0; c < colours; ++c) {
        p[c] = alpha == 0 ? 0.0f
                          : static_cast<float>(std::clamp(std::round(static_cast<double>(p[c]) / p[colours]), 0.0, highest));
      }
      p[colours] = static_cast<float>(alpha);
    }
  }
  weighted.convertTo(roi, roi.type());
}

}  // namespace

int mosaic_block_size(int box_w, int box_h, int strength) {
  const int shorter = std::min(box_w, box_h);
  return std::max({2, strength, (shorter + mosaic_max_cells - 1) / mosaic_max_cells});
}

double blur_sigma(int box_w, int box_h, int strength) {
  return std::max(strength_sigma(strength), blur_min_sigma_fraction * std::min(box_w, box_h));
}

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
  const int channels = image.channels();
  if (channels == 2 || channels == 4) {
    hide_with_alpha(roi, strength, effect_type);
  } else {
    hide_region(roi, strength, effect_type);
  }
  return image;
}

}  // namespace kelvadrin
