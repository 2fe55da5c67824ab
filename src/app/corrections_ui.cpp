// Corrections by hand in the preview: a dragged rectangle adds a region to
// hide, a click leaves a hidden region visible or hides it again, Ctrl+click
// removes an added region. They belong to one image and follow it; the batch
// applies them, and the output folder keeps them.

#include <algorithm>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QStandardPaths>

#include "face_mosaic_app.h"
#include "model_store.h"
#include "path_text.h"
#include "preview_area.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

// The right and bottom edges lie outside: a box with x 10 and w 5 holds 10 to 14 but not 15. Boxes
// that touch therefore never share a point, and one with no width or height holds none.
bool contains(const Box& b, const cv::Point& p) {
  return p.x >= b.x && p.y >= b.y && p.x < b.x + b.w && p.y < b.y + b.h;
}

// The smallest of the boxes that holds the point: the one meant when boxes nest.
const Box* smallest_holding(const std::vector<Box>& boxes, const cv::Point& p) {
  const Box* best = nullptr;
  for (const Box& b : boxes) {
    // The areas are multiplied as long long because w times h can pass the range of int. With
    // equal areas the earlier box stays. The pointer returned leads into the caller's vector and
    // is good only until that vector changes.
    if (contains(b, p) && (best == nullptr || static_cast<long long>(b.w) * b.h < static_cast<long long>(best->w) * best->h)) {
      best = &b;
    }
  }
  return best;
}

// Counted in image pixels, not screen pixels. With 2000 image pixels shown across 500 on screen, a
// drag 1 wide makes 4 and is dropped, while one 2 wide makes 8 and counts.
constexpr int smallest_region_px = 5;

// Takes out the first equal box only, so of two identical added regions one remains. A box that is
// not in the list changes nothing.
void remove_box(std::vector<Box>& boxes, const Box& box) {
  const auto it = std::find(boxes.begin(), boxes.end(), box);
  if (it != boxes.end()) boxes.erase(it);
}

}  // namespace

// The file is named after the folder's real path, links resolved, so different routes to one
// folder share one file. If resolving fails, the path is only normalised. The name keeps 32 hex
// digits of the digest, so the name alone does not prove the folder; read_kept_corrections
// compares the folder written inside.
fs::path kept_corrections_file(const fs::path& input_folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(input_folder), ec);
  if (ec) real = normalise_path(fs::absolute(input_folder));
  const fs::path data = qstring_to_path(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  return data / "kelvadrin" / "corrections" / (sha256_hex(real.native()).substr(0, 32) + ".json");
}

std::optional<cv::Point> FaceMosaicApp::image_point(const QPoint& point) const {
  const QRect picture = preview_label->picture_rect();
  const cv::Rect& region = shown_region_;
  if (picture.isEmpty() || region.empty() || !picture.contains(point)) return std::nullopt;
  // Multiplied before dividing, to keep the precision, and in long long, to hold the product. With
  // the picture at x 10 and 400 wide, showing 1000 image pixels from x 100, a pointer at 210 gives
  // 200 * 1000 / 400 = 500, so image x 600.
  const auto x = static_cast<long long>(point.x() - picture.x()) * region.width / picture.width();
  const auto y = static_cast<long long>(point.y() - picture.y()) * region.height / picture.height();
  return cv::Point(region.x + static_cast<int>(std::min<long long>(x, region.width - 1)),
                   region.y + static_cast<int>(std::min<long long>(y, region.height - 1)));
}

