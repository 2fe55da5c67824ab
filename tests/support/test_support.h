#pragma once
// Shared by the tests: temporary folders, a temporary HOME, the model and the
// fixture photos, and capture of standard output.

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

namespace kelvadrin::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a new empty folder for the life of the object, and back after.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  // Copies the test model to ~/.cache/yunet/ of this home; fails the test with
  // the model's path when the file is missing.
  void install_model() const;
  std::filesystem::path model_path() const;

 private:
  TempDir dir_;
  std::string old_home_;
};

// The YuNet model the tests use; fails the test when it is missing.
std::filesystem::path test_model();
// A photo of ../shared/fixtures; fails the test when it is missing.
std::filesystem::path fixture(const std::string& name);
std::filesystem::path fixtures_dir();
// The folder of the test support scripts.
std::filesystem::path support_dir();

// Standard output written while `body` runs (also what std::cout printed).
template <typename F>
std::string capture_stdout(F&& body);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

// A deterministic colourful BGR image, so that effects visibly change it.
cv::Mat noise_image(int width, int height, unsigned seed = 1);

// The stored pixels that a viewer, turning them as `orientation` (1 to 8, as
// in Exif) says, shows as `upright`.
cv::Mat stored_for(const cv::Mat& upright, int orientation);

// Runs every test under a temporary HOME; the test programs' main.
int run_all_tests(int argc, char** argv);

}  // namespace kelvadrin::testing

#include <gtest/gtest.h>

template <typename F>
std::string kelvadrin::testing::capture_stdout(F&& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}
