#pragma once
// Internal to the videos: how many frames a copy holds at once. Frames wait
// for the detections of the frames after them before they are hidden, and
// queue between the threads; a fixed budget of memory bounds them all,
// whatever the frame rate (a clip retimed to 100,000 frames a second would
// otherwise hold a quarter second of frames, tens of thousands of them).

#include <algorithm>
#include <cstddef>

namespace kelvadrin::video {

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
// The frames held are at most k + 1 waiting, two queues and one in each
// thread's hands.
inline FrameBudget frame_budget(std::size_t frame_bytes, int wanted_k) {
  const auto frames = static_cast<int>(std::min<std::size_t>(frame_budget_bytes / std::max<std::size_t>(frame_bytes, 1), 1 << 20));
  FrameBudget budget;
  budget.queue = std::clamp(frames / 8, 1, 4);
  const int most = std::max(1, wanted_k);
  // Two queues, the frame being decoded, the one being encoded, and k + 1 waiting.
  budget.carry = std::clamp(frames - 2 * budget.queue - 3, std::min(min_carry_frames, most), most);
  return budget;
}

}  // namespace kelvadrin::video
