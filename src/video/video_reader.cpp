/*
 * Reads a video through FFmpeg: opens the file, refuses what cannot be taken, decodes frames to
 * upright BGR pictures and judges whether the file broke off. open_video runs the opening steps in
 * order, each giving a reason to show the user or nothing on success. After that, decoded frames
 * pass through to_bgr, and DetectionView stretches them to square pixels for the detector and
 * brings its boxes back. ReadSoFar gathers counts and times from the packets as they are read,
 * which ends_early compares with what the container promised.
 */
#include "video_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <opencv2/imgproc.hpp>

#include "frame_budget.h"
#include "image_files.h"
#include "video_copy.h"

namespace fs = std::filesystem;

namespace kelvadrin::video {

// The order matters: the demuxer goes first, as it works through io_, and the descriptor last, as
// the callbacks use it. With a custom pb, avformat_close_input leaves io_ alone, so it is freed
// here. The buffer is taken from io_->buffer because FFmpeg may have replaced the one allocated in
// open.
InputFile::~InputFile() {
  if (format_ != nullptr) avformat_close_input(&format_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
}

// Whatever was acquired before a failure stays in the members and is released by the destructor,
// so the early returns need no cleanup.
std::optional<std::string> InputFile::open(const fs::path& path) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before fstat could
  // refuse it. The flag is taken off again once the file is known to be a regular one.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    const int error = errno;
    return "開けません: " + std::string(error == EACCES || error == EPERM ? "読み込みの権限がありません"
                                                                          : av_text(AVERROR(error)));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::string("通常のファイルではありません（パイプやデバイスなど）");
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  constexpr int buffer_size = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
  // The 0 makes the context read-only. `this` is handed to the callbacks, so the object must stay
  // at the same address while the file is open.
  io_ = avio_alloc_context(buffer, buffer_size, 0, this, &InputFile::read, nullptr, &InputFile::seek);
  format_ = avformat_alloc_context();
  if (io_ == nullptr || format_ == nullptr) return std::string("動画として読み込めません（メモリ不足）");
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (const int e = avformat_open_input(&format_, nullptr, nullptr, nullptr); e < 0) {
    format_ = nullptr;  // freed by FFmpeg on failure
    return "動画として読み込めません（" + av_text(e) + "）";
  }
  // Some containers tell little in their headers; this reads some packets to fill in sizes,
  // formats and rates, which check_input and FrameDecoder::open then rely on.
  if (const int e = avformat_find_stream_info(format_, nullptr); e < 0) {
    return "動画として読み込めません（" + av_text(e) + "）";
  }
  return std::nullopt;
}

int InputFile::read(void* opaque, uint8_t* buf, int size) {
  const auto* self = static_cast<InputFile*>(opaque);
  const ssize_t n = ::read(self->fd_, buf, static_cast<size_t>(size));
  if (n < 0) return AVERROR(errno);
  // FFmpeg wants the end of the file as AVERROR_EOF, not as 0. A short read is fine: it asks again
  // for the rest.
  return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

// FFmpeg may also pass AVSEEK_SIZE as whence, which asks for the file's size instead of moving, so
// whence goes on to seek_file as it came.
int64_t InputFile::seek(void* opaque, int64_t offset, int whence) {
  const auto* self = static_cast<InputFile*>(opaque);
  return seek_file(self->fd_, offset, whence);
}

// Clockwise quarter turns, 0 to 3, that bring a decoded frame upright; 0 when there is no usable
// matrix. FFmpeg gives the angle counterclockwise, hence the minus sign.
int quarter_turns(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size < 9 * sizeof(int32_t)) return 0;
  const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(angle)) return 0;
  const long turns = std::lround(angle / 90.0);
  // In C++ the remainder of a negative number is negative, so 4 is added: -90 degrees gives -1,
  // then 3, and 180 gives 2.
  return static_cast<int>(((turns % 4) + 4) % 4);
}

