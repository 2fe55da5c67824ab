#pragma once
// Internal to the imaging core: the size an encoded image declares, read from
// its header before anything is decoded.

#include <cstddef>
#include <optional>

#include <opencv2/core.hpp>

namespace kelvadrin::detail {

enum class ImageFormat { unknown, jpeg, png, bmp, webp, tiff, netpbm, sun_raster, radiance, jpeg2000 };

// What the header of an encoded image says.
struct ImageHeader {
  bool known = false;  // a format this reader knows the header of
  cv::Size size;       // the declared width and height; 0 x 0 when they cannot be read
  ImageFormat format = ImageFormat::unknown;
};

// Reads the declared size of the formats OpenCV's decoders take here: JPEG
// (through libjpeg's own jpeg_read_header),
// PNG, BMP, WebP, TIFF (also BigTIFF), PBM/PGM/PPM/PAM/PFM, Sun raster,
// Radiance HDR and JPEG 2000 (JP2 and raw codestream). Recognises the format
// by its signature, as the decoders do, not by the file name. For a known
// format whose header is cut short or damaged the size is 0 x 0.
ImageHeader read_image_header(const unsigned char* data, std::size_t size);

}  // namespace kelvadrin::detail
