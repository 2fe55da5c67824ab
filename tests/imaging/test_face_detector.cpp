#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detection_passes.h"
#include "face_detector.h"
#include "image_files.h"
#include "test_support.h"

namespace kelvadrin {
void PrintTo(const Box& b, std::ostream* os) {
  *os << "(" << b.x << ", " << b.y << ", " << b.w << ", " << b.h << ")";
}
}  // namespace kelvadrin

namespace fs = std::filesystem;
using kelvadrin::Box;
using kelvadrin::face_row_to_box;
using kelvadrin::FaceDetector;
using namespace kelvadrin::testing;

namespace {

std::optional<Box> box_of(std::initializer_list<float> face, std::initializer_list<float> eyes,
                          const char* target, int min_size = 10) {
  float row[15] = {};
  std::copy(face.begin(), face.end(), row);
  std::copy(eyes.begin(), eyes.end(), row + 4);
  return face_row_to_box(row, 640, 480, target, 2.2, 0.8, min_size);
}


struct Example {
  const char* name;
  std::initializer_list<float> face;
  std::initializer_list<float> eyes;
  const char* target;
  std::optional<Box> expected;
};

TEST(FaceRowToBox, WorkedExamples) {
  const Example examples[] = {
      {"whole face", {100.7f, 80.2f, 120.9f, 150.3f}, {}, "face", Box{82, 58, 156, 194}},
      {"left edge", {-12.6f, 200.0f, 90.4f, 110.0f}, {}, "face", Box{0, 184, 116, 142}},
      {"right edge", {590.2f, 300.5f, 80.0f, 100.0f}, {}, "face", Box{578, 285, 62, 130}},
      {"small face at the limit", {10, 10, 8, 9}, {}, "face", Box{9, 9, 10, 11}},
      {"eye-distance case", {100, 80, 120, 150}, {130, 140, 180, 140}, "eyes", Box{100, 120, 110, 40}},
      {"face-size case", {100, 80, 120, 150}, {150, 140, 170, 142}, "eyes", Box{94, 120, 132, 41}},
      {"eye centre left of the image", {-30, 80, 120, 150}, {-20, 140, -10, 140}, "eyes",
       Box{0, 119, 132, 41}},
      {"centre past the right edge", {600, 80, 100, 120}, {630, 120, 660, 120}, "eyes",
       Box{612, 108, 28, 24}},
      {"band below the minimum", {300, 300, 30, 36}, {305, 310, 315, 310}, "eyes", std::nullopt},
      {"same row, whole face", {300, 300, 30, 36}, {305, 310, 315, 310}, "face", Box{296, 295, 38, 46}},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(box_of(e.face, e.eyes, e.target), e.expected);
  }
}

TEST(FaceRowToBox, OnlyTheExactWordEyesGivesTheBand) {
  for (const char* target : {"face", "", "EYES", "Eyes", "eyes "}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(box_of({100, 80, 120, 150}, {130, 140, 180, 140}, target), (Box{82, 58, 156, 194}));
  }
}

TEST(FaceRowToBox, DefaultHeightFactorStaysBelowPointTwoEight) {
  // 150 x (0.8 x 0.35) is 41.99999999999999 in double precision: a 41-pixel band.
  const auto box = box_of({100, 80, 120, 150}, {150, 140, 170, 142}, "eyes");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->h, 41);
}

// Eyes 60 pixels apart around (320, 240), the line between them turned by
// `degrees`; the face box is large enough for the eye-distance case.
std::optional<Box> band_at_tilt(double degrees, const char* target = "eyes") {
  const double t = degrees * CV_PI / 180.0;
  float row[15] = {200, 120, 200, 240};
  row[4] = static_cast<float>(320 - 30 * std::cos(t));
  row[5] = static_cast<float>(240 - 30 * std::sin(t));
  row[6] = static_cast<float>(320 + 30 * std::cos(t));
  row[7] = static_cast<float>(240 + 30 * std::sin(t));
  return face_row_to_box(row, 640, 480, target, 2.2, 0.8, 10);
}

