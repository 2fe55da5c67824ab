#include "video_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavutil/opt.h>
}

namespace kelvadrin::video {
namespace {

// x264's constant-quality setting: 20 keeps a copy that looks like a phone's
// source at a similar size; "faster" keeps encoding beside detection.
constexpr const char* x264_crf = "20";
constexpr const char* x264_preset = "faster";
// VP9 in constant quality (bitrate 0), at a speed fit for long clips.
constexpr const char* vp9_crf = "32";

}  // namespace

CopyOutput::~CopyOutput() {
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

AVIOContext* CopyOutput::open() {
  constexpr int buffer_size = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
  io_ = avio_alloc_context(buffer, buffer_size, 1, this, nullptr, &CopyOutput::write, &CopyOutput::seek);
  return io_;
}

int CopyOutput::write(void* opaque, uint8_t* buf, int size) {
  const auto* self = static_cast<CopyOutput*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(self->fd_, buf + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(n);
  }
  return size;
}

int64_t CopyOutput::seek(void* opaque, int64_t offset, int whence) {
  const auto* self = static_cast<CopyOutput*>(opaque);
  return seek_file(self->fd_, offset, whence);
}

std::optional<std::string> open_output(AVFormatContext* in, const FrameDecoder& decoder,
                                       const std::vector<int>& sound_streams, const std::string& output_name,
                                       CopyOutput& copy_out, Output& out) {
  if (avformat_alloc_output_context2(&out.format, nullptr, nullptr, output_name.c_str()) < 0 || out.format == nullptr) {
    return std::string("この名前の動画形式では書き出せません");
  }
  const bool webm = std::string(out.format->oformat->name) == "webm";
  const char* encoder_name = webm ? "libvpx-vp9" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
  if (codec == nullptr) {
    return std::string("この環境には ") + (webm ? "VP9" : "H.264") + " を書き出すエンコーダーがありません";
  }
  const AVCodecParameters* in_par = decoder.stream()->codecpar;
  const bool sideways = decoder.turns() % 2 == 1;
  const int upright_w = sideways ? in_par->height : in_par->width;
  const int upright_h = sideways ? in_par->width : in_par->height;
  // 4:2:0 wants even sides: an odd last row or column is left out.
  out.size = cv::Size(std::max(2, upright_w & ~1), std::max(2, upright_h & ~1));

  out.encoder.reset(avcodec_alloc_context3(codec));
  AVCodecContext* enc = out.encoder.get();
  enc->width = out.size.width;
  enc->height = out.size.height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = decoder.stream()->time_base;
  const AVRational rate = av_guess_frame_rate(in, decoder.stream(), nullptr);
  if (rate.num > 0 && rate.den > 0) enc->framerate = rate;
  if (rate.num > 0 && rate.den > 0) out.frame_step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), enc->time_base));
  enc->sample_aspect_ratio = in_par->sample_aspect_ratio;
  enc->thread_count = 0;
  enc->flags |= AV_CODEC_FLAG_BITEXACT;
  if (out.format->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  if (webm) {
    av_dict_set(&options, "crf", vp9_crf, 0);
    av_dict_set(&options, "b", "0", 0);
    av_dict_set(&options, "deadline", "realtime", 0);
    av_dict_set(&options, "cpu-used", "6", 0);
    av_dict_set(&options, "row-mt", "1", 0);
  } else {
    av_dict_set(&options, "crf", x264_crf, 0);
    av_dict_set(&options, "preset", x264_preset, 0);
  }
  const int opened = avcodec_open2(enc, codec, &options);
  av_dict_free(&options);
  if (opened < 0) return "動画を符号化できません（" + av_text(opened) + "）";

  out.video = avformat_new_stream(out.format, nullptr);
  avcodec_parameters_from_context(out.video->codecpar, enc);
  out.video->time_base = enc->time_base;
  out.video->avg_frame_rate = enc->framerate;
  out.input_video_base = decoder.stream()->time_base;
  for (const int index : sound_streams) {
    const AVStream* from = in->streams[index];
    AVStream* to = avformat_new_stream(out.format, nullptr);
    avcodec_parameters_copy(to->codecpar, from->codecpar);
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    out.sound.emplace_back(index, from->time_base);
  }
  // Nothing of the source's metadata: no place, device or date, no chapters.
  out.format->flags |= AVFMT_FLAG_BITEXACT | AVFMT_FLAG_CUSTOM_IO;
  out.format->pb = copy_out.open();
  if (const int e = avformat_write_header(out.format, nullptr); e < 0) {
    return "この形式に書き出せません（" + av_text(e) + "）";
  }
  out.sws.reset(sws_getContext(out.size.width, out.size.height, AV_PIX_FMT_BGR24, out.size.width, out.size.height,
                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
  out.yuv->format = AV_PIX_FMT_YUV420P;
  out.yuv->width = out.size.width;
  out.yuv->height = out.size.height;
  if (!out.sws || av_frame_get_buffer(out.yuv.get(), 0) < 0) return std::string("動画を符号化できません");
  return std::nullopt;
}

// Sends one frame (null: the end) and writes every packet it gives.
int encode(Output& out, const AVFrame* frame) {
  int e = avcodec_send_frame(out.encoder.get(), frame);
  if (e < 0) return e;
  Packet packet(av_packet_alloc());
  for (;;) {
    e = avcodec_receive_packet(out.encoder.get(), packet.get());
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
    if (e < 0) return e;
    av_packet_rescale_ts(packet.get(), out.encoder->time_base, out.video->time_base);
    packet->stream_index = out.video->index;
    if ((e = av_interleaved_write_frame(out.format, packet.get())) < 0) return e;
  }
}

int write_frame(Output& out, const cv::Mat& image, int64_t pts) {
  if (av_frame_make_writable(out.yuv.get()) < 0) return AVERROR(ENOMEM);
  const cv::Mat even = image(cv::Rect(0, 0, out.size.width, out.size.height));
  const uint8_t* planes[4] = {even.data, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(even.step), 0, 0, 0};
  sws_scale(out.sws.get(), planes, strides, 0, out.size.height, out.yuv->data, out.yuv->linesize);
  if (pts == AV_NOPTS_VALUE || (out.last_pts != AV_NOPTS_VALUE && pts <= out.last_pts)) {
    pts = out.last_pts == AV_NOPTS_VALUE ? 0 : out.last_pts + out.frame_step;
  }
  out.last_pts = pts;
  out.yuv->pts = pts;
  return encode(out, out.yuv.get());
}

int write_sound(Output& out, AVPacket* packet, int input_index) {
  for (std::size_t i = 0; i < out.sound.size(); ++i) {
    if (out.sound[i].first != input_index) continue;
    AVStream* to = out.format->streams[i + 1];
    av_packet_rescale_ts(packet, out.sound[i].second, to->time_base);
    packet->stream_index = to->index;
    packet->pos = -1;
    return av_interleaved_write_frame(out.format, packet);
  }
  return 0;
}

}  // namespace kelvadrin::video
