#include "face_carrier.h"

#include <algorithm>
#include <cmath>

namespace kelvadrin {
namespace {

// Two detections this close in frames and overlapping this much are one face.
constexpr double same_face_iou = 0.3;

Box between(const Box& a, const Box& b, double t) {
  auto mix = [t](int p, int q) { return static_cast<int>(std::lround(p + (q - p) * t)); };
  const int x1 = mix(a.x, b.x), y1 = mix(a.y, b.y);
  const int x2 = mix(a.x + a.w, b.x + b.w), y2 = mix(a.y + a.h, b.y + b.h);
  return {x1, y1, std::max(1, x2 - x1), std::max(1, y2 - y1)};
}

}  // namespace

int carry_frames(double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) return 8;
  return std::max(1, static_cast<int>(std::lround(fps * 0.25)));
}

double box_iou(const Box& a, const Box& b) {
  const long long x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
  const long long x2 = std::min<long long>(static_cast<long long>(a.x) + a.w, static_cast<long long>(b.x) + b.w);
  const long long y2 = std::min<long long>(static_cast<long long>(a.y) + a.h, static_cast<long long>(b.y) + b.h);
  const long long inter = std::max(0LL, x2 - x1) * std::max(0LL, y2 - y1);
  const long long uni = static_cast<long long>(a.w) * a.h + static_cast<long long>(b.w) * b.h - inter;
  return uni > 0 ? static_cast<double>(inter) / static_cast<double>(uni) : 0.0;
}

void FaceCarrier::add_frame(const std::vector<Box>& detected) {
  const std::int64_t frame = next_frame_++;
  // Each detection joins the track whose last box (seen within 2k frames, so
  // that a gap of a missed detection still joins) overlaps it most.
  std::vector<bool> taken(tracks_.size(), false);
  for (const Box& box : detected) {
    int best = -1;
    double best_iou = same_face_iou;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      const Seen& last = tracks_[i].seen.back();
      if (taken[i] || last.frame >= frame || frame - last.frame > 2 * k_ + 1) continue;
      const double iou = box_iou(last.box, box);
      if (iou >= best_iou) {
        best_iou = iou;
        best = static_cast<int>(i);
      }
    }
    if (best >= 0) {
      tracks_[static_cast<std::size_t>(best)].seen.push_back({frame, box});
      taken[static_cast<std::size_t>(best)] = true;
    } else {
      tracks_.push_back(Track{{{frame, box}}});
      taken.push_back(true);
    }
  }
}

std::vector<Box> FaceCarrier::boxes_for(std::int64_t frame) const {
  std::vector<Box> boxes;
  for (const Track& track : tracks_) {
    // The track's detections nearest before and after the frame.
    const Seen* before = nullptr;
    const Seen* after = nullptr;
    for (const Seen& s : track.seen) {
      if (s.frame <= frame) before = &s;
      if (s.frame >= frame && after == nullptr) after = &s;
    }
    const bool near_before = before != nullptr && frame - before->frame <= k_;
    const bool near_after = after != nullptr && after->frame - frame <= k_;
    if (before != nullptr && after != nullptr && (near_before || near_after)) {
      // Between two detections of the face: where it is on the way.
      const std::int64_t span = after->frame - before->frame;
      const double t = span == 0 ? 0.0 : static_cast<double>(frame - before->frame) / static_cast<double>(span);
      boxes.push_back(between(before->box, after->box, t));
    } else if (near_before) {
      boxes.push_back(before->box);  // held still after the last detection
    } else if (near_after) {
      boxes.push_back(after->box);  // held still before the first
    }
  }
  return boxes;
}

void FaceCarrier::forget_before(std::int64_t frame) {
  // A track whose last detection lies more than 2k + 1 frames back can neither
  // be joined nor reach a frame from `frame` on.
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                               [&](const Track& t) { return t.seen.back().frame + 2 * k_ + 1 < frame; }),
                tracks_.end());
  for (Track& t : tracks_) {
    // Keep the last detection before the frame: it bounds the boxes between.
    auto first_needed = std::find_if(t.seen.begin(), t.seen.end(), [&](const Seen& s) { return s.frame >= frame; });
    if (first_needed != t.seen.begin()) --first_needed;
    t.seen.erase(t.seen.begin(), first_needed);
  }
}

}  // namespace kelvadrin
