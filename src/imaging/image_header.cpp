#include "image_header.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kelvadrin::detail {
namespace {

// Bounds-checked reads of a byte buffer.
class Bytes {
 public:
  Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const { return size_; }
  bool has(std::size_t offset, std::size_t n) const { return offset <= size_ && n <= size_ - offset; }
  bool starts_with(std::size_t offset, std::string_view text) const {
    return has(offset, text.size()) && std::memcmp(data_ + offset, text.data(), text.size()) == 0;
  }
  std::uint64_t be(std::size_t offset, int n) const {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | data_[offset + static_cast<std::size_t>(i)];
    return v;
  }
  std::uint64_t le(std::size_t offset, int n) const {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | data_[offset + static_cast<std::size_t>(i)];
    return v;
  }
  unsigned char at(std::size_t offset) const { return data_[offset]; }

 private:
  const unsigned char* data_;
  std::size_t size_;
};

// Sizes above OpenCV's own limit of 2^20 per side are kept as that limit plus
// one, so that they count as too large without overflowing an int.
int side(std::uint64_t v) { return v > (1u << 20) ? (1 << 20) + 1 : static_cast<int>(v); }

ImageHeader found(std::uint64_t width, std::uint64_t height) {
  return {true, cv::Size(side(width), side(height))};
}
ImageHeader damaged() { return {true, cv::Size()}; }

ImageHeader jpeg(const Bytes& b) {
  std::size_t pos = 2;
  while (b.has(pos, 2)) {
    if (b.at(pos) != 0xFF) return damaged();
    while (b.has(pos, 2) && b.at(pos + 1) == 0xFF) ++pos;  // fill bytes
    if (!b.has(pos, 2)) break;
    const unsigned marker = b.at(pos + 1);
    pos += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA || !b.has(pos, 2)) break;        // no frame header before the data
    const std::size_t length = b.be(pos, 2);
    if (length < 2) break;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (!b.has(pos, 7)) break;
      return found(b.be(pos + 5, 2), b.be(pos + 3, 2));
    }
    pos += length;
  }
  return damaged();
}

ImageHeader png(const Bytes& b) {
  if (!b.starts_with(12, "IHDR") || !b.has(16, 8)) return damaged();
  return found(b.be(16, 4), b.be(20, 4));
}

ImageHeader bmp(const Bytes& b) {
  if (!b.has(14, 4)) return damaged();
  const std::uint64_t header = b.le(14, 4);
  if (header == 12) {
    if (!b.has(18, 4)) return damaged();
    return found(b.le(18, 2), b.le(20, 2));
  }
  if (!b.has(18, 8)) return damaged();
  const auto width = static_cast<std::int32_t>(b.le(18, 4));
  const auto height = static_cast<std::int32_t>(b.le(22, 4));  // negative: rows stored top-down
  if (width <= 0 || height == 0) return damaged();
  return found(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(std::llabs(height)));
}

