#pragma once
// Internal to the imaging core: a BMP's copy made in the file's own bytes.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin {
class PhotoCopy;
}  // namespace kelvadrin

namespace kelvadrin::detail {

// The copy of an uncompressed BMP of 1, 4, 8, 24 or 32 bits per pixel (32 also
// with the usual bit fields), made by writing the hidden pixels into a copy
// of the file: everything else stays as it was, the header, the palette (a
// hidden pixel takes its nearest colour), the fourth byte of a 32-bit pixel
// (its alpha) and a colour profile. `view` is OpenCV's reading of `bytes`,
// which the detector sees. Null, `view` untouched, for any other BMP, or when
// the file's pixels are not what OpenCV read: that one is decoded and
// encoded again.
std::unique_ptr<PhotoCopy> bmp_copy_in_place(const std::vector<unsigned char>& bytes, cv::Mat& view);

}  // namespace kelvadrin::detail
