/*
 * Makes a copy of a video in which detected faces are covered, and can also pick one sample frame
 * with its boxes. Packets are read through a file descriptor; video packets become upright BGR
 * frames, while sound packets pass through without re-encoding. Frames and sound travel in file
 * order through one channel to detection on the calling thread and through a second to the
 * encoder. Frames wait between the two until detections far enough ahead are known, so a face
 * missed in some frames can still be covered. Closing the channels is what ends the threads, and
 * their results are read only after they are joined.
 */
#include "video_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgproc.hpp>

#include "face_carrier.h"
#include "image_files.h"
#include "region_effects.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

// x264's constant-quality setting: 20 keeps a copy that looks like a phone's
// source at a similar size; "faster" keeps encoding beside detection.
constexpr const char* x264_crf = "20";
constexpr const char* x264_preset = "faster";
// VP9 in constant quality (bitrate 0), at a speed fit for long clips.
constexpr const char* vp9_crf = "32";

// FFmpeg's own log would fill standard error with encoder banners and decoder
// complaints; what matters comes back as a reason.
void quiet_libraries() {
  // A static local is initialised once even when several threads arrive together. The log level it
  // sets belongs to the whole process, not to one file.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
}

std::string av_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

struct FormatInputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
// FFmpeg's free functions take the address of a pointer and null it; each deleter hands over its
// own parameter, which unique_ptr no longer needs.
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
int64_t seek_file(int fd, int64_t offset, int whence) {
  // AVSEEK_SIZE asks for the length and must not move the position, so it is answered before lseek
  // is reached.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a hint of FFmpeg's own that lseek does not know, so it is masked out.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// The input file through a descriptor of our own: FFmpeg never sees the path,
// so no name is taken for a protocol ("a:b.mp4") and any file name works.
class InputFile {
 public:
  // The format goes first because it still refers to the I/O context, and the descriptor last
  // because the context's callbacks use it. With custom I/O, closing the format does not free the
  // context. The buffer is freed through io_ because FFmpeg may have replaced the one allocated in
  // open.
  ~InputFile() {
    if (format_ != nullptr) avformat_close_input(&format_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The Japanese reason when the file cannot be opened as a video.
  std::optional<std::string> open(const fs::path& path) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang before the check
    // below could refuse it. The flag is taken off again once the file is known to be a regular
    // one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return "開けません: " + std::string(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::string("通常のファイルではありません（パイプやデバイスなど）");
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    constexpr int buffer_size = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
    // The callbacks receive this object's address, so it must stay where it is from here until it
    // is destroyed.
    io_ = avio_alloc_context(buffer, buffer_size, 0, this, &InputFile::read, nullptr, &InputFile::seek);
    format_ = avformat_alloc_context();
    if (io_ == nullptr || format_ == nullptr) return std::string("動画として読み込めません（メモリ不足）");
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (const int e = avformat_open_input(&format_, nullptr, nullptr, nullptr); e < 0) {
      format_ = nullptr;  // freed by FFmpeg on failure
      return "動画として読み込めません（" + av_text(e) + "）";
    }
    // Containers that carry little in their header get their sizes, frame rates and durations from
    // this probing, and check_input and open_output rely on those values.
    if (const int e = avformat_find_stream_info(format_, nullptr); e < 0) {
      return "動画として読み込めません（" + av_text(e) + "）";
    }
    return std::nullopt;
  }

  AVFormatContext* format() const { return format_; }

 private:
  static int read(void* opaque, uint8_t* buf, int size) {
    const auto* self = static_cast<InputFile*>(opaque);
    const ssize_t n = ::read(self->fd_, buf, static_cast<size_t>(size));
    if (n < 0) return AVERROR(errno);
    // FFmpeg expects the end of the file as AVERROR_EOF; a read callback must not return 0 for it.
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    const auto* self = static_cast<InputFile*>(opaque);
    return seek_file(self->fd_, offset, whence);
  }

  int fd_ = -1;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
};

// The copy goes into a file open for writing as it is encoded: a long video's
// copy is never held whole. The muxers seek back to fill in sizes.
class CopyOutput {
 public:
  // The descriptor is borrowed: nothing here closes it, so whoever opened it must keep it open
  // while the copy is written and close it afterwards.
  explicit CopyOutput(int fd) : fd_(fd) {}
  ~CopyOutput() {
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }
  CopyOutput(const CopyOutput&) = delete;
  CopyOutput& operator=(const CopyOutput&) = delete;

  AVIOContext* open() {
    constexpr int buffer_size = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
    io_ = avio_alloc_context(buffer, buffer_size, 1, this, nullptr, &CopyOutput::write, &CopyOutput::seek);
    return io_;
  }

 private:
  static int write(void* opaque, uint8_t* buf, int size) {
    const auto* self = static_cast<CopyOutput*>(opaque);
    int done = 0;
    // write may take fewer bytes than offered, as on a disk that is filling up, so the rest is
    // offered again. An interrupted call is repeated; any other error goes back to the muxer.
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
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    const auto* self = static_cast<CopyOutput*>(opaque);
    return seek_file(self->fd_, offset, whence);
  }

  int fd_;
  AVIOContext* io_ = nullptr;
};

// The quarter turns (clockwise) that show the stream upright, from its display matrix.
int quarter_turns(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size < 9 * sizeof(int32_t)) return 0;
  // FFmpeg gives the angle counterclockwise, so the sign is flipped. An angle of -90 becomes 90,
  // one turn; an angle of 90 becomes -90, which is -1 turns and wraps to 3.
  const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(angle)) return 0;
  const long turns = std::lround(angle / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}

// With no turn the result shares its pixels with `image`; otherwise it is a new image, with width
// and height exchanged for one or three turns.
cv::Mat turned(const cv::Mat& image, int turns) {
  if (turns == 0) return image;
  cv::Mat out;
  cv::rotate(image, out, turns == 1 ? cv::ROTATE_90_CLOCKWISE : turns == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

// A video stream's decoder, giving upright BGR frames.
class FrameDecoder {
 public:
  std::optional<std::string> open(AVFormatContext* format, int stream_index) {
    stream_ = format->streams[stream_index];
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) return std::string("この動画の形式は読み込めません（デコーダーがありません）");
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_ || avcodec_parameters_to_context(context_.get(), stream_->codecpar) < 0) {
      return std::string("動画として読み込めません");
    }
    // 0 lets FFmpeg choose the number of decoding threads. Frames may then come out several
    // packets after the one that held them, which is why the decoder has to be drained at the end.
    context_->thread_count = 0;
    // The size checked before decoding is the only size made: a stream that
    // announces a larger one partway is refused by the decoder, and frames of
    // another size are scaled to it (the encoder takes one size).
    context_->max_pixels = max_image_pixels;
    size_ = cv::Size(stream_->codecpar->width, stream_->codecpar->height);
    if (const int e = avcodec_open2(context_.get(), codec, nullptr); e < 0) {
      return "動画として読み込めません（" + av_text(e) + "）";
    }
    turns_ = quarter_turns(stream_);
    return std::nullopt;
  }
  // Sends a packet (null: the end) and passes each frame it gives to `take`.
  // False on a decoding error (the frames before it are given).
  template <typename Take>
  bool decode(const AVPacket* packet, Take&& take) {
    // An error does not end the call at once: frames the decoder already holds are still
    // collected, so a damaged stretch costs as few frames as possible.
    bool fine = true;
    if (const int e = avcodec_send_packet(context_.get(), packet); e < 0 && e != AVERROR_EOF) fine = false;
    for (;;) {
      // One packet may yield no frame or several, so receiving goes on until the decoder asks for
      // more input or reports its end. This also leaves room for the next packet to be accepted.
      const int e = avcodec_receive_frame(context_.get(), frame_.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        fine = false;
        break;
      }
      take(to_bgr(frame_.get()), frame_->best_effort_timestamp);
      av_frame_unref(frame_.get());
    }
    return fine;
  }
  AVStream* stream() const { return stream_; }
  int turns() const { return turns_; }

 private:
  cv::Mat to_bgr(const AVFrame* f) {
    // The cached call takes over the old context and returns it when size and format are
    // unchanged, or frees it and makes a new one. Hence release before and reset after: ownership
    // passes through the call without a double free.
    sws_.reset(sws_getCachedContext(sws_.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                    size_.width, size_.height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr,
                                    nullptr));
    if (!sws_) throw std::runtime_error("動画のフレームを変換できません");
    // A new image for each frame, since the earlier ones may still be waiting in a channel or for
    // later detections; a shared buffer would be overwritten under them.
    cv::Mat bgr(size_, CV_8UC3);
    uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(bgr.step), 0, 0, 0};
    sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, planes, strides);
    return turned(bgr, turns_);
  }

  AVStream* stream_ = nullptr;
  Codec context_;
  Frame frame_{av_frame_alloc()};
  Sws sws_;
  int turns_ = 0;
  cv::Size size_;  // as stored, before turning
};

