#include "detection_passes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace kelvadrin::detail {
namespace {

constexpr float join_iou = 0.5f;
constexpr float join_containment = 0.7f;

struct Rect {
  float x1, y1, x2, y2;
  // Each side is clamped on its own: boxes apart in both directions give an intersection with two
  // negative sides, whose product would otherwise count as a positive area.
  float area() const { return std::max(0.f, x2 - x1) * std::max(0.f, y2 - y1); }
};

Rect rect_of(const FaceRow& row) { return {row[0], row[1], row[0] + row[2], row[1] + row[3]}; }

float intersection(const Rect& a, const Rect& b) {
  return Rect{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)}.area();
}

float iou(const Rect& a, const Rect& b) {
  const float inter = intersection(a, b);
  const float uni = a.area() + b.area() - inter;
  return uni > 0.f ? inter / uni : 0.f;
}

// The smallest box that holds both; landmarks and score of the higher scorer.
FaceRow joined(const FaceRow& a, const FaceRow& b) {
  // On equal scores `a` wins, which is the row already in the list when join_reduced_rows calls.
  FaceRow out = a[14] >= b[14] ? a : b;
  const Rect ra = rect_of(a), rb = rect_of(b);
  const float x1 = std::min(ra.x1, rb.x1), y1 = std::min(ra.y1, rb.y1);
  out[0] = x1;
  out[1] = y1;
  // Taken from the outer edges: x ranges 10 to 50 and 30 to 90 give x 10 and width 80.
  out[2] = std::max(ra.x2, rb.x2) - x1;
  out[3] = std::max(ra.y2, rb.y2) - y1;
  return out;
}

int round_up_32(long long v) { return static_cast<int>((v + 31) / 32 * 32); }

// As few tiles of `tile` pixels along a side of `side` as overlap by at least `overlap`.
int tiles_along(int side, int tile, int overlap) {
  if (side <= tile) return 1;
  if (tile <= overlap) throw std::invalid_argument("tiles no larger than their overlap");
  return (side - overlap + (tile - overlap) - 1) / (tile - overlap);
}

// The network pads its input with zeros to whole 32s and sees it on grids of
// 8, 16 and 32 pixels. Tiles that start on the whole picture's 32-pixel grid,
// the last one reaching into the same padding, give a face in their core the
// scores the whole picture's pass gives it; tiles off that grid shift every
// anchor and make a small face come and go. Starts rounded down to the grid
// shorten an overlap by up to 31 pixels: the tiles are placed for that more.
constexpr int grid = 32;
int placed_overlap(int overlap) { return overlap + grid - 1; }

// Where `count` tiles of `tile` pixels start along a side of `side` pixels
// (padded to the grid), and where their cores meet: in the middle of each overlap.
void place_tiles(int side, int tile, int count, std::vector<int>& starts, std::vector<float>& seams) {
  const int padded_side = round_up_32(side);
  for (int i = 0; i < count; ++i) {
    if (count == 1) {
      starts.push_back(0);
    } else if (i + 1 == count) {
      starts.push_back(padded_side - tile);
    } else {
      starts.push_back(static_cast<int>(static_cast<long long>(i) * (padded_side - tile) / (count - 1)) / grid * grid);
    }
  }
  for (int i = 0; i + 1 < count; ++i) seams.push_back((starts[i + 1] + starts[i] + tile) / 2.0f);
}

}  // namespace

