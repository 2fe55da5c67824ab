#pragma once
// Internal to the videos: writing the copy. The hidden frames are encoded
// again (H.264, HEVC for a source of more than 8 bits, or VP9 for WebM) with
// the source's size, pixel shape and colour description, and muxed with the
// sound into the copy's container, written into a file as it is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ffmpeg_support.h"
#include "picture_parts.h"
#include "sound_converter.h"
#include "video_reader.h"

namespace kelvadrin::video {

// The copy goes into a file open for writing as it is encoded: a long video's
// copy is never held whole. The muxers seek back to fill in sizes.
class CopyOutput {
 public:
  explicit CopyOutput(int fd) : fd_(fd) {}
  ~CopyOutput();
  CopyOutput(const CopyOutput&) = delete;
  CopyOutput& operator=(const CopyOutput&) = delete;

  AVIOContext* open();

 private:
  static int write(void* opaque, uint8_t* buf, int size);
  static int64_t seek(void* opaque, int64_t offset, int whence);

  int fd_;
  AVIOContext* io_ = nullptr;
};

// One sound stream of the copy: the source's packets, or the source decoded
// and encoded again where the container cannot hold them.
struct SoundOut {
  int input_index = -1;
  AVRational input_base{1, 1};
  AVStream* stream = nullptr;
  std::unique_ptr<SoundConverter> converter;  // null: copied packet for packet
  int64_t last_dts = AV_NOPTS_VALUE;
  // What the container adds to a packet's time when it is read back (an Opus
  // track's start delay in Matroska, where FFmpeg's writer does not take it
  // off): taken off before writing, in the stream's time base.
  int64_t read_back = 0;
};

struct Output {
  AVFormatContext* format = nullptr;
  Codec encoder;
  AVStream* video = nullptr;
  AVRational input_video_base{1, 1};
  std::vector<SoundOut> sound;
  Sws sws;  // the frames' BGR (of bgr_format) to the encoder's pixels
  AVPixelFormat bgr_format = AV_PIX_FMT_BGR24;
  Frame yuv{av_frame_alloc()};
  std::unique_ptr<PictureParts> parts;  // the changed parts of decoded frames back to YUV
  cv::Size size;  // encoded: the upright size
  int64_t last_pts = AV_NOPTS_VALUE;  // the last frame's, as copy_pts gave it
  int64_t frame_step = 1;  // one frame in the encoder's time base
  ~Output() {
    if (format != nullptr) avformat_free_context(format);
  }
};

// Opens the copy's container for `output_name` (its extension picks it), its
// video encoder for the decoder's upright frames and a stream for each sound
// stream (copied where the container holds its codec, else converted), each
// with its language and disposition, and writes its header. The Japanese
// reason when it cannot. `lossless` (for tests): H.264 without loss, so that
// the copy decodes to the very pictures encoded.
std::optional<std::string> open_output(AVFormatContext* in, const FrameDecoder& decoder,
                                       const std::vector<int>& sound_streams, const std::string& output_name,
                                       CopyOutput& copy_out, Output& out, bool lossless = false);

// The time the copy gives a frame of presentation time `pts` that follows one
// given `last`: its own, unless it has none or comes no later (a file joined
// from two streams starts again at zero), then one frame (`step`) after.
int64_t copy_pts(int64_t last, int64_t pts, int64_t step);

// Sends one frame (null: the end) and writes every packet it gives. FFmpeg's
// error code, or 0.
int encode(Output& out, const AVFrame* frame);
// Encodes one upright BGR frame, as the decoder gave it (its layout and
// depth), at `pts` (the input's time base).
int write_frame(Output& out, const cv::Mat& image, int64_t pts);
// Encodes a frame the decoder gave as it was (as_encoded, and the encoder's
// pixels are 4:2:0: takes_decoded), with the `changed` parts of it taken
// from `image` (of its size, BGR where those parts are).
int write_frame(Output& out, const AVFrame* decoded, const cv::Mat& image, const std::vector<cv::Rect>& changed,
                int64_t pts);
// Whether the copy's encoder takes frames as_encoded as they are.
bool takes_decoded(const Output& out);
// Writes one sound packet of the input stream `input_index`.
int write_sound(Output& out, AVPacket* packet, int input_index);
// After the last packet: what the sound encoders still hold.
int finish_sound(Output& out);

}  // namespace kelvadrin::video