void FaceMosaicApp::on_preview_rectangle(const QRect& rect) {
  if (!sample_key_ || last_image_size_.empty()) return;
  const QRect picture = preview_label->picture_rect();
  const cv::Rect& region = shown_region_;
  if (picture.isEmpty() || region.empty()) return;
  // Pixel edges of the picture to pixel edges of the part of the image it shows.
  auto edge_x = [&](int x) {
    // The offset may equal the full width, since this is an edge and not a pixel. A drag that runs
    // past the picture is cut at the border of the shown part, so the region never reaches outside
    // it.
    return region.x + static_cast<int>(static_cast<long long>(std::clamp(x - picture.x(), 0, picture.width())) *
                                       region.width / picture.width());
  };
  auto edge_y = [&](int y) {
    return region.y + static_cast<int>(static_cast<long long>(std::clamp(y - picture.y(), 0, picture.height())) *
                                       region.height / picture.height());
  };
  // left() + width() is the edge after the last pixel; QRect::right() is one less and would make
  // the region too narrow. At 400 screen pixels for 1000 image pixels from 0, a drag from offset
  // 10 to 30 gives edges 25 and 75, a width of 50.
  const int x1 = edge_x(rect.left()), x2 = edge_x(rect.left() + rect.width());
  const int y1 = edge_y(rect.top()), y2 = edge_y(rect.top() + rect.height());
  if (x2 - x1 < smallest_region_px || y2 - y1 < smallest_region_px) return;
  corrections.edit(*sample_key_).added.push_back({x1, y1, x2 - x1, y2 - y1});
  corrections_changed();
}

void FaceMosaicApp::on_preview_click(const QPoint& point, Qt::KeyboardModifiers modifiers) {
  if (!sample_key_) return;
  const std::optional<cv::Point> p = image_point(point);
  if (!p) return;
  // Looking goes through find(), and an empty set stands in when the image has no entry. edit() is
  // called only once there is something to change.
  const ImageCorrections* existing = corrections.find(*sample_key_);
  const ImageCorrections none;
  const ImageCorrections& c = existing != nullptr ? *existing : none;

  // Ctrl+click ends here even when it hits no added region, so a miss never falls through to
  // hiding or showing what lies below.
  if (modifiers & Qt::ControlModifier) {
    // Removes the added region under the pointer.
    if (const Box* added = smallest_holding(c.added, *p)) {
      // The box is copied first, because the pointer leads into the very list that is about to
      // change.
      remove_box(corrections.edit(*sample_key_).added, Box(*added));
      corrections_changed();
    }
    return;
  }
  // A region left visible is hidden again.
  if (const Box* excluded = smallest_holding(c.excluded, *p)) {
    // Regions left visible are tried before hidden ones. Where one lies inside a larger hidden
    // region, the click brings it back and leaves the larger one alone.
    remove_box(corrections.edit(*sample_key_).excluded, Box(*excluded));
    corrections_changed();
    return;
  }
  // A hidden region, detected or added, is left visible.
  const std::vector<Box> hidden = apply_corrections(last_detected_, &c, last_image_size_);
  if (const Box* region = smallest_holding(hidden, *p)) {
    // An added region also stays in the added list when it is left visible, so a later click can
    // hide it again without drawing it anew.
    corrections.edit(*sample_key_).excluded.push_back(*region);
    corrections_changed();
  }
}

// Detected regions come first, then added ones, with exclusions not applied. A region left visible
// thus stays within reach of the keyboard and can be hidden again.
std::vector<Box> FaceMosaicApp::regions_to_step() const {
  std::vector<Box> regions = last_detected_;
  if (sample_key_) {
    if (const ImageCorrections* c = corrections.find(*sample_key_)) {
      regions.insert(regions.end(), c->added.begin(), c->added.end());
    }
  }
  return regions;
}

