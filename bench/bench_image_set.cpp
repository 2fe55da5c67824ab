// Scanning a tree of 20,000 files, flat and recursive, against a bare walk of
// the same folders: what the scan adds beyond the file system.

#include <fstream>
#include <iostream>
#include <sstream>

#include <QCheckBox>
#include <QLineEdit>
#include <QWidget>
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "face_mosaic_app.h"

namespace fs = std::filesystem;
using namespace kelvadrin::bench;

namespace {

constexpr int folders = 200;
constexpr int per_folder = 100;

// tree/: 200 folders of 100 files; flat/: the same 20,000 files in one folder.
// The files are empty: the scan lists them by name, and the sample that it then
// tries to load fails fast.
struct Trees {
  Trees() {
    fs::create_directories(dir / "flat");
    for (int f = 0; f < folders; ++f) {
      const fs::path folder = dir / "tree" / ("folder" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < per_folder; ++i) {
        const std::string name = "IMG_" + std::to_string(f * per_folder + i) + (i % 2 ? ".jpg" : ".PNG");
        std::ofstream(folder / name).put('\0');
        std::ofstream(dir / "flat" / name).put('\0');
      }
    }
  }
  TempDir dir;
};

Trees& trees() {
  static Trees t;
  return t;
}

void scan(benchmark::State& state, const fs::path& folder, bool subfolders) {
  QWidget window;
  auto dialogs = std::make_unique<QuietDialogs>();
  kelvadrin::FaceMosaicApp app(&window, std::move(dialogs));
  app.input_dir->setText(QString::fromStdString(folder.string()));
  app.include_subfolders->setChecked(subfolders);
  std::ostringstream sink;  // the failed sample load prints a line each time
  auto* old = std::cout.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    app.load_images_from_dir();
    sink.str({});
  }
  std::cout.rdbuf(old);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * folders * per_folder);
  state.counters["listed"] = static_cast<double>(app.image_paths.size());
}

void BM_scan_flat(benchmark::State& state) {
  scan(state, trees().dir / "flat", false);
}
void BM_scan_recursive(benchmark::State& state) { scan(state, trees().dir / "tree", true); }

// The file system's share: list the same entries and nothing else.
void BM_bare_walk_flat(benchmark::State& state) {
  const fs::path folder = trees().dir / "flat";
  for (auto _ : state) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.is_regular_file()) found.push_back(e.path());
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * folders * per_folder);
}

void BM_bare_walk_recursive(benchmark::State& state) {
  const fs::path folder = trees().dir / "tree";
  for (auto _ : state) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_directory()) found.push_back(e.path());
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * folders * per_folder);
}

}  // namespace

BENCHMARK(BM_bare_walk_flat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_flat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_walk_recursive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_recursive)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return run(argc, argv); }
