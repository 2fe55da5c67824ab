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

void put_le32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// The colour space field of a version 4 or 5 header, and its values.
constexpr std::size_t colour_space_at = 14 + 56;
constexpr std::uint32_t embedded_profile = 0x4D424544;  // 'MBED'
constexpr std::uint32_t srgb_space = 0x73524742;        // 'sRGB'
// A version 5 header's profile (its offset from the header, its size) and reserved field.
constexpr std::size_t profile_offset_at = 14 + 112;
constexpr std::size_t profile_size_at = 14 + 116;
constexpr std::size_t v5_reserved_at = 14 + 120;

struct Layout {
  std::size_t header = 0;  // of the information header
  std::size_t masks = 0;   // bit fields after a 40-byte header
  std::size_t offset = 0;  // of the pixels
  int width = 0, height = 0;
  bool top_down = false;
  int bits = 0;
  bool plain = false;             // no bit fields
  std::uint32_t alpha_mask = 0;   // of a header that has one
  std::size_t stride = 0;
  std::vector<cv::Vec3b> palette;
  std::size_t palette_at = 0;
  std::size_t profile_at = 0, profile_size = 0;  // an embedded profile, in the file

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
  l.header = header;
  const auto width = static_cast<std::int32_t>(le(b, 18, 4));
  const auto height = static_cast<std::int32_t>(le(b, 22, 4));
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  l.width = width;
  l.height = std::abs(height);
  l.top_down = height < 0;
  l.bits = static_cast<int>(le(b, 28, 2));
  const std::uint32_t compression = le(b, 30, 4);
  l.plain = compression == 0 && (l.bits == 1 || l.bits == 4 || l.bits == 8 || l.bits == 24 || l.bits == 32);
  bool fields = false;
  if ((compression == 3 || compression == 6) && l.bits == 32) {
    // The masks follow a 40-byte header, or sit inside a longer one.
    if (b.size() < 66) return std::nullopt;
    fields = le(b, 54, 4) == 0xFF0000 && le(b, 58, 4) == 0xFF00 && le(b, 62, 4) == 0xFF;
    if (header == 40) l.masks = compression == 6 ? 16 : 12;
  }
  if (!l.plain && !fields) return std::nullopt;
  if (header >= 56 && b.size() >= 70) l.alpha_mask = le(b, 66, 4);
  if (header == 40 && compression == 6 && b.size() >= 70) l.alpha_mask = le(b, 66, 4);
  l.offset = le(b, 10, 4);
  l.stride = (static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.bits) + 31) / 32 * 4;
  if (l.offset > b.size() || l.stride * static_cast<std::size_t>(l.height) > b.size() - l.offset) return std::nullopt;
  l.palette_at = 14 + header + l.masks;
  if (l.palette_at > l.offset) return std::nullopt;
  if (l.bits <= 8) {
    const std::uint32_t used = le(b, 46, 4);
    const std::size_t entries = used == 0 || used > (1u << l.bits) ? std::size_t{1} << l.bits : used;
    if (l.palette_at + entries * 4 > l.offset) return std::nullopt;
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t at = l.palette_at + 4 * i;
      l.palette.emplace_back(b[at], b[at + 1], b[at + 2]);
    }
  }
  if (header >= 124 && le(b, colour_space_at, 4) == embedded_profile) {
    const std::size_t at = 14 + std::size_t{le(b, profile_offset_at, 4)};
    const std::size_t size = le(b, profile_size_at, 4);
    if (size > 0 && at <= b.size() && size <= b.size() - at) {
      l.profile_at = at;
      l.profile_size = size;
    }
  }
  return l;
}

// The file as a copy holds it: the headers, the bit fields, the palette, the
// pixels and an embedded profile, each after the other and the offsets set
// to them; nothing else the file held between or after them (a name, a
// place), nor a linked profile's file name.
std::vector<unsigned char> rebuilt(const std::vector<unsigned char>& b, Layout& l) {
  const std::size_t palette_bytes = l.palette.size() * 4;
  const std::size_t pixel_bytes = l.stride * static_cast<std::size_t>(l.height);
  std::vector<unsigned char> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(l.palette_at + palette_bytes));
  const std::size_t offset = out.size();
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(l.offset),
             b.begin() + static_cast<std::ptrdiff_t>(l.offset + pixel_bytes));
  put_le32(out, 6, 0);  // reserved
  put_le32(out, 10, static_cast<std::uint32_t>(offset));
  if (l.header >= 124) {
    put_le32(out, v5_reserved_at, 0);
    const std::uint32_t space = le(out, colour_space_at, 4);
    if (l.profile_size > 0) {
      put_le32(out, profile_offset_at, static_cast<std::uint32_t>(out.size() - 14));
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(l.profile_at),
                 b.begin() + static_cast<std::ptrdiff_t>(l.profile_at + l.profile_size));
    } else {
      if (space == embedded_profile || space == 0x4C494E4B /* 'LINK' */) put_le32(out, colour_space_at, srgb_space);
      put_le32(out, profile_offset_at, 0);
      put_le32(out, profile_size_at, 0);
    }
  }
  put_le32(out, 2, static_cast<std::uint32_t>(out.size()));
  l.offset = offset;
  return out;
}

