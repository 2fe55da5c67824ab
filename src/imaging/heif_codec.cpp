#include "heif_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include <libheif/heif.h>
#include <opencv2/imgproc.hpp>

#include "heif_coded_size.h"
#include "image_files.h"
#include "photo_copy.h"
#include "region_effects.h"

namespace kelvadrin::detail {

// Null sets no filter: encode_heif then takes the first encoder libheif lists for the format.
const char* heif_encoder_filter = nullptr;

namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderRelease {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct DecodingOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct EncodingOptionsFree {
  void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Image = std::unique_ptr<heif_image, ImageRelease>;
using Encoder = std::unique_ptr<heif_encoder, EncoderRelease>;
struct NclxFree {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};

bool failed(const heif_error& e) { return e.code != heif_error_Ok; }
std::string message_of(const heif_error& e) { return one_line(e.message != nullptr ? e.message : "libheif error"); }

// Big-endian, as ISO boxes store numbers: 00 00 00 18 gives 24. The bytes are widened first
// because a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Compares exactly four bytes, without a terminator; the caller makes sure that `p` has four left.
bool image_brand(const unsigned char* p) {
  static constexpr std::array<const char*, 8> brands = {"heic", "heix", "heim", "heis", "mif1", "msf1", "avif", "avis"};
  return std::any_of(brands.begin(), brands.end(), [&](const char* b) { return std::memcmp(p, b, 4) == 0; });
}

// libheif may hand over the file in several pieces, so each is added at the end. `userdata` is the
// vector that encode_heif passes to heif_context_write.
heif_error append_bytes(heif_context*, const void* data, size_t size, void* userdata) {
  auto* out = static_cast<std::vector<unsigned char>*>(userdata);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

HeifKind heif_kind_of_extension(std::string_view extension) {
  std::string lower(extension);
  // Only ASCII letters are folded, so the result does not depend on the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == ".heic" || lower == ".heif" || lower == ".hif") return HeifKind::heic;
  if (lower == ".avif") return HeifKind::avif;
  return HeifKind::none;
}

bool looks_like_heif(const unsigned char* data, std::size_t size) {
  if (size < 16 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  const std::uint32_t box = be32(data);
  // The major brand, then the compatible brands after the minor version.
  const std::size_t end = std::min<std::size_t>(size, box);
  // Also turns down the special box lengths 0 and 1, since neither reaches past the major brand
  // and minor version.
  if (end < 16) return false;
  if (image_brand(data + 8)) return true;
  // With a box of 24 bytes the brands at 16 and 20 are compared; a rest shorter than four bytes is
  // left out.
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    if (image_brand(data + at)) return true;
  }
  return false;
}

namespace {

// libheif's own limit on a side, before it reads any box further: no side of
// a picture within the pixel limit is longer than limit / 32 (see
// counted_pixels), and libheif's default (32768) is never raised.
int side_limit(std::int64_t pixel_limit) {
  return static_cast<int>(std::clamp<std::int64_t>(pixel_limit / 32, 1, 32768));
}

// Opens the primary image and checks every size it has against the pixel
// limit before anything is decoded: the size the boxes declare (ispe), the
// size shown (turned, cropped) and the size the coded stream holds (its
// codec configuration's). Nothing when it may be decoded.
std::optional<HeifRead> open_primary(const unsigned char* data, std::size_t size, std::int64_t pixel_limit,
                                     Context& context, Handle& handle) {
  HeifRead result;
  context.reset(heif_context_alloc());
  if (!context) {
    result.error = "libheif: no context";
    return result;
  }
  heif_context_set_maximum_image_size_limit(context.get(), side_limit(pixel_limit));
  // Reading the boxes decodes nothing: the sizes are known before any pixel.
  heif_error e = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
  if (failed(e)) {
    result.error = message_of(e);
    return result;
  }
  heif_image_handle* raw_handle = nullptr;
  e = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  handle.reset(raw_handle);
  if (failed(e) || !handle) {
    result.error = failed(e) ? message_of(e) : "no primary image";
    return result;
  }
  const int coded_w = heif_image_handle_get_ispe_width(handle.get());
  const int coded_h = heif_image_handle_get_ispe_height(handle.get());
  const int shown_w = heif_image_handle_get_width(handle.get());
  const int shown_h = heif_image_handle_get_height(handle.get());
  if (coded_w <= 0 || coded_h <= 0 || shown_w <= 0 || shown_h <= 0) {
    result.error = "no image size";
    return result;
  }
  std::vector<cv::Size> sizes = {cv::Size(coded_w, coded_h), cv::Size(shown_w, shown_h)};
  const std::vector<cv::Size> streams = heif_coded_sizes(data, size);
  sizes.insert(sizes.end(), streams.begin(), streams.end());
  for (const cv::Size s : sizes) {
    if (counted_pixels(s) > pixel_limit) {
      result.outcome = HeifRead::Outcome::too_large;
      result.declared = s;
      return result;
    }
  }
  return std::nullopt;
}

// The decoded picture's one interleaved plane as a matrix over libheif's
// memory, at its stride; empty when it is not `width` x `height` (the coded
// stream may hold another size than the boxes declared, which the limit was
// checked against: such a file is damaged) or not of `bits` bits.
cv::Mat plane_of(const heif_image* image, heif_channel channel, int width, int height, int bits, int channels,
                 HeifRead& result) {
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image, channel, &stride);
  const int w = heif_image_get_width(image, channel);
  const int h = heif_image_get_height(image, channel);
  if (plane == nullptr || heif_image_get_bits_per_pixel_range(image, channel) != bits) {
    result.error = "no " + std::to_string(bits) + (channel == heif_channel_Y ? "-bit grey plane" : "-bit RGB plane");
    return {};
  }
  if (w != width || h != height) {
    result.error = "decoded " + std::to_string(w) + " x " + std::to_string(h) + ", declared " +
                   std::to_string(width) + " x " + std::to_string(height);
    return {};
  }
  return cv::Mat(h, w, CV_MAKETYPE(bits > 8 ? CV_16U : CV_8U, channels), const_cast<uint8_t*>(plane),
                 static_cast<std::size_t>(stride));
}

Image decoded(const Handle& handle, heif_colorspace colorspace, heif_chroma chroma, bool deep, HeifRead& result) {
  const std::unique_ptr<heif_decoding_options, DecodingOptionsFree> options(heif_decoding_options_alloc());
  options->ignore_transformations = 0;
  if (options->version >= 2) options->convert_hdr_to_8bit = deep ? 0 : 1;
  heif_image* raw_image = nullptr;
  const heif_error e = heif_decode_image(handle.get(), &raw_image, colorspace, chroma, options.get());
  Image image(raw_image);
  if (failed(e) || !image) {
    result.error = failed(e) ? message_of(e) : "not decoded";
    image.reset();
  }
  return image;
}

// What describes the colours: an ICC profile, nclx values, or both.
struct HeifColour {
  std::string icc;
  std::string icc_type;  // "prof" or "rICC"
  bool has_nclx = false;
  heif_color_profile_nclx nclx{};
};

HeifColour colour_of(const heif_image_handle* handle) {
  HeifColour colour;
  const std::size_t icc_size = heif_image_handle_get_raw_color_profile_size(handle);
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (icc_size > 0 && (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC)) {
    colour.icc.resize(icc_size);
    if (failed(heif_image_handle_get_raw_color_profile(handle, colour.icc.data()))) {
      colour.icc.clear();
    } else {
      colour.icc_type = type == heif_color_profile_type_prof ? "prof" : "rICC";
    }
  }
  heif_color_profile_nclx* nclx = nullptr;
  if (!failed(heif_image_handle_get_nclx_color_profile(handle, &nclx)) && nclx != nullptr) {
    colour.has_nclx = true;
    colour.nclx = *nclx;
  }
  if (nclx != nullptr) heif_nclx_color_profile_free(nclx);
  return colour;
}

struct Picture {
  const cv::Mat& bgr;  // BGR or BGRA, or grey for a monochrome one; 8 bits, or `bits` bits in 16-bit samples
  int bits = 8;
  const HeifColour* colour = nullptr;
  bool premultiplied = false;
  HeifCoding coding = {};  // the source's chroma and losslessness, kept where the encoder can
};

bool encode_picture(const Picture& picture, HeifKind kind, std::vector<unsigned char>& encoded, std::string& reason);

class HeifCopy final : public PhotoCopy {
 public:
  // `view`, when given, is the detector's picture; else it is made from the pixels.
  HeifCopy(cv::Mat pixels, int bits, HeifColour colour, bool premultiplied, HeifCoding coding, cv::Mat view)
      : pixels_(std::move(pixels)), bits_(bits), view_(std::move(view)), colour_(std::move(colour)),
        premultiplied_(premultiplied), coding_(coding) {
    if (view_.empty()) view_ = detector_view(bits_ > 8 ? high_eight_bits(pixels_, bits_) : pixels_);
  }

  const cv::Mat& view() const override { return view_; }

  void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) override {
    for (const Box& b : boxes) process_roi(pixels_, b.x, b.y, b.w, b.h, strength, effect);
  }

  bool encode(const std::filesystem::path& file_name, std::vector<uchar>& encoded, std::string* reason) override {
    return guarded_encoding(reason, [&] {
      const HeifKind kind = heif_kind_of_extension(file_name.extension().string());
      std::string why;
      if (kind != HeifKind::none &&
          encode_picture({pixels_, bits_, &colour_, premultiplied_, coding_}, kind, encoded, why)) {
        return true;
      }
      if (reason != nullptr) *reason = why.empty() ? "画像を符号化できません" : why;
      return false;
    });
  }

 private:
  cv::Mat pixels_;  // BGR, BGRA or (monochrome) grey, 8 bits or `bits_` in 16-bit samples, upright
  int bits_;
  cv::Mat view_;
  HeifColour colour_;
  bool premultiplied_;
  HeifCoding coding_;
};

bool has_sequence(const unsigned char* data, std::size_t size) {
  // A top-level "moov" box holds a track: an image sequence (an animation).
  for (std::size_t at = 0; at + 8 <= size;) {
    std::uint64_t box = be32(data + at);
    if (std::memcmp(data + at + 4, "moov", 4) == 0) return true;
    if (box == 1 && at + 16 <= size) box = (std::uint64_t{be32(data + at + 8)} << 32) | be32(data + at + 12);
    if (box < 8 || box > size - at) break;
    at += static_cast<std::size_t>(box);
  }
  return false;
}

}  // namespace

HeifRead decode_heif(const unsigned char* data, std::size_t size, std::int64_t pixel_limit, cv::Mat& out) {
  Context context;
  Handle handle;
  if (const std::optional<HeifRead> refused = open_primary(data, size, pixel_limit, context, handle)) return *refused;
  HeifRead result;
  const Image image = decoded(handle, heif_colorspace_RGB, heif_chroma_interleaved_RGB, false, result);
  if (!image) return result;
  const cv::Mat rgb = plane_of(image.get(), heif_channel_interleaved, heif_image_handle_get_width(handle.get()),
                               heif_image_handle_get_height(handle.get()), 8, 3, result);
  if (rgb.empty()) return result;
  out.create(rgb.rows, rgb.cols, CV_8UC3);
  cv::cvtColor(rgb, out, cv::COLOR_RGB2BGR);
  result.outcome = HeifRead::Outcome::decoded;
  return result;
}

std::unique_ptr<PhotoCopy> read_heif_copy(ImageReader& reader, std::string* reason) {
  const std::vector<uchar>& bytes = reader.bytes();
  auto unreadable = [&](const HeifRead& read) -> std::unique_ptr<PhotoCopy> {
    std::cout << "imread error: " << read.error << " [" << reader.name() << "]" << std::endl;
    if (reason != nullptr) *reason = std::string(unreadable_reason) + "（" + read.error + "）";
    return nullptr;
  };
  Context context;
  Handle handle;
  if (const std::optional<HeifRead> refused = open_primary(bytes.data(), bytes.size(), reader.pixel_limit(), context, handle)) {
    if (refused->outcome == HeifRead::Outcome::too_large) {
      reader.size_allowed(refused->declared, reason);
      return nullptr;
    }
    return unreadable(*refused);
  }
  // Its other frames would be left out of the copy, faces and all.
  if (has_sequence(bytes.data(), bytes.size())) {
    if (reason != nullptr) *reason = "アニメーションの HEIF / AVIF には対応していません";
    return nullptr;
  }
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
  const int bits = luma_bits > 8 ? std::min(luma_bits, 16) : 8;
  const HeifCoding coding = heif_primary_coding(bytes.data(), bytes.size());
  // A grey picture is read and written as grey (with an alpha, as colour).
  const bool grey = coding.chroma == HeifCoding::Chroma::monochrome && !alpha;
  const heif_chroma chroma = bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  HeifRead result;
  // (libheif gives an HEVC's grey as YCbCr: its luma is the grey as coded.)
  const Image image = grey ? decoded(handle, heif_colorspace_YCbCr, heif_chroma_monochrome, bits > 8, result)
                           : decoded(handle, heif_colorspace_RGB, chroma, bits > 8, result);
  if (!image) return unreadable(result);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  const cv::Mat planes = grey ? plane_of(image.get(), heif_channel_Y, width, height, bits, 1, result)
                              : plane_of(image.get(), heif_channel_interleaved, width, height, bits, alpha ? 4 : 3, result);
  if (planes.empty()) return unreadable(result);
  cv::Mat pixels;
  pixels.allocator = reader.pixel_allocator();
  pixels.create(planes.size(), planes.type());
  cv::Mat view;
  if (grey) {
    planes.copyTo(pixels);
    // The detector sees libheif's colour reading, as the reader gives it (a
    // grey of limited range is stretched in it).
    const Image colour = decoded(handle, heif_colorspace_RGB, heif_chroma_interleaved_RGB, false, result);
    if (!colour) return unreadable(result);
    const cv::Mat rgb = plane_of(colour.get(), heif_channel_interleaved, width, height, 8, 3, result);
    if (rgb.empty()) return unreadable(result);
    cv::cvtColor(rgb, view, cv::COLOR_RGB2BGR);
  } else {
    cv::cvtColor(planes, pixels, alpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGB2BGR);
  }
  // The other top-level images (a burst, a pair) are not in the copy, faces
  // and all: the copy is of the primary one, and says so.
  const int images = heif_context_get_number_of_top_level_images(context.get());
  if (images > 1 && reason != nullptr) {
    *reason = "複数の画像のうち主画像だけを保存しました（ほかの " + std::to_string(images - 1) + " 枚は含まれません）";
  }
  return std::make_unique<HeifCopy>(std::move(pixels), bits, colour_of(handle.get()),
                                    heif_image_handle_is_premultiplied_alpha(handle.get()) != 0, coding,
                                    std::move(view));
}

bool encode_heif(const cv::Mat& bgr, HeifKind kind, std::vector<unsigned char>& encoded, std::string& reason) {
  if (bgr.empty() || bgr.type() != CV_8UC3) {
    reason = "画像を符号化できません";
    return false;
  }
  return encode_picture({bgr}, kind, encoded, reason);
}

namespace {

bool encode_picture(const Picture& picture, HeifKind kind, std::vector<unsigned char>& encoded, std::string& reason) {
  const bool heic = kind == HeifKind::heic;
  const char* format_name = heic ? "HEIC" : "AVIF";
  const Context context(heif_context_alloc());
  const heif_compression_format compression = heic ? heif_compression_HEVC : heif_compression_AV1;
  const heif_encoder_descriptor* descriptor = nullptr;
  if (!context || heif_context_get_encoder_descriptors(context.get(), compression, heif_encoder_filter, &descriptor, 1) < 1) {
    reason = std::string("この環境には ") + format_name + " を書き出すエンコーダーがありません";
    return false;
  }
  heif_encoder* raw_encoder = nullptr;
  heif_error e = heif_context_get_encoder(context.get(), descriptor, &raw_encoder);
  const Encoder encoder(raw_encoder);
  if (failed(e) || !encoder) {
    reason = std::string("この環境には ") + format_name + " を書き出すエンコーダーがありません";
    return false;
  }
  heif_encoder_set_lossy_quality(encoder.get(), heic ? heic_quality : avif_quality);
  const bool alpha = picture.bgr.channels() == 4;
  const bool grey = picture.bgr.channels() == 1;
  // The source's chroma (4:2:0 is both encoders' own), and a lossless
  // source stays lossless.
  using Chroma = HeifCoding::Chroma;
  if (!grey && (picture.coding.chroma == Chroma::c422 || picture.coding.chroma == Chroma::c444)) {
    heif_encoder_set_parameter_string(encoder.get(), "chroma", picture.coding.chroma == Chroma::c422 ? "422" : "444");
  }
  if (picture.coding.lossless) heif_encoder_set_lossless(encoder.get(), 1);
  // At their defaults both take far longer than the rest of a copy (x265's
  // "slow": some 28 s for 12 MP here; "ultrafast": about 5 s, and at this
  // quality the file is still near the original's size).
  if (heic) {
    heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");
  } else {
    heif_encoder_set_parameter_integer(encoder.get(), "speed", 8);
    // The transparency as it was (x265 has no such choice).
    if (alpha) heif_encoder_set_parameter_boolean(encoder.get(), "lossless-alpha", 1);
  }
  // This libheif's AV1 encoder writes more than 8 bits only as 4:2:2 (AV1's
  // professional profile, which many viewers cannot open) and stops the
  // program at 4:2:0 and 4:4:4: an AVIF copy is written at 8 bits.
  const int bits = heic ? picture.bits : 8;
  const cv::Mat& bgr = picture.bits > bits ? high_eight_bits(picture.bgr, picture.bits) : picture.bgr;
  const heif_chroma chroma = bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw_image = nullptr;
  const heif_channel channel = grey ? heif_channel_Y : heif_channel_interleaved;
  e = grey ? heif_image_create(bgr.cols, bgr.rows, heif_colorspace_monochrome, heif_chroma_monochrome, &raw_image)
           : heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, chroma, &raw_image);
  const Image image(raw_image);
  if (failed(e) || !image || failed(heif_image_add_plane(image.get(), channel, bgr.cols, bgr.rows, bits))) {
    reason = "画像を符号化できません";
    return false;
  }
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), channel, &stride);
  cv::Mat samples(bgr.rows, bgr.cols, bgr.type(), plane, static_cast<std::size_t>(stride));
  if (grey) {
    bgr.copyTo(samples);
  } else {
    cv::cvtColor(bgr, samples, alpha ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGB);
  }
  if (alpha) heif_image_set_premultiplied_alpha(image.get(), picture.premultiplied ? 1 : 0);

