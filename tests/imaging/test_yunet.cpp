// The project's YuNet decoder against the rows of OpenCV 4.10's own
// cv::FaceDetectorYN for the fixture photos.

#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "face_detector.h"
#include "test_support.h"

using namespace kelvadrin::testing;

namespace {

TEST(YuNet, RowsEqualOpenCvsOwnDecoder) {
  cv::FileStorage reference((fixtures_dir() / "yunet_reference.json").string(),
                            cv::FileStorage::READ | cv::FileStorage::FORMAT_JSON);
  ASSERT_TRUE(reference.isOpened());
  const cv::FileNode by_threshold = reference["by_score_threshold"];
  ASSERT_FALSE(by_threshold.empty());
  const std::string model = test_model().string();
  int photos = 0;
  for (const cv::FileNode& threshold_node : by_threshold) {
    const float threshold = std::stof(threshold_node.name());
    for (const cv::FileNode& photo : threshold_node) {
      SCOPED_TRACE(testing::Message() << photo.name() << " at " << threshold);
      ++photos;
      const cv::Mat image = cv::imread(fixture(photo.name()).string(), cv::IMREAD_COLOR);
      ASSERT_EQ(image.cols, static_cast<int>(photo["width"]));
      ASSERT_EQ(image.rows, static_cast<int>(photo["height"]));
      // A fresh detector per photo, set up as the reference was.
      auto detector = kelvadrin::YuNetDetector::create(model, "", cv::Size(320, 320), threshold, 0.3f, 5000);
      detector->setInputSize(image.size());
      detector->setScoreThreshold(threshold);
      cv::Mat faces;
      detector->detect(image, faces);
      const cv::FileNode expected = photo["faces"];
      ASSERT_EQ(faces.rows, static_cast<int>(expected.size()));
      int i = 0;
      for (const cv::FileNode& row : expected) {
        ASSERT_EQ(row.size(), 15U);
        for (int col = 0; col < 15; ++col) {
          const double want = static_cast<double>(row[col]);
          const double got = faces.at<float>(i, col);
          EXPECT_NEAR(got, want, col == 14 ? 1e-5 : 1e-3) << "row " << i << " column " << col;
        }
        ++i;
      }
    }
  }
  EXPECT_GE(photos, 12);
}

TEST(YuNet, ImageOfAnotherSizeThanTheInputSizeIsAnError) {
  auto detector = kelvadrin::YuNetDetector::create(test_model().string(), "", cv::Size(320, 320));
  cv::Mat faces;
  EXPECT_THROW(detector->detect(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)), faces), cv::Exception);
}

TEST(YuNet, SizesThatAreNoMultipleOf32ArePadded) {
  auto detector = kelvadrin::YuNetDetector::create(test_model().string(), "", cv::Size(320, 320), 0.3f);
  const cv::Mat photo = cv::imread(fixture("astronaut.png").string(), cv::IMREAD_COLOR);
  for (const cv::Size size : {cv::Size(512, 512), cv::Size(511, 509), cv::Size(33, 1), cv::Size(1, 1)}) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat image = photo(cv::Rect(cv::Point(0, 0), size)).clone();
    detector->setInputSize(size);
    cv::Mat faces;
    EXPECT_NO_THROW(detector->detect(image, faces));
    EXPECT_TRUE(faces.empty() || (faces.cols == 15 && faces.type() == CV_32F));
  }
}

}  // namespace
