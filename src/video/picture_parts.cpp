#include "picture_parts.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace kelvadrin::video {

namespace {

const char* const cannot_convert = "動画のフレームを変換できません";

void convert_or_fail(SwsContext* sws, const AVFrame* from, AVFrame* to) {
  if (convert(sws, from, to) < 0) throw std::runtime_error(cannot_convert);
}

cv::Mat plane(const AVFrame* f, int index, cv::Size size) {
  return cv::Mat(size, CV_8UC1, f->data[index], static_cast<std::size_t>(f->linesize[index]));
}

cv::Size chroma_of(cv::Size size) { return {(size.width + 1) / 2, (size.height + 1) / 2}; }

// A frame of `format` and `size` in FFmpeg's own layout (its converters' vector
// code stays inside it).
Frame new_frame(AVPixelFormat format, cv::Size size) {
  Frame f(av_frame_alloc());
  if (!f) throw std::bad_alloc();
  f->format = format;
  f->width = size.width;
  f->height = size.height;
  if (av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
  return f;
}

// Copies the part `at` (even edges) of planes [first, last] of the 4:2:0
// picture `from` to `to_at` of `to` (the luma plane alone takes any part).
void copy_part(const AVFrame* from, cv::Rect at, AVFrame* to, cv::Point to_at, int first = 0, int last = 2) {
  for (int p = first; p <= last; ++p) {
    const int shift = p == 0 ? 0 : 1;
    const int width = at.width >> shift;
    const int rows = at.height >> shift;
    for (int y = 0; y < rows; ++y) {
      std::memcpy(
          to->data[p] + static_cast<std::ptrdiff_t>((to_at.y >> shift) + y) * to->linesize[p] + (to_at.x >> shift),
          from->data[p] + static_cast<std::ptrdiff_t>((at.y >> shift) + y) * from->linesize[p] + (at.x >> shift),
          static_cast<std::size_t>(width));
    }
  }
}

// Each tile is converted with this many pixels around it: swscale's filters
// reach two pixels (a chroma sample) each way, so within a tile the colours
// are those of the whole frame converted at once.
constexpr int tile_margin = 4;

// The tiles along a side: every part_tile pixels, the last taking in a rest
// narrower than the margin (a tile that narrow would convert its edge otherwise
// than the whole frame does). Their starts, and one past the last.
std::vector<int> tile_edges(int side) {
  std::vector<int> edges;
  for (int at = 0; at < side; at += part_tile) edges.push_back(at);
  if (edges.size() > 1 && side - edges.back() < tile_margin) edges.pop_back();
  edges.push_back(side);
  return edges;
}

int tile_index(const std::vector<int>& edges, int at) {
  return static_cast<int>(std::upper_bound(edges.begin(), edges.end() - 1, at) - edges.begin()) - 1;
}

// The tiles that `parts` touch, each cut to the frame.
std::vector<cv::Rect> tiles_of(const std::vector<cv::Rect>& parts, cv::Size size) {
  const cv::Rect whole(0, 0, size.width, size.height);
  const std::vector<int> xs = tile_edges(size.width), ys = tile_edges(size.height);
  const auto across = xs.size() - 1, down = ys.size() - 1;
  std::vector<bool> touched(across * down, false);
  for (const cv::Rect& part : parts) {
    const cv::Rect r = part & whole;
    if (r.empty()) continue;
    for (int ty = tile_index(ys, r.y); ty <= tile_index(ys, r.br().y - 1); ++ty) {
      for (int tx = tile_index(xs, r.x); tx <= tile_index(xs, r.br().x - 1); ++tx) {
        touched[static_cast<std::size_t>(ty) * across + static_cast<std::size_t>(tx)] = true;
      }
    }
  }
  std::vector<cv::Rect> tiles;
  for (std::size_t ty = 0; ty < down; ++ty) {
    for (std::size_t tx = 0; tx < across; ++tx) {
      if (touched[ty * across + tx]) {
        tiles.emplace_back(xs[tx], ys[ty], xs[tx + 1] - xs[tx], ys[ty + 1] - ys[ty]);
      }
    }
  }
  return tiles;
}

// A tile and its margins (the last of a row or column up to a margin wider).
constexpr int tile_with_margins = part_tile + 3 * tile_margin;

cv::Rect with_margins(const cv::Rect& tile, cv::Size size) {
  return cv::Rect(tile.x - tile_margin, tile.y - tile_margin, tile.width + 2 * tile_margin,
                  tile.height + 2 * tile_margin) &
         cv::Rect(0, 0, size.width, size.height);
}

// Beyond this share of the frame in tiles, a part's tiles cost more than the
// whole frame converted on the converter's threads (a crowd of large faces).
constexpr double whole_from_share = 0.4;

bool whole_for(const std::vector<cv::Rect>& tiles, cv::Size size) {
  double area = 0;
  for (const cv::Rect& t : tiles) area += static_cast<double>(with_margins(t, size).area());
  return area > whole_from_share * static_cast<double>(size.area());
}

// `r` grown to even edges, inside a picture of `size` (even sides).
cv::Rect even(cv::Rect r, cv::Size size) {
  const int x0 = std::clamp(r.x, 0, size.width) & ~1;
  const int y0 = std::clamp(r.y, 0, size.height) & ~1;
  const int x1 = std::min(size.width, (std::clamp(r.br().x, 0, size.width) + 1) & ~1);
  const int y1 = std::min(size.height, (std::clamp(r.br().y, 0, size.height) + 1) & ~1);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

}  // namespace

bool as_encoded(const AVFrame* frame, cv::Size size) {
  return (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) && frame->width == size.width &&
         frame->height == size.height && size.width % 2 == 0 && size.height % 2 == 0;
}

PictureParts::PictureParts(const ColourDescription& colour) : colour_(colour) {}

SwsContext* PictureParts::converter(cv::Size from, AVPixelFormat from_format, cv::Size to, AVPixelFormat to_format,
                                    int threads) {
  auto& sws = converters_[{from.width, from.height, from_format, to.width, to.height, to_format}];
  if (!sws) {
    sws = make_converter(from, from_format, to, to_format, threads);
    if (!sws) throw std::runtime_error(cannot_convert);
    set_colours(sws.get(), colour_, to_format == AV_PIX_FMT_BGR24);
  }
  return sws.get();
}

cv::Mat PictureParts::whole(const AVFrame* frame) {
  const cv::Size size(frame->width, frame->height);
  cv::Mat bgr = converter_image(size, CV_8UC3);
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // On the converter's threads as the decoder's: the frame's detection waits for it.
  convert_or_fail(converter(size, format, size, AV_PIX_FMT_BGR24, converter_threads(size)), frame,
                  frame_of(bgr, AV_PIX_FMT_BGR24).get());
  return bgr;
}

cv::Mat PictureParts::reduced(const AVFrame* frame, cv::Size size) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const cv::Size from(frame->width, frame->height);
  const Frame small = new_frame(format, size);
  for (int p = 0; p < 3; ++p) {
    cv::Mat to = plane(small.get(), p, p == 0 ? size : chroma_of(size));
    const uchar* laid_out = to.data;
    cv::resize(plane(frame, p, p == 0 ? from : chroma_of(from)), to, to.size(), 0, 0, cv::INTER_AREA);
    if (to.data != laid_out) throw std::runtime_error(cannot_convert);
  }
  cv::Mat bgr = converter_image(size, CV_8UC3);
  convert_or_fail(converter(size, format, size, AV_PIX_FMT_BGR24), small.get(), frame_of(bgr, AV_PIX_FMT_BGR24).get());
  return bgr;
}

cv::Mat PictureParts::points(const AVFrame* frame, cv::Size size) {
  const Frame full = new_frame(AV_PIX_FMT_YUV444P, size);
  const double sx = static_cast<double>(frame->width) / size.width;
  const double sy = static_cast<double>(frame->height) / size.height;
  for (int y = 0; y < size.height; ++y) {
    const int from_y = std::min(cvFloor(y * sy), frame->height - 1);
    for (int x = 0; x < size.width; ++x) {
      const int from_x = std::min(cvFloor(x * sx), frame->width - 1);
      full->data[0][y * full->linesize[0] + x] = frame->data[0][from_y * frame->linesize[0] + from_x];
      for (int p = 1; p < 3; ++p) {
        full->data[p][y * full->linesize[p] + x] = frame->data[p][(from_y / 2) * frame->linesize[p] + from_x / 2];
      }
    }
  }
  cv::Mat bgr = converter_image(size, CV_8UC3);
  convert_or_fail(converter(size, AV_PIX_FMT_YUV444P, size, AV_PIX_FMT_BGR24), full.get(),
                  frame_of(bgr, AV_PIX_FMT_BGR24).get());
  return bgr;
}

cv::Mat PictureParts::tile_buffers(cv::Size size, AVPixelFormat format) {
  if (bgr_tile_.empty()) bgr_tile_ = converter_image({tile_with_margins, tile_with_margins}, CV_8UC3);
  if (yuv_tile_->format != format) yuv_tile_ = new_frame(format, {tile_with_margins, tile_with_margins});
  yuv_tile_->width = size.width;
  yuv_tile_->height = size.height;
  return bgr_tile_(cv::Rect(0, 0, size.width, size.height));
}

void PictureParts::to_bgr(const AVFrame* frame, const std::vector<cv::Rect>& parts, cv::Mat& bgr) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const cv::Size size(frame->width, frame->height);
  const std::vector<cv::Rect> tiles = tiles_of(parts, size);
  if (whole_for(tiles, size)) {
    convert_or_fail(converter(size, format, size, AV_PIX_FMT_BGR24, converter_threads(size)), frame,
                    frame_of(bgr, AV_PIX_FMT_BGR24).get());
    return;
  }
  // Each tile with its margins, then each tile's own pixels again: a margin
  // converted at the edge of one tile must not stand in a neighbouring tile.
  std::vector<cv::Mat> converted;
  for (const cv::Rect& tile : tiles) {
    const cv::Rect around = with_margins(tile, size);
    cv::Mat out = tile_buffers(around.size(), format);
    copy_part(frame, around, yuv_tile_.get(), {0, 0});
    convert_or_fail(converter(around.size(), format, around.size(), AV_PIX_FMT_BGR24), yuv_tile_.get(),
                    frame_of(out, AV_PIX_FMT_BGR24).get());
    // The margins too: to_yuv reads them around the tile.
    out.copyTo(bgr(around));
    if (tiles.size() > 1) converted.push_back(out(tile - around.tl()).clone());
  }
  for (std::size_t t = 0; t < converted.size(); ++t) converted[t].copyTo(bgr(tiles[t]));
}

