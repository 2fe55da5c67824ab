#pragma once
// Finding the regions to hide: whole faces with a margin, or bands across the
// eyes, with the YuNet network on the processor.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "detector_network.h"

namespace kelvadrin {
namespace detail {
class ReducedPasses;
}

// One region to hide, in whole pixels; inside its image and at least
// min_face_size wide and high.
struct Box {
  int x, y, w, h;
  bool operator==(const Box&) const = default;
};

// Turns one 15-column network row of an image `width` x `height` into the box that
// detect keeps: the whole face with 15 % margins, or, for target_mode "eyes"
// exactly, a band across the eyes. When the eye line is tilted by more than 15
// degrees, the band is the upright hull of the band turned along that line.
// Nothing when the box is narrower or lower than min_face_size.
std::optional<Box> face_row_to_box(const float* row, int width, int height,
                                   std::string_view target_mode, double eye_w_factor,
                                   double eye_h_factor, int min_face_size);

// Which passes a detection runs: the full-size pass, the reduced copies (for
// an image whose longer side is above 640 pixels) and the turned copies. A pass
// left out finds nothing.
struct PassChoice {
  bool full = true;
  bool reduced = true;
  bool turned = true;
  // Not empty: the full-size passes (upright and turned) run on overlapping
  // tiles of this size (a large video frame's, see detail::full_pass_tile),
  // not on the whole image. What changes: a face larger than the tiles'
  // overlap at a seam is found by the reduced passes, whose rows join from
  // half the overlap up rather than from 450 pixels.
  cv::Size tile{};
  bool operator==(const PassChoice&) const = default;
};

// What the passes of one detection returned for one image, before any box is
// made: each pass's rows as the network gave them (in the image's coordinates),
// from the scores that the detector's confidence sets for that pass. Boxes at
// any confidence from `confidence` up, any smallest size, target and eye
// factors follow from them (boxes_from) exactly as a detection at those values
// gives them. A plain value: keep it with its image.
struct DetectionRows {
  cv::Size image_size;
  double confidence = 0;  // the detector's when the passes ran
  PassChoice ran;
  std::vector<detail::FaceRow> full;
  detail::SidePassRows side;
  // The full-size pass on the image turned, which runs only when a turn finds
  // clearly more faces than the upright passes: run from `confidence` when
  // first needed, and kept.
  std::array<std::optional<std::vector<detail::FaceRow>>, detail::turn_count> turned_full;
};

// The values that make boxes of rows: as the constructor and detect take them.
struct BoxValues {
  double confidence = 0.3;
  int min_face_size = 10;  // raised to 5 when smaller, as the constructor does
  std::string_view target_mode = "face";
  double eye_w_factor = 2.2;
  double eye_h_factor = 0.8;
};

// Boxes in the network's order, and how many regions were left out for being
// narrower or lower than the smallest size.
struct FoundBoxes {
  std::vector<Box> boxes;
  int below_min_size = 0;
};

// The boxes of kept rows at `values`, without the network, or nothing when the
// rows cannot tell: a confidence below theirs, the turned full-size pass not
// run yet, or (rarely) a score exactly at a pass's threshold. FaceDetector's
// boxes_from then runs what is missing.
std::optional<FoundBoxes> boxes_from_rows(const DetectionRows& rows, const BoxValues& values);

// The boxes of the reduced and turned passes' rows alone, for the frames of a
// video between full-size passes: every face they found, whatever its size
// (a photo takes only large faces from them), the 320 copy's rows joined into
// the 640 copy's as reduced rows join the full pass's. `values.confidence`
// must be the rows' own (no rows are dropped for it).
FoundBoxes boxes_from_side_rows(const DetectionRows& rows, const BoxValues& values);

// Owns its networks; used by one thread only. Construction loads the model file
// (downloading it first when it is missing) and so takes a while.
class FaceDetector {
 public:
  // Throws what ensure_model_file throws, and std::runtime_error
  // "FaceDetectorYNの初期化に失敗しました: {e}" when the network cannot be created,
  // followed by lines that name the model file and say that removing it makes
  // the next start download it again.
  explicit FaceDetector(double confidence = 0.3, double min_face_size = 10);
  ~FaceDetector();
  FaceDetector(FaceDetector&&) noexcept;
  FaceDetector& operator=(FaceDetector&&) noexcept;

  // Boxes in the network's order. The network runs on the image at its full
  // size; an image whose longer side is above 640 pixels also goes through
  // reduced copies, whose rows of faces of 400 pixels and more widen the rows of
  // the full pass that show parts of the same face, or are added after them.
  // No image gives an empty list without running the network. OpenCV's errors
  // (an image that is not 8-bit BGR) pass through.
  std::vector<Box> detect(const cv::Mat& bgr_image, std::string_view target_mode = "face",
                          double eye_w_factor = 2.2, double eye_h_factor = 0.8);

  // The passes of a detection on `bgr_image`, from the scores this detector's
  // confidence sets, their rows kept (detect = run_passes, then boxes_from).
  // The full-size pass runs on this thread, the others on a second one (on
  // this one too when the full pass is left out). An empty image gives no rows. OpenCV's errors pass through.
  DetectionRows run_passes(const cv::Mat& bgr_image, PassChoice which = {});
  // The reduced and turned passes of `which` (not the full-size pass) for an
  // image of `image_size` (longer side 800 or more) of which only the first
  // reduced copy is at hand (longer side 640, made as the caller sees fit: a
  // video frame's, from its decoded picture).
  DetectionRows run_side_passes(cv::Size image_size, const cv::Mat& first_copy, PassChoice which);

  // The boxes of `rows` at `values`, as a detection at those values gives them.
  // `bgr_image` is the image the rows are of: a pass that the rows lack runs on
  // it with this detector's networks (the turned full-size pass is kept in
  // `rows`). Throws std::invalid_argument for an image of another size.
  FoundBoxes boxes_from(DetectionRows& rows, const cv::Mat& bgr_image, const BoxValues& values);

  // Does nothing: the network is released with the object.
  void close();

  double confidence;
  int min_face_size;
  // How many regions the last detect found but left out for being narrower or
  // lower than min_face_size (an eye band of a small face, say).
  int below_min_size = 0;
  // The passes on turned copies (faces of photos turned without a rotation
  // tag). Always on in the program; benchmarks turn them off to compare.
  bool turned_passes = true;
  std::filesystem::path model_path;
  cv::Ptr<YuNetDetector> detector;

 private:
  // Every pass's network is made from these bytes: the file is read once.
  ModelBytes model_bytes_;
  detail::ReducedPasses& side_passes();
  DetectionRows run_passes_from(const cv::Mat& bgr_image, double lowest_confidence, PassChoice which);
  std::unique_ptr<detail::ReducedPasses> side_passes_;
};

}  // namespace kelvadrin
