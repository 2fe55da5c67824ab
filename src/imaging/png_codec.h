#pragma once
// Internal to the imaging core: PNG files through libpng, for the header
// check and for a photo's copy that keeps what the file holds.

#include <cstddef>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace kelvadrin {
class ImageReader;
class PhotoCopy;
}  // namespace kelvadrin

namespace kelvadrin::detail {

struct PngHeader {
  bool valid = false;  // libpng read the header
  cv::Size size;
};

// The size from libpng's own read of what comes before the image data
// (png_read_info, png_get_IHDR); the ancillary chunks are skipped unread, and
// nothing is decompressed or decoded.
PngHeader png_header(const unsigned char* data, std::size_t size);

// How a viewer turns the stored pixels (1 to 8, as in Exif), as the file's
// first eXIf chunk says when it comes before the image data (viewers take
// none after it, though OpenCV does); 1 without one.
int png_orientation(const unsigned char* data, std::size_t size);

// The PNG the reader holds, read for its copy: decoded as stored (1 to 16
// bits, grey, palette, alpha or a transparent colour) and turned upright as
// png_orientation says. The copy is written in the same form
// (a palette image keeps its palette: hidden pixels take its entry nearest
// to their hidden colour and alpha; with a transparent colour, a hidden pixel
// less than half opaque becomes it), interlaced if the source was, with the source's
// colour chunks (iCCP, sRGB, gAMA, cHRM, sBIT, cICP, mDCv, cLLi) byte for
// byte and no other chunk of it. Null, with `reason`, when the file cannot be
// read, is too large for the reader, or is animated (APNG).
std::unique_ptr<PhotoCopy> read_png_copy(ImageReader& reader, std::string* reason);

}  // namespace kelvadrin::detail
