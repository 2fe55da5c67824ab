#include "image_header.h"

#include "jpeg_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "png_codec.h"
#include "webp_codec.h"

namespace kelvadrin::detail {
namespace {

// Reads of a byte buffer that cannot leave it: every read says whether the
// bytes were there, so a caller cannot forget to ask first.
class Bytes {
 public:
  Bytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const { return size_; }
  bool has(std::size_t offset, std::size_t n) const { return offset <= size_ && n <= size_ - offset; }
  bool starts_with(std::size_t offset, std::string_view text) const {
    return has(offset, text.size()) && std::memcmp(data_ + offset, text.data(), text.size()) == 0;
  }
  // Big- or little-endian unsigned number of n bytes (1 to 8).
  std::optional<std::uint64_t> be(std::size_t offset, int n) const {
    if (n < 1 || n > 8 || !has(offset, static_cast<std::size_t>(n))) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | data_[offset + static_cast<std::size_t>(i)];
    return v;
  }
  std::optional<std::uint64_t> le(std::size_t offset, int n) const {
    if (n < 1 || n > 8 || !has(offset, static_cast<std::size_t>(n))) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | data_[offset + static_cast<std::size_t>(i)];
    return v;
  }
  std::optional<unsigned char> at(std::size_t offset) const {
    if (!has(offset, 1)) return std::nullopt;
    return data_[offset];
  }

 private:
  const unsigned char* data_;
  std::size_t size_;
};

// offset + n, or nothing when it does not fit a size_t.
std::optional<std::size_t> add(std::uint64_t offset, std::uint64_t n) {
  if (offset > std::numeric_limits<std::size_t>::max() - n) return std::nullopt;
  return static_cast<std::size_t>(offset + n);
}

// Sizes above OpenCV's own limit of 2^20 per side are kept as that limit plus
// one, so that they count as too large without overflowing an int.
int side(std::uint64_t v) { return v > (1u << 20) ? (1 << 20) + 1 : static_cast<int>(v); }

ImageHeader found(std::uint64_t width, std::uint64_t height) {
  ImageHeader header;
  header.known = true;
  header.size = cv::Size(side(width), side(height));
  return header;
}
ImageHeader damaged() {
  ImageHeader header;
  header.known = true;
  return header;
}

// libpng's own read of the header.
ImageHeader png(const unsigned char* data, std::size_t size) {
  const PngHeader header = png_header(data, size);
  return header.valid ? found(static_cast<std::uint64_t>(header.size.width), static_cast<std::uint64_t>(header.size.height))
                      : damaged();
}

ImageHeader bmp(const Bytes& b) {
  const auto header = b.le(14, 4);
  if (!header) return damaged();
  if (*header == 12) {
    const auto width = b.le(18, 2), height = b.le(20, 2);
    if (!width || !height) return damaged();
    return found(*width, *height);
  }
  const auto width_field = b.le(18, 4), height_field = b.le(22, 4);
  if (!width_field || !height_field) return damaged();
  const auto width = static_cast<std::int32_t>(*width_field);
  const auto height = static_cast<std::int32_t>(*height_field);  // negative: rows stored top-down
  if (width <= 0 || height == 0) return damaged();
  return found(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(std::llabs(height)));
}

// libwebp's own read of the header. An animation is refused: OpenCV would
// take none of its frames.
ImageHeader webp(const unsigned char* data, std::size_t size) {
  const WebpHeader header = webp_header(data, size);
  if (!header.valid) return damaged();
  ImageHeader result = found(static_cast<std::uint64_t>(header.size.width), static_cast<std::uint64_t>(header.size.height));
  if (header.animated) result.refusal = animated_webp_reason;
  return result;
}

// The first image file directory's ImageWidth and ImageLength, read only from
// entries that lie wholly inside the buffer.
ImageHeader tiff(const Bytes& b) {
  const bool little = b.starts_with(0, "II");
  auto num = [&](std::size_t offset, int n) { return little ? b.le(offset, n) : b.be(offset, n); };
  const auto version = num(2, 2);
  if (!version) return damaged();
  const bool big_tiff = *version == 43;
  const int offset_bytes = big_tiff ? 8 : 4;
  const int count_bytes = big_tiff ? 8 : 2;
  const std::size_t entry_bytes = big_tiff ? 20 : 12;
  const std::size_t value_offset = big_tiff ? 12 : 8;
  const std::size_t value_bytes = big_tiff ? 8 : 4;
  const auto ifd = num(big_tiff ? 8 : 4, offset_bytes);
  if (!ifd || *ifd > b.size()) return damaged();
  const auto entries = num(static_cast<std::size_t>(*ifd), count_bytes);
  const auto first_entry = add(*ifd, static_cast<std::uint64_t>(count_bytes));
  if (!entries || !first_entry) return damaged();
  std::uint64_t width = 0, height = 0;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    const auto at = add(*first_entry, i * entry_bytes);
    if (!at || !b.has(*at, entry_bytes)) return damaged();
    const auto tag = num(*at, 2);
    const auto type = num(*at + 2, 2);
    if (!tag || !type) return damaged();
    if (*tag != 256 && *tag != 257) continue;
    // The value sits in the entry itself when it fits there.
    std::optional<std::uint64_t> value;
    if (*type == 3) value = num(*at + value_offset, 2);                             // SHORT
    else if (*type == 4) value = num(*at + value_offset, 4);                        // LONG
    else if (*type == 16 && value_bytes == 8) value = num(*at + value_offset, 8);   // LONG8
    if (!value) continue;
    (*tag == 256 ? width : height) = *value;
  }
  if (width == 0 || height == 0) return damaged();
  return found(width, height);
}

// The whitespace-separated fields of a Netpbm header, comments skipped.
// OpenCV's reader of P1 to P6 swallows the character after each number, so a
// comment right after one is read as the next number (`after_number`); its
// PFM reader takes the digits that begin each whitespace-separated word.
enum class PnmReading { comments_skipped, after_number, words };

bool pnm_numbers(const Bytes& b, std::size_t pos, int wanted, std::uint64_t* out, PnmReading reading) {
  auto is = [&](std::size_t at, int (*test)(int)) {
    const auto c = b.at(at);
    return c && test(*c) != 0;
  };
  for (int n = 0; n < wanted; ++n) {
    for (;;) {
      while (is(pos, std::isspace)) ++pos;
      if (const auto c = b.at(pos); reading != PnmReading::words && c && *c == '#') {
        for (auto d = b.at(pos); d && *d != '\n' && *d != '\r'; d = b.at(++pos)) {
        }
        continue;
      }
      break;
    }
    if (!is(pos, std::isdigit)) return false;
    std::uint64_t v = 0;
    for (auto d = b.at(pos); d && std::isdigit(*d); d = b.at(++pos)) {
      v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(*d - '0'), std::uint64_t{1} << 40);
    }
    if (reading == PnmReading::after_number && b.at(pos)) ++pos;
    if (reading == PnmReading::words) {
      while (b.at(pos) && !is(pos, std::isspace)) ++pos;
    }
    out[n] = v;
  }
  return true;
}

