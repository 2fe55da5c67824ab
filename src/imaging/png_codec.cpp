#include "png_codec.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "exif_orientation.h"
#include "image_files.h"
#include "palette.h"
#include "photo_copy.h"
#include "region_effects.h"

namespace kelvadrin::detail {
namespace {

// libpng reports errors through a long jump: every call into it sits in a
// function that sets the jump point and holds no object with a destructor
// made after it.

struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void read_source(png_structp png, png_bytep out, png_size_t n) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (n > source->size - source->at) png_error(png, "cut short");
  std::memcpy(out, source->data + source->at, n);
  source->at += n;
}

void write_out(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uchar>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void flush_nothing(png_structp) {}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// The ancillary chunks libpng need not interpret: a copy takes its colour
// chunks from the file's bytes, and nothing else of them.
constexpr std::string_view skipped_chunks(
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt\0", 90);

struct Reading {
  Reading() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~Reading() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  png_structp png = nullptr;
  png_infop info = nullptr;
};

struct Writing {
  Writing() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~Writing() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  png_structp png = nullptr;
  png_infop info = nullptr;
};

// What the header says, and the pixels' form as read: one byte per sample
// below 8 bits, 16-bit samples in the machine's order, colour as BGR(A).
struct Layout {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0, channels = 0;
  int palette_size = 0;
  std::array<png_color, 256> palette{};
  int alpha_entries = 0;  // tRNS of a palette image
  std::array<png_byte, 256> palette_alpha{};
  bool keyed = false;  // tRNS of a grey or RGB image: one colour is transparent
  png_color_16 key{};
};

bool read_layout(Reading& r, Source& source, Layout& out, bool for_pixels) {
  if (r.png == nullptr || r.info == nullptr) return false;
  if (setjmp(png_jmpbuf(r.png)) != 0) return false;
  png_set_read_fn(r.png, &source, read_source);
  // The reader checks the pixel count itself, before anything is allocated:
  // a size past libpng's own limit is told as too large, not as damaged.
  png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, reinterpret_cast<png_const_bytep>(skipped_chunks.data()),
                              static_cast<int>(skipped_chunks.size() / 5));
  png_read_info(r.png, r.info);
  png_get_IHDR(r.png, r.info, &out.width, &out.height, &out.bit_depth, &out.colour_type, &out.interlace, nullptr,
               nullptr);
  if (!for_pixels) return true;
  png_colorp palette = nullptr;
  if (png_get_PLTE(r.png, r.info, &palette, &out.palette_size) != 0) {
    out.palette_size = std::clamp(out.palette_size, 0, 256);
    std::copy(palette, palette + out.palette_size, out.palette.begin());
  }
  png_bytep alpha = nullptr;
  png_color_16p key = nullptr;
  if (png_get_tRNS(r.png, r.info, &alpha, &out.alpha_entries, &key) != 0) {
    if (out.colour_type == PNG_COLOR_TYPE_PALETTE && alpha != nullptr) {
      out.alpha_entries = std::clamp(out.alpha_entries, 0, 256);
      std::copy(alpha, alpha + out.alpha_entries, out.palette_alpha.begin());
    } else if (key != nullptr) {
      out.keyed = true;
      out.key = *key;
    }
  }
  if (out.bit_depth < 8) png_set_packing(r.png);
  if (out.bit_depth == 16) png_set_swap(r.png);
  if ((out.colour_type & PNG_COLOR_MASK_COLOR) != 0 && out.colour_type != PNG_COLOR_TYPE_PALETTE) png_set_bgr(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  out.channels = png_get_channels(r.png, r.info);
  return true;
}

// The rows, then the end of the file, as OpenCV reads them: a file whose end
// cannot be read is not read at all.
bool read_rows(Reading& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png)) != 0) return false;
  png_read_image(r.png, rows);
  png_read_end(r.png, nullptr);
  return true;
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// What the copy takes from the file's chunk list, and what refuses it.
struct Chunks {
  std::string colour;  // whole chunks, length to CRC
  int orientation = 1;
  bool animated = false;
};

Chunks walk_chunks(const unsigned char* data, std::size_t size) {
  static constexpr std::array<const char*, 8> colour_types = {"iCCP", "sRGB", "gAMA", "cHRM",
                                                              "sBIT", "cICP", "mDCv", "cLLi"};
  Chunks found;
  bool exif_seen = false;
  bool image_data = false;
  for (std::size_t at = 8; at + 12 <= size;) {
    const std::uint32_t length = be32(data + at);
    if (length > size - at - 12) break;
    const char* type = reinterpret_cast<const char*>(data + at + 4);
    const std::size_t whole = std::size_t{length} + 12;
    if (std::memcmp(type, "IDAT", 4) == 0) image_data = true;
    if (std::memcmp(type, "IEND", 4) == 0) break;
    if (!image_data && std::memcmp(type, "acTL", 4) == 0) found.animated = true;
    if (!image_data && std::any_of(colour_types.begin(), colour_types.end(),
                                   [&](const char* t) { return std::memcmp(type, t, 4) == 0; })) {
      found.colour.append(reinterpret_cast<const char*>(data + at), whole);
    }
    // The first eXIf that libpng would take (its checksum right), before the
    // image data: viewers take none after it.
    if (!exif_seen && !image_data && std::memcmp(type, "eXIf", 4) == 0) {
      exif_seen = true;
      const auto crc = crc32(crc32(0, nullptr, 0), data + at + 4, length + 4);
      if (crc == be32(data + at + 8 + length)) found.orientation = exif_orientation(data + at + 8, length);
    }
    at += whole;
  }
  return found;
}

std::vector<cv::Vec3b> palette_of(const Layout& layout) {
  std::vector<cv::Vec3b> bgr;
  for (int i = 0; i < layout.palette_size; ++i) {
    const png_color& c = layout.palette[static_cast<std::size_t>(i)];
    bgr.emplace_back(c.blue, c.green, c.red);
  }
  return bgr;
}

// Every index's colour and alpha; those past the tRNS entries are opaque,
// those past the palette black.
std::array<cv::Vec4b, 256> entries_of(const Layout& layout) {
  std::array<cv::Vec4b, 256> entries;
  entries.fill(cv::Vec4b(0, 0, 0, 255));
  const std::vector<cv::Vec3b> palette = palette_of(layout);
  for (std::size_t i = 0; i < palette.size(); ++i) {
    entries[i] = cv::Vec4b(palette[i][0], palette[i][1], palette[i][2], 255);
  }
  for (int i = 0; i < layout.alpha_entries; ++i) {
    entries[static_cast<std::size_t>(i)][3] = layout.palette_alpha[static_cast<std::size_t>(i)];
  }
  return entries;
}

class PngCopy final : public PhotoCopy {
 public:
  PngCopy(const Layout& layout, cv::Mat pixels, Chunks chunks)
      : layout_(layout), pixels_(std::move(pixels)), entries_(entries_of(layout)),
        nearest_(std::vector<cv::Vec4b>(entries_.begin(), entries_.begin() + layout.palette_size)) {
    colour_chunks_ = std::move(chunks.colour);
    for (int i = 0; i < layout_.palette_size; ++i) clear_entries_ = clear_entries_ || entries_[static_cast<std::size_t>(i)][3] < 255;
    make_view();
  }

