#include "bmp_codec.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "palette.h"
#include "photo_copy.h"
#include "region_effects.h"

namespace kelvadrin::detail {
namespace {

std::uint32_t le(const std::vector<unsigned char>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

struct Layout {
  std::size_t offset = 0;  // of the pixels
  int width = 0, height = 0;
  bool top_down = false;
  int bits = 0;
  std::size_t stride = 0;
  std::vector<cv::Vec3b> palette;

  std::size_t row(int y) const {
    return offset + stride * static_cast<std::size_t>(top_down ? y : height - 1 - y);
  }
};

// The layouts a copy writes into; nothing for the rest (compressed, 16-bit,
// other bit fields, the old OS/2 header).
std::optional<Layout> layout_of(const std::vector<unsigned char>& b) {
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const std::uint32_t header = le(b, 14, 4);
  if (header < 40 || header > b.size() - 14) return std::nullopt;
  Layout l;
  const auto width = static_cast<std::int32_t>(le(b, 18, 4));
  const auto height = static_cast<std::int32_t>(le(b, 22, 4));
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  l.width = width;
  l.height = std::abs(height);
  l.top_down = height < 0;
  l.bits = static_cast<int>(le(b, 28, 2));
  const std::uint32_t compression = le(b, 30, 4);
  const bool plain = compression == 0 && (l.bits == 1 || l.bits == 4 || l.bits == 8 || l.bits == 24 || l.bits == 32);
  bool fields = false;
  if ((compression == 3 || compression == 6) && l.bits == 32) {
    // The masks follow a 40-byte header, or sit inside a longer one.
    if (b.size() < 66) return std::nullopt;
    fields = le(b, 54, 4) == 0xFF0000 && le(b, 58, 4) == 0xFF00 && le(b, 62, 4) == 0xFF;
  }
  if (!plain && !fields) return std::nullopt;
  l.offset = le(b, 10, 4);
  l.stride = (static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.bits) + 31) / 32 * 4;
  if (l.offset > b.size() || l.stride * static_cast<std::size_t>(l.height) > b.size() - l.offset) return std::nullopt;
  if (l.bits <= 8) {
    const std::uint32_t used = le(b, 46, 4);
    const std::size_t entries = used == 0 || used > (1u << l.bits) ? std::size_t{1} << l.bits : used;
    const std::size_t at = 14 + header;
    if (at + entries * 4 > l.offset) return std::nullopt;
    for (std::size_t i = 0; i < entries; ++i) l.palette.emplace_back(b[at + 4 * i], b[at + 4 * i + 1], b[at + 4 * i + 2]);
  }
  return l;
}

class BmpCopy final : public PhotoCopy {
 public:
  BmpCopy(const std::vector<unsigned char>& bytes, Layout layout, cv::Mat view)
      : file_(bytes), layout_(std::move(layout)), view_(std::move(view)), nearest_(layout_.palette) {}

  // Whether the file's pixels are the view's: OpenCV read them as laid out.
  bool matches_view() const {
    for (int y = 0; y < layout_.height; ++y) {
      const auto* shown = view_.ptr<cv::Vec3b>(y);
      for (int x = 0; x < layout_.width; ++x) {
        if (shown[x] != stored(x, y)) return false;
      }
    }
    return true;
  }

  const cv::Mat& view() const override { return view_; }

  void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) override {
    for (const Box& b : boxes) process_roi(view_, b.x, b.y, b.w, b.h, strength, effect);
    const cv::Rect whole(0, 0, layout_.width, layout_.height);
    for (const Box& b : boxes) {
      const cv::Rect r = cv::Rect(b.x, b.y, b.w, b.h) & whole;
      for (int y = r.y; y < r.br().y; ++y) {
        for (int x = r.x; x < r.br().x; ++x) store(x, y, view_.at<cv::Vec3b>(y, x));
      }
    }
  }

  bool encode(const std::filesystem::path&, std::vector<uchar>& encoded, std::string* reason) override {
    return guarded_encoding(reason, [&] {
      encoded = file_;
      return true;
    });
  }

 private:
  cv::Vec3b stored(int x, int y) const {
    const unsigned char* row = file_.data() + layout_.row(y);
    if (layout_.bits >= 24) {
      const unsigned char* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits / 8);
      return {p[0], p[1], p[2]};
    }
    const std::uint8_t i = index(row, x);
    return i < layout_.palette.size() ? layout_.palette[i] : cv::Vec3b(0, 0, 0);
  }

  void store(int x, int y, const cv::Vec3b& bgr) {
    unsigned char* row = file_.data() + layout_.row(y);
    if (layout_.bits >= 24) {
      // Blue, green, red; a fourth byte (alpha) stays.
      unsigned char* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits / 8);
      p[0] = bgr[0];
      p[1] = bgr[1];
      p[2] = bgr[2];
      return;
    }
    const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits);
    const int shift = 8 - layout_.bits - static_cast<int>(bit % 8);
    const auto mask = static_cast<unsigned char>(((1 << layout_.bits) - 1) << shift);
    unsigned char& byte = row[bit / 8];
    const std::uint8_t i = nearest_(bgr, index(row, x));
    byte = static_cast<unsigned char>((byte & ~mask) | ((i << shift) & mask));
  }

  std::uint8_t index(const unsigned char* row, int x) const {
    const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits);
    const int shift = 8 - layout_.bits - static_cast<int>(bit % 8);
    return static_cast<std::uint8_t>((row[bit / 8] >> shift) & ((1 << layout_.bits) - 1));
  }

  std::vector<unsigned char> file_;
  Layout layout_;
  cv::Mat view_;
  NearestEntry nearest_;
};

}  // namespace

std::unique_ptr<PhotoCopy> bmp_copy_in_place(const std::vector<unsigned char>& bytes, cv::Mat& view) {
  std::optional<Layout> layout = layout_of(bytes);
  if (!layout || view.type() != CV_8UC3 || view.cols != layout->width || view.rows != layout->height) return nullptr;
  auto copy = std::make_unique<BmpCopy>(bytes, std::move(*layout), view);
  if (!copy->matches_view()) return nullptr;
  return copy;
}

}  // namespace kelvadrin::detail
