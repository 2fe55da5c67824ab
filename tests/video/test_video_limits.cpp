// What bounds a video's copy: its frames held within a memory budget whatever
// the frame rate, its length measured while it is decoded, and a write that
// fails stopping the decoding at once.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "batch_job.h"
#include "face_detector.h"
#include "ffmpeg_support.h"
#include "frame_budget.h"
#include "test_support.h"
#include "video_copy.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

// OpenCV's allocations of exactly `bytes`, counted while they live.
class CountingAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    cv::UMatData* u = std_->allocate(dims, sizes, type, data, step, flags, usage);
    u->currAllocator = this;
    if (data == nullptr && u->size == bytes) {
      const int now = ++alive;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
    }
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return std_->allocate(u, flags, usage);
  }
  void deallocate(cv::UMatData* u) const override {
    if (u != nullptr && !(u->flags & cv::UMatData::USER_ALLOCATED) && u->size == bytes) --alive;
    std_->deallocate(u);
  }
  std::size_t bytes = 0;
  mutable std::atomic<int> alive{0};
  mutable std::atomic<int> peak{0};

 private:
  cv::MatAllocator* std_ = cv::Mat::getStdAllocator();
};

CountingAllocator& counting() {
  static auto* allocator = new CountingAllocator;  // buffers may outlive the test
  return *allocator;
}

}  // namespace

TEST(FrameBudget, KIsCappedSoThatTheFramesHeldStayWithinTheBudget) {
  using kelvadrin::video::frame_budget;
  using kelvadrin::video::frame_budget_bytes;
  struct Case {
    std::size_t frame_bytes;
    int wanted_k;
    int k;
  };
  const std::size_t full_hd = 1920 * 1080 * 3, uhd = 3840 * 2160 * 3, uhd_deep = 3840 * 2160 * 6;
  for (const Case& c : {Case{320 * 240 * 3, 8, 8}, Case{full_hd, 8, 8}, Case{full_hd, 25000, 32}, Case{uhd, 8, 5},
                        Case{uhd_deep, 8, 4}, Case{uhd_deep, 2, 2}}) {
    SCOPED_TRACE(c.frame_bytes);
    const auto budget = frame_budget(c.frame_bytes, c.wanted_k);
    EXPECT_EQ(budget.carry, c.k);
    // k + 1 waiting, two queues, one frame in the decoder's and one in the encoder's hands.
    const std::size_t held = static_cast<std::size_t>(budget.carry + 1 + 2 * budget.queue + 2) * c.frame_bytes;
    if (budget.carry > kelvadrin::video::min_carry_frames) {
      EXPECT_LE(held, frame_budget_bytes);
    }
  }
}

// 1080p retimed to 100,000 frames a second: a quarter second is 25,000
// frames, more than the clip holds; the frames alive at once stay within the
// budget instead.
TEST(FrameBudget, AClipOfAHundredThousandFramesASecondHoldsNoMoreFramesThanTheBudget) {
  TempHome home;
  home.install_model();
  TempDir dir;
  const ClipMaking making{.width = 1920, .height = 1080, .fps = 100000, .frames = 60, .sound = false, .metadata = false};
  make_clip(dir / "fast.mkv", making);
  kelvadrin::FaceDetector detector(0.3, 10);
  detector.turned_passes = false;  // the frames held are the point here, not the faces
  counting().bytes = kelvadrin::video::converter_bytes(cv::Size(1920, 1080), CV_8UC3);
  const auto budget_frames = static_cast<int>(kelvadrin::video::frame_budget_bytes / counting().bytes);
  // Every frame in BGR (as for the formats the encoder does not take as they
  // are), and as decoded: the frames held are then the decoder's (not counted
  // here, and half as large; they pass through the same queues), and the BGR
  // counted is that of the full-size passes and of the frames being hidden.
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "converted whole" : "kept as decoded");
    counting().peak = 0;
    std::vector<unsigned char> encoded;
    kelvadrin::VideoHooks hooks;
    hooks.convert_whole_frames = whole;
    kelvadrin::VideoResult result;
    {
      cv::MatAllocator* before = cv::Mat::getDefaultAllocator();
      cv::Mat::setDefaultAllocator(&counting());
      result = kelvadrin::hide_faces_in_video(dir / "fast.mkv", "copy.mkv", detector, {}, hooks, encoded);
      cv::Mat::setDefaultAllocator(before);
    }
    ASSERT_EQ(result.outcome, kelvadrin::VideoOutcome::written) << result.reason;
    EXPECT_EQ(result.frames, 60);
    if (whole) {
      EXPECT_GT(counting().peak.load(), 8) << "frames were counted";
    }
    EXPECT_LE(counting().peak.load(), budget_frames);
  }
}

