#pragma once
// Short video clips for the tests, made with FFmpeg's libraries as a phone
// would make them (a rotation property, place and title metadata, a sine-wave
// sound track), and what a clip holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin::testing {

struct ClipMaking {
  int width = 320;   // as shown, upright
  int height = 240;
  int fps = 15;
  int frames = 30;
  // Degrees a player turns the stored picture clockwise: 0, 90, 180 or 270.
  int rotation = 0;
  bool sound = true;
  bool metadata = true;  // a place (GPS), a title, a date
  // Draws upright frame i (width x height, BGR) instead of the panning face.
  std::function<cv::Mat(int)> picture = nullptr;
  // x264's settings for the picture (VP9 for .webm keeps its own).
  const char* preset = "ultrafast";
  const char* crf = "18";
  int threads = 1;  // 0: as many as the machine has
};

// The face make_clip pans across (from the astronaut fixture), BGR.
const cv::Mat& clip_face_patch();

// Where the face is in frame `i` of a clip made by make_clip, upright.
cv::Rect clip_face(const ClipMaking& making, int i);

// Writes a clip whose face (from the astronaut fixture) pans across a plain
// background; the container and codec follow the name (.webm: VP9 and Opus,
// else H.264 and AAC). Returns the upright frames as they were encoded.
std::vector<cv::Mat> make_clip(const std::filesystem::path& path, const ClipMaking& making = {});

struct ClipContents {
  bool readable = false;
  std::vector<cv::Mat> frames;  // decoded, upright (turned as its display matrix says)
  std::vector<std::int64_t> frame_pts;
  int rotation = 0;  // clockwise degrees from the display matrix
  std::vector<std::string> metadata;  // "key=value" of the container and its streams
  int sound_streams = 0;
  std::vector<std::string> sound_packets;  // the bytes of each sound packet, in order
  std::string video_codec;
};

ClipContents read_clip(const std::filesystem::path& path);

}  // namespace kelvadrin::testing
