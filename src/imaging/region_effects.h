#pragma once
// Hiding one rectangle of an image under a coarse mosaic or a Gaussian blur.

#include <string_view>

#include <opencv2/core.hpp>

namespace kelvadrin {

// Covers the part of the rectangle (x, y, w, h) that lies inside `image` (8-bit
// BGR), in place, and returns `image`. "mosaic" selects a mosaic of cells at least
// max(2, strength) pixels wide; any other effect_type a Gaussian blur with a
// (2 * strength + 1)-pixel kernel that reads only pixels of the region itself.
// A rectangle wholly outside the image changes nothing. Pixels outside the
// rectangle never change. OpenCV's errors (a negative blur strength) pass through.
// Touches only `image`; safe on any thread.
cv::Mat process_roi(cv::Mat& image, int x, int y, int w, int h, int strength,
                    std::string_view effect_type);

}  // namespace kelvadrin
