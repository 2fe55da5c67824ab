#include "video_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <pthread.h>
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
#include "frame_budget.h"
#include "frame_channel.h"
#include "detection_passes.h"
#include "image_files.h"
#include "picture_parts.h"
#include "region_effects.h"
#include "stream_detection.h"
#include "video_reader.h"
#include "video_writer.h"

namespace fs = std::filesystem;

namespace kelvadrin {

using namespace video;

namespace {

// What passes from the decoder through detection to the encoder, in file order.
struct Item {
  enum class Kind { frame, packet } kind = Kind::frame;
  cv::Mat image;          // a frame, upright BGR at the source's depth (only where its faces are, when decoded is set)
  // The frame as decoded, where the encoder takes it as it is (picture_parts.h).
  std::shared_ptr<AVFrame> decoded;
  int64_t pts = 0;        // in the video stream's time base
  std::int64_t index = 0;  // of the frame, from 0
  bool new_scene = false;  // the frame begins a scene (detection saw a cut)
  Packet packet;          // a sound packet, its stream_index already the output's
  // The frame's final boxes, and where the cover lies over them.
  std::vector<Box> boxes;
  FaceCover::Placements cover;
  std::vector<cv::Rect> changed;  // what hiding changes in the frame
};

}  // namespace

bool is_video_name(std::string_view name) {
  static constexpr std::string_view extensions[] = {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"};
  return ends_with_one_of(name, extensions);
}

namespace {

// Processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Hides every box in turn, each on the frame as the previous one left it.
void hide(cv::Mat& frame, const std::vector<Box>& boxes, const VideoEffect& effect) {
  for (const Box& b : boxes) process_roi(frame, b.x, b.y, b.w, b.h, effect.strength, effect.effect);
}

std::shared_ptr<AVFrame> reference_to(const AVFrame* frame) {
  AVFrame* ref = av_frame_clone(frame);
  if (ref == nullptr) throw std::bad_alloc();
  return {ref, [](AVFrame* f) { av_frame_free(&f); }};
}

// The converters of the detecting thread that calls it, for frames of `colour`.
PictureParts& thread_parts(const ColourDescription& colour) {
  thread_local std::unique_ptr<PictureParts> parts;
  if (!parts || parts->colour() != colour) parts = std::make_unique<PictureParts>(colour);
  return *parts;
}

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
  if (auto why = open_output(in, decoder, sounds, output_name, copy_out, out, hooks.lossless)) {
    result.outcome = VideoOutcome::unwritable;
    result.reason = *why;
    return result;
  }
  const std::int64_t total = expected_frames(in, decoder.stream());
  const double fps = av_q2d(av_guess_frame_rate(in, decoder.stream(), nullptr));
  const DetectionView view(decoder.upright_size(), decoder.upright_aspect());
  // Frames being detected, several at once: what the budget leaves beside a
  // quarter second's carry, at least one more than the pool's threads (4K
  // then passes the budget by those few), at most three for each: the frames
  // after a full-size pass are taken in order behind it, and at 1080p it
  // lasts as long as some twenty frames' reduced passes.
  const DetectionPlan plan = detection_plan(view.size());
  const std::size_t frame_bytes = std::max<std::size_t>(decoder.frame_bytes(), 1);
  const FrameBudget wanted = frame_budget(frame_bytes, carry_frames(fps));
  const int room = static_cast<int>(std::min<std::size_t>(frame_budget_bytes / frame_bytes, 1 << 20)) -
                   2 * wanted.queue - 3 - (carry_frames(fps) + 1);
  // The covering thread holds a frame and its queue two more: only where the
  // budget has room for them beside the whole carry (not for 10-bit 1080p,
  // whose k they would shorten).
  const bool serial = hooks.one_step_at_a_time;
  constexpr std::size_t covering_queue = 2;
  constexpr int covering_frames_held = static_cast<int>(covering_queue) + 1;
  const bool cover_apart = plan.cover_thread && !serial && room - covering_frames_held >= plan.threads + 1;
  const int covering_frames = cover_apart ? covering_frames_held : 0;
  const int spare = room - covering_frames;
  const auto in_flight = static_cast<std::size_t>(std::clamp(spare, plan.threads + 1, 3 * plan.threads));
  const FrameBudget budget =
      frame_budget(frame_bytes, carry_frames(fps), static_cast<int>(in_flight) + covering_frames);
  const int k = budget.carry;
  // Frames the encoder takes as decoded are kept so; detection sees them as
  // they are (8 bits, square pixels, upright).
  const bool keep_decoded = !hooks.convert_whole_frames && takes_decoded(out) && !decoder.deep() &&
                            decoder.turns() == 0 && view.size() == decoder.upright_size();
  if (keep_decoded) decoder.keep_decoded();
  const ColourDescription colour = decoder.colour();
  PictureParts parts(colour);  // the main thread's: the points a new scene is told by
  const cv::Size frame_size = decoder.upright_size();
  // A reduced copy made from the planes serves the frames without a full-size pass.
  const bool copy_from_planes = std::max(frame_size.width, frame_size.height) >= detail::first_reduced_from;
  const cv::Size first_copy_size = detail::reduced_size(frame_size, detail::first_reduced_side);

  // Decoding, covering (see DetectionPlan) and encoding each on a thread of
  // their own; detection here.
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  Channel<Item> decoded(serial ? SIZE_MAX : static_cast<std::size_t>(budget.queue));
  Channel<Item> covering(covering_queue);
  Channel<Item> finished(serial ? SIZE_MAX : static_cast<std::size_t>(budget.queue));
  // Set when the copy cannot go on (a failed write, a failure on any thread,
  // past the longest length): every thread stops at once.
  std::atomic<bool> abandoned = false;
  auto abandon = [&] {
    abandoned = true;
    decoded.close();
    covering.close();
    finished.close();
  };
  Clock::time_point step_start = Clock::now();
  std::atomic<bool> damaged = false;
  std::atomic<bool> too_long = false;
  ReadSoFar read;
  auto decode_all = [&] {
    Packet packet(av_packet_alloc());
    std::int64_t index = 0;
    bool open = true;
    // The length so far, whatever the header said: the copy's own timeline,
    // the frames' times where they have them and one frame each where they
    // have none.
    const AVRational base = decoder.stream()->time_base;
    int64_t first_pts = AV_NOPTS_VALUE;
    int64_t last_pts = AV_NOPTS_VALUE;
    auto take = [&](cv::Mat image, int64_t pts, const AVFrame* as_decoded) {
      if (!open) return;
      last_pts = copy_pts(last_pts, pts, out.frame_step);
      if (first_pts == AV_NOPTS_VALUE) first_pts = last_pts;
      if (static_cast<double>(last_pts - first_pts) * av_q2d(base) > max_video_seconds) {
        too_long = true;
        open = false;
        abandon();
        return;
      }
      Item item;
      item.image = std::move(image);
      if (as_decoded != nullptr) item.decoded = reference_to(as_decoded);
      item.pts = pts;
      item.index = index++;
      open = decoded.push(std::move(item));
    };
    while (open) {
      const int e = av_read_frame(in, packet.get());
      if (e < 0) {
        if (e != AVERROR_EOF) damaged = true;
        break;
      }
      read.add(in, packet.get(), video_index);
      if (packet->stream_index == video_index) {
        if (!decoder.decode(packet.get(), take)) damaged = true;
        av_packet_unref(packet.get());
      } else if (std::find(sounds.begin(), sounds.end(), packet->stream_index) != sounds.end()) {
        Item item;
        item.kind = Item::Kind::packet;
        item.packet.reset(av_packet_alloc());
        av_packet_move_ref(item.packet.get(), packet.get());
        open = decoded.push(std::move(item));
      } else {
        av_packet_unref(packet.get());
      }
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
    pthread_setname_np(pthread_self(), "kv-decode");
    try {
      decode_all();
      result.decode_cpu_ms = thread_cpu_ms();
    } catch (...) {
      keep_failure();
      abandon();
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
    if (!serial) pthread_setname_np(pthread_self(), "kv-encode");
    while (std::optional<Item> item = finished.pop()) {
      try {
        if (item->kind == Item::Kind::frame) {
          write_error = item->decoded ? write_frame(out, item->decoded.get(), item->image, item->changed, item->pts)
                                      : write_frame(out, item->image, item->pts);
        } else {
          const int from = item->packet->stream_index;
          write_error = write_sound(out, item->packet.get(), from);
        }
      } catch (...) {
        keep_failure();
        write_error = AVERROR_EXTERNAL;
      }
      // A disk that is full stays full: the rest is not decoded for nothing.
      if (write_error < 0) {
        abandon();
        return;
      }
    }
    if (abandoned) return;
    write_error = encode(out, nullptr);
    if (write_error >= 0) write_error = finish_sound(out);
    if (write_error >= 0) write_error = av_write_trailer(out.format);
    if (!serial) result.encode_cpu_ms = thread_cpu_ms();
  };
  if (!serial) encoding = std::thread(encode_all);

  // Frames wait here until the detections k frames ahead are known; sound
  // packets keep their place among them.
  FaceCarrier carrier(k);
  FaceCover cover(effect.strength, effect.effect, fps);
  // A frame kept as decoded is in BGR only where it is hidden (the rest of
  // its image is never read), converted on the thread that hides it.
  PictureParts cover_parts(colour);
  auto cover_frame = [&](Item& item) {
    if (item.decoded && !item.changed.empty()) {
      item.image = converter_image(frame_size, CV_8UC3);
      cover_parts.to_bgr(item.decoded.get(), item.changed, item.image);
    }
    if (hooks.cover_each_frame_alone) {
      hide(item.image, item.boxes, effect);
    } else {
      cover.draw(item.image, item.cover);
    }
  };

  StreamDetection stream({detector.confidence, detector.min_face_size, effect.target, effect.eye_w_factor,
                          effect.eye_h_factor},
                         k);
  // Set back when the copy ends, however it ends.
  struct OpenCvThreads {
    int before = cv::getNumThreads();
    explicit OpenCvThreads(bool one) {
      if (one) cv::setNumThreads(1);
    }
    ~OpenCvThreads() { cv::setNumThreads(before); }
  } opencv_threads(plan.one_thread_per_call);
  // Made inside the guard below, which joins the other threads should it fail.
  std::optional<DetectionPool> pool;
  // Frames being detected and the sound packets among them, in order.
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
    while (!waiting.empty() && !stopped && !abandoned) {
      Item& front = waiting.front();
      const bool frame = front.kind == Item::Kind::frame;
      if (frame) {
        if (!all && front.index + k >= carrier.frames_added()) break;
        // The boxes of this frame are final now: carried from the frames
        // around it; the frame is hidden under them next.
        if (hooks.cover_each_frame_alone) {
          front.boxes = carrier.boxes_for(front.index);
          for (const Box& b : front.boxes) front.changed.emplace_back(b.x, b.y, b.w, b.h);
        } else {
          // The faces are followed here, before the frame is hidden; the
          // cover is drawn on the covering thread.
          const std::vector<TrackedRegion> regions = carrier.regions_for(front.index);
          // A decoded frame's faces are followed in its luma.
          front.cover = front.decoded ? cover.place(cv::Mat(frame_size, CV_8UC1, front.decoded->data[0],
                                                            static_cast<std::size_t>(front.decoded->linesize[0])),
                                                    regions, front.new_scene)
                                      : cover.place(front.image, regions, front.new_scene);
          front.changed = FaceCover::changes(front.cover);
          for (const TrackedRegion& r : regions) front.boxes.push_back(r.box);
        }
        // Faces, not the tracks that carry them.
        result.most_faces = std::max(result.most_faces, faces_among(front.boxes));
        carrier.forget_before(front.index);
        ++written;
        if (!cover_apart) cover_frame(front);
      }
      (cover_apart ? covering : finished).push(std::move(front));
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
      // What detection found in this frame, seen as it is shown, in the frame's pixels.
      const StreamDetection::Found found = front.found.get();
      stream.found(front.passes, found);
      front.item.new_scene = front.passes.cut;
      carrier.add_frame(view.to_frame(found.boxes));
    }
    waiting.push_back(std::move(front.item));
    detecting.pop_front();
    release(false);
  };
  std::size_t frames_detecting = 0;
  const double cpu_at_start = thread_cpu_ms();
  std::thread covering_thread;
  try {
    pool.emplace(detector, stream, plan.threads, plan.full_threads);
    if (cover_apart) {
      covering_thread = std::thread([&] {
        pthread_setname_np(pthread_self(), "kv-cover");
        try {
          while (std::optional<Item> item = covering.pop()) {
            if (item->kind == Item::Kind::frame) cover_frame(*item);
            if (!finished.push(std::move(*item))) break;
          }
          result.cover_cpu_ms = thread_cpu_ms();
        } catch (...) {
          keep_failure();
          abandon();
        }
        finished.close();
      });
    }
    while (!stopped && !abandoned) {
      std::optional<Item> item = decoded.pop();
      if (!item) break;
      Detecting d{std::move(*item), {}, {}};
      if (d.item.kind == Item::Kind::frame) {
        if (d.item.decoded) {
          const std::shared_ptr<AVFrame> decoded = d.item.decoded;
          d.passes = stream.plan(frame_size, parts.points(decoded.get(), scene_points_size));
          const StreamDetection::Passes passes = d.passes;
          if (passes.full || !copy_from_planes) {
            d.found = pool->start(
                [&stream, decoded, colour, passes](FaceDetector& detector) {
                  return stream.run(detector, thread_parts(colour).whole(decoded.get()), passes);
                },
                passes.full);
          } else {
            d.found = pool->start(
                [&stream, decoded, colour, passes, frame_size, first_copy_size](FaceDetector& detector) {
                  const cv::Mat copy = thread_parts(colour).reduced(decoded.get(), first_copy_size);
                  return stream.run_on_copy(detector, frame_size, copy, passes);
                },
                false);
          }
        } else {
          const cv::Mat seen = view.of(d.item.image);
          d.passes = stream.plan(seen);
          d.found = pool->start(seen, d.passes);
        }
        ++frames_detecting;
      }
      detecting.push_back(std::move(d));
      while (!stopped && !abandoned && frames_detecting >= in_flight) {
        if (detecting.front().item.kind == Item::Kind::frame) --frames_detecting;
        take_detected();
      }
    }
    while (!stopped && !abandoned && !detecting.empty()) take_detected();
    release(true);
    result.hide_cpu_ms = thread_cpu_ms() - cpu_at_start;
  } catch (...) {
    abandon();
    if (decoding.joinable()) decoding.join();
    if (covering_thread.joinable()) covering_thread.join();
    if (encoding.joinable()) encoding.join();
    throw;
  }
  decoded.close();
  // The covering thread closes the encoder's queue once it has drained its own.
  (cover_apart ? covering : finished).close();
  if (decoding.joinable()) decoding.join();
  if (covering_thread.joinable()) covering_thread.join();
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
  if (too_long) {
    result.reason = too_long_reason();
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
  // A file cut short may end cleanly for its demuxer: what was read then
  // falls short of what its container announced.
  if (!damaged && ends_early(in, decoder.stream(), read)) damaged = true;
  result.outcome = damaged ? VideoOutcome::damaged : VideoOutcome::written;
  if (damaged) result.reason = "一部が壊れていました";
  return result;
}

}  // namespace

// Encodes into an anonymous file in memory, because the muxers must be able to seek back, and
// copies it to `encoded` at the end. `encoded` stays empty when the run was stopped or failed.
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
      // pread takes its own offset, so the place where the muxer left the descriptor does not
      // matter. A read of 0 bytes before the expected size is raised as EIO, as repeating it would
      // never end.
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
  // The frame as a player shows it (8 bits, square pixels): the preview's
  // picture and the boxes found in it.
  const DetectionView view(decoder.upright_size(), decoder.upright_aspect());
  Packet packet(av_packet_alloc());
  std::int64_t index = 0;
  bool found = false;
  auto take = [&](const cv::Mat& frame, int64_t, const AVFrame*) {
    const std::int64_t i = index++;
    if (found || i > last || i % step != 0) return;
    const cv::Mat image = view.of(frame);
    std::vector<Box> boxes = detector.detect(image, effect.target, effect.eye_w_factor, effect.eye_h_factor);
    found = !boxes.empty();
    // The first frame stands in until a face is found.
    if (found || i == 0) {
      sample.image = image.clone();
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
