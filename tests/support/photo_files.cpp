/*
 * Builds PNG, WebP and BMP files in memory from OpenCV pictures, and reads PNG chunks and WebP
 * contents back. PNG pictures go through libpng, while the chunk helpers work on the finished
 * bytes, so odd or extra chunks can be put into a file afterwards. WebP is encoded first and then
 * reopened as a container to take a profile, Exif and XMP. BMP, the Exif block and the ICC profile
 * are put together byte by byte, with offsets that have to agree with the order of writing. A
 * std::string serves as a byte buffer throughout and may hold zeros; numbers are big-endian except
 * in BMP.
 */
#include "photo_files.h"

#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>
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
// The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the higher
// ones. The caller makes sure that four bytes are there.
std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) | (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}

// libpng's write callback; the io pointer is the output string given to png_set_write_fn.
void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Nothing is buffered, but the function is needed: with a null one libpng falls back to its own
// flush, which takes the io pointer for a FILE*.
void no_flush(png_structp) {}

}  // namespace

// The checksum covers type and data but not the length, and the length counts the data alone. The
// type must be four characters; a chunk without data is 12 bytes.
std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

namespace {
std::string deflated(const std::string& data) {
  // compressBound gives the worst case, compress sets size to what it used, and the resize below
  // cuts the string to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}
}  // namespace

std::string png_iccp(const std::string& name, const std::string& icc) {
  // The two zeros are different things: the first ends the name, the second is the compression
  // method, 0 for zlib's deflate. zTXt below is laid out in the same way.
  return png_chunk("iCCP", name + std::string(2, '\0') + deflated(icc));
}

std::string png_ztxt(const std::string& keyword, const std::string& text) {
  return png_chunk("zTXt", keyword + std::string(2, '\0') + deflated(text));
}

// 33 is the 8-byte signature and the IHDR chunk, 12 + 13 bytes. The new chunks thus come before
// the palette and the picture data, where iCCP has to be. A string shorter than 33 bytes makes
// substr throw.
std::string with_png_chunks(const std::string& png, const std::string& chunks) {
  return png.substr(0, 33) + chunks + png.substr(33);
}

std::vector<std::string> png_chunk_types(const std::string& png) {
  std::vector<std::string> types;
  // Starts behind the signature and steps by the data length plus 12 for length, type and
  // checksum: IHDR at 8 has 13 bytes of data, so the next chunk is at 33. The walk stops when
  // fewer than 12 bytes are left.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    types.push_back(png.substr(at + 4, 4));
    at += read_be32(png, at) + 12;
  }
  return types;
}

// Returns the chunks whole, with length and checksum, in file order, so the result can go straight
// into with_png_chunks. It is empty when there is no such chunk.
std::string png_chunks_of(const std::string& png, const std::string& type) {
  std::string found;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t whole = read_be32(png, at) + 12;
    if (png.compare(at + 4, 4, type) == 0) found += png.substr(at, whole);
    at += whole;
  }
  return found;
}

