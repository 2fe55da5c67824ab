#pragma once
// Hiding one rectangle of an image under a coarse mosaic or a Gaussian blur.

#include <string_view>

#include <opencv2/core.hpp>

namespace kelvadrin {

// The strength is a minimum: a large face under a fine mosaic or a light blur
// stays recognisable, so the effect widens with the region. A mosaic never has
// more than mosaic_max_cells cells across the region's shorter side; a blur's
// sigma is never below blur_min_sigma_fraction of it. (Measured with a face
// recogniser: identification falls to chance at 12 cells or fewer, and from a
// sigma of 0.12 of the face's size.)
inline constexpr int mosaic_max_cells = 10;
inline constexpr double blur_min_sigma_fraction = 0.15;

// The mosaic's block for a region of box_w x box_h pixels:
// max(2, strength, ceil(min(box_w, box_h) / 10)).
int mosaic_block_size(int box_w, int box_h, int strength);
// The blur's sigma for such a region: the larger of what a kernel of
// 2 * strength + 1 pixels gives and 0.15 of the shorter side.
double blur_sigma(int box_w, int box_h, int strength);

// Covers the part of the rectangle (x, y, w, h) that lies inside `image`, in
// place, and returns `image`. The image has 8- or 16-bit samples (any range:
// 10-bit values in 16-bit samples too) and 1 to 4 channels; with 2 or 4 the
// last is an alpha channel, hidden with the colour: the effect weights each
// pixel's colour by its alpha (a cell's colour is the alpha-weighted mean of
// its samples, its alpha their mean; a blur blurs premultiplied colour and
// alpha alike and divides back), so colour under transparent pixels never
// shows, and where the result is wholly transparent its colour is 0.
// "mosaic" selects a mosaic of cells
// mosaic_block_size pixels wide; any other effect_type a Gaussian blur of
// blur_sigma that reads only pixels of the region itself: where the strength's
// own (2 * strength + 1)-pixel kernel gives that sigma, exactly that kernel,
// else a wider Gaussian (applied through a reduced copy, within a few levels
// of a direct one). A rectangle wholly outside the image changes nothing.
// Pixels outside the rectangle never change. OpenCV's errors (a negative blur
// strength) pass through. Touches only `image`; safe on any thread.
cv::Mat process_roi(cv::Mat& image, int x, int y, int w, int h, int strength,
                    std::string_view effect_type);

}  // namespace kelvadrin
