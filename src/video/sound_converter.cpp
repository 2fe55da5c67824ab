/*
 * Turns one stream's sound into another encoding, and tells whether a container can take a
 * stream's sound as it is. open must succeed first; convert then gets each packet in turn and at
 * last a null one, which empties the decoder, resampler, sample queue and encoder in that order.
 * Decoded frames are resampled into the queue, drain cuts the queue into frames of the encoder's
 * size, and encode passes the finished packets to the caller's `put`. next_pts_ ties the steps
 * together: set from the first decoded frame, it then advances by the samples sent. open reports
 * failure as a text for the user, the other steps as negative FFmpeg codes.
 */
#include "sound_converter.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace kelvadrin::video {
namespace {

// A sound stream's bit rate when encoded again: as much as phones give a
// stereo track (AAC 192 kb/s, Opus 128 kb/s), per channel.
constexpr int64_t aac_bits_per_channel = 96000;
constexpr int64_t opus_bits_per_channel = 64000;

bool supports_rate(const AVCodec* codec, int rate) {
  // A null list means that the encoder states no limit, not that it takes nothing; a list that
  // exists ends with 0.
  if (codec->supported_samplerates == nullptr) return true;
  for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
    if (*r == rate) return true;
  }
  return false;
}

bool supports_layout(const AVCodec* codec, const AVChannelLayout& layout) {
  if (codec->ch_layouts == nullptr) return true;
  // The list ends with an empty layout, one of no channels.
  for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels != 0; ++l) {
    // 0 means equal; a difference (1) and an error (negative) both count as no match.
    if (av_channel_layout_compare(l, &layout) == 0) return true;
  }
  return false;
}

// A layout that names no channels, only their count (PCM in Matroska, as
// Chrome's recorder writes it), is taken as the usual one for that count.
void name_channels(AVChannelLayout& layout) {
  if (layout.order != AV_CHANNEL_ORDER_UNSPEC || layout.nb_channels <= 0) return;
  // The count is kept aside because uninit clears the layout. Two unnamed channels become stereo.
  const int channels = layout.nb_channels;
  av_channel_layout_uninit(&layout);
  av_channel_layout_default(&layout, channels);
}

}  // namespace

