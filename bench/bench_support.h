#pragma once
// Shared by the benchmarks: a temporary HOME holding the model, temporary
// folders, photos with faces at any size, and a dialog seam that never blocks.

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "dialogs.h"
#include "test_support.h"

namespace kelvadrin::bench {

// Temporary folders, the model and the fixture photos as the tests find them.
using kelvadrin::testing::fixture;
using kelvadrin::testing::TempDir;
inline std::filesystem::path model_file() { return kelvadrin::testing::test_model(); }

// A photo with faces (a fixture stretched to the size), with a little noise of
// `seed` so that no two are alike.
cv::Mat photo(int width, int height, unsigned seed = 1);

// Dialogs that answer at once; counts the end messages of batch runs.
struct QuietDialogs final : Dialogs {
  QString get_existing_directory(QWidget*, const QString&, const QString&) override { return {}; }
  QString get_open_file_name(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  void critical(QWidget*, const QString&, const QString& text) override;
  // A run that ends with images not written ends with a warning.
  void warning(QWidget*, const QString&, const QString& text) override;
  void information(QWidget*, const QString&, const QString&) override { ++ends; }
  bool question(QWidget*, const QString&, const QString&) override { return false; }
  void close_question() override {}
  void set_clipboard_text(const QString&) override {}
  int ends = 0;
};

// The benchmarks' main: a QApplication on the offscreen platform and a
// temporary HOME with the model in its cache, then every benchmark.
int run(int argc, char** argv);

// Runs `a` and `b` one after the other, `a` first in even rounds, so that
// neither of two variants timed in turns always finds the caches warm.
template <typename A, typename B>
void in_turns(int round, A&& a, B&& b) {
  if (round % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

// Resident and peak resident memory of this process, in MiB.
double resident_mib();
double peak_resident_mib();

}  // namespace kelvadrin::bench