cv::Mat turned(const cv::Mat& image, int turns) {
  // Without a turn the result shares its pixels with `image`; nothing is copied.
  if (turns == 0) return image;
  const cv::Size size = turns % 2 == 1 ? cv::Size(image.rows, image.cols) : image.size();
  cv::Mat out = converter_image(size, image.type());
  const uchar* const laid_out = out.data;
  cv::rotate(image, out, turns == 1 ? cv::ROTATE_90_CLOCKWISE : turns == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
  // OpenCV fills a matrix of the right size where it is; should it ever make
  // a new one, the picture goes back into the converters' layout.
  if (out.data != laid_out) {
    cv::Mat again = converter_image(size, image.type());
    out.copyTo(again);
    return again;
  }
  return out;
}

std::optional<std::string> FrameDecoder::open(AVFormatContext* format, int stream_index, const fs::path& source) {
  source_ = source;
  // The stream belongs to `format`, which must therefore outlive this decoder.
  stream_ = format->streams[stream_index];
  const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
  if (codec == nullptr) return std::string("この動画の形式は読み込めません（デコーダーがありません）");
  context_.reset(avcodec_alloc_context3(codec));
  if (!context_ || avcodec_parameters_to_context(context_.get(), stream_->codecpar) < 0) {
    return std::string("動画として読み込めません");
  }
  const long long area = static_cast<long long>(stream_->codecpar->width) * stream_->codecpar->height;
  // 0 lets FFmpeg choose the number of threads. Frame threading keeps pictures in flight for each
  // thread, so large frames get a fixed number to bound the memory.
  context_->thread_count = area > large_frame_pixels ? large_frame_decoder_threads : 0;
  // The size checked before decoding is the only size made: a stream that
  // announces a larger one partway is refused by the decoder, and frames of
  // another size are scaled to it (the encoder takes one size).
  context_->max_pixels = max_image_pixels;
  size_ = cv::Size(stream_->codecpar->width, stream_->codecpar->height);
  if (const int e = avcodec_open2(context_.get(), codec, nullptr); e < 0) {
    return "動画として読み込めません（" + av_text(e) + "）";
  }
  turns_ = quarter_turns(stream_);
  const auto pixels = static_cast<AVPixelFormat>(stream_->codecpar->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixels);
  // More than 8 bits in the first component, as in 10-bit video, makes to_bgr produce 16-bit
  // pictures. An unknown format has no descriptor and counts as 8-bit.
  deep_ = desc != nullptr && desc->comp[0].depth > 8;
  const AVRational sar = av_guess_sample_aspect_ratio(format, stream_, nullptr);
  // An unknown pixel shape comes back as 0/1 and leaves aspect_ as it was.
  if (sar.num > 0 && sar.den > 0) av_reduce(&aspect_.num, &aspect_.den, sar.num, sar.den, INT_MAX);
  const AVCodecParameters* par = stream_->codecpar;
  colour_ = {par->color_primaries, par->color_trc, par->color_space, par->color_range};
  // The old full-range formats of JPEG-based codecs say their range by their name.
  if (colour_.range == AVCOL_RANGE_UNSPECIFIED &&
      (pixels == AV_PIX_FMT_YUVJ420P || pixels == AV_PIX_FMT_YUVJ422P || pixels == AV_PIX_FMT_YUVJ444P ||
       pixels == AV_PIX_FMT_YUVJ440P || pixels == AV_PIX_FMT_YUVJ411P)) {
    colour_.range = AVCOL_RANGE_JPEG;
  }
  return std::nullopt;
}

cv::Size FrameDecoder::upright_size() const {
  return turns_ % 2 == 1 ? cv::Size(size_.height, size_.width) : size_;
}

AVRational FrameDecoder::upright_aspect() const {
  // A sideways turn swaps a pixel's width and height too: 4:3 becomes 3:4.
  return turns_ % 2 == 1 ? AVRational{aspect_.den, aspect_.num} : aspect_;
}

std::size_t FrameDecoder::frame_bytes() const {
  // Three channels of one or two bytes: 1920 × 1080 takes 6,220,800 bytes, or 12,441,600 when
  // deep.
  return static_cast<std::size_t>(size_.area()) * (deep_ ? 6 : 3);
}

// Scaling goes to size_, the size as stored, and the turn comes last, so the result measures
// upright_size(). Throws std::runtime_error when a frame cannot be converted.
cv::Mat FrameDecoder::to_bgr(const AVFrame* f) {
  const auto format = static_cast<AVPixelFormat>(f->format);
  // swscale makes a new converter when the frames change their size or
  // format; it learns the colours again.
  const bool changed = f->width != from_.width || f->height != from_.height || f->format != from_format_;
  const AVPixelFormat bgr_format = deep_ ? AV_PIX_FMT_BGR48 : AV_PIX_FMT_BGR24;
  if (!sws_ || changed) {
    sws_ = make_converter(cv::Size(f->width, f->height), format, size_, bgr_format, converter_threads(size_));
    if (!sws_) throw std::runtime_error("動画のフレームを変換できません");
    set_colours(sws_.get(), colour_, true);
    from_ = cv::Size(f->width, f->height);
    from_format_ = f->format;
  }
  cv::Mat bgr = converter_image(size_, deep_ ? CV_16UC3 : CV_8UC3);
  if (convert(sws_.get(), f, frame_of(bgr, bgr_format).get()) < 0) {
    throw std::runtime_error("動画のフレームを変換できません");
  }
  return turned(bgr, turns_);
}

// Picks the view's size by lengthening the side that pixels are stretched along, so that no detail
// is lost: 1440 × 1080 at 4:3 becomes 1920 × 1080. If that exceeds max_image_pixels, the other
// side is shortened instead.
DetectionView::DetectionView(cv::Size frame_size, AVRational pixel_aspect) : frame_(frame_size), view_(frame_size) {
  double aspect = pixel_aspect.num > 0 && pixel_aspect.den > 0 ? av_q2d(pixel_aspect) : 1.0;
  // No camera makes pixels more than a few times wider than high; a file that
  // says more is taken at this much.
  aspect = std::clamp(aspect, 1.0 / 16, 16.0);
  // Within one percent of square, view_ stays equal to frame_, which of() and to_frame() take as
  // nothing to do.
  if (std::abs(aspect - 1) < 0.01) return;
  const int w = frame_size.width, h = frame_size.height;
  const cv::Size stretched = aspect > 1 ? cv::Size(static_cast<int>(std::lround(w * aspect)), h)
                                        : cv::Size(w, static_cast<int>(std::lround(h / aspect)));
  if (counted_pixels(stretched) <= max_image_pixels) {
    view_ = stretched;
  } else {
    // At least one pixel must remain: a height of 4 at aspect 16 would round to 0, which
    // cv::resize does not take.
    view_ = aspect > 1 ? cv::Size(w, std::max(1, static_cast<int>(std::lround(h / aspect))))
                       : cv::Size(std::max(1, static_cast<int>(std::lround(w * aspect))), h);
  }
}

cv::Mat DetectionView::of(const cv::Mat& frame) const {
  cv::Mat eight = frame;
  // 65535 / 257 is exactly 255, so the full 16-bit range maps onto the full 8-bit range. An 8-bit
  // frame that needs no stretching is returned sharing its pixels with `frame`.
  if (frame.depth() != CV_8U) frame.convertTo(eight, CV_8U, 1.0 / 257);
  if (view_ == frame_) return eight;
  cv::Mat view;
  cv::resize(eight, view, view_, 0, 0, cv::INTER_LINEAR);
  return view;
}

std::vector<Box> DetectionView::to_frame(const std::vector<Box>& boxes) const {
  if (view_ == frame_) return boxes;
  const double sx = static_cast<double>(frame_.width) / view_.width;
  const double sy = static_cast<double>(frame_.height) / view_.height;
  std::vector<Box> out;
  out.reserve(boxes.size());
  // With a frame 1440 wide and a view 1920 wide, sx is 0.75: a box at x 101, 50 wide, runs from
  // 75.75 to 113.25 and becomes x 75, width 39.
  for (const Box& b : boxes) {
    // Outwards to whole pixels: the box covers at least what it covered.
    const int x1 = std::clamp(static_cast<int>(std::floor(b.x * sx)), 0, frame_.width);
    const int y1 = std::clamp(static_cast<int>(std::floor(b.y * sy)), 0, frame_.height);
    // The sum is made in double, so that a large x and w cannot overflow an int.
    const int x2 = std::clamp(static_cast<int>(std::ceil((static_cast<double>(b.x) + b.w) * sx)), 0, frame_.width);
    const int y2 = std::clamp(static_cast<int>(std::ceil((static_cast<double>(b.y) + b.h) * sy)), 0, frame_.height);
    // A box wholly outside the frame is clamped to nothing and dropped, so the result may be
    // shorter than `boxes` and indices need not match.
    if (x2 > x1 && y2 > y1) out.push_back({x1, y1, x2 - x1, y2 - y1});
  }
  return out;
}

std::vector<int> sound_streams(const AVFormatContext* format) {
  std::vector<int> indices;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) indices.push_back(static_cast<int>(i));
  }
  return indices;
}

