// One step of the image reader on any bytes: the header check, then the
// decoder, with a small pixel limit so that each input stays fast; and for a
// JPEG, its copy from its coefficients with a region hidden. Nothing may be
// left in the temporary folder after a read (OpenCV's decoders of files
// left a copy of the bytes there).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/utils/logger.hpp>

#include "image_files.h"
#include "jpeg_codec.h"
#include "photo_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A folder of its own as the temporary folder, removed at exit.
  static const struct Temporary {
    std::filesystem::path dir;
    Temporary() {
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
      std::string name = (std::filesystem::temp_directory_path() / "fuzz_image_reader-XXXXXX").string();
      if (mkdtemp(name.data()) == nullptr) __builtin_trap();
      setenv("TMPDIR", name.c_str(), 1);
      setenv("OPENCV_TEMP_PATH", name.c_str(), 1);
      dir = name;
    }
    ~Temporary() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } temporary;
  static kelvadrin::ImageReader reader(1'000'000);
  std::string reason;
  bool damaged = false;
  const cv::Mat image = reader.decode(std::vector<uchar>(data, data + size), &reason, &damaged);
  if (!image.empty() && (image.type() != CV_8UC3 || kelvadrin::counted_pixels(image.size()) > 1'000'000)) {
    __builtin_trap();
  }
  if (image.empty() && reason.empty()) __builtin_trap();
  if (!std::filesystem::is_empty(temporary.dir)) __builtin_trap();

  namespace d = kelvadrin::detail;
  if (!d::looks_like_jpeg(data, size)) return 0;
  d::JpegCoefficientsPtr coefficients;
  cv::Mat view, stored;
  const d::JpegRead read = d::decode_jpeg(data, size, 1'000'000, view, stored, &coefficients);
  if (read.outcome != d::JpegRead::Outcome::decoded) return 0;
  if (coefficients && read.damaged) __builtin_trap();  // a file cut short has no blocks to keep
  const auto copy = d::jpeg_copy(std::move(coefficients), view);
  if (!copy) return 0;
  copy->hide({{view.cols / 4, view.rows / 4, view.cols / 2 + 1, view.rows / 2 + 1}}, 4, "mosaic");
  std::vector<uchar> encoded;
  if (!copy->encode("copy.jpg", encoded, nullptr) || encoded.size() < 4) __builtin_trap();
  return 0;
}