  const cv::Mat& view() const override { return view_; }

  void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) override {
    const cv::Rect whole(0, 0, pixels_.cols, pixels_.rows);
    if (clear_entries_ || layout_.keyed) {
      // The transparency is hidden with the colour, each box on what the one
      // before left: a face can show in which pixels are clear.
      for (const Box& b : boxes) {
        const cv::Rect r = cv::Rect(b.x, b.y, b.w, b.h) & whole;
        if (r.empty()) continue;
        if (clear_entries_) {
          hide_in_palette(r, strength, effect);
        } else {
          hide_keyed(r, strength, effect);
        }
      }
    } else if (indexed()) {
      for (const Box& b : boxes) process_roi(view_, b.x, b.y, b.w, b.h, strength, effect);
      for (const Box& b : boxes) {
        const cv::Rect r = cv::Rect(b.x, b.y, b.w, b.h) & whole;
        if (!r.empty()) back_to_indices(r);
      }
    } else {
      for (const Box& b : boxes) process_roi(pixels_, b.x, b.y, b.w, b.h, strength, effect);
    }
  }

  bool encode(const std::filesystem::path&, std::vector<uchar>& encoded, std::string* reason) override {
    return guarded_encoding(reason, [&] {
      encoded.clear();
      std::vector<png_bytep> rows(static_cast<std::size_t>(pixels_.rows));
      for (int y = 0; y < pixels_.rows; ++y) rows[static_cast<std::size_t>(y)] = pixels_.ptr(y);
      Writing w;
      if (!write_png(w, rows.data(), encoded) || encoded.size() < 33) {
        if (reason != nullptr) *reason = "画像を符号化できません";
        return false;
      }
      // The colour chunks go where the file had them: after the header,
      // before the palette and the image data.
      encoded.insert(encoded.begin() + 33, colour_chunks_.begin(), colour_chunks_.end());
      return true;
    });
  }

