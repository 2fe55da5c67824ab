/*
 * Makes video clips with a face moving across them, reads clips back into pictures and properties,
 * and runs the face-hiding code on a clip. make_clip draws each frame upright, squeezes and turns
 * it as the clip's pixel shape and rotation ask, and encodes it with its sound through FFmpeg; it
 * returns the upright pictures as they were before that. read_clip goes the other way, decoding
 * and turning each frame as a player would, but leaves the pixels squeezed, so to_stored is needed
 * to find a shown rectangle in its frames. copy_clip joins hide_faces_in_video to read_clip, and
 * mean_difference compares two pictures.
 */
#include "video_files.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "image_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace kelvadrin::testing {
namespace {

// FFmpeg calls report failure as a negative number, so zero and positive results pass; a failure
// becomes an exception carrying FFmpeg's own text.
void check(int e, const char* what) {
  if (e < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// One frame in does not mean one packet out: an encoder may hold frames back and later give
// several packets at once, hence the loop. A null `frame` tells the encoder that no more will come
// and brings out what it still holds; after that it takes no more frames.
void write_packets(AVCodecContext* enc, AVFrame* frame, AVFormatContext* out, AVStream* stream) {
  check(avcodec_send_frame(enc, frame), "send frame");
  AVPacket* packet = av_packet_alloc();
  while (avcodec_receive_packet(enc, packet) >= 0) {
    // A frame's length, as cameras note it: without it the last frame has none.
    if (packet->duration == 0 && enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      // One frame counted in the encoder's ticks: at 30 frames a second with a time base of 1/30
      // this is 1.
      packet->duration = av_rescale_q(1, av_inv_q(enc->framerate), enc->time_base);
    }
    // The muxer may have chosen another time base for the stream when the header was written, so
    // times are converted here and not assumed equal.
    av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The muxer takes over the packet's data and leaves the packet blank, so the same one serves
    // the next round.
    check(av_interleaved_write_frame(out, packet), "write");
  }
  av_packet_free(&packet);
}

cv::Mat turn_back(const cv::Mat& upright, int rotation) {
  // Stored so that a player turning it `rotation` degrees clockwise shows it upright.
  cv::Mat out;
  switch (rotation) {
    case 90: cv::rotate(upright, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case 180: cv::rotate(upright, out, cv::ROTATE_180); break;
    case 270: cv::rotate(upright, out, cv::ROTATE_90_CLOCKWISE); break;
    default: out = upright.clone();
  }
  return out;
}

// swscale's coefficients for a matrix as FFmpeg numbers it.
int sws_matrix(int matrix) {
  // make_clip and read_clip both choose their coefficients here, so a matrix number that survives
  // in the file is undone with the same figures. Unspecified and unlisted matrices count as
  // BT.601.
  switch (matrix) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    default: return SWS_CS_ITU601;
  }
}

// A BGR picture in rows laid out as swscale writes them: rows a multiple of
// 64 bytes apart and a spare row after the last (its vector code writes whole
// blocks past a row's end).
cv::Mat bgr_for_swscale(int width, int height) {
  // Rounded up to a multiple of 64: a width of 100 needs 300 bytes and gets 320.
  const int stride = (width * 3 + 63) / 64 * 64;
  cv::Mat storage(height + 1, stride, CV_8U);
  // The result is a view without the padding, and it keeps `storage` alive by sharing it. Its rows
  // are not contiguous, so callers must go by `step` and not by width * 3.
  return storage(cv::Rect(0, 0, width * 3, height)).reshape(3);
}

// One frame of sound: a 440 Hz sine from sample `start`, in any sample format.
void fill_sine(AVFrame* f, int64_t start) {
  // `start` counts from the beginning of the track, which keeps the wave unbroken from one frame
  // to the next.
  const auto format = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int channels = f->ch_layout.nb_channels;
  for (int s = 0; s < f->nb_samples; ++s) {
    const double v = 0.3 * std::sin(2 * M_PI * 440 * static_cast<double>(start + s) / f->sample_rate);
    for (int c = 0; c < channels; ++c) {
      const int plane = planar ? c : 0;
      // Planar formats keep each channel in a plane of its own; packed ones interleave them in
      // plane 0, so in stereo sample 5 of channel 1 is at 11.
      const int at = planar ? s : s * channels + c;
      // Reducing the format to its packed form lets one case serve both layouts. A format not
      // listed, such as unsigned 8-bit, throws.
      switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(f->data[plane])[at] = static_cast<float>(v); break;
        case AV_SAMPLE_FMT_DBL: reinterpret_cast<double*>(f->data[plane])[at] = v; break;
        case AV_SAMPLE_FMT_S32:
          reinterpret_cast<int32_t*>(f->data[plane])[at] = static_cast<int32_t>(v * 2147483647.0);
          break;
        case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(f->data[plane])[at] = static_cast<int16_t>(v * 32767); break;
        default: throw std::runtime_error("sample format of the test's sound");
      }
    }
  }
}

// One sound track while it is being written. Nothing here frees itself: make_clip frees `enc` and
// `frame` at its end, while `stream` belongs to the output context. `samples_done` is also the
// next frame's timestamp, as the encoder's time base is one sample.
struct SoundOut {
  AVCodecContext* enc = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  int64_t samples_done = 0;
};

// Adds a sound stream to `out` and opens its encoder. It has to run before the container's header
// is written, since the header describes the streams.
SoundOut open_sound(AVFormatContext* out, const SoundTrack& t, bool webm) {
  const std::string name = !t.codec.empty() ? t.codec : webm ? "libopus" : "aac";
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) throw std::runtime_error("no encoder " + name);
  SoundOut s;
  s.enc = avcodec_alloc_context3(codec);
  s.enc->sample_rate = t.sample_rate;
  // The list ends with a zero, and a null list states no limits. A rate the encoder lacks, such as
  // 44100 Hz for Opus, gives way to the first one listed, so later code must use the encoder's
  // rate and not the track's.
  if (codec->supported_samplerates != nullptr) {
    bool supported = false;
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) supported = supported || *r == t.sample_rate;
    if (!supported) s.enc->sample_rate = codec->supported_samplerates[0];
  }
  s.enc->sample_fmt = codec->sample_fmts[0];
  av_channel_layout_default(&s.enc->ch_layout, t.channels);
  s.enc->bit_rate = 64000;
  s.enc->time_base = {1, s.enc->sample_rate};
  // Containers such as MP4 keep the codec's setup data in their header and not in the packets. The
  // encoder must know this before it is opened.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(s.enc, codec, nullptr), "open sound encoder");
  s.stream = avformat_new_stream(out, nullptr);
  // Copied only after opening, when the encoder has filled in its setup data.
  avcodec_parameters_from_context(s.stream->codecpar, s.enc);
  s.stream->time_base = s.enc->time_base;
  if (!t.language.empty()) av_dict_set(&s.stream->metadata, "language", t.language.c_str(), 0);
  if (!t.title.empty()) av_dict_set(&s.stream->metadata, "title", t.title.c_str(), 0);
  if (t.default_track) s.stream->disposition |= AV_DISPOSITION_DEFAULT;
  s.frame = av_frame_alloc();
  s.frame->format = s.enc->sample_fmt;
  // A frame size of 0 means the encoder takes any number of samples, as PCM does; 1024 is used
  // then.
  s.frame->nb_samples = s.enc->frame_size > 0 ? s.enc->frame_size : 1024;
  av_channel_layout_copy(&s.frame->ch_layout, &s.enc->ch_layout);
  s.frame->sample_rate = s.enc->sample_rate;
  check(av_frame_get_buffer(s.frame, 0), "sound frame");
  return s;
}

}  // namespace

