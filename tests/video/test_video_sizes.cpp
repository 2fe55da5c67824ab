// Videos of the sizes devices make (portrait phone video, odd sizes, widths
// that are no multiple of 16, a few pixels) are converted within the buffers
// the program lays out for FFmpeg's converters, in the copy and in the
// window's sample frame alike.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "face_detector.h"
#include "ffmpeg_support.h"
#include "test_support.h"
#include "video_copy.h"
#include "video_files.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

// OpenCV's own allocator with a guard after every buffer: a write past a
// buffer's end (which glibc would only notice later, if at all) is counted
// when the buffer is freed.
class GuardedAllocator final : public cv::MatAllocator {
 public:
  // An overrun is seen only within this many bytes past the end. Reads past the end leave the
  // pattern as it is and are not seen.
  static constexpr std::size_t guard_bytes = 4096;
  static constexpr unsigned char pattern = 0xA5;

  // Works from the innermost dimension outwards, so rows are packed without padding and the guard
  // starts right after the last one. For a 10 x 10 CV_8UC3 image, total starts at 3, step[1]
  // becomes 3, total 30, step[0] becomes 30 and total 300. A write past the end of an earlier row
  // lands in the next row, not in the guard.
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step != nullptr) {
        if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP) {
          // The caller's own step may include padding, so the size is counted from it and not from
          // the packed width.
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<std::size_t>(sizes[i]);
    }
    // Names this allocator as the buffer's owner, so its release comes back to deallocate() here
    // even once another default allocator is set.
    auto* u = new cv::UMatData(this);
    if (data0 != nullptr) {
      u->data = u->origdata = static_cast<uchar*>(data0);
      // The caller's memory has no guard behind it, and this flag keeps deallocate() from checking
      // or freeing it.
      u->flags |= cv::UMatData::USER_ALLOCATED;
    } else {
      auto* data = static_cast<uchar*>(cv::fastMalloc(total + guard_bytes));
      std::memset(data + total, pattern, guard_bytes);
      u->data = u->origdata = data;
    }
    // The size leaves the guard out: deallocate() finds the guard at origdata + size.
    u->size = total;
    return u;
  }
  // Nothing is left to do here, as the other overload has already provided the memory.
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      for (std::size_t i = 0; i < guard_bytes; ++i) {
        if (u->origdata[u->size + i] != pattern) {
          // A damaged buffer counts once, however many of its guard bytes changed.
          ++overruns;
          break;
        }
      }
      cv::fastFree(u->origdata);
    }
    delete u;
  }
  // Mutable because OpenCV declares the allocator's methods const, atomic so that buffers freed on
  // different threads are all counted.
  mutable std::atomic<int> overruns{0};
};

// Never destroyed: a buffer OpenCV keeps past the test still returns to it.
GuardedAllocator& guarded() {
  static auto* allocator = new GuardedAllocator;
  return *allocator;
}

// Swaps the process-wide default allocator for as long as the object lives. The member's
// initialiser runs before the constructor's body, so `before` holds the allocator that was set
// until then.
struct Guarded {
  cv::MatAllocator* before = cv::Mat::getDefaultAllocator();
  Guarded() { cv::Mat::setDefaultAllocator(&guarded()); }
  ~Guarded() { cv::Mat::setDefaultAllocator(before); }
};

}  // namespace

TEST(VideoSizes, FramesOfEverySizeDevicesMakeStayInsideTheirBuffers) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    int width, height;
    int rotation = 0;
    const char* pixel_format = "";
  };
  // Width and height are those of the upright picture: the clip with a rotation of 90 is expected
  // at 240 x 426 in the sample and in the copy, like the others.
  const Case cases[] = {
      {2, 64}, {64, 2}, {10, 10}, {170, 170}, {426, 240}, {240, 426, 90}, {1000, 562}, {1080, 1920},
      {1279, 719, 0, "yuv444p"},  // odd sides: H.264 holds them only at full chroma
  };
  kelvadrin::FaceDetector detector(0.3, 10);
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "-" + std::to_string(c.rotation);
    SCOPED_TRACE(name);
    const ClipMaking making{.width = c.width, .height = c.height, .fps = 10, .frames = 3, .rotation = c.rotation,
                            .sound = false, .metadata = false, .pixel_format = c.pixel_format};
    const fs::path clip = dir / (name + ".mp4");
    make_clip(clip, making);
    std::vector<unsigned char> encoded;
    kelvadrin::VideoResult result;
    kelvadrin::VideoFrame sample;
    {
      // Only the copy and the sample run on guarded buffers; making the clip and reading the copy
      // back stay outside this scope.
      const Guarded guard;
      result = kelvadrin::hide_faces_in_video(clip, "copy.mp4", detector, {}, {}, encoded);
      sample = kelvadrin::video_sample_frame(clip, detector, {});
    }
    EXPECT_EQ(guarded().overruns.load(), 0) << "written past a buffer's end";
    // The allocator is shared by all the cases, so the count starts again from zero and one case's
    // overruns are not reported for the next.
    guarded().overruns = 0;
    ASSERT_EQ(result.outcome, kelvadrin::VideoOutcome::written) << result.reason;
    EXPECT_EQ(result.frames, 3);
    ASSERT_FALSE(sample.image.empty()) << sample.reason;
    EXPECT_EQ(sample.image.size(), cv::Size(c.width, c.height)) << "upright";
    write_bytes(dir / "copy.mp4", std::string(encoded.begin(), encoded.end()));
    const ClipContents copy = read_clip(dir / "copy.mp4");
    EXPECT_EQ(copy.frames.size(), 3u);
    EXPECT_EQ(copy.coded, cv::Size(c.width, c.height)) << "the exact size, upright";
  }
}

