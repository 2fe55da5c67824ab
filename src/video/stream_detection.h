#pragma once
// Detection for the frames of one video, in order. A phone's video is upright
// once its rotation is applied, and a face seldom comes and goes within a
// fraction of a second, so not every pass runs on every frame:
// - the reduced passes (the 640 and 320 copies) run on every frame, and every
//   face they find counts, whatever its size;
// - the full-size pass runs on every N-th frame, N = k (the frames a face is
//   carried either side; beyond 1080p N = 2 at most), and on the first frame
//   of every scene (a cut: the picture changes all at once). A face too small for the reduced passes that
//   the full pass sees stays hidden up to the next full pass. Beyond 1080p it
//   sees the frame in overlapping tiles (detail::full_pass_tile): a face up to
//   the overlap across (256 pixels in 4K) lies whole in one of them; a larger
//   one at a seam is the reduced passes', whose rows then join from half the
//   overlap up;
// - the turned passes run on the first frame of every scene, on every k-th
//   frame and, for k frames, after any frame in which they found a face the
//   upright passes did not (from the next frame planned: frames are planned
//   before the frames ahead of them are detected).
// What slips through: a face too small for the reduced passes (under about
// 30 pixels across in 1080p, 60 in 4K) that is in view for fewer than N
// frames, none of them the first of a scene; and a face lying on its side
// (that only the turned passes find) in view for fewer than k frames. A
// picture whose longer side is 640 pixels or less has no reduced copies: the
// full pass runs on every frame.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector.h"

namespace kelvadrin {

// The mean change (levels, 0 to 255) between two frames' thumbnails from which
// a frame counts as the first of a new scene. The benchmark's clip (a pan, a
// zoom and a hand's shake) stays below 15 in every frame.
inline constexpr double scene_cut_levels = 20.0;
// The points of a frame that the test for a new scene looks at.
inline const cv::Size scene_points_size{192, 108};

class StreamDetection {
 public:
  // The text `values.target_mode` points to outlives this object.
  StreamDetection(const BoxValues& values, int k);

  // Which passes a frame gets.
  struct Passes {
    long long frame = 0;  // from 0
    bool full = false;
    bool turned = false;
    bool cut = false;  // the frame begins a scene
  };
  struct Found {
    std::vector<Box> boxes;
    bool turned_face = false;  // the turned passes found a face the upright ones did not
  };

  // The passes for the next frame (frames given in order, on one thread).
  Passes plan(const cv::Mat& bgr_frame);
  // The same for a frame of `size` seen through its points: its pixels at
  // scene_points_size evenly spaced points (as cv::INTER_NEAREST takes them).
  Passes plan(cv::Size size, const cv::Mat& points);
  // Runs them with `detector` (on any thread: one detector per thread).
  Found run(FaceDetector& detector, const cv::Mat& bgr_frame, const Passes& passes) const;
  // Runs passes without the full-size pass on a frame of `size` of which only
  // the first reduced copy is at hand (see FaceDetector::run_side_passes).
  Found run_on_copy(FaceDetector& detector, cv::Size size, const cv::Mat& first_copy, const Passes& passes) const;
  // What run found for a planned frame, in the frames' order.
  void found(const Passes& passes, const Found& found);

  // All three on one thread: the boxes of the next frame.
  std::vector<Box> next(FaceDetector& detector, const cv::Mat& bgr_frame);

  // N for frames up to 1080p.
  int full_every() const { return full_every_; }

 private:
  bool begins_scene(const cv::Mat& points);
  Found found_in(DetectionRows& rows, FaceDetector& detector, const cv::Mat& bgr_frame, const Passes& passes) const;

  BoxValues values_;
  int full_every_;
  int k_;
  long long frame_ = 0;
  long long last_full_ = 0;
  long long last_turned_ = 0;
  long long turned_until_ = 0;  // the turned passes run up to this frame
  cv::Mat thumbnail_;           // of the last frame
};

// Detection of several frames at once, each on a thread with a detector of
// its own: the detector's small networks keep only part of the machine busy.
// The full-size passes go to one or two of the threads, so that few networks
// hold buffers for the full picture. Results come back in the frames' order.
class DetectionPool {
 public:
  // `detector` serves the first thread; the others get detectors of its
  // settings. `full_threads` of them (at least one) take the full-size passes.
  DetectionPool(FaceDetector& detector, const StreamDetection& stream, int threads, int full_threads);
  ~DetectionPool();
  DetectionPool(const DetectionPool&) = delete;
  DetectionPool& operator=(const DetectionPool&) = delete;

  // Starts detecting `frame` (held, not copied: left unchanged until its result is taken).
  std::future<StreamDetection::Found> start(const cv::Mat& frame, const StreamDetection::Passes& passes);
  // Starts `task` on a thread of the pool, with that thread's detector (on
  // one that takes the full-size passes when `full`).
  using Task = std::function<StreamDetection::Found(FaceDetector&)>;
  std::future<StreamDetection::Found> start(Task task, bool full);
  int threads() const { return static_cast<int>(workers_.size()); }

 private:
  struct Job {
    Task task;
    std::promise<StreamDetection::Found> result;
  };
  void work(FaceDetector& detector, bool takes_full);

  const StreamDetection& stream_;
  std::vector<std::unique_ptr<FaceDetector>> own_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> full_jobs_, other_jobs_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// How a video of frames of `size` is detected on this machine. Up to about
// 1080p, each OpenCV call runs on its calling thread while the copy runs and
// the pool takes half the machine's threads, the full-size passes two of
// them: frames detected side by side cost less processor time than each small
// network spread over every core. A larger picture's full-size pass would
// then hold the copy back (and each such network holds buffers for the whole
// picture): OpenCV keeps its threads, the pool has two and one full pass.
// The encoder sets the pace there: four threads held two frames and two
// detectors more (about 70 MiB in 4K) for no gain (the 4K copy against plain
// re-encoding: 1.01 to 1.20 with four, 1.02 to 1.33 with two). Measured by
// bench_video.
// Up to 1080p the cover is drawn on a thread of its own too: in a crowd it
// takes as long as the rest of a frame's steps on the thread that waits for
// detection, and either would hold the other back. Beyond it the encoder
// sets the pace and a thread more would hold frames more.
struct DetectionPlan {
  int threads = 1;
  int full_threads = 1;
  bool one_thread_per_call = false;
  bool cover_thread = false;
};
DetectionPlan detection_plan(cv::Size frame);

}  // namespace kelvadrin
