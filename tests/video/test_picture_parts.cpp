// Frames kept as the decoder gave them: their parts converted to BGR and back
// where they lie, and a copy whose pixels away from the faces are the
// source's own.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "picture_parts.h"
#include "test_support.h"
#include "video_copy.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;
using kelvadrin::video::ColourDescription;
using kelvadrin::video::Frame;
using kelvadrin::video::part_tile;
using kelvadrin::video::PictureParts;

namespace {

cv::Mat plane_of(const AVFrame* f, int p) {
  const cv::Size size = p == 0 ? cv::Size(f->width, f->height) : cv::Size((f->width + 1) / 2, (f->height + 1) / 2);
  return cv::Mat(size, CV_8UC1, f->data[p], static_cast<std::size_t>(f->linesize[p]));
}

// A 4:2:0 frame of shapes about `grain` pixels across in every plane.
Frame test_frame(cv::Size size, AVPixelFormat format, int seed, double grain = 2.0) {
  Frame f(av_frame_alloc());
  f->format = format;
  f->width = size.width;
  f->height = size.height;
  EXPECT_GE(av_frame_get_buffer(f.get(), 0), 0);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  for (int p = 0; p < 3; ++p) {
    cv::Mat plane = plane_of(f.get(), p);
    cv::Mat noise(plane.size(), CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 16, 236);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), grain);
    noise.copyTo(plane);
  }
  return f;
}

// The tile holding pixel `at` of a frame of `size`: every part_tile pixels,
// a rest narrower than the tiles' margins (4 pixels) joining the last tile.
cv::Rect tile_at(cv::Point at, cv::Size size) {
  auto along = [](int v, int side, int& start, int& length) {
    int n = v / part_tile;
    const int last = (side - 1) / part_tile;
    if (n == last && n > 0 && side - n * part_tile < 4) --n;
    start = n * part_tile;
    const int end = (n == last || (n == last - 1 && side - last * part_tile < 4)) ? side : start + part_tile;
    length = end - start;
  };
  cv::Rect r;
  along(at.x, size.width, r.x, r.width);
  along(at.y, size.height, r.y, r.height);
  return r;
}

}  // namespace

