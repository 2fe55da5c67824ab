#pragma once
// Boxes carried across the frames of a video, so that a face detected in some
// frames and missed in others stays hidden: a face seen in frame t is hidden
// in every frame from t - k to t + k. Detections of the same face in nearby
// frames are joined into a track (matched by IoU); between two detections of
// a track the box moves linearly, beyond its first and last it is held still
// and widened with every frame away (by 5 % of its size a frame, at least 2
// pixels: the face may be moving), so it may reach past the picture's edges.
// Along a track the box is also smoothed over nearby frames, so that a cover
// laid in it holds still where the detections jitter.

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector.h"

namespace kelvadrin {

// k for a video of `fps` frames per second: a quarter of a second, at least 1.
int carry_frames(double fps);

// One face to hide in one frame.
struct TrackedRegion {
  std::uint64_t track = 0;  // the same for every frame of one track
  // The track's box smoothed over nearby frames: the face's own frame, in
  // which a cover lays its cells. Fractional pixels.
  cv::Rect2d face;
  // What to hide: the smoothed box, widened (by a margin that changes slowly)
  // so that it always holds the box boxes_for gives for the frame.
  Box box{0, 0, 0, 0};
};

class FaceCarrier {
 public:
  explicit FaceCarrier(int k) : k_(k) {}

  // The detections of the next frame (frames are numbered from 0, in order).
  void add_frame(const std::vector<Box>& detected);

  // The boxes to hide in `frame`. Final once frames up to frame + k have been
  // added; earlier frames may be forgotten after that (see forget_before).
  std::vector<Box> boxes_for(std::int64_t frame) const;
  // The same faces with their track and smoothed box; final as boxes_for is.
  std::vector<TrackedRegion> regions_for(std::int64_t frame) const;

  // Drops what no frame from `frame` on needs.
  void forget_before(std::int64_t frame);

  std::int64_t frames_added() const { return next_frame_; }
  int k() const { return k_; }

 private:
  struct Seen {
    std::int64_t frame;
    Box box;
  };
  struct Track {
    std::uint64_t id;
    std::vector<Seen> seen;  // in frame order
  };
  // The track's box in `frame` as boxes_for gives it, if it has one there.
  std::optional<Box> box_of(const Track& track, std::int64_t frame) const;
  // Frames either side over which a box is smoothed.
  int smoothing() const;
  int k_;
  std::int64_t next_frame_ = 0;
  std::uint64_t next_track_ = 0;
  std::vector<Track> tracks_;
};

// Intersection over union of two boxes.
double box_iou(const Box& a, const Box& b);

// How many faces one frame's boxes hide: boxes that overlap by at least half
// of the smaller are one face carried by several tracks (the track that lost
// it and the one that took it up again, both held around their detections).
int faces_among(const std::vector<Box>& boxes);

}  // namespace kelvadrin