ImageHeader webp(const Bytes& b) {
  if (b.starts_with(12, "VP8 ")) {
    if (!b.has(26, 4) || !b.starts_with(23, "\x9d\x01\x2a")) return damaged();
    return found(b.le(26, 2) & 0x3FFF, b.le(28, 2) & 0x3FFF);
  }
  if (b.starts_with(12, "VP8L")) {
    if (!b.has(21, 4) || b.at(20) != 0x2F) return damaged();
    const std::uint64_t bits = b.le(21, 4);
    return found((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (b.starts_with(12, "VP8X")) {
    if (!b.has(24, 6)) return damaged();
    return found(b.le(24, 3) + 1, b.le(27, 3) + 1);
  }
  return damaged();
}

ImageHeader tiff(const Bytes& b) {
  const bool little = b.at(0) == 'I';
  const bool big_tiff = (little ? b.le(2, 2) : b.be(2, 2)) == 43;
  auto num = [&](std::size_t offset, int n) { return little ? b.le(offset, n) : b.be(offset, n); };
  const int offset_bytes = big_tiff ? 8 : 4;
  const std::size_t first_ifd_at = big_tiff ? 8 : 4;
  if (!b.has(first_ifd_at, static_cast<std::size_t>(offset_bytes))) return damaged();
  const std::uint64_t ifd = num(first_ifd_at, offset_bytes);
  const int count_bytes = big_tiff ? 8 : 2;
  const std::size_t entry_bytes = big_tiff ? 20 : 12;
  if (!b.has(ifd, static_cast<std::size_t>(count_bytes))) return damaged();
  const std::uint64_t entries = num(ifd, count_bytes);
  std::uint64_t width = 0, height = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + static_cast<std::size_t>(count_bytes) + i * entry_bytes;
    if (!b.has(at, entry_bytes)) return damaged();
    const std::uint64_t tag = num(at, 2);
    const std::uint64_t type = num(at + 2, 2);
    const std::size_t value_at = at + (big_tiff ? 12 : 8);
    std::uint64_t value = 0;
    if (type == 3) value = num(value_at, 2);        // SHORT
    else if (type == 4) value = num(value_at, 4);   // LONG
    else if (type == 16) value = num(value_at, 8);  // LONG8
    if (tag == 256) width = value;
    if (tag == 257) height = value;
  }
  if (width == 0 || height == 0) return damaged();
  return found(width, height);
}

// The whitespace-separated fields of a Netpbm header, comments skipped.
bool pnm_numbers(const Bytes& b, std::size_t pos, int wanted, std::uint64_t* out) {
  for (int n = 0; n < wanted; ++n) {
    for (;;) {
      while (b.has(pos, 1) && std::isspace(b.at(pos))) ++pos;
      if (b.has(pos, 1) && b.at(pos) == '#') {
        while (b.has(pos, 1) && b.at(pos) != '\n' && b.at(pos) != '\r') ++pos;
        continue;
      }
      break;
    }
    if (!b.has(pos, 1) || !std::isdigit(b.at(pos))) return false;
    std::uint64_t v = 0;
    while (b.has(pos, 1) && std::isdigit(b.at(pos))) {
      v = std::min<std::uint64_t>(v * 10 + (b.at(pos) - '0'), std::uint64_t{1} << 40);
      ++pos;
    }
    out[n] = v;
  }
  return true;
}

ImageHeader pam(const Bytes& b) {
  std::uint64_t width = 0, height = 0;
  std::size_t pos = 3;
  std::string line;
  while (b.has(pos, 1) && pos < 4096) {
    const unsigned char c = b.at(pos++);
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (line.rfind("WIDTH", 0) == 0) width = std::strtoull(line.c_str() + 5, nullptr, 10);
    if (line.rfind("HEIGHT", 0) == 0) height = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("ENDHDR", 0) == 0) break;
    line.clear();
  }
  if (width == 0 || height == 0) return damaged();
  return found(width, height);
}

ImageHeader pnm(const Bytes& b) {
  std::uint64_t fields[2] = {};
  if (!pnm_numbers(b, 2, 2, fields) || fields[0] == 0 || fields[1] == 0) return damaged();
  return found(fields[0], fields[1]);
}

ImageHeader sun_raster(const Bytes& b) {
  if (!b.has(4, 8)) return damaged();
  return found(b.be(4, 4), b.be(8, 4));
}

// Radiance: text lines up to an empty one, then e.g. "-Y 480 +X 640".
ImageHeader hdr(const Bytes& b) {
  std::size_t pos = 0;
  bool blank_seen = false;
  std::string line;
  while (b.has(pos, 1) && pos < 65536) {
    const unsigned char c = b.at(pos++);
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (blank_seen) {
      char a[3] = {}, d[3] = {};
      unsigned long long first = 0, second = 0;
      if (std::sscanf(line.c_str(), "%2s %llu %2s %llu", a, &first, d, &second) != 4) return damaged();
      const bool y_first = a[1] == 'Y';
      return found(y_first ? second : first, y_first ? first : second);
    }
    if (line.empty()) blank_seen = true;
    line.clear();
  }
  return damaged();
}

ImageHeader j2k_codestream(const Bytes& b, std::size_t at) {
  // SIZ right after SOC: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz.
  if (!b.has(at, 4 + 2 + 2 + 16) || b.be(at + 2, 2) != 0xFF51) return damaged();
  const std::size_t siz = at + 4;
  const std::uint64_t x = b.be(siz + 4, 4), y = b.be(siz + 8, 4);
  const std::uint64_t x0 = b.be(siz + 12, 4), y0 = b.be(siz + 16, 4);
  if (x <= x0 || y <= y0) return damaged();
  return found(x - x0, y - y0);
}

ImageHeader jp2(const Bytes& b) {
  // Boxes: length (4), type (4); "jp2h" holds "ihdr": height, width.
  std::size_t pos = 12;
  std::size_t end = b.size();
  while (b.has(pos, 8) && pos < end) {
    std::uint64_t length = b.be(pos, 4);
    std::size_t header = 8;
    if (length == 1) {
      if (!b.has(pos, 16)) break;
      length = b.be(pos + 8, 8);
      header = 16;
    } else if (length == 0) {
      length = end - pos;
    }
    if (length < header) break;
    if (b.starts_with(pos + 4, "jp2h")) {
      end = std::min<std::size_t>(end, pos + length);
      pos += header;
      continue;
    }
    if (b.starts_with(pos + 4, "ihdr")) {
      if (!b.has(pos + header, 8)) break;
      return found(b.be(pos + header + 4, 4), b.be(pos + header, 4));
    }
    if (length > end - pos) break;
    pos += length;
  }
  return damaged();
}

}  // namespace

ImageHeader read_image_header(const unsigned char* data, std::size_t size) {
  const Bytes b(data, size);
  if (b.starts_with(0, "\xFF\xD8\xFF")) return jpeg(b);
  if (b.starts_with(0, "\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts_with(0, "BM")) return bmp(b);
  if (b.starts_with(0, "RIFF") && b.starts_with(8, "WEBP")) return webp(b);
  if (b.starts_with(0, std::string_view("II\x2a\x00", 4)) || b.starts_with(0, std::string_view("MM\x00\x2a", 4)) ||
      b.starts_with(0, std::string_view("II\x2b\x00", 4)) || b.starts_with(0, std::string_view("MM\x00\x2b", 4))) {
    return tiff(b);
  }
  if (b.has(0, 3) && b.at(0) == 'P' && std::isspace(b.at(2))) {
    const unsigned char kind = b.at(1);
    if (kind >= '1' && kind <= '6') return pnm(b);
    if (kind == '7') return pam(b);
    if (kind == 'F' || kind == 'f') return pnm(b);
  }
  if (b.starts_with(0, "\x59\xA6\x6A\x95")) return sun_raster(b);
  if (b.starts_with(0, "#?RGBE") || b.starts_with(0, "#?RADIANCE")) return hdr(b);
  if (b.starts_with(0, std::string_view("\x00\x00\x00\x0cjP  \r\n\x87\n", 12))) return jp2(b);
  if (b.starts_with(0, "\xFF\x4F\xFF\x51")) return j2k_codestream(b, 0);
  return {};
}

}  // namespace kelvadrin::detail
