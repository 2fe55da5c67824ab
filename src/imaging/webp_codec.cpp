/*
 * Turns a still WebP into an upright BGR or BGRA matrix, lets boxes of it be hidden, and encodes
 * it again as lossless or lossy, like its source. read_webp_copy checks the header first, then
 * decodes, turns the pixels and hands them with quality and ICC profile to a WebpCopy; hide alters
 * that matrix and encode writes it as it then stands. A lossy file does not state its quality, so
 * that is worked back from the quantiser in the VP8 frame header, read bit by bit. The ICCP and
 * EXIF chunks are fetched through libwebp's demuxer.
 */
#include "webp_codec.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "exif_orientation.h"
#include "image_files.h"
#include "photo_copy.h"
#include "region_effects.h"

namespace kelvadrin::detail {
namespace {

// Built byte by byte, so it needs no alignment and gives the same value on any host byte order.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// VP8's boolean entropy decoder, for the few header fields before the
// quantiser (RFC 6386, section 7).
class BoolReader {
 public:
  BoolReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {
    value_ = (std::uint32_t{next()} << 8) | next();
  }
  // Splits the current range in proportion to the probability of a 0 and tells by value_ which
  // part was coded. With range 255 and probability 128 the split is 1 + (254 * 128 >> 8) = 128: a
  // 0 leaves range 128, a 1 leaves 127, which is then doubled to 254. The split is shifted by 8
  // because value_ carries a byte of lookahead below the one compared.
  int bit(int probability = 128) {
    const std::uint32_t split = 1 + (((range_ - 1) * static_cast<std::uint32_t>(probability)) >> 8);
    const std::uint32_t big_split = split << 8;
    int result = 0;
    if (value_ >= big_split) {
      result = 1;
      range_ -= split;
      value_ -= big_split;
    } else {
      range_ = split;
    }
    // Brings the range back to 128 or more. Every eighth shift has emptied the low byte, and the
    // next input byte fills it.
    while (range_ < 128) {
      value_ <<= 1;
      range_ <<= 1;
      if (++shift_ == 8) {
        shift_ = 0;
        value_ |= next();
      }
    }
    return result;
  }
  // Most significant bit first, each at even probability.
  int literal(int bits) {
    int v = 0;
    while (bits-- > 0) v = (v << 1) | bit();
    return v;
  }
  // The magnitude comes first and the sign bit after it, so this reads bits + 1 bits.
  int signed_literal(int bits) {
    const int v = literal(bits);
    return bit() != 0 ? -v : v;
  }
  // The reader runs two bytes ahead of the bits it has handed out, so at_ may reach size_ + 2
  // before a bit from beyond the data has been used.
  bool overrun() const { return at_ > size_ + 2; }

 private:
  // Past the end it yields zeros but goes on counting, which is what overrun relies on.
  unsigned char next() { return at_ < size_ ? data_[at_++] : (++at_, 0); }
  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint32_t value_ = 0;
  std::uint32_t range_ = 255;
  int shift_ = 0;
};

// The quantiser index (0 to 127) of a key frame's first segment.
std::optional<int> first_segment_quantiser(const unsigned char* frame, std::size_t size) {
  // Frame tag (3 bytes, key frame when bit 0 is clear), start code, sizes.
  if (size < 11 || (frame[0] & 1) != 0 || std::memcmp(frame + 3, "\x9d\x01\x2a", 3) != 0) return std::nullopt;
  // Tag, start code and sizes take 3 + 3 + 4 = 10 bytes; the check for 11 leaves at least one to
  // read here.
  BoolReader b(frame + 10, size - 10);
  b.literal(2);  // colour space, clamping
  // Stays empty when the header carries no segment data, which differs from a segment value of 0.
  std::optional<int> segment_quantiser;
  bool absolute = false;
  if (b.bit() != 0) {  // segmentation
    const bool update_map = b.bit() != 0;
    if (b.bit() != 0) {  // segment data
      absolute = b.bit() != 0;
      // All four values are read though only the first is kept: fields have no fixed position, so
      // skipping one would misread everything after it.
      for (int s = 0; s < 4; ++s) {
        const int q = b.bit() != 0 ? b.signed_literal(7) : 0;
        if (s == 0) segment_quantiser = q;
      }
      for (int s = 0; s < 4; ++s) {
        if (b.bit() != 0) b.signed_literal(6);
      }
    }
    // The flag was read before the segment data, but the map's probabilities come after it.
    if (update_map) {
      for (int s = 0; s < 3; ++s) {
        if (b.bit() != 0) b.literal(8);
      }
    }
  }
  b.literal(1 + 6 + 3);  // filter type, level, sharpness
  // The second bit exists only when the first is set, so the short circuit also keeps the position
  // right.
  if (b.bit() != 0 && b.bit() != 0) {  // loop filter deltas, updated
    for (int i = 0; i < 8; ++i) {
      if (b.bit() != 0) b.signed_literal(6);
    }
  }
  b.literal(2);  // partitions
  const int base = b.literal(7);
  if (b.overrun()) return std::nullopt;
  if (!segment_quantiser) return base;
  // A segment value replaces the base or is added to it: base 40 with -6 gives 34, base 5 with -9
  // is raised to 0.
  return std::clamp(absolute ? *segment_quantiser : base + *segment_quantiser, 0, 127);
}

// Releases libwebp's output buffer on every return path; memory marked as external is left to its
// owner.
struct Reading {
  Reading() { WebPInitDecoderConfig(&config); }
  ~Reading() { WebPFreeDecBuffer(&config.output); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  WebPDecoderConfig config;
};

// Returns a copy, since the chunk points into memory the string must outlive. Empty when the
// container cannot be parsed or has no profile.
std::string icc_of(const unsigned char* data, std::size_t size) {
  const WebPData whole{data, size};
  WebPDemuxer* demux = WebPDemux(&whole);
  if (demux == nullptr) return {};
  std::string icc;
  WebPChunkIterator chunk;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk) != 0) {
    icc.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demux);
  return icc;
}

// The length is given because the two trailing zero bytes would otherwise end the string after
// four characters.
constexpr std::string_view exif_signature{"Exif\0\0", 6};

}  // namespace

