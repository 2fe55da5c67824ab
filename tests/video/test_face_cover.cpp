// The cover over a video's faces: it holds still on a moving face, keeps the
// photo's minimum strength, and frames combined show no more of the face
// than one frame does.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "face_carrier.h"
#include "face_cover.h"
#include "face_detector.h"
#include "region_effects.h"
#include "test_support.h"
#include "video_files.h"

using kelvadrin::Box;
using kelvadrin::FaceCarrier;
using kelvadrin::FaceCover;
using namespace kelvadrin::testing;

namespace {

// A face moving over a still textured background: at `start`, `step` pixels
// further each frame, its width growing by `grow` pixels a frame.
struct Motion {
  cv::Size size{480, 360};
  cv::Point2d start{100, 90};
  cv::Point2d step{0.6, 0.2};
  double width = 160;
  double grow = 0;
  int frames = 40;

  cv::Rect2d face(int i) const {
    const double w = width + grow * i;
    return {start.x + step.x * i, start.y + step.y * i, w, w * clip_face_patch().rows / clip_face_patch().cols};
  }
  // `r` of frame 0 where the motion has taken it by frame i.
  cv::Rect2d moved(const cv::Rect2d& r, int i) const {
    const cv::Rect2d f0 = face(0), fi = face(i);
    const double s = fi.width / f0.width;
    return {fi.x + (r.x - f0.x) * s, fi.y + (r.y - f0.y) * s, r.width * s, r.height * s};
  }
  std::vector<cv::Mat> clip() const {
    cv::Mat background = noise_image(size.width, size.height, 3);
    cv::GaussianBlur(background, background, cv::Size(0, 0), 3);
    std::vector<cv::Mat> frames_out;
    for (int i = 0; i < frames; ++i) {
      cv::Mat frame = background.clone();
      const cv::Rect2d at = face(i);
      const cv::Matx23d to(at.width / clip_face_patch().cols, 0, at.x, 0, at.height / clip_face_patch().rows, at.y);
      cv::warpAffine(clip_face_patch(), frame, cv::Mat(to), frame.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
      frames_out.push_back(frame);
    }
    return frames_out;
  }
};

// `inner` of a frame brought back to a fixed grey picture of 128 x 160: what
// an attacker who follows the face sees of it.
cv::Mat aligned(const cv::Mat& frame, const cv::Rect2d& inner) {
  const cv::Size out(128, 160);
  const cv::Matx23d from(inner.width / out.width, 0, inner.x, 0, inner.height / out.height, inner.y);
  cv::Mat grey, patch;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::warpAffine(grey, patch, cv::Mat(from), out, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  cv::Mat f;
  patch.convertTo(f, CV_32F);
  return f;
}

// Mean grey change per frame inside the face (`inner` in frame 0), followed as it moves.
double change_per_frame(const std::vector<cv::Mat>& frames, const Motion& m, const cv::Rect2d& inner) {
  double sum = 0;
  for (int i = 1; i < m.frames; ++i) {
    cv::Mat diff;
    cv::absdiff(aligned(frames[static_cast<std::size_t>(i)], m.moved(inner, i)),
                aligned(frames[static_cast<std::size_t>(i - 1)], m.moved(inner, i - 1)), diff);
    sum += cv::mean(diff)[0];
  }
  return sum / (m.frames - 1);
}

// The face's detail: what is left once its shape coarser than about half a
// cell (cells are some 23 pixels of the aligned picture here) is taken away.
cv::Mat detail(const cv::Mat& patch) {
  cv::Mat coarse;
  cv::GaussianBlur(patch, coarse, cv::Size(0, 0), 12);
  return patch - coarse;
}

double correlation(const cv::Mat& a, const cv::Mat& b) {
  cv::Scalar ma, sa, mb, sb;
  cv::meanStdDev(a, ma, sa);
  cv::meanStdDev(b, mb, sb);
  return cv::mean((a - ma[0]).mul(b - mb[0]))[0] / (sa[0] * sb[0] + 1e-9);
}

// How much of the face's detail the hidden frames hold: one frame at a time
// (the mean over frames, and the frame that holds most), and all of them
// aligned and averaged.
struct Revealed {
  double one_frame = 0;
  double best_frame = -1;
  double averaged = 0;
};
Revealed revealed(const std::vector<cv::Mat>& hidden, const std::vector<cv::Mat>& source, const Motion& m,
                  const cv::Rect2d& inner) {
  const cv::Mat truth = detail(aligned(source[0], inner));
  Revealed r;
  cv::Mat sum = cv::Mat::zeros(160, 128, CV_32F);
  for (int i = 0; i < m.frames; ++i) {
    const cv::Mat patch = aligned(hidden[static_cast<std::size_t>(i)], m.moved(inner, i));
    const double c = correlation(detail(patch), truth);
    r.one_frame += c / m.frames;
    r.best_frame = std::max(r.best_frame, c);
    sum += patch;
  }
  r.averaged = correlation(detail(sum / m.frames), truth);
  return r;
}

// The copy's loop: detections in, each frame hidden once the k frames after it are in.
std::vector<cv::Mat> hidden_clip(const std::vector<cv::Mat>& frames, const std::vector<std::vector<Box>>& detections,
                                 int k, const std::string& effect, bool still, int strength = 16) {
  FaceCarrier carrier(k);
  FaceCover cover(strength, effect, 30);
  std::vector<cv::Mat> out;
  auto release = [&](std::size_t i) {
    cv::Mat frame = frames[i].clone();
    if (still) {
      cover.hide(frame, carrier.regions_for(static_cast<std::int64_t>(i)));
    } else {
      for (const Box& b : carrier.boxes_for(static_cast<std::int64_t>(i))) {
        kelvadrin::process_roi(frame, b.x, b.y, b.w, b.h, strength, effect);
      }
    }
    out.push_back(frame);
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    carrier.add_frame(detections[i]);
    if (i >= static_cast<std::size_t>(k)) release(i - static_cast<std::size_t>(k));
  }
  while (out.size() < frames.size()) release(out.size());
  return out;
}

std::vector<std::vector<Box>> detected(const std::vector<cv::Mat>& frames) {
  kelvadrin::FaceDetector detector(0.3, 10);
  std::vector<std::vector<Box>> boxes;
  for (const cv::Mat& f : frames) boxes.push_back(detector.detect(f, "face", 2.2, 0.8));
  return boxes;
}

}  // namespace

// A face drifting by a fraction of a cell per frame (0.6 pixels, cells of 16)
// under the detector's own jitter: the cover follows it and holds still,
// where cells laid anew in each frame boil; and the aligned frames averaged
// show no more of the face than one frame does.
TEST(FaceCover, HoldsStillOnAMovingFaceAndFramesCombinedShowNoMoreThanOne) {
  TempHome home;
  home.install_model();
  const Motion m;
  const std::vector<cv::Mat> source = m.clip();
  const std::vector<std::vector<Box>> boxes = detected(source);
  for (std::size_t i = 0; i < boxes.size(); ++i) ASSERT_EQ(boxes[i].size(), 1u) << "frame " << i;

  // The face as the detector sees it in the first frame, less its margins
  // (the eyes, nose and mouth), followed through the clip as it moves.
  const Box& b = boxes[0][0];
  const cv::Rect2d inner(b.x + b.w * 0.2, b.y + b.h * 0.2, b.w * 0.6, b.h * 0.6);
  const double source_change = change_per_frame(source, m, inner);

  for (const char* effect : {"mosaic", "blur"}) {
    SCOPED_TRACE(effect);
    const std::vector<cv::Mat> still = hidden_clip(source, boxes, 8, effect, true);
    const std::vector<cv::Mat> each = hidden_clip(source, boxes, 8, effect, false);
    const double still_change = change_per_frame(still, m, inner);
    const double each_change = change_per_frame(each, m, inner);
    const Revealed by_still = revealed(still, source, m, inner);
    const Revealed by_each = revealed(each, source, m, inner);
    std::printf("%s: change per frame: source %.2f, still %.2f, each frame %.2f; detail one frame / averaged: "
                "still %.3f (best %.3f) / %.3f, each frame %.3f (best %.3f) / %.3f\n",
                effect, source_change, still_change, each_change, by_still.one_frame, by_still.best_frame, by_still.averaged,
                by_each.one_frame, by_each.best_frame, by_each.averaged);
    // Within twice the source's own change, where cells laid anew boil.
    EXPECT_LT(still_change, 2 * source_change);
    // The frames averaged hold no more than the frame that holds most, and
    // less than one frame under cells laid anew.
    EXPECT_LE(by_still.averaged, by_still.best_frame);
    EXPECT_LE(by_still.averaged, by_each.one_frame);
  }
}

// A face that shrinks to a fifth of its size and grows back, at a strength
// of 3 and the default 16: in every frame the cells are at least as large as
// a photo's for the same region, whole cells or the region's own width.
TEST(FaceCover, CellsAreNeverSmallerThanAPhotosForTheSameRegion) {
  const cv::Mat picture = noise_image(640, 480, 5);
  for (const int strength : {3, 16}) {
    SCOPED_TRACE(strength);
    FaceCarrier carrier(4);
    FaceCover cover(strength, "mosaic", 30);
    const int frames = 60;
    auto box_at = [&](int i) {
      const double t = std::abs(i - frames / 2) / (frames / 2.0);
      const int w = static_cast<int>(60 + 240 * t);
      return Box{320 - w / 2 + i % 3, 240 - w * 5 / 8, w, w * 5 / 4};
    };
    for (int i = 0; i < frames; ++i) carrier.add_frame({box_at(i)});
    for (int i = 0; i < frames; ++i) {
      SCOPED_TRACE(i);
      cv::Mat frame = picture.clone();
      const std::vector<kelvadrin::TrackedRegion> regions = carrier.regions_for(i);
      ASSERT_EQ(regions.size(), 1u);
      cover.hide(frame, regions);
      const cv::Rect area = cv::Rect(regions[0].box.x, regions[0].box.y, regions[0].box.w, regions[0].box.h) &
                            cv::Rect(0, 0, frame.cols, frame.rows);
      const int block = kelvadrin::mosaic_block_size(area.width, area.height, strength);
      const cv::Size2d cell = cover.cell_of(regions[0].track);
      EXPECT_GE(cell.width, block);
      EXPECT_GE(cell.height, block);
      // Runs of one colour along the middle row and column.
      for (const bool across : {true, false}) {
        const int n = across ? area.width : area.height;
        auto at = [&](int p) {
          return across ? frame.at<cv::Vec3b>(area.y + area.height / 2, area.x + p)
                        : frame.at<cv::Vec3b>(area.y + p, area.x + area.width / 2);
        };
        int start = 0;
        for (int p = 1; p <= n; ++p) {
          if (p < n && at(p) == at(p - 1)) continue;
          EXPECT_TRUE(p - start >= block || p - start == n) << (across ? "across " : "down ") << p - start << " of " << block;
          start = p;
        }
      }
    }
  }
}

// A small region inside a large one (a second, smaller box over a face) is
// drawn from the large one's cells, as a photo's later box samples the
// earlier one's: it shows nothing of the picture finer than those cells.
TEST(FaceCover, ASmallRegionOverALargeOneShowsNoFinerDetail) {
  const cv::Mat picture = noise_image(640, 480, 9);
  const kelvadrin::TrackedRegion large{1, cv::Rect2d(100, 100, 300, 300), Box{100, 100, 300, 300}};
  const kelvadrin::TrackedRegion small{2, cv::Rect2d(180, 180, 60, 60), Box{180, 180, 60, 60}};
  cv::Mat alone = picture.clone(), both = picture.clone();
  FaceCover(16, "mosaic", 30).hide(alone, {large});
  FaceCover(16, "mosaic", 30).hide(both, {small, large});
  const cv::Rect inside(180, 180, 60, 60);
  double lo[3], hi[3];
  for (int c = 0; c < 3; ++c) {
    cv::Mat channel;
    cv::extractChannel(alone(inside), channel, c);
    cv::minMaxLoc(channel, &lo[c], &hi[c]);
  }
  for (int y = 0; y < inside.height; ++y) {
    for (int x = 0; x < inside.width; ++x) {
      const cv::Vec3b v = both(inside).at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) ASSERT_TRUE(v[c] >= lo[c] - 1 && v[c] <= hi[c] + 1) << x << ", " << y;
    }
  }
  cv::Mat diff;
  cv::absdiff(alone, both, diff);
  diff(inside).setTo(0);
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0) << "the rest as the large region alone";
}