  // The picture and what describes its colours, nothing else: no thumbnail,
  // no metadata (a phone's file carries GPS and a thumbnail of the face), and
  // upright pixels without a rotation.
  const std::unique_ptr<heif_encoding_options, EncodingOptionsFree> options(heif_encoding_options_alloc());
  options->save_alpha_channel = alpha ? 1 : 0;
  if (options->version >= 5) options->image_orientation = heif_orientation_normal;
  const HeifColour* colour = picture.colour;
  if (colour != nullptr && !colour->icc.empty()) {
    heif_image_set_raw_color_profile(image.get(), colour->icc_type.c_str(), colour->icc.data(), colour->icc.size());
  }
  std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx;
  if (colour != nullptr && colour->has_nclx) {
    nclx.reset(heif_nclx_color_profile_alloc());
    if (nclx) {
      heif_nclx_color_profile_set_color_primaries(nclx.get(), static_cast<std::uint16_t>(colour->nclx.color_primaries));
      heif_nclx_color_profile_set_transfer_characteristics(
          nclx.get(), static_cast<std::uint16_t>(colour->nclx.transfer_characteristics));
      heif_nclx_color_profile_set_matrix_coefficients(nclx.get(),
                                                      static_cast<std::uint16_t>(colour->nclx.matrix_coefficients));
      nclx->full_range_flag = colour->nclx.full_range_flag;
      heif_image_set_nclx_color_profile(image.get(), nclx.get());
      // libheif leaves nclx out by default (for macOS); a source that had it keeps it.
      if (options->version >= 4) options->macOS_compatibility_workaround_no_nclx_profile = 0;
      if (options->version >= 3) options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    }
  }
  e = heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), nullptr);
  if (failed(e)) {
    reason = std::string(format_name) + " に符号化できません: " + message_of(e);
    return false;
  }
  encoded.clear();
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = append_bytes;
  e = heif_context_write(context.get(), &writer, &encoded);
  if (failed(e)) {
    reason = std::string(format_name) + " に符号化できません: " + message_of(e);
    return false;
  }
  return true;
}

}  // namespace

}  // namespace kelvadrin::detail
