#include "video_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "frame_budget.h"

namespace kelvadrin::video {
namespace {

// x264's constant-quality setting: 20 keeps a copy that looks like a phone's
// source at a similar size; "faster" keeps encoding beside detection.
constexpr const char* x264_crf = "20";
constexpr const char* x264_preset = "faster";
// x265 for sources of more than 8 bits (a phone's HDR clip): its constant
// quality 24 looks like x264's 20 at a smaller size; "faster" for the same
// reason as x264's.
constexpr const char* x265_crf = "24";
constexpr const char* x265_preset = "faster";
// VP9 in constant quality (bitrate 0), at a speed fit for long clips.
constexpr const char* vp9_crf = "32";

// The encoder and its picture format for a copy. WebM holds VP9 alone, which
// keeps 10 bits (profile 2) and odd sizes at 4:2:0. Elsewhere an 8-bit source
// becomes H.264; one of more bits HEVC at 10 bits, which the phones and
// televisions that make and show HDR decode in hardware (H.264 at 10 bits
// plays almost nowhere). H.264 and HEVC hold an odd side only at full chroma
// (4:4:4), which keeps the exact size.
struct Encoding {
  const char* encoder;
  const char* shown;  // for the reason when it is missing
  AVPixelFormat pixels;
};

Encoding encoding_for(bool webm, bool deep, cv::Size size) {
  const bool odd = size.width % 2 != 0 || size.height % 2 != 0;
  if (webm) return {"libvpx-vp9", "VP9", deep ? AV_PIX_FMT_YUV420P10 : AV_PIX_FMT_YUV420P};
  if (deep) return {"libx265", "HEVC", odd ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV420P10};
  return {"libx264", "H.264", odd ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P};
}

// x265's own notation of a display's colours and light (HDR10): chromaticities
// in 1/50000, light in 1/10000 cd/m².
std::string x265_light_params(const LightLevels& light) {
  std::string params;
  if (const auto& m = light.display; m && m->has_primaries && m->has_luminance) {
    auto in = [](AVRational q, int unit) { return std::to_string(q.den != 0 ? av_rescale(q.num, unit, q.den) : 0); };
    auto xy = [&](const AVRational* p) { return "(" + in(p[0], 50000) + "," + in(p[1], 50000) + ")"; };
    // x265 lists green, blue, red; FFmpeg red, green, blue.
    params += ":master-display=G" + xy(m->display_primaries[1]) + "B" + xy(m->display_primaries[2]) + "R" +
              xy(m->display_primaries[0]) + "WP" + xy(m->white_point) + "L(" + in(m->max_luminance, 10000) + "," +
              in(m->min_luminance, 10000) + ")";
  }
  if (const auto& l = light.content) {
    params += ":max-cll=" + std::to_string(l->MaxCLL) + "," + std::to_string(l->MaxFALL);
  }
  return params;
}

// The description of a display's colours and light goes along in the
// container (it says how to show the picture, nothing about a person).
void copy_light_side_data(const LightLevels& light, AVStream* to) {
  if (light.display) {
    if (uint8_t* d = av_stream_new_side_data(to, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof *light.display)) {
      std::memcpy(d, &*light.display, sizeof *light.display);
    }
  }
  if (light.content) {
    if (uint8_t* d = av_stream_new_side_data(to, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof *light.content)) {
      std::memcpy(d, &*light.content, sizeof *light.content);
    }
  }
}

// What a sound track's disposition may say: which track a player picks and
// what it holds for whom.
constexpr int sound_dispositions = AV_DISPOSITION_DEFAULT | AV_DISPOSITION_DUB | AV_DISPOSITION_ORIGINAL |
                                   AV_DISPOSITION_COMMENT | AV_DISPOSITION_LYRICS | AV_DISPOSITION_KARAOKE |
                                   AV_DISPOSITION_FORCED | AV_DISPOSITION_HEARING_IMPAIRED |
                                   AV_DISPOSITION_VISUAL_IMPAIRED | AV_DISPOSITION_CLEAN_EFFECTS |
                                   AV_DISPOSITION_DESCRIPTIONS | AV_DISPOSITION_DEPENDENT;

// Bytes in memory read as a file: what a muxer wrote, read back.
struct MemoryBytes {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t at = 0;
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<MemoryBytes*>(opaque);
    const int64_t left = m->size - m->at;
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<int64_t>(size, left));
    std::memcpy(buf, m->data + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* m = static_cast<MemoryBytes*>(opaque);
    if (whence & AVSEEK_SIZE) return m->size;
    whence &= ~AVSEEK_FORCE;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    const int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : m->size + offset;
    if (to < 0 || to > m->size) return AVERROR(EINVAL);
    m->at = to;
    return to;
  }
};

// The time at which the copy's container gives back a packet of `stream`
// written at 0 (in the stream's time base). Matroska notes an Opus track's
// start delay (CodecDelay) and its reader takes it off every packet; some of
// FFmpeg's versions write the packets' times as they come, as if they did not
// hold it already, so that every copy would start the sound earlier. Asked of
// the container itself, with one packet; 0 when it cannot tell.
int64_t time_read_back(const AVOutputFormat* container, const AVStream* stream) {
  AVFormatContext* probe = nullptr;
  if (avformat_alloc_output_context2(&probe, container, nullptr, nullptr) < 0 || probe == nullptr) return 0;
  uint8_t* bytes = nullptr;
  int size = 0;
  bool written = false;
  AVStream* s = avformat_new_stream(probe, nullptr);
  if (s != nullptr && avcodec_parameters_copy(s->codecpar, stream->codecpar) >= 0 &&
      avio_open_dyn_buf(&probe->pb) >= 0) {
    s->codecpar->codec_tag = 0;
    s->time_base = stream->time_base;
    probe->flags |= AVFMT_FLAG_BITEXACT;
    probe->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    const Packet packet(av_packet_alloc());
    if (packet && avformat_write_header(probe, nullptr) >= 0 && av_new_packet(packet.get(), 8) >= 0) {
      std::memset(packet->data, 0, 8);
      packet->pts = packet->dts = 0;
      packet->duration = 1;
      written = av_write_frame(probe, packet.get()) >= 0 && av_write_trailer(probe) >= 0;
    }
    size = avio_close_dyn_buf(probe->pb, &bytes);
    probe->pb = nullptr;
  }
  avformat_free_context(probe);
  int64_t back = 0;
  constexpr int buffer_size = 1 << 12;
  MemoryBytes memory{bytes, size};
  auto* buffer = static_cast<unsigned char*>(written && size > 0 ? av_malloc(buffer_size) : nullptr);
  AVIOContext* io = buffer != nullptr ? avio_alloc_context(buffer, buffer_size, 0, &memory, &MemoryBytes::read,
                                                           nullptr, &MemoryBytes::seek)
                                      : nullptr;
  if (io == nullptr) av_free(buffer);
  AVFormatContext* in = io != nullptr ? avformat_alloc_context() : nullptr;
  if (in != nullptr) {
    in->pb = io;
    in->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&in, nullptr, nullptr, nullptr) >= 0) {
      const Packet packet(av_packet_alloc());
      if (packet && av_read_frame(in, packet.get()) >= 0 && packet->pts != AV_NOPTS_VALUE) {
        back = av_rescale_q(packet->pts, in->streams[packet->stream_index]->time_base, stream->time_base);
      }
      avformat_close_input(&in);
    }
  }
  if (io != nullptr) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
  av_free(bytes);
  return back;
}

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
                                       CopyOutput& copy_out, Output& out, bool lossless) {
  if (avformat_alloc_output_context2(&out.format, nullptr, nullptr, output_name.c_str()) < 0 || out.format == nullptr) {
    return std::string("この名前の動画形式では書き出せません");
  }
  const std::string container = out.format->oformat->name;
  const bool webm = container == "webm";
  // AVI keeps no presentation times: frames must come in the order they are shown.
  const bool in_order = container == "avi";
  out.size = decoder.upright_size();
  const LightLevels light = light_levels(decoder);
  const Encoding encoding = encoding_for(webm, decoder.deep(), out.size);
  const AVCodec* codec = avcodec_find_encoder_by_name(encoding.encoder);
  if (codec == nullptr) return std::string("この環境には ") + encoding.shown + " を書き出すエンコーダーがありません";

  out.encoder.reset(avcodec_alloc_context3(codec));
  AVCodecContext* enc = out.encoder.get();
  enc->width = out.size.width;
  enc->height = out.size.height;
  enc->pix_fmt = encoding.pixels;
  enc->time_base = decoder.stream()->time_base;
  const AVRational rate = av_guess_frame_rate(in, decoder.stream(), nullptr);
  if (rate.num > 0 && rate.den > 0) enc->framerate = rate;
  if (rate.num > 0 && rate.den > 0) out.frame_step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), enc->time_base));
  const AVRational aspect = decoder.upright_aspect();
  if (aspect.num != aspect.den) enc->sample_aspect_ratio = aspect;
  ColourDescription colour = decoder.colour();
  // A source stored as RGB (a screen recording, VP9 profile 1) is written as
  // YUV: tagged with the matrix it is converted with (set_colours' BT.601),
  // not as RGB, which VP9 refuses to decode at 4:2:0 and players would show
  // in false colours.
  if (colour.matrix == AVCOL_SPC_RGB) colour.matrix = AVCOL_SPC_SMPTE170M;
  enc->color_primaries = colour.primaries;
  enc->color_trc = colour.transfer;
  enc->colorspace = colour.matrix;
  enc->color_range = colour.range;
  // x264 with two threads and a short lookahead for large frames (see
  // large_frame_pixels), x265 with two frame threads and the same lookahead:
  // with its own choice x265 held 0.67 GB more for a 10-bit 4K copy (3.4 GB
  // in all), at the same speed and quality. VP9 holds about as much with fewer.
  const bool large = static_cast<long long>(out.size.area()) > large_frame_pixels;
  const bool large_x264 = codec->id == AV_CODEC_ID_H264 && large;
  enc->thread_count = large_x264 ? 2 : 0;
  if (in_order) enc->max_b_frames = 0;
  enc->flags |= AV_CODEC_FLAG_BITEXACT;
  if (out.format->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  if (webm) {
    av_dict_set(&options, "crf", vp9_crf, 0);
    av_dict_set(&options, "b", "0", 0);
    av_dict_set(&options, "deadline", "realtime", 0);
    av_dict_set(&options, "cpu-used", "6", 0);
    av_dict_set(&options, "row-mt", "1", 0);
  } else if (std::string(encoding.encoder) == "libx265") {
    av_dict_set(&options, "crf", x265_crf, 0);
    av_dict_set(&options, "preset", x265_preset, 0);
    const std::string params = std::string("log-level=none") + (in_order ? ":bframes=0" : "") +
                               (large ? ":frame-threads=2:rc-lookahead=5" : "") + x265_light_params(light);
    av_dict_set(&options, "x265-params", params.c_str(), 0);
  } else {
    av_dict_set(&options, lossless ? "qp" : "crf", lossless ? "0" : x264_crf, 0);
    av_dict_set(&options, "preset", x264_preset, 0);
    if (large_x264) av_dict_set(&options, "x264-params", "rc-lookahead=5:sync-lookahead=0", 0);
  }
  const int opened = avcodec_open2(enc, codec, &options);
  av_dict_free(&options);
  if (opened < 0) return "動画を符号化できません（" + av_text(opened) + "）";

  out.video = avformat_new_stream(out.format, nullptr);
  avcodec_parameters_from_context(out.video->codecpar, enc);
  // Apple's players take HEVC in MP4 and MOV only under this tag.
  if (codec->id == AV_CODEC_ID_HEVC && (container == "mp4" || container == "mov" || container == "ipod")) {
    out.video->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  }
  out.video->time_base = enc->time_base;
  out.video->avg_frame_rate = enc->framerate;
  out.video->sample_aspect_ratio = enc->sample_aspect_ratio;
  copy_light_side_data(light, out.video);
  out.input_video_base = decoder.stream()->time_base;
  for (const int index : sound_streams) {
    const AVStream* from = in->streams[index];
    AVStream* to = avformat_new_stream(out.format, nullptr);
    SoundOut& sound = out.sound.emplace_back();
    sound.input_index = index;
    sound.input_base = from->time_base;
    sound.stream = to;
    if (holds_sound(out.format->oformat, from->codecpar)) {
      avcodec_parameters_copy(to->codecpar, from->codecpar);
      to->codecpar->codec_tag = 0;
      to->time_base = from->time_base;
    } else {
      sound.converter = std::make_unique<SoundConverter>();
      if (auto why = sound.converter->open(from, usual_sound_encoder(out.format->oformat), out.format, to)) return why;
    }
    // Which language a track speaks and how a player picks it say nothing
    // about a person; a track's title or handler name may, and stays out.
    if (const AVDictionaryEntry* language = av_dict_get(from->metadata, "language", nullptr, 0)) {
      av_dict_set(&to->metadata, "language", language->value, 0);
    }
    to->disposition = from->disposition & sound_dispositions;
  }
  // Nothing of the source's metadata: no place, device or date, no chapters.
  out.format->flags |= AVFMT_FLAG_BITEXACT | AVFMT_FLAG_CUSTOM_IO;
  // Matroska and WebM hold times before zero (an Opus track's encoder delay):
  // shifting every stream to start at zero would move the picture by that
  // much at each copy.
  if (container == "matroska" || webm) out.format->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  out.format->pb = copy_out.open();
  if (const int e = avformat_write_header(out.format, nullptr); e < 0) {
    return "この形式に書き出せません（" + av_text(e) + "）";
  }
  // Each sound track is read back at the times the source gave it.
  if (container == "matroska" || webm) {
    for (SoundOut& sound : out.sound) {
      if (sound.stream->codecpar->initial_padding > 0) sound.read_back = time_read_back(out.format->oformat, sound.stream);
    }
  }
  const AVPixelFormat from = decoder.deep() ? AV_PIX_FMT_BGR48 : AV_PIX_FMT_BGR24;
  out.sws = make_converter(out.size, from, out.size, encoding.pixels, converter_threads(out.size));
  out.bgr_format = from;
  if (!out.sws) return std::string("動画を符号化できません");
  set_colours(out.sws.get(), colour, false);
  out.yuv->format = encoding.pixels;
  out.yuv->width = out.size.width;
  out.yuv->height = out.size.height;
  if (av_frame_get_buffer(out.yuv.get(), 0) < 0) return std::string("動画を符号化できません");
  out.parts = std::make_unique<PictureParts>(colour);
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
    // The encoders give no frame a length; the container's last frame needs one.
    if (packet->duration == 0) packet->duration = out.frame_step;
    av_packet_rescale_ts(packet.get(), out.encoder->time_base, out.video->time_base);
    packet->stream_index = out.video->index;
    if ((e = av_interleaved_write_frame(out.format, packet.get())) < 0) return e;
  }
}

