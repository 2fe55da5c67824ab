// A photo read for its copy on any bytes: the codecs that keep what a file
// holds (PNG, WebP, BMP, HEIC and AVIF), its view, a hidden region and the
// encoded copy, with a small pixel limit so that each input stays fast.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "heif_codec.h"
#include "image_files.h"
#include "photo_copy.h"

namespace {

// The name a file of these bytes would have, so that its own codec reads it.
const char* name_for(const std::uint8_t* data, std::size_t size) {
  if (size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0) return "a.png";
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) return "a.webp";
  if (size >= 2 && std::memcmp(data, "BM", 2) == 0) return "a.bmp";
  if (kelvadrin::detail::looks_like_heif(data, size)) return "a.heic";
  return "a.jpg";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
  }();
  (void)quiet;
  static kelvadrin::ImageReader reader(1'000'000);
  reader.load(std::vector<uchar>(data, data + size));
  std::string reason;
  const std::string name = name_for(data, size);
  const std::unique_ptr<kelvadrin::PhotoCopy> copy = kelvadrin::copy_of_loaded(reader, name, &reason);
  if (!copy) {
    if (reason.empty()) __builtin_trap();
    return 0;
  }
  const cv::Mat& view = copy->view();
  if (view.empty() || view.type() != CV_8UC3 || kelvadrin::counted_pixels(view.size()) > 1'000'000) __builtin_trap();
  copy->hide({{view.cols / 4, view.rows / 4, view.cols / 2 + 1, view.rows / 2 + 1}}, 4, size % 2 == 0 ? "mosaic" : "blur");
  // HEIC's encoder keeps a little memory of its own for good: the same
  // picture, colour description and alpha go to AV1's.
  std::vector<uchar> encoded;
  copy->encode(name == "a.heic" ? "a.avif" : name, encoded, &reason);
  return 0;
}
