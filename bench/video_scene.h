#pragma once
// A clip as a phone films it, for the video benchmarks: a textured scene that
// the camera pans and zooms across with a little shake, faces of several sizes
// in it and one walking across, and a little sensor noise in every frame.
// Where each face is in every frame is known exactly.

#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin::bench {

class MovingScene {
 public:
  MovingScene(int width, int height, int frames);
  // Frame i (from 0), upright BGR of the scene's size.
  cv::Mat frame(int i) const;
  // The faces in frame i, as fractional rectangles of the picture (each may
  // reach past its edges).
  std::vector<cv::Rect2d> faces(int i) const;
  int frames() const { return frames_; }

 private:
  // Canvas to frame for frame i: x' = s x + tx, y' = s y + ty.
  cv::Matx23d camera(int i) const;
  cv::Rect2d walker(int i) const;  // on the frame

  cv::Size size_;
  int frames_;
  cv::Mat canvas_;
  cv::Mat face_;
  std::vector<cv::Rect2d> still_;  // on the canvas
};

}  // namespace kelvadrin::bench