// A queue between two threads, bounded so that a fast side waits.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  bool push(T item) {
    std::unique_lock lock(mutex_);
    // The wait also ends on close; otherwise a producer facing a full queue would sleep for ever
    // once its consumer had gone.
    changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    // After close the item is dropped and false tells the producer to stop, even when there is
    // room.
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Empty after the wait means closed and drained. Items pushed before close are still delivered
    // first.
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }
  // Wakes both sides: pushes fail from now on; pops drain what is there.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// What passes from the decoder through detection to the encoder, in file order.
struct Item {
  enum class Kind { frame, packet } kind = Kind::frame;
  cv::Mat image;          // a frame, upright BGR
  int64_t pts = 0;        // in the video stream's time base
  std::int64_t index = 0;  // of the frame, from 0
  Packet packet;          // a sound packet, its stream_index already the output's
};

// The writing side: muxer, encoder, colour conversion and the timestamps given so far. Once
// open_output has filled it, only the encoding step uses it, so it needs no lock.
struct Output {
  AVFormatContext* format = nullptr;
  Codec encoder;
  AVStream* video = nullptr;
  AVRational input_video_base{1, 1};
  std::vector<std::pair<int, AVRational>> sound;  // per output stream: its input time base
  Sws sws;
  Frame yuv{av_frame_alloc()};
  cv::Size size;  // encoded: the upright size made even
  // Frames keep their timestamps; one missing or not after the last (a file
  // joined from two streams starts again at zero) comes one frame after it.
  int64_t last_pts = AV_NOPTS_VALUE;
  int64_t frame_step = 1;  // one frame in the encoder's time base
  ~Output() {
    if (format != nullptr) avformat_free_context(format);
  }
};

