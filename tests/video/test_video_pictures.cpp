// Pictures as cameras make them: non-square pixels searched as they are
// shown, 10-bit HDR kept at its depth with its colour description, colour
// tags of 8-bit sources, and odd sizes kept exactly.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "face_detector.h"
#include "test_support.h"
#include "video_copy.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

void expect_every_face_hidden(const ClipMaking& making, const ClipContents& source, const ClipContents& copy) {
  ASSERT_EQ(copy.frames.size(), source.frames.size());
  for (std::size_t i = 0; i < copy.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const cv::Rect face = to_stored(making, clip_face(making, static_cast<int>(i)));
    EXPECT_GT(mean_difference(copy.frames[i](face), source.frames[i](face)), 12.0) << "the face is hidden";
  }
}

}  // namespace

// Stored 128 x 512 with pixels four times wider than high, a player shows
// 512 x 512: the face is found as shown, and hidden where it is stored.
TEST(VideoPictures, NonSquarePixelsAreSearchedAsShownAndTheCopyKeepsThem) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    int num, den;
    cv::Size stored;
  };
  for (const Case& c : {Case{4, 1, {128, 512}}, Case{2, 1, {256, 512}}, Case{1, 4, {512, 128}}}) {
    const std::string name = std::to_string(c.num) + "-" + std::to_string(c.den);
    SCOPED_TRACE(name);
    const ClipMaking making{.width = 512, .height = 512, .fps = 10, .frames = 8, .sound = false, .metadata = false,
                            .sar_num = c.num, .sar_den = c.den};
    make_clip(dir / (name + ".mp4"), making);
    const ClipContents source = read_clip(dir / (name + ".mp4"));
    ASSERT_EQ(source.coded, c.stored);
    ASSERT_EQ(source.sar_num * c.den, source.sar_den * c.num);
    const CopiedClip copy = copy_clip(dir / (name + ".mp4"), dir / ("copy-" + name + ".mp4"));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    EXPECT_EQ(copy.contents.coded, c.stored);
    EXPECT_EQ(copy.contents.sar_num * c.den, copy.contents.sar_den * c.num) << "shown as the source is";
    expect_every_face_hidden(making, source, copy.contents);

    // The window's sample is the frame as shown, with its face.
    kelvadrin::FaceDetector detector(0.3, 10);
    const kelvadrin::VideoFrame sample = kelvadrin::video_sample_frame(dir / (name + ".mp4"), detector, {});
    EXPECT_EQ(sample.image.size(), cv::Size(512, 512));
    EXPECT_EQ(sample.boxes.size(), 1u);
  }
}

