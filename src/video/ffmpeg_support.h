#pragma once
// Internal to the videos: what reading and writing share of FFmpeg's
// libraries: owners of their objects, their error texts, a quiet log, seeking
// a file of our own, and pictures laid out as FFmpeg's converters need them.

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace kelvadrin::video {

// FFmpeg's own log would fill standard error with encoder banners and decoder
// complaints; what matters comes back as a reason.
void quiet_libraries();

// The reason FFmpeg's error code (or AVERROR(errno)) gives, in Japanese for
// the common ones, else FFmpeg's own text. Said of writing where it matters
// (no permission is to write).
std::string av_text(int error);

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Sws = std::unique_ptr<SwsContext, SwsFree>;

// FFmpeg's seek on a file descriptor, its size asked with AVSEEK_SIZE.
int64_t seek_file(int fd, int64_t offset, int whence);

// A picture's colour description as its source gives it; a copy keeps it.
struct ColourDescription {
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  bool operator==(const ColourDescription&) const = default;
};

// Sets `sws` to convert between YUV of `colour`'s matrix and range and
// full-range RGB, `from_yuv` or to it: reading and writing convert with the
// same numbers, so a copy's colours come back where they were. A matrix left
// unspecified is taken for BT.601, as swscale does.
void set_colours(SwsContext* sws, const ColourDescription& colour, bool from_yuv);
// How reading and writing convert: swscale's fast paths round down, a level
// of every colour lost at each copy; these round, and take the chroma at
// full size, so a copy's flat colours come back as they were.
inline constexpr int converter_flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

// A converter of whole pictures with converter_flags whose work on each
// picture is shared by `threads` threads (swscale's own: each takes a band of
// the rows, the bytes are those of one thread). Null when swscale cannot.
// Colours are then set with set_colours; pictures go through convert.
Sws make_converter(cv::Size from, AVPixelFormat from_format, cv::Size to, AVPixelFormat to_format, int threads);
// The threads a converter of frames of `size` gets: on one thread a 1080p
// frame takes some 12 ms to BGR, as long as decoding and encoding it
// together, and it would set the copy's pace.
int converter_threads(cv::Size size);
// Converts `from` into `to` (both whole pictures of the converter's sizes
// and formats); negative: FFmpeg's error.
int convert(SwsContext* converter, const AVFrame* from, AVFrame* to);
// A frame that refers to `image`'s pixels (not a copy; `image` outlives it),
// as `format`, for convert.
Frame frame_of(const cv::Mat& image, AVPixelFormat format);

// A picture of `size` and `type` (8- or 16-bit, 1 to 4 channels) that
// swscale may write into and read from. Its vector code works in whole blocks
// and goes past a row's end (by up to some 40 bytes): the rows are
// converter_alignment bytes apart, as FFmpeg lays out its own frames, and a
// spare row follows the last, so that no block leaves the buffer. The matrix
// owns its buffer like any other; a region of it keeps the layout only for
// its own rows.
inline constexpr int converter_alignment = 64;
cv::Mat converter_image(cv::Size size, int type);
// The bytes converter_image takes for one picture.
std::size_t converter_bytes(cv::Size size, int type);

}  // namespace kelvadrin::video