// The encoder is opened before the streams are made, because the video stream's parameters are
// copied from the open encoder, and the header is written only when all streams exist. Returns the
// reason on failure; `out` then frees whatever was already made.
std::optional<std::string> open_output(AVFormatContext* in, const FrameDecoder& decoder,
                                       const std::vector<int>& sound_streams, const std::string& output_name,
                                       CopyOutput& copy_out, Output& out) {
  // The container is chosen from the ending of output_name; nothing is opened under that name, as
  // the bytes go through copy_out.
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
  // An odd number of quarter turns exchanges the sides: a stream stored as 1920 x 1080 with one
  // turn is encoded as 1080 x 1920. The frames arrive already turned, and no rotation is written
  // to the copy.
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
  // For 30 frames per second and a time base of 1/15360, one frame is 512 ticks. The floor of 1
  // keeps timestamps rising even when the time base is coarser than a frame.
  if (rate.num > 0 && rate.den > 0) out.frame_step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), enc->time_base));
  enc->sample_aspect_ratio = in_par->sample_aspect_ratio;
  enc->thread_count = 0;
  enc->flags |= AV_CODEC_FLAG_BITEXACT;
  // Containers such as MP4 keep the codec's headers in their own header rather than in the stream.
  // The encoder must know this before it is opened, because it produces those headers then.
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
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
  // not opening succeeded.
  av_dict_free(&options);
  if (opened < 0) return "動画を符号化できません（" + av_text(opened) + "）";

  // The video must be the first stream: write_sound counts on sound entry i being output stream i
  // + 1.
  out.video = avformat_new_stream(out.format, nullptr);
  avcodec_parameters_from_context(out.video->codecpar, enc);
  out.video->time_base = enc->time_base;
  out.video->avg_frame_rate = enc->framerate;
  out.input_video_base = decoder.stream()->time_base;
  for (const int index : sound_streams) {
    const AVStream* from = in->streams[index];
    AVStream* to = avformat_new_stream(out.format, nullptr);
    avcodec_parameters_copy(to->codecpar, from->codecpar);
    // The tag was chosen for the source's container and may be invalid in this one; 0 lets the
    // muxer pick its own.
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    out.sound.emplace_back(index, from->time_base);
  }
  // Nothing of the source's metadata: no place, device or date, no chapters.
  out.format->flags |= AVFMT_FLAG_BITEXACT | AVFMT_FLAG_CUSTOM_IO;
  out.format->pb = copy_out.open();
  // Writing the header may change the time bases of the output streams. The packet functions
  // therefore rescale to the stream's time base as it stands afterwards, not to the one requested
  // above.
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
    // Needing more input and having been drained are both normal ends. The encoder may keep frames
    // back to look ahead, so a call that writes nothing is no error.
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
    if (e < 0) return e;
    av_packet_rescale_ts(packet.get(), out.encoder->time_base, out.video->time_base);
    packet->stream_index = out.video->index;
    // The muxer takes over the packet's data and leaves the packet blank, so the same one can
    // receive the next. It may hold packets back to interleave sound and picture by time.
    if ((e = av_interleaved_write_frame(out.format, packet.get())) < 0) return e;
  }
}

