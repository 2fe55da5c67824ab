#include "photo_files.h"

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace kelvadrin::testing {
namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) | (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}

void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void no_flush(png_structp) {}

}  // namespace

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

namespace {
std::string deflated(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}
}  // namespace

std::string png_iccp(const std::string& name, const std::string& icc) {
  return png_chunk("iCCP", name + std::string(2, '\0') + deflated(icc));
}

std::string png_ztxt(const std::string& keyword, const std::string& text) {
  return png_chunk("zTXt", keyword + std::string(2, '\0') + deflated(text));
}

std::string with_png_chunks(const std::string& png, const std::string& chunks) {
  return png.substr(0, 33) + chunks + png.substr(33);
}

std::vector<std::string> png_chunk_types(const std::string& png) {
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    types.push_back(png.substr(at + 4, 4));
    at += read_be32(png, at) + 12;
  }
  return types;
}

std::string png_chunks_of(const std::string& png, const std::string& type) {
  std::string found;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t whole = read_be32(png, at) + 12;
    if (png.compare(at + 4, 4, type) == 0) found += png.substr(at, whole);
    at += whole;
  }
  return found;
}

std::string make_png(const cv::Mat& image, const PngMaking& making) {
  const int channels = image.channels();
  cv::Mat pixels = image.clone();
  int colour_type = channels == 1 ? PNG_COLOR_TYPE_GRAY
                    : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                    : channels == 3 ? PNG_COLOR_TYPE_RGB
                                    : PNG_COLOR_TYPE_RGB_ALPHA;
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;
  if (making.palette) {
    // 216 colours, each with the alpha of its pixel's band (four levels).
    cv::Mat indices(image.size(), CV_8UC1);
    std::map<std::uint32_t, int> entries;
    for (int y = 0; y < image.rows; ++y) {
      for (int x = 0; x < image.cols; ++x) {
        const uchar* p = image.ptr<uchar>(y) + x * channels;
        const int b = (p[0] + 25) / 51, g = (p[1] + 25) / 51, r = (p[2] + 25) / 51;
        const int a = channels == 4 ? (p[3] + 42) / 85 : 3;
        const std::uint32_t key = static_cast<std::uint32_t>(((a * 6 + r) * 6 + g) * 6 + b);
        auto it = entries.find(key);
        if (it == entries.end()) {
          if (entries.size() == 256) throw std::runtime_error("more than 256 colours");
          it = entries.emplace(key, static_cast<int>(entries.size())).first;
          palette.push_back({static_cast<png_byte>(r * 51), static_cast<png_byte>(g * 51), static_cast<png_byte>(b * 51)});
          palette_alpha.push_back(static_cast<png_byte>(a * 85));
        }
        indices.at<uchar>(y, x) = static_cast<uchar>(it->second);
      }
    }
    pixels = indices;
    colour_type = PNG_COLOR_TYPE_PALETTE;
  } else if (making.bit_depth < 8) {
    const int levels = (1 << making.bit_depth) - 1;
    pixels.convertTo(pixels, CV_8U, levels / 255.0);
  }
  png_color_16 key{};
  if (making.keyed) {
    std::map<std::vector<int>, int> counts;
    for (int y = 0; y < pixels.rows; ++y) {
      for (int x = 0; x < pixels.cols; ++x) {
        std::vector<int> v;
        for (int c = 0; c < channels; ++c) {
          v.push_back(pixels.depth() == CV_16U ? pixels.ptr<std::uint16_t>(y)[x * channels + c]
                                                : pixels.ptr<uchar>(y)[x * channels + c]);
        }
        ++counts[v];
      }
    }
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (channels == 1) {
      key.gray = static_cast<png_uint_16>(most->first[0]);
    } else {
      key.blue = static_cast<png_uint_16>(most->first[0]);
      key.green = static_cast<png_uint_16>(most->first[1]);
      key.red = static_cast<png_uint_16>(most->first[2]);
    }
  }

  std::string out;
  // libpng's own error handling ends the test program on a failure here.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  {
    png_set_write_fn(png, &out, append, no_flush);
    const int depth = making.palette ? 8 : making.bit_depth;
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), depth,
                 colour_type, making.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (making.palette) {
      png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
      if (channels == 4) png_set_tRNS(png, info, palette_alpha.data(), static_cast<int>(palette_alpha.size()), nullptr);
    }
    if (making.keyed) png_set_tRNS(png, info, nullptr, 0, &key);
    png_write_info(png, info);
    if (depth < 8) png_set_packing(png);
    if (depth == 16) png_set_swap(png);
    if (!making.palette && channels >= 3) png_set_bgr(png);
    png_set_interlace_handling(png);
    std::vector<png_bytep> rows(static_cast<std::size_t>(pixels.rows));
    for (int y = 0; y < pixels.rows; ++y) rows[static_cast<std::size_t>(y)] = pixels.ptr(y);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string exif_block(int orientation) {
  // Big-endian TIFF: one directory of two entries (orientation, and an
  // ASCII text held at offset 38), then the text.
  const std::string text = "GPS 35.6581N 139.7414E";
  std::string tiff = std::string("MM\0*\0\0\0\x08", 8);
  tiff += std::string("\0\x02", 2);
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8) + static_cast<char>(0) + static_cast<char>(orientation) +
          std::string(2, '\0');
  tiff += std::string("\x01\x0e\0\x02", 4) + be32(static_cast<std::uint32_t>(text.size() + 1)) + be32(38);
  tiff += std::string(4, '\0');
  tiff += text + '\0';
  return tiff;
}

std::string icc_profile(const std::string& description, std::size_t size) {
  std::string icc(128, '\0');
  const std::string total = be32(static_cast<std::uint32_t>(std::max<std::size_t>(size, 128 + 4 + description.size())));
  icc.replace(0, 4, total);
  icc.replace(12, 4, "mntr");
  icc.replace(16, 4, "RGB ");
  icc.replace(20, 4, "XYZ ");
  icc.replace(36, 4, "acsp");
  icc += be32(0) + description;
  icc.resize(std::max(icc.size(), size), '\x5a');
  return icc;
}

}  // namespace kelvadrin::testing