TEST(FaceRowToBox, TiltedEyeLineGetsTheHullOfTheTurnedBand) {
  struct Case {
    double degrees;
    Box expected;
  };
  // Up to 15 degrees the upright rule: about 132 x 48 around the eye centre (the
  // float eye distance of a turned line falls a hair short of 60). Beyond, the
  // hull of the 132 x 48 band turned along the eye line: at 30 degrees
  // 132 cos 30 + 48 sin 30 = 138.3 wide and 132 sin 30 + 48 cos 30 = 107.6 high.
  const Case cases[] = {
      {0, {254, 216, 132, 48}},    {10, {254, 216, 131, 47}},  {15, {253, 216, 132, 48}},
      {-15, {253, 216, 132, 48}},  {16, {249, 198, 140, 82}},  {30, {250, 186, 138, 107}},
      {-30, {250, 186, 138, 107}}, {45, {256, 176, 127, 127}}, {90, {296, 174, 48, 132}},
      {150, {250, 186, 138, 107}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    const auto band = band_at_tilt(c.degrees);
    ASSERT_TRUE(band);
    EXPECT_EQ(*band, c.expected);
    const double t = c.degrees * CV_PI / 180.0;
    const cv::Rect r(band->x, band->y, band->w, band->h);
    EXPECT_TRUE(r.contains(cv::Point(static_cast<int>(320 - 30 * std::cos(t)), static_cast<int>(240 - 30 * std::sin(t)))));
    EXPECT_TRUE(r.contains(cv::Point(static_cast<int>(320 + 30 * std::cos(t)), static_cast<int>(240 + 30 * std::sin(t)))));
  }
  // The whole-face box does not depend on the eyes.
  EXPECT_EQ(band_at_tilt(30, "face"), band_at_tilt(0, "face"));
}

TEST(FaceRowToBox, SizeTestIsInclusive) {
  EXPECT_TRUE(box_of({10, 10, 8, 9}, {}, "face", 10));
  EXPECT_FALSE(box_of({10, 10, 8, 9}, {}, "face", 11));
  // A padded face starting beyond the bottom-right corner leaves nothing inside.
  EXPECT_FALSE(box_of({700, 520, 50, 50}, {}, "face", 5));
  // One whose margin reaches back into the image keeps that part.
  EXPECT_EQ(box_of({640, 480, 50, 50}, {}, "face", 5), (Box{633, 473, 7, 7}));
}

class WithModel : public ::testing::Test {
 protected:
  void SetUp() override { home.install_model(); }
  TempHome home;
};

TEST_F(WithModel, ConstructorStoresSettingsByItsRules) {
  struct Case {
    double given;
    int stored;
  };
  for (const Case c : {Case{3, 5}, Case{7.9, 7}, Case{150, 150}, Case{-4, 5}}) {
    SCOPED_TRACE(c.given);
    FaceDetector detector(0.123, c.given);
    EXPECT_EQ(detector.min_face_size, c.stored);
    EXPECT_EQ(detector.confidence, 0.123);
    EXPECT_EQ(detector.model_path, home.model_path());
  }
}

TEST_F(WithModel, NoImageGivesNoBoxes) {
  FaceDetector detector;
  EXPECT_TRUE(detector.detect(cv::Mat()).empty());
  EXPECT_TRUE(detector.detect(cv::Mat(), "eyes").empty());
}

TEST_F(WithModel, PlainImageGivesNoBoxes) {
  FaceDetector detector;
  EXPECT_TRUE(detector.detect(cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 120, 150))).empty());
  EXPECT_TRUE(detector.detect(noise_image(333, 251)).empty());
}

TEST_F(WithModel, WrongImageTypePassesOpenCvError) {
  FaceDetector detector;
  EXPECT_THROW(detector.detect(cv::Mat(100, 100, CV_8UC1, cv::Scalar(0))), cv::Exception);
}

