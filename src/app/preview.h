#pragma once
// The preview's picture: the processed sample fitted into a fixed box.

#include <QPixmap>
#include <QSize>
#include <opencv2/core.hpp>

namespace kelvadrin {

inline constexpr int preview_box_width = 750;
inline constexpr int preview_box_height = 420;

// The size an image of width x height is shown at: its own when it fits the
// box, else scaled so the limiting side fills the box and the other side is
// rounded to the nearest pixel (at least 1). Never enlarged.
QSize preview_fit_size(int width, int height);

// An RGB image shrunk to its fitted size with a smoothing filter, as a picture.
QPixmap preview_picture(const cv::Mat& rgb);

}  // namespace kelvadrin