std::string too_long_reason() {
  return "動画が長すぎます（上限は " + std::to_string(static_cast<int>(max_video_seconds / 60)) + " 分）";
}

namespace {

// The encoders take no narrower picture, and no face fits in one.
constexpr int min_video_side = 2;

// Checks what can be known before decoding: a video stream, its frame size and
// the length. The Japanese reason when it is refused.
std::optional<std::string> check_input(AVFormatContext* format, int& video_index) {
  // Set even when the video is refused; a negative value is FFmpeg's error for no such stream.
  video_index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video_index < 0) return std::string("映像がありません");
  const AVCodecParameters* par = format->streams[video_index]->codecpar;
  if (par->width <= 0 || par->height <= 0) return std::string("動画として読み込めません（画面の大きさが不明です）");
  if (par->width < min_video_side || par->height < min_video_side) {
    return "動画の画面が小さすぎます（" + std::to_string(par->width) + " × " + std::to_string(par->height) + " ピクセル）";
  }
  if (counted_pixels(cv::Size(par->width, par->height)) > max_image_pixels) {
    return "動画の画面が大きすぎます（" + std::to_string(par->width) + " × " + std::to_string(par->height) + " ピクセル）";
  }
  // The duration counts microseconds. Exactly 20 minutes still passes, and so does an unknown
  // duration, which cannot be judged here.
  if (format->duration != AV_NOPTS_VALUE && static_cast<double>(format->duration) / AV_TIME_BASE > max_video_seconds) {
    return too_long_reason();
  }
  return std::nullopt;
}

}  // namespace

