#pragma once
// Internal to the imaging core: WebP files through libwebp, for the header
// check and for a photo's copy that keeps what the file holds.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace kelvadrin {
class ImageReader;
class PhotoCopy;
}  // namespace kelvadrin

namespace kelvadrin::detail {

struct WebpHeader {
  bool valid = false;  // libwebp read the header
  cv::Size size;
  bool animated = false;
};

// libwebp's own read of the header (WebPGetFeatures); nothing is decoded.
WebpHeader webp_header(const unsigned char* data, std::size_t size);

// What the copies say of an animated WebP: its other frames would be left
// out, faces and all.
inline constexpr const char* animated_webp_reason = "アニメーション WebP には対応していません";

// The quality (libwebp's 0 to 100) a lossy WebP's picture was encoded at,
// worked back from the quantiser its frame header holds: libwebp sets each
// segment's quantiser from the quality, its first segment's exactly so at the
// default spatial noise shaping. Nothing when the file holds no lossy frame.
std::optional<double> webp_lossy_quality(const unsigned char* data, std::size_t size);

// The quality a lossy copy is encoded at when the source's cannot be worked
// out (libwebp's own default).
inline constexpr double webp_default_quality = 75;

// How a viewer turns the stored pixels (1 to 8), as the file's EXIF chunk
// says (its orientation tag; the chunk announced in the extended header, as
// cwebp -metadata writes it); 1 without one.
int webp_orientation(const unsigned char* data, std::size_t size);

// The WebP the reader holds, read for its copy: decoded with its alpha as
// libwebp gives it (OpenCV's view drops it) and turned upright as
// webp_orientation says; the copy is written upright. The copy is lossless when the
// source is (every pixel outside the faces as it was, under transparency
// too), else lossy at the source's own quality (webp_lossy_quality), with
// the alpha kept losslessly and the source's ICC profile; no Exif or XMP.
// Null, with `reason`, when the file cannot be read, is too large for the
// reader, or is animated.
std::unique_ptr<PhotoCopy> read_webp_copy(ImageReader& reader, std::string* reason);

}  // namespace kelvadrin::detail
