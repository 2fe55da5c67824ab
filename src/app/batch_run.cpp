// The batch run: every listed image processed on a worker thread and written
// under the output folder at its path relative to the input folder.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "face_detector.h"
#include "face_mosaic_app.h"
#include "failure_report.h"
#include "image_files.h"
#include "path_text.h"
#include "region_effects.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

std::atomic<int> active_workers{0};

// The worker's way back to the UI thread. `context` lives on the UI thread and
// stays alive while the worker may post to it; `receiver` is the application's,
// checked on the UI thread only, so posts lapse once the application is gone.
struct BatchSink {
  std::shared_ptr<QObject> context;
  QPointer<QObject> receiver;
  FaceMosaicApp* app;
};

bool same_folder(const fs::path& a, const fs::path& b) {
  if (normalise_path(fs::absolute(a)) == normalise_path(fs::absolute(b))) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

QWidget* centred(QWidget* control, int space) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, space, 0, space);
  layout->addWidget(control, 0, Qt::AlignHCenter);
  return holder;
}

}  // namespace

struct BatchRun {
  ProcessingSettings settings;
  fs::path in_dir;
  fs::path out_dir;
  std::vector<fs::path> images;
  int total;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<BatchSink> sink;

  void post(std::function<void(FaceMosaicApp&)> call) const {
    QMetaObject::invokeMethod(
        sink->context.get(),
        [sink = sink, call = std::move(call)] {
          if (sink->receiver) sink->app->deliver(call);
        },
        Qt::QueuedConnection);
  }
};

bool batch_worker_active() { return active_workers.load() > 0; }