// Scales the longer side to `side`: 4000 x 3000 with 640 gives 640 x 480. The floor of 1 keeps a
// very thin image from rounding to an empty copy.
cv::Size reduced_size(const cv::Size& size, int side) {
  const double scale = static_cast<double>(side) / std::max(size.width, size.height);
  return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
          std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

int tile_overlap(cv::Size size) {
  const long long longer = std::max(size.width, size.height);
  // Never so large that a tile would be mostly overlap.
  return std::min(tile_shorter_side / 2,
                  round_up_32((tile_overlap_in_first_copy * longer + first_reduced_side - 1) / first_reduced_side));
}

float tiled_join_px(cv::Size size) { return std::min(large_face_px, tile_overlap(size) / 2.0f); }

cv::Size full_pass_tile(cv::Size size) {
  if (static_cast<long long>(size.width) * size.height <= tiled_from_pixels) return {};
  const bool portrait = size.height > size.width;
  const int most_w = portrait ? tile_shorter_side : tile_longer_side;
  const int most_h = portrait ? tile_longer_side : tile_shorter_side;
  const int overlap = tile_overlap(size);
  // The fewest tiles of the largest size, then the smallest tile (in whole
  // 32s) that covers the padded side as many times. A side that one tile
  // covers is seen whole.
  auto side_of = [overlap](int side, int most) {
    if (side <= most) return side;
    const int padded_side = round_up_32(side);
    const int placed = placed_overlap(overlap);
    const int n = tiles_along(padded_side, most, placed);
    const long long needed = (padded_side + static_cast<long long>(n - 1) * placed + n - 1) / n;
    return std::min(most, round_up_32(needed));
  };
  return {side_of(size.width, most_w), side_of(size.height, most_h)};
}

std::vector<Tile> tiles_of(cv::Size size, cv::Size tile) {
  const int tw = std::min(tile.width, size.width);
  const int th = std::min(tile.height, size.height);
  const int placed = placed_overlap(tile_overlap(size));
  auto count = [placed](int side, int t) { return side <= t ? 1 : tiles_along(round_up_32(side), t, placed); };
  std::vector<int> xs, ys;
  std::vector<float> seams_x, seams_y;
  place_tiles(size.width, tw, count(size.width, tw), xs, seams_x);
  place_tiles(size.height, th, count(size.height, th), ys, seams_y);
  constexpr float far = std::numeric_limits<float>::infinity();
  std::vector<Tile> tiles;
  for (std::size_t j = 0; j < ys.size(); ++j) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      tiles.push_back({cv::Rect(xs[i], ys[j], tw, th), i == 0 ? -far : seams_x[i - 1],
                       i + 1 == xs.size() ? far : seams_x[i], j == 0 ? -far : seams_y[j - 1],
                       j + 1 == ys.size() ? far : seams_y[j]});
    }
  }
  return tiles;
}

std::vector<FaceRow> tiled_pass(YuNetDetector& net, const cv::Mat& image, cv::Size tile, float score_threshold) {
  const std::vector<Tile> tiles = tiles_of(image.size(), tile);
  net.setInputSize(tiles.front().area.size());
  net.setScoreThreshold(score_threshold);
  std::vector<FaceRow> rows;
  cv::Mat faces;
  cv::Mat padded_tile;
  for (const Tile& t : tiles) {
    const cv::Rect inside = t.area & cv::Rect(cv::Point(), image.size());
    if (inside == t.area) {
      net.detect(image(t.area), faces);
    } else {
      // A tile reaching into the padding: zeros there, as the network pads.
      padded_tile.create(t.area.size(), image.type());
      padded_tile.setTo(cv::Scalar::all(0));
      image(inside).copyTo(padded_tile(cv::Rect(inside.tl() - t.area.tl(), inside.size())));
      net.detect(padded_tile, faces);
    }
    for (FaceRow row : rows_of(faces)) {
      const auto dx = static_cast<float>(t.area.x), dy = static_cast<float>(t.area.y);
      row[0] += dx;
      row[1] += dy;
      for (int c = 4; c < 14; c += 2) {
        row[c] += dx;
        row[c + 1] += dy;
      }
      const float cx = row[0] + row[2] / 2, cy = row[1] + row[3] / 2;
      if (cx >= t.core_x0 && cx < t.core_x1 && cy >= t.core_y0 && cy < t.core_y1) rows.push_back(row);
    }
  }
  if (tiles.size() == 1 || rows.size() < 2) return rows;
  // The same face seen by two tiles near their seam, once.
  std::vector<cv::Rect> rects;
  std::vector<float> scores;
  for (const FaceRow& r : rows) {
    rects.emplace_back(static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]), static_cast<int>(r[3]));
    scores.push_back(r[14]);
  }
  std::vector<int> keep;
  cv::dnn::NMSBoxes(rects, scores, score_threshold, network_nms_threshold, keep, 1.f, network_top_k);
  std::vector<FaceRow> merged;
  merged.reserve(keep.size());
  for (const int i : keep) merged.push_back(rows[static_cast<std::size_t>(i)]);
  return merged;
}

