// The batch run: every listed image processed on a worker thread and written
// under the output folder at its path relative to the input folder.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "batch_job.h"
#include "face_mosaic_app.h"
#include "failure_report.h"
#include "path_text.h"
#include "process_memory.h"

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
  BatchPlan plan;
  Corrections corrections;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::function<void(int)> image_hook;
  std::shared_ptr<BatchSink> sink;

  // `ends_run`: the run's last post, its end or its failure.
  void post(std::function<void(FaceMosaicApp&)> call, bool ends_run = false) const {
    QMetaObject::invokeMethod(
        sink->context.get(),
        [sink = sink, call = std::move(call), ends_run] {
          if (sink->receiver) sink->app->deliver(call, ends_run);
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

void FaceMosaicApp::deliver(std::function<void(FaceMosaicApp&)> call, bool ends_run) {
  if (asking_stop_) {
    held_posts_.push_back(std::move(call));
    if (ends_run) {
      // Every image is handled: there is nothing left to stop, so the
      // question goes, and the end is told as it is.
      run_ended_while_asking_ = true;
      dialogs_->close_question();
    }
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
  // Nothing is made before the run is known not to write over an original.
  BatchPlan plan;
  try {
    plan = plan_batch(in_dir, out_dir, image_paths);
  } catch (const BatchRefused& e) {
    show_error("エラー", QString::fromStdString(e.what()));
    return;
  }
  try {
    fs::create_directories(out_dir);
  } catch (const std::exception& e) {
    const std::string report = failure_report();
    std::cerr << report << std::flush;
    const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e);
    const QString cause = fs_error ? QString::fromStdString(fs_error->code().message()) : QString::fromStdString(e.what());
    show_error("エラー", "保存先フォルダを作成できませんでした:\n" + out_text + "\n\n" + cause,
               QString::fromStdString(report));
    return;
  }
  save_corrections_file();
  stop_requested->store(false);
  // What the previews left free goes back before the run takes its own.
  return_freed_memory();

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
  progress_bar->setRange(0, static_cast<int>(plan.images.size()));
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
               std::move(plan),
               corrections,
               stop_requested,
               worker_image_hook,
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

namespace {

// The window's side of a run, on the worker: the stop flag, and a progress
// report posted after every image.
class WorkerListener final : public BatchListener {
 public:
  explicit WorkerListener(const BatchRun& run) : run_(run) {}
  bool stop_requested() override { return run_.stop_requested->load(); }
  void image_starting(int index, const fs::path&) override {
    if (run_.image_hook) run_.image_hook(index);
  }
  void image_done(const ImageResult& result, int total) override {
    run_.post([idx = result.index, total](FaceMosaicApp& app) { app._update_progress(idx, total); });
  }
  void video_progress(int, int video, int videos, std::int64_t frame, std::int64_t frames) override {
    run_.post([=](FaceMosaicApp& app) { app._update_video_progress(video, videos, frame, frames); });
  }

 private:
  const BatchRun& run_;
};

}  // namespace

void FaceMosaicApp::_run_batch(BatchRun run) {
  try {
    WorkerListener listener(run);
    BatchOptions options;
    options.corrections = &run.corrections;
    BatchSummary summary = run_batch(run.plan, run.settings, listener, options);
    run.post(
        [summary = std::move(summary), settings = run.settings](FaceMosaicApp& app) {
          app.last_batch_summary = summary;
          app.last_batch_settings = settings;
          app._finish_batch();
        },
        true);
  } catch (...) {
    const QString err_msg = QString::fromStdString(failure_report());
    run.post([err_msg](FaceMosaicApp& app) { app._handle_batch_error(err_msg); }, true);
  }
  // The run's buffers are free now; hand them back to the system.
  return_freed_memory();
}

void FaceMosaicApp::request_stop() {
  asking_stop_ = true;
  run_ended_while_asking_ = false;
  QWidget* parent = popup ? static_cast<QWidget*>(popup) : root;
  const bool yes = dialogs_->question(parent, "確認", "処理を中断しますか？");
  asking_stop_ = false;
  if (yes && !run_ended_while_asking_) stop_requested->store(true);
  // Posts that arrived while the question was open run now, in order.
  std::vector<std::function<void(FaceMosaicApp&)>> held;
  held.swap(held_posts_);
  for (auto& call : held) deliver(std::move(call), false);
}

void FaceMosaicApp::_update_progress(int current, int total) {
  if (!progress_bar || !popup || !popup->isVisible()) return;
  progress_bar->setValue(current);
  progress_label->setText(QString("%1 / %2 枚完了").arg(current).arg(total));
}

void FaceMosaicApp::_update_video_progress(int video, int videos, std::int64_t frame, std::int64_t frames) {
  if (!progress_label || !popup || !popup->isVisible()) return;
  const QLocale numbers(QLocale::Japanese, QLocale::Japan);
  progress_label->setText(QString("動画 %1/%2: %3 / %4 フレーム")
                              .arg(video)
                              .arg(videos)
                              .arg(numbers.toString(static_cast<qlonglong>(frame)))
                              .arg(frames > 0 ? numbers.toString(static_cast<qlonglong>(frames)) : QString("?")));
}

namespace {

// Said after the regions left out for their size: how to hide them too.
// What the window's controls would hide the regions left out for their size with.
QString below_min_size_hint(const ProcessingSettings& settings) {
  switch (left_out_remedy(settings)) {
    case LeftOutRemedy::lower_min_size:
      return "「最小検出サイズ」を下げると、これらも隠せます。";
    case LeftOutRemedy::wider_eye_band:
      return "「目元エリア横幅」「目元エリア縦幅」を広げるか「顔全体」を選ぶと、これらも隠せます。";
    case LeftOutRemedy::whole_face:
      return "「顔全体」を選ぶと、これらも隠せます。";
    case LeftOutRemedy::add_by_hand:
      break;
  }
  return "プレビューで範囲をドラッグして追加すると、これらも隠せます。";
}

}  // namespace

void FaceMosaicApp::_finish_batch() {
  if (popup && popup->isVisible()) {
    popup->finish();
    popup->deleteLater();
  }
  const BatchSummary& summary = last_batch_summary;
  QStringList lines;
  for (const std::string& line : summary_lines(summary)) lines << QString::fromStdString(line);
  if (!below_min_size_lines(summary).empty()) lines << below_min_size_hint(last_batch_settings);
  if (stop_requested->load()) {
    const QString text = "処理を途中で中断しました。\n\n" + lines.join('\n');
    std::cout << text.toStdString() << std::endl;
    dialogs_->information(root, "中断", text);
  } else if (summary.all_written()) {
    // Photos and videos are counted apart; photos alone as they always were.
    QString text =
        summary.videos > 0
            ? QString("すべてのファイル（%1）の処理が完了しました！\n\n保存先:\n%2")
                  .arg(QString::fromStdString(photo_video_counts(summary.total - summary.videos, summary.videos)))
                  .arg(output_dir->text())
            : QString("すべての画像（%1枚）の処理が完了しました！\n\n保存先:\n%2").arg(summary.total).arg(output_dir->text());
    // Faces found but too small to hide at this setting: the person should
    // know, and how to hide them.
    QStringList part;
    for (const std::string& line : part_of_file_lines(summary)) part << QString::fromStdString(line);
    if (!part.isEmpty()) text += "\n\n" + part.join('\n');
    QStringList small;
    for (const std::string& line : below_min_size_lines(summary)) small << QString::fromStdString(line);
    if (!small.isEmpty()) text += "\n\n" + small.join('\n') + "\n" + below_min_size_hint(last_batch_settings);
    dialogs_->information(root, "完了", text);
  } else {
    // A failure is never told as success: how many copies there are, and which
    // images have none, or only a damaged one.
    const int saved = summary.written + static_cast<int>(summary.damaged.size());
    const bool two_kinds = summary.videos > 0;
    const QString all = two_kinds ? QString("%1 件（%2）")
                                        .arg(summary.total)
                                        .arg(QString::fromStdString(
                                            photo_video_counts(summary.total - summary.videos, summary.videos)))
                                  : QString("%1枚").arg(summary.total);
    auto some = [two_kinds](int n) { return two_kinds ? QString(" %1 件").arg(n) : QString("%1枚").arg(n); };
    const QString head = saved < summary.total
                             ? QString("処理が終わりましたが、%1のうち%2は保存できませんでした。\n\n")
                                   .arg(all, some(summary.total - saved))
                             : QString("処理が終わりましたが、%1のうち%2は確認が必要です。\n\n")
                                   .arg(all, some(summary.total - summary.written));
    const QString text = head + lines.join('\n') + "\n\n保存先:\n" + output_dir->text();
    std::cout << text.toStdString() << std::endl;
    dialogs_->warning(root, "完了（一部失敗）", text);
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
