#include "face_cover.h"

#include <algorithm>
#include <cmath>

#include "region_effects.h"

namespace kelvadrin {
namespace {

// A cell's drawn colour moves only once its average has moved this far (in
// 8-bit levels): a cover that changes by less is held, and the small changes
// each new sample makes are never drawn one by one.
constexpr double still_levels = 1.5;

// Which cell each column and row of the region falls in, counted from the
// first cell of the face box (cells beyond the box have indices below 0 or
// past the count).
struct Layout {
  cv::Rect area;  // the region inside the frame
  int first_column = 0, first_row = 0, columns = 0, rows = 0;
  std::vector<int> column, row;  // from first_column, first_row
};

// The cells of one side: each pixel's cell from `from`; a cell at either end
// cut to fewer than `least` pixels by the region's edge joins its neighbour,
// so that no cell is narrower than the rule (unless the region is).
std::vector<int> cells_along(int start, int length, double from, double size, int least, int& first, int& count) {
  std::vector<int> at(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    at[static_cast<std::size_t>(i)] = static_cast<int>(std::floor((start + i + 0.5 - from) / size));
  }
  const auto run = [&](int cell) { return static_cast<int>(std::count(at.begin(), at.end(), cell)); };
  if (at.front() != at.back() && run(at.front()) < least) {
    const int joined = at.front();
    for (int& c : at) c = c == joined ? joined + 1 : c;
  }
  if (at.front() != at.back() && run(at.back()) < least) {
    const int joined = at.back();
    for (int& c : at) c = c == joined ? joined - 1 : c;
  }
  first = at.front();
  count = at.back() - first + 1;
  for (int& c : at) c -= first;
  return at;
}

Layout layout_of(const cv::Rect& area, const cv::Point2d& origin, const cv::Size2d& cell, int least) {
  Layout l;
  l.area = area;
  l.column = cells_along(area.x, area.width, origin.x, cell.width, least, l.first_column, l.columns);
  l.row = cells_along(area.y, area.height, origin.y, cell.height, least, l.first_row, l.rows);
  return l;
}

template <typename T>
void add_up(const cv::Mat& frame, const Layout& l, std::vector<cv::Vec3d>& sums, std::vector<int>& counts) {
  for (int y = 0; y < l.area.height; ++y) {
    const auto* p = frame.ptr<cv::Vec<T, 3>>(l.area.y + y) + l.area.x;
    const int base = l.row[static_cast<std::size_t>(y)] * l.columns;
    for (int x = 0; x < l.area.width; ++x) {
      const auto cell = static_cast<std::size_t>(base + l.column[static_cast<std::size_t>(x)]);
      for (int c = 0; c < 3; ++c) sums[cell][c] += p[x][c];
      ++counts[cell];
    }
  }
}

template <typename T>
void draw(cv::Mat& frame, const Layout& l, const std::vector<cv::Vec<T, 3>>& colours) {
  for (int y = 0; y < l.area.height; ++y) {
    auto* p = frame.ptr<cv::Vec<T, 3>>(l.area.y + y) + l.area.x;
    const int base = l.row[static_cast<std::size_t>(y)] * l.columns;
    for (int x = 0; x < l.area.width; ++x) p[x] = colours[static_cast<std::size_t>(base + l.column[static_cast<std::size_t>(x)])];
  }
}

}  // namespace

FaceCover::FaceCover(int strength, std::string effect, double fps)
    : strength_(strength),
      effect_(std::move(effect)),
      memory_(std::max(8, static_cast<int>(std::lround(std::isfinite(fps) && fps > 0 ? fps : 30)))),
      mean_memory_(std::max(2, memory_ / 4)) {}

cv::Size2d FaceCover::cell_of(std::uint64_t track) const {
  const auto it = tracks_.find(track);
  return it == tracks_.end() ? cv::Size2d() : it->second.cell;
}

void FaceCover::hide(cv::Mat& frame, const std::vector<TrackedRegion>& regions) {
  if (effect_ != "mosaic") {
    tracks_.clear();
    for (const TrackedRegion& r : regions) process_roi(frame, r.box.x, r.box.y, r.box.w, r.box.h, strength_, effect_);
    return;
  }
  const bool deep = frame.depth() == CV_16U;
  const double still = deep ? still_levels * 257 : still_levels;
  // Every region is sampled from the frame as it came; drawn once all are.
  struct Drawing {
    Layout layout;
    std::vector<cv::Vec3d> colours;
  };
  std::vector<Drawing> drawings;
  std::map<std::uint64_t, TrackCover> kept;
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  for (const TrackedRegion& r : regions) {
    const cv::Rect area = cv::Rect(r.box.x, r.box.y, r.box.w, r.box.h) & whole;
    if (area.empty() || r.face.width <= 0 || r.face.height <= 0) continue;
    TrackCover cover = std::move(tracks_[r.track]);
    // The photo's rule for this frame's region: cells at least this large.
    const int block = mosaic_block_size(area.width, area.height, strength_);
    if (cover.samples == 0) {
      cover.across = std::max(1, static_cast<int>(r.face.width / block));
      cover.down = std::max(1, static_cast<int>(r.face.height / block));
      cover.cell = {r.face.width / cover.across, r.face.height / cover.down};
    } else {
      // The size follows the face's over recent frames, never below the rule.
      const double follow = std::max(1.0 / (cover.samples + 1), 1.0 / memory_);
      cover.cell.width += (r.face.width / cover.across - cover.cell.width) * follow;
      cover.cell.height += (r.face.height / cover.down - cover.cell.height) * follow;
    }
    cover.cell.width = std::max<double>(cover.cell.width, block);
    cover.cell.height = std::max<double>(cover.cell.height, block);
    const cv::Point2d centre(r.face.x + r.face.width / 2, r.face.y + r.face.height / 2);
    const cv::Point2d origin(centre.x - cover.across * cover.cell.width / 2, centre.y - cover.down * cover.cell.height / 2);

    Layout layout = layout_of(area, origin, cover.cell, block);
    const auto n = static_cast<std::size_t>(layout.columns * layout.rows);
    std::vector<cv::Vec3d> sums(n);
    std::vector<int> counts(n, 0);
    if (deep) {
      add_up<ushort>(frame, layout, sums, counts);
    } else {
      add_up<uchar>(frame, layout, sums, counts);
    }
    cv::Vec3d total;
    for (const cv::Vec3d& s : sums) total += s;
    const cv::Vec3d face_mean = total / static_cast<double>(area.area());
    ++cover.samples;
    cover.mean += (face_mean - cover.mean) * std::max(1.0 / cover.samples, 1.0 / mean_memory_);
    std::vector<cv::Vec3d> colours(n);
    for (std::size_t c = 0; c < n; ++c) {
      const int column = layout.first_column + static_cast<int>(c) % layout.columns;
      const int row = layout.first_row + static_cast<int>(c) / layout.columns;
      Cell& cell = cover.cells[{column, row}];
      if (counts[c] > 0) {
        ++cell.samples;
        const cv::Vec3d detail = sums[c] / static_cast<double>(counts[c]) - face_mean;
        cell.detail += (detail - cell.detail) * std::max(1.0 / cell.samples, 1.0 / memory_);
        const cv::Vec3d target = cover.mean + cell.detail;
        const cv::Vec3d moved = target - cell.shown;
        if (cell.samples == 1 || std::max({std::abs(moved[0]), std::abs(moved[1]), std::abs(moved[2])}) >= still) {
          cell.shown = target;
        }
      }
      colours[c] = cell.shown;
    }
    drawings.push_back({std::move(layout), std::move(colours)});
    kept[r.track] = std::move(cover);
  }
  // Tracks that ended are forgotten.
  tracks_ = std::move(kept);
  for (const Drawing& d : drawings) {
    if (deep) {
      std::vector<cv::Vec<ushort, 3>> colours(d.colours.begin(), d.colours.end());
      draw(frame, d.layout, colours);
    } else {
      std::vector<cv::Vec3b> colours(d.colours.begin(), d.colours.end());
      draw(frame, d.layout, colours);
    }
  }
}

}  // namespace kelvadrin