int64_t copy_pts(int64_t last, int64_t pts, int64_t step) {
  if (pts != AV_NOPTS_VALUE && (last == AV_NOPTS_VALUE || pts > last)) return pts;
  return last == AV_NOPTS_VALUE ? 0 : last + step;
}

int write_frame(Output& out, const cv::Mat& image, int64_t pts) {
  if (av_frame_make_writable(out.yuv.get()) < 0) return AVERROR(ENOMEM);
  if (const int e = convert(out.sws.get(), frame_of(image, out.bgr_format).get(), out.yuv.get()); e < 0) return e;
  out.last_pts = copy_pts(out.last_pts, pts, out.frame_step);
  out.yuv->pts = out.last_pts;
  return encode(out, out.yuv.get());
}

bool takes_decoded(const Output& out) {
  return out.yuv->format == AV_PIX_FMT_YUV420P && out.bgr_format == AV_PIX_FMT_BGR24;
}

int write_frame(Output& out, const AVFrame* decoded, const cv::Mat& image, const std::vector<cv::Rect>& changed,
                int64_t pts) {
  if (!takes_decoded(out) || !as_encoded(decoded, out.size)) return AVERROR(EINVAL);
  if (av_frame_make_writable(out.yuv.get()) < 0) return AVERROR(ENOMEM);
  // 4:2:0 in full range (the old JPEG formats) is laid out as in limited range.
  av_image_copy(out.yuv->data, out.yuv->linesize, const_cast<const uint8_t**>(decoded->data), decoded->linesize,
                AV_PIX_FMT_YUV420P, out.size.width, out.size.height);
  if (!changed.empty()) out.parts->to_yuv(image, changed, out.yuv.get());
  out.last_pts = copy_pts(out.last_pts, pts, out.frame_step);
  out.yuv->pts = out.last_pts;
  return encode(out, out.yuv.get());
}

