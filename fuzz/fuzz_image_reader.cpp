// One step of the image reader on any bytes: the header check, then the
// decoder, with a small pixel limit so that each input stays fast.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "image_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
  }();
  (void)quiet;
  static kelvadrin::ImageReader reader(1'000'000);
  std::string reason;
  bool damaged = false;
  const cv::Mat image = reader.decode(std::vector<uchar>(data, data + size), &reason, &damaged);
  if (!image.empty() && (image.type() != CV_8UC3 || kelvadrin::counted_pixels(image.size()) > 1'000'000)) {
    __builtin_trap();
  }
  if (image.empty() && reason.empty()) __builtin_trap();
  return 0;
}
