#include "video_files.h"

#include <cmath>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgproc.hpp>

#include "image_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace kelvadrin::testing {
namespace {

void check(int e, const char* what) {
  if (e < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

void write_packets(AVCodecContext* enc, AVFrame* frame, AVFormatContext* out, AVStream* stream) {
  check(avcodec_send_frame(enc, frame), "send frame");
  AVPacket* packet = av_packet_alloc();
  while (avcodec_receive_packet(enc, packet) >= 0) {
    av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
    packet->stream_index = stream->index;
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

}  // namespace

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

cv::Rect clip_face(const ClipMaking& m, int i) {
  const int side = std::min(m.width, m.height) * 2 / 5;
  const int travel = m.width - side;
  const int x = m.frames > 1 ? travel * i / (m.frames - 1) : 0;
  return {x, (m.height - side) / 2, side, side};
}

std::vector<cv::Mat> make_clip(const fs::path& path, const ClipMaking& m) {
  fs::create_directories(path.parent_path());
  const bool webm = path.extension() == ".webm";
  const cv::Mat& face = clip_face_patch();
  AVFormatContext* out = nullptr;
  check(avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()), "output");
  const AVCodec* vcodec = avcodec_find_encoder_by_name(webm ? "libvpx-vp9" : "libx264");
  AVCodecContext* venc = avcodec_alloc_context3(vcodec);
  const bool sideways = m.rotation == 90 || m.rotation == 270;
  venc->width = sideways ? m.height : m.width;
  venc->height = sideways ? m.width : m.height;
  venc->pix_fmt = AV_PIX_FMT_YUV420P;
  venc->time_base = {1, m.fps};
  venc->framerate = {m.fps, 1};
  venc->gop_size = 10;
  venc->thread_count = m.threads;
  if (out->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* vopts = nullptr;
  av_dict_set(&vopts, webm ? "deadline" : "preset", webm ? "realtime" : m.preset, 0);
  av_dict_set(&vopts, "crf", webm ? "18" : m.crf, 0);
  check(avcodec_open2(venc, vcodec, &vopts), "open video encoder");
  av_dict_free(&vopts);
  AVStream* vs = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(vs->codecpar, venc);
  vs->time_base = venc->time_base;
  if (m.rotation != 0) {
    auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    av_display_rotation_set(matrix, m.rotation);
  }

  AVCodecContext* aenc = nullptr;
  AVStream* as = nullptr;
  if (m.sound) {
    const AVCodec* acodec = avcodec_find_encoder_by_name(webm ? "libopus" : "aac");
    aenc = avcodec_alloc_context3(acodec);
    aenc->sample_rate = 48000;
    aenc->sample_fmt = acodec->sample_fmts[0];
    av_channel_layout_default(&aenc->ch_layout, 1);
    aenc->bit_rate = 64000;
    aenc->time_base = {1, aenc->sample_rate};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(aenc, acodec, nullptr), "open sound encoder");
    as = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(as->codecpar, aenc);
    as->time_base = aenc->time_base;
  }
  if (m.metadata) {
    av_dict_set(&out->metadata, "location", "+35.6581+139.7414/", 0);
    av_dict_set(&out->metadata, "title", "運動会 2026", 0);
    av_dict_set(&out->metadata, "creation_time", "2026-10-10T09:30:00Z", 0);
    av_dict_set(&vs->metadata, "handler_name", "Phone Camera", 0);
  }
  check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
  check(avformat_write_header(out, nullptr), "header");

  std::vector<cv::Mat> shown;
  AVFrame* vf = av_frame_alloc();
  vf->format = AV_PIX_FMT_YUV420P;
  vf->width = venc->width;
  vf->height = venc->height;
  check(av_frame_get_buffer(vf, 0), "frame");
  SwsContext* sws = sws_getContext(venc->width, venc->height, AV_PIX_FMT_BGR24, venc->width, venc->height,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  AVFrame* af = nullptr;
  int64_t samples_done = 0;
  if (aenc != nullptr) {
    af = av_frame_alloc();
    af->format = aenc->sample_fmt;
    af->nb_samples = aenc->frame_size;
    av_channel_layout_copy(&af->ch_layout, &aenc->ch_layout);
    af->sample_rate = aenc->sample_rate;
    check(av_frame_get_buffer(af, 0), "sound frame");
  }
  for (int i = 0; i < m.frames; ++i) {
    cv::Mat upright;
    if (m.picture) {
      upright = m.picture(i);
    } else {
      upright = cv::Mat(m.height, m.width, CV_8UC3, cv::Scalar(90, 120, 150));
      const cv::Rect at = clip_face(m, i);
      cv::Mat scaled;
      cv::resize(face, scaled, at.size(), 0, 0, cv::INTER_AREA);
      scaled.copyTo(upright(at));
    }
    shown.push_back(upright);
    const cv::Mat stored = turn_back(upright, m.rotation);
    check(av_frame_make_writable(vf), "writable");
    const uint8_t* planes[4] = {stored.data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(stored.step), 0, 0, 0};
    sws_scale(sws, planes, strides, 0, stored.rows, vf->data, vf->linesize);
    vf->pts = i;
    write_packets(venc, vf, out, vs);
    // The sound up to the end of this frame: a 440 Hz sine.
    while (aenc != nullptr && samples_done * m.fps < static_cast<int64_t>(i + 1) * aenc->sample_rate) {
      check(av_frame_make_writable(af), "writable");
      for (int s = 0; s < af->nb_samples; ++s) {
        const double v = 0.3 * std::sin(2 * M_PI * 440 * static_cast<double>(samples_done + s) / aenc->sample_rate);
        if (aenc->sample_fmt == AV_SAMPLE_FMT_FLTP) {
          reinterpret_cast<float*>(af->data[0])[s] = static_cast<float>(v);
        } else {
          reinterpret_cast<int16_t*>(af->data[0])[s] = static_cast<int16_t>(v * 32767);
        }
      }
      af->pts = samples_done;
      samples_done += af->nb_samples;
      write_packets(aenc, af, out, as);
    }
  }
  write_packets(venc, nullptr, out, vs);
  if (aenc != nullptr) write_packets(aenc, nullptr, out, as);
  check(av_write_trailer(out), "trailer");
  avio_closep(&out->pb);
  sws_freeContext(sws);
  av_frame_free(&vf);
  av_frame_free(&af);
  avcodec_free_context(&venc);
  avcodec_free_context(&aenc);
  avformat_free_context(out);
  return shown;
}

ClipContents read_clip(const fs::path& path) {
  ClipContents c;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return c;
  if (avformat_find_stream_info(in, nullptr) < 0) {
    avformat_close_input(&in);
    return c;
  }
  c.readable = true;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(in->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) c.metadata.push_back(std::string(e->key) + "=" + e->value);
  const int vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    e = nullptr;
    while ((e = av_dict_get(in->streams[i]->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
      c.metadata.push_back(std::string(e->key) + "=" + e->value);
    }
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++c.sound_streams;
  }
  AVStream* vs = in->streams[vi];
  c.video_codec = avcodec_get_name(vs->codecpar->codec_id);
  if (const uint8_t* matrix = av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
    c.rotation = static_cast<int>(std::lround(-av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)) + 360)) % 360;
  }
  const AVCodec* codec = avcodec_find_decoder(vs->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, vs->codecpar);
  avcodec_open2(dec, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      cv::Mat bgr(frame->height, frame->width, CV_8UC3);
      SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       frame->width, frame->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
      uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
      int strides[4] = {static_cast<int>(bgr.step), 0, 0, 0};
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
      sws_freeContext(sws);
      cv::Mat upright = bgr;
      if (c.rotation == 90) cv::rotate(bgr, upright, cv::ROTATE_90_CLOCKWISE);
      if (c.rotation == 180) cv::rotate(bgr, upright, cv::ROTATE_180);
      if (c.rotation == 270) cv::rotate(bgr, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
      c.frames.push_back(upright);
      c.frame_pts.push_back(frame->best_effort_timestamp);
    }
  };
  while (av_read_frame(in, packet) >= 0) {
    if (packet->stream_index == vi) {
      avcodec_send_packet(dec, packet);
      drain();
    } else if (in->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      c.sound_packets.emplace_back(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
    }
    av_packet_unref(packet);
  }
  avcodec_send_packet(dec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return c;
}

}  // namespace kelvadrin::testing
