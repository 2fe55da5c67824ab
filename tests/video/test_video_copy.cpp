// Videos: every frame's faces hidden with no gap around a missed detection,
// the sound kept packet for packet, nothing of the metadata carried over.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "atomic_file.h"
#include "batch_job.h"
#include "face_carrier.h"
#include "face_detector.h"
#include "ffmpeg_support.h"
#include "test_support.h"
#include "video_copy.h"
#include "video_files.h"

namespace kelvadrin {
void PrintTo(const Box& b, std::ostream* os) { *os << "(" << b.x << ", " << b.y << ", " << b.w << ", " << b.h << ")"; }
}  // namespace kelvadrin

namespace fs = std::filesystem;
using kelvadrin::Box;
using kelvadrin::FaceCarrier;
using namespace kelvadrin::testing;

namespace {

using Copy = CopiedClip;

Copy copy_of(const fs::path& clip, const fs::path& copy, const kelvadrin::VideoHooks& hooks = {}) {
  return copy_clip(clip, copy, hooks);
}

}  // namespace

TEST(FaceCarrier, AFaceSeenInAFrameIsHiddenKFramesEitherSideAndAcrossMissedDetections) {
  FaceCarrier carrier(2);
  const Box a{100, 100, 50, 50}, b{110, 100, 50, 50};
  // Seen in frames 3 and 6 (missed in 4 and 5), then never again.
  for (int f = 0; f < 12; ++f) {
    carrier.add_frame(f == 3 ? std::vector<Box>{a} : f == 6 ? std::vector<Box>{b} : std::vector<Box>{});
  }
  struct Case {
    int frame;
    std::vector<Box> boxes;
  };
  // Held still and widened by 2.5 pixels (5 % of 50) a frame away, rounded up.
  const Case cases[] = {
      {0, {}},   {1, {{95, 95, 60, 60}}}, {2, {{97, 97, 56, 56}}},  // before the first detection, k frames
      {3, {a}},  {4, {{103, 100, 50, 50}}}, {5, {{107, 100, 50, 50}}},  // on the way between the two
      {6, {b}},  {7, {{107, 97, 56, 56}}}, {8, {{105, 95, 60, 60}}},  // after the last, k frames
      {9, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(carrier.boxes_for(c.frame), c.boxes) << "frame " << c.frame;

  // Two faces far apart are two tracks; a face gone longer than 2k + 1 frames
  // starts a new one rather than sliding across the picture.
  FaceCarrier two(1);
  const Box left{0, 0, 40, 40}, right{200, 0, 40, 40};
  two.add_frame({left, right});
  two.add_frame({});
  two.add_frame({});
  two.add_frame({});
  two.add_frame({{2, 0, 40, 40}});
  EXPECT_EQ(two.boxes_for(0).size(), 2u);
  EXPECT_EQ(two.boxes_for(2), (std::vector<Box>{})) << "no box slid across the gap";
  EXPECT_EQ(two.boxes_for(3), (std::vector<Box>{{0, -2, 44, 44}}));
  EXPECT_EQ(kelvadrin::carry_frames(30), 8);
  EXPECT_EQ(kelvadrin::carry_frames(15), 4);
  EXPECT_EQ(kelvadrin::carry_frames(2), 1);
}

// A frame's count of faces counts each face once, however many tracks carry
// it: a face that moves too far between frames to be matched starts a new
// track at every detection, each carried k frames either side.
TEST(FaceCarrier, AFaceCarriedByOverlappingTracksCountsOnce) {
  using kelvadrin::faces_among;
  struct Case {
    std::vector<Box> boxes;
    int faces;
  };
  const Case cases[] = {
      {{}, 0},
      {{{0, 0, 40, 40}}, 1},
      {{{0, 0, 40, 40}, {5, 5, 30, 30}}, 1},                      // one within the other
      {{{0, 0, 40, 40}, {20, 0, 40, 40}}, 1},                     // half of each
      {{{0, 0, 40, 40}, {25, 0, 40, 40}}, 2},                     // less than half: two faces side by side
      {{{0, 0, 40, 40}, {100, 0, 40, 40}, {10, 0, 40, 40}}, 2},  // two faces apart
      {{{0, 0, 40, 40}, {20, 0, 40, 40}, {40, 0, 40, 40}}, 1},   // a face's path
  };
  for (const Case& c : cases) EXPECT_EQ(faces_among(c.boxes), c.faces) << ::testing::PrintToString(c.boxes);

  TempHome home;
  home.install_model();
  TempDir dir;
  // 640 x 360: the face (88 pixels across as found) moves 55 pixels a frame.
  make_clip(dir / "fast.mp4", {.width = 640, .height = 360, .fps = 30, .frames = 10, .sound = false});
  const Copy copy = copy_of(dir / "fast.mp4", dir / "copy.mp4");
  ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
  EXPECT_EQ(copy.result.most_faces, 1);
}

TEST(VideoCopy, EveryFrameHidesTheFaceKeepsTheSoundAndCarriesNoMetadata) {
  TempHome home;
  home.install_model();
  TempDir dir;
  const ClipMaking making{.rotation = 90};
  const std::vector<cv::Mat> shown = make_clip(dir / "clip.mp4", making);
  const ClipContents source = read_clip(dir / "clip.mp4");
  ASSERT_EQ(source.frames.size(), shown.size());
  ASSERT_EQ(source.rotation, 90);
  ASSERT_FALSE(source.metadata.empty());

  int progress_calls = 0;
  kelvadrin::VideoHooks hooks;
  hooks.progress = [&](std::int64_t done, std::int64_t total) {
    ++progress_calls;
    EXPECT_EQ(done, progress_calls);
    EXPECT_EQ(total, 30);
  };
  const Copy copy = copy_of(dir / "clip.mp4", dir / "copy.mp4", hooks);
  ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
  EXPECT_EQ(progress_calls, 30);
  const ClipContents& c = copy.contents;
  ASSERT_TRUE(c.readable);
  EXPECT_EQ(c.video_codec, "h264");
  EXPECT_EQ(c.rotation, 0) << "turned in its pixels, not by a property";
  ASSERT_EQ(c.frames.size(), source.frames.size()) << "every frame, none added";
  EXPECT_EQ(c.frame_pts, source.frame_pts);
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(c.frames[i].size(), shown[i].size());
    const cv::Rect face = clip_face(making, static_cast<int>(i));
    EXPECT_GT(mean_difference(c.frames[i](face), source.frames[i](face)), 12.0) << "the face is hidden";
    cv::Mat outside_mask(shown[i].size(), CV_8U, cv::Scalar(255));
    // The hidden region is the face with its margins.
    outside_mask(cv::Rect(face.x - face.width / 3, face.y - face.height / 3, face.width * 5 / 3, face.height * 5 / 3) &
                 cv::Rect(cv::Point(), shown[i].size()))
        .setTo(0);
    cv::Mat diff;
    cv::absdiff(c.frames[i], source.frames[i], diff);
    EXPECT_LT(cv::mean(diff, outside_mask)[1], 4.0) << "the rest as it was";
  }
  EXPECT_EQ(c.sound_streams, 1);
  EXPECT_EQ(c.sound_packets, source.sound_packets) << "the sound copied packet for packet";
  for (const std::string& entry : c.metadata) {
    for (const char* kept : {"35.6581", "運動会", "2026-10-10", "Phone Camera"}) {
      EXPECT_EQ(entry.find(kept), std::string::npos) << entry;
    }
  }
}

TEST(VideoCopy, WebmIsWrittenAsVp9WithItsSound) {
  TempHome home;
  home.install_model();
  TempDir dir;
  make_clip(dir / "clip.webm", {.frames = 12});
  const Copy copy = copy_of(dir / "clip.webm", dir / "copy.webm");
  ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
  EXPECT_EQ(copy.contents.video_codec, "vp9");
  EXPECT_EQ(copy.contents.frames.size(), 12u);
  EXPECT_EQ(copy.contents.sound_packets, read_clip(dir / "clip.webm").sound_packets);
}

TEST(VideoCopy, AStopAfterAFrameLeavesNothingAndBadClipsHaveAReason) {
  TempHome home;
  home.install_model();
  TempDir dir;
  make_clip(dir / "clip.mp4");
  int frames = 0;
  kelvadrin::VideoHooks hooks;
  hooks.stop = [&] { return ++frames == 10; };
  const Copy stopped = copy_of(dir / "clip.mp4", dir / "stopped.mp4", hooks);
  EXPECT_EQ(stopped.result.outcome, kelvadrin::VideoOutcome::stopped);
  EXPECT_EQ(frames, 10) << "asked after each frame, answered after the frame in hand";
  EXPECT_FALSE(fs::exists(dir / "stopped.mp4"));

  // An MP4 cut short loses its index: nothing to decode. A Matroska file cut
  // short decodes up to the cut: written, and said to be damaged.
  const std::string mp4 = read_bytes(dir / "clip.mp4");
  write_bytes(dir / "cut.mp4", mp4.substr(0, mp4.size() / 2));
  make_clip(dir / "clip.mkv");
  const std::string mkv = read_bytes(dir / "clip.mkv");
  write_bytes(dir / "cut.mkv", mkv.substr(0, mkv.size() * 6 / 10));
  write_bytes(dir / "text.mp4", "not a video at all");
  struct Case {
    const char* name;
    kelvadrin::VideoOutcome outcome;
    const char* reason_start;
  };
  for (const Case& c : {Case{"cut.mp4", kelvadrin::VideoOutcome::unreadable, "動画として読み込めません"},
                        Case{"text.mp4", kelvadrin::VideoOutcome::unreadable,
                             "動画として読み込めません（データが壊れているか、動画ではありません）"},
                        Case{"cut.mkv", kelvadrin::VideoOutcome::damaged, "一部が壊れていました"}}) {
    SCOPED_TRACE(c.name);
    const Copy copy = copy_of(dir / c.name, dir / (std::string("copy-") + c.name));
    EXPECT_EQ(copy.result.outcome, c.outcome) << copy.result.reason;
    EXPECT_EQ(copy.result.reason.rfind(c.reason_start, 0), 0u) << copy.result.reason;
    if (c.outcome == kelvadrin::VideoOutcome::damaged) {
      EXPECT_GT(copy.contents.frames.size(), 5u);
      EXPECT_LT(copy.contents.frames.size(), 30u);
      EXPECT_EQ(static_cast<std::int64_t>(copy.contents.frames.size()), copy.result.frames) << "the copy plays to its end";
    }
  }
}

// The reasons a person reads are in Japanese for the errors they meet, in
// FFmpeg's words only where nothing better is known.
TEST(VideoCopy, CommonErrorsAreToldInJapanese) {
  using kelvadrin::video::av_text;
  struct Case {
    int error;
    const char* text;
  };
  const Case cases[] = {
      {AVERROR_INVALIDDATA, "データが壊れているか、動画ではありません"},
      {AVERROR(ENOSPC), "ディスクの空きがありません"},
      {AVERROR(EACCES), "書き込みの権限がありません"},
      {AVERROR(EROFS), "読み取り専用の場所には書き込めません"},
      {AVERROR_OUTPUT_CHANGED, "途中で形式が変わりました"},
      {AVERROR(EINVAL), "この形式では扱えない設定です"},
  };
  for (const Case& c : cases) EXPECT_EQ(av_text(c.error), c.text);
  EXPECT_EQ(av_text(AVERROR(ENOTCONN)), "Transport endpoint is not connected") << "nothing better known";

  TempHome home;
  home.install_model();
  TempDir dir;
  EXPECT_EQ(copy_of(dir / "gone.mp4", dir / "copy.mp4").result.reason, "開けません: ファイルが見つかりません");
  make_clip(dir / "clip.mp4", {.width = 64, .height = 48, .frames = 2, .sound = false});
  fs::permissions(dir / "clip.mp4", fs::perms::none);
  const Copy copy = copy_of(dir / "clip.mp4", dir / "copy.mp4");
  fs::permissions(dir / "clip.mp4", fs::perms::owner_read | fs::perms::owner_write);
  if (::geteuid() != 0) {  // root reads it all the same
    EXPECT_EQ(copy.result.reason, "開けません: 読み込みの権限がありません");
  }
}

// A stream may change its picture size partway (an H.264 stream carries new
// sizes in-band). The copy keeps one size, every frame hides its face, and
// nothing beyond the size checked before decoding is ever made.
TEST(VideoCopy, AStreamThatChangesItsSizePartwayIsCopiedAtTheSizeItDeclared) {
  TempHome home;
  home.install_model();
  TempDir dir;
  // Raw H.264 (found by its contents, whatever the name): two streams one after the other.
  const ClipMaking first{.width = 320, .height = 240, .frames = 12, .sound = false, .metadata = false};
  const ClipMaking smaller{.width = 192, .height = 144, .frames = 12, .sound = false, .metadata = false};
  const ClipMaking larger{.width = 640, .height = 480, .frames = 12, .sound = false, .metadata = false};
  make_clip(dir / "a.h264", first);
  make_clip(dir / "b.h264", smaller);
  make_clip(dir / "c.h264", larger);
  write_bytes(dir / "switching.mkv", read_bytes(dir / "a.h264") + read_bytes(dir / "b.h264") + read_bytes(dir / "c.h264"));
  const ClipContents source = read_clip(dir / "switching.mkv");
  ASSERT_EQ(source.frames.size(), 36u);
  ASSERT_EQ(source.frames[20].size(), cv::Size(192, 144)) << "the fixture changes its size";

  const Copy copy = copy_of(dir / "switching.mkv", dir / "copy.mkv");
  ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
  ASSERT_EQ(copy.contents.frames.size(), 36u);
  for (std::size_t i = 0; i < 36; ++i) {
    SCOPED_TRACE(i);
    const cv::Mat& frame = copy.contents.frames[i];
    ASSERT_EQ(frame.size(), cv::Size(320, 240));
    // Each part's face where that part put it, on the picture stretched to the first size.
    const ClipMaking& part = i < 12 ? first : i < 24 ? smaller : larger;
    const cv::Rect face = clip_face(part, static_cast<int>(i % 12));
    const double sx = 320.0 / part.width, sy = 240.0 / part.height;
    const cv::Rect scaled(cvRound(face.x * sx), cvRound(face.y * sy), cvRound(face.width * sx), cvRound(face.height * sy));
    cv::Mat source_scaled;
    cv::resize(source.frames[i], source_scaled, frame.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_GT(mean_difference(frame(scaled), source_scaled(scaled)), 12.0) << "the face is hidden";
  }
}

namespace {

class StopDuringVideo final : public kelvadrin::BatchListener {
 public:
  bool stop_requested() override { return ++asked == 8; }
  void image_done(const kelvadrin::ImageResult& result, int) override { results.push_back(result); }
  void video_progress(int index, int video, int videos, std::int64_t frame, std::int64_t frames) override {
    last = {index, video, videos, frame, frames};
  }
  int asked = 0;
  std::vector<kelvadrin::ImageResult> results;
  std::vector<std::int64_t> last;
};

}  // namespace

// Photos and videos in one run: the video's frames are told as they go, and a
// stop during it writes no part of it.
TEST(VideoBatch, AStopDuringAVideoEndsTheRunWithoutAPartialCopy) {
  TempHome home;
  home.install_model();
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "out");
  fs::copy_file(fixture("messi5.jpg"), dir / "in" / "a.jpg");
  make_clip(dir / "in" / "b.mp4");
  const std::vector<fs::path> images = {dir / "in" / "a.jpg", dir / "in" / "b.mp4"};
  const kelvadrin::BatchPlan plan = kelvadrin::plan_batch(dir / "in", dir / "out", images);
  StopDuringVideo listener;
  const kelvadrin::BatchSummary summary = kelvadrin::run_batch(plan, kelvadrin::ProcessingSettings{}, listener);
  EXPECT_TRUE(summary.stopped);
  ASSERT_EQ(listener.results.size(), 1u) << "the photo only";
  EXPECT_EQ(summary.handled, 1);
  // Asked before each item and after each frame: the 8th ask is after frame 6.
  EXPECT_EQ(listener.last, (std::vector<std::int64_t>{2, 1, 1, 6, 30}));
  EXPECT_TRUE(fs::exists(dir / "out" / "a.jpg"));
  EXPECT_FALSE(fs::exists(dir / "out" / "b.mp4"));
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    EXPECT_TRUE(entry.path().filename() == "a.jpg" || entry.path().filename() == ".kelvadrin-copies") << entry.path();
  }
}

