// One preview refresh of a 12-megapixel sample, whole and split into its
// steps: detector construction, detect, effects, display (conversion,
// shrinking, picture); a redraw from the kept detection against a full
// refresh, interleaved; and a change of target or confidence (boxes from the
// sample's kept rows) and a 1:1 redraw against a fresh detection, interleaved.

#include <algorithm>
#include <chrono>

#include <QLabel>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "face_detector.h"
#include "face_mosaic_app.h"
#include "preview.h"
#include "region_effects.h"

using namespace kelvadrin::bench;

namespace {

// Measures a preview refresh as the window runs it, and then its stages one by one. The window
// benchmarks put a clone of one 4000 x 3000 photo into a FaceMosaicApp and drive its own methods;
// the step benchmarks call the detector, the effect and the picture conversion directly. The photo
// is built at the first call and then shared as const, so code that changes pixels has to work on
// a clone.
const cv::Mat& sample() {
  static const cv::Mat image = photo(4000, 3000);
  return image;
}

void BM_refresh(benchmark::State& state) {
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window, std::make_unique<QuietDialogs>());
  app.current_preview_img = sample().clone();
  for (auto _ : state) {
    // Without this the next run_preview could draw from the kept boxes, and the time would no
    // longer include a detection.
    app.forget_detection();
    app.run_preview();
  }
  state.SetLabel(app.count_label->text().toStdString());
}

// What a change of effect or strength costs now (a redraw from the kept
// boxes) against what it cost before (a refresh that detects), in turns.
void BM_redraw_vs_refresh(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window, std::make_unique<QuietDialogs>());
  app.current_preview_img = sample().clone();
  // An untimed refresh, so that the first redraw already has a detection to draw from.
  app.run_preview();
  double redraw_ms = 0, refresh_ms = 0, worst_redraw_ms = 0;
  bool blur = false;
  bool redraw_first = true;
  for (auto _ : state) {
    auto redraw = [&] {
      // Flipped before the clock starts, so each redraw is a real change of effect: blur first,
      // then mosaic, and so on.
      blur = !blur;
      const Clock::time_point t = Clock::now();
      // As a click on the other effect does.
      app.effect_mode.set_value(blur ? "blur" : "mosaic");
      app.on_effect_changed();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
      redraw_ms += ms;
      worst_redraw_ms = std::max(worst_redraw_ms, ms);
    };
    auto refresh = [&] {
      const Clock::time_point t = Clock::now();
      app.forget_detection();
      app.run_preview();
      refresh_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    // The two take turns at going first, so that neither gains from always following the other.
    // With six iterations each leads three times.
    if (redraw_first) {
      redraw();
      refresh();
    } else {
      refresh();
      redraw();
    }
    redraw_first = !redraw_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["redraw_ms"] = redraw_ms / n;
  // A maximum over the iterations, so unlike its neighbours it is not divided by n. The ratio
  // needs no division either, as n cancels out: redraws of 300 ms in total against refreshes of
  // 1200 ms give 0.25.
  state.counters["worst_redraw_ms"] = worst_redraw_ms;
  state.counters["refresh_ms"] = refresh_ms / n;
  state.counters["ratio"] = redraw_ms / refresh_ms;
  state.SetLabel(app.count_label->text().toStdString());
}

// A change of target and a refresh after a change of confidence, each taking
// its boxes from the rows the network returned once for the sample, and a
// zoomed redraw at 1:1, against a fresh detection (what a new sample costs,
// and what every such change cost before), in turns.
void BM_kept_rows_vs_fresh(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  QWidget window;
  kelvadrin::FaceMosaicApp app(&window, std::make_unique<QuietDialogs>());
  app.current_preview_img = sample().clone();
  app.run_preview();
  double target_ms = 0, conf_ms = 0, zoom_ms = 0, fresh_ms = 0, worst_ms = 0;
  bool eyes = false, higher = false;
  int round = 0;
  auto timed = [&](double& sum, auto&& work, bool counts_as_change) {
    const Clock::time_point t = Clock::now();
    work();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    sum += ms;
    if (counts_as_change) worst_ms = std::max(worst_ms, ms);
  };
  auto changes = [&] {
    timed(
        target_ms,
        [&] {
          // As a click on the other target does.
          eyes = !eyes;
          app.target_mode.set_value(eyes ? "eyes" : "face");
          app.on_target_changed();
        },
        true);
    timed(
        conf_ms,
        [&] {
          // The slider moved, then the preview button.
          higher = !higher;
          app.conf_scale->set_real_value(higher ? 47.5 : 22);
          app.run_preview();
        },
        true);
    timed(zoom_ms, [&] { app.zoom_preview(10, app.preview_label->picture_rect().center()); }, true);
    app.zoom_to_fit();
  };
  auto fresh = [&] {
    timed(
        fresh_ms,
        [&] {
          app.forget_detection();
          app.run_preview();
        },
        false);
  };
  for (auto _ : state) in_turns(round++, changes, fresh);
  const auto n = static_cast<double>(state.iterations());
  state.counters["target_ms"] = target_ms / n;
  state.counters["conf_ms"] = conf_ms / n;
  state.counters["zoom_1to1_ms"] = zoom_ms / n;
  state.counters["worst_change_ms"] = worst_ms;
  state.counters["fresh_ms"] = fresh_ms / n;
  state.SetLabel(app.count_label->text().toStdString());
}

void BM_step_construction(benchmark::State& state) {
  for (auto _ : state) {
    kelvadrin::FaceDetector detector(0.3, 10);
    // Closing is inside the loop, so its cost counts as part of this step.
    detector.close();
  }
}

void BM_step_detect(benchmark::State& state) {
  kelvadrin::FaceDetector detector(0.3, 10);
  for (auto _ : state) {
    // The clone is timed too: 4000 x 3000 x 3 bytes, 36 MB an iteration.
    cv::Mat copy = sample().clone();
    benchmark::DoNotOptimize(detector.detect(copy, "face", 2.2, 0.8));
  }
}

void BM_step_effects(benchmark::State& state) {
  kelvadrin::FaceDetector detector(0.3, 10);
  // Detected once, before the loop, so that only process_roi is timed.
  const auto boxes = detector.detect(sample(), "face", 2.2, 0.8);
  cv::Mat copy = sample().clone();
  for (auto _ : state) {
    for (const auto& b : boxes) kelvadrin::process_roi(copy, b.x, b.y, b.w, b.h, 16, "mosaic");
  }
}

void BM_step_display(benchmark::State& state) {
  QLabel label;
  for (auto _ : state) {
    // Declared inside the loop, so cvtColor has to allocate the full-size result each time.
    cv::Mat rgb;
    cv::cvtColor(sample(), rgb, cv::COLOR_BGR2RGB);
    const QPixmap picture = kelvadrin::preview_picture(rgb);
    label.setPixmap(picture);
  }
}

}  // namespace

BENCHMARK(BM_refresh)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_redraw_vs_refresh)->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(3);
BENCHMARK(BM_kept_rows_vs_fresh)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);
BENCHMARK(BM_step_construction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_step_detect)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_step_effects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_step_display)->Unit(benchmark::kMillisecond);

// QWidget, QLabel and QPixmap need a QApplication; run creates it before any benchmark starts.
int main(int argc, char** argv) { return run(argc, argv); }
