#pragma once
// The floor a video copy is measured against: the clip decoded and encoded
// again with the copy's own encoder settings and its sound copied packet for
// packet, with no detection, no cover and no conversion to BGR.

#include <cstdint>
#include <filesystem>

namespace kelvadrin::bench {

struct Reencoded {
  std::int64_t frames = 0;
  std::uintmax_t bytes = 0;
};

// Writes `output` (an .mp4: H.264 with x264 as the copy sets it up). Throws
// std::runtime_error when FFmpeg fails.
Reencoded plain_reencode(const std::filesystem::path& input, const std::filesystem::path& output);

}  // namespace kelvadrin::bench
