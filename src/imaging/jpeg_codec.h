#pragma once
// Internal to the imaging core: JPEG files through libjpeg(-turbo) itself,
// beside OpenCV's codecs behind the same read and write functions. The reader
// decodes a JPEG here as OpenCV's imdecode with IMREAD_COLOR does (the same
// library, the same settings, turned as its Exif orientation says), and the
// copy of a JPEG is made from its coefficients.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "exif_orientation.h"

#include "image_files.h"

namespace kelvadrin {
class PhotoCopy;
}

namespace kelvadrin::detail {

// Whether the bytes begin as a JPEG file does (SOI and a marker).
bool looks_like_jpeg(const unsigned char* data, std::size_t size);

// What jpeg_read_header says of a JPEG, before anything is decoded.
struct JpegHeader {
  bool readable = false;  // libjpeg reads the header (and refuses it for its size at most)
  cv::Size size;          // as stored, before any turn its Exif asks for
  int components = 0;     // 1 grey, 3 colour, 4 CMYK or YCCK
  bool progressive = false;
  bool arithmetic = false;  // arithmetic coding instead of Huffman's
  std::string error;        // when not readable: libjpeg's message
};
JpegHeader jpeg_header(const unsigned char* data, std::size_t size);

// How a viewer turns the stored pixels, 1 (not at all) to 8, as the file's
// Exif says (its orientation tag in the first directory); 1 without one.
int jpeg_orientation(const unsigned char* data, std::size_t size);

// Where a rectangle of an image of `size` lies once the image is turned as
// `orientation` says (the turns of Exif, as OpenCV applies them).
cv::Rect turned_rect(const cv::Rect& rect, int orientation, cv::Size size);
// The orientation that turns an image back.
int inverse_orientation(int orientation);

struct JpegRead {
  enum class Outcome {
    decoded,
    other_decoder,  // a CMYK or YCCK JPEG: OpenCV's decoder converts it
    unreadable,
    too_large,
  } outcome = Outcome::unreadable;
  cv::Size declared;     // for too_large: the size the file declares
  bool damaged = false;  // libjpeg met the file's end (or a marker) where data was due
  std::string error;     // for unreadable: libjpeg's message
};

// Decodes a JPEG into `out` as 8-bit BGR, upright: the header first, and
// nothing is decoded that counts for more than `pixel_limit` pixels (see
// counted_pixels). A turned photo is decoded into `stored` first; both keep
// their allocators. A file cut short is decoded as far as it goes (libjpeg
// fills the rest) and said to be damaged. For other_decoder nothing is
// decoded, but `damaged` is known.
//
// With `coefficients`, a whole file of a kind whose blocks can be encoded
// again as they are laid out (grey, YCbCr or RGB, 8-bit, whole sampling
// ratios, quantisation steps of 1 to 8191, 16-bit tables too) is read in one pass into its coefficients, its scans and its
// markers, and the picture decoded from them, the same pixels; those are
// handed over for its copy (they take 3 bytes per pixel for 4:2:0,
// 6 for 4:4:4). Otherwise `coefficients` stays empty.
JpegRead decode_jpeg(const unsigned char* data, std::size_t size, std::int64_t pixel_limit, cv::Mat& out,
                     cv::Mat& stored, JpegCoefficientsPtr* coefficients = nullptr);

// The copy of a JPEG from `coefficients` as decode_jpeg gave them with its
// upright picture `view`: its coefficients, quantisation tables, sampling,
// scans (progressive or not, Huffman or arithmetic coding), restart interval
// and colour profile are kept, and only the blocks (MCUs) under hidden regions
// are encoded again, from the hidden picture with its own tables. Its Exif is
// one holding the orientation alone; nothing else of the source's metadata
// comes along. `view` may share a reader's pixels, as the copy of
// read_for_copy does. Null when `view` is not the picture of `coefficients`.
std::unique_ptr<PhotoCopy> jpeg_copy(JpegCoefficientsPtr coefficients, cv::Mat view);

// The colour profile of a JPEG as its whole APP2 segments (ICC_PROFILE
// chunks, marker and length included, as they came), for a copy encoded
// again from its 8-bit BGR pixels (as colour): only a profile of RGB colours
// describes that copy (a CMYK file's describes its inks). Empty without one.
std::string jpeg_rgb_profile_segments(const unsigned char* data, std::size_t size);

// `segments` (whole marker segments) put into the JPEG `encoded` after its
// start and its JFIF segment, where a profile goes.
void insert_jpeg_segments(std::vector<unsigned char>& encoded, const std::string& segments);

// At most this many scans are read from a progressive JPEG: a small file of
// many tiny scans would otherwise take minutes to decode. Encoders write ten
// or so.
inline constexpr int max_jpeg_scans = 500;

}  // namespace kelvadrin::detail