namespace {

// Looks into the output folder while frames are encoded.
class WatchOutput final : public kelvadrin::BatchListener {
 public:
  explicit WatchOutput(fs::path folder) : folder_(std::move(folder)) {}
  bool stop_requested() override { return false; }
  void image_done(const kelvadrin::ImageResult& result, int) override { results.push_back(result); }
  void video_progress(int, int, int, std::int64_t frame, std::int64_t) override {
    if (frame != 10 || !fs::exists(folder_)) return;
    for (const auto& entry : fs::directory_iterator(folder_)) seen.push_back(entry.path().filename().string());
  }
  std::vector<kelvadrin::ImageResult> results;
  std::vector<std::string> seen;  // the folder's names at frame 10

 private:
  fs::path folder_;
};

}  // namespace

// A video's copy is written into its own file while it is encoded (never held
// whole in memory) and takes its name only when whole; an unreadable video
// makes nothing in the output folder, and a dry run writes nothing at all.
TEST(VideoBatch, TheCopyGrowsInATemporaryFileAndTakesItsNameWhenWhole) {
  TempHome home;
  home.install_model();
  TempDir dir;
  make_clip(dir / "in" / "day" / "b.mp4");
  fs::create_directories(dir / "in" / "broken");
  write_bytes(dir / "in" / "broken" / "c.mp4", "not a video at all");
  fs::create_directories(dir / "out");
  const std::vector<fs::path> items = {dir / "in" / "day" / "b.mp4", dir / "in" / "broken" / "c.mp4"};
  const kelvadrin::BatchPlan plan = kelvadrin::plan_batch(dir / "in", dir / "out", items);

  kelvadrin::BatchOptions dry;
  dry.dry_run = true;
  WatchOutput looked(dir / "out" / "day");
  kelvadrin::run_batch(plan, kelvadrin::ProcessingSettings{}, looked, dry);
  ASSERT_EQ(looked.results.size(), 2u);
  EXPECT_EQ(looked.results[0].outcome, kelvadrin::ImageOutcome::detected) << looked.results[0].reason;
  EXPECT_EQ(looked.results[0].frames, 30);
  EXPECT_EQ(looked.results[1].outcome, kelvadrin::ImageOutcome::unreadable);
  EXPECT_TRUE(fs::is_empty(dir / "out"));

  WatchOutput watch(dir / "out" / "day");
  const kelvadrin::BatchSummary summary = kelvadrin::run_batch(plan, kelvadrin::ProcessingSettings{}, watch);
  EXPECT_EQ(summary.written, 1);
  ASSERT_EQ(watch.seen.size(), 1u) << "one file while encoding";
  EXPECT_TRUE(kelvadrin::detail::is_temporary_file_name(watch.seen[0])) << watch.seen[0];
  const ClipContents copy = read_clip(dir / "out" / "day" / "b.mp4");
  EXPECT_EQ(copy.frames.size(), 30u);
  EXPECT_EQ(copy.sound_packets, read_clip(dir / "in" / "day" / "b.mp4").sound_packets);
  EXPECT_FALSE(fs::exists(dir / "out" / "broken")) << "nothing made for an unreadable video";
  for (const auto& entry : fs::directory_iterator(dir / "out" / "day")) {
    EXPECT_EQ(entry.path().filename(), "b.mp4") << "no temporary file left";
  }
}

