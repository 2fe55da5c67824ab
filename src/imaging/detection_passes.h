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
  // The full-size pass on the image turned by `turn`, its rows turned back.
  std::vector<FaceRow> turned_full_pass(const cv::Mat& bgr_image, Turn turn, float score_threshold);

 private:
  std::vector<FaceRow> pass(cv::Ptr<YuNetDetector>& net, const cv::Mat& copy, float score_threshold,
                            double sx, double sy);
  ModelBytes model_;
  cv::Ptr<YuNetDetector> net_first_;
  cv::Ptr<YuNetDetector> net_second_;
  std::array<cv::Ptr<YuNetDetector>, turn_count> net_turned_;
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
std::optional<std::vector<FaceRow>> rows_from_score(const std::vector<FaceRow>& rows, float floor, float score);

}  // namespace kelvadrin::detail