// Works out the samples as the file will hold them (palette indices, a lower depth or the picture
// as it is), then the transparent colour, and then lets libpng write. A bit_depth of 16 expects a
// CV_16U picture, and a depth below 8 a grey one.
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
        // Rounds to the nearest of six steps of 51: 130 gives 155 / 51 = 3, which stands for 153.
        // The palette needs 8-bit input of three or four channels.
        const int b = (p[0] + 25) / 51, g = (p[1] + 25) / 51, r = (p[2] + 25) / 51;
        // Four steps of 85: an alpha of 200 gives 242 / 85 = 2, which stands for 170. Without an
        // alpha channel the step is 3, opaque.
        const int a = channels == 4 ? (p[3] + 42) / 85 : 3;
        // One number per combination, in base 6. With four alphas there can be 4 * 216 = 864 of
        // them, more than a palette holds, hence the check below.
        const std::uint32_t key = static_cast<std::uint32_t>(((a * 6 + r) * 6 + g) * 6 + b);
        auto it = entries.find(key);
        if (it == entries.end()) {
          if (entries.size() == 256) throw std::runtime_error("more than 256 colours");
          // The size is taken before the insertion, so the index is the place the colour gets in
          // palette and palette_alpha, which grow together with entries.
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
    // Scales 0..255 to the values of the depth, rounding to the nearest: at 4 bits, 200 becomes
    // 200 * 15 / 255 = 12. The samples still take a byte apiece until libpng packs them.
    const int levels = (1 << making.bit_depth) - 1;
    pixels.convertTo(pixels, CV_8U, levels / 255.0);
  }
  png_color_16 key{};
  if (making.keyed) {
    // Counts the colours after the scaling above, since the transparent colour must be given at
    // the file's own depth. Keying is for one or three channels: PNG allows no tRNS chunk beside
    // an alpha channel.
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
    // The commonest colour becomes the transparent one. On a tie max_element keeps the first, and
    // the map is sorted, so the result does not depend on where the pixels lie.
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
    // Palette indices are written as whole bytes, whatever bit_depth says.
    const int depth = making.palette ? 8 : making.bit_depth;
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), depth,
                 colour_type, making.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (making.palette) {
      png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
      // Without an alpha channel the entries are 3 * 85 = 255, opaque, and the chunk is left out.
      if (channels == 4) png_set_tRNS(png, info, palette_alpha.data(), static_cast<int>(palette_alpha.size()), nullptr);
    }
    if (making.keyed) png_set_tRNS(png, info, nullptr, 0, &key);
    // The row transformations below follow the header, as libpng's order of writing asks.
    png_write_info(png, info);
    // Takes one sample per byte and packs them to the depth of the file.
    if (depth < 8) png_set_packing(png);
    // PNG keeps 16-bit samples big-endian, while the picture has them in the order of a
    // little-endian machine.
    if (depth == 16) png_set_swap(png);
    // OpenCV keeps blue first and PNG red. Palette rows hold indices, and their colours were
    // already put in as red, green, blue.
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

namespace {

std::string encoded_webp(const cv::Mat& image, const WebpMaking& making) {
  WebPConfig config;
  // Fills in the whole configuration, so lossless must be set after it.
  WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, making.quality);
  config.lossless = making.lossless ? 1 : 0;
  WebPPicture picture;
  WebPPictureInit(&picture);
  picture.width = image.cols;
  picture.height = image.rows;
  // Decides whether the import below keeps ARGB or converts to YUV, so it must be set before the
  // import. Lossless coding needs the ARGB pixels.
  picture.use_argb = making.lossless ? 1 : 0;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const int stride = static_cast<int>(image.step);
  if (image.channels() == 4) {
    WebPPictureImportBGRA(&picture, image.data, stride);
  } else {
    WebPPictureImportBGR(&picture, image.data, stride);
  }
  if (WebPEncode(&config, &picture) == 0) throw std::runtime_error("WebP encoding failed");
  WebPPictureFree(&picture);
  // Copied out before the writer's memory is released.
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

std::string animated_webp(const cv::Mat& image, const WebpMaking& making) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(image.cols, image.rows, &options);
  WebPConfig config;
  // Of the making, the quality and the number of frames count here.
  WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, making.quality);
  cv::Mat bgra;
  // The bytes are in the order red, green, blue, alpha after this, as WebPPictureImportRGBA in the
  // loop expects. Change both together.
  cv::cvtColor(image, bgra, image.channels() == 4 ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGBA);
  for (int i = 0; i < making.frames; ++i) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = image.cols;
    picture.height = image.rows;
    picture.use_argb = 1;
    cv::Mat shifted;
    // Moves the picture 4 pixels further right per frame, so frame 2 is shifted by 8. warpAffine
    // fills the strip left free with zeros, which is transparent black.
    cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 4 * i, 0, 1, 0);
    cv::warpAffine(bgra, shifted, shift, bgra.size());
    WebPPictureImportRGBA(&picture, shifted.data, static_cast<int>(shifted.step));
    WebPAnimEncoderAdd(encoder, &picture, i * 100, &config);
    WebPPictureFree(&picture);
  }
  // The null frame gives the end time and with it the length of the last frame: three frames start
  // at 0, 100 and 200 ms and end at 300.
  WebPAnimEncoderAdd(encoder, nullptr, making.frames * 100, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

}  // namespace

