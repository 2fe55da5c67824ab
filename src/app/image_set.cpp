// The image set: the three pickers, the folder scan that lists the images a
// batch run processes, and the loading of one image as the sample.

#include <iostream>
#include <string>
#include <system_error>

#include <QComboBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "batch_job.h"
#include "face_detector.h"
#include "face_mosaic_app.h"
#include "failure_report.h"
#include "folder_memory.h"
#include "image_files.h"
#include "image_scan.h"
#include "path_text.h"
#include "preview.h"
#include "preview_area.h"
#include "video_copy.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

constexpr const char* default_output_name = "MosaicFolder";

}  // namespace

void FaceMosaicApp::select_input_dir() {
  const QString chosen = dialogs_->get_existing_directory(root, "入力フォルダを選択", last_folder(FolderKind::input));
  if (chosen.isEmpty()) return;
  use_input_dir(qstring_to_path(chosen));
}

void FaceMosaicApp::on_input_dir_entered() {
  const QString typed = input_dir->text().trimmed();
  if (typed.isEmpty()) return;
  const fs::path folder = qstring_to_path(typed);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    dialogs_->warning(root, "警告",
                      (fs::exists(folder, ec) ? "フォルダではありません:\n" : "フォルダが見つかりません:\n") +
                          path_to_qstring(folder));
    return;
  }
  use_input_dir(folder);
}

void FaceMosaicApp::use_input_dir(const fs::path& chosen) {
  const fs::path folder = normalise_path(chosen);
  remember_folder(FolderKind::input, folder);
  input_dir->setText(path_to_qstring(folder));
  output_dir->setText(path_to_qstring(folder / default_output_name));
  load_images_from_dir();
}

void FaceMosaicApp::select_output_dir() {
  const QString chosen = dialogs_->get_existing_directory(root, "保存先フォルダを選択", last_folder(FolderKind::output));
  if (chosen.isEmpty()) return;
  const fs::path folder = normalise_path(qstring_to_path(chosen));
  remember_folder(FolderKind::output, folder);
  output_dir->setText(path_to_qstring(folder));
  // An output folder inside the input folder takes its contents off the list.
  if (!image_paths.empty() && listed_images() != image_paths) {
    load_images_from_dir();
    return;
  }
  load_corrections_file();
}

void FaceMosaicApp::select_sample_file() {
  const QString chosen = dialogs_->get_open_file_name(
      root, "サンプル画像を選択",
      // The second entry: photos from phones, which the first entry's text
      // does not name.
      "Image files (*.jpg *.jpeg *.png *.bmp *.webp *.JPG *.JPEG *.PNG *.BMP *.WEBP);;"
      "HEIC / AVIF (*.heic *.heif *.hif *.avif *.HEIC *.HEIF *.HIF *.AVIF);;"
      "動画 (*.mp4 *.mov *.m4v *.mkv *.webm *.avi *.MP4 *.MOV *.M4V *.MKV *.WEBM *.AVI)",
      // Where a sample was last picked, else where the photos were.
      [] {
        const QString sample = last_folder(FolderKind::sample);
        return sample.isEmpty() ? last_folder(FolderKind::input) : sample;
      }());
  if (chosen.isEmpty()) return;
  const fs::path file_path = normalise_path(qstring_to_path(chosen));
  const fs::path folder = file_path.parent_path();
  remember_folder(FolderKind::sample, folder);
  if (input_dir->text().isEmpty()) {
    remember_folder(FolderKind::input, folder);
    input_dir->setText(path_to_qstring(folder));
    output_dir->setText(path_to_qstring(folder / default_output_name));
    load_images_from_dir();
  }
  load_sample_image(file_path);
}

void FaceMosaicApp::load_images_from_dir() {
  const QString folder_text = input_dir->text();
  if (folder_text.isEmpty()) return;
  const fs::path folder = qstring_to_path(folder_text);
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;

  image_paths.clear();
  try {
    image_paths = listed_images();
  } catch (...) {
    std::cerr << failure_report() << std::flush;
    return;
  }

  if (image_paths.empty()) {
    dialogs_->warning(root, "警告", "選択されたフォルダに画像が見つかりませんでした。");
    show_preview_text(preview_label, "対象画像が見つかりません");
    current_preview_img.release();
    preview_work_.release();
    zoom_ = 0;
    focused_.reset();
    show_left_out(0, {});
    sample_file_.clear();
    forget_detection();
    ++sample_generation_;
    current_sample_name_.clear();
    sample_key_.reset();
    show_count(count_label, count_start_text);
    sample_combo->clear();
    return;
  }

  QStringList display_names;
  display_names.reserve(static_cast<qsizetype>(image_paths.size()));
  for (const std::string& name : kelvadrin::display_names(image_paths, folder)) {
    display_names.push_back(QString::fromStdString(name));
  }
  sample_combo->clear();
  sample_combo->addItems(display_names);
  // The shown texts may carry a mark of corrections; the names stay the data.
  for (int i = 0; i < display_names.size(); ++i) sample_combo->setItemData(i, display_names[i]);
  sample_combo->setCurrentIndex(0);
  follow_input_folder();
  load_corrections_file();
  mark_corrected_entries();
  load_sample_image(image_paths.front());
}

