#include "stream_detection.h"

#include <pthread.h>

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "detection_passes.h"

namespace kelvadrin {
namespace {

// Beyond 1080p a face too small for the reduced copies is still 40 to 60
// pixels across, large enough to know, and in a crowd near the network's
// threshold, so it comes and goes from one full pass to the next: on a 4K
// crowd of 120 frames, 38 faces were left in view with a full pass every
// fifth frame, 18 with every second, 6 with every frame. There the encoder
// sets the pace and every second frame costs little (bench_video).
constexpr int large_frame_full_every = 2;

}  // namespace

StreamDetection::StreamDetection(const BoxValues& values, int k)
    : values_(values), full_every_(std::max(1, k)), k_(std::max(1, k)) {}

bool StreamDetection::begins_scene(const cv::Mat& points) {
  // A thumbnail of 48 x 27 sees the whole picture change, not a face moving;
  // each of its pixels averages 16 points of the frame (reading every pixel
  // of a large frame would cost more than the rest of this).
  cv::Mat small;
  cv::resize(points, small, cv::Size(48, 27), 0, 0, cv::INTER_AREA);
  bool cut = false;
  if (!thumbnail_.empty()) {
    cv::Mat diff;
    cv::absdiff(small, thumbnail_, diff);
    const cv::Scalar m = cv::mean(diff);
    cut = (m[0] + m[1] + m[2]) / 3 >= scene_cut_levels;
  }
  thumbnail_ = small;
  return cut;
}

StreamDetection::Passes StreamDetection::plan(const cv::Mat& bgr_frame) {
  cv::Mat points;
  cv::resize(bgr_frame, points, scene_points_size, 0, 0, cv::INTER_NEAREST);
  return plan(bgr_frame.size(), points);
}

StreamDetection::Passes StreamDetection::plan(cv::Size size, const cv::Mat& points) {
  Passes p;
  p.frame = frame_++;
  p.cut = begins_scene(points);
  const bool reduced_copies = std::max(size.width, size.height) > detail::full_pass_only_up_to;
  const int every = detail::full_pass_tile(size).empty() ? full_every_ : std::min(full_every_, large_frame_full_every);
  p.full = !reduced_copies || p.frame == 0 || p.cut || p.frame - last_full_ >= every;
  if (p.full) last_full_ = p.frame;
  // Every k-th frame at least, so that a face only they find, missed once,
  // is still carried from the frames either side (with every fourth full pass
  // a face on its side showed in 49 of 75 frames).
  p.turned = p.frame == 0 || p.cut || p.frame - last_turned_ >= k_ || p.frame <= turned_until_;
  if (p.turned) last_turned_ = p.frame;
  return p;
}

StreamDetection::Found StreamDetection::run(FaceDetector& detector, const cv::Mat& bgr_frame,
                                            const Passes& passes) const {
  PassChoice which;
  which.full = passes.full;
  which.turned = passes.turned;
  // Beyond 1080p the network's buffers for the whole frame would hold half a
  // gigabyte: the full-size passes see it in tiles.
  which.tile = detail::full_pass_tile(bgr_frame.size());
  DetectionRows rows = detector.run_passes(bgr_frame, which);
  return found_in(rows, detector, bgr_frame, passes);
}

StreamDetection::Found StreamDetection::run_on_copy(FaceDetector& detector, cv::Size size, const cv::Mat& first_copy,
                                                    const Passes& passes) const {
  PassChoice which;
  which.full = false;
  which.turned = passes.turned;
  DetectionRows rows = detector.run_side_passes(size, first_copy, which);
  return found_in(rows, detector, cv::Mat(), passes);
}

StreamDetection::Found StreamDetection::found_in(DetectionRows& rows, FaceDetector& detector, const cv::Mat& bgr_frame,
                                                 const Passes& passes) const {
  auto boxes_of = [&](DetectionRows& r) {
    return passes.full ? detector.boxes_from(r, bgr_frame, values_) : boxes_from_side_rows(r, values_);
  };
  Found found;
  found.boxes = boxes_of(rows).boxes;
  const bool any_turned = std::any_of(rows.side.turned.begin(), rows.side.turned.end(),
                                      [](const auto& turned) { return !turned.empty(); });
  if (any_turned) {
    DetectionRows upright = rows;
    for (auto& turned : upright.side.turned) turned.clear();
    found.turned_face = boxes_of(upright).boxes.size() < found.boxes.size();
  }
  return found;
}

void StreamDetection::found(const Passes& passes, const Found& found) {
  // Frames are planned ahead of their detection (many are detected at once):
  // the k frames after this one may be planned already, so the turned passes
  // go on for k frames from the next one planned.
  if (found.turned_face) turned_until_ = std::max(turned_until_, std::max(passes.frame, frame_ - 1) + k_);
}

std::vector<Box> StreamDetection::next(FaceDetector& detector, const cv::Mat& bgr_frame) {
  const Passes passes = plan(bgr_frame);
  Found f = run(detector, bgr_frame, passes);
  found(passes, f);
  return std::move(f.boxes);
}

DetectionPlan detection_plan(cv::Size frame) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  DetectionPlan plan;
  // Frames whose full-size pass sees them whole, and frames seen in tiles.
  if (detail::full_pass_tile(frame).empty()) {
    plan.threads = static_cast<int>(std::clamp(cores / 2, 1U, 8U));
    // A 1080p full-size pass takes some 190 ms on one thread: with every k-th
    // frame's on two threads, a copy could not pass about 80 frames a second
    // (the encoder and the other passes keep up with half again as many).
    plan.full_threads = plan.threads >= 4 ? (plan.threads + 1) / 2 : 1;
    plan.one_thread_per_call = true;
    plan.cover_thread = true;
  } else {
    plan.threads = static_cast<int>(std::clamp(cores / 3, 1U, 2U));
    plan.full_threads = 1;
  }
  return plan;
}