// Returns the encoder's bytes as they are when there is nothing to add. Otherwise they are taken
// apart and assembled again with the extra chunks, in a container whose header announces them.
std::string make_webp(const cv::Mat& image, const WebpMaking& making) {
  std::string bitstream = making.frames > 1 ? animated_webp(image, making) : encoded_webp(image, making);
  if (making.icc.empty() && !making.exif_and_xmp && making.orientation == 1) return bitstream;
  const WebPData whole{reinterpret_cast<const uint8_t*>(bitstream.data()), bitstream.size()};
  WebPMux* mux = WebPMuxCreate(&whole, 1);
  const std::string exif = (making.exif_signature ? std::string("Exif\0\0", 6) : "") + exif_block(making.orientation);
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><exif:GPSLatitude>35,39.48N</exif:GPSLatitude></x:xmpmeta>";
  auto set = [&](const char* type, const std::string& payload) {
    // The chunk merely points at the payload; the 1 passed below makes the mux take a copy.
    const WebPData chunk{reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    if (WebPMuxSetChunk(mux, type, &chunk, 1) != WEBP_MUX_OK) throw std::runtime_error("WebP chunk");
  };
  if (!making.icc.empty()) set("ICCP", making.icc);
  // An orientation other than 1 brings the Exif block without exif_and_xmp too, and the block's
  // position text with it.
  if (making.exif_and_xmp || making.orientation != 1) set("EXIF", exif);
  // A chunk name has four characters, so the space is part of it.
  if (making.exif_and_xmp) set("XMP ", xmp);
  WebPData assembled;
  WebPDataInit(&assembled);
  WebPMuxAssemble(mux, &assembled);
  std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return out;
}

WebpContents read_webp(const std::string& bytes) {
  WebpContents c;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  // Bytes that are not WebP return the contents as they were constructed.
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return c;
  // libwebp gives 2 for lossless, 1 for lossy and 0 for mixed or undefined, so a false here does
  // not prove a lossy file.
  c.lossless = features.format == 2;
  c.alpha = features.has_alpha != 0;
  c.pixels.create(features.height, features.width, c.alpha ? CV_8UC4 : CV_8UC3);
  const auto size = c.pixels.step * static_cast<std::size_t>(c.pixels.rows);
  const int stride = static_cast<int>(c.pixels.step);
  // This simple decoder refuses animations: such a file comes back unreadable, though its size,
  // alpha flag and chunks are still filled in.
  c.readable = (c.alpha ? WebPDecodeBGRAInto(data, bytes.size(), c.pixels.data, size, stride)
                        : WebPDecodeBGRInto(data, bytes.size(), c.pixels.data, size, stride)) != nullptr;
  const WebPData whole{data, bytes.size()};
  WebPDemuxer* demux = WebPDemux(&whole);
  WebPChunkIterator chunk;
  // Chunk numbers start at 1. The iterator is released after a successful call, here and for the
  // two chunks below.
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk) != 0) {
    c.icc.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  c.exif = WebPDemuxGetChunk(demux, "EXIF", 1, &chunk) != 0;
  if (c.exif) WebPDemuxReleaseChunkIterator(&chunk);
  c.xmp = WebPDemuxGetChunk(demux, "XMP ", 1, &chunk) != 0;
  if (c.xmp) WebPDemuxReleaseChunkIterator(&chunk);
  WebPDemuxDelete(demux);
  return c;
}

