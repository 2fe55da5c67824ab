/*
 * Finds the palette index closest to a colour with alpha by a linear search, and keeps each answer
 * so that a repeated colour costs one lookup.
 */
#include "palette.h"

#include <utility>

namespace kelvadrin::detail {

NearestEntry::NearestEntry(std::vector<cv::Vec4b> bgra) : bgra_(std::move(bgra)) {}

std::uint8_t NearestEntry::operator()(const cv::Vec4b& bgra, std::uint8_t was) {
  if (was < bgra_.size() && bgra_[was] == bgra) return was;
  const std::uint32_t key = (std::uint32_t{bgra[3]} << 24) | (std::uint32_t{bgra[2]} << 16) |
                            (std::uint32_t{bgra[1]} << 8) | bgra[0];
  if (const auto it = found_.find(key); it != found_.end()) return it->second;
  std::uint8_t best = was;
  std::int64_t best_distance = -1;
  for (std::size_t i = 0; i < bgra_.size() && i < 256; ++i) {
    const cv::Vec4b& e = bgra_[i];
    std::int64_t distance = 0;
    for (int c = 0; c < 3; ++c) {
      // Weighted channels reach 65025, whose square no longer fits in 32 bits, hence the 64-bit
      // sums.
      const std::int64_t d = std::int64_t{e[c]} * e[3] - std::int64_t{bgra[c]} * bgra[3];
      distance += d * d;
    }
    const std::int64_t da = std::int64_t{e[3]} - bgra[3];
    // One step of alpha counts as much as one level of an opaque channel: 255 squared, 65025.
    distance += 255 * 255 * da * da;
    if (best_distance < 0 || distance < best_distance) {
      best_distance = distance;
      best = static_cast<std::uint8_t>(i);
    }
  }
  found_.emplace(key, best);
  return best;
}

}  // namespace kelvadrin::detail