TEST_F(WithModel, FindsTheFacesOfTheFixturePhotosInBothTargets) {
  struct Case {
    const char* name;
    int min_face_size;
    size_t faces_at_least;  // clear faces in the photo
  };
  // The spectators' faces in messi5.jpg are about 30 pixels wide: their eye bands
  // are lower than the default minimum of 10 pixels, so that photo also runs at 5.
  const Case cases[] = {{"astronaut.png", 10, 1}, {"messi5.jpg", 10, 2}, {"messi5.jpg", 5, 2},
                        {"basketball1.png", 10, 2}, {"basketball2.png", 10, 2}};
  for (const char* target : {"face", "eyes"}) {
    for (const Case& c : cases) {
      if (std::string(target) == "eyes" && std::string(c.name) == "messi5.jpg" && c.min_face_size == 10) continue;
      SCOPED_TRACE(testing::Message() << c.name << " " << target << " min " << c.min_face_size);
      FaceDetector detector(0.3, c.min_face_size);
      const cv::Mat image = kelvadrin::imread_unicode(fixture(c.name));
      ASSERT_FALSE(image.empty());
      const std::vector<Box> boxes = detector.detect(image, target);
      EXPECT_GE(boxes.size(), c.faces_at_least);
      for (const Box& b : boxes) {
        EXPECT_GE(b.x, 0);
        EXPECT_GE(b.y, 0);
        EXPECT_LE(b.x + b.w, image.cols);
        EXPECT_LE(b.y + b.h, image.rows);
        EXPECT_GE(b.w, detector.min_face_size);
        EXPECT_GE(b.h, detector.min_face_size);
      }
    }
  }
}

TEST_F(WithModel, OneDetectorServesPhotosOfDifferentSizes) {
  FaceDetector shared;
  for (const char* name : {"messi5.jpg", "astronaut.png", "basketball1.png"}) {
    SCOPED_TRACE(name);
    const cv::Mat image = kelvadrin::imread_unicode(fixture(name));
    FaceDetector fresh;
    EXPECT_EQ(shared.detect(image), fresh.detect(image));
  }
}

TEST_F(WithModel, SameImageSameSettingsSameBoxes) {
  const cv::Mat image = kelvadrin::imread_unicode(fixture("messi5.jpg"));
  FaceDetector detector(0.3, 10);
  const auto first = detector.detect(image, "eyes");
  detector.detect(kelvadrin::imread_unicode(fixture("astronaut.png")));
  EXPECT_EQ(detector.detect(image, "eyes"), first);
}

TEST_F(WithModel, TheEyeBandCoversTheEyesOfTheAstronaut) {
  // Reference landmarks of this photo: right eye (200.1, 101.8), left eye (247.1, 102.6).
  FaceDetector detector;
  const auto boxes = detector.detect(kelvadrin::imread_unicode(fixture("astronaut.png")), "eyes");
  ASSERT_EQ(boxes.size(), 1U);
  const cv::Rect band(boxes[0].x, boxes[0].y, boxes[0].w, boxes[0].h);
  EXPECT_TRUE(band.contains(cv::Point(200, 101)));
  EXPECT_TRUE(band.contains(cv::Point(247, 102)));
}

// The boxes of the full-size pass alone: each network row through the box rules.
std::vector<Box> full_pass_boxes(const cv::Mat& image, const char* target, double confidence = 0.3,
                                 int min_face_size = 10) {
  auto net = kelvadrin::YuNetDetector::create(test_model().string(), "", image.size(),
                                              static_cast<float>(confidence), 0.3f, 5000);
  net->setInputSize(image.size());
  cv::Mat faces;
  net->detect(image, faces);
  std::vector<Box> boxes;
  for (int i = 0; i < faces.rows; ++i) {
    if (auto b = face_row_to_box(faces.ptr<float>(i), image.cols, image.rows, target, 2.2, 0.8, min_face_size)) {
      boxes.push_back(*b);
    }
  }
  return boxes;
}

