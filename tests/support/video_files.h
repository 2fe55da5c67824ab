#pragma once
// Short video clips for the tests, made with FFmpeg's libraries as phones and
// cameras make them (a rotation property, place and title metadata, sound
// tracks, non-square pixels, 10-bit HDR, odd sizes), and what a clip holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "video_copy.h"

namespace kelvadrin::testing {

// One sound track: a 440 Hz sine.
struct SoundTrack {
  std::string codec{};     // an FFmpeg encoder name; empty: AAC (Opus for .webm)
  std::string language{};  // ISO 639-2, e.g. "jpn"; empty: none
  std::string title{};     // empty: none
  bool default_track = false;
  int channels = 1;
  int sample_rate = 48000;
};

// The colour description of a clip, as FFmpeg numbers it (AVColorPrimaries,
// AVColorTransferCharacteristic, AVColorSpace, AVColorRange); 2 and 0 are
// "unspecified".
struct ColourTags {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  int range = 0;
  bool operator==(const ColourTags&) const = default;
};

struct ClipMaking {
  int width = 320;   // as shown, upright, in square pixels
  int height = 240;
  int fps = 15;
  int frames = 30;
  // Degrees a player turns the stored picture clockwise: 0, 90, 180 or 270.
  int rotation = 0;
  bool sound = true;  // one track of the container's usual codec, unless `sound_tracks` says
  bool metadata = true;  // a place (GPS), a title, a date
  // Stored pixels that are this wide against their height: the shown picture
  // is squeezed into fewer stored columns (or rows) by it.
  int sar_num = 1, sar_den = 1;
  std::string video_encoder{};  // empty: libx264 (libvpx-vp9 for .webm)
  std::string pixel_format{};   // empty: yuv420p
  ColourTags colour{};
  std::string container{};       // empty: by the name's extension, e.g. "mov" for MOV bytes named .mp4
  std::vector<SoundTrack> sound_tracks{};  // when given, these instead of `sound`
  bool live = false;                     // Matroska written as a stream: no duration, no index
  bool noisy = false;                    // a background of noise, new in every frame: a copy of many bytes
  int b_frames = 0;                      // frames coded ahead of those shown before them (phones use 1 to 3)
  bool index_first = false;              // MP4 and MOV with their index before the frames, as phones write them
  bool hdr10 = false;                    // the display's colours and light (1000 cd/m², MaxCLL 800) in the container
  bool hdr10_in_stream = false;          // the same in x265's SEI only, as x265 and cameras write them
  // Draws upright frame i (width x height, BGR) instead of the panning face.
  std::function<cv::Mat(int)> picture = nullptr;
  // x264's settings for the picture (VP9 keeps its own).
  const char* preset = "ultrafast";
  const char* crf = "18";
  int threads = 1;  // 0: as many as the machine has
};

// The face make_clip pans across (from the astronaut fixture), BGR.
const cv::Mat& clip_face_patch();

// Where the face is in frame `i` of a clip made by make_clip, upright and shown.
cv::Rect clip_face(const ClipMaking& making, int i);
// The stored size of a clip (before turning), its pixels squeezed by its aspect ratio.
cv::Size stored_size(const ClipMaking& making);
// `shown` (a rectangle of the shown picture) in stored pixels, upright.
cv::Rect to_stored(const ClipMaking& making, const cv::Rect& shown);

// Writes a clip whose face (from the astronaut fixture) pans across a plain
// background; the container and codec follow the name (.webm: VP9 and Opus,
// else H.264 and AAC) unless the making says. Returns the upright frames as
// they were encoded, shown (square pixels).
std::vector<cv::Mat> make_clip(const std::filesystem::path& path, const ClipMaking& making = {});

struct SoundContents {
  std::string codec{};
  std::string language{};
  std::string title{};
  int disposition = 0;
  int channels = 0;
  std::string layout{};  // as FFmpeg describes it: "stereo", or "2 channels" when none are named
  std::int64_t packets = 0;
  std::vector<double> times;  // seconds: each packet's presentation time, in order
  double end = 0;  // seconds: where its last packet ends
};

struct ClipContents {
  bool readable = false;
  std::string format{};  // the demuxer's name
  std::vector<cv::Mat> frames;  // decoded, upright (turned as its display matrix says), BGR, stored pixels
  // Each frame's planes at their own depth (CV_16U), as decoded, before turning.
  std::vector<std::vector<cv::Mat>> planes;
  std::vector<std::int64_t> frame_pts;
  std::vector<double> frame_times;  // seconds: the frames' presentation times
  int rotation = 0;  // clockwise degrees from the display matrix
  std::vector<std::string> metadata;  // "key=value" of the container and its streams
  int sound_streams = 0;
  std::vector<std::string> sound_packets;  // the bytes of each sound packet, in order
  std::vector<SoundContents> sounds;
  std::string video_codec{};
  std::string pixel_format{};  // of the decoded frames
  int bit_depth = 0;
  cv::Size coded;  // the stream's stored size
  int sar_num = 0, sar_den = 1;
  ColourTags colour;
  double duration = -1;    // the container's, in seconds; -1 when it gives none
  int max_luminance = 0;   // cd/m² of the display the picture was made on (HDR10), 0 when not given
  int max_cll = 0;         // the brightest pixel's light (HDR10), 0 when not given
  // The same, as the first decoded frame carries them (from the stream itself).
  int frame_max_luminance = 0;
  int frame_max_cll = 0;
  std::int64_t nb_frames = 0;  // frames its index announces
};

ClipContents read_clip(const std::filesystem::path& path);

// The program's copy of `clip`, written to `copy` (its name picks the
// container) and read back, with the run's default settings. The first call
// needs the model in the test's HOME.
struct CopiedClip {
  VideoResult result;
  ClipContents contents;
};
CopiedClip copy_clip(const std::filesystem::path& clip, const std::filesystem::path& copy, const VideoHooks& hooks = {});

// The mean absolute difference of two pictures' channels.
double mean_difference(const cv::Mat& a, const cv::Mat& b);

}  // namespace kelvadrin::testing