// The size of the encoded picture. The shown size is only ever shrunk, along one side: 640 x 480
// with 4:3 pixels is stored as 480 x 480, and with 3:4 pixels as 640 x 360. A quarter turn then
// swaps the sides.
cv::Size stored_size(const ClipMaking& m) {
  int w = m.width, h = m.height;
  if (m.sar_num > m.sar_den) w = w * m.sar_den / m.sar_num;
  if (m.sar_num < m.sar_den) h = h * m.sar_num / m.sar_den;
  const bool sideways = m.rotation == 90 || m.rotation == 270;
  return sideways ? cv::Size(h, w) : cv::Size(w, h);
}

// Scales a rectangle of the shown picture to the frames read_clip returns, which are turned
// upright but still squeezed. For a sideways clip the stored height is therefore the upright
// width. With 640 shown and 480 stored across, x = 100 becomes 75.
cv::Rect to_stored(const ClipMaking& m, const cv::Rect& shown) {
  const bool sideways = m.rotation == 90 || m.rotation == 270;
  const cv::Size stored = stored_size(m);
  const double sx = static_cast<double>(sideways ? stored.height : stored.width) / m.width;
  const double sy = static_cast<double>(sideways ? stored.width : stored.height) / m.height;
  return {cvRound(shown.x * sx), cvRound(shown.y * sy), cvRound(shown.width * sx), cvRound(shown.height * sy)};
}