int write_frame(Output& out, const cv::Mat& image, int64_t pts) {
  // The encoder may still hold a reference to the last frame's buffer. This gives a fresh buffer
  // in that case, so the conversion below does not change a frame that is still queued.
  if (av_frame_make_writable(out.yuv.get()) < 0) return AVERROR(ENOMEM);
  const cv::Mat even = image(cv::Rect(0, 0, out.size.width, out.size.height));
  const uint8_t* planes[4] = {even.data, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(even.step), 0, 0, 0};
  sws_scale(out.sws.get(), planes, strides, 0, out.size.height, out.yuv->data, out.yuv->linesize);
  // Encoder and muxer need rising timestamps. With a step of 512, incoming 0, 512, 0 become 0,
  // 512, 1024. A first frame without a timestamp gets 0.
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
    // Output stream 0 is the video, so the sound entries start at stream 1, in the order
    // open_output added them.
    AVStream* to = out.format->streams[i + 1];
    av_packet_rescale_ts(packet, out.sound[i].second, to->time_base);
    packet->stream_index = to->index;
    // The byte position belongs to the source file and means nothing in the copy; -1 marks it
    // unknown.
    packet->pos = -1;
    return av_interleaved_write_frame(out.format, packet);
  }
  // A packet from a stream that was not copied is passed over without an error.
  return 0;
}

std::vector<int> sound_streams(const AVFormatContext* format) {
  std::vector<int> indices;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) indices.push_back(static_cast<int>(i));
  }
  return indices;
}

// Checks what can be known before decoding: a video stream, its frame size and
// the length. The Japanese reason when it is refused.
std::optional<std::string> check_input(AVFormatContext* format, int& video_index) {
  video_index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video_index < 0) return std::string("映像がありません");
  const AVCodecParameters* par = format->streams[video_index]->codecpar;
  if (par->width <= 0 || par->height <= 0) return std::string("動画として読み込めません（画面の大きさが不明です）");
  if (counted_pixels(cv::Size(par->width, par->height)) > max_image_pixels) {
    return "動画の画面が大きすぎます（" + std::to_string(par->width) + " × " + std::to_string(par->height) + " ピクセル）";
  }
  // duration is in units of AV_TIME_BASE, microseconds. A file that states no duration passes this
  // check.
  if (format->duration != AV_NOPTS_VALUE && static_cast<double>(format->duration) / AV_TIME_BASE > max_video_seconds) {
    return "動画が長すぎます（上限は " + std::to_string(static_cast<int>(max_video_seconds / 60)) + " 分）";
  }
  return std::nullopt;
}

