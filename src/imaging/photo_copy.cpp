/*
 * Chooses how a loaded photo is copied, and holds the fallback copy and the helpers that codecs
 * share. read_for_copy loads the bytes and hands over to copy_of_loaded, where kept_kind sends
 * PNG, WebP and HEIF files to their own codecs. The rest are decoded first; then a JPEG's
 * coefficients or a BMP's own bytes are tried, and DecodedCopy takes what is left.
 */
#include "photo_copy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "bmp_codec.h"
#include "heif_codec.h"
#include "jpeg_codec.h"
#include "png_codec.h"
#include "region_effects.h"
#include "webp_codec.h"

namespace kelvadrin {
namespace {

// The picture as decoded, hidden and encoded again with the format's defaults;
// a JPEG written as one keeps its source's colour profile.
class DecodedCopy final : public PhotoCopy {
 public:
  explicit DecodedCopy(cv::Mat image, std::string jpeg_profile = {})
      : image_(std::move(image)), jpeg_profile_(std::move(jpeg_profile)) {}

  const cv::Mat& view() const override { return image_; }

  void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) override {
    for (const Box& box : boxes) process_roi(image_, box.x, box.y, box.w, box.h, strength, effect);
  }

  bool encode(const std::filesystem::path& file_name, std::vector<uchar>& encoded, std::string* reason) override {
    if (!encode_image(file_name, image_, encoded, reason)) return false;
    static constexpr std::string_view jpeg_names[] = {".jpg", ".jpeg", ".jpe"};
    // The name is the copy's, not the source's: APP2 segments have a place only in a JPEG stream,
    // so under another extension the profile is dropped.
    if (ends_with_one_of(file_name.filename().string(), jpeg_names)) detail::insert_jpeg_segments(encoded, jpeg_profile_);
    return true;
  }