TEST_F(WithModel, PhotosWhoseFacesAreBelow400PixelsGetTheFullPassBoxes) {
  struct Case {
    const char* name;
    double scale;  // the largest face: astronaut 113 px, messi5 40, basketball 68 and 72
    std::vector<double> confidences;
  };
  const Case cases[] = {
      {"astronaut.png", 1, {0.3, 0.6}},   {"messi5.jpg", 1, {0.3, 0.6}},
      {"basketball1.png", 1, {0.3, 0.6}}, {"basketball2.png", 1, {0.3, 0.6}},
      {"astronaut.png", 1.6, {0.3, 0.6}}, {"astronaut.png", 3.5, {0.3, 0.6}},
      {"messi5.jpg", 3, {0.3, 0.6}},      {"basketball2.png", 5.2, {0.3}},
      // The reduced passes see a 446-pixel box around a face the full pass sees at 400.
      {"basketball1.png", 5.88, {0.3}},
  };
  for (const Case& c : cases) {
    cv::Mat image = kelvadrin::imread_unicode(fixture(c.name));
    if (c.scale != 1) cv::resize(image, image, cv::Size(), c.scale, c.scale, cv::INTER_CUBIC);
    for (const double confidence : c.confidences) {
      FaceDetector detector(confidence, 10);
      for (const char* target : {"face", "eyes"}) {
        SCOPED_TRACE(testing::Message() << c.name << " x" << c.scale << " " << target << " at " << confidence);
        EXPECT_EQ(detector.detect(image, target), full_pass_boxes(image, target, confidence));
      }
    }
  }
}

// astronaut.png's face as a close-up: the square of 226 pixels around the face
// enlarged to `frame` pixels, so the face (113 pixels high in the photo) is
// about frame / 2 high.
struct CloseUp {
  cv::Mat image;
  double scale;
  cv::Point2d origin;
  cv::Point2d map(double x, double y) const { return {(x - origin.x) * scale, (y - origin.y) * scale}; }
};

CloseUp close_up(int frame) {
  const cv::Mat photo = kelvadrin::imread_unicode(fixture("astronaut.png"));
  const cv::Rect crop(110, 7, 226, 226);
  CloseUp c{cv::Mat(), static_cast<double>(frame) / crop.width, cv::Point2d(crop.x, crop.y)};
  cv::resize(photo(crop), c.image, cv::Size(frame, frame), 0, 0, cv::INTER_CUBIC);
  return c;
}

// The share of `reference` that the boxes cover together.
double covered(const std::vector<Box>& boxes, const cv::Rect& reference, const cv::Size& size) {
  cv::Mat mask(size, CV_8U, cv::Scalar(0));
  for (const Box& b : boxes) mask(cv::Rect(b.x, b.y, b.w, b.h)).setTo(255);
  const cv::Rect inside = reference & cv::Rect(cv::Point(), size);
  return cv::countNonZero(mask(inside)) / static_cast<double>(reference.area());
}

bool some_box_holds(const std::vector<Box>& boxes, const cv::Point2d& a, const cv::Point2d& b) {
  for (const Box& box : boxes) {
    const cv::Rect2d r(box.x, box.y, box.w, box.h);
    if (r.contains(a) && r.contains(b)) return true;
  }
  return false;
}

