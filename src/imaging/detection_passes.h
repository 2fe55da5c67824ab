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

// The reduced passes of one detector: their networks (made on first need, each
// keeping its input size so the network's buffers are reused) and their copies.
class ReducedPasses {
 public:
  explicit ReducedPasses(std::filesystem::path model_path);
  // Rows with a score of at least `score_threshold` from every reduced pass
  // that the image's size calls for, in full-size coordinates: the 640 pass's
  // first, each pass's in the network's order. Empty for small images.
  std::vector<FaceRow> run(const cv::Mat& bgr_image, float score_threshold);

 private:
  std::vector<FaceRow> pass(cv::Ptr<YuNetDetector>& net, const cv::Mat& copy, float score_threshold,
                            double sx, double sy);
  std::filesystem::path model_path_;
  cv::Ptr<YuNetDetector> net_first_;
  cv::Ptr<YuNetDetector> net_second_;
  cv::Mat copy_first_;
  cv::Mat copy_second_;
};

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

}  // namespace kelvadrin::detail
