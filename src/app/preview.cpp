// The preview: the current settings applied to a copy of the sample, shown
// fitted into a fixed box.

#include "preview.h"

#include <algorithm>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "face_mosaic_app.h"
#include "failure_report.h"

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

QPixmap preview_picture(const cv::Mat& rgb) {
  const QSize size = preview_fit_size(rgb.cols, rgb.rows);
  cv::Mat shown = rgb;
  if (size.width() != rgb.cols || size.height() != rgb.rows) {
    cv::resize(rgb, shown, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_AREA);
  }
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

namespace {

// The window shows it is busy while a refresh holds it, whichever way the
// refresh ends.
struct BusyCursor {
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

void FaceMosaicApp::run_preview() {
  if (current_preview_img.empty()) return;
  const BusyCursor busy;
  try {
    const ProcessingSettings settings = processing_settings();
    cv::Mat image = current_preview_img.clone();
    std::vector<Box> boxes;
    {
      FaceDetector detector(settings.conf_val, settings.min_face_size);
      boxes = detector.detect(image, settings.target_m, settings.eye_w_factor,
                              settings.eye_h_factor);
      detector.close();
    }
    const auto face_count = static_cast<long long>(boxes.size());
    for (const Box& box : boxes) {
      process_roi(image, box.x, box.y, box.w, box.h, settings.effect_val, settings.effect_m);
    }
    count_label->setText(QString("検出数: %1 件").arg(face_count));
    cv::Mat rgb;
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
    preview_tk_img = preview_picture(rgb);
    show_preview_picture(preview_label, preview_tk_img,
                         QString("「%1」の加工結果（検出数: %2 件）").arg(current_sample_name_).arg(face_count));
  } catch (...) {
    const QString err_msg = QString::fromStdString(failure_report());
    copy_to_clipboard(err_msg);
    show_preview_text(preview_label,
                      "【プレビュー描画エラー】（※エラー内容をクリップボードにコピーしました）\n\n" + err_msg);
  }
}

}  // namespace kelvadrin