class BmpCopy final : public PhotoCopy {
 public:
  BmpCopy(const std::vector<unsigned char>& bytes, Layout layout, cv::Mat view)
      : layout_(std::move(layout)), file_(rebuilt(bytes, layout_)), view_(std::move(view)),
        nearest_(opaque(layout_.palette)) {
    alpha_ = has_alpha();
  }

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
    const cv::Rect whole(0, 0, layout_.width, layout_.height);
    if (alpha_) {
      // Colour and alpha together, each box on what the one before left.
      for (const Box& b : boxes) {
        const cv::Rect r = cv::Rect(b.x, b.y, b.w, b.h) & whole;
        if (r.empty()) continue;
        cv::Mat bgra(r.size(), CV_8UC4);
        for (int y = 0; y < r.height; ++y) {
          for (int x = 0; x < r.width; ++x) bgra.at<cv::Vec4b>(y, x) = stored_bgra(r.x + x, r.y + y);
        }
        process_roi(bgra, 0, 0, r.width, r.height, strength, effect);
        for (int y = 0; y < r.height; ++y) {
          for (int x = 0; x < r.width; ++x) {
            const cv::Vec4b& p = bgra.at<cv::Vec4b>(y, x);
            unsigned char* at = pixel(r.x + x, r.y + y);
            for (int c = 0; c < 4; ++c) at[c] = p[c];
            view_.at<cv::Vec3b>(r.y + y, r.x + x) = cv::Vec3b(p[0], p[1], p[2]);
          }
        }
      }
      return;
    }
    for (const Box& b : boxes) process_roi(view_, b.x, b.y, b.w, b.h, strength, effect);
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
  static std::vector<cv::Vec4b> opaque(const std::vector<cv::Vec3b>& palette) {
    std::vector<cv::Vec4b> entries;
    for (const cv::Vec3b& c : palette) entries.emplace_back(c[0], c[1], c[2], 255);
    return entries;
  }

  // A 32-bit pixel's fourth byte is its alpha where viewers take it so: the
  // header's alpha mask says so, or (without bit fields) some pixel's is not
  // 0. A file whose fourth bytes are all 0 shows opaque.
  bool has_alpha() const {
    if (layout_.bits != 32) return false;
    if (!layout_.plain && layout_.alpha_mask != 0xFF000000) return false;
    for (int y = 0; y < layout_.height; ++y) {
      for (int x = 0; x < layout_.width; ++x) {
        if (pixel(x, y)[3] != 0) return true;
      }
    }
    return false;
  }

  const unsigned char* pixel(int x, int y) const {
    return file_.data() + layout_.row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits / 8);
  }
  unsigned char* pixel(int x, int y) {
    return file_.data() + layout_.row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits / 8);
  }

  cv::Vec4b stored_bgra(int x, int y) const {
    const unsigned char* p = pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
  }

  cv::Vec3b stored(int x, int y) const {
    if (layout_.bits >= 24) {
      const unsigned char* p = pixel(x, y);
      return {p[0], p[1], p[2]};
    }
    const std::uint8_t i = index(file_.data() + layout_.row(y), x);
    return i < layout_.palette.size() ? layout_.palette[i] : cv::Vec3b(0, 0, 0);
  }

  void store(int x, int y, const cv::Vec3b& bgr) {
    if (layout_.bits >= 24) {
      // Blue, green, red; a fourth byte (unused) stays.
      unsigned char* p = pixel(x, y);
      p[0] = bgr[0];
      p[1] = bgr[1];
      p[2] = bgr[2];
      return;
    }
    unsigned char* row = file_.data() + layout_.row(y);
    const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits);
    const int shift = 8 - layout_.bits - static_cast<int>(bit % 8);
    const auto mask = static_cast<unsigned char>(((1 << layout_.bits) - 1) << shift);
    unsigned char& byte = row[bit / 8];
    const std::uint8_t i = nearest_(cv::Vec4b(bgr[0], bgr[1], bgr[2], 255), index(row, x));
    byte = static_cast<unsigned char>((byte & ~mask) | ((i << shift) & mask));
  }

  std::uint8_t index(const unsigned char* row, int x) const {
    const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(layout_.bits);
    const int shift = 8 - layout_.bits - static_cast<int>(bit % 8);
    return static_cast<std::uint8_t>((row[bit / 8] >> shift) & ((1 << layout_.bits) - 1));
  }

  Layout layout_;
  std::vector<unsigned char> file_;
  cv::Mat view_;
  NearestEntry nearest_;
  bool alpha_ = false;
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
