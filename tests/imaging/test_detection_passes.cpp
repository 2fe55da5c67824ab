// How rows of the reduced passes join the rows of the full-size pass, and
// the tiles of a large video frame's full-size pass.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "detection_passes.h"

using kelvadrin::detail::FaceRow;
using kelvadrin::detail::join_reduced_rows;
using kelvadrin::detail::large_faces;
using kelvadrin::detail::rows_from_score;

namespace {

// A row with the box (x, y, w, h), the right eye at (ex, ey) and the given score.
FaceRow row(float x, float y, float w, float h, float score, float ex = 0, float ey = 0) {
  // The empty braces zero every entry, so entries the helper doesn't set, such as 6 to 13, are 0
  // in every row and can't differ between cases.
  FaceRow r{};
  r[0] = x;
  r[1] = y;
  r[2] = w;
  r[3] = h;
  r[4] = ex;
  r[5] = ey;
  r[14] = score;
  return r;
}

// Returning an array lets EXPECT_EQ compare all four numbers at once and exactly. That works
// because the tables use whole numbers, which float holds without rounding.
std::array<float, 4> box(const FaceRow& r) { return {r[0], r[1], r[2], r[3]}; }

// Each case passes the full pass's rows and the reduced rows, in order, and lists the resulting
// boxes in order. A joined box is the union of its members and, in these cases, stands first,
// where its first full row stood.
TEST(JoinReducedRows, CasesOfOverlapAndContainment) {
  struct Case {
    const char* name;
    std::vector<FaceRow> full;
    std::vector<FaceRow> reduced;
    std::vector<std::array<float, 4>> boxes;
  };
  // Two cases sit close to the 70 % limit. The fragment (500, 600, 160, 200) has 150 x 150 of its
  // 160 x 200 pixels inside the reduced box, about 70.3 %, so it joins and moves the right edge to
  // 660 and the bottom to 800: 610 x 750 from (50, 50). The fragment at (560, 700) has only 90 x
  // 50 of 200 x 200 inside, about 11 %, and stays a row of its own.
  const Case cases[] = {
      {"a box that stops short is widened to the reduced pass's box",
       {row(100, 100, 400, 300, 0.9f)},
       {row(90, 100, 420, 520, 0.8f)},
       {{90, 100, 420, 520}}},
      {"fragments: every one the reduced box holds joins it, one outside stays",
       {row(100, 100, 150, 150, 0.6f), row(800, 900, 120, 120, 0.7f), row(400, 500, 120, 120, 0.5f),
        row(560, 700, 200, 200, 0.5f)},
       {row(50, 50, 600, 700, 0.9f)},
       {{50, 50, 600, 700}, {800, 900, 120, 120}, {560, 700, 200, 200}}},
      {"a fragment reaching out of the face widens it",
       {row(100, 100, 150, 150, 0.6f), row(500, 600, 160, 200, 0.5f)},
       {row(50, 50, 600, 700, 0.9f)},
       {{50, 50, 610, 750}}},
      {"the face overlapping a row takes its fragments as well",
       {row(40, 60, 590, 680, 0.7f), row(100, 100, 150, 150, 0.6f), row(300, 400, 100, 90, 0.5f)},
       {row(50, 50, 600, 700, 0.9f)},
       {{40, 50, 610, 700}}},
      {"a row that overlaps nothing is added after the full pass's rows",
       {row(0, 0, 50, 60, 0.9f)},
       {row(500, 500, 600, 700, 0.9f)},
       {{0, 0, 50, 60}, {500, 500, 600, 700}}},
      {"little overlap and little of the fragment held: added",
       {row(0, 0, 400, 400, 0.9f)},
       {row(300, 300, 500, 500, 0.9f)},
       {{0, 0, 400, 400}, {300, 300, 500, 500}}},
      {"the second pass joins the row the first one added",
       {},
       {row(100, 100, 500, 600, 0.9f), row(110, 90, 500, 620, 0.8f)},
       {{100, 90, 510, 620}}},
      {"the second pass joins a row already joined",
       {row(100, 100, 400, 500, 0.6f)},
       {row(100, 100, 420, 520, 0.9f), row(95, 105, 430, 510, 0.9f)},
       {{95, 100, 430, 520}}},
      {"exactly 70 % of a fragment held joins it",
       {row(0, 0, 100, 100, 0.9f)},
       {row(30, 0, 600, 600, 0.9f)},
       {{0, 0, 630, 600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto joined = join_reduced_rows(c.full, c.reduced);
    // The sizes must agree before the loop below indexes both lists; a mismatch ends the whole
    // test here, so later cases don't run.
    ASSERT_EQ(joined.size(), c.boxes.size());
    for (std::size_t i = 0; i < joined.size(); ++i) EXPECT_EQ(box(joined[i]), c.boxes[i]) << "row " << i;
  }
}

// The eye coordinates act as a tag: 1 marks the full row and 2 the reduced one, so entry 4 shows
// which row supplied the landmarks. Running it both ways round shows that the score decides, not
// the pass.
TEST(JoinReducedRows, LandmarksAndScoreComeFromTheHigherScoringRow) {
  const auto higher_reduced =
      join_reduced_rows({row(100, 100, 400, 500, 0.6f, 1, 1)}, {row(100, 100, 420, 520, 0.9f, 2, 2)});
  EXPECT_EQ(higher_reduced[0][4], 2);
  EXPECT_EQ(higher_reduced[0][14], 0.9f);
  const auto higher_full =
      join_reduced_rows({row(100, 100, 400, 500, 0.95f, 1, 1)}, {row(100, 100, 420, 520, 0.9f, 2, 2)});
  EXPECT_EQ(higher_full[0][4], 1);
  EXPECT_EQ(higher_full[0][14], 0.95f);
}

TEST(JoinReducedRows, TheHighestScoringOfAllJoinedRowsGivesTheLandmarks) {
  // The best score, 0.95, belongs to the second fragment, which is neither the first full row nor
  // the reduced row. A comparison of only those two would give 2 or 1 instead of 3.
  const auto joined = join_reduced_rows({row(100, 100, 150, 150, 0.6f, 1, 1), row(300, 300, 150, 150, 0.95f, 3, 3)},
                                        {row(50, 50, 600, 700, 0.9f, 2, 2)});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0][4], 3);
  EXPECT_EQ(joined[0][14], 0.95f);
}

// The inputs are built from the constant itself, so the test follows a change of it as long as it
// stays above 300; otherwise the first row's height of 300 would reach it too. One row reaches it
// by height and one by width, both exactly, so the limit is inclusive.
TEST(LargeFaces, KeepsRowsWhoseLongerSideReachesTheThreshold) {
  const float t = kelvadrin::detail::large_face_px;
  const auto kept = large_faces({row(0, 0, t - 1, 300, 0.9f), row(0, 0, 300, t, 0.9f), row(0, 0, t, 10, 0.9f)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0][3], t);
  EXPECT_EQ(kept[1][2], t);
}

TEST(RowsFromScore, TheRowsAboveAHigherScoreInTheirOrder) {
  const std::vector<FaceRow> kept{row(0, 0, 9, 9, 0.9f), row(1, 0, 9, 9, 0.6f), row(2, 0, 9, 9, 0.3f),
                                  row(3, 0, 9, 9, 0.3f), row(4, 0, 9, 9, 0.1f)};
  struct Case {
    const char* name;
    std::vector<FaceRow> rows;
    float score;
    std::optional<std::vector<float>> xs;  // the rows given, by their x
  };
  // An empty list and nullopt mean different things: no row is left, or the kept rows can't
  // answer. With a score of 0.6, a single row at 0.6 and none higher gives nullopt, two such rows
  // give an empty list, and a 0.7 row beside it settles that the 0.6 row goes.
  const Case cases[] = {
      {"at the floor: all of them", kept, 0.05f, std::vector<float>{0, 1, 2, 3, 4}},
      {"between scores", kept, 0.2f, std::vector<float>{0, 1, 2, 3}},
      {"at a tie: the tie goes, as the threshold keeps only scores above it", kept, 0.3f, std::vector<float>{0, 1}},
      {"above all", kept, 0.95f, std::vector<float>{}},
      {"below the floor: cannot tell", kept, 0.01f, std::nullopt},
      {"one row exactly at the score: a lone candidate or a hidden tie", {row(0, 0, 9, 9, 0.6f), row(1, 0, 9, 9, 0.2f)},
       0.6f, std::nullopt},
      {"two rows exactly at the score: both go", {row(0, 0, 9, 9, 0.6f), row(1, 0, 9, 9, 0.6f)}, 0.6f,
       std::vector<float>{}},
      {"a row at the score beside a higher one: it goes", {row(0, 0, 9, 9, 0.7f), row(1, 0, 9, 9, 0.6f)}, 0.6f,
       std::vector<float>{0}},
      {"no rows", {}, 0.5f, std::vector<float>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = rows_from_score(c.rows, 0.05f, c.score);
    ASSERT_EQ(got.has_value(), c.xs.has_value());
    // Both optionals agree by now, so skipping the empty one here means c.xs holds a value when it
    // is read below.
    if (!got) continue;
    std::vector<float> xs;
    for (const FaceRow& r : *got) xs.push_back(r[0]);
    EXPECT_EQ(xs, *c.xs);
  }
  // Rows of tiles: two rows at the score may be one tile's lone candidate
  // and another's tie.
  EXPECT_FALSE(rows_from_score({row(0, 0, 9, 9, 0.6f), row(1, 0, 9, 9, 0.6f)}, 0.05f, 0.6f, true));
  // A higher row settles the matter for tiles as well: 0.7 stays and 0.6 goes, as without the last
  // argument.
  EXPECT_EQ(rows_from_score({row(0, 0, 9, 9, 0.7f), row(1, 0, 9, 9, 0.6f)}, 0.05f, 0.6f, true)->size(), 1u);
}

// The tiles of a large frame: one size for all, inside the frame, covering
// it, neighbours overlapping by at least the overlap, and cores that share
// the frame out, each at least half the overlap inside its tile.
TEST(FullPassTiles, CoverTheFrameWithOverlapsAndCoresThatShareItOut) {
  using kelvadrin::detail::full_pass_tile;
  using kelvadrin::detail::tile_overlap;
  using kelvadrin::detail::tiles_of;
  EXPECT_TRUE(full_pass_tile({1920, 1080}).empty()) << "1080p is seen whole";
  EXPECT_TRUE(full_pass_tile({1080, 1920}).empty());
  EXPECT_TRUE(full_pass_tile({1920, 1088}).empty());
  EXPECT_EQ(full_pass_tile({3840, 2160}), cv::Size(1472, 928));
  EXPECT_EQ(tile_overlap({3840, 2160}), 256);
  // Three columns of 1472 with two overlaps of 256 reach 3904, enough for 3840, while two reach
  // only 2688. Three rows of 928 reach 2272 for 2160, while two reach 1600. That makes 3 x 3
  // tiles.
  EXPECT_EQ(tiles_of({3840, 2160}, {1472, 928}).size(), 9u);
  const cv::Size sizes[] = {{3840, 2160}, {2160, 3840}, {2704, 1520}, {2561, 1441}, {7680, 4320},
                            {5000, 500},  {1921, 1089}, {4096, 2160}, {2160, 2160}};
  for (const cv::Size size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const cv::Size tile = full_pass_tile(size);
    ASSERT_FALSE(tile.empty());
    EXPECT_LE(std::max(tile.width, tile.height), kelvadrin::detail::tile_longer_side);
    EXPECT_LE(std::min(tile.width, tile.height), kelvadrin::detail::tile_shorter_side);
    const int overlap = tile_overlap(size);
    const auto tiles = tiles_of(size, tile);
    cv::Mat covered(size, CV_8U, cv::Scalar(0));
    std::vector<int> xs, ys;
    for (const auto& t : tiles) {
      EXPECT_EQ(t.area.size(), tile) << "one network serves every tile";
      // On the whole picture's grid, inside it and its padding to whole 32s.
      const cv::Rect padded(0, 0, (size.width + 31) / 32 * 32, (size.height + 31) / 32 * 32);
      // The intersection equals the tile only if the tile lies wholly inside the padded frame. A
      // height of 1520, for example, is padded to 1536.
      EXPECT_EQ(t.area & padded, t.area);
      EXPECT_EQ(t.area.x % 32, 0);
      EXPECT_EQ(t.area.y % 32, 0);
      // A tile may reach into the padding, beyond the mask, so it is clipped to the frame before
      // it is painted.
      covered(t.area & cv::Rect(cv::Point(), size)).setTo(255);
      xs.push_back(t.area.x);
      ys.push_back(t.area.y);
      // A face up to the overlap across, centred in the core, lies in the tile.
      const float half = static_cast<float>(overlap) / 2;
      // The margin is required only on sides where the frame goes on past the tile. At the frame's
      // own edge there is no neighbour, and the core may run right up to it.
      if (t.area.x > 0) {
        EXPECT_GE(t.core_x0 - half, t.area.x);
      }
      if (t.area.br().x < size.width) {
        EXPECT_LE(t.core_x1 + half, t.area.br().x);
      }
      if (t.area.y > 0) {
        EXPECT_GE(t.core_y0 - half, t.area.y);
      }
      if (t.area.br().y < size.height) {
        EXPECT_LE(t.core_y1 + half, t.area.br().y);
      }
    }
    EXPECT_EQ(cv::countNonZero(covered), size.area());
    // Each column start occurs once per row of tiles and each row start once per column. Sorted
    // and without repeats, adjacent entries are true neighbours, as the overlap checks below need.
    for (auto* starts : {&xs, &ys}) {
      std::sort(starts->begin(), starts->end());
      starts->erase(std::unique(starts->begin(), starts->end()), starts->end());
    }
    for (std::size_t i = 1; i < xs.size(); ++i) EXPECT_GE(xs[i - 1] + tile.width - xs[i], overlap);
    for (std::size_t i = 1; i < ys.size(); ++i) EXPECT_GE(ys[i - 1] + tile.height - ys[i], overlap);
    // Every point (on a grid of them) in exactly one core.
    for (int y = 0; y < size.height; y += 37) {
      for (int x = 0; x < size.width; x += 37) {
        // The upper bounds are exclusive, so a point on the border between two cores counts for
        // one of them. The step of 37 shares no factor with 32, so the points fall at varying
        // offsets from the tile grid.
        const auto in_core = std::count_if(tiles.begin(), tiles.end(), [&](const auto& t) {
          return x >= t.core_x0 && x < t.core_x1 && y >= t.core_y0 && y < t.core_y1;
        });
        // A count of 0 is a gap between cores and 2 is an overlap; the first such point ends the
        // test.
        ASSERT_EQ(in_core, 1) << x << "," << y;
      }
    }
  }
}

}  // namespace
