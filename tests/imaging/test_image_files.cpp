#include <filesystem>
#include <string>
#include <csignal>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kelvadrin::imread_unicode;
using kelvadrin::imwrite_unicode;
using namespace kelvadrin::testing;

namespace {

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

int line_count(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ImageFiles, JapaneseFolderAndFileNamesRoundTrip) {
  TempDir dir;
  const fs::path folder = dir / "家族の写真" / "運動会";
  fs::create_directories(folder);
  const cv::Mat image = noise_image(64, 48);
  const fs::path file = folder / "はなこ_笑顔.png";
  std::string out;
  bool written = false;
  cv::Mat read;
  out = capture_stdout([&] {
    written = imwrite_unicode(file, image);
    read = imread_unicode(file);
  });
  EXPECT_TRUE(written);
  EXPECT_EQ(out, "");
  ASSERT_FALSE(read.empty());
  EXPECT_TRUE(same_pixels(read, image));  // PNG is lossless
}

TEST(ImageFiles, ExtensionChoosesFormatWhateverItsCase) {
  struct Case {
    const char* name;
    std::string magic;
  };
  const Case cases[] = {
      {"photo.JPG", "\xFF\xD8\xFF"},
      {"photo.Jpeg", "\xFF\xD8\xFF"},
      {"scan.PNG", "\x89PNG"},
      {"photo.bmp", "BM"},
      {"photo.webp", "RIFF"},
  };
  TempDir dir;
  const cv::Mat image = noise_image(40, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    EXPECT_TRUE(imwrite_unicode(file, image));
    EXPECT_EQ(read_bytes(file).substr(0, c.magic.size()), c.magic);
    EXPECT_EQ(imread_unicode(file).size(), image.size());
  }
}

TEST(ImageFiles, WriteFailuresPrintOneLineAndLeaveNoFile) {
  struct Case {
    const char* what;
    fs::path relative;
  };
  const Case cases[] = {
      {"no extension", "photo"},
      {"unknown extension", "photo.txt"},
      {"only leading dots", ".png"},
      {"missing folder", "no-such-folder/photo.png"},
  };
  TempDir dir;
  const cv::Mat image = noise_image(20, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool written = true;
    const std::string out = capture_stdout([&] { written = imwrite_unicode(dir / c.relative, image); });
    EXPECT_FALSE(written);
    EXPECT_EQ(out.rfind("imwrite error: ", 0), 0U) << out;
    EXPECT_EQ(line_count(out), 1) << out;
    EXPECT_FALSE(fs::exists(dir / c.relative));
  }
  // Nothing else was left in the folder, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ImageFiles, WritingOverAFileReplacesItsWholeContent) {
  TempDir dir;
  const fs::path file = dir / "photo.png";
  write_bytes(file, std::string(1 << 20, 'x'));  // far longer than the new image
  const cv::Mat image = noise_image(8, 8);
  ASSERT_TRUE(imwrite_unicode(file, image));
  std::vector<uchar> expected;
  cv::imencode(".png", image, expected);
  EXPECT_EQ(read_bytes(file), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A write that breaks off half-way (here: the file-size limit, as a full disk
// would) keeps the good file that was there.
TEST(ImageFiles, WriteBrokenOffHalfWayKeepsTheFormerFile) {
  TempDir dir;
  const fs::path file = dir / "photo.png";
  ASSERT_TRUE(imwrite_unicode(file, noise_image(8, 8, 1)));
  const std::string before = read_bytes(file);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool written = true;
  const std::string out =
      capture_stdout([&] { written = imwrite_unicode(file, noise_image(200, 200, 2)); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written);
  EXPECT_EQ(out.rfind("imwrite error: ", 0), 0U) << out;
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ImageFiles, GreyAndAlphaImagesReadAsThreeChannelBgr) {
  TempDir dir;
  cv::Mat grey(30, 50, CV_8UC1, cv::Scalar(77));
  cv::Mat alpha(30, 50, CV_8UC4, cv::Scalar(10, 20, 30, 128));
  ASSERT_TRUE(cv::imwrite((dir / "grey.png").string(), grey));
  ASSERT_TRUE(cv::imwrite((dir / "alpha.png").string(), alpha));
  for (const char* name : {"grey.png", "alpha.png"}) {
    SCOPED_TRACE(name);
    const cv::Mat read = imread_unicode(dir / name);
    EXPECT_EQ(read.type(), CV_8UC3);
    EXPECT_EQ(read.cols, 50);
    EXPECT_EQ(read.rows, 30);
  }
  EXPECT_EQ(imread_unicode(dir / "grey.png").at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  EXPECT_EQ(imread_unicode(dir / "alpha.png").at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
}

TEST(ImageFiles, ReadFailures) {
  TempDir dir;
  write_bytes(dir / "notes.jpg", "this is a text file, not a photo\n");
  write_bytes(dir / "empty.jpg", "");
  std::string truncated = read_bytes(fixture("messi5.jpg")).substr(0, 100);
  write_bytes(dir / "truncated.jpg", truncated);
  fs::create_directories(dir / "folder.jpg");
  struct Case {
    const char* name;
    bool prints;
  };
  const Case cases[] = {
      {"notes.jpg", false},   {"truncated.jpg", false}, {"empty.jpg", true},
      {"missing.jpg", true},  {"folder.jpg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat read;
    const std::string out = capture_stdout([&] { read = imread_unicode(dir / c.name); });
    EXPECT_TRUE(read.empty());
    if (c.prints) {
      EXPECT_EQ(out.rfind("imread error: ", 0), 0U) << out;
      EXPECT_EQ(line_count(out), 1) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(ImageFiles, ReadsTheFixturePhotosAsOpenCvDoes) {
  for (const char* name : {"messi5.jpg", "astronaut.png", "basketball1.png"}) {
    SCOPED_TRACE(name);
    const cv::Mat ours = imread_unicode(fixture(name));
    const cv::Mat theirs = cv::imread(fixture(name).string(), cv::IMREAD_COLOR);
    EXPECT_TRUE(same_pixels(ours, theirs));
  }
}

}  // namespace