// Parts at corners, across the frame's edge and of a few pixels, on frames of
// sizes that are not multiples of the tiles (a rest of two pixels among them),
// of fine and coarser detail, in limited and full range.
TEST(PictureParts, PartsConvertWhereTheyLieAndNothingElseOfTheFrameChanges) {
  struct Case {
    cv::Size size;
    AVPixelFormat format;
    ColourDescription colour;
    double grain;
  };
  const ColourDescription hd{AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};
  const ColourDescription full{AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG};
  int seed = 0;
  for (const Case& c : {Case{{1920, 1080}, AV_PIX_FMT_YUV420P, hd, 2.0}, Case{{1278, 718}, AV_PIX_FMT_YUV420P, {}, 0.7},
                        Case{{1922, 1082}, AV_PIX_FMT_YUV420P, hd, 0.7}, Case{{720, 1280}, AV_PIX_FMT_YUV420P, hd, 2.0},
                        Case{{130, 66}, AV_PIX_FMT_YUVJ420P, full, 0.7}}) {
    SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
    const Frame source = test_frame(c.size, c.format, ++seed, c.grain);
    ASSERT_TRUE(kelvadrin::video::as_encoded(source.get(), c.size));
    PictureParts parts(c.colour);
    const cv::Mat whole = parts.whole(source.get());
    const int w = c.size.width, h = c.size.height;
    const cv::Rect frame(0, 0, w, h);
    const std::vector<cv::Rect> rects{{5, 7, std::min(151, w - 5), std::min(97, h - 7)},
                                      {w - 61, h - 41, 80, 50},  // past the frame's corner
                                      {w / 2 + 1, h / 2 + 1, 3, 3}};

    // To BGR: the tiles the parts touch, as the whole frame converts them.
    cv::Mat bgr = kelvadrin::video::converter_image(c.size, CV_8UC3);
    bgr.setTo(cv::Scalar(1, 2, 3));
    parts.to_bgr(source.get(), rects, bgr);
    int touched = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const cv::Rect tile = tile_at({x, y}, c.size);
        const bool in_tile =
            std::any_of(rects.begin(), rects.end(), [&](const cv::Rect& r) { return !(r & tile & frame).empty(); });
        const cv::Vec3b got = bgr.at<cv::Vec3b>(y, x);
        if (in_tile) {
          ++touched;
          ASSERT_EQ(got, whole.at<cv::Vec3b>(y, x)) << "(" << x << ", " << y << ")";
        } else if (got != cv::Vec3b(1, 2, 3)) {
          // The few pixels around a tile, there for to_yuv's filters.
          ASSERT_LE(cv::norm(cv::Vec3i(got) - cv::Vec3i(whole.at<cv::Vec3b>(y, x)), cv::NORM_INF), 80)
              << "(" << x << ", " << y << ") around a tile";
        }
      }
    }
    EXPECT_GE(touched, rects[0].area());

    // Back to YUV: the parts changed (a cover drawn on them) land where they
    // lie, the chroma grown to whole samples; every other pixel of every
    // plane is the decoder's.
    cv::Mat covered = whole.clone();
    for (const cv::Rect& r : rects) {
      cv::Mat part = covered(r & frame);
      cv::randu(part, 0, 255);
    }
    Frame copy(av_frame_clone(source.get()));
    ASSERT_GE(av_frame_make_writable(copy.get()), 0);
    parts.to_yuv(covered, rects, copy.get());
    Frame expected(av_frame_alloc());
    expected->format = c.format;
    expected->width = w;
    expected->height = h;
    ASSERT_GE(av_frame_get_buffer(expected.get(), 0), 0);
    {
      kelvadrin::video::Sws sws = kelvadrin::video::make_converter(c.size, AV_PIX_FMT_BGR24, c.size, c.format, 1);
      kelvadrin::video::set_colours(sws.get(), c.colour, false);
      ASSERT_GE(kelvadrin::video::convert(sws.get(), kelvadrin::video::frame_of(covered, AV_PIX_FMT_BGR24).get(),
                                          expected.get()),
                0);
    }
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      const int shift = p == 0 ? 0 : 1;
      const cv::Mat got = plane_of(copy.get(), p), was = plane_of(source.get(), p), want = plane_of(expected.get(), p);
      for (int y = 0; y < got.rows; ++y) {
        for (int x = 0; x < got.cols; ++x) {
          const cv::Rect sample(x << shift, y << shift, 1 << shift, 1 << shift);
          const bool in_part = std::any_of(rects.begin(), rects.end(), [&](const cv::Rect& r) {
            return !(r & frame & sample).empty();
          });
          ASSERT_EQ(got.at<uchar>(y, x), in_part ? want.at<uchar>(y, x) : was.at<uchar>(y, x))
              << "(" << x << ", " << y << ") " << (in_part ? "as a whole frame converts it" : "is the source's");
        }
      }
    }

    // Detection's reduced copy and the points a new scene is told by, as from
    // the whole frame (the chroma averaged, or taken, at its own resolution),
    // on a picture of a camera's detail (colours vary over a few pixels).
    const Frame camera = test_frame(c.size, c.format, ++seed, 6.0);
    const cv::Mat camera_whole = parts.whole(camera.get());
    const cv::Size small(std::max(1, w / 3), std::max(1, h / 3));
    cv::Mat area;
    cv::resize(camera_whole, area, small, 0, 0, cv::INTER_AREA);
    const cv::Mat reduced = parts.reduced(camera.get(), small);
    EXPECT_LT(cv::norm(reduced, area, cv::NORM_L1) / static_cast<double>(area.total() * 3), 1.0);
    EXPECT_LE(cv::norm(reduced, area, cv::NORM_INF), 8);
    cv::Mat nearest;
    cv::resize(camera_whole, nearest, cv::Size(192, 108), 0, 0, cv::INTER_NEAREST);
    EXPECT_LE(cv::norm(parts.points(camera.get(), cv::Size(192, 108)), nearest, cv::NORM_INF), 8);
  }
}

