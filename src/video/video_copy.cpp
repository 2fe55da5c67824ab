#include "video_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "face_carrier.h"
#include "face_cover.h"
#include "ffmpeg_support.h"
#include "frame_channel.h"
#include "image_files.h"
#include "region_effects.h"
#include "stream_detection.h"
#include "video_reader.h"
#include "video_writer.h"

namespace fs = std::filesystem;

namespace kelvadrin {

using namespace video;

namespace {

// Processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// What passes from the decoder through detection to the encoder, in file order.
struct Item {
  enum class Kind { frame, packet } kind = Kind::frame;
  cv::Mat image;          // a frame, upright BGR
  int64_t pts = 0;        // in the video stream's time base
  std::int64_t index = 0;  // of the frame, from 0
  Packet packet;          // a sound packet, its stream_index already the output's
};

}  // namespace

bool is_video_name(std::string_view name) {
  static constexpr std::string_view extensions[] = {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"};
  return ends_with_one_of(name, extensions);
}

namespace {

VideoResult hide_faces(const fs::path& input, const std::string& output_name, FaceDetector& detector,
                       const VideoEffect& effect, const VideoHooks& hooks, const std::function<int()>& open_file) {
  VideoResult result;
  InputFile file;
  FrameDecoder decoder;
  int video_index = -1;
  if (auto why = open_video(input, file, decoder, video_index)) {
    result.reason = *why;
    return result;
  }
  // The file for the copy only once the video is known to be readable.
  const int copy_fd = open_file();
  if (copy_fd < 0) {
    result.outcome = VideoOutcome::unwritable;
    return result;
  }
  CopyOutput copy_out(copy_fd);
  AVFormatContext* in = file.format();
  const std::vector<int> sounds = sound_streams(in);
  Output out;
  if (auto why = open_output(in, decoder, sounds, output_name, copy_out, out)) {
    result.outcome = VideoOutcome::unwritable;
    result.reason = *why;
    return result;
  }
  const std::int64_t total = expected_frames(in, decoder.stream());
  const double fps = av_q2d(av_guess_frame_rate(in, decoder.stream(), nullptr));
  const int k = carry_frames(fps);

  // Decoding and encoding each on a thread of their own; detection here.
  const bool serial = hooks.one_step_at_a_time;
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  Channel<Item> decoded(serial ? SIZE_MAX : 4);
  Channel<Item> finished(serial ? SIZE_MAX : 4);
  Clock::time_point step_start = Clock::now();
  std::atomic<bool> damaged = false;
  int64_t last_pts = AV_NOPTS_VALUE;
  auto decode_all = [&] {
    Packet packet(av_packet_alloc());
    std::int64_t index = 0;
    bool open = true;
    auto take = [&](cv::Mat image, int64_t pts) {
      if (pts != AV_NOPTS_VALUE) last_pts = std::max(last_pts, pts);
      Item item;
      item.image = std::move(image);
      item.pts = pts;
      item.index = index++;
      open = open && decoded.push(std::move(item));
    };
    for (;;) {
      const int e = av_read_frame(in, packet.get());
      if (e < 0) {
        if (e != AVERROR_EOF) damaged = true;
        break;
      }
      if (packet->stream_index == video_index) {
        if (!decoder.decode(packet.get(), take)) damaged = true;
        av_packet_unref(packet.get());
      } else if (std::find(sounds.begin(), sounds.end(), packet->stream_index) != sounds.end()) {
        Item item;
        item.kind = Item::Kind::packet;
        item.packet.reset(av_packet_alloc());
        av_packet_move_ref(item.packet.get(), packet.get());
        open = open && decoded.push(std::move(item));
      } else {
        av_packet_unref(packet.get());
      }
      if (!open) break;
    }
    if (open && !decoder.decode(nullptr, take)) damaged = true;
  };
  // What goes wrong on the other threads is raised here once they are done,
  // as a failure of detection would be.
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto keep_failure = [&] {
    const std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::current_exception();
  };
  std::thread decoding([&] {
    try {
      decode_all();
      result.decode_cpu_ms = thread_cpu_ms();
    } catch (...) {
      keep_failure();
    }
    decoded.close();
  });
  if (serial) {
    decoding.join();
    result.decode_ms = ms_since(step_start);
    step_start = Clock::now();
  }
  int write_error = 0;
  std::thread encoding;
  auto encode_all = [&] {
    while (std::optional<Item> item = finished.pop()) {
      if (write_error < 0) continue;  // drained, not written
      try {
        if (item->kind == Item::Kind::frame) {
          write_error = write_frame(out, item->image, item->pts);
        } else {
          const int from = item->packet->stream_index;
          write_error = write_sound(out, item->packet.get(), from);
        }
      } catch (...) {
        keep_failure();
        write_error = AVERROR_EXTERNAL;
      }
    }
    if (write_error >= 0) write_error = encode(out, nullptr);
    if (write_error >= 0) write_error = av_write_trailer(out.format);
    if (!serial) result.encode_cpu_ms = thread_cpu_ms();
  };
  if (!serial) encoding = std::thread(encode_all);

  // Frames wait here until the detections k frames ahead are known; sound
  // packets keep their place among them.
  FaceCarrier carrier(k);
  FaceCover cover(effect.strength, effect.effect, fps);
  StreamDetection stream({detector.confidence, detector.min_face_size, effect.target, effect.eye_w_factor,
                          effect.eye_h_factor},
                         k);
  const DetectionPlan plan = detection_plan(out.size);
  // Set back when the copy ends, however it ends.
  struct OpenCvThreads {
    int before = cv::getNumThreads();
    explicit OpenCvThreads(bool one) {
      if (one) cv::setNumThreads(1);
    }
    ~OpenCvThreads() { cv::setNumThreads(before); }
  } opencv_threads(plan.one_thread_per_call);
  DetectionPool pool(detector, stream, plan.threads, plan.full_threads);
  // Frames being detected, several at once, and the sound packets among them, in order.
  struct Detecting {
    Item item;
    StreamDetection::Passes passes;
    std::future<StreamDetection::Found> found;
  };
  std::deque<Detecting> detecting;
  std::deque<Item> waiting;
  bool stopped = false;
  std::int64_t written = 0;
  auto release = [&](bool all) {
    while (!waiting.empty() && !stopped) {
      Item& front = waiting.front();
      if (front.kind == Item::Kind::frame) {
        if (!all && front.index + k >= carrier.frames_added()) break;
        std::size_t faces = 0;
        if (hooks.cover_each_frame_alone) {
          const std::vector<Box> boxes = carrier.boxes_for(front.index);
          for (const Box& b : boxes) process_roi(front.image, b.x, b.y, b.w, b.h, effect.strength, effect.effect);
          faces = boxes.size();
        } else {
          const std::vector<TrackedRegion> regions = carrier.regions_for(front.index);
          cover.hide(front.image, regions);
          faces = regions.size();
        }
        result.most_faces = std::max(result.most_faces, static_cast<int>(faces));
        carrier.forget_before(front.index);
        ++written;
      }
      const bool frame = front.kind == Item::Kind::frame;
      finished.push(std::move(front));
      waiting.pop_front();
      if (frame) {
        if (hooks.progress) hooks.progress(written, std::max(total, written));
        if (hooks.stop && hooks.stop()) stopped = true;
      }
    }
  };
  auto take_detected = [&] {
    Detecting& front = detecting.front();
    if (front.item.kind == Item::Kind::frame) {
      const StreamDetection::Found found = front.found.get();
      stream.found(front.passes, found);
      carrier.add_frame(found.boxes);
    }
    waiting.push_back(std::move(front.item));
    detecting.pop_front();
    release(false);
  };
  // Two frames a thread, fewer for large frames: at most 192 MiB of frames
  // wait for detection (the full-size passes take longer than the others).
  const std::size_t frame_bytes = std::max<std::size_t>(1, 3 * static_cast<std::size_t>(out.size.area()));
  const std::size_t in_flight =
      std::clamp<std::size_t>((192u << 20) / frame_bytes, static_cast<std::size_t>(pool.threads()) + 1,
                              2 * static_cast<std::size_t>(pool.threads()));
  std::size_t frames_detecting = 0;
  const double cpu_at_start = thread_cpu_ms();
  try {
    while (!stopped) {
      std::optional<Item> item = decoded.pop();
      if (!item) break;
      Detecting d{std::move(*item), {}, {}};
      if (d.item.kind == Item::Kind::frame) {
        d.passes = stream.plan(d.item.image);
        d.found = pool.start(d.item.image, d.passes);
        ++frames_detecting;
      }
      detecting.push_back(std::move(d));
      while (!stopped && frames_detecting >= in_flight) {
        if (detecting.front().item.kind == Item::Kind::frame) --frames_detecting;
        take_detected();
      }
    }
    while (!stopped && !detecting.empty()) take_detected();
    release(true);
    result.hide_cpu_ms = thread_cpu_ms() - cpu_at_start;
  } catch (...) {
    decoded.close();
    finished.close();
    if (decoding.joinable()) decoding.join();
    if (encoding.joinable()) encoding.join();
    throw;
  }
  decoded.close();
  finished.close();
  if (decoding.joinable()) decoding.join();
  if (serial) {
    result.detect_ms = ms_since(step_start);
    step_start = Clock::now();
    encode_all();
    result.encode_ms = ms_since(step_start);
  }
  if (encoding.joinable()) encoding.join();
  if (failure) std::rethrow_exception(failure);

  result.frames = written;
  if (stopped) {
    result.outcome = VideoOutcome::stopped;
    return result;
  }
  if (write_error < 0) {
    result.outcome = VideoOutcome::unwritable;
    result.reason = "動画を書き出せません（" + av_text(write_error) + "）";
    return result;
  }
  if (written == 0) {
    result.reason = "動画のフレームを読み込めません";
    return result;
  }
  // A file cut short may end cleanly for its demuxer (Matroska does): the
  // frames then stop well before the length its header gives.
  if (!damaged && ends_early(in, decoder.stream(), last_pts)) damaged = true;
  result.outcome = damaged ? VideoOutcome::damaged : VideoOutcome::written;
  if (damaged) result.reason = "一部が壊れていました";
  return result;
}

}  // namespace

VideoResult hide_faces_in_video(const fs::path& input, const std::string& output_name, FaceDetector& detector,
                                const VideoEffect& effect, const VideoHooks& hooks,
                                std::vector<unsigned char>& encoded) {
  encoded.clear();
  struct MemoryFile {
    int fd = ::memfd_create("kelvadrin-copy", MFD_CLOEXEC);
    ~MemoryFile() {
      if (fd >= 0) ::close(fd);
    }
  } memory;
  if (memory.fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  const VideoResult result =
      hide_faces(input, output_name, detector, effect, hooks, [&] { return memory.fd; });
  if (result.outcome == VideoOutcome::written || result.outcome == VideoOutcome::damaged) {
    struct stat st {};
    if (::fstat(memory.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    encoded.resize(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; done < encoded.size();) {
      const ssize_t n = ::pread(memory.fd, encoded.data() + done, encoded.size() - done, static_cast<off_t>(done));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "pread");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return result;
}

VideoResult hide_faces_in_video(const fs::path& input, const std::string& output_name, FaceDetector& detector,
                                const VideoEffect& effect, const VideoHooks& hooks,
                                const std::function<int()>& open_file) {
  return hide_faces(input, output_name, detector, effect, hooks, open_file);
}

VideoFrame video_sample_frame(const fs::path& input, FaceDetector& detector, const VideoEffect& effect,
                              double seconds) {
  VideoFrame sample;
  InputFile file;
  FrameDecoder decoder;
  int video_index = -1;
  if (auto why = open_video(input, file, decoder, video_index)) {
    sample.reason = *why;
    return sample;
  }
  AVFormatContext* in = file.format();
  const double fps = av_q2d(av_guess_frame_rate(in, decoder.stream(), nullptr));
  const std::int64_t last = std::max<std::int64_t>(1, static_cast<std::int64_t>((fps > 0 ? fps : 30) * seconds));
  // About six looks a second: a face in view for a moment is found.
  const std::int64_t step = std::max<std::int64_t>(1, static_cast<std::int64_t>((fps > 0 ? fps : 30) / 6));
  Packet packet(av_packet_alloc());
  std::int64_t index = 0;
  bool found = false;
  auto take = [&](cv::Mat image, int64_t) {
    const std::int64_t i = index++;
    if (found || i > last || i % step != 0) return;
    std::vector<Box> boxes = detector.detect(image, effect.target, effect.eye_w_factor, effect.eye_h_factor);
    found = !boxes.empty();
    // The first frame stands in until a face is found.
    if (found || i == 0) {
      sample.image = image;
      sample.index = i;
      sample.boxes = std::move(boxes);
      sample.below_min_size = detector.below_min_size;
    }
  };
  while (!found && index <= last && av_read_frame(in, packet.get()) >= 0) {
    if (packet->stream_index == video_index) decoder.decode(packet.get(), take);
    av_packet_unref(packet.get());
  }
  if (!found && index <= last) decoder.decode(nullptr, take);
  if (sample.image.empty()) sample.reason = "動画のフレームを読み込めません";
  return sample;
}

}  // namespace kelvadrin
