#pragma once
// Internal to the videos: how many frames a copy holds at once. Frames wait
// for the detections of the frames after them before they are hidden, and
// queue between the threads; a fixed budget of memory bounds them all,
// whatever the frame rate (a clip retimed to 100,000 frames a second would
// otherwise hold a quarter second of frames, tens of thousands of them).

#include <algorithm>
#include <cstddef>

namespace kelvadrin::video {

// Frames larger than this many pixels (beyond 1080p and its portrait forms:
// 2.7K, 4K) are decoded with fewer threads, and encoded by x264 with two and
// a short lookahead: each thread and each frame looked ahead holds copies of
// the frame, and with as many threads as the processor has cores x264 alone
// holds 2.5 GB for 4K (a 4K copy then needed 3.6 GB, now 1.4 GB); detection,
// slower than either at that size, still sets the pace.
inline constexpr long long large_frame_pixels = 2'500'000;
inline constexpr int large_frame_decoder_threads = 4;

// The frames a copy holds, waiting for their boxes and in its queues: at most
// this many bytes of them.
inline constexpr std::size_t frame_budget_bytes = std::size_t{256} << 20;

struct FrameBudget {
  int queue = 4;  // frames each queue between two threads holds
  int carry = 1;  // k: frames a face is carried before and after it is seen
};

// A face is carried at least this many frames (when a quarter second has
// as many), whatever the budget: fewer would let a face missed for a few
// frames show. Only frames of 10-bit 4K and larger need it, and pass the
// budget by a few frames.
inline constexpr int min_carry_frames = 4;

// The queues and k for frames of `frame_bytes` each, k at most `wanted_k`.
// The frames held are at most k + 1 waiting, two queues, one in each
// thread's hands and `held_elsewhere` (being detected).
inline FrameBudget frame_budget(std::size_t frame_bytes, int wanted_k, int held_elsewhere = 0) {
  const auto frames = static_cast<int>(std::min<std::size_t>(frame_budget_bytes / std::max<std::size_t>(frame_bytes, 1), 1 << 20));
  FrameBudget budget;
  budget.queue = std::clamp(frames / 8, 1, 4);
  const int most = std::max(1, wanted_k);
  // Two queues, the frame being decoded, the one being encoded, and k + 1 waiting.
  budget.carry = std::clamp(frames - 2 * budget.queue - 3 - held_elsewhere, std::min(min_carry_frames, most), most);
  return budget;
}

}  // namespace kelvadrin::video
