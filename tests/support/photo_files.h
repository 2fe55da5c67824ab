#pragma once
// PNG, WebP and BMP files for the tests, in the forms cameras, phones and
// editors make them (16-bit, grey, palette, alpha, a colour profile, text and
// Exif beside the picture), written with the codecs' own libraries, and what
// such a file holds.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin::testing {

// One PNG chunk, length and checksum included.
std::string png_chunk(const std::string& type, const std::string& data);
// An iCCP chunk holding `icc` (compressed), and a zTXt chunk holding `text`.
std::string png_iccp(const std::string& name, const std::string& icc);
std::string png_ztxt(const std::string& keyword, const std::string& text);
// `png` with `chunks` after its header (before any palette or image data).
std::string with_png_chunks(const std::string& png, const std::string& chunks);
// The types of a PNG's chunks, in file order.
std::vector<std::string> png_chunk_types(const std::string& png);
// The whole chunks of one type, in file order, concatenated.
std::string png_chunks_of(const std::string& png, const std::string& type);

struct PngMaking {
  int bit_depth = 8;       // 1, 2, 4, 8 or 16
  bool palette = false;    // the picture reduced to 6 x 6 x 6 colours (tRNS when with alpha)
  bool interlaced = false;
  bool keyed = false;      // a tRNS colour key: the picture's most frequent colour
};

// `image` as a PNG: 8-bit BGR, BGRA, grey or grey-and-alpha (two channels),
// or 16-bit of those; grey at 1, 2 or 4 bits is quantised.
std::string make_png(const cv::Mat& image, const PngMaking& making = {});

struct WebpMaking {
  bool lossless = false;
  float quality = 80;
  std::string icc = {};        // an ICCP chunk
  bool exif_and_xmp = false;   // EXIF (a GPS text) and XMP chunks
  int frames = 1;              // more: an animation, the picture shifted in each
  int orientation = 1;         // another: an EXIF chunk naming it (the picture as given is stored)
  bool exif_signature = false; // the EXIF chunk begins "Exif\0\0", as some writers leave it
};

// `image` (BGR or BGRA) as a WebP file, through libwebp and its muxer.
std::string make_webp(const cv::Mat& image, const WebpMaking& making = {});

struct WebpContents {
  bool readable = false;
  bool lossless = false;
  bool alpha = false;
  std::string icc;
  bool exif = false, xmp = false;
  cv::Mat pixels;  // BGR or BGRA, as libwebp decodes it
};

// What a WebP file holds, read with libwebp.
WebpContents read_webp(const std::string& bytes);

struct BmpMaking {
  int bits = 24;           // 1, 4 or 8 (a palette of even steps), 24, or 32 (BGRA)
  bool top_down = false;   // rows stored from the top (a negative height)
  bool v5 = false;         // a version 5 header with bit fields (alpha too) and an ICC profile
};

// `image` (BGR, or BGRA for 32 bits) as a BMP file.
std::string make_bmp(const cv::Mat& image, const BmpMaking& making = {});

// A TIFF block naming Exif `orientation` (the payload of eXIf or of a JPEG's
// APP1 after "Exif\0\0"), with a GPS-like text after it.
std::string exif_block(int orientation);

// A small ICC profile (a header, a description), of `size` bytes or more.
std::string icc_profile(const std::string& description, std::size_t size = 560);

}  // namespace kelvadrin::testing