// The header's text lines, up to `limit` bytes from `pos`; `line` is called with
// each and returns false to stop.
template <typename F>
void text_lines(const Bytes& b, std::size_t pos, std::size_t limit, F&& line) {
  std::string text;
  for (auto c = b.at(pos); c && pos < limit; c = b.at(++pos)) {
    if (*c != '\n') {
      text.push_back(static_cast<char>(*c));
      continue;
    }
    if (!line(text)) return;
    text.clear();
  }
}

ImageHeader pam(const Bytes& b) {
  std::uint64_t width = 0, height = 0;
  text_lines(b, 3, 4096, [&](const std::string& line) {
    if (line.rfind("WIDTH", 0) == 0) width = std::strtoull(line.c_str() + 5, nullptr, 10);
    if (line.rfind("HEIGHT", 0) == 0) height = std::strtoull(line.c_str() + 6, nullptr, 10);
    return line.rfind("ENDHDR", 0) != 0;
  });
  if (width == 0 || height == 0) return damaged();
  return found(width, height);
}

// The size of P1 to P6 or PFM: the largest that any reading of the header
// gives (found by fuzzing: "555#552418" is 555 wide and 552418 high to
// OpenCV), so that the decoder never allocates more than was checked.
ImageHeader pnm(const Bytes& b) {
  std::uint64_t width = 0, height = 0;
  for (const PnmReading reading : {PnmReading::comments_skipped, PnmReading::after_number, PnmReading::words}) {
    std::uint64_t fields[2] = {};
    if (!pnm_numbers(b, 2, 2, fields, reading)) continue;
    width = std::max(width, fields[0]);
    height = std::max(height, fields[1]);
  }
  if (width == 0 || height == 0) return damaged();
  return found(width, height);
}

ImageHeader sun_raster(const Bytes& b) {
  const auto width = b.be(4, 4), height = b.be(8, 4);
  if (!width || !height) return damaged();
  return found(*width, *height);
}

// Radiance: text lines up to an empty one, then e.g. "-Y 480 +X 640".
ImageHeader hdr(const Bytes& b) {
  bool blank_seen = false;
  ImageHeader result = damaged();
  text_lines(b, 0, 65536, [&](const std::string& line) {
    if (!blank_seen) {
      blank_seen = line.empty();
      return true;
    }
    char a[3] = {}, d[3] = {};
    unsigned long long first = 0, second = 0;
    if (std::sscanf(line.c_str(), "%2s %llu %2s %llu", a, &first, d, &second) == 4) {
      const bool y_first = a[1] == 'Y';
      result = found(y_first ? second : first, y_first ? first : second);
    }
    return false;
  });
  return result;
}