// One file that cannot be copied is that file's outcome, with its reason, and
// the run goes on: a video too small to encode or search, and any failure
// while a photo or a video is handled (here an effect OpenCV refuses, on the
// video's own threads as on the photo's).
TEST(VideoBatch, AFileThatFailsIsThatFilesOutcomeAndTheRunGoesOn) {
  TempHome home;
  home.install_model();
  TempDir dir;
  std::vector<fs::path> items;
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 64), cv::Size(64, 1)}) {
    const fs::path clip = dir / "in" / ("tiny-" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".mkv");
    make_clip(clip, {.width = size.width, .height = size.height, .fps = 10, .frames = 3, .sound = false,
                     .metadata = false, .video_encoder = "ffv1", .pixel_format = "yuv444p"});
    ASSERT_EQ(read_clip(clip).coded, size);
    items.push_back(clip);
  }
  fs::copy_file(fixture("messi5.jpg"), dir / "in" / "photo.jpg");
  make_clip(dir / "in" / "sub" / "video.mp4", {.frames = 10});
  items.push_back(dir / "in" / "photo.jpg");
  items.push_back(dir / "in" / "sub" / "video.mp4");
  fs::create_directories(dir / "out");
  struct Listener final : kelvadrin::BatchListener {
    bool stop_requested() override { return false; }
    void image_done(const kelvadrin::ImageResult& r, int) override { results.push_back(r); }
    std::vector<kelvadrin::ImageResult> results;
  };
  const kelvadrin::BatchPlan plan = kelvadrin::plan_batch(dir / "in", dir / "out", items);

  Listener listener;
  kelvadrin::run_batch(plan, kelvadrin::ProcessingSettings{}, listener);
  ASSERT_EQ(listener.results.size(), 5u);
  EXPECT_EQ(listener.results[0].reason, "動画の画面が小さすぎます（1 × 1 ピクセル）");
  EXPECT_EQ(listener.results[1].reason, "動画の画面が小さすぎます（1 × 64 ピクセル）");
  EXPECT_EQ(listener.results[2].reason, "動画の画面が小さすぎます（64 × 1 ピクセル）");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(listener.results[static_cast<std::size_t>(i)].outcome, kelvadrin::ImageOutcome::unreadable);
  EXPECT_EQ(listener.results[3].outcome, kelvadrin::ImageOutcome::written) << listener.results[3].reason;
  EXPECT_EQ(listener.results[4].outcome, kelvadrin::ImageOutcome::written) << listener.results[4].reason;
  kelvadrin::FaceDetector detector(0.3, 10);
  EXPECT_EQ(kelvadrin::video_sample_frame(items[1], detector, {}).reason, "動画の画面が小さすぎます（1 × 64 ピクセル）");

  kelvadrin::ProcessingSettings refused;
  refused.effect_m = "blur";
  refused.effect_val = -1;
  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  Listener failing;
  const kelvadrin::BatchSummary summary = kelvadrin::run_batch(plan, refused, failing);
  ASSERT_EQ(failing.results.size(), 5u) << "every file handled";
  EXPECT_EQ(summary.handled, 5);
  for (std::size_t i = 3; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failing.results[i].outcome, kelvadrin::ImageOutcome::unreadable);
    EXPECT_EQ(failing.results[i].reason.rfind("処理中にエラーが発生しました（OpenCV", 0), 0u) << failing.results[i].reason;
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "sub")) << "no folder left for the video that failed";
  EXPECT_FALSE(fs::exists(dir / "out" / "photo.jpg"));
}

