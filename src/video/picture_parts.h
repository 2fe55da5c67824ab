#pragma once
// Internal to the videos: a frame kept as the decoder gave it. Where the
// encoder takes the decoder's pictures as they are (8-bit 4:2:0, upright, in
// square pixels), a frame is never converted whole: detection gets its
// reduced copy made from the planes, the cover the parts it looks at in BGR,
// and the copy's picture is the decoded one with only the hidden parts
// converted back. Every pixel outside the faces reaches the encoder as it was
// decoded, and a 1080p frame costs some 10 ms less of conversion.

#include <map>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "ffmpeg_support.h"

namespace kelvadrin::video {

// Whether a decoded frame is one the encoder takes as it is: 8-bit 4:2:0
// planar, of `size`, whose sides are even.
bool as_encoded(const AVFrame* frame, cv::Size size);

// The parts are converted in tiles of a grid of this many pixels, each with
// a few pixels around it (a few converters serve every part, and the colours
// are those of the whole frame converted at once).
inline constexpr int part_tile = 128;

// Converts parts of frames of one colour description (as_encoded frames) to
// BGR and back, with the converters' numbers (make_converter, set_colours).
// Used by one thread.
class PictureParts {
 public:
  explicit PictureParts(const ColourDescription& colour);
  const ColourDescription& colour() const { return colour_; }

  // The whole frame in BGR (a converter_image), as the decoder converts it.
  cv::Mat whole(const AVFrame* frame);
  // A reduced copy of `size` in BGR: the planes averaged (area) and converted.
  cv::Mat reduced(const AVFrame* frame, cv::Size size);
  // A thumbnail of `size` whose pixels are the frame's at evenly spaced
  // points (as cv::INTER_NEAREST takes them).
  cv::Mat points(const AVFrame* frame, cv::Size size);
  // Fills `bgr` (a converter_image of the frame's size) with the frame's
  // colours in every tile of the grid that `parts` touch and a few pixels
  // around each, or everywhere when those are much of the frame; the rest of
  // `bgr` is left as it is.
  void to_bgr(const AVFrame* frame, const std::vector<cv::Rect>& parts, cv::Mat& bgr);
  // Writes `parts` of `bgr` (each grown to even edges) into `frame` (as_encoded,
  // writable); every other pixel of it is left as it is. `bgr` must be
  // filled where to_bgr fills it for `parts`.
  void to_yuv(const cv::Mat& bgr, const std::vector<cv::Rect>& parts, AVFrame* frame);

 private:
  SwsContext* converter(cv::Size from, AVPixelFormat from_format, cv::Size to, AVPixelFormat to_format,
                        int threads = 1);
  // The tile buffers at `size` (at most a tile and its margins) for frames of
  // `format`: yuv_tile_ set to it, the BGR one returned.
  cv::Mat tile_buffers(cv::Size size, AVPixelFormat format);
  ColourDescription colour_;
  std::map<std::tuple<int, int, int, int, int, int>, Sws> converters_;
  Frame yuv_tile_{av_frame_alloc()};
  Frame whole_yuv_;
  cv::Mat bgr_tile_;
};

}  // namespace kelvadrin::video