ImageHeader j2k_codestream(const Bytes& b, std::size_t at) {
  // SIZ right after SOC: Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz.
  const auto siz_marker = b.be(at + 2, 2);
  const std::size_t siz = at + 4;
  const auto x = b.be(siz + 4, 4), y = b.be(siz + 8, 4);
  const auto x0 = b.be(siz + 12, 4), y0 = b.be(siz + 16, 4);
  if (!siz_marker || *siz_marker != 0xFF51 || !x || !y || !x0 || !y0 || *x <= *x0 || *y <= *y0) return damaged();
  return found(*x - *x0, *y - *y0);
}

ImageHeader jp2(const Bytes& b) {
  // Boxes: length (4), type (4); "jp2h" holds "ihdr": height, width.
  std::size_t pos = 12;
  std::size_t end = b.size();
  while (pos < end) {
    auto length = b.be(pos, 4);
    if (!length) break;
    std::size_t header = 8;
    if (*length == 1) {
      length = b.be(pos + 8, 8);
      if (!length) break;
      header = 16;
    } else if (*length == 0) {
      length = end - pos;
    }
    if (*length < header) break;
    if (b.starts_with(pos + 4, "jp2h")) {
      end = std::min<std::uint64_t>(end, pos + std::min<std::uint64_t>(*length, end - pos));
      pos += header;
      continue;
    }
    if (b.starts_with(pos + 4, "ihdr")) {
      const auto height = b.be(pos + header, 4), width = b.be(pos + header + 4, 4);
      if (!height || !width) break;
      return found(*width, *height);
    }
    if (*length > end - pos) break;
    pos += static_cast<std::size_t>(*length);
  }
  return damaged();
}

ImageHeader tagged(ImageHeader header, ImageFormat format) {
  header.format = format;
  return header;
}

}  // namespace

ImageHeader read_image_header(const unsigned char* data, std::size_t size) {
  const Bytes b(data, size);
  if (looks_like_jpeg(data, size)) {
    const JpegHeader jpeg = jpeg_header(data, size);
    return tagged(jpeg.readable ? found(jpeg.size.width, jpeg.size.height) : damaged(), ImageFormat::jpeg);
  }
  if (b.starts_with(0, "\x89PNG\r\n\x1a\n")) return tagged(png(data, size), ImageFormat::png);
  if (b.starts_with(0, "BM")) return tagged(bmp(b), ImageFormat::bmp);
  if (b.starts_with(0, "RIFF") && b.starts_with(8, "WEBP")) return tagged(webp(data, size), ImageFormat::webp);
  if (b.starts_with(0, std::string_view("II\x2a\x00", 4)) || b.starts_with(0, std::string_view("MM\x00\x2a", 4)) ||
      b.starts_with(0, std::string_view("II\x2b\x00", 4)) || b.starts_with(0, std::string_view("MM\x00\x2b", 4))) {
    return tagged(tiff(b), ImageFormat::tiff);
  }
  const auto p0 = b.at(0), p1 = b.at(1), p2 = b.at(2);
  if (p0 && p1 && p2 && *p0 == 'P' && std::isspace(*p2)) {
    const unsigned char kind = *p1;
    if (kind >= '1' && kind <= '6') return tagged(pnm(b), ImageFormat::netpbm);
    if (kind == '7') return tagged(pam(b), ImageFormat::netpbm);
    if (kind == 'F' || kind == 'f') return tagged(pnm(b), ImageFormat::netpbm);
  }
  if (b.starts_with(0, "\x59\xA6\x6A\x95")) return tagged(sun_raster(b), ImageFormat::sun_raster);
  if (b.starts_with(0, "#?RGBE") || b.starts_with(0, "#?RADIANCE")) return tagged(hdr(b), ImageFormat::radiance);
  // OpenCV hands a file with "DICM" at byte 128 to its DICOM decoder before
  // its JPEG 2000 one (a JPEG 2000 header of 16 x 16 hid a DICOM one of
  // 30000 x 30000): not a format read here.
  if (b.starts_with(128, "DICM")) return {};
  if (b.starts_with(0, std::string_view("\x00\x00\x00\x0cjP  \r\n\x87\n", 12))) return tagged(jp2(b), ImageFormat::jpeg2000);
  if (b.starts_with(0, "\xFF\x4F\xFF\x51")) return tagged(j2k_codestream(b, 0), ImageFormat::jpeg2000);
  return {};
}

}  // namespace kelvadrin::detail
