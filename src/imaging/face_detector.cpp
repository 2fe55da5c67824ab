#include "face_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>

#include "detection_passes.h"
#include "model_store.h"

namespace kelvadrin {
namespace {

int trunc_int(double v) { return static_cast<int>(v); }  // toward zero

// The model file's bytes; throws std::runtime_error when it cannot be opened.
// A folder reads as nothing, which the network then refuses.
ModelBytes read_model(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the model file");
  std::vector<uchar> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return std::make_shared<const std::vector<uchar>>(std::move(bytes));
}

// Up to this tilt of the eye line an upright band covers both eyes.
constexpr double max_upright_tilt = 15.0 * CV_PI / 180.0;

Box whole_face(int bx_face, int by_face, int bw_face, int bh_face, int w, int h) {
  const int pad_w = trunc_int(bw_face * 0.15);
  const int pad_h = trunc_int(bh_face * 0.15);
  const int bx = std::max(0, bx_face - pad_w);
  const int by = std::max(0, by_face - pad_h);
  const int bw = std::min(w - bx, bw_face + 2 * pad_w);
  const int bh = std::min(h - by, bh_face + 2 * pad_h);
  return {bx, by, bw, bh};
}

// The band of a face whose eye line is tilted: the axis-aligned hull of the
// band turned along that line. Clipped like the upright band.
Box hull_of_turned_band(double center_x, double center_y, double eye_w, double eye_h,
                        double tilt, int w, int h) {
  const double c = std::cos(tilt), s = std::sin(tilt);
  const double hull_w = eye_w * c + eye_h * s;
  const double hull_h = eye_w * s + eye_h * c;
  const int bx = trunc_int(std::max(0.0, center_x - hull_w / 2.0));
  const int by = trunc_int(std::max(0.0, center_y - hull_h / 2.0));
  const int bw = trunc_int(std::min(static_cast<double>(w - bx), hull_w));
  const int bh = trunc_int(std::min(static_cast<double>(h - by), hull_h));
  return {bx, by, bw, bh};
}

// Operands that come from the eye columns are 32-bit floats and the arithmetic on
// them stays in float; the face box and the factors are in double.
Box eye_band(const float* row, int bx_face, int by_face, int bw_face, int bh_face, int w, int h,
             double eye_w_factor, double eye_h_factor) {
  const float re_x = row[4], re_y = row[5], le_x = row[6], le_y = row[7];
  const float eye_center_x = (re_x + le_x) / 2.0f;
  const float eye_center_y = (re_y + le_y) / 2.0f;
  const float dx = re_x - le_x;
  const float dy = re_y - le_y;
  const float eye_dist = std::sqrt(dx * dx + dy * dy);
  // Angle of the eye line from the horizontal, 0 to 90 degrees.
  const double tilt = std::atan2(std::fabs(static_cast<double>(dy)), std::fabs(static_cast<double>(dx)));
  const bool tilted = tilt > max_upright_tilt;

  if (static_cast<double>(eye_dist) < bw_face * 0.25) {
    const double eye_w = bw_face * (eye_w_factor * 0.5);
    const double eye_h = bh_face * (eye_h_factor * 0.35);
    const bool cx_inside = eye_center_x >= 0.0f && eye_center_x <= static_cast<float>(w);
    const bool cy_inside = eye_center_y >= 0.0f && eye_center_y <= static_cast<float>(h);
    if (tilted) {
      const double center_x = cx_inside ? eye_center_x : bx_face + bw_face / 2.0;
      const double center_y = cy_inside ? eye_center_y : by_face + bh_face * 0.3;
      return hull_of_turned_band(center_x, center_y, eye_w, eye_h, tilt, w, h);
    }
    double left, top;
    if (cx_inside) {
      left = static_cast<double>(eye_center_x - static_cast<float>(eye_w / 2.0));
    } else {
      left = (bx_face + bw_face / 2.0) - eye_w / 2.0;
    }
    if (cy_inside) {
      top = static_cast<double>(eye_center_y - static_cast<float>(eye_h / 2.0));
    } else {
      top = (by_face + bh_face * 0.3) - eye_h / 2.0;
    }
    const int bx = trunc_int(std::max(0.0, left));
    const int by = trunc_int(std::max(0.0, top));
    const int bw = trunc_int(std::min(static_cast<double>(w - bx), eye_w));
    const int bh = trunc_int(std::min(static_cast<double>(h - by), eye_h));
    return {bx, by, bw, bh};
  }

  const float ew_f = eye_dist * static_cast<float>(eye_w_factor);
  const float eh_f = eye_dist * static_cast<float>(eye_h_factor);
  if (tilted) return hull_of_turned_band(eye_center_x, eye_center_y, ew_f, eh_f, tilt, w, h);
  const float left = eye_center_x - ew_f / 2.0f;
  const float top = eye_center_y - eh_f / 2.0f;
  const int bx = trunc_int(std::max(0.0f, left));
  const int by = trunc_int(std::max(0.0f, top));
  const int bw = trunc_int(std::min(static_cast<float>(w - bx), ew_f));
  const int bh = trunc_int(std::min(static_cast<float>(h - by), eh_f));
  return {bx, by, bw, bh};
}

}  // namespace

std::optional<Box> face_row_to_box(const float* row, int width, int height,
                                   std::string_view target_mode, double eye_w_factor,
                                   double eye_h_factor, int min_face_size) {
  const int bx_face = trunc_int(row[0]);
  const int by_face = trunc_int(row[1]);
  const int bw_face = trunc_int(row[2]);
  const int bh_face = trunc_int(row[3]);
  const Box box = target_mode == "eyes"
                      ? eye_band(row, bx_face, by_face, bw_face, bh_face, width, height,
                                 eye_w_factor, eye_h_factor)
                      : whole_face(bx_face, by_face, bw_face, bh_face, width, height);
  if (box.w >= min_face_size && box.h >= min_face_size) return box;
  return std::nullopt;
}

FaceDetector::FaceDetector(double confidence_, double min_face_size_)
    : confidence(confidence_),
      min_face_size(std::max(5, trunc_int(min_face_size_))),
      model_path(ensure_model_file()) {
  try {
    model_bytes_ = read_model(model_path);
    detector = make_network(model_bytes_, cv::Size(320, 320), static_cast<float>(confidence));
    if (detector.empty()) throw std::runtime_error("no detector was created");
  } catch (const std::exception& e) {
    // A damaged cached file would fail every later start: say which file it is
    // and how to get a good one.
    throw std::runtime_error(std::string("FaceDetectorYNの初期化に失敗しました: ") + e.what() +
                             "\nモデルファイルを読み込めません: " + model_path.string() +
                             "\nこのファイルを削除すると、次のプレビューまたは一括処理のときに改めてダウンロードされます。");
  }
}

namespace {

// The scores each kind of pass runs from at a confidence.
struct PassScores {
  float full, reduced, turned;
};

PassScores scores_at(double confidence) {
  const auto c = static_cast<float>(confidence);
  return {c, std::max(c, detail::reduced_min_score), std::max(c, detail::turned_min_score)};
}

// The boxes of joined rows at `values`.
FoundBoxes boxes_of(const std::vector<detail::FaceRow>& joined, cv::Size size, const BoxValues& values) {
  FoundBoxes found;
  const int min_face_size = std::max(5, values.min_face_size);
  for (const detail::FaceRow& row : joined) {
    if (auto box = face_row_to_box(row.data(), size.width, size.height, values.target_mode, values.eye_w_factor,
                                   values.eye_h_factor, min_face_size)) {
      found.boxes.push_back(*box);
    } else if (face_row_to_box(row.data(), size.width, size.height, values.target_mode, values.eye_w_factor,
                               values.eye_h_factor, 1)) {
      ++found.below_min_size;
    }
  }
  return found;
}

// Boxes of kept rows, or which turned full-size pass they lack, or neither
// when they cannot tell.
struct Derived {
  std::optional<FoundBoxes> found;
  std::optional<detail::Turn> lacks_turned_full;
};

Derived derive(const DetectionRows& rows, const BoxValues& values) {
  Derived out;
  const PassScores floor = scores_at(rows.confidence);
  const PassScores at = scores_at(values.confidence);
  const bool tiled = !rows.ran.tile.empty();
  auto full = detail::rows_from_score(rows.full, floor.full, at.full, tiled);
  const auto first = detail::rows_from_score(rows.side.reduced_first, floor.reduced, at.reduced);
  const auto second = detail::rows_from_score(rows.side.reduced_second, floor.reduced, at.reduced);
  if (!full || !first || !second) return out;
  detail::SidePassRows side{*first, *second, {}};
  for (std::size_t t = 0; t < side.turned.size(); ++t) {
    auto turned = detail::rows_from_score(rows.side.turned[t], floor.turned, at.turned);
    if (!turned) return out;
    side.turned[t] = std::move(*turned);
  }

  // Tiles may cut a face larger than their overlap: the reduced passes' rows
  // of such faces join too.
  const float join_from = tiled ? detail::tiled_join_px(rows.image_size) : detail::large_face_px;
  std::vector<detail::FaceRow> joined =
      detail::join_reduced_rows(std::move(*full), detail::large_faces(side.reduced(), join_from));
  // A photo turned without a rotation tag: faces the upright passes miss.
  const auto more = detail::turn_with_more_faces(joined, side);
  for (const auto& turned : side.turned) joined = detail::join_turned_rows(std::move(joined), turned);
  const int w = rows.image_size.width;
  const int h = rows.image_size.height;
  if (more && std::max(w, h) > detail::full_pass_only_up_to) {
    // The turned copy was reduced: its small faces need the image at full size.
    const auto& kept = rows.turned_full[static_cast<std::size_t>(*more)];
    if (!kept) {
      out.lacks_turned_full = more;
      return out;
    }
    const auto turned_full = detail::rows_from_score(*kept, floor.full, at.full, tiled);
    if (!turned_full) return out;
    joined = detail::join_turned_rows(std::move(joined), *turned_full);
  }

  out.found = boxes_of(joined, rows.image_size, values);
  return out;
}

}  // namespace

std::optional<FoundBoxes> boxes_from_rows(const DetectionRows& rows, const BoxValues& values) {
  return derive(rows, values).found;
}

FoundBoxes boxes_from_side_rows(const DetectionRows& rows, const BoxValues& values) {
  std::vector<detail::FaceRow> joined = detail::join_reduced_rows(rows.side.reduced_first, rows.side.reduced_second);
  for (const auto& turned : rows.side.turned) joined = detail::join_turned_rows(std::move(joined), turned);
  return boxes_of(joined, rows.image_size, values);
}

detail::ReducedPasses& FaceDetector::side_passes() {
  if (!side_passes_) side_passes_ = std::make_unique<detail::ReducedPasses>(model_bytes_);
  return *side_passes_;
}

DetectionRows FaceDetector::run_passes(const cv::Mat& bgr_image, PassChoice which) {
  return run_passes_from(bgr_image, confidence, which);
}

DetectionRows FaceDetector::run_side_passes(cv::Size image_size, const cv::Mat& first_copy, PassChoice which) {
  DetectionRows rows;
  rows.image_size = image_size;
  rows.confidence = confidence;
  which.full = false;
  which.turned = which.turned && turned_passes;
  rows.ran = which;
  if (first_copy.empty()) return rows;
  const PassScores at = scores_at(confidence);
  rows.side = side_passes().run_from_first(image_size, first_copy, at.reduced, at.turned, which.turned, which.reduced);
  return rows;
}

DetectionRows FaceDetector::run_passes_from(const cv::Mat& bgr_image, double lowest_confidence, PassChoice which) {
  DetectionRows rows;
  rows.image_size = bgr_image.size();
  rows.confidence = lowest_confidence;
  which.turned = which.turned && turned_passes;
  rows.ran = which;
  if (bgr_image.empty()) return rows;
  const PassScores at = scores_at(lowest_confidence);
  const int longer = std::max(bgr_image.cols, bgr_image.rows);
  // The passes beside the full pass (reduced copies, turned copies) run on a
  // second thread: their small inputs keep a core busy where the full pass's
  // layers leave it idle. Without the full pass (a video's frames between
  // full passes) they run here, with no thread started for them.
  std::future<detail::SidePassRows> side;
  if (which.turned || (which.reduced && longer > detail::full_pass_only_up_to)) {
    detail::ReducedPasses& passes = side_passes();
    if (!which.full) {
      rows.side = passes.run(bgr_image, at.reduced, at.turned, which.turned, which.reduced);
      return rows;
    }
    side = std::async(std::launch::async, [&passes, &bgr_image, at, which] {
      return passes.run(bgr_image, at.reduced, at.turned, which.turned, which.reduced);
    });
  }
  if (which.full && !which.tile.empty()) {
    rows.full = detail::tiled_pass(*detector, bgr_image, which.tile, at.full);
  } else if (which.full) {
    detector->setInputSize(bgr_image.size());
    detector->setScoreThreshold(at.full);
    cv::Mat faces;
    detector->detect(bgr_image, faces);
    rows.full = detail::rows_of(faces);
  }
  if (side.valid()) rows.side = side.get();
  return rows;
}

FoundBoxes FaceDetector::boxes_from(DetectionRows& rows, const cv::Mat& bgr_image, const BoxValues& values) {
  if (bgr_image.size() != rows.image_size) {
    throw std::invalid_argument("the rows are of an image of another size");
  }
  for (;;) {
    Derived derived = derive(rows, values);
    if (derived.found) return std::move(*derived.found);
    if (!derived.lacks_turned_full) break;
    const detail::Turn turn = *derived.lacks_turned_full;
    rows.turned_full[static_cast<std::size_t>(turn)] =
        side_passes().turned_full_pass(bgr_image, turn, scores_at(rows.confidence).full, rows.ran.tile);
  }
  // The kept rows cannot tell: the passes run afresh at these values, whose
  // rows then give the boxes as they are.
  DetectionRows fresh = run_passes_from(bgr_image, values.confidence, rows.ran);
  return boxes_from(fresh, bgr_image, values);
}

std::vector<Box> FaceDetector::detect(const cv::Mat& bgr_image, std::string_view target_mode,
                                      double eye_w_factor, double eye_h_factor) {
  below_min_size = 0;
  if (bgr_image.empty()) return {};
  DetectionRows rows = run_passes(bgr_image);
  FoundBoxes found = boxes_from(rows, bgr_image, {confidence, min_face_size, target_mode, eye_w_factor, eye_h_factor});
  below_min_size = found.below_min_size;
  return std::move(found.boxes);
}

FaceDetector::~FaceDetector() = default;
FaceDetector::FaceDetector(FaceDetector&&) noexcept = default;
FaceDetector& FaceDetector::operator=(FaceDetector&&) noexcept = default;

void FaceDetector::close() {}

}  // namespace kelvadrin