// Opens the file, checks it and opens the decoder of its video stream; the
// Japanese reason when any of it fails.
std::optional<std::string> open_video(const fs::path& input, InputFile& file, FrameDecoder& decoder, int& video_index) {
  quiet_libraries();
  if (auto why = file.open(input)) return why;
  if (auto why = check_input(file.format(), video_index)) return why;
  return decoder.open(file.format(), video_index);
}

std::int64_t expected_frames(const AVFormatContext* format, const AVStream* stream) {
  if (stream->nb_frames > 0) return stream->nb_frames;
  const AVRational rate = stream->avg_frame_rate;
  if (format->duration != AV_NOPTS_VALUE && rate.num > 0 && rate.den > 0) {
    return static_cast<std::int64_t>(static_cast<double>(format->duration) / AV_TIME_BASE * av_q2d(rate));
  }
  return 0;
}

// Tells whether the last decoded frame lies clearly before the stated length. One frame is added
// to last_pts because a timestamp marks a frame's beginning.
bool ends_early(const AVFormatContext* format, const AVStream* stream, int64_t last_pts) {
  if (format->duration == AV_NOPTS_VALUE || format->duration <= 0 || last_pts == AV_NOPTS_VALUE) return false;
  const double fps = av_q2d(stream->avg_frame_rate);
  const double frame = fps > 0 ? 1 / fps : 0;
  const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const double reached = static_cast<double>(last_pts - start) * av_q2d(stream->time_base) + frame;
  const double length = static_cast<double>(format->duration) / AV_TIME_BASE;
  // For a 60-second file at 30 frames per second whose last frame begins at 50 s, reached is about
  // 50.03 and the gap of almost 10 s counts as early. At 2 frames per second the tolerance grows
  // from half a second to two frames, 1 s.
  return length - reached > std::max(0.5, 2 * frame);
}

}  // namespace

bool is_video_name(std::string_view name) {
  static constexpr std::string_view extensions[] = {".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"};
  return ends_with_one_of(name, extensions);
}

