/*
 * Builds one large still canvas in the constructor and cuts each frame out of it with an affine
 * camera. frame() pastes the walking face after that warp, so the zoom does not touch it, and adds
 * noise last. faces() puts the still rectangles through the same camera() and appends walker(),
 * which keeps the boxes in step with the pixels. Both depend only on the index once the scene is
 * built, so frames can be asked for in any order.
 */
#include "video_scene.h"

#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "video_files.h"

namespace kelvadrin::bench {
namespace {

// The canvas is this much larger than the picture: room for the pan and zoom.
constexpr double canvas_scale = 1.3;

// Scales the patch to fill `at`, fractions of a pixel included. The transparent border leaves the
// rest of `onto` as it was.
void paste(const cv::Mat& patch, cv::Mat& onto, const cv::Rect2d& at) {
  const cv::Matx23d to(at.width / patch.cols, 0, at.x, 0, at.height / patch.rows, at.y);
  cv::warpAffine(patch, onto, cv::Mat(to), onto.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
}

}  // namespace

MovingScene::MovingScene(int width, int height, int frames) : size_(width, height), frames_(frames) {
  face_ = kelvadrin::testing::clip_face_patch();
  const cv::Size canvas_size(static_cast<int>(width * canvas_scale), static_cast<int>(height * canvas_scale));
  const cv::Mat street = cv::imread(fixture("messi5.jpg").string());
  cv::resize(street, canvas_, canvas_size, 0, 0, cv::INTER_CUBIC);
  // Fine detail that an enlarged photo lacks (leaves, fabric, gravel).
  cv::Mat texture(canvas_size, CV_16SC3);
  // A fixed state gives the same texture on each run. The signed 16-bit type keeps the negative
  // half of the noise until the sum is clipped to 8 bits.
  cv::theRNG().state = 7;
  cv::randn(texture, cv::Scalar::all(0), cv::Scalar::all(10));
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), 0.8);
  cv::Mat textured;
  canvas_.convertTo(textured, CV_16SC3);
  textured += texture;
  textured.convertTo(canvas_, CV_8UC3);
  const double h = height;
  still_ = {{0.55 * canvas_size.width, 0.20 * h, 0.22 * h, 0.27 * h},
            {0.25 * canvas_size.width, 0.45 * h, 0.11 * h, 0.135 * h},
            {0.80 * canvas_size.width, 0.70 * h, 0.045 * h, 0.055 * h}};
  for (const cv::Rect2d& at : still_) paste(face_, canvas_, at);
}

cv::Matx23d MovingScene::camera(int i) const {
  const double t = frames_ > 1 ? static_cast<double>(i) / (frames_ - 1) : 0.0;
  // Zooms in by 15 % while panning right and a little down; a hand's shake.
  const double s = 1.0 + 0.15 * t;
  const double shake_x = 3.0 * std::sin(i * 0.7), shake_y = 2.0 * std::sin(i * 1.1 + 1);
  // At the last frame of a 1000-pixel-wide scene s is 1.15, so 870 of the 1300 canvas columns
  // show. 80 % of the other 430, times s, gives a shift of -396 before the shake.
  const double tx = -(canvas_.cols - size_.width / s) * 0.8 * t * s + shake_x;
  const double ty = -(canvas_.rows - size_.height / s) * 0.3 * t * s + shake_y;
  return {s, 0, tx, 0, s, ty};
}

cv::Rect2d MovingScene::walker(int i) const {
  const double t = frames_ > 1 ? static_cast<double>(i) / (frames_ - 1) : 0.0;
  const double side = 0.2 * size_.height;
  return {-0.1 * size_.width + 1.0 * size_.width * t, 0.35 * size_.height + 6 * std::sin(i * 0.5), side,
          side * 1.23};
}

cv::Mat MovingScene::frame(int i) const {
  cv::Mat out;
  cv::warpAffine(canvas_, out, cv::Mat(camera(i)), size_, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  paste(face_, out, walker(i));
  cv::Mat noise(size_, CV_8SC3);
  // Seeded by the index, so a frame has the same noise whenever it is made.
  cv::RNG rng(static_cast<uint64_t>(1000 + i));
  rng.fill(noise, cv::RNG::NORMAL, 0, 1.2);
  cv::add(out, noise, out, cv::noArray(), CV_8UC3);
  return out;
}

std::vector<cv::Rect2d> MovingScene::faces(int i) const {
  const cv::Matx23d c = camera(i);
  std::vector<cv::Rect2d> out;
  for (const cv::Rect2d& r : still_) {
    out.emplace_back(c(0, 0) * r.x + c(0, 2), c(1, 1) * r.y + c(1, 2), c(0, 0) * r.width, c(1, 1) * r.height);
  }
  out.push_back(walker(i));
  return out;
}

}  // namespace kelvadrin::bench
