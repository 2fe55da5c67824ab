#pragma once
// Internal to the videos: what reading and writing share of FFmpeg's
// libraries: owners of their objects, their error texts, a quiet log, and
// seeking a file of our own.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace kelvadrin::video {

// FFmpeg's own log would fill standard error with encoder banners and decoder
// complaints; what matters comes back as a reason.
void quiet_libraries();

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

}  // namespace kelvadrin::video