TEST_F(WithModel, LargeFacesAreCoveredWholeAndTheirEyesBanded) {
  // The reference: the astronaut's whole-face box and eyes at the photo's own size.
  const cv::Mat photo = kelvadrin::imread_unicode(fixture("astronaut.png"));
  FaceDetector detector(0.3, 10);
  const auto reference = detector.detect(photo, "face");
  ASSERT_EQ(reference.size(), 1u);
  auto net = kelvadrin::YuNetDetector::create(test_model().string(), "", photo.size(), 0.3f, 0.3f, 5000);
  cv::Mat rows;
  net->detect(photo, rows);
  ASSERT_EQ(rows.rows, 1);
  const float* eyes = rows.ptr<float>(0) + 4;

  for (const int frame : {3000, 1200}) {
    SCOPED_TRACE(testing::Message() << "face of about " << frame / 2 << " pixels");
    const CloseUp c = close_up(frame);
    const cv::Point2d corner = c.map(reference[0].x, reference[0].y);
    const cv::Rect box(cv::Point(static_cast<int>(corner.x), static_cast<int>(corner.y)),
                       cv::Size(static_cast<int>(reference[0].w * c.scale), static_cast<int>(reference[0].h * c.scale)));
    const double by_full_pass = covered(full_pass_boxes(c.image, "face"), box, c.image.size());
    const std::vector<Box> faces = detector.detect(c.image, "face");
    const double by_detect = covered(faces, box, c.image.size());
    EXPECT_GE(by_detect, 0.99) << "the full pass alone covers " << by_full_pass;
    // One face, one box: the fragments the full pass sees inside the face go
    // into it (at about 1,500 pixels, 11 boxes become 4: the face, and rows of
    // the helmet and the chin that reach well out of it).
    if (frame == 3000) {
      EXPECT_LE(faces.size() * 2, full_pass_boxes(c.image, "face").size());
    }

    const cv::Point2d right_eye = c.map(eyes[0], eyes[1]);
    const cv::Point2d left_eye = c.map(eyes[2], eyes[3]);
    EXPECT_TRUE(some_box_holds(detector.detect(c.image, "eyes"), right_eye, left_eye));
  }
}