// `decoder` keeps a pointer into `file`, so `file` must live at least as long. On a refusal the
// later steps are not run, and the decoder may be unopened.
std::optional<std::string> open_video(const fs::path& input, InputFile& file, FrameDecoder& decoder, int& video_index) {
  quiet_libraries();
  if (auto why = file.open(input)) return why;
  if (auto why = check_input(file.format(), video_index)) return why;
  return decoder.open(file.format(), video_index, input);
}

namespace {

// Copies the bytes out, so the values outlast the stream or frame that held them. Data shorter
// than the structure counts as absent.
template <typename Levels>
std::optional<Levels> side_data(const uint8_t* data, std::size_t size) {
  if (data == nullptr || size < sizeof(Levels)) return std::nullopt;
  Levels levels;
  std::memcpy(&levels, data, sizeof levels);
  return levels;
}

// The packets looked through for the first frame: a stream whose first frame
// does not come by then says nothing of its light.
constexpr int first_frame_packets = 64;

}  // namespace

// The container's values come first. Only when one is missing and the video is deep is a frame
// decoded, through a second InputFile so that the caller's reading position does not move. Any
// failure on the way returns what was found until then.
LightLevels light_levels(const FrameDecoder& decoder) {
  LightLevels light;
  const AVStream* stream = decoder.stream();
  std::size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
  light.display = side_data<AVMasteringDisplayMetadata>(data, size);
  data = av_stream_get_side_data(stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
  light.content = side_data<AVContentLightMetadata>(data, size);
  if ((light.display && light.content) || !decoder.deep()) return light;
  // The first frame, decoded from the file opened again.
  InputFile file;
  // open() gives a reason on failure, so a value here means the file did not open.
  if (file.open(decoder.source())) return light;
  const int index = stream->index;
  if (index >= static_cast<int>(file.format()->nb_streams)) return light;
  const AVCodecParameters* par = file.format()->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  Codec context(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (!context || avcodec_parameters_to_context(context.get(), par) < 0) return light;
  context->thread_count = 1;  // the first frame at once
  context->max_pixels = max_image_pixels;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return light;
  const Packet packet(av_packet_alloc());
  const Frame frame(av_frame_alloc());
  bool decoded = false;
  // Only packets of the video stream count towards the limit; sound packets in between are read
  // and released.
  for (int n = 0; !decoded && n < first_frame_packets && av_read_frame(file.format(), packet.get()) >= 0;) {
    if (packet->stream_index == index) {
      ++n;
      avcodec_send_packet(context.get(), packet.get());
      decoded = avcodec_receive_frame(context.get(), frame.get()) >= 0;
    }
    av_packet_unref(packet.get());
  }
  // A decoder that reorders frames may still hold the first one; the null packet tells it no more
  // will come, so it gives out what it has.
  if (!decoded) {
    avcodec_send_packet(context.get(), nullptr);
    decoded = avcodec_receive_frame(context.get(), frame.get()) >= 0;
  }
  if (!decoded) return light;
  if (!light.display) {
    if (const AVFrameSideData* d = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
      light.display = side_data<AVMasteringDisplayMetadata>(d->data, d->size);
    }
  }
  if (!light.content) {
    if (const AVFrameSideData* d = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
      light.content = side_data<AVContentLightMetadata>(d->data, d->size);
    }
  }
  return light;
}

// An estimate for showing progress: the container's own count if it has one, else duration times
// average rate, rounded down. 10 seconds at 30000/1001 give 299. 0 means unknown.
std::int64_t expected_frames(const AVFormatContext* format, const AVStream* stream) {
  if (stream->nb_frames > 0) return stream->nb_frames;
  const AVRational rate = stream->avg_frame_rate;
  if (format->duration != AV_NOPTS_VALUE && rate.num > 0 && rate.den > 0) {
    return static_cast<std::int64_t>(static_cast<double>(format->duration) / AV_TIME_BASE * av_q2d(rate));
  }
  return 0;
}

void ReadSoFar::add(const AVFormatContext* format, const AVPacket* packet, int video_index) {
  const AVStream* stream = format->streams[packet->stream_index];
  const int64_t length = std::max<int64_t>(packet->duration, 0);
  if (packet->stream_index == video_index) {
    ++video_packets;
    // In the video stream's own ticks, and by decoding time. A packet without a length counts as
    // one tick.
    if (packet->dts != AV_NOPTS_VALUE) video_end = std::max(video_end, packet->dts + std::max<int64_t>(length, 1));
  }
  const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  // The video packet is already counted above, so one without times still counts as read.
  if (at == AV_NOPTS_VALUE) return;
  // The container's start is taken off so that `reached` compares with its duration. At 1/90000 a
  // tick, a start of 1.4 s is 126000 ticks; a packet at 216000 lasting 3000 reaches 93000 ticks,
  // about 1.033 s.
  const int64_t start = format->start_time != AV_NOPTS_VALUE ? av_rescale_q(format->start_time, AV_TIME_BASE_Q, stream->time_base) : 0;
  reached = std::max(reached, static_cast<double>(at + length - start) * av_q2d(stream->time_base));
}

// Compares what was read with the most exact promise the container makes: its frame count for the
// mov family and AVI, else its duration. It is meant for when reading has ended; before that,
// nearly any file looks cut short.
bool ends_early(const AVFormatContext* format, const AVStream* video, const ReadSoFar& read) {
  const std::string demuxer = format->iformat->name;
  // FFmpeg names this demuxer with a list of formats, mp4 among them, so the name is searched and
  // not compared whole.
  if (demuxer.find("mov") != std::string::npos) {
    // The sample tables list every frame; edit lists leave out those never shown.
    const int listed = avformat_index_get_entries_count(video);
    const std::int64_t frames = listed > 0 ? listed : video->nb_frames;
    // One missing frame is let pass: of 300 listed, 299 read is complete and 298 is not.
    if (frames > 0) return read.video_packets + 1 < frames;
  } else if (demuxer == "avi" && video->nb_frames > 0 && read.video_end != AV_NOPTS_VALUE) {
    // One tick a frame, dropped frames (empty chunks) among them.
    const int64_t start = video->start_time != AV_NOPTS_VALUE ? video->start_time : 0;
    return read.video_end - start + 1 < video->nb_frames;
  }
  if (format->duration == AV_NOPTS_VALUE || format->duration <= 0) return false;
  // An unknown rate of 0/0 gives NaN here, which fails the comparison below and leaves the frame
  // length at 0.
  const double fps = av_q2d(video->avg_frame_rate);
  const double frame = fps > 0 ? 1 / fps : 0;
  const double length = static_cast<double>(format->duration) / AV_TIME_BASE;
  // A gap of up to one frame is allowed, with a millisecond for rounding. For 10 s at 25 frames a
  // second, reaching 9.96 s is complete and 9.92 s is early.
  return length - read.reached > frame + 0.001;
}

}  // namespace kelvadrin::video
