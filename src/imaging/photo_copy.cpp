#include "photo_copy.h"

#include <utility>

#include "jpeg_codec.h"
#include "region_effects.h"

namespace kelvadrin {
namespace {

// The picture as decoded, hidden and encoded again with the format's defaults.
class DecodedCopy final : public PhotoCopy {
 public:
  explicit DecodedCopy(cv::Mat image) : image_(std::move(image)) {}

  const cv::Mat& view() const override { return image_; }

  void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) override {
    for (const Box& box : boxes) process_roi(image_, box.x, box.y, box.w, box.h, strength, effect);
  }

  bool encode(const std::filesystem::path& file_name, std::vector<uchar>& encoded, std::string* reason) override {
    return encode_image(file_name, image_, encoded, reason);
  }

 private:
  cv::Mat image_;
};

}  // namespace

std::unique_ptr<PhotoCopy> read_for_copy(ImageReader& reader, const std::filesystem::path& file_path,
                                         std::string* reason, bool* damaged) {
  // A JPEG comes with its coefficients, unless it is of a kind whose blocks
  // cannot be kept (CMYK) or cut short: those are encoded again.
  detail::JpegCoefficientsPtr coefficients;
  cv::Mat image = reader.read_with_coefficients(file_path, coefficients, reason, damaged);
  if (image.empty()) return nullptr;
  if (coefficients) {
    if (std::unique_ptr<PhotoCopy> copy = detail::jpeg_copy(std::move(coefficients), image)) return copy;
  }
  return std::make_unique<DecodedCopy>(std::move(image));
}

}  // namespace kelvadrin
