#pragma once
// Videos: every frame decoded with FFmpeg's libraries, turned upright, its
// faces found with the run's detector and carried across frames, hidden with
// the run's effect, and encoded again in the same container with the source's
// size, pixel shape, depth, colour description and frame times; the sound
// copied packet for packet where the container holds it, else converted; no
// metadata carried over but the sound tracks' languages and dispositions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector.h"

namespace kelvadrin {

// A file name that ends in .mp4, .mov, .m4v, .mkv, .webm or .avi, in any
// letter case.
bool is_video_name(std::string_view name);

// The longest video taken: a longer one is refused (at a few frames a second
// its copy would hold the batch for hours).
inline constexpr double max_video_seconds = 20 * 60;

// How the faces of a video are hidden: the run's values.
struct VideoEffect {
  std::string target = "face";
  double eye_w_factor = 2.2;
  double eye_h_factor = 0.8;
  int strength = 16;
  std::string effect = "mosaic";
};

struct VideoHooks {
  // Asked after each frame; true abandons the video.
  std::function<bool()> stop;
  // After each frame written: frames done, frames in all (an estimate, 0 when unknown).
  std::function<void(std::int64_t, std::int64_t)> progress;
  // For the benchmark: decode every frame, then detect, then encode, each
  // step alone and timed, instead of all three at once.
  bool one_step_at_a_time = false;
  // For the benchmarks: each frame's boxes hidden on their own, as a photo's
  // are, instead of under the cover that holds still along a track.
  bool cover_each_frame_alone = false;
  // For tests and benchmarks: every frame converted whole to BGR and back,
  // as those the encoder does not take as they are (picture_parts.h).
  bool convert_whole_frames = false;
  // For tests: H.264 without loss, so that the copy decodes to the pictures encoded.
  bool lossless = false;
};

enum class VideoOutcome {
  written,     // `encoded` holds the whole copy
  damaged,     // the file ended early or held undecodable data: what decoded is in `encoded`
  unreadable,  // not opened, not decoded, too large or too long
  unwritable,  // decoded, but the copy could not be encoded in its container
  stopped,     // abandoned on request: nothing to write
};

struct VideoResult {
  VideoOutcome outcome = VideoOutcome::unreadable;
  std::string reason;        // in Japanese, for all but written and stopped
  std::int64_t frames = 0;   // frames written
  int most_faces = 0;        // the most faces hidden in one frame (regions of one face count once)
  // With one_step_at_a_time: the milliseconds of each step.
  double decode_ms = 0, detect_ms = 0, encode_ms = 0;
  // For the benchmarks: processor time of the decoding thread, of the thread
  // that hands frames to detection (and hides them where no thread covers
  // them), of the covering thread and of the encoding thread (not of the
  // threads of detection, x264, swscale or OpenCV), in milliseconds.
  double decode_cpu_ms = 0, hide_cpu_ms = 0, cover_cpu_ms = 0, encode_cpu_ms = 0;
};

// Hides the faces of the video `input` and encodes the copy for a file named
// `output_name` (its extension picks the container) into `encoded`.
// Decoding and encoding run on threads of their own beside detection.
VideoResult hide_faces_in_video(const std::filesystem::path& input, const std::string& output_name,
                                FaceDetector& detector, const VideoEffect& effect, const VideoHooks& hooks,
                                std::vector<unsigned char>& encoded);
// The same, writing the copy as it is encoded into a file, so that a long
// video's copy is never held in memory. `open_file` is called once the video
// is found readable, before any of the copy is made, and gives a new empty
// file open for reading and writing, or -1 when there is none (the outcome is
// then unwritable, with no reason: the caller has it). What it throws passes
// through. Unless the outcome is written or damaged, the file is of no use.
VideoResult hide_faces_in_video(const std::filesystem::path& input, const std::string& output_name,
                                FaceDetector& detector, const VideoEffect& effect, const VideoHooks& hooks,
                                const std::function<int()>& open_file);

// One frame for the preview: the first frame within the first `seconds` in
// which the detector finds a face (every few frames are looked at), or else
// the first frame; upright, 8-bit BGR, in square pixels as a player shows it.
// Empty with `reason` when the video cannot be read.
struct VideoFrame {
  cv::Mat image;
  std::int64_t index = 0;  // from 0
  std::string reason;
  // What the detector found in this frame (it always looks at the one
  // returned), and how many it left out for their size: the preview need
  // not look again.
  std::vector<Box> boxes;
  int below_min_size = 0;
};
VideoFrame video_sample_frame(const std::filesystem::path& input, FaceDetector& detector, const VideoEffect& effect,
                              double seconds = 3.0);

}  // namespace kelvadrin
