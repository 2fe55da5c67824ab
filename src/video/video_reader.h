#pragma once
// Internal to the videos: reading a video. The file is demuxed through a
// descriptor of our own, checked before anything is decoded, and its video
// stream decoded into upright BGR frames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ffmpeg_support.h"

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
// converters (converter_image), so that the writer can read them back.
class FrameDecoder {
 public:
  std::optional<std::string> open(AVFormatContext* format, int stream_index);
  // Sends a packet (null: the end) and passes each frame it gives to `take`.
  // False on a decoding error (the frames before it are given).
  template <typename Take>
  bool decode(const AVPacket* packet, Take&& take) {
    bool fine = true;
    if (const int e = avcodec_send_packet(context_.get(), packet); e < 0 && e != AVERROR_EOF) fine = false;
    for (;;) {
      const int e = avcodec_receive_frame(context_.get(), frame_.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        fine = false;
        break;
      }
      take(to_bgr(frame_.get()), frame_->best_effort_timestamp);
      av_frame_unref(frame_.get());
    }
    return fine;
  }
  AVStream* stream() const { return stream_; }
  int turns() const { return turns_; }

 private:
  cv::Mat to_bgr(const AVFrame* f);

  AVStream* stream_ = nullptr;
  Codec context_;
  Frame frame_{av_frame_alloc()};
  Sws sws_;
  int turns_ = 0;
  cv::Size size_;  // as stored, before turning
};

// The indices of the sound streams.
std::vector<int> sound_streams(const AVFormatContext* format);

// Opens the file, checks what can be known before decoding (a video stream,
// its frame size and the length) and opens the decoder of its video stream;
// the Japanese reason when any of it fails.
std::optional<std::string> open_video(const std::filesystem::path& input, InputFile& file, FrameDecoder& decoder,
                                      int& video_index);

// The frames the container announces (0 when it does not say).
std::int64_t expected_frames(const AVFormatContext* format, const AVStream* stream);

// Whether the frames, up to `last_pts`, stop well before the length the
// header gives: a file cut short that its demuxer ends cleanly.
bool ends_early(const AVFormatContext* format, const AVStream* stream, int64_t last_pts);

}  // namespace kelvadrin::video
