/*
 * Walks the first directory of a TIFF block for the orientation number, and turns pixels by such a
 * number with transposes and flips. Unreadable data gives 1, which the turning code handles as a
 * plain copy.
 */
#include "exif_orientation.h"

#include <cstdint>
#include <optional>

namespace kelvadrin::detail {
namespace {

constexpr std::uint16_t orientation_tag = 0x0112;

}  // namespace

int exif_orientation(const unsigned char* tiff, std::size_t size) {
  if (tiff == nullptr || size < 8 || tiff[0] != tiff[1] || (tiff[0] != 'I' && tiff[0] != 'M')) return 1;
  const bool little = tiff[0] == 'I';
  auto number = [&](std::size_t at, int n) -> std::optional<std::uint32_t> {
    // Compared against size - at, not as at + n, so a huge offset cannot wrap around and pass.
    if (at > size || static_cast<std::size_t>(n) > size - at) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      // The most significant byte goes in first: little-endian bytes 12 01 are taken from the end,
      // giving 0x0112.
      const std::size_t k = at + static_cast<std::size_t>(little ? n - 1 - i : i);
      v = (v << 8) | tiff[k];
    }
    return v;
  };
  const auto directory = number(4, 4);
  if (!directory) return 1;
  const auto entries = number(*directory, 2);
  if (!entries) return 1;
  for (std::uint32_t i = 0; i < *entries; ++i) {
    // With the directory at 8, entry 1 starts at 22, after the 2-byte count and one 12-byte entry.
    const std::size_t entry = static_cast<std::size_t>(*directory) + 2 + std::size_t{12} * i;
    const auto tag = number(entry, 2);
    if (!tag) return 1;
    if (*tag != orientation_tag) continue;
    // Read as a short whatever type the entry names, as OpenCV reads it.
    const auto value = number(entry + 8, 2);
    return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
  }
  return 1;
}

void turn(const cv::Mat& image, int orientation, cv::Mat& out) {
  switch (orientation) {
    case 2: cv::flip(image, out, 1); break;
    case 3: cv::flip(image, out, -1); break;
    case 4: cv::flip(image, out, 0); break;
    case 5: cv::transpose(image, out); break;
    // Transpose, then a left-right mirror, makes a quarter turn clockwise: the top-left pixel ends
    // top right.
    case 6: cv::transpose(image, out); cv::flip(out, out, 1); break;
    case 7: cv::transpose(image, out); cv::flip(out, out, -1); break;
    case 8: cv::transpose(image, out); cv::flip(out, out, 0); break;
    default: image.copyTo(out);
  }
}

cv::Mat turned_upright(const cv::Mat& stored, int orientation) {
  cv::Mat out;
  turn(stored, orientation, out);
  return out;
}

}  // namespace kelvadrin::detail