bool holds_sound(const AVOutputFormat* container, const AVCodecParameters* par) {
  // 1 is a clear yes. 0 is a no and a negative answer means the muxer cannot tell; both are
  // refused.
  if (avformat_query_codec(container, par->codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
  // The muxer's own checks as well (FLAC and Opus in MOV are only for the
  // experimental): a header set up for this stream alone.
  AVFormatContext* probe = nullptr;
  if (avformat_alloc_output_context2(&probe, container, nullptr, nullptr) < 0 || probe == nullptr) return false;
  bool held = false;
  if (AVStream* stream = avformat_new_stream(probe, nullptr);
      stream != nullptr && avcodec_parameters_copy(stream->codecpar, par) >= 0) {
    // The tag belongs to the source's container and may be refused by this one; 0 lets the muxer
    // choose its own.
    stream->codecpar->codec_tag = 0;
    stream->time_base = {1, std::max(1, par->sample_rate)};
    // The muxer needs somewhere to write; a buffer in memory keeps the trial off the disk.
    if (avio_open_dyn_buf(&probe->pb) >= 0) {
      // Success is 0 or 1, depending on how much the muxer could set up already, so only negative
      // values are failures.
      held = avformat_init_output(probe, nullptr) >= 0;
      uint8_t* bytes = nullptr;
      // Closing frees the I/O context and hands over its buffer, which is then ours to free. The
      // context still points to what was closed, hence the null before it is freed itself.
      avio_close_dyn_buf(probe->pb, &bytes);
      av_free(bytes);
      probe->pb = nullptr;
    }
  }
  avformat_free_context(probe);
  return held;
}

const char* usual_sound_encoder(const AVOutputFormat* container) {
  const std::string name = container->name;
  if (name == "webm" || name == "matroska") return "libopus";
  if (name == "avi") return "pcm_s16le";
  // All other containers, MP4 and MOV among them, get AAC.
  return "aac";
}

SoundConverter::~SoundConverter() {
  // Both are plain pointers from FFmpeg, each with its own function to free it.
  swr_free(&resampler_);
  if (samples_ != nullptr) av_audio_fifo_free(samples_);
}

std::optional<std::string> SoundConverter::open(const AVStream* from, const char* encoder_name,
                                                const AVFormatContext* out, AVStream* to) {
  const std::string shown = avcodec_get_name(from->codecpar->codec_id);
  const AVCodec* decoding = avcodec_find_decoder(from->codecpar->codec_id);
  if (decoding == nullptr) return "この動画の音声（" + shown + "）は読み込めません（デコーダーがありません）";
  decoder_.reset(avcodec_alloc_context3(decoding));
  if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), from->codecpar) < 0) {
    return "この動画の音声（" + shown + "）は読み込めません";
  }
  // Packets carry times in the source stream's units; the decoder needs them to correct a
  // timestamp when it trims samples from a frame.
  decoder_->pkt_timebase = from->time_base;
  name_channels(decoder_->ch_layout);
  if (const int e = avcodec_open2(decoder_.get(), decoding, nullptr); e < 0) {
    return "この動画の音声（" + shown + "）は読み込めません（" + av_text(e) + "）";
  }
  const AVCodec* encoding = avcodec_find_encoder_by_name(encoder_name);
  if (encoding == nullptr) return std::string("この環境には音声を ") + encoder_name + " で書き出すエンコーダーがありません";
  encoder_.reset(avcodec_alloc_context3(encoding));
  AVCodecContext* enc = encoder_.get();
  const AVCodecParameters* par = from->codecpar;
  // The source's rate and channels where the encoder takes them; else 48 kHz, stereo.
  enc->sample_rate = par->sample_rate > 0 && supports_rate(encoding, par->sample_rate) ? par->sample_rate : 48000;
  // Read from the opened decoder rather than from `par`, so that the names given above and what
  // the decoder found on opening count.
  const AVChannelLayout& channels = decoder_->ch_layout;
  if (channels.nb_channels > 0 && channels.order != AV_CHANNEL_ORDER_UNSPEC && supports_layout(encoding, channels)) {
    av_channel_layout_copy(&enc->ch_layout, &channels);
  } else {
    // Mono stays mono; six channels the encoder cannot take become two, and an unknown count of 0
    // becomes one.
    av_channel_layout_default(&enc->ch_layout, std::clamp(channels.nb_channels, 1, 2));
  }
  // The encoder's first listed format will do, since the resampler converts whatever the decoder
  // gives.
  enc->sample_fmt = encoding->sample_fmts != nullptr ? encoding->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // One tick is one sample, which lets next_pts_ grow by sample counts.
  enc->time_base = {1, enc->sample_rate};
  if (encoding->id == AV_CODEC_ID_AAC) enc->bit_rate = aac_bits_per_channel * enc->ch_layout.nb_channels;
  if (encoding->id == AV_CODEC_ID_OPUS) enc->bit_rate = opus_bits_per_channel * enc->ch_layout.nb_channels;
  enc->flags |= AV_CODEC_FLAG_BITEXACT;
  // Such containers keep the codec's setup data in their header, not in the packets. The flag must
  // be set before the encoder is opened, when that data is made.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int e = avcodec_open2(enc, encoding, nullptr); e < 0) {
    return "この動画の音声（" + shown + "）を書き出せません（" + av_text(e) + "）";
  }
  // An encoder with a fixed frame size must get exactly that many samples at a time; for others
  // frame_size_ keeps its initial value and is just the size of our pieces.
  if (enc->frame_size > 0 && !(encoding->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) frame_size_ = enc->frame_size;
  // Four frames are a starting size: the queue grows when more is written.
  samples_ = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, frame_size_ * 4);
  // Left unconfigured here: the first swr_convert_frame sets it up from the frames it is given.
  resampler_ = swr_alloc();
  if (samples_ == nullptr || resampler_ == nullptr || avcodec_parameters_from_context(to->codecpar, enc) < 0) {
    return std::string("動画の音声を書き出せません（メモリ不足）");
  }
  to->time_base = enc->time_base;
  source_base_ = from->time_base;
  // Kept for encode, which reads the time base at each packet because the muxer may change it when
  // the header is written. The stream must outlive the conversions.
  to_ = to;
  return std::nullopt;
}

int SoundConverter::encode(const AVFrame* frame, const std::function<int(AVPacket*)>& put) {
  // A null frame tells the encoder that the sound has ended, and the loop then collects all it
  // held back.
  int e = avcodec_send_frame(encoder_.get(), frame);
  if (e < 0) return e;
  Packet packet(av_packet_alloc());
  for (;;) {
    e = avcodec_receive_packet(encoder_.get(), packet.get());
    // Wanting more input and being finished are both normal ends here.
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
    if (e < 0) return e;
    // From samples to the stream's ticks: 960 at 48 kHz is 20 in milliseconds.
    av_packet_rescale_ts(packet.get(), encoder_->time_base, to_->time_base);
    if ((e = put(packet.get())) < 0) return e;
    av_packet_unref(packet.get());
  }
}