std::vector<fs::path> FaceMosaicApp::listed_images() const {
  const fs::path folder = qstring_to_path(input_dir->text());
  std::vector<fs::path> images = scan_images(folder, include_subfolders->isChecked());
  // The copies of an earlier run are never samples: the batch leaves them out.
  const QString out = output_dir->text();
  if (!out.isEmpty()) images = without_earlier_copies(images, folder, qstring_to_path(out));
  return images;
}

void FaceMosaicApp::on_sample_selected(int /*event*/) {
  const int index = sample_combo->currentIndex();
  if (index >= 0 && static_cast<std::size_t>(index) < image_paths.size()) {
    load_sample_image(image_paths[static_cast<std::size_t>(index)]);
  }
}

std::optional<FaceMosaicApp::FileStamp> FaceMosaicApp::stamp_of(const fs::path& file) {
  std::error_code ec;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return FileStamp{modified, size};
}

void FaceMosaicApp::load_sample_image(const fs::path& file_path) {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) {
    show_error("エラー", "ファイルが見つかりません:\n" + path_to_qstring(file_path));
    return;
  }
  bool damaged = false;
  cv::Mat img;
  const std::optional<FileStamp> stamp = stamp_of(file_path);
  QString note;
  // A video's frame was detected while it was picked: that is kept.
  std::optional<VideoFound> video_found;
  if (is_video_name(file_path.filename().native())) {
    // One frame of the video: the first with a face in its first seconds.
    const ProcessingSettings s = processing_settings();
    VideoFrame frame;
    const QString count_before = count_label->text();
    try {
      // Several frames may be looked at before one shows a face.
      const BusyCursor busy;
      show_count(count_label, detecting_text);
      count_label->repaint();
      if (before_network) before_network();
      ++network_runs;
      FaceDetector detector(s.conf_val, s.min_face_size);
      frame = video_sample_frame(file_path, detector, {s.target_m, s.eye_w_factor, s.eye_h_factor, s.effect_val, s.effect_m});
    } catch (...) {
      show_count(count_label, count_before);
      show_preview_failure();
      return;
    }
    show_count(count_label, count_before);
    if (frame.image.empty()) {
      show_error("エラー", "動画を読み込めませんでした:\n" + path_to_qstring(file_path) + "\n" +
                              QString::fromStdString(frame.reason));
      return;
    }
    img = frame.image;
    note = QString("動画の %1 フレーム目").arg(frame.index + 1);
    video_found = VideoFound{0, s, {std::move(frame.boxes), frame.below_min_size}};
  } else {
    ImageReader reader;
    img = reader.read(file_path, nullptr, &damaged);
    // The reader's pixels die with it; the sample is kept.
    if (!img.empty()) img = img.clone();
  }
  if (img.empty()) {
    show_error("エラー", "画像を読み込めませんでした:\n" + path_to_qstring(file_path));
    return;
  }
  current_preview_img = img;
  sample_note_ = note;
  sample_file_ = file_path;
  sample_stamp_ = stamp;
  sample_damaged_ = damaged;
  ++sample_generation_;
  forget_detection();
  if (video_found) {
    video_found->sample = sample_generation_;
    video_found_ = std::move(video_found);
  }
  // A new sample is shown whole.
  zoom_ = 0;
  focused_.reset();

  const QString folder_text = input_dir->text();
  const QString display_name =
      folder_text.isEmpty() ? path_to_qstring(file_path.filename())
                            : path_to_qstring(relative_path(file_path, qstring_to_path(folder_text)));
  current_sample_name_ = display_name;
  // Corrections need the image's place below the input folder in use.
  sample_key_.reset();
  // Corrections by hand are for photos; a video's frames move on.
  if (note.isEmpty() && !folder_text.isEmpty() &&
      normalise_path(fs::absolute(qstring_to_path(folder_text))) == corrections_folder_) {
    sample_key_ = path_below(file_path, qstring_to_path(folder_text));
  }
  // A sample that is not on the list leaves the drop-down without an entry.
  int index = -1;
  const fs::path wanted = normalise_path(fs::absolute(file_path));
  for (std::size_t i = 0; i < image_paths.size() && index < 0; ++i) {
    if (normalise_path(fs::absolute(image_paths[i])) == wanted) index = static_cast<int>(i);
  }
  sample_combo->setCurrentIndex(index);
  run_preview();
}

}  // namespace kelvadrin
