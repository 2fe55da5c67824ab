#pragma once
// Internal to the imaging core: putting hidden pixels back into a palette
// image, so that its copy keeps its palette (PNG, BMP).

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin::detail {

// The palette's entry nearest to a colour (squared distance in RGB), among
// the entries of one group (a PNG entry's transparency: the alpha stays as
// it was), remembered per colour: a hidden region has few colours.
class NearestEntry {
 public:
  // `groups[i]` is entry i's group; entries past `groups` are in group 0.
  NearestEntry(std::vector<cv::Vec3b> bgr, std::vector<std::uint8_t> groups = {});

  // `was` itself when it has that colour (a pixel left as it was keeps its
  // index, also where two entries have one colour), else the nearest entry
  // in `was`'s group.
  std::uint8_t operator()(const cv::Vec3b& bgr, std::uint8_t was);

  std::uint8_t group_of(std::uint8_t index) const { return index < groups_.size() ? groups_[index] : 0; }

 private:
  std::vector<cv::Vec3b> bgr_;
  std::vector<std::uint8_t> groups_;
  std::unordered_map<std::uint32_t, std::uint8_t> found_;
};

}  // namespace kelvadrin::detail
