// The preview: the current settings applied to a copy of the sample, shown
// fitted into a fixed box.

#include "preview.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QLabel>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "image_files.h"
#include "face_mosaic_app.h"
#include "failure_report.h"
#include "preview_area.h"

namespace kelvadrin {

QSize preview_fit_size(int width, int height) {
  if (width <= preview_box_width && height <= preview_box_height) return {width, height};
  // Exact integer comparison of 750 / W with 420 / H, and rounding half up.
  const long long w = width;
  const long long h = height;
  if (preview_box_width * h <= preview_box_height * w) {
    const long long shown_h = (2 * h * preview_box_width + w) / (2 * w);
    return {preview_box_width, static_cast<int>(std::max(1LL, shown_h))};
  }
  const long long shown_w = (2 * w * preview_box_height + h) / (2 * h);
  return {static_cast<int>(std::max(1LL, shown_w)), preview_box_height};
}

cv::Mat preview_shrink(const cv::Mat& image) {
  const QSize size = preview_fit_size(image.cols, image.rows);
  if (size.width() == image.cols && size.height() == image.rows) return image;
  // Area averaging by a whole factor first: OpenCV's fast path, several times
  // quicker on a 12-megapixel photo than one area resize by an odd factor,
  // which then only has the last few percent to go.
  const int k = std::min(image.cols / size.width(), image.rows / size.height());
  cv::Mat reduced = image;
  if (k >= 2) cv::resize(image, reduced, cv::Size(), 1.0 / k, 1.0 / k, cv::INTER_AREA);
  if (reduced.cols == size.width() && reduced.rows == size.height()) return reduced;
  cv::Mat shown;
  cv::resize(reduced, shown, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_AREA);
  return shown;
}

QPixmap preview_picture(const cv::Mat& rgb) {
  const cv::Mat shown = preview_shrink(rgb);
  const QImage view(shown.data, shown.cols, shown.rows, static_cast<qsizetype>(shown.step),
                    QImage::Format_RGB888);
  return QPixmap::fromImage(view.copy());
}

void show_preview_text(QLabel* preview, const QString& text) {
  preview->clear();
  preview->setText(text);
  preview->setAccessibleDescription(text);
}

void show_preview_picture(QLabel* preview, const QPixmap& picture, const QString& description) {
  preview->setText(QString());
  preview->setPixmap(picture);
  preview->setAccessibleDescription(description);
}

double fitted_scale(const cv::Size& size) {
  return std::min({static_cast<double>(preview_box_width) / size.width,
                   static_cast<double>(preview_box_height) / size.height, 1.0});
}

ShownPart shown_part(const cv::Size& size, double scale, const cv::Point2d& centre) {
  if (size.empty() || scale <= fitted_scale(size)) {
    return {cv::Rect(cv::Point(), size), preview_fit_size(size.width, size.height)};
  }
  scale = std::min(scale, 1.0);
  const int w = std::min(size.width, static_cast<int>(preview_box_width / scale));
  const int h = std::min(size.height, static_cast<int>(preview_box_height / scale));
  const int x = std::clamp(static_cast<int>(std::lround(centre.x - w / 2.0)), 0, size.width - w);
  const int y = std::clamp(static_cast<int>(std::lround(centre.y - h / 2.0)), 0, size.height - h);
  const QSize shown(std::clamp(static_cast<int>(std::lround(w * scale)), 1, preview_box_width),
                    std::clamp(static_cast<int>(std::lround(h * scale)), 1, preview_box_height));
  return {cv::Rect(x, y, w, h), shown};
}

QPixmap preview_part_picture(const cv::Mat& bgr, const cv::Rect& region, const QSize& shown) {
  cv::Mat rgb;
  if (region == cv::Rect(cv::Point(), bgr.size())) {
    // Shrunk before the channels are swapped: the same pixels, a fraction of the work.
    cv::cvtColor(preview_shrink(bgr), rgb, cv::COLOR_BGR2RGB);
    return preview_picture(rgb);
  }
  // Only the part in view is touched: at 1:1 a few hundred thousand pixels
  // of a 12-megapixel sample.
  const cv::Mat part = bgr(region);
  if (part.cols == shown.width() && part.rows == shown.height()) {
    cv::cvtColor(part, rgb, cv::COLOR_BGR2RGB);
  } else {
    cv::Mat scaled;
    cv::resize(part, scaled, cv::Size(shown.width(), shown.height()), 0, 0, cv::INTER_AREA);
    cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
  }
  const QImage view(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
  return QPixmap::fromImage(view.copy());
}

namespace {

// A box of the image as it lies on the picture of `region`.
QRectF on_picture(const QPixmap& picture, const Box& b, const cv::Rect& region) {
  const double sx = static_cast<double>(picture.width()) / region.width;
  const double sy = static_cast<double>(picture.height()) / region.height;
  return QRectF((b.x - region.x) * sx, (b.y - region.y) * sy, b.w * sx, b.h * sy).adjusted(0.5, 0.5, -0.5, -0.5);
}

}  // namespace

void outline_corrections(QPixmap& picture, const ImageCorrections& corrections, const cv::Rect& region) {
  QPainter painter(&picture);
  // Added regions: a thin solid line. Regions left visible: dashed, drawn
  // twice so they show on light and dark faces alike.
  painter.setPen(QPen(QColor(255, 0, 200), 1.5, Qt::SolidLine));
  for (const Box& b : corrections.added) painter.drawRect(on_picture(picture, b, region));
  for (const Box& b : corrections.excluded) {
    painter.setPen(QPen(Qt::black, 2.0, Qt::SolidLine));
    painter.drawRect(on_picture(picture, b, region));
    painter.setPen(QPen(QColor(255, 220, 0), 2.0, Qt::DashLine));
    painter.drawRect(on_picture(picture, b, region));
  }
}

void outline_focus(QPixmap& picture, const Box& box, const cv::Rect& region) {
  QPainter painter(&picture);
  // Wider than the corrections' outlines and in a colour of its own, so it
  // reads as "this one" over both.
  const QRectF r = on_picture(picture, box, region).adjusted(-2, -2, 2, 2);
  painter.setPen(QPen(Qt::black, 4.0, Qt::SolidLine));
  painter.drawRect(r);
  painter.setPen(QPen(QColor(0, 220, 255), 2.0, Qt::SolidLine));
  painter.drawRect(r);
}

namespace {

bool same_detection_values(const ProcessingSettings& a, const ProcessingSettings& b) {
  return a.conf_val == b.conf_val && a.min_face_size == b.min_face_size && a.target_m == b.target_m &&
         a.eye_w_factor == b.eye_w_factor && a.eye_h_factor == b.eye_h_factor;
}

}  // namespace

void show_count(QLabel* count, const QString& text) {
  count->setText(text);
  const QFontMetrics metrics(count->font());
  count->setMinimumWidth(std::min(metrics.horizontalAdvance(text) + 2, count->maximumWidth()));
}

void mark_left_out(QLabel* label, bool left_out) {
  label->setStyleSheet(left_out ? "QLabel { background-color: #ffd54f; color: #000000; font-weight: bold; "
                                  "border-radius: 3px; padding: 0px 3px; }"
                                : QString());
  label->setAccessibleDescription(left_out ? "最小サイズ未満のため隠していない領域があります" : QString());
}

void FaceMosaicApp::run_preview() {
  if (current_preview_img.empty()) return;
  if (!sample_file_.empty()) {
    // A sample written over since it was read is read again (once per change);
    // one that is gone stays shown as it was.
    const std::optional<FileStamp> now = stamp_of(sample_file_);
    if (now && now != sample_stamp_) {
      sample_stamp_ = now;
      load_sample_image(sample_file_);
      return;
    }
  }
  ++refresh_count;
  // Busy while the network runs, through a failure's report as well; boxes
  // from the kept rows are too quick to say so.
  std::optional<BusyCursor> busy;
  const QString count_before = count_label->text();
  try {
    const ProcessingSettings settings = processing_settings();
    const BoxValues values{settings.conf_val, settings.min_face_size, settings.target_m, settings.eye_w_factor,
                           settings.eye_h_factor};
    std::optional<FoundBoxes> found;
    if (kept_rows_ && kept_rows_->sample == sample_generation_) {
      found = boxes_from_rows(kept_rows_->rows, values);
    } else if (video_found_ && video_found_->sample == sample_generation_ &&
               same_detection_values(video_found_->settings, settings)) {
      found = video_found_->found;
    }
    if (!found) {
      // The network runs once per sample; every setting after that takes its
      // boxes from what it returned.
      busy.emplace();
      show_count(count_label, detecting_text);
      count_label->repaint();
      if (before_network) before_network();
      ++network_runs;
      FaceDetector detector(lowest_confidence, settings.min_face_size);
      if (!kept_rows_ || kept_rows_->sample != sample_generation_) {
        kept_rows_.reset();
        kept_rows_ = KeptRows{sample_generation_, detector.run_passes(current_preview_img)};
      }
      found = detector.boxes_from(kept_rows_->rows, current_preview_img, values);
      detector.close();
    }
    // Drawn into a buffer kept from the last refresh: a fresh 12-megapixel
    // copy would first fault in every page of it.
    current_preview_img.copyTo(preview_work_);
    cv::Mat& image = preview_work_;
    const std::vector<Box>& boxes = found->boxes;
    const auto face_count = static_cast<long long>(boxes.size());
    // Corrections by hand change what is hidden, not what was detected.
    last_detected_ = boxes;
    last_image_size_ = image.size();
    const ImageCorrections* corrected = sample_key_ ? corrections.find(*sample_key_) : nullptr;
    const std::vector<Box> hidden = apply_corrections(boxes, corrected, image.size());
    for (const Box& box : hidden) {
      process_roi(image, box.x, box.y, box.w, box.h, settings.effect_val, settings.effect_m);
    }
    QString count_text = QString("検出数: %1 件").arg(face_count);
    show_left_out(found->below_min_size, settings);
    if (sample_damaged_) count_text += QString("（%1）").arg(damaged_reason);
    if (!sample_note_.isEmpty()) count_text += QString("（%1）").arg(sample_note_);
    show_count(count_label, count_text);
    // Read out with the picture, the hint under the count too.
    count_text_ = count_text + count_hint_label->text();
    // A focused region that is no longer there loses the focus.
    if (focused_) {
      const std::vector<Box> regions = regions_to_step();
      if (std::find(regions.begin(), regions.end(), *focused_) == regions.end()) focused_.reset();
    }
    show_view();
  } catch (...) {
    // The count keeps what it said before this refresh.
    if (count_label->text() == detecting_text) show_count(count_label, count_before);
    show_preview_failure();
  }
}

void FaceMosaicApp::show_left_out(int below_min_size, const ProcessingSettings& settings) {
  const std::optional<LeftOutRemedy> remedy =
      below_min_size > 0 ? std::optional(left_out_remedy(settings)) : std::nullopt;
  mark_left_out(min_size_label, remedy == LeftOutRemedy::lower_min_size);
  mark_left_out(eye_w_val_label, remedy == LeftOutRemedy::wider_eye_band);
  mark_left_out(eye_h_val_label, remedy == LeftOutRemedy::wider_eye_band);
  // A line of its own under the count: beside it, it would squeeze the sliders.
  QString hint;
  if (remedy) {
    QString how;
    switch (*remedy) {
      case LeftOutRemedy::lower_min_size:
        how = "最小検出サイズを下げると隠せます";
        break;
      case LeftOutRemedy::wider_eye_band:
        how = "目元エリアの横幅・縦幅を広げるか、顔全体にすると隠せます";
        break;
      case LeftOutRemedy::whole_face:
        how = "顔全体にすると隠せます";
        break;
      case LeftOutRemedy::add_by_hand:
        how = "プレビューで範囲をドラッグして追加すると隠せます";
        break;
    }
    hint = QString("（最小サイズ未満の %1 件は対象外：%2）").arg(below_min_size).arg(how);
  }
  count_hint_label->setText(hint);
  count_hint_label->setVisible(!hint.isEmpty());
}

void FaceMosaicApp::show_view() {
  if (preview_work_.empty()) return;
  const ShownPart part = shown_part(preview_work_.size(), zoom_, zoom_centre_);
  shown_region_ = part.region;
  const bool zoomed = zoom_ > fitted_scale(preview_work_.size());
  if (zoomed) {
    // Held inside the image: panning past an edge stops there.
    zoom_centre_ = {part.region.x + part.region.width / 2.0, part.region.y + part.region.height / 2.0};
  } else {
    zoom_ = 0;
  }
  preview_tk_img = preview_part_picture(preview_work_, part.region, part.shown);
  QString description = QString("「%1」の加工結果（%2）").arg(current_sample_name_).arg(count_text_);
  const ImageCorrections* corrected = sample_key_ ? corrections.find(*sample_key_) : nullptr;
  if (corrected != nullptr) {
    outline_corrections(preview_tk_img, *corrected, part.region);
    description += QString("、手動で追加 %1 / 除外 %2").arg(corrected->added.size()).arg(corrected->excluded.size());
  }
  if (zoomed) {
    description += QString("、拡大 %1%（%2, %3 から %4 × %5 ピクセル）")
                       .arg(std::lround(preview_scale() * 100))
                       .arg(part.region.x)
                       .arg(part.region.y)
                       .arg(part.region.width)
                       .arg(part.region.height);
  }
  if (focused_) {
    outline_focus(preview_tk_img, *focused_, part.region);
    const std::vector<Box> regions = regions_to_step();
    const auto at = std::find(regions.begin(), regions.end(), *focused_) - regions.begin();
    description += QString("、選択中の領域 %1 / %2").arg(at + 1).arg(regions.size());
  }
  show_preview_picture(preview_label, preview_tk_img, description);
}

double FaceMosaicApp::preview_scale() const {
  if (preview_work_.empty()) return 1.0;
  const double fitted = fitted_scale(preview_work_.size());
  return zoom_ <= fitted ? fitted : std::min(zoom_, 1.0);
}

bool FaceMosaicApp::showing_picture() const {
  // A failure's report or a prompt in its place: nothing to look closer at.
  return !preview_work_.empty() && !preview_label->pixmap().isNull();
}

void FaceMosaicApp::zoom_preview(int steps, const QPoint& anchor) {
  if (!showing_picture() || steps == 0) return;
  const double fitted = fitted_scale(preview_work_.size());
  const double now = preview_scale();
  const double next = std::min(now * std::pow(1.5, steps), 1.0);
  // The sample's point under the anchor stays under it.
  const cv::Rect& region = shown_region_;
  const QRect picture = preview_label->picture_rect();
  const cv::Point2d centre(region.x + region.width / 2.0, region.y + region.height / 2.0);
  cv::Point2d held = centre;
  bool to_focus = false;
  if (picture.contains(anchor)) {
    held = {region.x + (anchor.x() - picture.x() + 0.5) * region.width / picture.width(),
            region.y + (anchor.y() - picture.y() + 0.5) * region.height / picture.height()};
  } else if (focused_) {
    // The keys look closer at the region with the focus.
    held = {focused_->x + focused_->w / 2.0, focused_->y + focused_->h / 2.0};
    to_focus = true;
  }
  if (next <= fitted * 1.0001) {
    zoom_ = 0;
  } else {
    zoom_ = next;
    zoom_centre_ = to_focus ? held : held - (held - centre) * (now / next);
  }
  show_view();
}

void FaceMosaicApp::zoom_to_fit() {
  if (zoom_ == 0 || !showing_picture()) return;
  zoom_ = 0;
  show_view();
}

void FaceMosaicApp::pan_preview(const QPoint& by) {
  if (zoom_ == 0 || !showing_picture()) return;
  const double scale = preview_scale();
  zoom_centre_ += cv::Point2d(by.x() / scale, by.y() / scale);
  show_view();
}

void FaceMosaicApp::show_preview_failure() {
  const QString err_msg = QString::fromStdString(failure_report());
  copy_to_clipboard(err_msg);
  show_preview_text(preview_label, "【プレビュー描画エラー】（※エラー内容をクリップボードにコピーしました）\n\n" + err_msg);
}

}  // namespace kelvadrin
