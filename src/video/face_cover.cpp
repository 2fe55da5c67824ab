#include "face_cover.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "region_effects.h"

namespace kelvadrin {
namespace {

// A cell's drawn colour moves only once its average has moved this far (in
// 8-bit levels): a cover that changes by less is held, and the small changes
// each new sample makes are never drawn one by one.
constexpr double still_levels = 1.5;

// The cells of the region: along each side, where each cell starts (in the
// frame), counted from the first cell of the face box (cells beyond the box
// have indices below 0 or past the count).
struct Layout {
  cv::Rect area;  // the region inside the frame
  int first_column = 0, first_row = 0;
  std::vector<int> x, y;  // cell edges, one more than the cells
  int columns() const { return static_cast<int>(x.size()) - 1; }
  int rows() const { return static_cast<int>(y.size()) - 1; }
  cv::Rect cell(int column, int row) const {
    return {x[static_cast<std::size_t>(column)], y[static_cast<std::size_t>(row)],
            x[static_cast<std::size_t>(column) + 1] - x[static_cast<std::size_t>(column)],
            y[static_cast<std::size_t>(row) + 1] - y[static_cast<std::size_t>(row)]};
  }
};

// The cell edges along one side: a pixel belongs to the cell its centre lies
// in, cells laid from `from`; a cell at either end cut to fewer than `least`
// pixels by the region's edge joins its neighbour, so that no cell is
// narrower than the rule (unless the region is).
std::vector<int> edges_along(int start, int length, double from, double size, int least, int& first) {
  // In 1/256 of a pixel, whole numbers: every cell then spans the same
  // pixels give or take one, never fewer than its size's whole part.
  const long long f = std::llround(from * 256), z = std::max(1LL, std::llround(size * 256));
  auto floor_div = [](long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  auto cell_of = [&](long long at) { return floor_div(at * 256 + 128 - f, z); };
  // The first pixel whose centre lies in cell c.
  auto edge_of = [&](long long c) { return -floor_div(-(c * z + f - 128), 256); };
  const long long first_cell = cell_of(start), last_cell = cell_of(start + length - 1);
  first = static_cast<int>(first_cell);
  std::vector<int> edges{start};
  for (long long c = first_cell + 1; c <= last_cell; ++c) edges.push_back(static_cast<int>(edge_of(c)));
  edges.push_back(start + length);
  if (edges.size() > 2 && edges[1] - edges[0] < least) {
    edges.erase(edges.begin() + 1);
    ++first;
  }
  if (edges.size() > 2 && edges[edges.size() - 1] - edges[edges.size() - 2] < least) edges.erase(edges.end() - 2);
  return edges;
}

Layout layout_of(const cv::Rect& area, const cv::Point2d& origin, const cv::Size2d& cell, int least) {
  Layout l;
  l.area = area;
  l.x = edges_along(area.x, area.width, origin.x, cell.width, least, l.first_column);
  l.y = edges_along(area.y, area.height, origin.y, cell.height, least, l.first_row);
  return l;
}

// Fills each cell of `l` with its colour: one row of a band of cells drawn,
// then copied down the band.
void draw_cells(cv::Mat& frame, const Layout& l, const std::vector<cv::Vec3d>& colours) {
  cv::Mat line(1, l.area.width, frame.type());
  for (int row = 0; row < l.rows(); ++row) {
    for (int column = 0; column < l.columns(); ++column) {
      const cv::Vec3d& colour = colours[static_cast<std::size_t>(row * l.columns() + column)];
      const int x0 = l.x[static_cast<std::size_t>(column)] - l.area.x;
      const int x1 = l.x[static_cast<std::size_t>(column) + 1] - l.area.x;
      line.colRange(x0, x1).setTo(cv::Scalar(std::round(colour[0]), std::round(colour[1]), std::round(colour[2])));
    }
    for (int y = l.y[static_cast<std::size_t>(row)]; y < l.y[static_cast<std::size_t>(row) + 1]; ++y) {
      line.copyTo(frame(cv::Rect(l.area.x, y, l.area.width, 1)));
    }
  }
}

// The face's picture for following it: the middle of `at` (inside the frame),
// grey, at a fixed size. Empty when `at` is not wholly inside the frame.
constexpr int look_side = 64;
// Pixels a look averages along each side before it is brought to its size:
// an area average over whole blocks is several times faster than over
// fractions of pixels (in a crowd of large faces the looks were a third of
// the cover's time).
int look_block(int side) { return std::max(1, side / look_side); }
cv::Mat look_at(const cv::Mat& frame, const cv::Rect& at) {
  if (at.width < 8 || at.height < 8 || (at & cv::Rect(0, 0, frame.cols, frame.rows)) != at) return {};
  cv::Mat grey, blocks, small, out;
  if (frame.channels() == 1) {
    grey = frame(at);
  } else {
    cv::cvtColor(frame(at), grey, cv::COLOR_BGR2GRAY);
  }
  const int across = look_block(at.width), down = look_block(at.height);
  if (across > 1 || down > 1) {
    cv::resize(grey, blocks, cv::Size(at.width / across, at.height / down), 0, 0, cv::INTER_AREA);
    cv::resize(blocks, small, cv::Size(look_side, look_side), 0, 0, cv::INTER_LINEAR);
  } else {
    cv::resize(grey, small, cv::Size(look_side, look_side), 0, 0, cv::INTER_AREA);
  }
  small.convertTo(out, CV_32F, frame.depth() == CV_16U ? 1.0 / 257 : 1.0);
  return out;
}

// The part of the face the centre follows: its middle, half the box each way,
// each side a whole number of look_at's blocks.
cv::Rect look_rect(const cv::Point2d& centre, const cv::Rect2d& face) {
  auto whole_blocks = [](double side) {
    const auto n = static_cast<int>(std::lround(side));
    return n / look_block(n) * look_block(n);
  };
  const int w = whole_blocks(face.width / 2), h = whole_blocks(face.height / 2);
  return {static_cast<int>(std::lround(centre.x - w / 2.0)), static_cast<int>(std::lround(centre.y - h / 2.0)), w, h};
}

// Adds a row of `n` values to `sums`. The compiler does not vectorise the
// widening loop itself, and this is most of the cover's time in a crowd.
void add_row(std::uint32_t* sums, const uchar* row, std::size_t n) {
  std::size_t i = 0;
#if CV_SIMD128
  for (; i + 16 <= n; i += 16) {
    cv::v_uint16x8 low, high;
    cv::v_expand(cv::v_load(row + i), low, high);
    cv::v_uint32x4 a, b, c, d;
    cv::v_expand(low, a, b);
    cv::v_expand(high, c, d);
    cv::v_store(sums + i, cv::v_load(sums + i) + a);
    cv::v_store(sums + i + 4, cv::v_load(sums + i + 4) + b);
    cv::v_store(sums + i + 8, cv::v_load(sums + i + 8) + c);
    cv::v_store(sums + i + 12, cv::v_load(sums + i + 12) + d);
  }
#endif
  for (; i < n; ++i) sums[i] += row[i];
}

void add_row(std::uint32_t* sums, const ushort* row, std::size_t n) {
  std::size_t i = 0;
#if CV_SIMD128
  for (; i + 8 <= n; i += 8) {
    cv::v_uint32x4 a, b;
    cv::v_expand(cv::v_load(row + i), a, b);
    cv::v_store(sums + i, cv::v_load(sums + i) + a);
    cv::v_store(sums + i + 4, cv::v_load(sums + i + 4) + b);
  }
#endif
  for (; i < n; ++i) sums[i] += row[i];
}

// The sums of each cell's pixels, channel by channel, in whole numbers (as
// exact as the doubles they become): each band of cells summed down its
// columns, then across each cell.
template <typename T>
void sum_cells(const cv::Mat& frame, const Layout& layout, std::vector<cv::Vec3d>& sums) {
  const int x0 = layout.x.front();
  const auto values = static_cast<std::size_t>(layout.x.back() - x0) * 3;
  // A band is at most a frame high: 16-bit sums of its columns fit 32 bits.
  std::vector<std::uint32_t> columns(values);
  for (int row = 0; row < layout.rows(); ++row) {
    std::fill(columns.begin(), columns.end(), 0);
    for (int y = layout.y[static_cast<std::size_t>(row)]; y < layout.y[static_cast<std::size_t>(row) + 1]; ++y) {
      add_row(columns.data(), frame.ptr<T>(y) + static_cast<std::ptrdiff_t>(x0) * 3, values);
    }
    for (int column = 0; column < layout.columns(); ++column) {
      std::uint64_t b = 0, g = 0, r = 0;
      for (int x = layout.x[static_cast<std::size_t>(column)]; x < layout.x[static_cast<std::size_t>(column) + 1]; ++x) {
        const std::uint32_t* c = &columns[static_cast<std::size_t>(x - x0) * 3];
        b += c[0];
        g += c[1];
        r += c[2];
      }
      sums[static_cast<std::size_t>(row * layout.columns() + column)] =
          cv::Vec3d(static_cast<double>(b), static_cast<double>(g), static_cast<double>(r));
    }
  }
}

}  // namespace

FaceCover::FaceCover(int strength, std::string effect, double fps)
    : strength_(strength),
      effect_(std::move(effect)),
      memory_(std::max(8, static_cast<int>(std::lround(std::isfinite(fps) && fps > 0 ? fps : 30)))),
      mean_memory_(std::max(2, memory_ / 4)) {}

cv::Size2d FaceCover::cell_of(std::uint64_t track) const {
  const auto it = follows_.find(track);
  return it == follows_.end() ? cv::Size2d() : it->second.cell;
}

FaceCover::Placements FaceCover::place(const cv::Mat& frame, const std::vector<TrackedRegion>& regions,
                                       bool new_scene) {
  Placements placements;
  if (effect_ != "mosaic") {
    follows_.clear();
    for (const TrackedRegion& r : regions) placements.push_back({r.track, r.box, {}, {}, {}, 0, new_scene});
    return placements;
  }
  std::map<std::uint64_t, TrackFollow> kept;
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  for (const TrackedRegion& r : regions) {
    const cv::Rect area = cv::Rect(r.box.x, r.box.y, r.box.w, r.box.h) & whole;
    if (area.empty() || r.face.width <= 0 || r.face.height <= 0) continue;
    TrackFollow follow = std::move(follows_[r.track]);
    // The photo's rule for this frame's region: cells at least this large.
    const int block = mosaic_block_size(area.width, area.height, strength_);
    if (follow.samples == 0) {
      follow.across = std::max(1, static_cast<int>(r.face.width / block));
      follow.down = std::max(1, static_cast<int>(r.face.height / block));
      follow.cell = {r.face.width / follow.across, r.face.height / follow.down};
    } else {
      // The size follows the face's over recent frames, never below the rule.
      const double rate = std::max(1.0 / (follow.samples + 1), 1.0 / memory_);
      follow.cell.width += (r.face.width / follow.across - follow.cell.width) * rate;
      follow.cell.height += (r.face.height / follow.down - follow.cell.height) * rate;
    }
    follow.cell.width = std::max<double>(follow.cell.width, block);
    follow.cell.height = std::max<double>(follow.cell.height, block);
    // The centre moves as the face's picture did since the last frame (the
    // smoothed box where that cannot be measured), and is drawn towards the
    // smoothed box's centre, never more than half a cell from it.
    const cv::Point2d smoothed(r.face.x + r.face.width / 2, r.face.y + r.face.height / 2);
    if (follow.samples == 0) {
      follow.centre = smoothed;
    } else {
      const cv::Mat now = follow.last_look.empty() ? cv::Mat() : look_at(frame, follow.last_look_at);
      bool followed = false;
      if (!now.empty()) {
        static const cv::Mat window = [] {
          cv::Mat w;
          cv::createHanningWindow(w, cv::Size(look_side, look_side), CV_32F);
          return w;
        }();
        double response = 0;
        const cv::Point2d shift = cv::phaseCorrelate(follow.last_look, now, window, &response);
        if (response > 0.1 && std::abs(shift.x) < look_side / 4.0 && std::abs(shift.y) < look_side / 4.0) {
          follow.centre.x += shift.x * follow.last_look_at.width / look_side;
          follow.centre.y += shift.y * follow.last_look_at.height / look_side;
          followed = true;
        }
      }
      if (!followed) follow.centre = smoothed;
      follow.centre += (smoothed - follow.centre) * 0.02;
      follow.centre.x =
          std::clamp(follow.centre.x, smoothed.x - follow.cell.width / 2, smoothed.x + follow.cell.width / 2);
      follow.centre.y =
          std::clamp(follow.centre.y, smoothed.y - follow.cell.height / 2, smoothed.y + follow.cell.height / 2);
    }
    ++follow.samples;
    follow.last_look_at = look_rect(follow.centre, r.face);
    follow.last_look = look_at(frame, follow.last_look_at);
    const cv::Point2d origin(follow.centre.x - follow.across * follow.cell.width / 2,
                             follow.centre.y - follow.down * follow.cell.height / 2);
    placements.push_back({r.track, r.box, area, origin, follow.cell, block, new_scene});
    kept[r.track] = std::move(follow);
  }
  // Tracks that ended are forgotten.
  follows_ = std::move(kept);
  // The largest region first; each later one samples the frame as the earlier
  // ones left it (as a photo's boxes are hidden one after another), so no
  // smaller region drawn over a larger one shows finer detail than its cells.
  std::stable_sort(placements.begin(), placements.end(), [](const Placement& a, const Placement& b) {
    return static_cast<long long>(a.box.w) * a.box.h > static_cast<long long>(b.box.w) * b.box.h;
  });
  return placements;
}

std::vector<cv::Rect> FaceCover::changes(const Placements& placements) {
  std::vector<cv::Rect> parts;
  for (const Placement& p : placements) {
    parts.push_back(p.area.empty() ? cv::Rect(p.box.x, p.box.y, p.box.w, p.box.h) : p.area);
  }
  return parts;
}

void FaceCover::draw(cv::Mat& frame, const Placements& placements) {
  if (effect_ != "mosaic") {
    colours_.clear();
    for (const Placement& p : placements) process_roi(frame, p.box.x, p.box.y, p.box.w, p.box.h, strength_, effect_);
    return;
  }
  const double still = frame.depth() == CV_16U ? still_levels * 257 : still_levels;
  std::map<std::uint64_t, TrackColour> kept;
  for (const Placement& p : placements) {
    TrackColour track = p.new_scene ? TrackColour{} : std::move(colours_[p.track]);
    const cv::Rect& area = p.area;
    Layout layout = layout_of(area, p.origin, p.cell, p.block);
    const auto n = static_cast<std::size_t>(layout.columns() * layout.rows());
    std::vector<cv::Vec3d> sums(n);
    std::vector<int> counts(n, 0);
    if (frame.depth() == CV_16U) {
      sum_cells<ushort>(frame, layout, sums);
    } else {
      sum_cells<uchar>(frame, layout, sums);
    }
    for (int row = 0; row < layout.rows(); ++row) {
      for (int column = 0; column < layout.columns(); ++column) {
        counts[static_cast<std::size_t>(row * layout.columns() + column)] = layout.cell(column, row).area();
      }
    }
    cv::Vec3d total;
    for (const cv::Vec3d& s : sums) total += s;
    const cv::Vec3d face_mean = total / static_cast<double>(area.area());
    ++track.samples;
    track.mean += (face_mean - track.mean) * std::max(1.0 / track.samples, 1.0 / mean_memory_);
    std::vector<cv::Vec3d> colours(n);
    for (std::size_t c = 0; c < n; ++c) {
      const int column = layout.first_column + static_cast<int>(c) % layout.columns();
      const int row = layout.first_row + static_cast<int>(c) / layout.columns();
      Cell& cell = track.cells[{column, row}];
      if (counts[c] > 0) {
        ++cell.samples;
        const cv::Vec3d detail = sums[c] / static_cast<double>(counts[c]) - face_mean;
        cell.detail += (detail - cell.detail) * std::max(1.0 / cell.samples, 1.0 / memory_);
        const cv::Vec3d target = track.mean + cell.detail;
        const cv::Vec3d moved = target - cell.shown;
        if (cell.samples == 1 || std::max({std::abs(moved[0]), std::abs(moved[1]), std::abs(moved[2])}) >= still) {
          cell.shown = target;
        }
      }
      colours[c] = cell.shown;
    }
    draw_cells(frame, layout, colours);
    kept[p.track] = std::move(track);
  }
  colours_ = std::move(kept);
}

}  // namespace kelvadrin
