#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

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
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0U) << e.what();
      EXPECT_GT(std::string(e.what()).size(), prefix.size());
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
