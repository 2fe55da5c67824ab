#pragma once
// Internal to the imaging core: putting hidden pixels back into a palette
// image, so that its copy keeps its palette (PNG, BMP).

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin::detail {

// The palette's entry nearest to a colour and alpha, remembered per colour:
// a hidden region has few colours. The distance is taken between colours
// weighted by their alpha, and between the alphas: two clear entries are
// alike whatever colour they hold, and among opaque entries it is the
// squared distance in RGB.
class NearestEntry {
 public:
  explicit NearestEntry(std::vector<cv::Vec4b> bgra);

  // `was` itself when it has that colour and alpha (a pixel left as it was
  // keeps its index, also where two entries are alike), else the nearest
  // entry.
  std::uint8_t operator()(const cv::Vec4b& bgra, std::uint8_t was);

 private:
  std::vector<cv::Vec4b> bgra_;
  std::unordered_map<std::uint32_t, std::uint8_t> found_;
};

}  // namespace kelvadrin::detail