namespace {

// The work behind both public overloads. The calling thread detects and covers faces, so the
// detector is used on this thread alone; one thread decodes and another encodes. With
// hooks.one_step_at_a_time the three steps run one after another, so that each can be timed.
VideoResult hide_faces(const fs::path& input, const std::string& output_name, FaceDetector& detector,
                       const VideoEffect& effect, const VideoHooks& hooks, const std::function<int()>& open_file) {
  VideoResult result;
  InputFile file;
  FrameDecoder decoder;
  int video_index = -1;
  if (auto why = open_video(input, file, decoder, video_index)) {
    result.reason = *why;
    return result;
  }
  // The file for the copy only once the video is known to be readable.
  const int copy_fd = open_file();
  if (copy_fd < 0) {
    result.outcome = VideoOutcome::unwritable;
    return result;
  }
  // Declared before `out`, so it is destroyed after it: the muxer's pb points at the I/O context
  // that copy_out owns.
  CopyOutput copy_out(copy_fd);
  AVFormatContext* in = file.format();
  const std::vector<int> sounds = sound_streams(in);
  Output out;
  if (auto why = open_output(in, decoder, sounds, output_name, copy_out, out)) {
    result.outcome = VideoOutcome::unwritable;
    result.reason = *why;
    return result;
  }
  const std::int64_t total = expected_frames(in, decoder.stream());
  // How many frames a detection reaches in each direction: 30 frames per second give 7.5, rounded
  // to 8. An unknown rate comes through as 0, for which carry_frames also returns 8.
  const int k = carry_frames(av_q2d(av_guess_frame_rate(in, decoder.stream(), nullptr)));

  // Decoding and encoding each on a thread of their own; detection here.
  const bool serial = hooks.one_step_at_a_time;
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  // Four items each bound the decoded pictures held in memory. In serial mode nobody pops while a
  // step fills its channel, so a bound would block the step for ever.
  Channel<Item> decoded(serial ? SIZE_MAX : 4);
  Channel<Item> finished(serial ? SIZE_MAX : 4);
  Clock::time_point step_start = Clock::now();
  std::atomic<bool> damaged = false;
  int64_t last_pts = AV_NOPTS_VALUE;
  auto decode_all = [&] {
    Packet packet(av_packet_alloc());
    std::int64_t index = 0;
    bool open = true;
    auto take = [&](cv::Mat image, int64_t pts) {
      // The largest timestamp, not the latest, since a joined file may start again at zero.
      // ends_early compares it with the stated length.
      if (pts != AV_NOPTS_VALUE) last_pts = std::max(last_pts, pts);
      Item item;
      item.image = std::move(image);
      item.pts = pts;
      item.index = index++;
      // Once a push has failed, open stays false and later frames from the same packet are dropped
      // without another try.
      open = open && decoded.push(std::move(item));
    };
    for (;;) {
      const int e = av_read_frame(in, packet.get());
      if (e < 0) {
        // A read error ends the reading, but what was decoded until then is kept; the copy is
        // finished and reported as damaged.
        if (e != AVERROR_EOF) damaged = true;
        break;
      }
      if (packet->stream_index == video_index) {
        if (!decoder.decode(packet.get(), take)) damaged = true;
        av_packet_unref(packet.get());
      } else if (std::find(sounds.begin(), sounds.end(), packet->stream_index) != sounds.end()) {
        Item item;
        item.kind = Item::Kind::packet;
        item.packet.reset(av_packet_alloc());
        // Moves the data out and leaves `packet` blank for the next read, so this branch needs no
        // unref.
        av_packet_move_ref(item.packet.get(), packet.get());
        open = open && decoded.push(std::move(item));
      } else {
        av_packet_unref(packet.get());
      }
      if (!open) break;
    }
    // The null packet drains the frames the decoder still holds. After a failed push nobody wants
    // them any more, so it is skipped.
    if (open && !decoder.decode(nullptr, take)) damaged = true;
  };
  // What goes wrong on the other threads is raised here once they are done,
  // as a failure of detection would be.
  std::exception_ptr failure;
  std::mutex failure_mutex;
  // Keeps only the first exception, since both threads may fail and a later failure is often a
  // consequence. An exception leaving a thread's function would end the program.
  auto keep_failure = [&] {
    const std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::current_exception();
  };
  std::thread decoding([&] {
    try {
      decode_all();
    } catch (...) {
      keep_failure();
    }
    // Also reached after a failure: without it the detection loop would wait for ever for another
    // item.
    decoded.close();
  });
  if (serial) {
    decoding.join();
    result.decode_ms = ms_since(step_start);
    step_start = Clock::now();
  }
  // Written by encode_all alone and read elsewhere only after the encoding thread is joined, so it
  // needs no lock.
  int write_error = 0;
  std::thread encoding;
  auto encode_all = [&] {
    // Popping continues after a write error, because the detection side would otherwise block on a
    // full channel. The loop ends when `finished` is closed and empty.
    while (std::optional<Item> item = finished.pop()) {
      if (write_error < 0) continue;  // drained, not written
      try {
        if (item->kind == Item::Kind::frame) {
          write_error = write_frame(out, item->image, item->pts);
        } else {
          // Here the packet still carries the input's stream index; write_sound looks it up and
          // replaces it with the output's.
          const int from = item->packet->stream_index;
          write_error = write_sound(out, item->packet.get(), from);
        }
      } catch (...) {
        keep_failure();
        write_error = AVERROR_EXTERNAL;
      }
    }
    // The order is fixed: the null frame makes the encoder give up the frames it held back, and
    // only then can the trailer complete the file. After an error both are skipped.
    if (write_error >= 0) write_error = encode(out, nullptr);
    if (write_error >= 0) write_error = av_write_trailer(out.format);
  };
  if (!serial) encoding = std::thread(encode_all);

  // Frames wait here until the detections k frames ahead are known; sound
  // packets keep their place among them.
  FaceCarrier carrier(k);
  std::deque<Item> waiting;
  bool stopped = false;
  std::int64_t written = 0;
  // Sends on the items at the head of the queue that are ready, stopping at the first frame that
  // is not. Sound behind such a frame waits too, which keeps the file order.
  auto release = [&](bool all) {
    while (!waiting.empty() && !stopped) {
      Item& front = waiting.front();
      if (front.kind == Item::Kind::frame) {
        // Frame i needs the detections of frames up to i + k. With k = 8, frame 0 leaves once nine
        // frames have been added. At the end of the video `all` lets the last k frames go with
        // what is known.
        if (!all && front.index + k >= carrier.frames_added()) break;
        const std::vector<Box> boxes = carrier.boxes_for(front.index);
        for (const Box& b : boxes) process_roi(front.image, b.x, b.y, b.w, b.h, effect.strength, effect.effect);
        result.most_faces = std::max(result.most_faces, static_cast<int>(boxes.size()));
        // Frames leave in rising order, so nothing before this one is asked for again; this keeps
        // the tracks small in a long video.
        carrier.forget_before(front.index);
        ++written;
      }
      // The kind is read now, as `front` refers to an element that pop_front destroys.
      const bool frame = front.kind == Item::Kind::frame;
      finished.push(std::move(front));
      waiting.pop_front();
      if (frame) {
        // The total is only an estimate and may be 0 or too small, so it is raised to the count
        // written and progress never passes its end.
        if (hooks.progress) hooks.progress(written, std::max(total, written));
        if (hooks.stop && hooks.stop()) stopped = true;
      }
    }
  };
  try {
    while (!stopped) {
      std::optional<Item> item = decoded.pop();
      if (!item) break;
      if (item->kind == Item::Kind::frame) {
        // Detection sees the picture before any effect is applied, since covering happens only in
        // release, after the frame has been queued.
        carrier.add_frame(detector.detect(item->image, effect.target, effect.eye_w_factor, effect.eye_h_factor));
      }
      waiting.push_back(std::move(*item));
      release(false);
    }
    release(true);
  } catch (...) {
    // Closing both channels wakes threads waiting in push or pop. They must be joined before the
    // exception leaves, because they use this function's locals, and destroying a std::thread that
    // is still joinable ends the program.
    decoded.close();
    finished.close();
    if (decoding.joinable()) decoding.join();
    if (encoding.joinable()) encoding.join();
    throw;
  }
  // After a stop the decoder may be waiting in a push that nobody will empty, and closing
  // `decoded` frees it. Closing `finished` tells the encoder that no more is coming; it still
  // writes what is queued.
  decoded.close();
  finished.close();
  if (decoding.joinable()) decoding.join();
  if (serial) {
    result.detect_ms = ms_since(step_start);
    step_start = Clock::now();
    encode_all();
    result.encode_ms = ms_since(step_start);
  }
  if (encoding.joinable()) encoding.join();
  // Only after both joins, when no thread can still set it. An exception takes precedence over
  // each outcome below.
  if (failure) std::rethrow_exception(failure);

  result.frames = written;
  if (stopped) {
    result.outcome = VideoOutcome::stopped;
    return result;
  }
  if (write_error < 0) {
    result.outcome = VideoOutcome::unwritable;
    result.reason = "動画を書き出せません（" + av_text(write_error) + "）";
    return result;
  }
  // Neither outcome nor damage is set here: the file opened as a video but not one frame came out,
  // so the result keeps its initial outcome.
  if (written == 0) {
    result.reason = "動画のフレームを読み込めません";
    return result;
  }
  // A file cut short may end cleanly for its demuxer (Matroska does): the
  // frames then stop well before the length its header gives.
  if (!damaged && ends_early(in, decoder.stream(), last_pts)) damaged = true;
  result.outcome = damaged ? VideoOutcome::damaged : VideoOutcome::written;
  if (damaged) result.reason = "一部が壊れていました";
  return result;
}

}  // namespace