int webp_orientation(const unsigned char* data, std::size_t size) {
  const WebPData whole{data, size};
  WebPDemuxer* demux = WebPDemux(&whole);
  if (demux == nullptr) return 1;
  int orientation = 1;
  WebPChunkIterator chunk;
  // The iterator is filled only when the chunk is found, so it is released only inside this
  // branch.
  if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) != 0 && WebPDemuxGetChunk(demux, "EXIF", 1, &chunk) != 0) {
    const unsigned char* tiff = chunk.chunk.bytes;
    std::size_t length = chunk.chunk.size;
    // Some writers keep the JPEG's signature in front of the TIFF structure.
    if (length >= exif_signature.size() && std::memcmp(tiff, exif_signature.data(), exif_signature.size()) == 0) {
      tiff += exif_signature.size();
      length -= exif_signature.size();
    }
    orientation = exif_orientation(tiff, length);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  WebPDemuxDelete(demux);
  return orientation;
}

namespace {

class WebpCopy final : public PhotoCopy {
 public:
  WebpCopy(cv::Mat pixels, bool lossless, double quality, std::string icc)
      : pixels_(std::move(pixels)), view_(detector_view(pixels_)), lossless_(lossless), quality_(quality),
        icc_(std::move(icc)) {}

  const cv::Mat& view() const override { return view_; }

  // Boxes are in the coordinates of the upright picture. Where they overlap, the later effect runs
  // on pixels already hidden.
  void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) override {
    for (const Box& b : boxes) process_roi(pixels_, b.x, b.y, b.w, b.h, strength, effect);
  }

  bool encode(const std::filesystem::path&, std::vector<uchar>& encoded, std::string* reason) override {
    return guarded_encoding(reason, [&] {
      // An empty vector is the sign of failure at the end, so nothing from an earlier call may
      // remain.
      encoded.clear();
      WebPConfig config;
      // Lossless as OpenCV wrote it (libwebp's lossless default of 70), and
      // exact: the colour under transparent pixels stays too.
      if (WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, lossless_ ? 70.0f : static_cast<float>(quality_)) == 0) {
        return failed(reason);
      }
      config.lossless = lossless_ ? 1 : 0;
      config.exact = lossless_ ? 1 : 0;
      WebPPicture picture;
      if (WebPPictureInit(&picture) == 0) return failed(reason);
      picture.width = pixels_.cols;
      picture.height = pixels_.rows;
      // Must be set before the import, which converts to YUV at once when this is 0.
      picture.use_argb = lossless_ ? 1 : 0;
      WebPMemoryWriter writer;
      WebPMemoryWriterInit(&writer);
      picture.writer = WebPMemoryWrite;
      picture.custom_ptr = &writer;
      const int stride = static_cast<int>(pixels_.step);
      const bool imported = pixels_.channels() == 4 ? WebPPictureImportBGRA(&picture, pixels_.data, stride) != 0
                                                    : WebPPictureImportBGR(&picture, pixels_.data, stride) != 0;
      const bool ok = imported && WebPEncode(&config, &picture) != 0;
      WebPPictureFree(&picture);
      if (ok && icc_.empty()) encoded.assign(writer.mem, writer.mem + writer.size);
      // If the profile cannot be attached, encoded stays empty and the whole encoding fails,
      // rather than yielding a copy without it.
      if (ok && !icc_.empty()) with_profile(writer, encoded);
      WebPMemoryWriterClear(&writer);
      return !encoded.empty() || failed(reason);
    });
  }

 private:
  static bool failed(std::string* reason) {
    if (reason != nullptr) *reason = "画像を符号化できません";
    return false;
  }

  // The picture's bitstream with the source's ICC profile in its container.
  void with_profile(const WebPMemoryWriter& writer, std::vector<uchar>& encoded) const {
    WebPMux* mux = WebPMuxNew();
    if (mux == nullptr) return;
    // Both blocks are lent to the mux, not copied (the 0 arguments below), so they must live until
    // it has assembled the file.
    const WebPData image{writer.mem, writer.size};
    const WebPData icc{reinterpret_cast<const uint8_t*>(icc_.data()), icc_.size()};
    WebPData assembled;
    // Lets WebPDataClear run even when assembly was never reached.
    WebPDataInit(&assembled);
    if (WebPMuxSetImage(mux, &image, 0) == WEBP_MUX_OK && WebPMuxSetChunk(mux, "ICCP", &icc, 0) == WEBP_MUX_OK &&
        WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK) {
      encoded.assign(assembled.bytes, assembled.bytes + assembled.size);
    }
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
  }

  // Must stay declared above view_, which the constructor builds from it; members are initialised
  // in declaration order.
  cv::Mat pixels_;  // BGR, or BGRA when the file has an alpha
  cv::Mat view_;
  bool lossless_;
  double quality_;
  std::string icc_;
};

}  // namespace