// A copy encoded without loss decodes to the pictures the encoder was given:
// away from the face they are the source's, pixel for pixel, in every plane,
// on a background of noise that a conversion to BGR and back changes (as it
// does with the frames converted whole). Sizes as phones and cameras make
// them, portrait, of no multiple of 16, below the reduced copies' size (the
// whole frame then converted for detection), and full range.
TEST(FramesKeptAsDecoded, EveryPixelAwayFromTheFaceIsTheSourcesOwn) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    int width, height;
    const char* pixel_format;
  };
  for (const Case& c : {Case{854, 480, "yuv420p"}, Case{480, 854, "yuv420p"}, Case{1278, 718, "yuv420p"},
                        Case{720, 480, "yuv420p"}, Case{854, 480, "yuvj420p"}}) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "-" + c.pixel_format;
    SCOPED_TRACE(name);
    const ClipMaking making{.width = c.width,
                            .height = c.height,
                            .fps = 10,
                            .frames = 6,
                            .sound = false,
                            .metadata = false,
                            .pixel_format = c.pixel_format,
                            .noisy = true};
    make_clip(dir / (name + ".mp4"), making);
    const ClipContents source = read_clip(dir / (name + ".mp4"));
    kelvadrin::VideoHooks hooks;
    hooks.lossless = true;
    const CopiedClip kept = copy_clip(dir / (name + ".mp4"), dir / (name + "-kept.mp4"), hooks);
    hooks.convert_whole_frames = true;
    const CopiedClip whole = copy_clip(dir / (name + ".mp4"), dir / (name + "-whole.mp4"), hooks);
    ASSERT_EQ(kept.result.outcome, kelvadrin::VideoOutcome::written) << kept.result.reason;
    ASSERT_EQ(whole.result.outcome, kelvadrin::VideoOutcome::written) << whole.result.reason;
    ASSERT_EQ(kept.contents.planes.size(), source.planes.size());
    ASSERT_EQ(whole.contents.planes.size(), source.planes.size());
    // Away from the face: a quarter of its size beyond any of its boxes in the
    // clip (the cover's regions are the boxes widened, and carried to the
    // frames around those they were found in).
    cv::Mat away(source.planes.front().front().size(), CV_8UC1, cv::Scalar(255));
    for (int i = 0; i < making.frames; ++i) {
      const cv::Rect face = clip_face(making, i);
      const int reach = std::max(face.width, face.height) / 4;
      away(cv::Rect(face.x - reach, face.y - reach, face.width + 2 * reach, face.height + 2 * reach) &
           cv::Rect(0, 0, away.cols, away.rows))
          .setTo(0);
    }
    ASSERT_GT(cv::countNonZero(away), away.total() / 5) << "the test looks at a fifth of the picture at least";
    long long changed_by_whole = 0;
    for (std::size_t i = 0; i < source.planes.size(); ++i) {
      SCOPED_TRACE(i);
      const cv::Rect face = clip_face(making, static_cast<int>(i));
      EXPECT_GT(mean_difference(kept.contents.frames[i](face), source.frames[i](face)), 12.0) << "the face is hidden";
      // Under colours taken from the face where it lies: as near the face's
      // own as the frames converted whole give them (tiles filled in the
      // wrong place, or in another range, would not be).
      const cv::Scalar own = cv::mean(source.frames[i](face));
      const double kept_off = cv::norm(cv::mean(kept.contents.frames[i](face)) - own, cv::NORM_INF);
      const double whole_off = cv::norm(cv::mean(whole.contents.frames[i](face)) - own, cv::NORM_INF);
      EXPECT_LE(kept_off, whole_off + 3.0);
      ASSERT_EQ(kept.contents.planes[i].size(), 3U);
      for (int p = 0; p < 3; ++p) {
        cv::Mat away_here = away;
        if (p > 0) cv::resize(away, away_here, source.planes[i][p].size(), 0, 0, cv::INTER_NEAREST);
        cv::Mat differs;
        cv::compare(kept.contents.planes[i][p], source.planes[i][p], differs, cv::CMP_NE);
        EXPECT_EQ(cv::countNonZero(differs & away_here), 0) << "plane " << p;
        cv::compare(whole.contents.planes[i][p], source.planes[i][p], differs, cv::CMP_NE);
        changed_by_whole += cv::countNonZero(differs & away_here);
      }
    }
    EXPECT_GT(changed_by_whole, 0) << "the background is one a conversion to BGR and back changes";
  }
}
