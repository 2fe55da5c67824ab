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

// The lowest confidence the slider allows: the sample's rows are kept from it.
inline constexpr double lowest_confidence = 0.05;

// Shown pixels per image pixel of the fitted picture of an image of `size`.
double fitted_scale(const cv::Size& size);

// The part of an image of `size` that the preview shows zoomed by `scale`
// (shown pixels per image pixel, at most 1) around `centre`, and its size on
// screen: as much as fits the box, inside the image. A scale at or below the
// fitted picture's gives the whole image at its fitted size.
struct ShownPart {
  cv::Rect region;
  QSize shown;
};
ShownPart shown_part(const cv::Size& size, double scale, const cv::Point2d& centre);

// The preview's picture of `region` of a BGR image at `shown` size: only that
// part is converted (at 1:1 it is not scaled at all); the whole image through
// preview_shrink when the region is all of it.
QPixmap preview_part_picture(const cv::Mat& bgr, const cv::Rect& region, const QSize& shown);

// The corrections drawn on the preview's picture of `region` of the image:
// added regions with a thin solid outline, regions left visible dashed.
void outline_corrections(QPixmap& picture, const ImageCorrections& corrections, const cv::Rect& region);
// The outline of the region that has the keyboard's focus.
void outline_focus(QPixmap& picture, const Box& box, const cv::Rect& region);

// The window shows it is busy while the network holds it, whichever way that
// ends.
struct BusyCursor {
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// The count label showing `text`: on one line, or wrapped when it is long
// (regions left out, a damaged sample, a video's frame), so that it never
// squeezes the sliders beside it.
void show_count(QLabel* count, const QString& text);

// A value label marked (or not) as the control to move: regions are left out
// for being under the smallest size.
void mark_left_out(QLabel* label, bool left_out);

// The preview area showing a text, which assistive technology reads too.
void show_preview_text(QLabel* preview, const QString& text);
// The preview area showing a picture, described for assistive technology.
void show_preview_picture(QLabel* preview, const QPixmap& picture, const QString& description);

}  // namespace kelvadrin