 private:
  cv::Mat image_;
  std::string jpeg_profile_;  // whole APP2 segments
};

// A JPEG has no value of its own: it counts as decoded and is told apart later by its
// coefficients.
enum class Kept { decoded, png, webp, bmp, heif };

// Which codec of its own reads the bytes: one whose format the file holds and
// its name asks for alike (a PNG named .jpg is copied as a JPEG by its name).
Kept kept_kind(const std::vector<uchar>& bytes, const std::filesystem::path& name) {
  const std::string file_name = name.filename().string();
  auto named = [&](std::string_view extension) {
    const std::string_view endings[] = {extension};
    return ends_with_one_of(file_name, endings);
  };
  auto starts = [&](std::string_view magic) {
    // The size is compared first, so that a short or empty file is not read past its end.
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n") && named(".png")) return Kept::png;
  // RIFF also holds other kinds of file, such as WAV; the form's name stands at bytes 8 to 11,
  // after the four bytes of length.
  if (starts("RIFF") && bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0 && named(".webp")) {
    return Kept::webp;
  }
  if (starts("BM") && named(".bmp")) return Kept::bmp;
  if (detail::looks_like_heif(bytes.data(), bytes.size()) &&
      detail::heif_kind_of_extension(name.extension().string()) != detail::HeifKind::none) {
    return Kept::heif;
  }
  return Kept::decoded;
}

}  // namespace

namespace detail {

cv::Mat detector_view(const cv::Mat& eight_bit) {
  cv::Mat view;
  switch (eight_bit.channels()) {
    case 1: cv::cvtColor(eight_bit, view, cv::COLOR_GRAY2BGR); break;
    case 2: {
      cv::Mat grey;
      // Channel 0 is the grey and channel 1 the alpha, which the view leaves out.
      cv::extractChannel(eight_bit, grey, 0);
      cv::cvtColor(grey, view, cv::COLOR_GRAY2BGR);
      break;
    }
    case 4: cv::cvtColor(eight_bit, view, cv::COLOR_BGRA2BGR); break;
    default: view = eight_bit;
  }
  return view;
}

// A false from `encode` itself passes through with whatever reason it set; only a std::exception,
// which cv::Exception is too, gets its reason here.
bool guarded_encoding(std::string* reason, const std::function<bool()>& encode) {
  try {
    return encode();
  } catch (const std::exception& e) {
    const std::string what = one_line(e.what());
    std::cout << "imwrite error: " << what << std::endl;
    if (reason != nullptr) *reason = "書き込めません: " + what;
  }
  return false;
}

cv::Mat high_eight_bits(const cv::Mat& deep, int bits) {
  cv::Mat out(deep.size(), CV_MAKETYPE(CV_8U, deep.channels()));
  // `bits` must be 8 to 16. With 10 the shift is 2, so 1023 becomes 255 and 512 becomes 128.
  const int shift = bits - 8;
  for (int y = 0; y < deep.rows; ++y) {
    const auto* in = deep.ptr<std::uint16_t>(y);
    auto* o = out.ptr<uchar>(y);
    const int n = deep.cols * deep.channels();
    for (int i = 0; i < n; ++i) o[i] = static_cast<uchar>(in[i] >> shift);
  }
  return out;
}

}  // namespace detail

std::unique_ptr<PhotoCopy> read_for_copy(ImageReader& reader, const std::filesystem::path& file_path,
                                         std::string* reason, bool* damaged) {
  // Reset here as well as in copy_of_loaded, which is not reached when loading fails.
  if (damaged != nullptr) *damaged = false;
  if (!reader.load(file_path, reason)) return nullptr;
  return copy_of_loaded(reader, file_path.filename(), reason, damaged);
}

std::unique_ptr<PhotoCopy> copy_of_loaded(ImageReader& reader, const std::filesystem::path& file_name,
                                          std::string* reason, bool* damaged) {
  // A successful copy may come with a reason too, so an earlier photo's text must not linger.
  if (reason != nullptr) reason->clear();
  if (damaged != nullptr) *damaged = false;
  const Kept kind = kept_kind(reader.bytes(), file_name);
  try {
    // The three codecs' answers are final: a null from them is returned as it is, without a try at
    // the plain decode below.
    switch (kind) {
      case Kept::png:
        return detail::read_png_copy(reader, reason);
      case Kept::webp:
        return detail::read_webp_copy(reader, reason);
      case Kept::heif:
        return detail::read_heif_copy(reader, reason);
      case Kept::decoded:
      case Kept::bmp:
        break;
    }
    // A JPEG comes with its coefficients, unless it is of a kind whose blocks
    // cannot be kept (CMYK) or cut short: those are encoded again.
    detail::JpegCoefficientsPtr coefficients;
    cv::Mat image = kind == Kept::decoded ? reader.decode_kept_with_coefficients(coefficients, reason, damaged)
                                          : reader.decode_kept(reason, damaged);
    if (image.empty()) return nullptr;
    if (coefficients) {
      // The coefficients are given away here, but `image` stays: a null result goes on to the
      // re-encoding, which needs only the pixels.
      if (std::unique_ptr<PhotoCopy> copy = detail::jpeg_copy(std::move(coefficients), image)) return copy;
    }
    if (kind == Kept::bmp) {
      // A null here likewise falls through to DecodedCopy.
      if (auto copy = detail::bmp_copy_in_place(reader.bytes(), image)) return copy;
    }
    std::string profile;
    // Judged by the bytes and not by `kind`, as decoded covers other formats too. A JPEG gets this
    // far when no coefficient copy was made of it.
    if (detail::looks_like_jpeg(reader.bytes().data(), reader.bytes().size())) {
      profile = detail::jpeg_rgb_profile_segments(reader.bytes().data(), reader.bytes().size());
    }
    return std::make_unique<DecodedCopy>(std::move(image), std::move(profile));
  } catch (const std::exception& e) {
    // A photo that cannot be read is that photo's failure, not the run's.
    std::cout << "imread error: " << one_line(e.what()) << " [" << reader.name() << "]" << std::endl;
    // The exception's own text goes to the log alone; the caller gets the fixed wording, in place
    // of any reason set before the throw.
    if (reason != nullptr) *reason = unreadable_reason;
    return nullptr;
  }
}

}  // namespace kelvadrin
