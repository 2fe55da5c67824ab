/*
 * Gives the video code its common ground with FFmpeg: error codes become Japanese text, a file
 * descriptor answers FFmpeg's seeks, and swscale contexts are built and run on OpenCV matrices. A
 * conversion takes make_converter, then set_colours, then convert, with frame_of wrapping a matrix
 * as the AVFrame that swscale reads or writes. converter_bytes and converter_image share
 * converter_stride, so the size reported is the size allocated. FFmpeg's failures come back as
 * negative codes or a null converter, while frame_of throws when it cannot allocate.
 */
#include "ffmpeg_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

namespace kelvadrin::video {

void quiet_libraries() {
  // A static's initialiser runs once even when several threads arrive together, so later calls
  // cost next to nothing. The level it sets holds for the whole process.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
}

// AVERROR negates errno values, so a bare errno matches none of these cases: wrap it first.
std::string av_text(int error) {
  // The errors a person meets (a damaged file, a full or read-only disk), in
  // their words; FFmpeg's own text where nothing better is known.
  switch (error) {
    case AVERROR_INVALIDDATA: return "データが壊れているか、動画ではありません";
    case AVERROR_EOF: return "ファイルが途中で終わっています";
    case AVERROR(ENOSPC): return "ディスクの空きがありません";
    case AVERROR(EDQUOT): return "ディスクの使用量が上限に達しました";
    case AVERROR(EFBIG): return "ファイルが大きすぎて書き込めません";
    case AVERROR(EACCES): return "書き込みの権限がありません";
    case AVERROR(EPERM): return "この操作は許されていません";
    case AVERROR(EROFS): return "読み取り専用の場所には書き込めません";
    case AVERROR(EIO): return "ディスクの読み書きに失敗しました";
    case AVERROR(ENOENT): return "ファイルが見つかりません";
    case AVERROR(ENOMEM): return "メモリが足りません";
    case AVERROR(EINVAL): return "この形式では扱えない設定です";
    case AVERROR(ENOSYS):
    case AVERROR_PATCHWELCOME: return "この形式の機能には対応していません";
    case AVERROR_INPUT_CHANGED:
    case AVERROR_OUTPUT_CHANGED: return "途中で形式が変わりました";
    case AVERROR_DECODER_NOT_FOUND: return "デコーダーがありません";
    case AVERROR_ENCODER_NOT_FOUND: return "エンコーダーがありません";
    case AVERROR_DEMUXER_NOT_FOUND: return "形式を判別できません";
    case AVERROR_MUXER_NOT_FOUND: return "この形式には書き出せません";
    case AVERROR_STREAM_NOT_FOUND: return "映像や音声が見つかりません";
    case AVERROR_BUG:
    case AVERROR_BUG2: return "FFmpeg の内部エラー";
    case AVERROR_EXTERNAL: return "外部ライブラリでエラーが起きました";
    default: break;
  }
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror writes a generic message even for a code it does not know, so the text is not
  // empty; the return copies it out of the local buffer.
  av_strerror(error, text, sizeof text);
  return text;
}

int64_t seek_file(int fd, int64_t offset, int whence) {
  // A question about the size, not a move: the file position stays where it was. Tested as a bit,
  // since whence may carry other flags.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is FFmpeg's own flag; lseek would refuse a whence that still had it.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

void set_colours(SwsContext* sws, const ColourDescription& colour, bool from_yuv) {
  int matrix = SWS_CS_DEFAULT;
  switch (colour.matrix) {
    case AVCOL_SPC_BT709: matrix = SWS_CS_ITU709; break;
    case AVCOL_SPC_FCC: matrix = SWS_CS_FCC; break;
    case AVCOL_SPC_SMPTE240M: matrix = SWS_CS_SMPTE240M; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: matrix = SWS_CS_BT2020; break;
    default: break;
  }
  const int* coefficients = sws_getCoefficients(matrix);
  // Only JPEG range counts as full; an unspecified range is treated as limited. RGB is full on its
  // side either way, so limited YUV passes ranges 0 then 1 when read, and 1 then 0 when written.
  const int yuv_full = colour.range == AVCOL_RANGE_JPEG ? 1 : 0;
  // Brightness 0, contrast and saturation 1 (16.16 fixed point).
  sws_setColorspaceDetails(sws, coefficients, from_yuv ? yuv_full : 1, coefficients, from_yuv ? 1 : yuv_full, 0,
                           1 << 16, 1 << 16);
}

namespace {

std::size_t converter_stride(int width, int type) {
  const std::size_t row = static_cast<std::size_t>(width) * CV_ELEM_SIZE(type);
  // Rounds up to whole blocks: 100 BGR pixels are 300 bytes and get 320, while 1920 are 5760,
  // already 90 blocks, and stay so.
  return (row + converter_alignment - 1) / converter_alignment * converter_alignment;
}

}  // namespace

Sws make_converter(cv::Size from, AVPixelFormat from_format, cv::Size to, AVPixelFormat to_format, int threads) {
  Sws sws(sws_alloc_context());
  if (!sws) return sws;
  SwsContext* s = sws.get();
  // The options must all be in place before sws_init_context, which builds the filters and the
  // threads' contexts from them. The chain stops at the first one refused.
  const bool set = av_opt_set_int(s, "srcw", from.width, 0) >= 0 && av_opt_set_int(s, "srch", from.height, 0) >= 0 &&
                   av_opt_set_int(s, "src_format", from_format, 0) >= 0 && av_opt_set_int(s, "dstw", to.width, 0) >= 0 &&
                   av_opt_set_int(s, "dsth", to.height, 0) >= 0 && av_opt_set_int(s, "dst_format", to_format, 0) >= 0 &&
                   av_opt_set_int(s, "sws_flags", converter_flags, 0) >= 0 &&
                   av_opt_set_int(s, "threads", std::max(1, threads), 0) >= 0;
  if (!set || sws_init_context(s, nullptr, nullptr) < 0) sws.reset();
  return sws;
}

int converter_threads(cv::Size size) {
  // Below about VGA a frame converts in a millisecond or two: threads would cost more than they give.
  if (static_cast<long long>(size.width) * size.height <= 640LL * 480) return 1;
  // hardware_concurrency may answer 0 when it does not know. A quarter of the cores, from 1 to 4:
  // 8 cores give 2 threads, 16 or more give 4.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(cores / 4, 1U, 4U));
}

int convert(SwsContext* converter, const AVFrame* from, AVFrame* to) {
  // swscale takes the destination first, the reverse of this function's order.
  return sws_scale_frame(converter, to, from);
}

Frame frame_of(const cv::Mat& image, AVPixelFormat format) {
  Frame frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  // The buffer is the matrix's: FFmpeg's reference to it frees nothing.
  frame->buf[0] = av_buffer_create(image.data, image.step * static_cast<std::size_t>(image.rows),
                                   [](void*, uint8_t*) {}, nullptr, 0);
  // The reference matters for a destination: with buf[0] null, swscale would allocate a picture of
  // its own and the matrix would stay unwritten.
  if (!frame->buf[0]) throw std::bad_alloc();
  // Only plane 0 is set, so `format` must be a packed one, such as BGR24.
  frame->data[0] = image.data;
  frame->linesize[0] = static_cast<int>(image.step);
  frame->width = image.cols;
  frame->height = image.rows;
  frame->format = format;
  return frame;
}

std::size_t converter_bytes(cv::Size size, int type) {
  return converter_stride(size.width, type) * static_cast<std::size_t>(size.height + 1);
}

cv::Mat converter_image(cv::Size size, int type) {
  // The stride need not be a whole number of pixels (320 bytes are not a multiple of 3), so the
  // storage is made of single channels and gets its pixels at the end.
  const std::size_t stride = converter_stride(size.width, type);
  // Bytes in rows of the stride, one more than the picture's; the picture is
  // a region of them, so that it owns the whole buffer.
  cv::Mat storage(size.height + 1, static_cast<int>(stride / CV_ELEM_SIZE1(type)), CV_MAKETYPE(CV_MAT_DEPTH(type), 1));
  // For 100 BGR pixels the region is 300 of the 320 columns; reshape joins them in threes and
  // keeps the stride. The result shares the storage's reference count, so the buffer outlives the
  // local matrix.
  return storage(cv::Rect(0, 0, size.width * CV_MAT_CN(type), size.height)).reshape(CV_MAT_CN(type));
}

}  // namespace kelvadrin::video
