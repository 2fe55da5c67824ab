// The project's YuNet decoder against the rows of OpenCV 4.10's own
// cv::FaceDetectorYN for the fixture photos.

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

#if !KELVADRIN_OPENCV_YUNET
using kelvadrin::yunet_detail::decode_faces;
using kelvadrin::yunet_detail::fill_input_blob;
using kelvadrin::yunet_detail::padded;

// The network's input as it was first made: a zero-padded copy, then the blob.
cv::Mat blob_the_long_way(const cv::Mat& image) {
  cv::Mat padded_image;
  cv::copyMakeBorder(image, padded_image, 0, padded(image.rows) - image.rows, 0,
                     padded(image.cols) - image.cols, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return cv::dnn::blobFromImage(padded_image);
}

bool bit_identical(const cv::Mat& a, const cv::Mat& b) {
  return a.dims == b.dims && a.type() == b.type() && std::equal(a.size.p, a.size.p + a.dims, b.size.p) &&
         a.total() * a.elemSize() == b.total() * b.elemSize() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Sizes of one batch: two in the same padded shape (1920 x 1088), a turned one,
// a tiny one, and the first again.
const cv::Size mixed_sizes[] = {{1920, 1080}, {1904, 1072}, {1080, 1920}, {33, 1}, {1920, 1080}};

TEST(YuNetInput, KeptInputHoldsTheValuesOfTheBlobOfThePaddedCopyForEverySizeInTurn) {
  cv::Mat kept;
  unsigned seed = 1;
  for (const cv::Size size : mixed_sizes) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat image = noise_image(size.width, size.height, seed++);
    fill_input_blob(image, kept);
    cv::Mat as_float;
    kept.convertTo(as_float, CV_32F);
    EXPECT_TRUE(bit_identical(as_float, blob_the_long_way(image)));
  }
  // A view into a larger image (rows that are not contiguous) reads the same.
  const cv::Mat big = noise_image(700, 500, 9);
  const cv::Mat view = big(cv::Rect(13, 7, 650, 470));
  fill_input_blob(view, kept);
  cv::Mat as_float;
  kept.convertTo(as_float, CV_32F);
  EXPECT_TRUE(bit_identical(as_float, blob_the_long_way(view.clone())));
}

TEST(YuNetInput, RowsOfABatchOfMixedSizesEqualThoseOfTheFirstWayBitForBit) {
  // The same sequence through the detector and through a network fed the way the
  // input was first made: the network sees the same values in the same order of
  // shapes, so every row must be the same to the last bit.
  const std::string model = test_model().string();
  auto detector = kelvadrin::YuNetDetector::create(model, "", cv::Size(320, 320), 0.3f, 0.3f, 5000);
  cv::dnn::Net reference = cv::dnn::readNet(model);
  const std::vector<std::string> names{"cls_8",  "cls_16",  "cls_32",  "obj_8",  "obj_16", "obj_32",
                                       "bbox_8", "bbox_16", "bbox_32", "kps_8",  "kps_16", "kps_32"};
  const cv::Mat photo = cv::imread(fixture("messi5.jpg").string(), cv::IMREAD_COLOR);
  int faces_seen = 0;
  for (const cv::Size size : mixed_sizes) {
    SCOPED_TRACE(testing::Message() << size);
    cv::Mat image;
    cv::resize(photo, image, size, 0, 0, cv::INTER_LINEAR);
    detector->setInputSize(size);
    cv::Mat faces;
    detector->detect(image, faces);
    reference.setInput(blob_the_long_way(image));
    std::vector<cv::Mat> outs;
    reference.forward(outs, names);
    const cv::Mat expected = decode_faces(outs, padded(size.width), padded(size.height), 0.3f, 0.3f, 5000);
    faces_seen += faces.rows;
    EXPECT_TRUE(faces.empty() ? expected.empty() : bit_identical(faces, expected));
  }
  EXPECT_GT(faces_seen, 10);
}
#endif

}  // namespace