 private:
  bool indexed() const { return layout_.colour_type == PNG_COLOR_TYPE_PALETTE || layout_.bit_depth < 8; }

  // The picture as OpenCV reads it: 8-bit BGR, grey replicated, alpha dropped,
  // 16 bits cut to their high byte, low bit depths scaled to 8 bits.
  void make_view() {
    if (layout_.colour_type == PNG_COLOR_TYPE_PALETTE) {
      view_.create(pixels_.size(), CV_8UC3);
      for (int y = 0; y < pixels_.rows; ++y) {
        const uchar* in = pixels_.ptr<uchar>(y);
        auto* out = view_.ptr<cv::Vec3b>(y);
        for (int x = 0; x < pixels_.cols; ++x) out[x] = bgr_of(in[x]);
      }
      return;
    }
    cv::Mat eight;
    if (pixels_.depth() == CV_16U) {
      eight = high_eight_bits(pixels_, 16);
    } else if (layout_.bit_depth < 8) {
      // Into new pixels: the samples stay levels.
      pixels_.convertTo(eight, CV_8U, 255 / ((1 << layout_.bit_depth) - 1));
    } else {
      eight = pixels_;
    }
    view_ = detector_view(eight);
  }

  cv::Vec3b bgr_of(uchar index) const {
    const cv::Vec4b& e = entries_[index];
    return {e[0], e[1], e[2]};
  }

  // The hidden view's pixels in `r` back into palette indices or grey levels.
  void back_to_indices(const cv::Rect& r) {
    if (layout_.colour_type != PNG_COLOR_TYPE_PALETTE) {
      const int levels = (1 << layout_.bit_depth) - 1;
      for (int y = r.y; y < r.br().y; ++y) {
        const auto* in = view_.ptr<cv::Vec3b>(y);
        uchar* out = pixels_.ptr<uchar>(y);
        for (int x = r.x; x < r.br().x; ++x) out[x] = static_cast<uchar>((in[x][0] * levels + 127) / 255);
      }
      return;
    }
    for (int y = r.y; y < r.br().y; ++y) {
      const auto* in = view_.ptr<cv::Vec3b>(y);
      uchar* out = pixels_.ptr<uchar>(y);
      for (int x = r.x; x < r.br().x; ++x) out[x] = nearest_(cv::Vec4b(in[x][0], in[x][1], in[x][2], 255), out[x]);
    }
  }

  // A palette with clear entries: the region's colours and alphas hidden
  // together, and each pixel the entry nearest to what they became.
  void hide_in_palette(const cv::Rect& r, int strength, std::string_view effect) {
    cv::Mat bgra(r.size(), CV_8UC4);
    for (int y = 0; y < r.height; ++y) {
      const uchar* in = pixels_.ptr<uchar>(r.y + y) + r.x;
      auto* out = bgra.ptr<cv::Vec4b>(y);
      for (int x = 0; x < r.width; ++x) out[x] = entries_[in[x]];
    }
    process_roi(bgra, 0, 0, r.width, r.height, strength, effect);
    for (int y = 0; y < r.height; ++y) {
      const auto* in = bgra.ptr<cv::Vec4b>(y);
      uchar* out = pixels_.ptr<uchar>(r.y + y) + r.x;
      auto* shown = view_.ptr<cv::Vec3b>(r.y + y) + r.x;
      for (int x = 0; x < r.width; ++x) {
        out[x] = nearest_(in[x], out[x]);
        shown[x] = bgr_of(out[x]);
      }
    }
  }

