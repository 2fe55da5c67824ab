// A batch of full-HD JPEG photos through the real window and worker, against
// the sum of its parts measured alone on the same photos; with the UI thread's
// longest stall during the run and the memory it holds as the run goes on.

#include <chrono>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "bench_support.h"
#include "face_detector.h"
#include "face_mosaic_app.h"
#include "image_files.h"
#include "region_effects.h"

namespace fs = std::filesystem;
using namespace kelvadrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Photos {
  explicit Photos(int count) : count(count) {
    fs::create_directories(dir / "in");
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "photo%03d.jpg", i);
      cv::imwrite((dir / "in" / name).string(), photo(1920, 1080, static_cast<unsigned>(i + 1)));
      paths.push_back(dir / "in" / name);
    }
  }
  int count;
  TempDir dir;
  std::vector<fs::path> paths;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct BatchFigures {
  double total_ms = 0;
  double worst_stall_ms = 0;
  double rss_quarter_mib = 0;
  double rss_end_mib = 0;
};

// The batch as the user runs it, from the start button to the end message,
// with the UI thread idle in its event loop as in the program. A timer due
// every 2 ms measures how late the UI thread gets to it.
BatchFigures run_batch(const Photos& photos) {
  QWidget window;
  auto dialogs = std::make_unique<QuietDialogs>();
  QuietDialogs* quiet = dialogs.get();
  kelvadrin::FaceMosaicApp app(&window, std::move(dialogs));
  app.input_dir->setText(QString::fromStdString((photos.dir / "in").string()));
  app.output_dir->setText(QString::fromStdString((photos.dir / "out").string()));
  app.image_paths = photos.paths;

  BatchFigures figures;
  QEventLoop loop;
  Clock::time_point last;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  constexpr int period_ms = 2;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    figures.worst_stall_ms = std::max(figures.worst_stall_ms, ms(now - last) - period_ms);
    last = now;
    if (app.progress_bar) {
      const int done = app.progress_bar->value();
      if (done >= photos.count / 4 && figures.rss_quarter_mib == 0) figures.rss_quarter_mib = resident_mib();
      if (done == photos.count && figures.rss_end_mib == 0) figures.rss_end_mib = resident_mib();
    }
    if (quiet->ends > 0) loop.quit();
  });

  const Clock::time_point start = Clock::now();
  app.start_batch_process();
  last = Clock::now();
  tick.start(period_ms);
  loop.exec();
  figures.total_ms = ms(Clock::now() - start);
  tick.stop();
  while (kelvadrin::batch_worker_active()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return figures;
}

struct PartFigures {
  double read = 0, detect = 0, effects = 0, write = 0;
};

// The same work, one step at a time, each step timed alone.
PartFigures run_parts(const Photos& photos, kelvadrin::FaceDetector& detector) {
  const fs::path out = photos.dir / "parts";
  fs::create_directories(out);
  PartFigures f;
  for (const fs::path& path : photos.paths) {
    const Clock::time_point t0 = Clock::now();
    cv::Mat image = kelvadrin::imread_unicode(path);
    const Clock::time_point t1 = Clock::now();
    const auto boxes = detector.detect(image, "face", 2.2, 0.8);
    const Clock::time_point t2 = Clock::now();
    for (const auto& b : boxes) kelvadrin::process_roi(image, b.x, b.y, b.w, b.h, 16, "mosaic");
    const Clock::time_point t3 = Clock::now();
    kelvadrin::imwrite_unicode(out / path.filename(), image);
    const Clock::time_point t4 = Clock::now();
    f.read += ms(t1 - t0);
    f.detect += ms(t2 - t1);
    f.effects += ms(t3 - t2);
    f.write += ms(t4 - t3);
  }
  return f;
}

// Each iteration measures the parts and then the whole batch on the same photos.
void BM_batch_vs_parts(benchmark::State& state) {
  const Photos photos(static_cast<int>(state.range(0)));
  kelvadrin::FaceDetector detector(0.3, 10);
  PartFigures parts;
  BatchFigures batch;
  for (auto _ : state) {
    const PartFigures p = run_parts(photos, detector);
    parts.read += p.read;
    parts.detect += p.detect;
    parts.effects += p.effects;
    parts.write += p.write;
    const BatchFigures b = run_batch(photos);
    batch.total_ms += b.total_ms;
    batch.worst_stall_ms = std::max(batch.worst_stall_ms, b.worst_stall_ms);
    batch.rss_quarter_mib = std::max(batch.rss_quarter_mib, b.rss_quarter_mib);
    batch.rss_end_mib = std::max(batch.rss_end_mib, b.rss_end_mib);
  }
  const double n = static_cast<double>(state.iterations()) * photos.count;
  const double parts_per_image = (parts.read + parts.detect + parts.effects + parts.write) / n;
  state.counters["read_ms"] = parts.read / n;
  state.counters["detect_ms"] = parts.detect / n;
  state.counters["effects_ms"] = parts.effects / n;
  state.counters["write_ms"] = parts.write / n;
  state.counters["parts_per_image_ms"] = parts_per_image;
  state.counters["batch_per_image_ms"] = batch.total_ms / n;
  state.counters["ratio"] = batch.total_ms / n / parts_per_image;
  state.counters["ui_worst_stall_ms"] = batch.worst_stall_ms;
  state.counters["rss_quarter_MiB"] = batch.rss_quarter_mib;
  state.counters["rss_end_MiB"] = batch.rss_end_mib;
  state.counters["peak_MiB"] = peak_resident_mib();
}

}  // namespace

// Run one size per process to compare the peak memory of 40 and 160 photos.
BENCHMARK(BM_batch_vs_parts)->Arg(40)->Arg(160)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) { return run(argc, argv); }