namespace {
// The lowest n bytes of v, least significant first: le(0x1234, 2) gives 0x34, 0x12. n may be up to
// 4.
std::string le(std::uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
}  // namespace

std::string make_bmp(const cv::Mat& image, const BmpMaking& making) {
  const int bits = making.bits;
  std::vector<cv::Vec3b> palette;
  // Even steps per channel: 1 bit black and white, 4 bits 2 x 4 x 2, 8 bits 6 x 6 x 6.
  const int levels_b = bits == 8 ? 6 : 2, levels_g = bits == 8 ? 6 : bits == 4 ? 4 : 1, levels_r = bits == 8 ? 6 : 2;
  // The nearest of the evenly spaced levels: with six, 130 gives (650 + 127) / 255 = 3, and level
  // turns 3 back into 153.
  auto step = [](int levels, int v) { return levels == 1 ? 0 : (v * (levels - 1) + 127) / 255; };
  auto level = [](int levels, int i) { return static_cast<uchar>(levels == 1 ? 0 : i * 255 / (levels - 1)); };
  if (bits == 1) {
    palette = {{0, 0, 0}, {255, 255, 255}};
  } else if (bits <= 8) {
    // Red is outermost and blue innermost; the index computed for a pixel below relies on this
    // order.
    for (int r = 0; r < levels_r; ++r)
      for (int g = 0; g < levels_g; ++g)
        for (int b = 0; b < levels_b; ++b) palette.emplace_back(level(levels_b, b), level(levels_g, g), level(levels_r, r));
  }
  // Rows are padded to a multiple of 4 bytes: five pixels of 24 bits are 15 bytes and take (120 +
  // 31) / 32 * 4 = 16.
  const std::size_t stride = (static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(bits) + 31) / 32 * 4;
  // The zeros serve as the row padding, and the packing below adds its bits to them with an OR.
  std::string pixels(stride * static_cast<std::size_t>(image.rows), '\0');
  for (int y = 0; y < image.rows; ++y) {
    // BMP stores the bottom row first unless the height is negative. Of three rows, row 0 goes to
    // place 2.
    const std::size_t row = stride * static_cast<std::size_t>(making.top_down ? y : image.rows - 1 - y);
    for (int x = 0; x < image.cols; ++x) {
      const uchar* p = image.ptr<uchar>(y) + x * image.channels();
      if (bits >= 24) {
        // BMP has the same blue-first order as OpenCV, so bytes are copied as they are. The
        // picture needs at least bits / 8 channels.
        for (int c = 0; c < bits / 8; ++c) pixels[row + static_cast<std::size_t>(x * bits / 8 + c)] = static_cast<char>(p[c]);
        continue;
      }
      int index = 0;
      if (bits == 1) {
        index = (p[0] + p[1] + p[2]) / 3 >= 128 ? 1 : 0;
      } else {
        // The place in the palette loop above: at 4 bits, red 1, green 2 and blue 0 give (1 * 4 +
        // 2) * 2 + 0 = 12.
        index = (step(levels_r, p[2]) * levels_g + step(levels_g, p[1])) * levels_b + step(levels_b, p[0]);
      }
      const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bits);
      // The leftmost pixel takes the highest bits: at 4 bits, x = 0 is shifted by 4 and x = 1 by 0
      // within the same byte.
      pixels[row + bit / 8] = static_cast<char>(pixels[row + bit / 8] | (index << (8 - bits - static_cast<int>(bit % 8))));
    }
  }
  const std::uint32_t header = making.v5 ? 124 : 40;
  std::string table;
  for (const cv::Vec3b& c : palette) table += std::string{static_cast<char>(c[0]), static_cast<char>(c[1]), static_cast<char>(c[2]), '\0'};
  // Where the pixels start, counted from the start of the file: for 8 bits and the plain header,
  // 14 + 40 + 216 * 4 = 918.
  const std::uint32_t offset = 14 + header + static_cast<std::uint32_t>(table.size());
  const std::string profile = making.v5 ? icc_profile("Display P3") : "";
  // A negative height marks a top-down file; the cast keeps its two's complement bits. Compression
  // 3 says that channel masks describe the pixels, and the v5 fields below supply them.
  std::string dib = le(header, 4) + le(static_cast<std::uint32_t>(image.cols), 4) +
                    le(static_cast<std::uint32_t>(making.top_down ? -image.rows : image.rows), 4) + le(1, 2) +
                    le(static_cast<std::uint32_t>(bits), 2) + le(making.v5 ? 3 : 0, 4) +
                    le(static_cast<std::uint32_t>(pixels.size()), 4) + le(2835, 4) + le(2835, 4) +
                    le(static_cast<std::uint32_t>(palette.size()), 4) + le(0, 4);
  if (making.v5) {
    // Read as a little-endian 32-bit number, a pixel of bytes B, G, R, A has red under 0xFF0000
    // and alpha in the top byte.
    dib += le(0xFF0000, 4) + le(0xFF00, 4) + le(0xFF, 4) + le(0xFF000000, 4) + le(0x4D424544, 4);  // 'MBED'
    dib += std::string(36, '\0') + std::string(12, '\0');  // endpoints, gamma
    dib += le(4, 4);  // intent
    // The profile's offset counts from the start of this header, not of the file, so the 14 bytes
    // of the file header are left out. The fields end at 124 bytes, the length given first.
    dib += le(static_cast<std::uint32_t>(header + table.size() + pixels.size()), 4) +
           le(static_cast<std::uint32_t>(profile.size()), 4) + le(0, 4);
  }
  // This order is what both offsets were computed for.
  const std::string body = dib + table + pixels + profile;
  return "BM" + le(static_cast<std::uint32_t>(14 + body.size()), 4) + le(0, 4) + le(offset, 4) + body;
}