DetectionPool::DetectionPool(FaceDetector& detector, const StreamDetection& stream, int threads, int full_threads)
    : stream_(stream) {
  for (int i = 1; i < threads; ++i) {
    own_.push_back(std::make_unique<FaceDetector>(detector.confidence, detector.min_face_size));
    own_.back()->turned_passes = detector.turned_passes;
  }
  workers_.emplace_back([this, &detector] { work(detector, true); });
  for (std::size_t i = 0; i < own_.size(); ++i) {
    const bool takes_full = static_cast<int>(i) + 1 < full_threads;
    workers_.emplace_back([this, i, takes_full] { work(*own_[i], takes_full); });
  }
}

DetectionPool::~DetectionPool() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::future<StreamDetection::Found> DetectionPool::start(const cv::Mat& frame, const StreamDetection::Passes& passes) {
  return start([this, frame, passes](FaceDetector& detector) { return stream_.run(detector, frame, passes); },
               passes.full);
}

std::future<StreamDetection::Found> DetectionPool::start(Task task, bool full) {
  Job job{std::move(task), {}};
  std::future<StreamDetection::Found> result = job.result.get_future();
  {
    const std::lock_guard lock(mutex_);
    (full && workers_.size() > 1 ? full_jobs_ : other_jobs_).push_back(std::move(job));
  }
  changed_.notify_all();
  return result;
}

void DetectionPool::work(FaceDetector& detector, bool takes_full) {
  pthread_setname_np(pthread_self(), "kv-detect");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || (takes_full && !full_jobs_.empty()) || !other_jobs_.empty(); });
      if (closing_) return;  // what is left is of no use
      std::deque<Job>& from = takes_full && !full_jobs_.empty() ? full_jobs_ : other_jobs_;
      job = std::move(from.front());
      from.pop_front();
    }
    try {
      job.result.set_value(job.task(detector));
    } catch (...) {
      job.result.set_exception(std::current_exception());
    }
  }
}

}  // namespace kelvadrin