int SoundConverter::drain(bool all, const std::function<int(AVPacket*)>& put) {
  AVCodecContext* enc = encoder_.get();
  for (;;) {
    const int queued = av_audio_fifo_size(samples_);
    // With frames of 1024, 2500 queued samples give two frames and leave 452 for the next call;
    // with `all` those go out too.
    if (queued == 0 || (!all && queued < frame_size_)) return 0;
    const Frame frame(av_frame_alloc());
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    // The last frame may be shorter where the encoder takes that; else it is
    // filled with silence.
    const bool short_last = (enc->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) != 0;
    const int take = std::min(queued, frame_size_);
    frame->nb_samples = short_last ? take : frame_size_;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return AVERROR(ENOMEM);
    if (frame->nb_samples > take) {
      // Silence fills the whole frame first and the read then overwrites its start, so only the
      // missing end stays silent.
      av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, enc->ch_layout.nb_channels, enc->sample_fmt);
    }
    if (av_audio_fifo_read(samples_, reinterpret_cast<void**>(frame->extended_data), take) < take) return AVERROR_BUG;
    frame->pts = next_pts_;
    // Padding counts as well, so the times follow what the encoder was given.
    next_pts_ += frame->nb_samples;
    if (const int e = encode(frame.get(), put); e < 0) return e;
  }
}

int SoundConverter::convert(const AVPacket* packet, const std::function<int(AVPacket*)>& put) {
  // A null packet means the end of the stream and puts the decoder into draining.
  AVCodecContext* enc = encoder_.get();
  // A damaged packet is left out, as a player would.
  avcodec_send_packet(decoder_.get(), packet);
  // Resamples one frame into the queue; a null `in` fetches what the resampler still holds. `out`
  // names only the wanted format, and swr_convert_frame allocates its samples.
  auto resample = [&](const AVFrame* in) {
    const Frame out(av_frame_alloc());
    out->format = enc->sample_fmt;
    out->sample_rate = enc->sample_rate;
    av_channel_layout_copy(&out->ch_layout, &enc->ch_layout);
    int e = swr_convert_frame(resampler_, out.get(), in);
    // The source changed its rate or channels: the resampler learns them again.
    if (e == AVERROR_INPUT_CHANGED && in != nullptr) {
      swr_close(resampler_);
      // The same frame is tried again after the new setup, so it is not lost.
      if ((e = swr_config_frame(resampler_, out.get(), in)) >= 0) e = swr_convert_frame(resampler_, out.get(), in);
    }
    if (e < 0) return e;
    if (out->nb_samples > 0 &&
        av_audio_fifo_write(samples_, reinterpret_cast<void**>(out->extended_data), out->nb_samples) < out->nb_samples) {
      return AVERROR(ENOMEM);
    }
    return 0;
  };
  for (;;) {
    // One packet may give several frames, or none yet.
    const int e = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
    if (e < 0) return 0;  // undecodable: left out
    name_channels(decoded_->ch_layout);
    // The copy's sound starts where the source's does.
    if (next_pts_ == AV_NOPTS_VALUE) {
      const int64_t at = decoded_->best_effort_timestamp;
      // From the source's ticks to samples: 500 ms at 48 kHz is 24000. Later timestamps are not
      // read; from here on the sample count sets the time.
      next_pts_ = at == AV_NOPTS_VALUE ? 0 : av_rescale_q(at, source_base_, enc->time_base);
    }
    const int r = resample(decoded_.get());
    av_frame_unref(decoded_.get());
    if (r < 0) return r;
    // Draining after each frame keeps less than one encoder frame queued between calls.
    if (const int d = drain(false, put); d < 0) return d;
  }
  if (packet != nullptr) return 0;
  // The end: what the resampler holds, the last samples, and the encoder's delay.
  if (next_pts_ == AV_NOPTS_VALUE) return 0;  // no sound was ever decoded
  if (swr_is_initialized(resampler_)) {
    // This must come before the last drain, since it adds its samples to the queue.
    if (const int r = resample(nullptr); r < 0) return r;
  }
  if (const int d = drain(true, put); d < 0) return d;
  // The encoder takes no more frames after this, so a converter serves a single stream, once.
  return encode(nullptr, put);
}

}  // namespace kelvadrin::video
