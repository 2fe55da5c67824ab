#pragma once
// Reading and writing image files through memory buffers, so that OpenCV never
// sees a path and any Unicode file name works.
//
// The functions may run on any thread at once and never throw. A failure that
// comes as an error prints one line on standard output ("imread error: ..." or
// "imwrite error: ...").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin {

namespace detail {
// A JPEG's coefficients, read with its picture for its copy (jpeg_codec.h).
class JpegCoefficients;
struct JpegCoefficientsFree {
  void operator()(JpegCoefficients* coefficients) const;
};
using JpegCoefficientsPtr = std::unique_ptr<JpegCoefficients, JpegCoefficientsFree>;
}  // namespace detail

// The most pixels an image may declare to be read, counted as the detector pads
// it (each side up to the next multiple of 32). Reading and detecting faces in
// the largest such image peaks at about 3.1 GiB (65 bytes per pixel, measured
// with bench/measure_pixel_limit), below 4 GB; a photo of 48 megapixels
// (8000 x 6000) is read. A JPEG read for its copy keeps its coefficients
// beside: 3 (4:2:0) to 6 (4:4:4) bytes per pixel more.
inline constexpr std::int64_t max_image_pixels = 50'000'000;

// The pixels an image of `size` counts for against max_image_pixels.
std::int64_t counted_pixels(cv::Size size);

// `text` on one line: line breaks as spaces, none at its end. Diagnostics and
// reasons are one line each; the libraries' messages may carry line breaks.
std::string one_line(std::string text);

// Whether `name` is longer than one of `endings` (given in lower case) and
// ends with it, in any letter case: how file names are matched to formats.
bool ends_with_one_of(std::string_view name, std::span<const std::string_view> endings);

// Decodes the file as an 8-bit three-channel BGR image (grey, palette, 16-bit and
// alpha images are converted). HEIF (HEIC) and AVIF files, known by their bytes,
// are decoded by libheif: the primary image, turned as its file says. Returns an empty matrix when the file cannot be
// read (with a line on standard output) or holds no image OpenCV can decode
// (silently). Only regular files are read, links followed; anything else (a
// folder, a pipe, a device) is refused at once without being opened for more
// than a look, and so is an image that declares more than max_image_pixels.
cv::Mat imread_unicode(const std::filesystem::path& file_path);

// The same, for reading many images in turn: the file's bytes and the decoded
// pixels go into buffers the reader keeps, so photos of one size cost no new
// memory. The image returned shares the reader's pixel buffer: it must not
// outlive the reader, and the next read may reuse its pixels. A read that
// fails gives an empty image, never the pixels of an earlier one.
//
// When it is empty, `reason` (if given) says why, in Japanese. `damaged` (if
// given) is set when the file decoded only in part (a JPEG cut short: the
// decoder fills the missing rows); the image is still returned, and `reason`
// then says so.
class ImageReader {
 public:
  // `pixel_limit`: the most pixels (as counted_pixels counts) an image may declare.
  explicit ImageReader(std::int64_t pixel_limit = max_image_pixels);
  ~ImageReader();
  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

  cv::Mat read(const std::filesystem::path& file_path, std::string* reason = nullptr, bool* damaged = nullptr);
  // The same for a file's bytes already in memory.
  cv::Mat decode(std::vector<uchar> bytes, std::string* reason = nullptr, bool* damaged = nullptr);


  // For codecs that decode a file themselves (a photo's copy): read() in
  // steps. load() reads the file as read() does (its checks, its line on
  // standard output, its reasons) and keeps the bytes, or takes bytes already
  // in memory; decode_kept() is the rest of read() on them.
  bool load(const std::filesystem::path& file_path, std::string* reason = nullptr);
  void load(std::vector<uchar> bytes);
  const std::vector<uchar>& bytes() const { return bytes_; }
  // Whose bytes they are (the path, or "memory"), for the lines on standard output.
  const std::string& name() const { return name_; }
  cv::Mat decode_kept(std::string* reason = nullptr, bool* damaged = nullptr);
  // As decode_kept, and for a JPEG read whole whose blocks its copy can keep,
  // its coefficients, read in the same pass (see detail::decode_jpeg); empty
  // otherwise.
  cv::Mat decode_kept_with_coefficients(detail::JpegCoefficientsPtr& coefficients, std::string* reason = nullptr,
                                        bool* damaged = nullptr);
  // Whether an image declaring `size` may be decoded; when not, says so as
  // read() does (a line on standard output, and `reason`).
  bool size_allowed(cv::Size size, std::string* reason) const;
  std::int64_t pixel_limit() const { return pixel_limit_; }
  // Matrices created with it take the reader's pixel buffer while nothing
  // else holds it (others get memory of their own), under the same rule as
  // read()'s image: not past the next read.
  cv::MatAllocator* pixel_allocator() const;

 private:
  class PixelBuffer;
  cv::Mat decode_kept_bytes(std::string* reason, bool* damaged);
  // HEIF and AVIF go to libheif, JPEG to libjpeg; the rest to OpenCV.
  cv::Mat decode_kept_heif(std::string* reason);
  // False when OpenCV is to decode it (a CMYK JPEG); `damaged` is known then.
  bool decode_kept_jpeg(cv::Mat& image, std::string* reason, bool& damaged);
  std::int64_t pixel_limit_;
  detail::JpegCoefficientsPtr* coefficients_ = nullptr;  // where decode_kept_with_coefficients wants them
  std::vector<uchar> bytes_;
  std::string name_;  // of the kept bytes, for the lines on standard output
  std::unique_ptr<PixelBuffer> pixels_;
  // A turned JPEG is decoded here before it is turned into pixels_.
  std::unique_ptr<PixelBuffer> stored_pixels_;
};

// What a reader says of a file that decoded only in part.
inline constexpr const char* damaged_reason = "一部が壊れていました";
// And of bytes that are no image it can decode.
inline constexpr const char* unreadable_reason = "画像として読み込めません";

// Encodes `img` in the format named by the extension of the file name (any letter
// case) with OpenCV's default parameters (.heic, .heif, .hif and .avif through
// libheif: the image alone, without thumbnail or metadata) and writes it to `file_path`, replacing
// a file that is there. The bytes go to a temporary file with a short name in the
// same folder that is renamed into place, so a failed write never leaves a
// truncated copy behind and any name the file system takes can be written.
// Creates no folders. Returns false on any failure; `reason` (if given) then
// says why.
bool imwrite_unicode(const std::filesystem::path& file_path, const cv::Mat& img);

// The encoding step of imwrite_unicode alone: `img` encoded in the format that
// the extension of `file_path`'s name selects, into `encoded`. False when it
// cannot be; `reason` (if given) then says why. Prints as imwrite_unicode does.
bool encode_image(const std::filesystem::path& file_path, const cv::Mat& img, std::vector<uchar>& encoded,
                  std::string* reason = nullptr);
bool imwrite_unicode(const std::filesystem::path& file_path, const cv::Mat& img, std::string* reason);

}  // namespace kelvadrin