  // A grey or colour picture with one transparent colour: the region hidden
  // with that colour as alpha 0 and the rest opaque; a hidden pixel less
  // than half opaque becomes the transparent colour, any other is opaque and
  // moved one level off it should it have come out as that colour.
  template <typename T>
  void hide_keyed_samples(const cv::Rect& r, int strength, std::string_view effect) {
    const int channels = pixels_.channels();
    const bool low = layout_.bit_depth < 8;
    const int levels = low ? (1 << layout_.bit_depth) - 1 : 0;
    const double opaque = sizeof(T) == 2 ? 65535.0 : 255.0;
    const cv::Mat keyed = key_mask(pixels_(r));
    cv::Mat with_alpha(r.size(), CV_MAKETYPE(pixels_.depth(), channels + 1));
    for (int y = 0; y < r.height; ++y) {
      const T* in = pixels_.ptr<T>(r.y + y) + static_cast<std::ptrdiff_t>(r.x) * channels;
      T* out = with_alpha.ptr<T>(y);
      for (int x = 0; x < r.width; ++x, in += channels, out += channels + 1) {
        for (int c = 0; c < channels; ++c) out[c] = low ? static_cast<T>(in[c] * 255 / levels) : in[c];
        out[channels] = keyed.at<uchar>(y, x) != 0 ? T{0} : static_cast<T>(opaque);
      }
    }
    process_roi(with_alpha, 0, 0, r.width, r.height, strength, effect);
    const int key0 = channels == 1 ? layout_.key.gray : layout_.key.blue;
    for (int y = 0; y < r.height; ++y) {
      const T* in = with_alpha.ptr<T>(y);
      T* out = pixels_.ptr<T>(r.y + y) + static_cast<std::ptrdiff_t>(r.x) * channels;
      for (int x = 0; x < r.width; ++x, in += channels + 1, out += channels) {
        if (in[channels] < (opaque + 1) / 2) {
          set_key(out);
          continue;
        }
        for (int c = 0; c < channels; ++c) out[c] = low ? static_cast<T>((in[c] * levels + 127) / 255) : in[c];
        if (is_key(out)) out[0] = static_cast<T>(key0 > 0 ? key0 - 1 : 1);
      }
    }
  }

  void hide_keyed(const cv::Rect& r, int strength, std::string_view effect) {
    if (pixels_.depth() == CV_16U) {
      hide_keyed_samples<std::uint16_t>(r, strength, effect);
    } else {
      hide_keyed_samples<uchar>(r, strength, effect);
    }
  }

  // Pixels of `region` that are the transparent colour.
  cv::Mat key_mask(const cv::Mat& region) const {
    cv::Mat mask;
    if (region.channels() == 1) {
      cv::compare(region, layout_.key.gray, mask, cv::CMP_EQ);
    } else {
      const cv::Scalar key(layout_.key.blue, layout_.key.green, layout_.key.red);
      cv::inRange(region, key, key, mask);
    }
    return mask;
  }

  template <typename T>
  bool is_key(const T* p) const {
    if (pixels_.channels() == 1) return p[0] == layout_.key.gray;
    return p[0] == layout_.key.blue && p[1] == layout_.key.green && p[2] == layout_.key.red;
  }

  template <typename T>
  void set_key(T* p) const {
    if (pixels_.channels() == 1) {
      p[0] = static_cast<T>(layout_.key.gray);
    } else {
      p[0] = static_cast<T>(layout_.key.blue);
      p[1] = static_cast<T>(layout_.key.green);
      p[2] = static_cast<T>(layout_.key.red);
    }
  }