namespace {

int mux_sound(Output& out, SoundOut& sound, AVPacket* packet) {
  packet->stream_index = sound.stream->index;
  packet->pos = -1;
  if (packet->pts != AV_NOPTS_VALUE) packet->pts -= sound.read_back;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts -= sound.read_back;
  // A source whose sound packets repeat a time (AAC in AVI does) would stop
  // the muxer: each comes after the one before.
  if (packet->dts != AV_NOPTS_VALUE && sound.last_dts != AV_NOPTS_VALUE && packet->dts <= sound.last_dts) {
    packet->dts = sound.last_dts + 1;
    if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
  }
  if (packet->dts != AV_NOPTS_VALUE) sound.last_dts = packet->dts;
  return av_interleaved_write_frame(out.format, packet);
}

}  // namespace

int write_sound(Output& out, AVPacket* packet, int input_index) {
  for (SoundOut& sound : out.sound) {
    if (sound.input_index != input_index) continue;
    if (sound.converter) {
      return sound.converter->convert(packet, [&](AVPacket* p) { return mux_sound(out, sound, p); });
    }
    av_packet_rescale_ts(packet, sound.input_base, sound.stream->time_base);
    return mux_sound(out, sound, packet);
  }
  return 0;
}

int finish_sound(Output& out) {
  for (SoundOut& sound : out.sound) {
    if (!sound.converter) continue;
    if (const int e = sound.converter->convert(nullptr, [&](AVPacket* p) { return mux_sound(out, sound, p); }); e < 0) {
      return e;
    }
  }
  return 0;
}

}  // namespace kelvadrin::video
