// The preview: the current settings applied to a copy of the sample, shown
// fitted into a fixed box.

#include "preview.h"

#include <algorithm>
#include <optional>

#include <QApplication>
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

void outline_corrections(QPixmap& picture, const ImageCorrections& corrections, const cv::Size& image_size) {
  const double sx = static_cast<double>(picture.width()) / image_size.width;
  const double sy = static_cast<double>(picture.height()) / image_size.height;
  auto on_picture = [&](const Box& b) {
    return QRectF(b.x * sx, b.y * sy, b.w * sx, b.h * sy).adjusted(0.5, 0.5, -0.5, -0.5);
  };
  QPainter painter(&picture);
  // Added regions: a thin solid line. Regions left visible: dashed, drawn
  // twice so they show on light and dark faces alike.
  painter.setPen(QPen(QColor(255, 0, 200), 1.5, Qt::SolidLine));
  for (const Box& b : corrections.added) painter.drawRect(on_picture(b));
  for (const Box& b : corrections.excluded) {
    painter.setPen(QPen(Qt::black, 2.0, Qt::SolidLine));
    painter.drawRect(on_picture(b));
    painter.setPen(QPen(QColor(255, 220, 0), 2.0, Qt::DashLine));
    painter.drawRect(on_picture(b));
  }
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
  // Busy while detection runs, through a failure's report as well; a redraw
  // is too quick to say so.
  std::optional<BusyCursor> busy;
  try {
    const ProcessingSettings settings = processing_settings();
    // What detection depends on: the sample and four settings. The effect, the
    // strength and the corrections only change what is drawn.
    const DetectionKey key{sample_generation_, settings.conf_val, settings.min_face_size, settings.target_m,
                           settings.eye_w_factor, settings.eye_h_factor};
    if (!detection_ || detection_->key != key) {
      busy.emplace();
      detection_.reset();
      FaceDetector detector(settings.conf_val, settings.min_face_size);
      std::vector<Box> boxes =
          detector.detect(current_preview_img, settings.target_m, settings.eye_w_factor, settings.eye_h_factor);
      detector.close();
      detection_ = KeptDetection{key, std::move(boxes), detector.below_min_size};
    }
    // Drawn into a buffer kept from the last refresh: a fresh 12-megapixel
    // copy would first fault in every page of it.
    current_preview_img.copyTo(preview_work_);
    cv::Mat& image = preview_work_;
    const std::vector<Box>& boxes = detection_->boxes;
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
    if (detection_->below_min_size > 0) {
      count_text += QString("（最小サイズ未満の %1 件は対象外）").arg(detection_->below_min_size);
    }
    if (sample_damaged_) count_text += QString("（%1）").arg(damaged_reason);
    if (!sample_note_.isEmpty()) count_text += QString("（%1）").arg(sample_note_);
    count_label->setText(count_text);
    // Shrunk before the channels are swapped: the same pixels, a fraction of the work.
    cv::Mat rgb;
    cv::cvtColor(preview_shrink(image), rgb, cv::COLOR_BGR2RGB);
    preview_tk_img = preview_picture(rgb);
    QString description = QString("「%1」の加工結果（%2）").arg(current_sample_name_).arg(count_text);
    if (corrected != nullptr) {
      outline_corrections(preview_tk_img, *corrected, image.size());
      description += QString("、手動で追加 %1 / 除外 %2").arg(corrected->added.size()).arg(corrected->excluded.size());
    }
    show_preview_picture(preview_label, preview_tk_img, description);
  } catch (...) {
    show_preview_failure();
  }
}

void FaceMosaicApp::show_preview_failure() {
  const QString err_msg = QString::fromStdString(failure_report());
  copy_to_clipboard(err_msg);
  show_preview_text(preview_label, "【プレビュー描画エラー】（※エラー内容をクリップボードにコピーしました）\n\n" + err_msg);
}

}  // namespace kelvadrin
