#pragma once
// Internal to the imaging core: the reduced passes of the detector and how
// their rows join the rows of the full-size pass.
//
// YuNet is trained on faces of about 10 to 300 pixels. At full size a face much
// larger than that comes back in fragments, or as a box that stops short; on a
// reduced copy the same face is an ordinary one. The full pass stays as it is;
// rows of large faces from the reduced passes widen it or add to it.

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "detector_network.h"

namespace kelvadrin::detail {

// Reduced copies: longer side 640 (run only from a longer side of 800 on,
// below that it is hardly smaller than the image), and 320, made from the 640
// copy. None for an image whose longer side is 640 or less.
inline constexpr int full_pass_only_up_to = 640;
inline constexpr int first_reduced_side = 640;
inline constexpr int first_reduced_from = 800;
inline constexpr int second_reduced_side = 320;

// Turned passes: the network also runs on the first reduced copy (or the
// image itself when its longer side is 640 or less) turned a quarter, a half
// and three quarters of a turn, for faces in photos turned without a rotation
// tag. Their rows count from this score (or the detector's threshold if higher).
inline constexpr float turned_min_score = 0.8f;
// A turned direction finds "clearly more faces" than the upright passes when
// it has at least this many rows of score 0.9 or more, and more than the
// upright passes have: the full-size pass then also runs on the image turned
// that way (small faces of a turned photo are lost on the reduced copy).
inline constexpr int turned_full_pass_min_faces = 2;
inline constexpr float turned_full_pass_score = 0.9f;

// A row found on a copy of `size` turned by `turn`, in the coordinates of the
// image before the turn: the box is the upright hull of the turned-back box.
FaceRow turned_back(const FaceRow& row, Turn turn, cv::Size size);
// `image` turned by `turn` clockwise.
void turn_image(const cv::Mat& image, cv::Mat& turned, Turn turn);

// A reduced-pass row is kept only for a face at least this large at full size
// (the longer side of its box). Measured with bench/measure_large_face_threshold
// on the shared fixtures at their own size and scaled up until their largest
// face reached 399 pixels, at confidences 0.05, 0.3 and 0.6: rows from 446.1
// pixels down changed some photo's boxes (basketball1.png scaled 5.88 times,
// whose reduced passes see a box of 446 pixels around a face the full pass
// sees at 400), so rows below 450 pixels are left out.
inline constexpr float large_face_px = 450.0f;
// ... and only with at least this score, or the detector's threshold if higher.
inline constexpr float reduced_min_score = 0.5f;

// A video frame of more than 1080p has its full-size pass run on tiles: the
// network holds buffers in proportion to its input (about 480 MiB for a 4K
// picture, about 80 MiB for a tile of 1472 x 928) for as long as a copy runs. The
// tiles of a picture are all of one size, so that one network serves them
// all, at most 1920 x 1088 (1088 x 1920 for a portrait picture), and as few
// as cover the picture with the overlap below.
inline constexpr long long tiled_from_pixels = 1920LL * 1088;  // pictures of more pixels are tiled
inline constexpr int tile_longer_side = 1920;
inline constexpr int tile_shorter_side = 1088;
// Neighbouring tiles overlap by this many pixels of the first reduced copy,
// at the picture's scale (256 pixels in 4K, rounded up to whole 32s): four
// times the smallest face that copy finds. Each tile keeps only the rows
// whose box centre lies in its own part of the picture (its core: the
// overlaps split down the middle), at least half the overlap from any inner
// edge of the tile, so a face up to the overlap across is found whole, by
// one tile only; a larger face at a seam may come in fragments, and there
// the reduced passes' rows (which see every face from about 60 pixels in
// 4K) join the tiles' from half the overlap up (tiled_join_px).
inline constexpr int tile_overlap_in_first_copy = 40;

// The overlap of tiles on a picture of `size`.
int tile_overlap(cv::Size size);
// The reduced rows that join a tiled pass's rows are those of faces from
// this many pixels (the longer side of their box) up.
float tiled_join_px(cv::Size size);
// The tile for the full-size pass on a video frame of `size`, or an empty size
// for a frame of up to tiled_from_pixels, whose pass sees it whole.
cv::Size full_pass_tile(cv::Size size);

struct Tile {
  cv::Rect area;  // in the picture
  // Its core: a row is the tile's when its box centre lies in [x0, x1) x [y0, y1).
  float core_x0, core_x1, core_y0, core_y1;
};
// The tiles of `tile` size (cut to the picture where it is larger) that cover a
// picture of `size`, row by row, as evenly spaced as the network's 32-pixel
// grid allows: each starts on it, and the last of a row or column may reach
// into the picture's padding to whole 32s (zeros, as the network pads).
std::vector<Tile> tiles_of(cv::Size size, cv::Size tile);

// The full-size pass on the tiles of `image`: each tile's rows moved into the
// picture's coordinates, kept when they are the tile's, and those of all tiles
// cleared of overlaps as the network clears its own candidates (highest score
// first; in falling score). `net` is set to the tile's size.
std::vector<FaceRow> tiled_pass(YuNetDetector& net, const cv::Mat& image, cv::Size tile, float score_threshold);

// `size` reduced to a longer side of `side`, the other in proportion.
cv::Size reduced_size(const cv::Size& size, int side);

// Rows of a network result, coordinates multiplied by sx (x and widths) and
// sy (y and heights).
std::vector<FaceRow> rows_of(const cv::Mat& faces, double sx = 1.0, double sy = 1.0);

// The passes of one detector beside its full-size pass: their networks (made
// on first need, each keeping its input size so the network's buffers are
// reused) and their copies.
class ReducedPasses {
 public:
  explicit ReducedPasses(ModelBytes model);
  // Rows with a score of at least `reduced_threshold` from every reduced pass
  // that the image's size calls for (none for small images), and rows with a
  // score of at least `turned_threshold` from the turned passes. No turned
  // passes with `turned` false, no reduced ones with `reduced` false (the
  // turned passes still look at the reduced copy).
  SidePassRows run(const cv::Mat& bgr_image, float reduced_threshold, float turned_threshold, bool turned = true,
                   bool reduced = true);
  // The full-size pass on the image turned by `turn`, its rows turned back;
  // on tiles when `tile` (for the upright image) is not empty.
  std::vector<FaceRow> turned_full_pass(const cv::Mat& bgr_image, Turn turn, float score_threshold,
                                        cv::Size tile = {});
  // As run, for an image of `size` (longer side first_reduced_from or more)
  // whose first reduced copy was made elsewhere (of reduced_size(size,
  // first_reduced_side)); the copy is read, not changed or kept.
  SidePassRows run_from_first(cv::Size size, const cv::Mat& first_copy, float reduced_threshold,
                              float turned_threshold, bool turned = true, bool reduced = true);