TEST_F(WithModel, TheEyesOfATurnedFaceAreBanded) {
  const cv::Mat photo = kelvadrin::imread_unicode(fixture("astronaut.png"));
  auto net = kelvadrin::YuNetDetector::create(test_model().string(), "", photo.size(), 0.3f, 0.3f, 5000);
  cv::Mat rows;
  net->detect(photo, rows);
  ASSERT_EQ(rows.rows, 1);
  const cv::Point2f right_eye(rows.at<float>(0, 4), rows.at<float>(0, 5));
  const cv::Point2f left_eye(rows.at<float>(0, 6), rows.at<float>(0, 7));
  FaceDetector detector(0.3, 10);
  for (const double degrees : {30.0, -30.0}) {
    SCOPED_TRACE(degrees);
    // Turned about the eye centre on a canvas that holds the whole photo.
    const cv::Mat turn = cv::getRotationMatrix2D((right_eye + left_eye) * 0.5, degrees, 1.0);
    cv::Mat turned;
    cv::warpAffine(photo, turned, turn, photo.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    std::vector<cv::Point2f> eyes{right_eye, left_eye};
    cv::transform(eyes, eyes, turn);
    const auto bands = detector.detect(turned, "eyes");
    EXPECT_TRUE(some_box_holds(bands, eyes[0], eyes[1])) << bands.size() << " bands";
  }
}

// A rectangle of an image of `size` as it lies once the image is turned by
// `quarters` quarter turns clockwise.
cv::Rect2d turned_rect(const cv::Rect2d& r, int quarters, const cv::Size& size) {
  cv::Rect2d out = r;
  cv::Size2d s(size.width, size.height);
  for (int q = 0; q < quarters; ++q) {
    out = cv::Rect2d(s.height - out.y - out.height, out.x, out.height, out.width);
    s = cv::Size2d(s.height, s.width);
  }
  return out;
}

cv::Point2d turned_point(const cv::Point2d& p, int quarters, const cv::Size& size) {
  cv::Point2d out = p;
  cv::Size2d s(size.width, size.height);
  for (int q = 0; q < quarters; ++q) {
    out = cv::Point2d(s.height - out.y, out.x);
    s = cv::Size2d(s.height, s.width);
  }
  return out;
}

cv::Mat turned(const cv::Mat& image, int quarters) {
  static constexpr cv::RotateFlags flags[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
  cv::Mat out;
  cv::rotate(image, out, flags[quarters - 1]);
  return out;
}

// Photos turned a quarter, a half and three quarters of a turn without a
// rotation tag: every face the upright photo's detection hides is hidden
// (90 % of its box covered), and every pair of eyes lies in one band.
TEST_F(WithModel, FacesOfATurnedPhotoAreHiddenAsInTheUprightOne) {
  struct Case {
    const char* name;
    int longer;  // 0: the photo's own size
  };
  const Case cases[] = {{"astronaut.png", 0}, {"messi5.jpg", 0}, {"basketball1.png", 0}, {"basketball2.png", 0},
                        {"messi5.jpg", 4000}, {"astronaut.png", 4000}};
  FaceDetector detector(0.3, 10);
  for (const Case& c : cases) {
    const cv::Mat photo = kelvadrin::imread_unicode(fixture(c.name));
    cv::Mat upright = photo;
    double scale = 1;
    if (c.longer > 0) {
      scale = static_cast<double>(c.longer) / std::max(photo.cols, photo.rows);
      cv::resize(photo, upright, cv::Size(), scale, scale, cv::INTER_CUBIC);
    }
    // The faces the turned passes are for: rows of the photo's full pass (at
    // its own size, so that an enlarged badge does not count as a face) that
    // score as high as the turned passes require, enlarged with the photo.
    auto net = kelvadrin::YuNetDetector::create(test_model().string(), "", photo.size(), 0.3f, 0.3f, 5000);
    cv::Mat rows;
    net->detect(photo, rows);
    std::vector<const float*> sure;
    for (int i = 0; i < rows.rows; ++i) {
      if (rows.at<float>(i, 14) < kelvadrin::detail::turned_min_score) continue;
      for (int k = 0; k < 14; ++k) rows.at<float>(i, k) = static_cast<float>(rows.at<float>(i, k) * scale);
      sure.push_back(rows.ptr<float>(i));
    }
    ASSERT_FALSE(sure.empty());
    for (int quarters = 1; quarters <= 3; ++quarters) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << (c.longer ? c.longer : upright.cols) << " px, turned "
                                      << quarters << "/4");
      const cv::Mat image = turned(upright, quarters);
      const std::vector<Box> turned_faces = detector.detect(image, "face");
      for (const float* row : sure) {
        const auto f = face_row_to_box(row, upright.cols, upright.rows, "face", 2.2, 0.8, 10);
        if (!f) continue;
        const cv::Rect2d r = turned_rect(cv::Rect2d(f->x, f->y, f->w, f->h), quarters, upright.size());
        const cv::Rect reference(cv::Point(static_cast<int>(std::ceil(r.x)), static_cast<int>(std::ceil(r.y))),
                                 cv::Point(static_cast<int>(r.x + r.width), static_cast<int>(r.y + r.height)));
        EXPECT_GE(covered(turned_faces, reference, image.size()), 0.9) << "face " << cv::Rect(f->x, f->y, f->w, f->h);
      }
      const std::vector<Box> bands = detector.detect(image, "eyes");
      for (const float* row : sure) {
        // Only faces whose band the upright photo keeps.
        if (!face_row_to_box(row, upright.cols, upright.rows, "eyes", 2.2, 0.8, 10)) continue;
        const cv::Point2d right_eye = turned_point({row[4], row[5]}, quarters, upright.size());
        const cv::Point2d left_eye = turned_point({row[6], row[7]}, quarters, upright.size());
        EXPECT_TRUE(some_box_holds(bands, right_eye, left_eye)) << "eyes at " << right_eye << " " << left_eye;
      }
    }
  }
}

