// The image set: the three pickers, the folder scan that lists the images a
// batch run processes, and the loading of one image as the sample.

#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include <QComboBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "face_mosaic_app.h"
#include "failure_report.h"
#include "image_files.h"
#include "path_text.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

constexpr std::array<std::string_view, 5> supported_exts = {".jpg", ".jpeg", ".png", ".bmp",
                                                            ".webp"};
constexpr const char* default_output_name = "MosaicFolder";

bool passes_name_test(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return std::any_of(supported_exts.begin(), supported_exts.end(), [&](std::string_view ext) {
    if (name.size() < ext.size()) return false;
    const std::string_view tail = name.substr(name.size() - ext.size());
    return std::equal(tail.begin(), tail.end(), ext.begin(), [](char c, char e) {
      return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == e;
    });
  });
}

// The last component of an entry's path, without making a new path.
std::string_view file_name(const fs::directory_entry& entry) {
  const std::string& text = entry.path().native();
  return std::string_view(text).substr(text.rfind('/') + 1);
}

// Every entry of the folder itself that passes the name test and is a regular
// file once links are followed. Throws when the folder cannot be listed.
std::vector<fs::path> list_flat(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!passes_name_test(file_name(entry))) continue;
    std::error_code ec;
    if (entry.is_regular_file(ec)) found.push_back(entry.path());
  }
  return found;
}

// The folder and every folder below it, hidden ones included, never through a
// link to a folder. Folders that cannot be listed yield nothing.
std::vector<fs::path> list_tree(const fs::path& folder) {
  std::vector<fs::path> found;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code status_ec;
      if (entry.is_directory(status_ec)) {
        if (!entry.is_symlink(status_ec)) pending.push_back(entry.path());
        continue;
      }
      if (passes_name_test(file_name(entry))) found.push_back(entry.path());
    }
  }
  return found;
}

}  // namespace

void FaceMosaicApp::select_input_dir() {
  const QString chosen = dialogs_->get_existing_directory(root, "入力フォルダを選択");
  if (chosen.isEmpty()) return;
  const fs::path folder = normalise_path(qstring_to_path(chosen));
  input_dir->setText(path_to_qstring(folder));
  output_dir->setText(path_to_qstring(folder / default_output_name));
  load_images_from_dir();
}

void FaceMosaicApp::select_output_dir() {
  const QString chosen = dialogs_->get_existing_directory(root, "保存先フォルダを選択");
  if (chosen.isEmpty()) return;
  output_dir->setText(path_to_qstring(normalise_path(qstring_to_path(chosen))));
}

void FaceMosaicApp::select_sample_file() {
  const QString chosen = dialogs_->get_open_file_name(
      root, "サンプル画像を選択",
      "Image files (*.jpg *.jpeg *.png *.bmp *.webp *.JPG *.JPEG *.PNG *.BMP *.WEBP)");
  if (chosen.isEmpty()) return;
  const fs::path file_path = normalise_path(qstring_to_path(chosen));
  const fs::path folder = file_path.parent_path();
  if (input_dir->text().isEmpty()) {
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
  // Listing below the normalised folder gives normalised paths: the names
  // joined to it are never "." or ".." and hold no separator.
  const fs::path listed_folder = normalise_path(folder);
  std::vector<fs::path> candidates;
  if (include_subfolders->isChecked()) {
    candidates = list_tree(listed_folder);
  } else {
    try {
      candidates = list_flat(listed_folder);
    } catch (...) {
      std::cerr << failure_report() << std::flush;
      return;
    }
  }

  if (listed_folder == ".") {
    for (fs::path& candidate : candidates) candidate = normalise_path(candidate);  // "./a.jpg"
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(candidates.begin(), candidates.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
                   candidates.end());
  image_paths = std::move(candidates);

  if (image_paths.empty()) {
    dialogs_->warning(root, "警告", "選択されたフォルダに画像が見つかりませんでした。");
    preview_label->clear();
    preview_label->setText("対象画像が見つかりません");
    current_preview_img.release();
    sample_combo->clear();
    return;
  }

  // Every listed path lies below the listed folder, so its name relative to
  // the folder is the rest of its text.
  const std::string& folder_text_n = listed_folder.native();
  const std::size_t prefix = folder_text_n == "." ? 0 : folder_text_n == "/" ? 1 : folder_text_n.size() + 1;
  QStringList display_names;
  display_names.reserve(static_cast<qsizetype>(image_paths.size()));
  for (const fs::path& path : image_paths) {
    display_names.push_back(path_to_qstring(path.native().substr(prefix)));
  }
  sample_combo->clear();
  sample_combo->addItems(display_names);
  sample_combo->setCurrentIndex(0);
  load_sample_image(image_paths.front());
}

void FaceMosaicApp::on_sample_selected(int /*event*/) {
  const int index = sample_combo->currentIndex();
  if (index >= 0 && static_cast<std::size_t>(index) < image_paths.size()) {
    load_sample_image(image_paths[static_cast<std::size_t>(index)]);
  }
}

void FaceMosaicApp::load_sample_image(const fs::path& file_path) {
  std::error_code ec;
  if (!fs::exists(file_path, ec)) {
    show_error("エラー", "ファイルが見つかりません:\n" + path_to_qstring(file_path));
    return;
  }
  cv::Mat img = imread_unicode(file_path);
  if (img.empty()) {
    show_error("エラー", "画像を読み込めませんでした:\n" + path_to_qstring(file_path));
    return;
  }
  current_preview_img = img;

  const QString folder_text = input_dir->text();
  const QString display_name =
      folder_text.isEmpty() ? path_to_qstring(file_path.filename())
                            : path_to_qstring(relative_path(file_path, qstring_to_path(folder_text)));
  const int index = sample_combo->findText(display_name, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) sample_combo->setCurrentIndex(index);
  run_preview();
}

}  // namespace kelvadrin
