/*
 * Gives the tests disposable folders, a HOME that can be swapped and restored, checked paths to
 * the model and the fixture photos, and small byte and image helpers. run_all_tests first points
 * HOME at a temporary folder for the whole program; a TempHome made inside a test nests in that,
 * saving the current HOME and putting it back when it goes. HOME belongs to the whole process, so
 * nested homes must end in the reverse order of their making.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace fs = std::filesystem;

namespace kelvadrin::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // folder's real name.
  std::string pattern = (fs::temp_directory_path() / "kelvadrin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable to remove them.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code perm_ec;
    if (it->is_directory(perm_ec) && !it->is_symlink(perm_ec)) {
      // Done before the iterator moves on, because the next increment is what opens this folder to
      // go into it.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm_ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* home = std::getenv("HOME")) old_home_ = home;
  ::setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() { ::setenv("HOME", old_home_.c_str(), 1); }

fs::path TempHome::model_path() const {
  return dir_.path() / ".cache" / "yunet" / "face_detection_yunet_2023mar.onnx";
}

void TempHome::install_model() const {
  const fs::path model = test_model();
  fs::create_directories(model_path().parent_path());
  fs::copy_file(model, model_path(), fs::copy_options::overwrite_existing);
}

fs::path test_model() {
  const fs::path model = KELVADRIN_TEST_MODEL;
  if (!fs::is_regular_file(model)) {
    // The failure is recorded for the report and the throw then ends the test, since a function
    // that returns a value cannot use gtest's fatal ASSERT macros.
    ADD_FAILURE() << "the YuNet model file is missing: " << model;
    throw std::runtime_error("missing model file " + model.string());
  }
  return model;
}

fs::path fixtures_dir() { return KELVADRIN_TEST_FIXTURES; }

fs::path fixture(const std::string& name) {
  const fs::path file = fixtures_dir() / name;
  if (!fs::is_regular_file(file)) {
    ADD_FAILURE() << "fixture photo is missing: " << file;
    throw std::runtime_error("missing fixture " + file.string());
  }
  return file;
}

fs::path support_dir() { return KELVADRIN_TEST_SUPPORT_DIR; }

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

cv::Mat noise_image(int width, int height, unsigned seed) {
  cv::Mat image(height, width, CV_8UC3);
  // The C++ standard fixes mt19937's sequence, so a seed gives the same pixels on every platform.
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    auto* row = image.ptr<uchar>(y);
    for (int x = 0; x < width * 3; ++x) row[x] = static_cast<uchar>(random() & 0xFF);
  }
  return image;
}

cv::Mat stored_for(const cv::Mat& upright, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(upright, out, 1); break;
    case 3: cv::rotate(upright, out, cv::ROTATE_180); break;
    case 4: cv::flip(upright, out, 0); break;
    case 5: cv::transpose(upright, out); break;
    // A viewer turns orientation 6 clockwise, so its stored pixels are turned the other way; 8 is
    // the reverse. Cases 2, 3, 4, 5 and 7 undo themselves, so there the viewer's own change is
    // applied.
    case 6: cv::rotate(upright, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case 7: cv::rotate(upright, out, cv::ROTATE_90_CLOCKWISE); cv::flip(out, out, 0); break;
    case 8: cv::rotate(upright, out, cv::ROTATE_90_CLOCKWISE); break;
    default: out = upright.clone();
  }
  return out;
}

int run_all_tests(int argc, char** argv) {
  // Every test program runs under a HOME of its own, never the user's.
  const TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  // The user's data and settings folders follow HOME only without these.
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace kelvadrin::testing