  // As OpenCV writes a PNG by default (sub filter, fastest compression, run
  // lengths), so that an 8-bit colour PNG gives the very bytes it gave. A
  // palette or one of fewer bits gets libpng's own defaults (no filter, zlib's
  // usual level): a filter mixes indices and packed samples, and run lengths
  // alone made such copies up to 1.7 times their original's size.
  bool write_png(Writing& w, png_bytepp rows, std::vector<uchar>& out) const {
    if (w.png == nullptr || w.info == nullptr) return false;
    if (setjmp(png_jmpbuf(w.png)) != 0) return false;
    png_set_write_fn(w.png, &out, write_out, flush_nothing);
    if (!indexed()) {
      png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
      png_set_compression_level(w.png, Z_BEST_SPEED);
      png_set_compression_strategy(w.png, Z_RLE);
    }
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(pixels_.cols), static_cast<png_uint_32>(pixels_.rows),
                 layout_.bit_depth, layout_.colour_type, layout_.interlace, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (layout_.palette_size > 0) {
      png_set_PLTE(w.png, w.info, layout_.palette.data(), layout_.palette_size);
    }
    if (layout_.alpha_entries > 0 && layout_.colour_type == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(w.png, w.info, layout_.palette_alpha.data(), layout_.alpha_entries, nullptr);
    } else if (layout_.keyed) {
      png_color_16 key = layout_.key;
      png_set_tRNS(w.png, w.info, nullptr, 0, &key);
    }
    png_write_info(w.png, w.info);
    if (layout_.bit_depth < 8) png_set_packing(w.png);
    if (layout_.bit_depth == 16) png_set_swap(w.png);
    if ((layout_.colour_type & PNG_COLOR_MASK_COLOR) != 0 && layout_.colour_type != PNG_COLOR_TYPE_PALETTE) {
      png_set_bgr(w.png);
    }
    png_set_interlace_handling(w.png);
    png_write_image(w.png, rows);
    png_write_end(w.png, nullptr);
    return true;
  }

  Layout layout_;
  cv::Mat pixels_;  // as stored (upright), one sample per byte below 8 bits
  cv::Mat view_;
  std::string colour_chunks_;
  std::array<cv::Vec4b, 256> entries_;  // each index's colour and alpha
  NearestEntry nearest_;
  bool clear_entries_ = false;  // some palette entry is not opaque
};

}  // namespace

PngHeader png_header(const unsigned char* data, std::size_t size) {
  PngHeader header;
  Reading r;
  Source source{data, size, 0};
  Layout layout;
  if (!read_layout(r, source, layout, false)) return header;
  header.valid = true;
  header.size = cv::Size(static_cast<int>(std::min<png_uint_32>(layout.width, (1u << 20) + 1)),
                         static_cast<int>(std::min<png_uint_32>(layout.height, (1u << 20) + 1)));
  return header;
}

int png_orientation(const unsigned char* data, std::size_t size) { return walk_chunks(data, size).orientation; }

std::unique_ptr<PhotoCopy> read_png_copy(ImageReader& reader, std::string* reason) {
  auto refuse = [&](const char* why) -> std::unique_ptr<PhotoCopy> {
    if (reason != nullptr) *reason = why;
    return nullptr;
  };
  const std::vector<uchar>& bytes = reader.bytes();
  const PngHeader header = png_header(bytes.data(), bytes.size());
  if (!header.valid) return refuse(unreadable_reason);
  if (!reader.size_allowed(header.size, reason)) return nullptr;
  Chunks chunks = walk_chunks(bytes.data(), bytes.size());
  Reading r;
  Source source{bytes.data(), bytes.size(), 0};
  Layout layout;
  if (!read_layout(r, source, layout, true)) return refuse(unreadable_reason);
  const cv::Size stored = header.size;
  // Another frame would be left out of the copy, faces and all.
  if (chunks.animated) return refuse("アニメーション PNG には対応していません");
  if (layout.channels < 1 || layout.channels > 4) return refuse(unreadable_reason);
  cv::Mat pixels;
  pixels.allocator = reader.pixel_allocator();
  pixels.create(stored, CV_MAKETYPE(layout.bit_depth == 16 ? CV_16U : CV_8U, layout.channels));
  std::vector<png_bytep> rows(static_cast<std::size_t>(stored.height));
  for (int y = 0; y < stored.height; ++y) rows[static_cast<std::size_t>(y)] = pixels.ptr(y);
  if (!read_rows(r, rows.data())) return refuse(unreadable_reason);
  if (chunks.orientation != 1) pixels = turned_upright(pixels, chunks.orientation);
  return std::make_unique<PngCopy>(layout, std::move(pixels), std::move(chunks));
}

}  // namespace kelvadrin::detail