 private:
  SidePassRows run_on_copies(cv::Size size, const cv::Mat& first_copy, float reduced_threshold,
                             float turned_threshold, bool turned, bool reduced);
  void turned_passes(SidePassRows& rows, const cv::Mat& turned_source, cv::Size size, float turned_threshold);
  std::vector<FaceRow> pass(cv::Ptr<YuNetDetector>& net, const cv::Mat& copy, float score_threshold,
                            double sx, double sy);
  ModelBytes model_;
  cv::Ptr<YuNetDetector> net_first_;
  cv::Ptr<YuNetDetector> net_second_;
  cv::Ptr<YuNetDetector> net_quarter_turns_;
  cv::Ptr<YuNetDetector> net_turned_full_;
  cv::Mat copy_first_;
  cv::Mat copy_second_;
  cv::Mat copy_turned_;
};

// Joins rows of the turned passes into `rows`. A turned row that matches a
// row (IoU of at least 0.5, or holding 70 % of it) scoring at least as high
// adds nothing: an upright face keeps the box the upright passes gave it. The
// others join as reduced rows do (join_reduced_rows).
std::vector<FaceRow> join_turned_rows(std::vector<FaceRow> rows, const std::vector<FaceRow>& turned);

// The turn whose rows find clearly more faces than the upright `rows` (see
// turned_full_pass_min_faces), if any.
std::optional<Turn> turn_with_more_faces(const std::vector<FaceRow>& rows, const SidePassRows& side);

// Joins `reduced` rows (already filtered, full-size coordinates) into `rows`
// (the full pass's, in its order). A reduced row joins the row it overlaps by
// IoU of at least 0.5 (a full-pass row, a row joined before or one added
// before), and absorbs every other full-pass row (fragment) that its box holds
// to at least 70 %; without an overlapping row, the fragment it holds most
// takes the face's place in the list. The joined box is the smallest that
// holds them all, with the landmarks and score of the highest-scoring row;
// absorbed fragments leave the list. A row that joins nothing is appended.
std::vector<FaceRow> join_reduced_rows(std::vector<FaceRow> rows, const std::vector<FaceRow>& reduced);

// The reduced rows that may join: large enough and confident enough.
std::vector<FaceRow> large_faces(const std::vector<FaceRow>& reduced, float min_side = large_face_px);

// The rows one pass gives from the score `score`, taken from the rows it gave
// from the lower `floor`: exactly those a pass run from `score` returns, or
// nothing when the kept rows cannot tell (and below `floor`).
//
// The network's decoder keeps the candidates scoring at least its threshold;
// with two or more, it sorts them by falling score (stably), cuts them to the
// top k and removes overlaps greedily, keeping only scores above the threshold.
// A candidate's fate depends only on the candidates scoring higher, and the top
// k of the higher candidates are a prefix of the top k of all: so the rows from
// a higher threshold are the kept rows that score above it, in their order. They
// cannot tell when no kept row scores above `score` and one scores exactly
// `score`: a lone candidate is kept, one that hid a tie of its own is dropped.
// Rows of a tiled pass hold for each tile as for one pass, and cannot tell
// when no row scores above `score` and any scores exactly `score` (`tiled`).
std::optional<std::vector<FaceRow>> rows_from_score(const std::vector<FaceRow>& rows, float floor, float score,
                                                    bool tiled = false);

}  // namespace kelvadrin::detail