int run_event_loop() {
  const int status = QApplication::exec();
  if (batch_worker_active()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

void FaceMosaicApp::deliver(std::function<void(FaceMosaicApp&)> call) {
  if (asking_stop_) {
    held_posts_.push_back(std::move(call));
    return;
  }
  call(*this);
}

void FaceMosaicApp::start_batch_process() {
  if (image_paths.empty()) {
    show_error("エラー", "処理対象の画像がありません。フォルダを選択してください。");
    return;
  }
  const QString out_text = output_dir->text();
  if (out_text.isEmpty()) {
    show_error("エラー", "保存先フォルダを指定してください。");
    return;
  }
  const fs::path in_dir = qstring_to_path(input_dir->text());
  const fs::path out_dir = qstring_to_path(out_text);
  // Writing into the input folder itself would replace every original photo.
  if (same_folder(in_dir, out_dir)) {
    show_error("エラー",
               "保存先フォルダが入力フォルダと同じです。元の画像を上書きしないよう、"
               "別の保存先フォルダを指定してください。");
    return;
  }
  try {
    fs::create_directories(out_dir);
  } catch (...) {
    std::cerr << failure_report() << std::flush;
    return;
  }
  stop_requested->store(false);

  popup = new ProgressWindow(root);
  popup->setWindowTitle("一括処理中");
  popup->resize(380, 180);
  popup->setWindowModality(Qt::ApplicationModal);
  QObject::connect(popup, &ProgressWindow::stop_requested_by_user, popup, [this] { request_stop(); });
  auto* layout = new QVBoxLayout(popup);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* heading = new QLabel("一括加工処理中...");
  QFont heading_font("Helvetica", 10);
  heading_font.setStyleHint(QFont::SansSerif);
  heading->setFont(heading_font);
  layout->addWidget(centred(heading, 10));
  progress_label = new QLabel("0 / 0 枚完了");
  layout->addWidget(centred(progress_label, 5));
  progress_bar = new QProgressBar;
  progress_bar->setOrientation(Qt::Horizontal);
  progress_bar->setRange(0, static_cast<int>(image_paths.size()));
  progress_bar->setValue(0);
  progress_bar->setFixedWidth(300);
  progress_bar->setAccessibleName("進捗");
  layout->addWidget(centred(progress_bar, 10));
  auto* stop_button = new QPushButton("処理を中断");
  QObject::connect(stop_button, &QPushButton::clicked, stop_button, [this] { request_stop(); });
  layout->addWidget(centred(stop_button, 5));
  layout->addStretch(1);
  popup->show();

  BatchRun run{processing_settings(),
               in_dir,
               out_dir,
               image_paths,
               static_cast<int>(image_paths.size()),
               stop_requested,
               std::make_shared<BatchSink>(BatchSink{
                   std::shared_ptr<QObject>(new QObject, [](QObject* o) { o->deleteLater(); }),
                   QPointer<QObject>(batch_receiver_.get()), this})};
  active_workers.fetch_add(1);
  std::thread([run = std::move(run)]() mutable {
    _run_batch(std::move(run));
    // Last act: everything the run held is released by now.
    active_workers.fetch_sub(1);
  }).detach();
}

void FaceMosaicApp::_run_batch(BatchRun run) {
  try {
    const ProcessingSettings& s = run.settings;
    FaceDetector detector(s.conf_val, s.min_face_size);
    int idx = 0;
    for (const fs::path& path : run.images) {
      ++idx;
      if (run.stop_requested->load()) break;
      // Copies go only inside the output folder: an image outside the input
      // folder (the field was edited after the scan) is skipped.
      if (const auto rel_path = path_below(path, run.in_dir)) {
        cv::Mat img = imread_unicode(path);
        if (!img.empty()) {
          const std::vector<Box> boxes =
              detector.detect(img, s.target_m, s.eye_w_factor, s.eye_h_factor);
          for (const Box& box : boxes) {
            kelvadrin::process_roi(img, box.x, box.y, box.w, box.h, s.effect_val, s.effect_m);
          }
          const fs::path save_path = run.out_dir / *rel_path;
          fs::create_directories(save_path.parent_path());
          imwrite_unicode(save_path, img);
        }
      }
      run.post([idx, total = run.total](FaceMosaicApp& app) { app._update_progress(idx, total); });
    }
    detector.close();
    run.post([](FaceMosaicApp& app) { app._finish_batch(); });
  } catch (...) {
    const QString err_msg = QString::fromStdString(failure_report());
    run.post([err_msg](FaceMosaicApp& app) { app._handle_batch_error(err_msg); });
  }
}

void FaceMosaicApp::request_stop() {
  asking_stop_ = true;
  QWidget* parent = popup ? static_cast<QWidget*>(popup) : root;
  const bool yes = dialogs_->question(parent, "確認", "処理を中断しますか？");
  asking_stop_ = false;
  if (yes) stop_requested->store(true);
  // Posts that arrived while the question was open run now, in order.
  std::vector<std::function<void(FaceMosaicApp&)>> held;
  held.swap(held_posts_);
  for (auto& call : held) deliver(std::move(call));
}

void FaceMosaicApp::_update_progress(int current, int total) {
  if (!progress_bar || !popup || !popup->isVisible()) return;
  progress_bar->setValue(current);
  progress_label->setText(QString("%1 / %2 枚完了").arg(current).arg(total));
}

void FaceMosaicApp::_finish_batch() {
  if (popup && popup->isVisible()) {
    popup->finish();
    popup->deleteLater();
  }
  if (stop_requested->load()) {
    dialogs_->information(root, "中断", "処理を途中で中断しました。");
  } else {
    dialogs_->information(root, "完了",
                          QString("すべての画像（%1枚）の処理が完了しました！\n\n保存先:\n%2")
                              .arg(image_paths.size())
                              .arg(output_dir->text()));
  }
}

void FaceMosaicApp::_handle_batch_error(const QString& err_msg) {
  if (popup && popup->isVisible()) {
    popup->finish();
    popup->deleteLater();
  }
  show_error("一括処理エラー", "処理中に予期せぬエラーが発生しました。", err_msg);
}

}  // namespace kelvadrin
