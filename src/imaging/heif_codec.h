#pragma once
// Internal to the imaging core: HEIF (HEIC) and AVIF files through libheif,
// beside OpenCV's codecs behind the same read and write functions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin {
class ImageReader;
class PhotoCopy;
}  // namespace kelvadrin

namespace kelvadrin::detail {

enum class HeifKind { none, heic, avif };

// The kind a file name's extension asks for (.heic, .heif, .hif: HEIC; .avif:
// AVIF; any letter case).
HeifKind heif_kind_of_extension(std::string_view extension);

// Whether the bytes begin as a HEIF or AVIF file: an ISO box "ftyp" whose
// brands name a HEIF image (heic, heix, heim, heis, mif1, msf1, avif, avis).
// A video's ftyp (isom, mp42, qt) is not one.
bool looks_like_heif(const unsigned char* data, std::size_t size);

struct HeifRead {
  enum class Outcome { decoded, unreadable, too_large } outcome = Outcome::unreadable;
  cv::Size declared;  // for too_large: the size the file declares
  std::string error;  // for unreadable: libheif's message, for the log
};

// Decodes the primary image into `out` as 8-bit BGR, turned and mirrored (and
// cropped) as the file says a viewer shows it. The sizes are read first:
// nothing is decoded when the size is unknown, or when the size the boxes
// declare, the size shown or a size the coded streams hold (their codec
// configuration) counts for more than `pixel_limit` pixels (see
// counted_pixels); libheif's own limit on a side is set from it too. `out`
// keeps its allocator.
HeifRead decode_heif(const unsigned char* data, std::size_t size, std::int64_t pixel_limit, cv::Mat& out);

// The HEIF or AVIF file the reader holds, read for its copy with the same
// checks: its primary image as a viewer shows it, with its alpha and at its
// depth (10 or 12 bits in 16-bit samples; the view for the detector is
// libheif's 8-bit reading), and its colour description (ICC profile, nclx).
// The copy, in the format its name asks for, holds that image alone with
// them: alpha (lossless in AVIF; HEIC's x265 encodes it at the copy's
// quality), HEIC at the source's depth, AVIF at 8 bits (see encode_picture),
// the source's chroma, grey (without alpha) as grey, a lossless HEIC
// lossless; no thumbnail, depth map, Exif or XMP. Null, with `reason`, when
// the file cannot be read, is too large, or holds an image sequence (an
// animation). A file of several top-level images gives the copy of its
// primary one, `reason` naming the others left out.
std::unique_ptr<PhotoCopy> read_heif_copy(ImageReader& reader, std::string* reason);

// Encodes a BGR image as a HEIC (x265) or AVIF (aom) file holding only that
// image: no thumbnail, no auxiliary image, no Exif or XMP, no rotation.
// False when it cannot, `reason` then saying why in Japanese (an encoder
// missing from this libheif among them).
bool encode_heif(const cv::Mat& bgr, HeifKind kind, std::vector<unsigned char>& encoded, std::string& reason);

// The quality (0 to 100) the copies are encoded at. Measured on a 12 MP photo
// saved as a phone saves it (HEIC at 60, about 1.8 MB): re-encoded unchanged,
// the HEIC copy is about 1.1 times its size at about 50 dB PSNR; with its faces
// hidden, 0.6 times at 47 dB against the hidden picture. The AVIF copy: 1.3
// times at 46 dB (bench_image_files).
inline constexpr int heic_quality = 70;
inline constexpr int avif_quality = 80;

// For tests: when set, only encoders whose id holds this text are used, so a
// test can see what happens when a libheif lacks the encoder.
extern const char* heif_encoder_filter;

}  // namespace kelvadrin::detail