// At a cut the cover takes its colours from the new scene only. A face is
// carried into the k frames either side of those it is seen in, so a track
// of the last scene lies over the new one's first frames, and a face of the
// new scene is covered in the last scene's final frames: neither may show
// the other scene's colours (the last scene's face, over a plain wall; a new
// face tinted by the wall it was carried over). Both the frames kept as
// decoded and those converted whole, copied without loss.
TEST(FaceCover, AtACutTheCoverShowsOnlyTheNewScenesColours) {
  TempHome home;
  home.install_model();
  TempDir dir;
  const cv::Size size(480, 360);
  const cv::Rect first_face(40, 80, 150, 150 * clip_face_patch().rows / clip_face_patch().cols);
  const cv::Rect second_face(280, 100, first_face.width, first_face.height);
  constexpr int cut = 12;
  ClipMaking making{.width = size.width, .height = size.height, .fps = 15, .frames = 24, .sound = false,
                    .metadata = false};
  making.picture = [&](int i) {
    cv::Mat frame(size, CV_8UC3, i < cut ? cv::Scalar(40, 90, 40) : cv::Scalar(200, 150, 90));
    cv::resize(clip_face_patch(), frame(i < cut ? first_face : second_face), (i < cut ? first_face : second_face).size(),
               0, 0, cv::INTER_AREA);
    return frame;
  };
  make_clip(dir / "cut.mp4", making);
  const ClipContents source = read_clip(dir / "cut.mp4");
  ASSERT_EQ(source.frames.size(), 24U);
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "converted whole" : "kept as decoded");
    kelvadrin::VideoHooks hooks;
    hooks.lossless = true;
    hooks.convert_whole_frames = whole;
    const CopiedClip copy = copy_clip(dir / "cut.mp4", dir / (whole ? "whole.mp4" : "kept.mp4"), hooks);
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    ASSERT_EQ(copy.contents.frames.size(), 24U);
    const std::vector<cv::Mat>& out = copy.contents.frames;
    EXPECT_GT(mean_difference(out[cut - 1](first_face), source.frames[cut - 1](first_face)), 12.0) << "hidden";
    EXPECT_GT(mean_difference(out[cut](second_face), source.frames[cut](second_face)), 12.0) << "hidden";
    // The still face's cover as it is once the scene has gone on a while.
    const cv::Scalar settled = cv::mean(out[cut + 7](second_face));
    for (int i = cut; i < cut + kelvadrin::carry_frames(making.fps); ++i) {
      SCOPED_TRACE(i);
      // The last scene's track over the wall: the wall's own colour (a mosaic of one colour).
      EXPECT_LT(mean_difference(out[static_cast<std::size_t>(i)](first_face),
                                source.frames[static_cast<std::size_t>(i)](first_face)),
                2.0);
      EXPECT_LT(cv::norm(cv::mean(out[static_cast<std::size_t>(i)](second_face)) - settled, cv::NORM_INF), 3.0);
    }
  }
}
