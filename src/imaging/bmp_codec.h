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
// with the usual bit fields), made from the file's own bytes: its headers,
// palette (a hidden pixel takes its nearest colour), pixels with the hidden
// ones written in (a 32-bit pixel's alpha, where viewers take its fourth
// byte so, hidden with its colour) and an embedded colour profile, the
// offsets set to them; nothing else the file held. `view` is OpenCV's
// reading of `bytes`, which the detector sees. Null, `view` untouched, for
// any other BMP, or when the file's pixels are not what OpenCV read: that
// one is decoded and encoded again.
std::unique_ptr<PhotoCopy> bmp_copy_in_place(const std::vector<unsigned char>& bytes, cv::Mat& view);

}  // namespace kelvadrin::detail