// Boxes made from the rows kept at the lowest confidence the window allows are
// those of a fresh detection at the values given, in whatever order the values
// change. The images: the fixtures, one enlarged to 12 megapixels (its face goes
// through the reduced passes), and two faces turned a quarter without a tag (the
// full-size pass on the image turned back runs, on first need).
TEST_F(WithModel, BoxesFromKeptRowsAreThoseOfAFreshDetection) {
  struct Values {
    double confidence;
    int min_face_size;
    const char* target;
    double eye_w_factor, eye_h_factor;
  };
  const Values table[] = {
      {0.3, 10, "face", 2.2, 0.8},   {0.3, 10, "eyes", 2.2, 0.8},  {0.05, 5, "eyes", 2.2, 0.8},
      {0.8, 10, "face", 2.2, 0.8},   {0.3099, 20, "eyes", 3.1, 1.35}, {0.55, 10, "face", 2.2, 0.8},
      {0.95, 150, "face", 2.2, 0.8}, {0.1, 5, "eyes", 1.0, 0.3},
  };
  struct Case {
    std::string name;
    cv::Mat image;
    std::size_t values;  // how many rows of the table: a 12-megapixel detection takes seconds
    bool turned_full_pass;
  };
  std::vector<Case> cases;
  for (const char* name : {"astronaut.png", "messi5.jpg", "basketball1.png", "basketball2.png"}) {
    cases.push_back({name, kelvadrin::imread_unicode(fixture(name)), std::size(table), false});
  }
  cv::Mat large;
  cv::resize(cases[0].image, large, cv::Size(3464, 3464), 0, 0, cv::INTER_CUBIC);
  cases.push_back({"astronaut.png at 12 MP", large, 4, false});
  // Two confident faces on a turned copy are clearly more than the upright passes find.
  cv::Mat pair;
  cv::hconcat(cases[0].image, cases[0].image, pair);
  cases.push_back({"astronaut.png twice, turned a quarter", turned(pair, 1), std::size(table), true});

  for (Case& c : cases) {
    ASSERT_FALSE(c.image.empty()) << c.name;
    FaceDetector lowest(0.05, 5);
    kelvadrin::DetectionRows rows = lowest.run_passes(c.image);
    for (std::size_t i = 0; i < c.values; ++i) {
      const Values& v = table[i];
      SCOPED_TRACE(testing::Message() << c.name << " at " << v.confidence << ", min " << v.min_face_size << ", "
                                      << v.target << " " << v.eye_w_factor << " x " << v.eye_h_factor);
      FaceDetector fresh(v.confidence, v.min_face_size);
      const std::vector<Box> expected = fresh.detect(c.image, v.target, v.eye_w_factor, v.eye_h_factor);
      const kelvadrin::BoxValues values{v.confidence, v.min_face_size, v.target, v.eye_w_factor, v.eye_h_factor};
      const kelvadrin::FoundBoxes found = lowest.boxes_from(rows, c.image, values);
      EXPECT_EQ(found.boxes, expected);
      EXPECT_EQ(found.below_min_size, fresh.below_min_size);
      // Once the rows hold every pass needed, no network is needed.
      const auto without_network = kelvadrin::boxes_from_rows(rows, values);
      ASSERT_TRUE(without_network);
      EXPECT_EQ(without_network->boxes, expected);
    }
    const bool turned_full = std::any_of(rows.turned_full.begin(), rows.turned_full.end(),
                                         [](const auto& kept) { return kept.has_value(); });
    EXPECT_EQ(turned_full, c.turned_full_pass) << c.name;
  }
}

TEST_F(WithModel, KeptRowsOfAnotherImageSizeAreRefused) {
  FaceDetector detector(0.05, 5);
  const cv::Mat image = kelvadrin::imread_unicode(fixture("messi5.jpg"));
  kelvadrin::DetectionRows rows = detector.run_passes(image);
  EXPECT_THROW(detector.boxes_from(rows, cv::Mat(10, 10, CV_8UC3, cv::Scalar(0)), {}), std::invalid_argument);
  // A confidence below the rows' runs the passes afresh.
  FaceDetector fresh(0.01, 10);
  EXPECT_EQ(detector.boxes_from(rows, image, {0.01, 10, "face", 2.2, 0.8}).boxes, fresh.detect(image));
  EXPECT_FALSE(kelvadrin::boxes_from_rows(rows, {0.01, 10, "face", 2.2, 0.8}));
}

