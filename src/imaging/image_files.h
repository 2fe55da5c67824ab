#pragma once
// Reading and writing image files through memory buffers, so that OpenCV never
// sees a path and any Unicode file name works.
//
// Both functions may run on any thread at once and never throw. A failure that
// comes as an error prints one line on standard output ("imread error: ..." or
// "imwrite error: ...").

#include <filesystem>

#include <opencv2/core.hpp>

namespace kelvadrin {

// Decodes the file as an 8-bit three-channel BGR image (grey, palette, 16-bit and
// alpha images are converted). Returns an empty matrix when the file cannot be
// read (with a line on standard output) or holds no image OpenCV can decode
// (silently).
cv::Mat imread_unicode(const std::filesystem::path& file_path);

// Encodes `img` in the format named by the extension of the file name (any letter
// case) with OpenCV's default parameters and writes it to `file_path`, replacing
// a file that is there. The bytes go to a temporary file in the same folder that
// is renamed into place, so a failed write never leaves a truncated copy behind.
// Creates no folders. Returns false on any failure.
bool imwrite_unicode(const std::filesystem::path& file_path, const cv::Mat& img);

}  // namespace kelvadrin