// A file cut short whose demuxer ends cleanly is named as damaged: its frames
// fall short of the count its index lists (MP4 with its index first, as
// phones write it; AVI) or of the length its header gives (MKV, WebM). Whole
// files, with reordered frames and sound, are not.
TEST(VideoCopy, AFileCutShortIsNamedAsDamagedAndAWholeOneIsNot) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    const char* name;
    int percent;
    bool damaged;
  };
  const Case cases[] = {
      {"a.mp4", 100, false}, {"a.mov", 100, false}, {"a.mkv", 100, false}, {"a.webm", 100, false},
      {"a.avi", 100, false}, {"a.avi", 30, true},   {"a.avi", 60, true},    {"a.mp4", 85, true},
      {"a.mp4", 55, true},   {"a.mkv", 90, true},   {"a.webm", 90, true},
  };
  for (const Case& c : cases) {
    const fs::path whole = dir / c.name;
    if (!fs::exists(whole)) {
      const bool avi = whole.extension() == ".avi";
      make_clip(whole, {.width = 160, .height = 120, .fps = 30, .frames = 45,
                        .sound_tracks = {{.codec = avi ? "pcm_s16le" : ""}}, .b_frames = avi ? 0 : 2,
                        .index_first = true});
    }
    const std::string name = std::to_string(c.percent) + "-" + c.name;
    SCOPED_TRACE(name);
    const std::string bytes = read_bytes(whole);
    write_bytes(dir / name, bytes.substr(0, bytes.size() * static_cast<std::size_t>(c.percent) / 100));
    const Copy copy = copy_of(dir / name, dir / ("copy-" + name));
    ASSERT_TRUE(copy.result.outcome == kelvadrin::VideoOutcome::written ||
                copy.result.outcome == kelvadrin::VideoOutcome::damaged)
        << copy.result.reason;
    EXPECT_EQ(copy.result.outcome == kelvadrin::VideoOutcome::damaged, c.damaged) << copy.result.frames << " frames";
    if (c.damaged) {
      EXPECT_EQ(copy.result.reason, "一部が壊れていました");
      EXPECT_LT(copy.result.frames, 45 - 1);
      // Every frame that decodes is in the copy, those after a frame that
      // refers to one cut away among them.
      EXPECT_EQ(copy.result.frames, static_cast<std::int64_t>(read_clip(dir / name).frames.size()));
    } else {
      EXPECT_EQ(copy.result.frames, 45);
    }
  }
}