// Encodes into an anonymous file in memory, because the muxers must be able to seek back, and
// copies it to `encoded` at the end. `encoded` stays empty when the run was stopped or failed.
VideoResult hide_faces_in_video(const fs::path& input, const std::string& output_name, FaceDetector& detector,
                                const VideoEffect& effect, const VideoHooks& hooks,
                                std::vector<unsigned char>& encoded) {
  encoded.clear();
  struct MemoryFile {
    int fd = ::memfd_create("kelvadrin-copy", MFD_CLOEXEC);
    ~MemoryFile() {
      if (fd >= 0) ::close(fd);
    }
  } memory;
  if (memory.fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
  const VideoResult result =
      hide_faces(input, output_name, detector, effect, hooks, [&] { return memory.fd; });
  if (result.outcome == VideoOutcome::written || result.outcome == VideoOutcome::damaged) {
    struct stat st {};
    if (::fstat(memory.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    encoded.resize(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; done < encoded.size();) {
      // pread takes its own offset, so the place where the muxer left the descriptor does not
      // matter. A read of 0 bytes before the expected size is raised as EIO, as repeating it would
      // never end.
      const ssize_t n = ::pread(memory.fd, encoded.data() + done, encoded.size() - done, static_cast<off_t>(done));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "pread");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return result;
}

VideoResult hide_faces_in_video(const fs::path& input, const std::string& output_name, FaceDetector& detector,
                                const VideoEffect& effect, const VideoHooks& hooks,
                                const std::function<int()>& open_file) {
  return hide_faces(input, output_name, detector, effect, hooks, open_file);
}

// Looks for the first sampled frame with a face within the opening `seconds`. Everything runs on
// the calling thread, and without a face the first frame is returned with no boxes.
VideoFrame video_sample_frame(const fs::path& input, FaceDetector& detector, const VideoEffect& effect,
                              double seconds) {
  VideoFrame sample;
  InputFile file;
  FrameDecoder decoder;
  int video_index = -1;
  if (auto why = open_video(input, file, decoder, video_index)) {
    sample.reason = *why;
    return sample;
  }
  AVFormatContext* in = file.format();
  const double fps = av_q2d(av_guess_frame_rate(in, decoder.stream(), nullptr));
  // At 30 frames per second and 5 seconds, last is 150 and step is 5, so frames 0, 5, 10 and so on
  // up to 150 are examined. An unknown rate counts as 30.
  const std::int64_t last = std::max<std::int64_t>(1, static_cast<std::int64_t>((fps > 0 ? fps : 30) * seconds));
  // About six looks a second: a face in view for a moment is found.
  const std::int64_t step = std::max<std::int64_t>(1, static_cast<std::int64_t>((fps > 0 ? fps : 30) / 6));
  Packet packet(av_packet_alloc());
  std::int64_t index = 0;
  bool found = false;
  auto take = [&](cv::Mat image, int64_t) {
    const std::int64_t i = index++;
    // One packet, or the final drain, can deliver several frames, so those after the find or past
    // the limit are turned away here as well as by the loop below.
    if (found || i > last || i % step != 0) return;
    std::vector<Box> boxes = detector.detect(image, effect.target, effect.eye_w_factor, effect.eye_h_factor);
    found = !boxes.empty();
    // The first frame stands in until a face is found.
    if (found || i == 0) {
      sample.image = image;
      sample.index = i;
      sample.boxes = std::move(boxes);
      // Taken together with the boxes, because the next detection may change the detector's value.
      sample.below_min_size = detector.below_min_size;
    }
  };
  while (!found && index <= last && av_read_frame(in, packet.get()) >= 0) {
    if (packet->stream_index == video_index) decoder.decode(packet.get(), take);
    av_packet_unref(packet.get());
  }
  // A clip shorter than the limit ends with frames still inside the decoder; draining lets them be
  // examined too.
  if (!found && index <= last) decoder.decode(nullptr, take);
  if (sample.image.empty()) sample.reason = "動画のフレームを読み込めません";
  return sample;
}

}  // namespace kelvadrin