void FaceMosaicApp::focus_next_region(int direction) {
  if (!showing_picture()) return;
  const std::vector<Box> regions = regions_to_step();
  if (regions.empty()) {
    focused_.reset();
    show_view();
    return;
  }
  const auto n = static_cast<long long>(regions.size());
  long long at = -1;
  // The focus is remembered as a box, not an index, so it is looked up again in the current list.
  // If it is no longer there, stepping starts afresh at the first or last region.
  if (focused_) {
    const auto it = std::find(regions.begin(), regions.end(), *focused_);
    if (it != regions.end()) at = it - regions.begin();
  }
  // C++ keeps the sign in a remainder, hence the second + n and % n. With 3 regions, stepping back
  // from 0 gives -1, then 2, the last one; stepping on from 2 gives 0.
  at = at < 0 ? (direction >= 0 ? 0 : n - 1) : ((at + (direction >= 0 ? 1 : -1)) % n + n) % n;
  focused_ = regions[static_cast<std::size_t>(at)];
  // Zoomed, the view follows the focus to a region out of sight.
  if (zoom_ > 0 && (shown_region_ & cv::Rect(focused_->x, focused_->y, focused_->w, focused_->h)) !=
                       cv::Rect(focused_->x, focused_->y, focused_->w, focused_->h)) {
    // The intersection equals the region only when all of it is in view, so one cut by the border
    // is centred too.
    zoom_centre_ = {focused_->x + focused_->w / 2.0, focused_->y + focused_->h / 2.0};
  }
  show_view();
}

void FaceMosaicApp::toggle_region(const Box& region) {
  if (!sample_key_) return;
  const ImageCorrections* existing = corrections.find(*sample_key_);
  if (existing != nullptr) {
    // Left visible: hidden again, as a click on it does.
    const auto excluded = std::find_if(existing->excluded.begin(), existing->excluded.end(),
                                       [&](const Box& e) { return matches_excluded(region, e); });
    // The match is made by matches_excluded, not by equality as in remove_box, so the stored box
    // that matched is the one to remove, not the region passed in.
    if (excluded != existing->excluded.end()) {
      remove_box(corrections.edit(*sample_key_).excluded, Box(*excluded));
      corrections_changed();
      return;
    }
  }
  corrections.edit(*sample_key_).excluded.push_back(region);
  corrections_changed();
}

void FaceMosaicApp::toggle_focused_region() {
  if (focused_ && showing_picture()) toggle_region(*focused_);
}

void FaceMosaicApp::remove_focused_region() {
  if (!focused_ || !sample_key_ || !showing_picture()) return;
  const ImageCorrections* c = corrections.find(*sample_key_);
  // Only added regions can be removed. A detected one has no entry in the added list and can only
  // be left visible.
  if (c == nullptr || std::find(c->added.begin(), c->added.end(), *focused_) == c->added.end()) return;
  const Box gone = *focused_;
  // The focus moves on to the region after it, if any.
  const std::vector<Box> regions = regions_to_step();
  // The search runs in a copy of the list, so the edits below do not disturb it. Removing the last
  // region leaves no focus; it does not wrap round as stepping does.
  auto after = std::find(regions.begin(), regions.end(), gone);
  if (after != regions.end()) ++after;
  focused_.reset();
  if (after != regions.end()) focused_ = *after;
  ImageCorrections& edited = corrections.edit(*sample_key_);
  remove_box(edited.added, gone);
  // Left visible as well: nothing of it stays.
  edited.excluded.erase(std::remove(edited.excluded.begin(), edited.excluded.end(), gone), edited.excluded.end());
  corrections_changed();
}

QMenu* FaceMosaicApp::preview_menu(const QPoint& point) {
  auto* menu = new QMenu(preview_label);
  if (sample_key_) {
    const ImageCorrections* c = corrections.find(*sample_key_);
    const std::optional<cv::Point> p = image_point(point);
    if (c != nullptr && p) {
      if (const Box* added = smallest_holding(c->added, *p)) {
        // Copied for the handler, which runs later, when the corrections the pointer leads into
        // may have changed. The sample is checked again there for the same reason.
        const Box box = *added;
        QObject::connect(menu->addAction("この領域を削除"), &QAction::triggered, menu, [this, box] {
          if (!sample_key_) return;
          remove_box(corrections.edit(*sample_key_).added, box);
          corrections_changed();
        });
      }
    }
    QAction* clear = menu->addAction("この画像の修正をすべて取り消す");
    clear->setEnabled(c != nullptr);
    QObject::connect(clear, &QAction::triggered, menu, [this] { clear_sample_corrections(); });
    menu->addSeparator();
  }
  // The closer look, for a mouse without a wheel.
  QAction* closer = menu->addAction("拡大（+）");
  closer->setEnabled(preview_scale() < 1.0);
  QObject::connect(closer, &QAction::triggered, menu, [this, point] { zoom_preview(1, point); });
  QAction* whole = menu->addAction("全体を表示（0）");
  whole->setEnabled(zoom_ > 0);
  QObject::connect(whole, &QAction::triggered, menu, [this] { zoom_to_fit(); });
  return menu;
}