// Where the face is in frame `i`: a square that slides from the left edge in the first frame to
// the right edge in the last. At 640 x 480 its side is 192 and its travel 448, so in a clip of 10
// frames x is 0, then 49, and 448 at the end. A single frame stays at 0, which also avoids
// dividing by zero.
cv::Rect clip_face(const ClipMaking& m, int i) {
  const int side = std::min(m.width, m.height) * 2 / 5;
  const int travel = m.width - side;
  const int x = m.frames > 1 ? travel * i / (m.frames - 1) : 0;
  return {x, (m.height - side) / 2, side, side};
}

// The photo is read and cropped on the first call and kept for the rest of the program. Callers
// share that one picture, so it must not be drawn on; the clone lets the full photo go.
const cv::Mat& clip_face_patch() {
  static const cv::Mat face = [] {
    const cv::Mat astronaut = imread_unicode(fixture("astronaut.png"));
    // The face of the fixture, about its middle third.
    return astronaut(cv::Rect(astronaut.cols * 33 / 100, astronaut.rows * 5 / 100, astronaut.cols * 36 / 100,
                              astronaut.rows * 40 / 100))
        .clone();
  }();
  return face;
}

// Writes the clip to `path` and returns its frames, upright and at full shown size, before
// squeezing and encoding. Streams, side data and tags are set up before the header, packets
// follow, and the encoders are emptied before the trailer.
std::vector<cv::Mat> make_clip(const fs::path& path, const ClipMaking& m) {
  av_log_set_level(AV_LOG_QUIET);  // the encoders' banners
  fs::create_directories(path.parent_path());
  const cv::Mat& face = clip_face_patch();
  AVFormatContext* out = nullptr;
  // Without a container name FFmpeg chooses one from the path's extension.
  check(avformat_alloc_output_context2(&out, nullptr, m.container.empty() ? nullptr : m.container.c_str(), path.c_str()),
        "output");
  const bool webm = std::string(out->oformat->name) == "webm";
  const std::string encoder = !m.video_encoder.empty() ? m.video_encoder : webm ? "libvpx-vp9" : "libx264";
  const AVCodec* vcodec = avcodec_find_encoder_by_name(encoder.c_str());
  AVCodecContext* venc = avcodec_alloc_context3(vcodec);
  const cv::Size stored = stored_size(m);
  venc->width = stored.width;
  venc->height = stored.height;
  venc->pix_fmt = m.pixel_format.empty() ? AV_PIX_FMT_YUV420P : av_get_pix_fmt(m.pixel_format.c_str());
  // One tick is one frame, so a frame's timestamp is simply its number.
  venc->time_base = {1, m.fps};
  venc->framerate = {m.fps, 1};
  venc->gop_size = 10;
  venc->thread_count = m.threads;
  // Zero leaves the encoder's own default, which may still use B-frames.
  if (m.b_frames > 0) venc->max_b_frames = m.b_frames;
  venc->sample_aspect_ratio = {m.sar_num, m.sar_den};
  venc->color_primaries = static_cast<AVColorPrimaries>(m.colour.primaries);
  venc->color_trc = static_cast<AVColorTransferCharacteristic>(m.colour.transfer);
  venc->colorspace = static_cast<AVColorSpace>(m.colour.matrix);
  venc->color_range = static_cast<AVColorRange>(m.colour.range);
  if (out->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* vopts = nullptr;
  if (encoder == "libvpx-vp9") {
    av_dict_set(&vopts, "deadline", "realtime", 0);
    av_dict_set(&vopts, "crf", "18", 0);
  } else {
    av_dict_set(&vopts, "preset", m.preset, 0);
    av_dict_set(&vopts, "crf", m.crf, 0);
    // BT.2020's primaries and D65, a display of 1000 cd/m², as make_clip's hdr10 puts them in the container.
    const std::string x265 = std::string("log-level=none") +
                             (m.hdr10_in_stream ? ":master-display=G(8500,39850)B(6550,2300)R(35400,14600)"
                                                  "WP(15635,16450)L(10000000,50):max-cll=800,400"
                                                : "");
    // These values go into the HEVC stream itself, while `hdr10` below puts them in the container,
    // so a clip can have either or both. x265 wants green, blue, red, and luminance in steps of
    // 0.0001 cd/m²: 10000000 is 1000.
    if (encoder == "libx265") av_dict_set(&vopts, "x265-params", x265.c_str(), 0);
  }
  // Options the encoder does not know stay in the dictionary and do not fail the call.
  check(avcodec_open2(venc, vcodec, &vopts), "open video encoder");
  av_dict_free(&vopts);
  AVStream* vs = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(vs->codecpar, venc);
  vs->time_base = venc->time_base;
  vs->sample_aspect_ratio = venc->sample_aspect_ratio;
  if (m.hdr10) {
    auto* display = reinterpret_cast<AVMasteringDisplayMetadata*>(
        av_stream_new_side_data(vs, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)));
    // BT.2020's primaries and D65, a display of 1000 cd/m².
    const int xy[4][2] = {{35400, 14600}, {8500, 39850}, {6550, 2300}, {15635, 16450}};
    for (int c = 0; c < 3; ++c) {
      // Chromaticities are fractions of 50000: red's x is 35400 / 50000 = 0.708.
      display->display_primaries[c][0] = {xy[c][0], 50000};
      display->display_primaries[c][1] = {xy[c][1], 50000};
    }
    display->white_point[0] = {xy[3][0], 50000};
    display->white_point[1] = {xy[3][1], 50000};
    display->max_luminance = {1000, 1};
    display->min_luminance = {50, 10000};
    // Readers, read_clip among them, go by these flags and ignore the values without them.
    display->has_primaries = display->has_luminance = 1;
    auto* light = reinterpret_cast<AVContentLightMetadata*>(
        av_stream_new_side_data(vs, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)));
    light->MaxCLL = 800;
    light->MaxFALL = 400;
  }
  if (m.rotation != 0) {
    auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    // The setter takes a clockwise angle, but the getter used in read_clip returns a
    // counterclockwise one, hence the minus sign there.
    av_display_rotation_set(matrix, m.rotation);
  }

  std::vector<SoundTrack> tracks = m.sound_tracks;
  // Listed tracks win over the plain `sound` switch, which adds one track with the default
  // settings.
  if (tracks.empty() && m.sound) tracks.push_back({});
  std::vector<SoundOut> sounds;
  for (const SoundTrack& t : tracks) sounds.push_back(open_sound(out, t, webm));
  if (m.metadata) {
    av_dict_set(&out->metadata, "location", "+35.6581+139.7414/", 0);
    av_dict_set(&out->metadata, "title", "運動会 2026", 0);
    av_dict_set(&out->metadata, "creation_time", "2026-10-10T09:30:00Z", 0);
    av_dict_set(&vs->metadata, "handler_name", "Phone Camera", 0);
  }
  check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
  AVDictionary* muxer_opts = nullptr;
  if (m.live) av_dict_set(&muxer_opts, "live", "1", 0);
  // The index is complete only at the end, so the muxer moves it to the front while writing the
  // trailer.
  if (m.index_first) av_dict_set(&muxer_opts, "movflags", "+faststart", 0);
  check(avformat_write_header(out, &muxer_opts), "header");
  av_dict_free(&muxer_opts);

  std::vector<cv::Mat> shown;
  AVFrame* vf = av_frame_alloc();
  vf->format = venc->pix_fmt;
  vf->width = venc->width;
  vf->height = venc->height;
  check(av_frame_get_buffer(vf, 0), "frame");
  SwsContext* sws = sws_getContext(venc->width, venc->height, AV_PIX_FMT_BGR24, venc->width, venc->height,
                                   venc->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int* coefficients = sws_getCoefficients(sws_matrix(m.colour.matrix));
  // The BGR side is full range; the encoded side is full only when the clip asks for JPEG range. 1
  // << 16 is 1.0 in fixed point, leaving contrast and saturation unchanged.
  sws_setColorspaceDetails(sws, coefficients, 1, coefficients, m.colour.range == AVCOL_RANGE_JPEG ? 1 : 0, 0,
                           1 << 16, 1 << 16);
  const bool sideways = m.rotation == 90 || m.rotation == 270;
  // The stored size before the turn: a 640 x 480 clip turned by 90 is stored as 480 x 640 but
  // squeezed, if at all, as 640 x 480.
  const cv::Size upright_stored = sideways ? cv::Size(stored.height, stored.width) : stored;
  for (int i = 0; i < m.frames; ++i) {
    // A caller's own picture comes first, then noise, then a flat colour. The noise is seeded by
    // frame number, so frames differ from each other but not from run to run.
    cv::Mat upright = m.picture ? m.picture(i)
                      : m.noisy ? noise_image(m.width, m.height, static_cast<unsigned>(i) + 1)
                                : cv::Mat(m.height, m.width, CV_8UC3, cv::Scalar(90, 120, 150));
    const cv::Rect at = clip_face(m, i);
    if (at.width >= 2 && !m.picture) {
      cv::Mat scaled;
      cv::resize(face, scaled, at.size(), 0, 0, cv::INTER_AREA);
      scaled.copyTo(upright(at));
    }
    shown.push_back(upright);
    cv::Mat squeezed = upright;
    // `squeezed` starts out sharing pixels with the picture just kept in `shown`. As the sizes
    // differ here, resize gives it a buffer of its own and the kept picture stays whole.
    if (upright_stored != upright.size()) cv::resize(upright, squeezed, upright_stored, 0, 0, cv::INTER_AREA);
    const cv::Mat turned = turn_back(squeezed, m.rotation);
    // Read by swscale in whole blocks too: rows laid out as it reads them.
    cv::Mat laid_out = bgr_for_swscale(turned.cols, turned.rows);
    turned.copyTo(laid_out);
    // The encoder may still hold the previous picture's buffer; this gives the frame a new one in
    // that case, so that queued pictures are not overwritten.
    check(av_frame_make_writable(vf), "writable");
    const uint8_t* planes[4] = {laid_out.data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(laid_out.step), 0, 0, 0};
    sws_scale(sws, planes, strides, 0, laid_out.rows, vf->data, vf->linesize);
    vf->pts = i;
    write_packets(venc, vf, out, vs);
    // The sound up to the end of this frame.
    for (SoundOut& s : sounds) {
      // Compares samples / rate with (i + 1) / fps by cross-multiplying, which avoids rounding. At
      // 30 fps and 48000 Hz with 1024 samples a frame, the first picture gets two sound frames:
      // 30720 is below 48000, 61440 is not.
      while (s.samples_done * m.fps < static_cast<int64_t>(i + 1) * s.enc->sample_rate) {
        check(av_frame_make_writable(s.frame), "writable");
        fill_sine(s.frame, s.samples_done);
        s.frame->pts = s.samples_done;
        s.samples_done += s.frame->nb_samples;
        write_packets(s.enc, s.frame, out, s.stream);
      }
    }
  }
  // Brings out the frames the encoders still hold; without this the end of the clip would be
  // missing.
  write_packets(venc, nullptr, out, vs);
  for (SoundOut& s : sounds) write_packets(s.enc, nullptr, out, s.stream);
  check(av_write_trailer(out), "trailer");
  avio_closep(&out->pb);
  sws_freeContext(sws);
  av_frame_free(&vf);
  for (SoundOut& s : sounds) {
    av_frame_free(&s.frame);
    avcodec_free_context(&s.enc);
  }
  avcodec_free_context(&venc);
  avformat_free_context(out);
  return shown;
}