class BrokenModel : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(BrokenModel, EmptyDamagedOrFolderModelGivesTheInitialisationMessage) {
  const std::string prefix = "FaceDetectorYNの初期化に失敗しました: ";
  const auto model = home.model_path();
  fs::create_directories(model.parent_path());
  const std::function<void()> makers[] = {
      [&] { write_bytes(model, ""); },
      [&] { write_bytes(model, read_bytes(test_model()).substr(0, 5000)); },
      [&] { write_bytes(model, "<html>rate limited</html>"); },
      [&] {
        fs::remove(model);
        fs::create_directories(model);
      },
  };
  for (const auto& make : makers) {
    make();
    try {
      FaceDetector detector;
      ADD_FAILURE() << "the detector was built from a broken model";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(prefix, 0), 0U) << message;
      EXPECT_GT(message.size(), prefix.size());
      // It names the file and says how to be rid of it.
      EXPECT_NE(message.find("モデルファイルを読み込めません: " + model.string()), std::string::npos) << message;
      EXPECT_NE(message.find("このファイルを削除すると、次のプレビューまたは一括処理のときに改めてダウンロードされます。"),
                std::string::npos)
          << message;
    }
  }
}

TEST_F(BrokenModel, CacheFolderErrorPassesUnchanged) {
  write_bytes(home.path() / ".cache", "a file where the folder should be");
  try {
    FaceDetector detector;
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(std::string(e.what()).find("YuNet"), std::string::npos);
  }
}

}  // namespace

// A large video frame's full-size pass on tiles gives the faces up to the
// tiles' overlap across that the whole frame's pass gives, with their scores:
// the fixture's stands laid side by side at their own size over a 4K frame
// and a portrait 2.7K one that is not of whole 32s, dozens of faces of 20 to
// 60 pixels at every place against the tiles, the small ones close to the
// threshold, where tiles off the network's grid make them come and go (a
// quarter of them did). Near a seam the tiles' edges still move a score by a
// little: at most one face in a hundred, a small one at the threshold, may be
// given otherwise.
TEST_F(WithModel, TiledFullPassGivesTheWholeFramesFacesAndScores) {
  // Against the box both lie in: no looser than their IoU.
  auto iou = [](const Box& a, const Box& b) {
    const cv::Rect ra(a.x, a.y, a.w, a.h), rb(b.x, b.y, b.w, b.h);
    return static_cast<double>((ra & rb).area()) / (ra | rb).area();
  };
  const cv::Mat photo = kelvadrin::imread_unicode(fixture("messi5.jpg"));
  for (const cv::Size size : {cv::Size(3840, 2160), cv::Size(1520, 2704)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    cv::Mat frame(size, CV_8UC3);
    for (int y = -57; y < size.height; y += photo.rows) {
      for (int x = -101; x < size.width; x += photo.cols) {
        const cv::Rect at = cv::Rect(x, y, photo.cols, photo.rows) & cv::Rect(cv::Point(), size);
        photo(at - cv::Point(x, y)).copyTo(frame(at));
      }
    }
    const int overlap = kelvadrin::detail::tile_overlap(size);
    FaceDetector detector(0.3, 10);
    kelvadrin::PassChoice whole{true, false, false, {}};
    kelvadrin::PassChoice tiled = whole;
    tiled.tile = kelvadrin::detail::full_pass_tile(size);
    ASSERT_FALSE(tiled.tile.empty());
    const auto whole_rows = detector.run_passes(frame, whole).full;
    const auto tiled_rows = detector.run_passes(frame, tiled).full;
    int unmatched = 0, compared = 0;
    std::string which;
    for (const auto& w : whole_rows) {
      if (std::max(w[2], w[3]) > overlap) continue;  // the reduced passes' part
      ++compared;
      const Box wb{static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]), static_cast<int>(w[3])};
      const auto same = std::find_if(tiled_rows.begin(), tiled_rows.end(), [&](const auto& t) {
        const Box tb{static_cast<int>(t[0]), static_cast<int>(t[1]), static_cast<int>(t[2]), static_cast<int>(t[3])};
        return iou(wb, tb) > 0.8 && std::abs(t[14] - w[14]) < 0.05f;
      });
      if (same == tiled_rows.end()) {
        ++unmatched;
        which += " " + ::testing::PrintToString(wb) + " at " + std::to_string(w[14]);
      }
    }
    EXPECT_GE(compared, 8);
    EXPECT_LE(unmatched * 100, compared) << unmatched << " of " << compared << " given otherwise:" << which;
  }
}
