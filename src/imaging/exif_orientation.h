#pragma once
// Internal to the imaging core: the Exif orientation, as OpenCV's decoders
// read and apply it (JPEG APP1, PNG eXIf), so that a codec of our own turns a
// picture exactly as imdecode turns it for the detector.

#include <cstddef>

#include <opencv2/core.hpp>

namespace kelvadrin::detail {

// The orientation (1 to 8) that a TIFF structure (byte order mark first: the
// payload of a PNG eXIf chunk, or of a JPEG APP1 after "Exif\0\0") gives in
// its first directory; 1 when it names none, another value or is cut short.
int exif_orientation(const unsigned char* tiff, std::size_t size);

// `image` turned as `orientation` says (the turns of Exif, as OpenCV applies
// them), into `out`, which keeps its allocator; any depth and channel count.
void turn(const cv::Mat& image, int orientation, cv::Mat& out);

// `stored` as a viewer shows it under `orientation`, in new pixels (a plain
// copy for 1).
cv::Mat turned_upright(const cv::Mat& stored, int orientation);

}  // namespace kelvadrin::detail
