#pragma once
// The preview's picture: the processed sample fitted into a fixed box.

#include <QApplication>
#include <QPixmap>
#include <QString>
#include <QSize>
#include <opencv2/core.hpp>

#include "corrections.h"

class QLabel;

namespace kelvadrin {

inline constexpr int preview_box_width = 750;
inline constexpr int preview_box_height = 420;

// The size an image of width x height is shown at: its own when it fits the
// box, else scaled so the limiting side fills the box and the other side is
// rounded to the nearest pixel (at least 1). Never enlarged.
QSize preview_fit_size(int width, int height);

// An image shrunk to its fitted size with a smoothing filter (each channel on
// its own, so the order of the channels does not matter); itself when it fits.
cv::Mat preview_shrink(const cv::Mat& image);

// An RGB image shrunk to its fitted size with a smoothing filter, as a picture.
QPixmap preview_picture(const cv::Mat& rgb);

// The corrections drawn on the preview's picture of an image of `image_size`:
// added regions with a thin solid outline, regions left visible dashed.
void outline_corrections(QPixmap& picture, const ImageCorrections& corrections, const cv::Size& image_size);

// The window shows it is busy while detection holds it, whichever way that
// ends.
struct BusyCursor {
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// The preview area showing a text, which assistive technology reads too.
void show_preview_text(QLabel* preview, const QString& text);
// The preview area showing a picture, described for assistive technology.
void show_preview_picture(QLabel* preview, const QPixmap& picture, const QString& description);

}  // namespace kelvadrin