void PictureParts::to_yuv(const cv::Mat& bgr, const std::vector<cv::Rect>& parts, AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const cv::Size size(frame->width, frame->height);
  // The chroma of a part grown to whole chroma samples; its luma as it is.
  std::vector<cv::Rect> grown, exact;
  for (const cv::Rect& part : parts) {
    const cv::Rect r = even(part, size);
    if (r.empty()) continue;
    grown.push_back(r);
    exact.push_back(part & cv::Rect(0, 0, size.width, size.height));
  }
  // The same tiles as to_bgr's for `parts` (tile edges are even: growing a
  // part to even edges touches no other tile), so the same choice of whole.
  const std::vector<cv::Rect> tiles = tiles_of(grown, size);
  if (whole_for(tiles, size)) {
    if (!whole_yuv_ || whole_yuv_->format != format || whole_yuv_->width != size.width ||
        whole_yuv_->height != size.height) {
      whole_yuv_ = new_frame(format, size);
    }
    convert_or_fail(converter(size, AV_PIX_FMT_BGR24, size, format, converter_threads(size)),
                    frame_of(bgr, AV_PIX_FMT_BGR24).get(), whole_yuv_.get());
    for (std::size_t i = 0; i < grown.size(); ++i) {
      copy_part(whole_yuv_.get(), exact[i], frame, exact[i].tl(), 0, 0);
      copy_part(whole_yuv_.get(), grown[i], frame, grown[i].tl(), 1, 2);
    }
    return;
  }
  for (const cv::Rect& tile : tiles) {
    const cv::Rect around = with_margins(tile, size);
    cv::Mat in = tile_buffers(around.size(), format);
    bgr(around).copyTo(in);
    convert_or_fail(converter(around.size(), AV_PIX_FMT_BGR24, around.size(), format),
                    frame_of(in, AV_PIX_FMT_BGR24).get(), yuv_tile_.get());
    // Only the parts themselves: the rest of the tile stays the decoder's.
    for (std::size_t i = 0; i < grown.size(); ++i) {
      const cv::Rect luma = exact[i] & tile, chroma = grown[i] & tile;
      if (!luma.empty()) copy_part(yuv_tile_.get(), luma - around.tl(), frame, luma.tl(), 0, 0);
      if (!chroma.empty()) copy_part(yuv_tile_.get(), chroma - around.tl(), frame, chroma.tl(), 1, 2);
    }
  }
}

}  // namespace kelvadrin::video
