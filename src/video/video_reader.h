#pragma once
// Internal to the videos: reading a video. The file is demuxed through a
// descriptor of our own, checked before anything is decoded, and its video
// stream decoded into upright BGR frames at the source's depth; detection
// looks at an 8-bit view of each in square pixels.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include "face_detector.h"
#include "ffmpeg_support.h"
#include "picture_parts.h"

namespace kelvadrin::video {

// The input file through a descriptor of our own: FFmpeg never sees the path,
// so no name is taken for a protocol ("a:b.mp4") and any file name works.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The Japanese reason when the file cannot be opened as a video.
  std::optional<std::string> open(const std::filesystem::path& path);

  AVFormatContext* format() const { return format_; }

 private:
  static int read(void* opaque, uint8_t* buf, int size);
  static int64_t seek(void* opaque, int64_t offset, int whence);

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// The quarter turns (clockwise) that show the stream upright, from its display matrix.
int quarter_turns(const AVStream* stream);

// `image` turned by `turns` quarter turns clockwise, laid out as
// converter_image lays it out; itself for none.
cv::Mat turned(const cv::Mat& image, int turns);

// A video stream's decoder, giving upright BGR frames laid out for the
// converters (converter_image), so that the writer can read them back:
// 8-bit (CV_8UC3), or 16-bit (CV_16UC3) for a source of more than 8 bits.
// The colours are converted with the source's own matrix and range, which
// the writer takes to convert them back.
class FrameDecoder {
 public:
  // `source` is the file `format` reads.
  std::optional<std::string> open(AVFormatContext* format, int stream_index, const std::filesystem::path& source);
  // Sends a packet (null: the end) and passes each frame it gives to `take`
  // with its presentation time (the stream's time base), and null; or, with
  // keep_decoded, a frame the encoder takes as it is (as_encoded) as an
  // empty image and the decoded frame (take's to keep a reference of). False on a decoding
  // error (the frames that decode around it are given).
  template <typename Take>
  bool decode(const AVPacket* packet, Take&& take) {
    bool fine = true;
    if (const int e = avcodec_send_packet(context_.get(), packet); e < 0 && e != AVERROR_EOF) fine = false;
    // A frame that fails (a file cut short: it refers to a frame that is not
    // there) ends neither the packet nor the end: the frames held after it
    // still come. A decoder failing without end is given up.
    int failed_in_a_row = 0;
    for (;;) {
      const int e = avcodec_receive_frame(context_.get(), frame_.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        fine = false;
        if (++failed_in_a_row > max_failed_frames_in_a_row) break;
        continue;
      }
      failed_in_a_row = 0;
      // A frame the encoder takes as it is goes on unconverted (see picture_parts.h).
      if (keep_decoded_ && as_encoded(frame_.get(), size_)) {
        take(cv::Mat(), frame_->best_effort_timestamp, frame_.get());
      } else {
        take(to_bgr(frame_.get()), frame_->best_effort_timestamp, nullptr);
      }
      av_frame_unref(frame_.get());
    }
    return fine;
  }
  // Frames that the encoder takes as they are are given as decoded, from now on.
  void keep_decoded() { keep_decoded_ = true; }
  AVStream* stream() const { return stream_; }
  int turns() const { return turns_; }
  // Whether the frames are 16-bit: the source has more than 8 bits.
  bool deep() const { return deep_; }
  // The frames' size, upright.
  cv::Size upright_size() const;
  // The shape of a pixel of the upright frames (1 for square pixels).
  AVRational upright_aspect() const;
  // The bytes one upright frame takes.
  std::size_t frame_bytes() const;
  const ColourDescription& colour() const { return colour_; }
  const std::filesystem::path& source() const { return source_; }

 private:
  cv::Mat to_bgr(const AVFrame* f);
  static constexpr int max_failed_frames_in_a_row = 64;

  AVStream* stream_ = nullptr;
  Codec context_;
  Frame frame_{av_frame_alloc()};
  Sws sws_;
  cv::Size from_;  // what the converter takes
  int from_format_ = -1;
  int turns_ = 0;
  bool deep_ = false;
  bool keep_decoded_ = false;
  AVRational aspect_{1, 1};  // as stored
  ColourDescription colour_;
  cv::Size size_;  // as stored, before turning
  std::filesystem::path source_;
};

// The display's colours and light a picture was made for (HDR10), where the
// source says them.
struct LightLevels {
  std::optional<AVMasteringDisplayMetadata> display;
  std::optional<AVContentLightMetadata> content;
};
// Those of the decoder's stream: its container's, or else those its first
// frame carries (x265 and cameras put them in the stream itself; read from
// the file again, for a source of more than 8 bits only).
LightLevels light_levels(const FrameDecoder& decoder);

// What detection sees of a frame: 8 bits, in square pixels, as a player
// shows it (a frame whose pixels are not square is stretched along its
// shorter side, or squeezed along the other when that would pass the pixel
// limit), and the way back from its boxes to the frame's pixels.
class DetectionView {
 public:
  DetectionView(cv::Size frame_size, AVRational pixel_aspect);
  // A view of `frame` (it may share its pixels); 8-bit BGR.
  cv::Mat of(const cv::Mat& frame) const;
  // Boxes found in the view, in the frame's pixels, each covering at least
  // what it covered in the view.
  std::vector<Box> to_frame(const std::vector<Box>& boxes) const;
  cv::Size size() const { return view_; }

 private:
  cv::Size frame_;
  cv::Size view_;
};

// The indices of the sound streams.
std::vector<int> sound_streams(const AVFormatContext* format);

// The reason a video is too long, in Japanese.
std::string too_long_reason();

// Opens the file, checks what can be known before decoding (a video stream,
// its frame size and the length) and opens the decoder of its video stream;
// the Japanese reason when any of it fails.
std::optional<std::string> open_video(const std::filesystem::path& input, InputFile& file, FrameDecoder& decoder,
                                      int& video_index);

// The frames the container announces (0 when it does not say).
std::int64_t expected_frames(const AVFormatContext* format, const AVStream* stream);

// What has been read of a file so far, to tell whether it ends early.
struct ReadSoFar {
  std::int64_t video_packets = 0;
  int64_t video_end = AV_NOPTS_VALUE;  // the video's latest decoding time plus length, its time base
  double reached = 0;                  // seconds from the file's start: the latest end of any packet
  void add(const AVFormatContext* format, const AVPacket* packet, int video_index);
};

// Whether a file whose demuxer ended cleanly holds less than its container
// announces, by more than one frame: the frames its index lists (MP4 and
// MOV's sample tables, AVI's header), or else the length its header gives
// (Matroska, WebM): a file cut short.
bool ends_early(const AVFormatContext* format, const AVStream* video, const ReadSoFar& read);

}  // namespace kelvadrin::video