// Frames converted on swscale's slice threads come out byte for byte as on
// one thread, to BGR and back, for the formats and sizes the copy meets
// (odd sides, portrait, 10-bit, semi-planar, RGB sources).
TEST(VideoSizes, ConvertingOnSeveralThreadsGivesTheBytesOfOne) {
  using namespace kelvadrin::video;
  struct Case {
    int width, height;
    AVPixelFormat yuv;
  };
  const Case cases[] = {{1920, 1080, AV_PIX_FMT_YUV420P},  {1080, 1920, AV_PIX_FMT_YUV420P},
                        {1279, 719, AV_PIX_FMT_YUV444P},   {1278, 718, AV_PIX_FMT_YUV422P},
                        {1920, 1080, AV_PIX_FMT_NV12},     {1280, 720, AV_PIX_FMT_YUV420P10LE},
                        {1280, 720, AV_PIX_FMT_GBRP},      {642, 482, AV_PIX_FMT_YUVJ420P}};
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + av_get_pix_fmt_name(c.yuv));
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.yuv);
    // Sources deeper than 8 bits go through 16-bit BGR, so the comparison covers the deep
    // converters too.
    const bool deep = desc->comp[0].depth > 8;
    const int type = deep ? CV_16UC3 : CV_8UC3;
    const AVPixelFormat bgr_format = deep ? AV_PIX_FMT_BGR48 : AV_PIX_FMT_BGR24;
    const cv::Size size(c.width, c.height);
    // Chroma planes have fewer rows when subsampled vertically, rounded up: 4:2:0 at 642 x 482 has
    // 241, 4:2:2 at 1278 x 718 keeps 718. Planes of an RGB format all have the full height.
    auto rows_of = [&](int plane) {
      return plane == 0 || (desc->flags & AV_PIX_FMT_FLAG_RGB) ? c.height
                                                               : AV_CEIL_RSHIFT(c.height, desc->log2_chroma_h);
    };
    Frame yuv(av_frame_alloc());
    yuv->format = c.yuv;
    yuv->width = c.width;
    yuv->height = c.height;
    ASSERT_GE(av_frame_get_buffer(yuv.get(), 0), 0);
    // Noise within the format's range, so that every path of the converters is taken.
    for (int plane = 0; plane < 4 && yuv->data[plane] != nullptr; ++plane) {
      const int rows = rows_of(plane);
      for (int y = 0; y < rows; ++y) {
        uint8_t* row = yuv->data[plane] + static_cast<std::ptrdiff_t>(y) * yuv->linesize[plane];
        if (deep) {
          auto* values = reinterpret_cast<std::uint16_t*>(row);
          // linesize is in bytes and a sample takes two, hence the half; the mask keeps values
          // within 0 to 1023, the range of 10 bits.
          for (int x = 0; x < yuv->linesize[plane] / 2; ++x) values[x] = static_cast<std::uint16_t>(random() & 0x3FF);
        } else {
          for (int x = 0; x < yuv->linesize[plane]; ++x) row[x] = static_cast<uint8_t>(random());
        }
      }
    }
    const ColourDescription colour{AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};
    std::vector<cv::Mat> bgr;
    std::vector<Frame> back;
    // Both passes convert the same source, so index 0 of `bgr` and `back` is the result of one
    // thread and index 1 that of four.
    for (const int threads : {1, 4}) {
      Sws to_bgr = make_converter(size, c.yuv, size, bgr_format, threads);
      Sws to_yuv = make_converter(size, bgr_format, size, c.yuv, threads);
      ASSERT_TRUE(to_bgr && to_yuv);
      set_colours(to_bgr.get(), colour, true);
      set_colours(to_yuv.get(), colour, false);
      cv::Mat image = converter_image(size, type);
      ASSERT_GE(convert(to_bgr.get(), yuv.get(), frame_of(image, bgr_format).get()), 0);
      Frame again(av_frame_alloc());
      again->format = c.yuv;
      again->width = c.width;
      again->height = c.height;
      ASSERT_GE(av_frame_get_buffer(again.get(), 0), 0);
      // The way back starts from this pass's own BGR image, so a difference made on the way there
      // can carry over into the second comparison.
      ASSERT_GE(convert(to_yuv.get(), frame_of(image, bgr_format).get(), again.get()), 0);
      bgr.push_back(image);
      back.push_back(std::move(again));
    }
    // Two images left all zero would also compare equal, so the first must hold something.
    ASSERT_GT(cv::norm(bgr[0], cv::NORM_INF), 0) << "a picture";
    EXPECT_EQ(cv::norm(bgr[0], bgr[1], cv::NORM_INF), 0) << "to BGR";
    bool same = true;
    for (int plane = 0; plane < 4 && back[0]->data[plane] != nullptr; ++plane) {
      const int rows = rows_of(plane);
      // The bytes of picture in a row, without the padding that linesize may add: 642 for luma and
      // 321 for chroma at 642 x 482 in 4:2:0. Padding is no part of the picture and may differ
      // between the two frames.
      const int bytes = av_image_get_linesize(c.yuv, c.width, plane);
      for (int y = 0; y < rows; ++y) {
        same = same && std::memcmp(back[0]->data[plane] + static_cast<std::ptrdiff_t>(y) * back[0]->linesize[plane],
                                   back[1]->data[plane] + static_cast<std::ptrdiff_t>(y) * back[1]->linesize[plane],
                                   static_cast<std::size_t>(bytes)) == 0;
      }
    }
    EXPECT_TRUE(same) << "back to " << av_get_pix_fmt_name(c.yuv);
  }
}
