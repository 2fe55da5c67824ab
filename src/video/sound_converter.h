#pragma once
// Internal to the videos: a sound stream that the copy's container cannot
// hold as it is (PCM or FLAC in MP4, AAC in WebM, Opus in AVI, MP3 in M4V),
// decoded and encoded again in the container's usual codec. Called on the
// writing thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include "ffmpeg_support.h"

namespace kelvadrin::video {

// Whether `container` holds the sound `par` describes as it is.
bool holds_sound(const AVOutputFormat* container, const AVCodecParameters* par);

// The encoder whose sound `container` holds as phones and players expect:
// AAC in MP4, MOV and M4V, Opus in WebM, PCM in AVI.
const char* usual_sound_encoder(const AVOutputFormat* container);

class SoundConverter {
 public:
  SoundConverter() = default;
  ~SoundConverter();
  SoundConverter(const SoundConverter&) = delete;
  SoundConverter& operator=(const SoundConverter&) = delete;

  // Opens the decoder of `from` and the encoder `encoder_name` for `out`,
  // and describes `to` (its codec and time base) by the encoder. The
  // Japanese reason when it cannot.
  std::optional<std::string> open(const AVStream* from, const char* encoder_name, const AVFormatContext* out,
                                  AVStream* to);

  // Sends one packet of the source (null: the end, which drains everything)
  // and gives each encoded packet, in `to`'s time base, to `put`. FFmpeg's
  // error code, or 0; what `put` returns when it fails.
  int convert(const AVPacket* packet, const std::function<int(AVPacket*)>& put);

 private:
  int encode(const AVFrame* frame, const std::function<int(AVPacket*)>& put);
  // Encodes whole frames from the queue of samples; with `all`, what is left too.
  int drain(bool all, const std::function<int(AVPacket*)>& put);

  AVRational source_base_{1, 1};
  AVStream* to_ = nullptr;
  Codec decoder_;
  Codec encoder_;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* samples_ = nullptr;
  Frame decoded_{av_frame_alloc()};
  int frame_size_ = 1024;       // samples the encoder takes at once
  int64_t next_pts_ = AV_NOPTS_VALUE;  // of the next encoded frame, in samples
};

}  // namespace kelvadrin::video
