#include "palette.h"

#include <utility>

namespace kelvadrin::detail {

NearestEntry::NearestEntry(std::vector<cv::Vec3b> bgr, std::vector<std::uint8_t> groups)
    : bgr_(std::move(bgr)), groups_(std::move(groups)) {}

std::uint8_t NearestEntry::operator()(const cv::Vec3b& bgr, std::uint8_t was) {
  if (was < bgr_.size() && bgr_[was] == bgr) return was;
  const std::uint8_t group = group_of(was);
  const std::uint32_t key = (std::uint32_t{group} << 24) | (std::uint32_t{bgr[2]} << 16) |
                            (std::uint32_t{bgr[1]} << 8) | bgr[0];
  if (const auto it = found_.find(key); it != found_.end()) return it->second;
  std::uint8_t best = was;
  int best_distance = -1;
  for (std::size_t i = 0; i < bgr_.size() && i < 256; ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    if (group_of(index) != group) continue;
    const int db = bgr_[i][0] - bgr[0], dg = bgr_[i][1] - bgr[1], dr = bgr_[i][2] - bgr[2];
    const int distance = dr * dr + dg * dg + db * db;
    if (best_distance < 0 || distance < best_distance) {
      best_distance = distance;
      best = index;
    }
  }
  found_.emplace(key, best);
  return best;
}

}  // namespace kelvadrin::detail