// The size is that of the stored pixels, before any orientation is applied.
WebpHeader webp_header(const unsigned char* data, std::size_t size) {
  WebpHeader header;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return header;
  header.valid = true;
  header.size = cv::Size(features.width, features.height);
  header.animated = features.has_animation != 0;
  return header;
}

std::optional<double> webp_lossy_quality(const unsigned char* data, std::size_t size) {
  // The "VP8 " chunk, at the top level of the RIFF container.
  for (std::size_t at = 12; at + 8 <= size;) {
    const std::uint32_t length = le32(data + at + 4);
    if (std::memcmp(data + at, "VP8 ", 4) == 0) {
      // The length is capped at the bytes present, so a frame cut short can still give its
      // quantiser from its first bytes.
      const std::optional<int> q = first_segment_quantiser(data + at + 8, std::min<std::size_t>(length, size - at - 8));
      if (!q) return std::nullopt;
      // libwebp: c = pow(c_base, 1 + 0.9 * sns / 100 / 128 * 127) for the first
      // segment (sns 50 by default), q = 127 * (1 - c) truncated, and
      // c_base = cbrt(quality < 0.75 ? quality * 2 / 3 : 2 * quality - 1).
      constexpr double first_segment_exponent = 1 + 0.9 * 50 / 100 / 128 * 127;
      // The half step aims at the middle of the values that truncate to q. For q = 26, c is 0.791,
      // linear 0.615 and the quality about 80.8.
      const double c = 1 - (*q + 0.5) / 127;
      const double base = std::pow(c, 1 / first_segment_exponent);
      const double linear = base * base * base;
      // Both branches meet at linear 0.5, which is quality 0.75.
      const double quality = linear < 0.5 ? linear * 1.5 : (linear + 1) / 2;
      return std::clamp(quality * 100, 0.0, 100.0);
    }
    // Also keeps the next offset from running past the data.
    if (length > size - at - 8) break;
    // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + std::size_t{length} + (length & 1);
  }
  return std::nullopt;
}

std::unique_ptr<PhotoCopy> read_webp_copy(ImageReader& reader, std::string* reason) {
  auto refuse = [&](const char* why) -> std::unique_ptr<PhotoCopy> {
    if (reason != nullptr) *reason = why;
    return nullptr;
  };
  const std::vector<uchar>& bytes = reader.bytes();
  Reading r;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &r.config.input) != VP8_STATUS_OK) return refuse(unreadable_reason);
  const WebPBitstreamFeatures& features = r.config.input;
  // Checked before the matrix is created, so a header claiming huge dimensions costs no pixel
  // memory.
  if (!reader.size_allowed(cv::Size(features.width, features.height), reason)) return nullptr;
  if (features.has_animation != 0) return refuse(animated_webp_reason);
  const bool alpha = features.has_alpha != 0;
  cv::Mat pixels;
  // Has to precede create, which takes the memory from whatever allocator is set.
  pixels.allocator = reader.pixel_allocator();
  pixels.create(features.height, features.width, alpha ? CV_8UC4 : CV_8UC3);
  // Decoded straight into the matrix, as libwebp lays rows out at its stride.
  r.config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
  r.config.output.is_external_memory = 1;
  r.config.output.u.RGBA.rgba = pixels.data;
  r.config.output.u.RGBA.stride = static_cast<int>(pixels.step);
  r.config.output.u.RGBA.size = pixels.step * static_cast<std::size_t>(pixels.rows);
  if (WebPDecode(bytes.data(), bytes.size(), &r.config) != VP8_STATUS_OK) return refuse(unreadable_reason);
  const int orientation = webp_orientation(bytes.data(), bytes.size());
  if (orientation != 1) pixels = turned_upright(pixels, orientation);
  const bool lossless = features.format == 2;
  // The 0 for a lossless source is never used: encode then passes its own 70.
  const double quality = lossless ? 0 : webp_lossy_quality(bytes.data(), bytes.size()).value_or(webp_default_quality);
  return std::make_unique<WebpCopy>(std::move(pixels), lossless, quality, icc_of(bytes.data(), bytes.size()));
}

}  // namespace kelvadrin::detail