void FaceMosaicApp::clear_sample_corrections() {
  if (!sample_key_) return;
  corrections.erase(*sample_key_);
  corrections_changed();
}

// Each edit by hand ends here. tidy() goes first because the next steps depend on the entries:
// keep_corrections deletes the file when none are left, and the list marks an image by whether it
// has one.
void FaceMosaicApp::corrections_changed() {
  if (sample_key_) corrections.tidy(*sample_key_);
  keep_corrections();
  mark_corrected_entries();
  run_preview();
}

void FaceMosaicApp::mark_corrected_entries() {
  const QString folder_text = input_dir->text();
  for (int i = 0; i < sample_combo->count() && static_cast<std::size_t>(i) < image_paths.size(); ++i) {
    // The plain name comes from the item's data, not its text, so the mark is never added twice
    // and goes away when the corrections do. Item i must stand for image_paths[i].
    const QString name = sample_combo->itemData(i).toString();
    const auto rel = path_below(image_paths[static_cast<std::size_t>(i)], qstring_to_path(folder_text));
    const bool corrected = rel && corrections.find(*rel) != nullptr;
    const QString shown = corrected ? "✎ " + name : name;
    if (sample_combo->itemText(i) != shown) sample_combo->setItemText(i, shown);
  }
}

void FaceMosaicApp::follow_input_folder() {
  const fs::path folder = normalise_path(fs::absolute(qstring_to_path(input_dir->text())));
  // Without this return, calling again for the same folder would throw away the corrections in
  // memory and read the file again.
  if (folder == corrections_folder_) return;
  corrections = Corrections();
  corrections_folder_ = folder;
  corrections_read_from_.clear();
  read_kept_corrections();
}

void FaceMosaicApp::read_kept_corrections() {
  kept_corrections_ = kept_corrections_file(corrections_folder_);
  keeping_failed_ = false;
  std::error_code ec;
  if (!fs::exists(kept_corrections_, ec)) return;
  try {
    CorrectionsFile read = read_corrections(kept_corrections_);
    // Another folder's file under the same digest is left as it is.
    if (!same_folder(read.input_folder, corrections_folder_)) {
      // An empty path turns keeping off: keep_corrections then returns at once and cannot write
      // over the other folder's file.
      kept_corrections_.clear();
      return;
    }
    corrections = std::move(read.corrections);
  } catch (const CorrectionsFileError& e) {
    // Set aside rather than written over: the corrections in it may still be
    // read by hand.
    fs::path aside = kept_corrections_;
    aside += ".damaged";
    fs::rename(kept_corrections_, aside, ec);
    dialogs_->warning(root, "警告",
                      "保存しておいたこのフォルダの修正を読めませんでした:\n" + QString::fromStdString(e.what()) +
                          (ec ? QString() : "\n\nこのファイルは次の名前で残しました:\n" + path_to_qstring(aside)));
    // If the rename failed, the unreadable file still has its name, so keeping is turned off to
    // spare it. After a successful rename the path stays, and the next change writes a new file.
    if (ec) kept_corrections_.clear();
  }
}

