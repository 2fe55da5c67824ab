#pragma once
// A photo read for its copy. The detector looks at an upright 8-bit BGR view
// of it; the copy is made from what the file itself holds, so that nothing but
// the hidden regions differs from the original. Each codec that can keep more
// of a file than a decode and encode does (its depth, channels, colour
// description, a JPEG's coefficients) gives its own kind of PhotoCopy; the
// rest are decoded and encoded again.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector.h"
#include "image_files.h"

namespace kelvadrin {

class PhotoCopy {
 public:
  virtual ~PhotoCopy() = default;

  // The upright 8-bit BGR picture that detection works on, as imread_unicode
  // would give it; the boxes given to hide are in its coordinates.
  virtual const cv::Mat& view() const = 0;

  // Hides every box in turn, each on the picture as the previous one left it,
  // with process_roi's effect and strength.
  virtual void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) = 0;

  // The copy, encoded for `file_name` (its extension picks the format), into
  // `encoded`. False when it cannot be; `reason` (if given) then says why, in
  // Japanese.
  virtual bool encode(const std::filesystem::path& file_name, std::vector<uchar>& encoded, std::string* reason) = 0;
};

// Reads `file_path` for its copy. The result may share `reader`'s buffers: it
// must not outlive the reader, nor be used after its next read. Null when the
// file cannot be read; `reason` and `damaged` as for ImageReader::read. A
// copy of part of the file (a HEIF file's primary image of several) comes
// with `reason` saying what it leaves out.
std::unique_ptr<PhotoCopy> read_for_copy(ImageReader& reader, const std::filesystem::path& file_path,
                                         std::string* reason = nullptr, bool* damaged = nullptr);

// The same for the bytes the reader has loaded (ImageReader::load), as a file
// named `file_name` (its extension is the copy's format).
std::unique_ptr<PhotoCopy> copy_of_loaded(ImageReader& reader, const std::filesystem::path& file_name,
                                          std::string* reason = nullptr, bool* damaged = nullptr);

namespace detail {

// For the codecs' copies: the picture the detector sees of 8-bit pixels of 1
// to 4 channels (colour in BGR order): grey replicated, an alpha dropped;
// for 8-bit BGR the pixels themselves, not a copy.
cv::Mat detector_view(const cv::Mat& eight_bit);

// Runs a copy's encoding so that an error thrown in it (memory, OpenCV) fails
// that copy alone: false, with the line and reason encode_image gives.
bool guarded_encoding(std::string* reason, const std::function<bool()>& encode);

// Samples of `bits` bits (in 16-bit samples) cut to their high 8 bits, as
// OpenCV's PNG reader and libheif's conversion to 8 bits cut them.
cv::Mat high_eight_bits(const cv::Mat& deep, int bits);

}  // namespace detail

}  // namespace kelvadrin
