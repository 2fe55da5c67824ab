// One batch run in a fresh process, as the user starts it from the window, and
// the floor it is held against: read, the network's forward and write of the
// same photos with every buffer kept. Run by hand through compare_batch.sh,
// which alternates the variants and repeats them.
//
//   batch_process make DIR COUNT WIDTH HEIGHT   photos DIR/in/photo000.jpg ...
//   batch_process batch DIR [after-preview]     the window's batch into DIR/out
//   batch_process cli DIR                       kelvadrin-cli's run into DIR/cli
//   batch_process floor DIR [full-pass]         the floor into DIR/floor: every
//                                               pass's forward, or the full one
//
// Prints one line: the variant, milliseconds per photo, minor page faults per
// photo, the peak resident memory during the run and the resident memory
// after it, in MiB.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "face_mosaic_app.h"
#include "image_files.h"
#ifndef KELVADRIN_BASELINE
#include <sstream>

#include "cli_run.h"
#include "process_memory.h"
#include "yunet.h"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

// Starts the peak of resident memory afresh, so that it covers the run alone.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<fs::path> photos_in(const fs::path& folder) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct Figures {
  double before_mib = 0;
  // Anonymous memory (the heap and the like) before and after: the rest of the
  // resident memory is the pages of libraries and fonts the run touched.
  double anon_before_mib = 0;
  double anon_after_mib = 0;
  double ms = 0;
  long faults = 0;
  double peak_mib = 0;
  double after_mib = 0;
};

void print(const char* variant, const Figures& f, std::size_t count) {
  std::printf(
      "%s ms_per_photo %.1f faults_per_photo %.0f before_MiB %.0f peak_MiB %.0f after_MiB %.0f anon_before_MiB %.0f "
      "anon_after_MiB %.0f\n",
      variant, f.ms / count, static_cast<double>(f.faults) / count, f.before_mib, f.peak_mib, f.after_mib,
      f.anon_before_mib, f.anon_after_mib);
}

// The figures of `work`: its time, its page faults, the peak of resident
// memory while it ran, and the memory before and after it.
template <typename Work>
Figures measured(Work&& work) {
  Figures f;
  f.before_mib = status_mib("VmRSS");
  f.anon_before_mib = status_mib("RssAnon");
  reset_peak();
  const long faults = minor_faults();
  const Clock::time_point start = Clock::now();
  work();
  f.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.faults = minor_faults() - faults;
  f.peak_mib = status_mib("VmHWM");
  f.after_mib = status_mib("VmRSS");
  f.anon_after_mib = status_mib("RssAnon");
  return f;
}

int batch(const fs::path& dir, bool after_preview) {
  const std::vector<fs::path> photos = photos_in(dir / "in");
  fs::remove_all(dir / "out");
  QWidget window;
  auto dialogs = std::make_unique<kelvadrin::bench::QuietDialogs>();
  kelvadrin::bench::QuietDialogs* quiet = dialogs.get();
  kelvadrin::FaceMosaicApp app(&window, std::move(dialogs));
  app.input_dir->setText(QString::fromStdString((dir / "in").string()));
  app.output_dir->setText(QString::fromStdString((dir / "out").string()));
  app.image_paths = photos;
  if (after_preview) app.load_sample_image(photos.front());

  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (quiet->ends > 0 && !kelvadrin::batch_worker_active()) loop.quit();
  });
  const Figures f = measured([&] {
    app.start_batch_process();
    poll.start(1);
    loop.exec();
  });
  print(after_preview ? "batch_after_preview" : "batch_fresh", f, photos.size());
  return 0;
}

#ifndef KELVADRIN_BASELINE
// The command line's run, as its main calls it.
int cli_run(const fs::path& dir) {
  const std::size_t count = photos_in(dir / "in").size();
  fs::remove_all(dir / "cli");
  kelvadrin::cli::CliOptions options;
  options.input_dir = dir / "in";
  options.output_dir = dir / "cli";
  options.quiet = true;
  std::ostringstream err;
  const std::atomic<int> interrupted{0};
  int status = 0;
  const Figures f = measured([&] {
    status = kelvadrin::cli::run_cli(options, err, false, interrupted);
    // As the window's worker does when its run ends.
    kelvadrin::return_freed_memory();
  });
  if (status != 0) std::fprintf(stderr, "%s", err.str().c_str());
  print("cli", f, count);
  return status;
}

// Read, the network's forwards, write: what any batch of these photos must do.
// With `all_passes`, the forwards of the reduced copies too, as detect runs them.
int floor_run(const fs::path& dir, bool all_passes) {
  const std::vector<fs::path> photos = photos_in(dir / "in");
  fs::remove_all(dir / "floor");
  fs::create_directories(dir / "floor");
  cv::dnn::Net net = cv::dnn::readNet(kelvadrin::bench::model_file().string());
  const std::vector<std::string> names{"cls_8",  "cls_16",  "cls_32",  "obj_8",  "obj_16", "obj_32",
                                       "bbox_8", "bbox_16", "bbox_32", "kps_8",  "kps_16", "kps_32"};
  cv::dnn::Net net_640 = cv::dnn::readNet(kelvadrin::bench::model_file().string());
  cv::dnn::Net net_320 = cv::dnn::readNet(kelvadrin::bench::model_file().string());
  kelvadrin::ImageReader reader;
  cv::Mat blob, blob_640, blob_320, copy_640, copy_320;
  std::vector<cv::Mat> outs;
  const Figures f = measured([&] {
    for (const fs::path& photo : photos) {
      const cv::Mat image = reader.read(photo);
      kelvadrin::yunet_detail::fill_input_blob(image, blob);
      net.setInput(blob);
      net.forward(outs, names);
      if (all_passes) {
        const double scale = 640.0 / std::max(image.cols, image.rows);
        cv::resize(image, copy_640, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::resize(copy_640, copy_320, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        kelvadrin::yunet_detail::fill_input_blob(copy_640, blob_640);
        net_640.setInput(blob_640);
        net_640.forward(outs, names);
        kelvadrin::yunet_detail::fill_input_blob(copy_320, blob_320);
        net_320.setInput(blob_320);
        net_320.forward(outs, names);
      }
      kelvadrin::imwrite_unicode(dir / "floor" / photo.filename(), image);
    }
  });
  print(all_passes ? "floor_all_passes" : "floor_full_pass", f, photos.size());
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef KELVADRIN_BASELINE
  kelvadrin::keep_freed_memory();  // as the program's main does
#endif
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 6) {
    const fs::path dir = argv[2];
    fs::create_directories(dir / "in");
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "photo%03d.jpg", i);
      cv::imwrite((dir / "in" / name).string(),
                  kelvadrin::bench::photo(std::atoi(argv[4]), std::atoi(argv[5]), static_cast<unsigned>(i + 1)));
    }
    return 0;
  }
  QApplication application(argc, argv);
  const kelvadrin::testing::TempHome home;
  home.install_model();
  if (mode == "batch" && argc >= 3) return batch(argv[2], argc > 3 && std::string(argv[3]) == "after-preview");
#ifndef KELVADRIN_BASELINE
  if (mode == "cli" && argc == 3) return cli_run(argv[2]);
  if (mode == "floor" && argc >= 3) return floor_run(argv[2], !(argc > 3 && std::string(argv[3]) == "full-pass"));
#endif
  std::fprintf(stderr, "usage: %s make DIR COUNT W H | batch DIR [after-preview] | floor DIR\n", argv[0]);
  return 2;
}
