/*
 * Decodes a clip's best video stream and encodes it again with libx264, while audio packets pass
 * to the output without decoding. One Contexts object holds the FFmpeg state that the helpers and
 * the drain lambda share. The order of setup matters: the encoder takes its size and time base
 * from the input stream, and both kinds of output stream must exist before the header is written.
 * A video packet then goes through the decoder, drain and write_encoded to the muxer. At the end
 * the decoder is flushed before the encoder, and the trailer comes last.
 */
#include "plain_reencode.h"

#include "frame_budget.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace fs = std::filesystem;

namespace kelvadrin::bench {
namespace {

// The copy's settings (src/video/video_writer.cpp, video_reader.cpp).
constexpr const char* x264_crf = "20";
constexpr const char* x264_preset = "faster";

// FFmpeg reports failure as a negative number. Zero and positive values pass, so a stream index
// can be checked here too.
void check(int e, const char* what) {
  if (e < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// Owns the FFmpeg objects, so that a throw at any step of the setup frees what exists by then. The
// free functions accept null; `out` is tested because its `pb` is read first.
struct Contexts {
  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  AVCodecContext* dec = nullptr;
  AVCodecContext* enc = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* yuv = av_frame_alloc();
  SwsContext* sws = nullptr;
  ~Contexts() {
    sws_freeContext(sws);
    av_frame_free(&yuv);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    avcodec_free_context(&dec);
    if (out != nullptr) {
      avio_closep(&out->pb);
      avformat_free_context(out);
    }
    avformat_close_input(&in);
  }
};

// Sends one frame and writes the packets that are ready, which may be none while x264 looks ahead.
// A null frame starts the flush.
void write_encoded(Contexts& c, const AVFrame* frame, AVStream* stream) {
  check(avcodec_send_frame(c.enc, frame), "send frame");
  AVPacket* packet = av_packet_alloc();
  int e;
  while ((e = avcodec_receive_packet(c.enc, packet)) >= 0) {
    // The muxer may choose another time base than the encoder's: from 1/30 to 1/15360, pts 2
    // becomes 1024.
    av_packet_rescale_ts(packet, c.enc->time_base, stream->time_base);
    packet->stream_index = stream->index;
    e = av_interleaved_write_frame(c.out, packet);
    if (e < 0) break;
  }
  av_packet_free(&packet);
  // EAGAIN asks for another frame and EOF ends a flush. Other errors throw, including a failed
  // write that left the loop by `break`.
  if (e != AVERROR(EAGAIN) && e != AVERROR_EOF) check(e, "encode");
}

}  // namespace

Reencoded plain_reencode(const fs::path& input, const fs::path& output) {
  Contexts c;
  check(avformat_open_input(&c.in, input.c_str(), nullptr, nullptr), "open");
  check(avformat_find_stream_info(c.in, nullptr), "stream info");
  const int vi = av_find_best_stream(c.in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  check(vi, "video stream");
  AVStream* vin = c.in->streams[vi];
  const AVCodec* decoder = avcodec_find_decoder(vin->codecpar->codec_id);
  c.dec = avcodec_alloc_context3(decoder);
  check(avcodec_parameters_to_context(c.dec, vin->codecpar), "decoder parameters");
  // The copy's threads: fewer for large frames (their memory).
  const bool large = static_cast<long long>(vin->codecpar->width) * vin->codecpar->height > video::large_frame_pixels;
  c.dec->thread_count = large ? video::large_frame_decoder_threads : 0;
  check(avcodec_open2(c.dec, decoder, nullptr), "open decoder");

  check(avformat_alloc_output_context2(&c.out, nullptr, nullptr, output.c_str()), "output");
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) throw std::runtime_error("no libx264");
  c.enc = avcodec_alloc_context3(encoder);
  // Chroma in 4:2:0 has half the width and height, so odd sides lose one pixel: 1279 x 719 becomes
  // 1278 x 718.
  c.enc->width = vin->codecpar->width & ~1;
  c.enc->height = vin->codecpar->height & ~1;
  c.enc->pix_fmt = AV_PIX_FMT_YUV420P;
  c.enc->time_base = vin->time_base;
  const AVRational rate = av_guess_frame_rate(c.in, vin, nullptr);
  if (rate.num > 0 && rate.den > 0) c.enc->framerate = rate;
  c.enc->sample_aspect_ratio = vin->codecpar->sample_aspect_ratio;
  c.enc->thread_count = large ? 2 : 0;
  c.enc->flags |= AV_CODEC_FLAG_BITEXACT;
  // Such containers keep the codec's parameter sets in their own header. The flag has to be set
  // before the encoder is opened.
  if (c.out->oformat->flags & AVFMT_GLOBALHEADER) c.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "crf", x264_crf, 0);
  av_dict_set(&options, "preset", x264_preset, 0);
  if (large) av_dict_set(&options, "x264-params", "rc-lookahead=5:sync-lookahead=0", 0);
  const int opened = avcodec_open2(c.enc, encoder, &options);
  // Freed before the check, so that a failed open does not leak the entries left in it.
  av_dict_free(&options);
  check(opened, "open encoder");
  AVStream* vout = avformat_new_stream(c.out, nullptr);
  check(avcodec_parameters_from_context(vout->codecpar, c.enc), "encoder parameters");
  vout->time_base = c.enc->time_base;
  // Sound: packet for packet, as the copy does.
  std::vector<int> sound_out(c.in->nb_streams, -1);
  // Maps input stream to output stream, -1 for none: video, audio, subtitles gives {-1, 1, -1}, as
  // the video is output stream 0.
  for (unsigned i = 0; i < c.in->nb_streams; ++i) {
    const AVStream* from = c.in->streams[i];
    if (from->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* to = avformat_new_stream(c.out, nullptr);
    check(avcodec_parameters_copy(to->codecpar, from->codecpar), "sound parameters");
    // The tag belongs to the input's container; zero lets the muxer pick its own.
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    sound_out[i] = to->index;
  }
  check(avio_open(&c.out->pb, output.c_str(), AVIO_FLAG_WRITE), "open output");
  check(avformat_write_header(c.out, nullptr), "header");

  c.yuv->format = AV_PIX_FMT_YUV420P;
  c.yuv->width = c.enc->width;
  c.yuv->height = c.enc->height;
  check(av_frame_get_buffer(c.yuv, 0), "frame buffer");
  Reencoded done;
  auto drain = [&] {
    int e;
    while ((e = avcodec_receive_frame(c.dec, c.frame)) >= 0) {
      const AVFrame* send = c.frame;
      // Converted only when the decoder gives another layout or size.
      if (c.frame->format != AV_PIX_FMT_YUV420P || c.frame->width != c.enc->width || c.frame->height != c.enc->height) {
        c.sws = sws_getCachedContext(c.sws, c.frame->width, c.frame->height, static_cast<AVPixelFormat>(c.frame->format),
                                     c.enc->width, c.enc->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                     nullptr);
        // The encoder may still hold the previous picture's buffer. This gives `yuv` a new one
        // then, instead of overwriting pixels that wait to be encoded.
        check(av_frame_make_writable(c.yuv), "writable");
        sws_scale(c.sws, c.frame->data, c.frame->linesize, 0, c.frame->height, c.yuv->data, c.yuv->linesize);
        send = c.yuv;
      }
      c.yuv->pts = c.frame->best_effort_timestamp;
      c.frame->pts = c.frame->best_effort_timestamp;
      // A type left by the decoder would make the encoder repeat the source's choice of I, P and B
      // frames.
      c.frame->pict_type = AV_PICTURE_TYPE_NONE;
      write_encoded(c, send, vout);
      av_frame_unref(c.frame);
      ++done.frames;
    }
    if (e != AVERROR(EAGAIN) && e != AVERROR_EOF) check(e, "decode");
  };
  while (av_read_frame(c.in, c.packet) >= 0) {
    const int index = c.packet->stream_index;
    if (index == vi) {
      check(avcodec_send_packet(c.dec, c.packet), "send packet");
      av_packet_unref(c.packet);
      drain();
    } else if (sound_out[static_cast<std::size_t>(index)] >= 0) {
      AVStream* to = c.out->streams[sound_out[static_cast<std::size_t>(index)]];
      av_packet_rescale_ts(c.packet, c.in->streams[index]->time_base, to->time_base);
      c.packet->stream_index = to->index;
      c.packet->pos = -1;
      // The write takes over the packet's data and leaves it blank, so this branch needs no unref.
      check(av_interleaved_write_frame(c.out, c.packet), "write sound");
    } else {
      av_packet_unref(c.packet);
    }
  }
  check(avcodec_send_packet(c.dec, nullptr), "flush decoder");
  drain();
  write_encoded(c, nullptr, vout);
  check(av_write_trailer(c.out), "trailer");
  // Closed before the size is read, so that buffered bytes are counted. `pb` is null afterwards,
  // and the destructor's close does nothing.
  avio_closep(&c.out->pb);
  done.bytes = fs::file_size(output);
  return done;
}

}  // namespace kelvadrin::bench