// Does not throw for a file FFmpeg cannot open or understand: `readable` then stays false. A file
// without video comes back readable, with its tags and sound streams but no frames.
ClipContents read_clip(const fs::path& path) {
  ClipContents c;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return c;
  if (avformat_find_stream_info(in, nullptr) < 0) {
    avformat_close_input(&in);
    return c;
  }
  c.readable = true;
  c.format = in->iformat->name;
  // FFmpeg gives the container's duration in millionths of a second.
  if (in->duration != AV_NOPTS_VALUE) c.duration = static_cast<double>(in->duration) / AV_TIME_BASE;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(in->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) c.metadata.push_back(std::string(e->key) + "=" + e->value);
  const int vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* st = in->streams[i];
    e = nullptr;
    while ((e = av_dict_get(st->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
      c.metadata.push_back(std::string(e->key) + "=" + e->value);
    }
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      ++c.sound_streams;
      SoundContents s;
      s.codec = avcodec_get_name(st->codecpar->codec_id);
      if (const AVDictionaryEntry* l = av_dict_get(st->metadata, "language", nullptr, 0)) s.language = l->value;
      if (const AVDictionaryEntry* t = av_dict_get(st->metadata, "title", nullptr, 0)) s.title = t->value;
      s.disposition = st->disposition;
      s.channels = st->codecpar->ch_layout.nb_channels;
      char layout[64] = {};
      av_channel_layout_describe(&st->codecpar->ch_layout, layout, sizeof layout);
      s.layout = layout;
      // Kept in stream order, which `audio_index` below relies on.
      c.sounds.push_back(s);
    }
  }
  if (vi < 0) {
    avformat_close_input(&in);
    return c;
  }
  AVStream* vs = in->streams[vi];
  c.video_codec = avcodec_get_name(vs->codecpar->codec_id);
  c.coded = cv::Size(vs->codecpar->width, vs->codecpar->height);
  c.nb_frames = vs->nb_frames;
  const AVRational sar = av_guess_sample_aspect_ratio(in, vs, nullptr);
  c.sar_num = sar.num;
  c.sar_den = sar.den;
  if (const auto* display = reinterpret_cast<const AVMasteringDisplayMetadata*>(
          av_stream_get_side_data(vs, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr));
      display != nullptr && display->has_luminance) {
    // This and `max_cll` come from the container; the `frame_` values are taken from the first
    // decoded frame, which can also carry what the video stream itself says.
    c.max_luminance = static_cast<int>(std::lround(av_q2d(display->max_luminance)));
  }
  if (const auto* light = reinterpret_cast<const AVContentLightMetadata*>(
          av_stream_get_side_data(vs, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr))) {
    c.max_cll = static_cast<int>(light->MaxCLL);
  }
  if (const uint8_t* matrix = av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    // The getter returns -180 to 180 counterclockwise. A clip turned by 270 reads as 90, which
    // becomes -90 + 360 = 270; one turned by 90 becomes 450 and then 90.
    c.rotation = static_cast<int>(std::lround(-av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)) + 360)) % 360;
  }
  const AVCodec* codec = avcodec_find_decoder(vs->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, vs->codecpar);
  avcodec_open2(dec, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    // As players do, a frame that fails (a file cut short) is passed over and
    // the frames after it are still taken.
    for (int failed = 0;;) {
      if (const int e = avcodec_receive_frame(dec, frame); e < 0) {
        // EAGAIN means the decoder wants another packet and EOF that it is empty. Other errors are
        // skipped, but 65 in a row end the loop, so a decoder that keeps failing cannot hang the
        // test.
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF || ++failed > 64) break;
        continue;
      }
      failed = 0;
      const auto format = static_cast<AVPixelFormat>(frame->format);
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
      if (c.frames.empty()) {
        if (const AVFrameSideData* d = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
          const auto* display = reinterpret_cast<const AVMasteringDisplayMetadata*>(d->data);
          if (display->has_luminance) c.frame_max_luminance = static_cast<int>(std::lround(av_q2d(display->max_luminance)));
        }
        if (const AVFrameSideData* d = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
          c.frame_max_cll = static_cast<int>(reinterpret_cast<const AVContentLightMetadata*>(d->data)->MaxCLL);
        }
        c.pixel_format = av_get_pix_fmt_name(format);
        c.bit_depth = desc->comp[0].depth;
        c.colour = {frame->color_primaries, frame->color_trc, frame->colorspace, frame->color_range};
      }
      cv::Mat bgr = bgr_for_swscale(frame->width, frame->height);
      // Made anew for each frame, so a change of size or format within the clip is followed.
      SwsContext* sws = sws_getContext(frame->width, frame->height, format, frame->width, frame->height,
                                       AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
      const int* coefficients = sws_getCoefficients(sws_matrix(frame->colorspace));
      sws_setColorspaceDetails(sws, coefficients, frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 1, 0,
                               1 << 16, 1 << 16);
      uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
      int strides[4] = {static_cast<int>(bgr.step), 0, 0, 0};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
      sws_freeContext(sws);
      std::vector<cv::Mat> raw;
      // Only YUV in three separate planes is kept raw. For other layouts, such as NV12 or RGB,
      // `raw` stays empty but is still added, so `planes` and `frames` keep the same numbering.
      if (!(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && desc->nb_components >= 3 &&
          av_pix_fmt_count_planes(format) == 3) {
        for (int p = 0; p < 3; ++p) {
          // Chroma sizes round up: a width of 101 halved is 51.
          const int w = p == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w);
          const int h = p == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
          const cv::Mat plane(h, w, desc->comp[p].depth > 8 ? CV_16U : CV_8U, frame->data[p],
                              static_cast<std::size_t>(frame->linesize[p]));
          cv::Mat deep;
          // `plane` only points into the decoder's frame, which the next receive replaces, so the
          // samples are copied. They are widened but not scaled: an 8-bit 235 stays 235.
          plane.convertTo(deep, CV_16U);
          raw.push_back(deep);
        }
      }
      c.planes.push_back(raw);
      cv::Mat upright = bgr.clone();
      // The opposite of turn_back, so the frame comes out as a player shows it.
      if (c.rotation == 90) cv::rotate(bgr, upright, cv::ROTATE_90_CLOCKWISE);
      if (c.rotation == 180) cv::rotate(bgr, upright, cv::ROTATE_180);
      if (c.rotation == 270) cv::rotate(bgr, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
      c.frames.push_back(upright);
      c.frame_pts.push_back(frame->best_effort_timestamp);
      c.frame_times.push_back(frame->best_effort_timestamp == AV_NOPTS_VALUE
                                  ? -1.0
                                  : static_cast<double>(frame->best_effort_timestamp) * av_q2d(vs->time_base));
    }
  };
  // Maps a stream's number to its place in `sounds`, with -1 for other streams: video, sound,
  // subtitles, sound gives -1, 0, -1, 1.
  std::vector<int> audio_index(in->nb_streams, -1);
  for (unsigned i = 0, n = 0; i < in->nb_streams; ++i) {
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio_index[i] = static_cast<int>(n++);
  }
  while (av_read_frame(in, packet) >= 0) {
    if (packet->stream_index == vi) {
      avcodec_send_packet(dec, packet);
      drain();
    } else if (audio_index[static_cast<std::size_t>(packet->stream_index)] >= 0) {
      // The encoded bytes of all sound tracks together, in file order and not decoded, so that two
      // files can be compared byte for byte.
      c.sound_packets.emplace_back(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
      SoundContents& sound = c.sounds[static_cast<std::size_t>(audio_index[static_cast<std::size_t>(packet->stream_index)])];
      ++sound.packets;
      if (packet->pts != AV_NOPTS_VALUE) {
        sound.times.push_back(static_cast<double>(packet->pts) * av_q2d(in->streams[packet->stream_index]->time_base));
        sound.end = std::max(sound.end, static_cast<double>(packet->pts + packet->duration) *
                                            av_q2d(in->streams[packet->stream_index]->time_base));
      }
    }
    av_packet_unref(packet);
  }
  // A null packet marks the end, and the decoder gives up the frames it held back for reordering.
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return c;
}

CopiedClip copy_clip(const fs::path& clip, const fs::path& copy, const VideoHooks& hooks) {
  // One detector for every copy: its model is loaded once (from the HOME of
  // the test that copies first).
  static FaceDetector detector(0.3, 10);
  std::vector<unsigned char> encoded;
  CopiedClip c;
  // Only the file name of `copy` is passed on; the encoded bytes come back in `encoded` and are
  // written below. When there are none, no file is written and `contents` keeps its defaults, so
  // `result` is the place to look.
  c.result = hide_faces_in_video(clip, copy.filename().string(), detector, {}, hooks, encoded);
  if (!encoded.empty()) {
    write_bytes(copy, std::string(encoded.begin(), encoded.end()));
    c.contents = read_clip(copy);
  }
  return c;
}

// The average absolute difference per channel, 0 for equal pictures: BGR channels that differ by
// 3, 6 and 0 on average give 3. Both pictures must have the same size and type, or absdiff throws.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / a.channels();
}

}  // namespace kelvadrin::testing