void FaceMosaicApp::keep_corrections() {
  if (kept_corrections_.empty()) return;
  std::error_code ec;
  if (corrections.empty()) {
    // With the last correction undone the file must go too, or it would bring the old ones back
    // the next time this folder is opened.
    fs::remove(kept_corrections_, ec);
    return;
  }
  try {
    const fs::path folder = kept_corrections_.parent_path();
    if (!fs::exists(folder, ec)) {
      fs::create_directories(folder);
      // Which photos of which folders someone corrected is nobody else's business.
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    write_corrections(kept_corrections_, corrections, corrections_folder_);
    keeping_failed_ = false;
  } catch (const std::exception& e) {
    // Said once, not at every click; the next change tries again.
    if (keeping_failed_) return;
    keeping_failed_ = true;
    dialogs_->warning(root, "警告",
                      "修正を保存できませんでした。終了すると、この修正は失われます:\n" +
                          path_to_qstring(kept_corrections_) + "\n\n" + QString::fromStdString(e.what()));
  }
}

void FaceMosaicApp::load_corrections_file() {
  if (input_dir->text().isEmpty() || output_dir->text().isEmpty()) return;
  follow_input_folder();
  const fs::path file = qstring_to_path(output_dir->text()) / corrections_file_name;
  std::error_code ec;
  // A file already taken in is not read again; add_missing would otherwise bring back corrections
  // the user has since undone.
  if (!fs::exists(file, ec) || normalise_path(fs::absolute(file)) == corrections_read_from_) return;
  try {
    const CorrectionsFile read = read_corrections(file);
    if (!same_folder(read.input_folder, corrections_folder_)) {
      dialogs_->warning(root, "警告",
                        "保存先フォルダの修正ファイルは別の入力フォルダのものです:\n" + path_to_qstring(file) +
                            "\n（" + path_to_qstring(read.input_folder) + "）\n\nこのファイルの修正は使いません。");
      return;
    }
    // What was corrected here already stays; the file adds the other images.
    corrections.add_missing(read.corrections);
    corrections_read_from_ = normalise_path(fs::absolute(file));
    keep_corrections();
  } catch (const CorrectionsFileError& e) {
    dialogs_->warning(root, "警告", QString::fromStdString(e.what()) + "\n\nこのファイルの修正は使いません。");
    return;
  }
  mark_corrected_entries();
  if (!current_preview_img.empty()) run_preview();
}

void FaceMosaicApp::save_corrections_file() {
  const fs::path file = qstring_to_path(output_dir->text()) / corrections_file_name;
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  // With no corrections but a file present, the work goes on, so that a file read earlier is
  // rewritten without the corrections undone since.
  if (corrections.empty() && !exists) return;
  if (exists && normalise_path(fs::absolute(file)) != corrections_read_from_) {
    // Read first: a file this program cannot use is somebody's, and stays.
    try {
      const CorrectionsFile read = read_corrections(file);
      if (!same_folder(read.input_folder, qstring_to_path(input_dir->text()))) {
        dialogs_->warning(root, "警告",
                          "保存先フォルダには別の入力フォルダの修正ファイルがあるため、修正を保存しません:\n" +
                              path_to_qstring(file));
        return;
      }
      // start_batch_process copies the corrections after this call, so those merged here are
      // applied in the run as well.
      corrections.add_missing(read.corrections);
    } catch (const CorrectionsFileError& e) {
      dialogs_->warning(root, "警告",
                        QString::fromStdString(e.what()) + "\n\nこのファイルは上書きせず、修正は保存しません。");
      return;
    }
  }
  try {
    write_corrections(file, corrections, normalise_path(fs::absolute(qstring_to_path(input_dir->text()))));
    corrections_read_from_ = normalise_path(fs::absolute(file));
  } catch (const std::exception& e) {
    dialogs_->warning(root, "警告", "修正を保存できませんでした:\n" + path_to_qstring(file) + "\n\n" +
                                        QString::fromStdString(e.what()));
  }
}

}  // namespace kelvadrin