// Matroska written as a stream says nothing of its length: 21 minutes at a
// frame a second are decoded up to the limit and no further, and nothing is
// written.
TEST(VideoLimits, TheLengthIsHeldWhileDecodingWhateverTheHeaderSays) {
  TempHome home;
  home.install_model();
  TempDir dir;
  const ClipMaking making{.width = 32, .height = 32, .fps = 1, .frames = 21 * 60, .sound = false, .metadata = false,
                          .live = true};
  make_clip(dir / "long.mkv", making);
  ASSERT_LT(read_clip(dir / "long.mkv").duration, 0) << "the header gives no length";
  kelvadrin::FaceDetector detector(0.3, 10);
  detector.turned_passes = false;  // the length is the point here
  std::int64_t frames = 0;
  kelvadrin::VideoHooks hooks;
  hooks.progress = [&](std::int64_t done, std::int64_t) { frames = done; };
  std::vector<unsigned char> encoded;
  const kelvadrin::VideoResult result =
      kelvadrin::hide_faces_in_video(dir / "long.mkv", "copy.mkv", detector, {}, hooks, encoded);
  EXPECT_EQ(result.outcome, kelvadrin::VideoOutcome::unreadable);
  EXPECT_EQ(result.reason, "動画が長すぎます（上限は 20 分）");
  EXPECT_TRUE(encoded.empty());
  EXPECT_LE(frames, 20 * 60 + 1) << "not decoded past the limit";
}

namespace {

struct Listener final : kelvadrin::BatchListener {
  bool stop_requested() override { return false; }
  void image_done(const kelvadrin::ImageResult& r, int) override { results.push_back(r); }
  void video_progress(int, int, int, std::int64_t frame, std::int64_t) override { frames = frame; }
  std::vector<kelvadrin::ImageResult> results;
  std::int64_t frames = 0;
};

// Writes past `bytes` in any file fail with EFBIG (not the signal that would
// end the process), while the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  void (*handler_)(int);
  rlimit old_{};
};

}  // namespace

// A copy whose writes fail (here past a file size the process may write)
// stops decoding at once, and leaves neither its file nor its folder.
TEST(VideoLimits, AFailedWriteStopsTheDecodingAtOnceAndLeavesNoFolder) {
  TempHome home;
  home.install_model();
  TempDir dir;
  make_clip(dir / "in" / "day" / "clip.mp4",
            {.width = 320, .height = 240, .fps = 30, .frames = 150, .sound = false, .noisy = true});
  fs::create_directories(dir / "out");
  const kelvadrin::BatchPlan plan = kelvadrin::plan_batch(dir / "in", dir / "out", {dir / "in" / "day" / "clip.mp4"});
  Listener listener;
  {
    const FileSizeLimit limit(32 * 1024);
    kelvadrin::run_batch(plan, kelvadrin::ProcessingSettings{}, listener);
  }
  ASSERT_EQ(listener.results.size(), 1u);
  EXPECT_EQ(listener.results[0].outcome, kelvadrin::ImageOutcome::unwritable);
  EXPECT_EQ(listener.results[0].reason, "動画を書き出せません（ファイルが大きすぎて書き込めません）");
  EXPECT_GT(listener.frames, 0) << "written up to the failure";
  EXPECT_LT(listener.frames, 100) << "the frames after the failed write are not decoded";
  EXPECT_FALSE(fs::exists(dir / "out" / "day")) << "no folder for a video that fails";
}