// A phone's HDR clip: HEVC at 10 bits, BT.2020 primaries and matrix, the HLG
// transfer. The copy is HEVC at 10 bits with the same description, so an HDR
// screen shows it as the source, and the picture away from the face keeps
// its 10-bit values; VP9 in WebM keeps 10 bits too (profile 2). An 8-bit
// source keeps its own description (BT.709, full range here).
TEST(VideoPictures, TenBitHdrAndColourDescriptionsAreKept) {
  TempHome home;
  home.install_model();
  TempDir dir;
  const ColourTags hlg{.primaries = 9, .transfer = 18, .matrix = 9, .range = 1};
  const ColourTags pq{.primaries = 9, .transfer = 16, .matrix = 9, .range = 1};
  const ColourTags bt709_full{.primaries = 1, .transfer = 1, .matrix = 1, .range = 2};
  struct Case {
    const char* name;
    const char* encoder;
    const char* pixel_format;
    ColourTags colour;
    const char* codec;
    int depth;
  };
  const Case cases[] = {
      {"hlg.mov", "libx265", "yuv420p10le", hlg, "hevc", 10},
      {"hlg.mp4", "libx265", "yuv420p10le", hlg, "hevc", 10},
      {"pq.mkv", "libx265", "yuv420p10le", pq, "hevc", 10},
      {"pq.webm", "libvpx-vp9", "yuv420p10le", pq, "vp9", 10},
      {"full.mp4", "libx264", "yuvj420p", bt709_full, "h264", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipMaking making{.width = 320, .height = 240, .fps = 10, .frames = 8, .sound = false, .metadata = false,
                            .video_encoder = c.encoder, .pixel_format = c.pixel_format, .colour = c.colour};
    make_clip(dir / c.name, making);
    const ClipContents source = read_clip(dir / c.name);
    ASSERT_EQ(source.bit_depth, c.depth);
    ASSERT_EQ(source.colour, c.colour);
    const CopiedClip copy = copy_clip(dir / c.name, dir / (std::string("copy-") + c.name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    EXPECT_EQ(copy.contents.video_codec, c.codec);
    EXPECT_EQ(copy.contents.bit_depth, c.depth);
    EXPECT_EQ(copy.contents.colour, c.colour);
    expect_every_face_hidden(making, source, copy.contents);
    // Away from the face (the left edge, which it reaches only at the start),
    // the planes as decoded: at the source's depth, a few levels apart.
    ASSERT_EQ(copy.contents.planes.size(), source.planes.size());
    const std::size_t last = source.planes.size() - 1;
    ASSERT_EQ(source.planes[last].size(), 3u);
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(p);
      const cv::Mat& from = source.planes[last][static_cast<std::size_t>(p)];
      const cv::Mat& to = copy.contents.planes[last][static_cast<std::size_t>(p)];
      ASSERT_EQ(to.size(), from.size());
      const cv::Rect edge(0, 0, from.cols / 4, from.rows);
      EXPECT_LT(mean_difference(to(edge), from(edge)), c.depth == 10 ? 4.0 : 2.0);
    }
  }
}

// A source stored as RGB (VP9 profile 1, H.264 in RGB, as screen recorders
// and editors write them) is copied as YUV tagged with the matrix it is
// converted with: a copy that plays, in the source's colours.
TEST(VideoPictures, AnRgbSourceIsCopiedAsYuvThatPlays) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    const char* name;
    const char* encoder;
    const char* pixel_format;
  };
  for (const Case& c : {Case{"rgb.webm", "libvpx-vp9", "gbrp"}, Case{"rgb.mkv", "libx264rgb", "bgr24"}}) {
    SCOPED_TRACE(c.name);
    const ClipMaking making{.width = 160, .height = 120, .fps = 10, .frames = 6, .sound = false, .metadata = false,
                            .video_encoder = c.encoder, .pixel_format = c.pixel_format};
    make_clip(dir / c.name, making);
    const ClipContents source = read_clip(dir / c.name);
    ASSERT_EQ(source.colour.matrix, 0) << "RGB";
    ASSERT_EQ(source.frames.size(), 6u);
    const CopiedClip copy = copy_clip(dir / c.name, dir / (std::string("copy-") + c.name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    ASSERT_EQ(copy.contents.frames.size(), 6u) << "every frame decodes";
    EXPECT_EQ(copy.contents.colour.matrix, 6) << "BT.601, as converted";
    expect_every_face_hidden(making, source, copy.contents);
    // Away from the face (the right edge, which it reaches only at the end).
    const cv::Rect edge(source.frames[0].cols * 3 / 4, 0, source.frames[0].cols / 4, source.frames[0].rows);
    EXPECT_LT(mean_difference(copy.contents.frames[0](edge), source.frames[0](edge)), 3.0);
  }
}

// An HDR10 clip says how bright the display it was made on is, and its
// brightest pixel: a television takes them to show it. A phone's container
// holds them, or only the stream does (x265's SEI, as cameras and x265 write
// them). The copy keeps both, in its container and in its stream, in MKV and
// in MP4.
TEST(VideoPictures, AnHdr10ClipKeepsItsDisplaysLightLevels) {
  TempHome home;
  home.install_model();
  TempDir dir;
  for (const char* name : {"hdr10.mkv", "hdr10.mp4", "in-stream.mkv", "in-stream.mp4"}) {
    SCOPED_TRACE(name);
    const bool in_stream = std::string(name).starts_with("in-stream");
    make_clip(dir / name, {.width = 160, .height = 120, .fps = 10, .frames = 5, .sound = false, .metadata = false,
                           .video_encoder = "libx265", .pixel_format = "yuv420p10le",
                           .colour = {.primaries = 9, .transfer = 16, .matrix = 9, .range = 1}, .hdr10 = !in_stream,
                           .hdr10_in_stream = in_stream});
    const ClipContents source = read_clip(dir / name);
    ASSERT_EQ(source.max_luminance, in_stream ? 0 : 1000);
    ASSERT_EQ(source.max_cll, in_stream ? 0 : 800);
    ASSERT_EQ(source.frame_max_luminance, in_stream ? 1000 : 0);
    ASSERT_EQ(source.frame_max_cll, in_stream ? 800 : 0);
    const CopiedClip copy = copy_clip(dir / name, dir / (std::string("copy-") + name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    EXPECT_EQ(copy.contents.max_luminance, 1000);
    EXPECT_EQ(copy.contents.max_cll, 800);
    EXPECT_EQ(copy.contents.frame_max_luminance, 1000);
    EXPECT_EQ(copy.contents.frame_max_cll, 800);
    EXPECT_EQ(copy.contents.bit_depth, 10);
  }
}

// An odd side is kept: H.264 holds it at full chroma (4:4:4), VP9 at 4:2:0.
TEST(VideoPictures, OddSizesAreKeptExactly) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    const char* name;
    const char* pixel_format;
  };
  for (const Case& c : {Case{"odd.mp4", "yuv444p"}, Case{"odd.mkv", "yuv444p"}, Case{"odd.webm", "yuv420p"}}) {
    SCOPED_TRACE(c.name);
    const ClipMaking making{.width = 321, .height = 241, .fps = 10, .frames = 6, .sound = false, .metadata = false,
                            .pixel_format = c.pixel_format};
    make_clip(dir / c.name, making);
    const ClipContents source = read_clip(dir / c.name);
    ASSERT_EQ(source.coded, cv::Size(321, 241));
    const CopiedClip copy = copy_clip(dir / c.name, dir / (std::string("copy-") + c.name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    EXPECT_EQ(copy.contents.coded, cv::Size(321, 241));
    expect_every_face_hidden(making, source, copy.contents);
  }
}
