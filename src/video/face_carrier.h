#pragma once
// Boxes carried across the frames of a video, so that a face detected in some
// frames and missed in others stays hidden: a face seen in frame t is hidden
// in every frame from t - k to t + k. Detections of the same face in nearby
// frames are joined into a track (matched by IoU); between two detections of
// a track the box moves linearly, beyond its first and last it is held still.

#include <cstdint>
#include <deque>
#include <vector>

#include "face_detector.h"

namespace kelvadrin {

// k for a video of `fps` frames per second: a quarter of a second, at least 1.
int carry_frames(double fps);

class FaceCarrier {
 public:
  explicit FaceCarrier(int k) : k_(k) {}

  // The detections of the next frame (frames are numbered from 0, in order).
  void add_frame(const std::vector<Box>& detected);

  // The boxes to hide in `frame`. Final once frames up to frame + k have been
  // added; earlier frames may be forgotten after that (see forget_before).
  std::vector<Box> boxes_for(std::int64_t frame) const;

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
    std::vector<Seen> seen;  // in frame order
  };
  int k_;
  std::int64_t next_frame_ = 0;
  std::vector<Track> tracks_;
};

// Intersection over union of two boxes.
double box_iou(const Box& a, const Box& b);

}  // namespace kelvadrin