std::vector<FaceRow> rows_of(const cv::Mat& faces, double sx, double sy) {
  std::vector<FaceRow> rows;
  rows.reserve(static_cast<std::size_t>(faces.rows));
  const bool scaled = sx != 1.0 || sy != 1.0;
  for (int i = 0; i < faces.rows; ++i) {
    const float* src = faces.ptr<float>(i);
    FaceRow row;
    std::copy(src, src + 15, row.begin());
    if (scaled) {
      // Even columns are x values or the width, odd ones y values or the height, landmarks
      // included. The score in column 14 is not scaled.
      for (int c = 0; c < 14; ++c) {
        row[c] = static_cast<float>(row[c] * (c % 2 == 0 ? sx : sy));
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// The point (x, y) of a copy of `size` turned by `turn` (clockwise), in the
// coordinates of the image before the turn. Edge coordinates: pixel i spans
// [i, i + 1].
cv::Point2f unturned(float x, float y, Turn turn, cv::Size size) {
  const auto w = static_cast<float>(size.width), h = static_cast<float>(size.height);
  switch (turn) {
    // Example: an image of 100 x 60 turned a quarter is 60 x 100, and its point (10, 20) comes
    // from (20, 50).
    case Turn::quarter:
      return {y, h - x};
    case Turn::half:
      return {w - x, h - y};
    case Turn::three_quarters:
      return {w - y, x};
  }
  return {x, y};
}

FaceRow turned_back(const FaceRow& row, Turn turn, cv::Size size) {
  FaceRow out = row;
  // A turn changes which corner is the top left one, so two opposite corners are turned back and
  // sorted. With the same 100 x 60 image and a quarter turn, the box at (10, 20) of 30 x 40
  // becomes (20, 20) of 40 x 30.
  const cv::Point2f a = unturned(row[0], row[1], turn, size);
  const cv::Point2f b = unturned(row[0] + row[2], row[1] + row[3], turn, size);
  out[0] = std::min(a.x, b.x);
  out[1] = std::min(a.y, b.y);
  out[2] = std::abs(b.x - a.x);
  out[3] = std::abs(b.y - a.y);
  for (int n = 0; n < 5; ++n) {
    const cv::Point2f p = unturned(row[4 + 2 * n], row[5 + 2 * n], turn, size);
    out[4 + 2 * n] = p.x;
    out[5 + 2 * n] = p.y;
  }
  return out;
}

void turn_image(const cv::Mat& image, cv::Mat& turned, Turn turn) {
  // Indexed by the value of Turn, so the order here must follow the enum.
  static constexpr cv::RotateFlags flags[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
  cv::rotate(image, turned, flags[static_cast<int>(turn)]);
}

ReducedPasses::ReducedPasses(ModelBytes model) : model_(std::move(model)) {}

std::vector<FaceRow> ReducedPasses::pass(cv::Ptr<YuNetDetector>& net, const cv::Mat& copy,
                                         float score_threshold, double sx, double sy) {
  if (net.empty()) {
    net = make_network(model_, copy.size(), score_threshold);
  }
  // Set on every call, because a network made for an earlier image may have another input size or
  // threshold.
  net->setInputSize(copy.size());
  net->setScoreThreshold(score_threshold);
  cv::Mat faces;
  net->detect(copy, faces);
  return rows_of(faces, sx, sy);
}

SidePassRows ReducedPasses::run(const cv::Mat& bgr_image, float reduced_threshold, float turned_threshold,
                                bool turned, bool reduced) {
  const cv::Size size = bgr_image.size();
  const int longer = std::max(size.width, size.height);
  if (longer > full_pass_only_up_to && (reduced || turned) && longer >= first_reduced_from) {
    cv::resize(bgr_image, copy_first_, reduced_size(size, first_reduced_side), 0, 0, cv::INTER_AREA);
    return run_on_copies(size, copy_first_, reduced_threshold, turned_threshold, turned, reduced);
  }
  SidePassRows rows;
  // The turned passes look at the second reduced copy, or the image itself.
  const cv::Mat* turned_source = &bgr_image;
  if (longer > full_pass_only_up_to && (reduced || turned)) {
    const cv::Size second = reduced_size(size, second_reduced_side);
    cv::resize(bgr_image, copy_second_, second, 0, 0, cv::INTER_AREA);
    if (reduced) {
      rows.reduced_second = pass(net_second_, copy_second_, reduced_threshold,
                                 static_cast<double>(size.width) / second.width,
                                 static_cast<double>(size.height) / second.height);
    }
    turned_source = &copy_second_;
  }
  if (turned) turned_passes(rows, *turned_source, size, turned_threshold);
  return rows;
}

SidePassRows ReducedPasses::run_from_first(cv::Size size, const cv::Mat& first_copy, float reduced_threshold,
                                           float turned_threshold, bool turned, bool reduced) {
  return run_on_copies(size, first_copy, reduced_threshold, turned_threshold, turned, reduced);
}

SidePassRows ReducedPasses::run_on_copies(cv::Size size, const cv::Mat& first_copy, float reduced_threshold,
                                          float turned_threshold, bool turned, bool reduced) {
  SidePassRows rows;
  const cv::Size first = first_copy.size();
  if (reduced) {
    rows.reduced_first = pass(net_first_, first_copy, reduced_threshold,
                              static_cast<double>(size.width) / first.width,
                              static_cast<double>(size.height) / first.height);
    const cv::Size second = reduced_size(size, second_reduced_side);
    cv::resize(first_copy, copy_second_, second, 0, 0, cv::INTER_AREA);
    rows.reduced_second = pass(net_second_, copy_second_, reduced_threshold,
                               static_cast<double>(size.width) / second.width,
                               static_cast<double>(size.height) / second.height);
  }
  // The turned passes look at the first reduced copy.
  if (turned) turned_passes(rows, first_copy, size, turned_threshold);
  return rows;
}

void ReducedPasses::turned_passes(SidePassRows& rows, const cv::Mat& turned_source, cv::Size size,
                                  float turned_threshold) {
  const double sx = static_cast<double>(size.width) / turned_source.cols;
  const double sy = static_cast<double>(size.height) / turned_source.rows;
  // A network holds buffers for its input size: the half turn, of the size
  // of the copy it turns, takes that copy's network (the first's when the
  // image itself is turned: it has no reduced copies), and both quarter turns
  // share one.
  cv::Ptr<YuNetDetector>& half_turn_net = &turned_source == &copy_second_ ? net_second_ : net_first_;
  for (int t = 0; t < turn_count; ++t) {
    const auto turn = static_cast<Turn>(t);
    turn_image(turned_source, copy_turned_, turn);
    cv::Ptr<YuNetDetector>& net = turn == Turn::half ? half_turn_net : net_quarter_turns_;
    for (const FaceRow& row : pass(net, copy_turned_, turned_threshold, 1.0, 1.0)) {
      FaceRow back = turned_back(row, turn, turned_source.size());
      for (int c = 0; c < 14; ++c) back[c] = static_cast<float>(back[c] * (c % 2 == 0 ? sx : sy));
      rows.turned[static_cast<std::size_t>(t)].push_back(back);
    }
  }
}

std::vector<FaceRow> ReducedPasses::turned_full_pass(const cv::Mat& bgr_image, Turn turn, float score_threshold,
                                                     cv::Size tile) {
  turn_image(bgr_image, copy_turned_, turn);
  std::vector<FaceRow> found;
  if (tile.empty()) {
    found = pass(net_turned_full_, copy_turned_, score_threshold, 1.0, 1.0);
  } else {
    // The upright picture's tiles, turned with it.
    const cv::Size turned_tile = turn == Turn::half ? tile : cv::Size(tile.height, tile.width);
    if (net_turned_full_.empty()) net_turned_full_ = make_network(model_, turned_tile, score_threshold);
    found = tiled_pass(*net_turned_full_, copy_turned_, turned_tile, score_threshold);
  }
  std::vector<FaceRow> rows;
  for (const FaceRow& row : found) rows.push_back(turned_back(row, turn, bgr_image.size()));
  // The copy is as large as the image: not kept between images.
  copy_turned_.release();
  return rows;
}

std::vector<FaceRow> join_turned_rows(std::vector<FaceRow> rows, const std::vector<FaceRow>& turned) {
  std::vector<FaceRow> joining;
  for (const FaceRow& t : turned) {
    const Rect box = rect_of(t);
    // Compared with the incoming rows only, not with other turned rows. A match that scores higher
    // than the row it meets is not dropped: it goes on to join_reduced_rows, where it can widen
    // the box and bring its landmarks and score.
    const bool known = std::any_of(rows.begin(), rows.end(), [&](const FaceRow& r) {
      const Rect other = rect_of(r);
      const bool same = iou(box, other) >= join_iou ||
                        (other.area() > 0.f && intersection(box, other) / other.area() >= join_containment);
      return same && r[14] >= t[14];
    });
    if (!known) joining.push_back(t);
  }
  return join_reduced_rows(std::move(rows), joining);
}

std::optional<Turn> turn_with_more_faces(const std::vector<FaceRow>& rows, const SidePassRows& side) {
  auto confident = [](const std::vector<FaceRow>& list) {
    return static_cast<int>(std::count_if(list.begin(), list.end(),
                                          [](const FaceRow& r) { return r[14] >= turned_full_pass_score; }));
  };
  const int upright = confident(rows);
  std::optional<Turn> best;
  // The count to beat: with no confident upright face a turn needs 2, with 3 upright it needs 4.
  // As the test is strict, the first of equal turns wins.
  int best_count = std::max(turned_full_pass_min_faces - 1, upright);
  for (int t = 0; t < turn_count; ++t) {
    const int count = confident(side.turned[static_cast<std::size_t>(t)]);
    if (count > best_count) {
      best_count = count;
      best = static_cast<Turn>(t);
    }
  }
  return best;
}

std::vector<FaceRow> large_faces(const std::vector<FaceRow>& reduced, float min_side) {
  std::vector<FaceRow> kept;
  for (const FaceRow& row : reduced) {
    if (std::max(row[2], row[3]) >= min_side) kept.push_back(row);
  }
  return kept;
}

std::vector<FaceRow> join_reduced_rows(std::vector<FaceRow> rows, const std::vector<FaceRow>& reduced) {
  // Fragments are judged by the boxes the full pass gave them.
  const std::size_t full_rows = rows.size();
  std::vector<Rect> fragments;
  fragments.reserve(full_rows);
  for (const FaceRow& row : rows) fragments.push_back(rect_of(row));
  // Covers only the full pass's rows; rows appended later lie at indexes from full_rows on and are
  // never absorbed.
  std::vector<bool> absorbed(full_rows, false);

  for (const FaceRow& r : reduced) {
    const Rect box = rect_of(r);
    int target = -1;
    float best = join_iou;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i < full_rows && absorbed[i]) continue;
      // Uses the box as it stands now, widened by earlier joins, unlike the containment test
      // below, which uses the boxes in `fragments`.
      const float overlap = iou(box, rect_of(rows[i]));
      if (overlap >= best) {
        // `best` starts at the threshold, so an overlap of exactly 0.5 is accepted while there is
        // no target; after that only a larger one takes over.
        if (target < 0 || overlap > best) target = static_cast<int>(i);
        best = overlap;
      }
    }
    // Every fragment of the full pass that the reduced box holds to at least
    // 70 % is part of this face: one face, one box.
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < full_rows; ++i) {
      if (absorbed[i] || static_cast<int>(i) == target) continue;
      const float area = fragments[i].area();
      if (area <= 0.f) continue;
      const float contained = intersection(box, fragments[i]) / area;
      if (contained < join_containment) continue;
      held.push_back(i);
    }
    // Reached when one large box covers small fragments. For fragments of 100 x 100 at x 0 and x
    // 100 and a reduced box of 200 x 300 at the origin, each IoU is about 0.17 but both are wholly
    // held: the first becomes the target and the second is absorbed.
    if (target < 0 && !held.empty()) {
      // The fragment held most (the first of equals) takes the face's place.
      std::size_t place = held.front();
      float most = -1.f;
      for (const std::size_t i : held) {
        const float contained = intersection(box, fragments[i]) / fragments[i].area();
        if (contained > most) {
          most = contained;
          place = i;
        }
      }
      target = static_cast<int>(place);
      // The target must leave `held`, or the loop below would mark it absorbed and the face would
      // vanish from the result.
      held.erase(std::find(held.begin(), held.end(), place));
    }
    if (target < 0) {
      // Later reduced rows can overlap this row and join it, so one face seen by both reduced
      // passes can end as one row.
      rows.push_back(r);
      continue;
    }
    FaceRow& face = rows[static_cast<std::size_t>(target)];
    face = joined(face, r);
    for (const std::size_t i : held) {
      // Joins the row as it is now, so whatever earlier joins added to it is carried over.
      face = joined(face, rows[i]);
      absorbed[i] = true;
    }
  }
  // Absorbed rows are dropped only here, since erasing them earlier would shift the indexes that
  // `fragments` and `absorbed` share with `rows`.
  std::vector<FaceRow> kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i >= full_rows || !absorbed[i]) kept.push_back(rows[i]);
  }
  return kept;
}

std::optional<std::vector<FaceRow>> rows_from_score(const std::vector<FaceRow>& rows, float floor, float score,
                                                    bool tiled) {
  if (score == floor) return rows;
  if (score < floor) return std::nullopt;
  std::vector<FaceRow> above;
  int at_score = 0;
  for (const FaceRow& row : rows) {
    if (row[14] > score) {
      above.push_back(row);
    } else if (row[14] == score) {
      ++at_score;
    }
  }
  if (above.empty() && (at_score == 1 || (tiled && at_score > 0))) return std::nullopt;
  return above;
}

}  // namespace kelvadrin::detail