std::string exif_block(int orientation) {
  // Big-endian TIFF: one directory of two entries (orientation, and an
  // ASCII text held at offset 38), then the text.
  const std::string text = "GPS 35.6581N 139.7414E";
  std::string tiff = std::string("MM\0*\0\0\0\x08", 8);
  tiff += std::string("\0\x02", 2);
  // The orientation is a 16-bit number in the first two of the four value bytes, high byte first;
  // two zeros fill up the rest.
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8) + static_cast<char>(0) + static_cast<char>(orientation) +
          std::string(2, '\0');
  // The count of 23 includes the closing zero. The offset is 8 + 2 + 2 * 12 + 4 = 38, and another
  // entry would move it by 12.
  tiff += std::string("\x01\x0e\0\x02", 4) + be32(static_cast<std::uint32_t>(text.size() + 1)) + be32(38);
  tiff += std::string(4, '\0');
  tiff += text + '\0';
  return tiff;
}

std::string icc_profile(const std::string& description, std::size_t size) {
  std::string icc(128, '\0');
  // The length field must equal the final length set by the resize below, so both take the larger
  // of the wanted size and the content. For a 10-character description the content is 128 + 4 + 10
  // = 142 bytes: size 0 gives 142, size 200 gives 200.
  const std::string total = be32(static_cast<std::uint32_t>(std::max<std::size_t>(size, 128 + 4 + description.size())));
  icc.replace(0, 4, total);
  icc.replace(12, 4, "mntr");
  icc.replace(16, 4, "RGB ");
  icc.replace(20, 4, "XYZ ");
  icc.replace(36, 4, "acsp");
  // The zero is the number of tags. The description follows as plain bytes that can be searched
  // for, not as a tag.
  icc += be32(0) + description;
  icc.resize(std::max(icc.size(), size), '\x5a');
  return icc;
}

}  // namespace kelvadrin::testing
