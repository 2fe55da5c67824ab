/*
 * Reads and writes HEIF and AVIF images through libheif, with OpenCV matrices in BGR order on the
 * caller's side. Reading goes from the file's bytes to a context, then to the primary image's
 * handle, whose sizes are checked before any pixel is decoded, and last to an RGB plane converted
 * into the caller's matrix. Writing runs the other way: an encoder is chosen and set up, the
 * pixels are converted into a libheif image, and the finished file is appended to a byte vector.
 * Each libheif object is held by a smart pointer, so every early return releases what was made so
 * far.
 */
#include "heif_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <libheif/heif.h>
#include <opencv2/imgproc.hpp>

#include "image_files.h"

namespace kelvadrin::detail {

// Null sets no filter: encode_heif then takes the first encoder libheif lists for the format.
const char* heif_encoder_filter = nullptr;

namespace {

// The deleters run only for a non-null pointer, so a raw pointer that a failed call left null can
// be wrapped before the error is looked at.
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

bool failed(const heif_error& e) { return e.code != heif_error_Ok; }
// The fallback keeps a null message from reaching std::string, which cannot be built from one.
std::string message_of(const heif_error& e) { return e.message != nullptr ? e.message : "libheif error"; }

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

HeifRead decode_heif(const unsigned char* data, std::size_t size, std::int64_t pixel_limit, cv::Mat& out) {
  HeifRead result;
  // The context reads `data` in place, so those bytes must stay unchanged until this function
  // returns. `result` starts as unreadable, so a failing step only has to fill in the error.
  const Context context(heif_context_alloc());
  if (!context) {
    result.error = "libheif: no context";
    return result;
  }
  // Reading the boxes decodes nothing: the sizes are known before any pixel.
  heif_error e = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
  if (failed(e)) {
    result.error = message_of(e);
    return result;
  }
  heif_image_handle* raw_handle = nullptr;
  e = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  const Handle handle(raw_handle);
  if (failed(e) || !handle) {
    result.error = failed(e) ? message_of(e) : "no primary image";
    return result;
  }
  // The coded size and the size shown (turned, cropped): the larger counts.
  const int coded_w = heif_image_handle_get_ispe_width(handle.get());
  const int coded_h = heif_image_handle_get_ispe_height(handle.get());
  const int shown_w = heif_image_handle_get_width(handle.get());
  const int shown_h = heif_image_handle_get_height(handle.get());
  if (coded_w <= 0 || coded_h <= 0 || shown_w <= 0 || shown_h <= 0) {
    result.error = "no image size";
    return result;
  }
  // Both sizes must fit, since a small crop can be shown from a large coded image. Sides count
  // rounded up to multiples of 32: 4000 x 3000 counts as 4000 x 3008, or 12,032,000 pixels.
  // Exactly the limit still passes.
  for (const cv::Size s : {cv::Size(coded_w, coded_h), cv::Size(shown_w, shown_h)}) {
    if (counted_pixels(s) > pixel_limit) {
      result.outcome = HeifRead::Outcome::too_large;
      result.declared = s;
      return result;
    }
  }

  const std::unique_ptr<heif_decoding_options, DecodingOptionsFree> options(heif_decoding_options_alloc());
  options->ignore_transformations = 0;
  // The field exists only from version 2 of the struct on; an older library allocates a struct
  // without it.
  if (options->version >= 2) options->convert_hdr_to_8bit = 1;
  heif_image* raw_image = nullptr;
  e = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
  const Image image(raw_image);
  if (failed(e) || !image) {
    result.error = failed(e) ? message_of(e) : "not decoded";
    return result;
  }
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (plane == nullptr || w <= 0 || h <= 0 || heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8) {
    result.error = "no 8-bit RGB plane";
    return result;
  }
  // The coded stream may hold another size than the boxes declared, which the
  // limit was checked against (found by fuzzing): such a file is damaged.
  if (w != shown_w || h != shown_h) {
    result.error = "decoded " + std::to_string(w) + " x " + std::to_string(h) + ", declared " +
                   std::to_string(shown_w) + " x " + std::to_string(shown_h);
    return result;
  }
  // A view of libheif's own plane, whose rows may be padded, hence the stride. It is valid only
  // while `image` lives, so the conversion below gives `out` pixels of its own.
  const cv::Mat rgb(h, w, CV_8UC3, const_cast<uint8_t*>(plane), static_cast<std::size_t>(stride));
  out.create(h, w, CV_8UC3);
  cv::cvtColor(rgb, out, cv::COLOR_RGB2BGR);
  result.outcome = HeifRead::Outcome::decoded;
  return result;
}

// Any kind but heic is encoded as AVIF, so callers rule out HeifKind::none first, as encode_image
// does.
bool encode_heif(const cv::Mat& bgr, HeifKind kind, std::vector<unsigned char>& encoded, std::string& reason) {
  const bool heic = kind == HeifKind::heic;
  const char* format_name = heic ? "HEIC" : "AVIF";
  if (bgr.empty() || bgr.type() != CV_8UC3) {
    reason = "画像を符号化できません";
    return false;
  }
  const Context context(heif_context_alloc());
  const heif_compression_format compression = heic ? heif_compression_HEVC : heif_compression_AV1;
  const heif_encoder_descriptor* descriptor = nullptr;
  // At most one descriptor is asked for, and the return value is the number found: below 1 means
  // that no encoder fits the format and the filter.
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
  // At their defaults both take far longer than the rest of a copy (x265's
  // "slow": some 28 s for 12 MP here; "ultrafast": about 5 s, and at this
  // quality the file is still near the original's size).
  if (heic) {
    heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");
  } else {
    heif_encoder_set_parameter_integer(encoder.get(), "speed", 8);
  }

  heif_image* raw_image = nullptr;
  e = heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw_image);
  const Image image(raw_image);
  // The order matters: the plane is added only once the image is known to exist.
  if (failed(e) || !image || failed(heif_image_add_plane(image.get(), heif_channel_interleaved, bgr.cols, bgr.rows, 8))) {
    reason = "画像を符号化できません";
    return false;
  }
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  // Wraps the plane so that cvtColor writes straight into the libheif image. Size and type must
  // match the result exactly; otherwise OpenCV would allocate another buffer and the plane would
  // stay unfilled.
  cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, plane, static_cast<std::size_t>(stride));
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

  // Only the image: no alpha, no thumbnail, no metadata (a phone's file carries
  // GPS and a thumbnail of the face), and upright pixels without a rotation.
  const std::unique_ptr<heif_encoding_options, EncodingOptionsFree> options(heif_encoding_options_alloc());
  options->save_alpha_channel = 0;
  if (options->version >= 5) options->image_orientation = heif_orientation_normal;
  e = heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(), nullptr);
  if (failed(e)) {
    reason = std::string(format_name) + " に符号化できません: " + message_of(e);
    return false;
  }
  // append_bytes only adds, so earlier contents would end up in front of the file. After a failed
  // write the vector may hold part of a file; it counts only when true is returned.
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

}  // namespace kelvadrin::detail
