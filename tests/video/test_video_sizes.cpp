// Videos of the sizes devices make (portrait phone video, odd sizes, widths
// that are no multiple of 16, a few pixels) are converted within the buffers
// the program lays out for FFmpeg's converters, in the copy and in the
// window's sample frame alike.

#include <atomic>
#include <cstring>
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

// OpenCV's own allocator with a guard after every buffer: a write past a
// buffer's end (which glibc would only notice later, if at all) is counted
// when the buffer is freed.
class GuardedAllocator final : public cv::MatAllocator {
 public:
  static constexpr std::size_t guard_bytes = 4096;
  static constexpr unsigned char pattern = 0xA5;

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                         cv::UMatUsageFlags) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step != nullptr) {
        if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP) {
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<std::size_t>(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    if (data0 != nullptr) {
      u->data = u->origdata = static_cast<uchar*>(data0);
      u->flags |= cv::UMatData::USER_ALLOCATED;
    } else {
      auto* data = static_cast<uchar*>(cv::fastMalloc(total + guard_bytes));
      std::memset(data + total, pattern, guard_bytes);
      u->data = u->origdata = data;
    }
    u->size = total;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      for (std::size_t i = 0; i < guard_bytes; ++i) {
        if (u->origdata[u->size + i] != pattern) {
          ++overruns;
          break;
        }
      }
      cv::fastFree(u->origdata);
    }
    delete u;
  }
  mutable std::atomic<int> overruns{0};
};

// Never destroyed: a buffer OpenCV keeps past the test still returns to it.
GuardedAllocator& guarded() {
  static auto* allocator = new GuardedAllocator;
  return *allocator;
}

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
      const Guarded guard;
      result = kelvadrin::hide_faces_in_video(clip, "copy.mp4", detector, {}, {}, encoded);
      sample = kelvadrin::video_sample_frame(clip, detector, {});
    }
    EXPECT_EQ(guarded().overruns.load(), 0) << "written past a buffer's end";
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
