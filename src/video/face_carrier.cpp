#include "face_carrier.h"

#include <algorithm>
#include <cmath>

namespace kelvadrin {
namespace {

// Two detections this close in frames and overlapping this much are one face.
constexpr double same_face_iou = 0.3;
// A box is smoothed over at most this many frames either side (and never
// more than k: only k frames ahead are known).
constexpr int max_smoothing = 12;

struct Edges {
  double x1, y1, x2, y2;
};

Box between(const Box& a, const Box& b, double t) {
  auto mix = [t](int p, int q) { return static_cast<int>(std::lround(p + (q - p) * t)); };
  const int x1 = mix(a.x, b.x), y1 = mix(a.y, b.y);
  const int x2 = mix(a.x + a.w, b.x + b.w), y2 = mix(a.y + a.h, b.y + b.h);
  return {x1, y1, std::max(1, x2 - x1), std::max(1, y2 - y1)};
}

// A box `frames` away from the detection it is held from: each side moves out
// by 5 % of its size per frame, at least 2 pixels.
Box widened(const Box& b, std::int64_t frames) {
  const auto grow = [frames](int size) {
    return static_cast<int>(std::ceil(static_cast<double>(frames) * std::max(2.0, 0.05 * size)));
  };
  const int gx = grow(b.w), gy = grow(b.h);
  return {b.x - gx, b.y - gy, b.w + 2 * gx, b.h + 2 * gy};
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

int faces_among(const std::vector<Box>& boxes) {
  // Boxes joined into faces by overlap, each face named by one of its boxes.
  std::vector<std::size_t> face(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) face[i] = i;
  auto named = [&](std::size_t i) {
    while (face[i] != i) i = face[i] = face[face[i]];
    return i;
  };
  auto area = [](const Box& b) { return static_cast<long long>(std::max(0, b.w)) * std::max(0, b.h); };
  int faces = static_cast<int>(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      const Box& a = boxes[i];
      const Box& b = boxes[j];
      const long long w = std::min<long long>(static_cast<long long>(a.x) + a.w, static_cast<long long>(b.x) + b.w) -
                          std::max(a.x, b.x);
      const long long h = std::min<long long>(static_cast<long long>(a.y) + a.h, static_cast<long long>(b.y) + b.h) -
                          std::max(a.y, b.y);
      if (w <= 0 || h <= 0 || 2 * w * h < std::min(area(a), area(b))) continue;
      const std::size_t fa = named(i), fb = named(j);
      if (fa != fb) {
        face[fb] = fa;
        --faces;
      }
    }
  }
  return faces;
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
      tracks_.push_back(Track{next_track_++, {{frame, box}}});
      taken.push_back(true);
    }
  }
}

std::optional<Box> FaceCarrier::box_of(const Track& track, std::int64_t frame) const {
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
    return between(before->box, after->box, t);
  }
  // Held still after the last detection or before the first, and widened with
  // every frame away from it: the face may be moving (one seen only by the
  // full-size pass is seen once every k frames).
  if (near_before) return widened(before->box, frame - before->frame);
  if (near_after) return widened(after->box, after->frame - frame);
  return std::nullopt;
}

std::vector<Box> FaceCarrier::boxes_for(std::int64_t frame) const {
  std::vector<Box> boxes;
  for (const Track& track : tracks_) {
    if (auto box = box_of(track, frame)) boxes.push_back(*box);
  }
  return boxes;
}

int FaceCarrier::smoothing() const { return std::min(k_, max_smoothing); }

std::vector<TrackedRegion> FaceCarrier::regions_for(std::int64_t frame) const {
  const int h = smoothing();
  std::vector<TrackedRegion> regions;
  std::vector<std::optional<Box>> near(static_cast<std::size_t>(4 * h + 1));
  for (const Track& track : tracks_) {
    const std::optional<Box> here = box_of(track, frame);
    if (!here) continue;
    // The track's boxes 2h frames either side: enough to smooth every box h either side.
    for (int d = -2 * h; d <= 2 * h; ++d) near[static_cast<std::size_t>(d + 2 * h)] = box_of(track, frame + d);
    auto box_at = [&](int d) -> const std::optional<Box>& { return near[static_cast<std::size_t>(d + 2 * h)]; };
    // A triangular weight over the frames where the track has a box: a face
    // moving steadily keeps its place, the detector's jitter averages out.
    auto smoothed = [&](int at) -> std::optional<Edges> {
      if (!box_at(at)) return std::nullopt;
      Edges sum{0, 0, 0, 0};
      double weights = 0;
      for (int d = at - h; d <= at + h; ++d) {
        const std::optional<Box>& b = box_at(d);
        if (!b) continue;
        const double w = h + 1 - std::abs(d - at);
        sum.x1 += w * b->x;
        sum.y1 += w * b->y;
        sum.x2 += w * (b->x + b->w);
        sum.y2 += w * (b->y + b->h);
        weights += w;
      }
      return Edges{sum.x1 / weights, sum.y1 / weights, sum.x2 / weights, sum.y2 / weights};
    };
    // The margin that makes the smoothed box hold the frame's own box: the
    // most any frame within h needs, in fractions of the box, so that it
    // changes only as that most changes.
    double grow[4] = {0, 0, 0, 0};
    for (int d = -h; d <= h; ++d) {
      const std::optional<Box>& b = box_at(d);
      const std::optional<Edges> s = smoothed(d);
      if (!b || !s) continue;
      const double w = std::max(1.0, s->x2 - s->x1), ht = std::max(1.0, s->y2 - s->y1);
      grow[0] = std::max(grow[0], (s->x1 - b->x) / w);
      grow[1] = std::max(grow[1], (s->y1 - b->y) / ht);
      grow[2] = std::max(grow[2], (b->x + b->w - s->x2) / w);
      grow[3] = std::max(grow[3], (b->y + b->h - s->y2) / ht);
    }
    const Edges s = *smoothed(0);
    const double w = std::max(1.0, s.x2 - s.x1), ht = std::max(1.0, s.y2 - s.y1);
    // Whole pixels outwards, and never short of the frame's box.
    const int x1 = std::min(here->x, static_cast<int>(std::floor(s.x1 - grow[0] * w)));
    const int y1 = std::min(here->y, static_cast<int>(std::floor(s.y1 - grow[1] * ht)));
    const int x2 = std::max(here->x + here->w, static_cast<int>(std::ceil(s.x2 + grow[2] * w)));
    const int y2 = std::max(here->y + here->h, static_cast<int>(std::ceil(s.y2 + grow[3] * ht)));
    regions.push_back({track.id, cv::Rect2d(s.x1, s.y1, w, ht), Box{x1, y1, x2 - x1, y2 - y1}});
  }
  return regions;
}

void FaceCarrier::forget_before(std::int64_t frame) {
  // A track whose last detection lies more than 2k + 1 frames back can neither
  // be joined nor reach a frame from `frame` on.
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                               [&](const Track& t) { return t.seen.back().frame + 2 * k_ + 1 < frame; }),
                tracks_.end());
  // The smoothing of a frame looks 2h frames back.
  const std::int64_t oldest = frame - 2 * smoothing();
  for (Track& t : tracks_) {
    // Keep the last detection before that: it bounds the boxes between.
    auto first_needed = std::find_if(t.seen.begin(), t.seen.end(), [&](const Seen& s) { return s.frame >= oldest; });
    if (first_needed != t.seen.begin()) --first_needed;
    t.seen.erase(t.seen.begin(), first_needed);
  }
}

}  // namespace kelvadrin
