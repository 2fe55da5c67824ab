/*
 * Writes HEIF and AVIF fixtures with chosen properties, and reads such files back into a summary
 * that tests can compare. Writing turns the pixels, copies them into a libheif image, encodes
 * everything into one context and serialises that to a string before it reaches the disk. Reading
 * parses the bytes with libheif and also scans them directly for the coded chroma. Errors passed
 * to check become exceptions, while a file that libheif cannot open gives an early, mostly
 * unfilled result.
 */
#include "heif_files.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <libheif/heif.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace fs = std::filesystem;

namespace kelvadrin::testing {
namespace {

void check(const heif_error& e, const char* what) {
  if (e.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + (e.message ? e.message : "?"));
}

heif_image* to_grey_heif_image(const cv::Mat& bgr, int bits) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  // Stretches the 8-bit range to the full range of the depth: at 10 bits the factor is 1023 / 255,
  // so 255 becomes 1023 and 0 stays 0.
  if (bits > 8) grey.convertTo(grey, CV_16U, ((1 << bits) - 1) / 255.0);
  heif_image* image = nullptr;
  check(heif_image_create(bgr.cols, bgr.rows, heif_colorspace_monochrome, heif_chroma_monochrome, &image), "create");
  check(heif_image_add_plane(image, heif_channel_Y, bgr.cols, bgr.rows, bits), "plane");
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_Y, &stride);
  // The temporary header wraps libheif's plane with the same size and type, so copyTo fills that
  // memory instead of allocating. The stride is passed because plane rows may be longer than the
  // pixels in them.
  grey.copyTo(cv::Mat(bgr.rows, bgr.cols, grey.type(), plane, static_cast<size_t>(stride)));
  return image;
}

// Takes 8-bit BGR or BGRA, as the scale by 255 expects, and hands back an image that the caller
// must release. Above 8 bits the samples are stored as 16-bit little-endian words.
heif_image* to_heif_image(const cv::Mat& bgr, int bits) {
  const bool alpha = bgr.channels() == 4;
  const heif_chroma chroma = bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                      : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* image = nullptr;
  check(heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, chroma, &image), "create");
  check(heif_image_add_plane(image, heif_channel_interleaved, bgr.cols, bgr.rows, bits), "plane");
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  // At first this shares the caller's pixels. For deeper output convertTo needs another type and
  // so allocates, which leaves the caller's picture unchanged.
  cv::Mat samples = bgr;
  if (bits > 8) bgr.convertTo(samples, CV_16U, ((1 << bits) - 1) / 255.0);
  cv::Mat rgb(bgr.rows, bgr.cols, samples.type(), plane, static_cast<size_t>(stride));
  // Size and type must match the header over the plane; otherwise OpenCV would allocate a new
  // buffer and the plane would stay unfilled.
  cv::cvtColor(samples, rgb, alpha ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGB);
  return image;
}

// The write callback for heif_context_write; user is the string given there. Appending keeps
// earlier data if the file arrives in several pieces.
heif_error append(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(static_cast<const char*>(data), size);
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// With ignore_transformations the pixels come back as stored, without the file's rotation or
// mirroring. Deeper images are reduced to 8 bits, which the CV_8UC3 header below relies on.
cv::Mat decode(heif_image_handle* handle, bool ignore_transformations) {
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->ignore_transformations = ignore_transformations ? 1 : 0;
  options->convert_hdr_to_8bit = 1;
  heif_image* image = nullptr;
  // The error is kept until the options are freed, because check may throw.
  const heif_error e = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options);
  heif_decoding_options_free(options);
  check(e, "decode");
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  const cv::Mat rgb(heif_image_get_height(image, heif_channel_interleaved),
                    heif_image_get_width(image, heif_channel_interleaved), CV_8UC3, const_cast<uint8_t*>(plane),
                    static_cast<size_t>(stride));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  // Released only now: rgb merely points into this image, while bgr has its own memory.
  heif_image_release(image);
  return bgr;
}

}  // namespace

void write_heif(const fs::path& path, const cv::Mat& upright, const HeifMaking& making) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  check(heif_context_get_encoder_for_format(ctx, making.avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder),
        "encoder");
  heif_encoder_set_lossy_quality(encoder, making.quality);
  if (making.avif) heif_encoder_set_parameter_integer(encoder, "speed", 9);
  // This libheif's AV1 encoder takes more than 8 bits only at 4:2:2.
  if (making.avif && making.bits > 8) heif_encoder_set_parameter_string(encoder, "chroma", "422");
  // Set after the 4:2:2 choice above, so a chroma named by the caller wins.
  if (!making.chroma.empty()) heif_encoder_set_parameter_string(encoder, "chroma", making.chroma.c_str());
  if (making.lossless) check(heif_encoder_set_lossless(encoder, 1), "lossless");
  const cv::Mat stored = stored_for(upright, making.orientation);
  heif_image* image = making.monochrome ? to_grey_heif_image(stored, making.bits) : to_heif_image(stored, making.bits);
  heif_encoding_options* options = heif_encoding_options_alloc();
  // Records the same orientation that stored_for was given, so the two must stay in step for a
  // reader to show the upright picture.
  options->image_orientation = static_cast<heif_orientation>(making.orientation);
  if (!making.icc.empty()) check(heif_image_set_raw_color_profile(image, "prof", making.icc.data(), making.icc.size()), "icc");
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  if (making.nclx) {
    heif_nclx_color_profile_set_color_primaries(nclx, 9);
    heif_nclx_color_profile_set_transfer_characteristics(nclx, 16);
    heif_nclx_color_profile_set_matrix_coefficients(nclx, 9);
    nclx->full_range_flag = 0;
    check(heif_image_set_nclx_color_profile(image, nclx), "nclx");
    // Clearing the workaround lets the nclx profile be written, and the next option keeps it
    // beside an ICC profile when both are asked for.
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
    options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  }
  heif_image_handle* handle = nullptr;
  // Encoded before the other images because libheif makes the first one primary. The handle is
  // kept for attaching the thumbnail and metadata.
  check(heif_context_encode_image(ctx, image, encoder, options, &handle), "encode");
  for (int i = 0; i < making.other_images; ++i) {
    cv::Mat mirrored;
    // Mirroring gives the extra images different content from the primary one, unless the picture
    // is symmetric.
    cv::flip(stored, mirrored, 1);
    heif_image* other = making.monochrome ? to_grey_heif_image(mirrored, making.bits) : to_heif_image(mirrored, making.bits);
    check(heif_context_encode_image(ctx, other, encoder, nullptr, nullptr), "another image");
    heif_image_release(other);
  }
  if (making.thumbnail) {
    heif_image_handle* thumb = nullptr;
    check(heif_context_encode_thumbnail(ctx, image, handle, encoder, options, 96, &thumb), "thumbnail");
    // A successful call may still give no thumbnail handle.
    if (thumb != nullptr) heif_image_handle_release(thumb);
  }
  if (making.exif_and_xmp) {
    // An Exif block (4-byte offset, then TIFF) naming a GPS position, and XMP.
    const std::string exif = std::string("\0\0\0\0", 4) + "MM\0*\0\0\0\x08" + std::string(16, '\0') + "GPS 35.6581N 139.7414E";
    check(heif_context_add_exif_metadata(ctx, handle, exif.data(), static_cast<int>(exif.size())), "exif");
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><exif:GPSLatitude>35,39.48N</exif:GPSLatitude></x:xmpmeta>";
    check(heif_context_add_XMP_metadata(ctx, handle, xmp.data(), static_cast<int>(xmp.size())), "xmp");
  }
  std::string bytes;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = append;
  check(heif_context_write(ctx, &writer, &bytes), "write");
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  fs::create_directories(path.parent_path());
  write_bytes(path, bytes);
}

namespace {

// The highest chroma format among the file's hvcC and av1C boxes, found by
// their names (an alpha's stream is grey: the picture's is the highest).
int coded_chroma(const std::string& bytes) {
  int highest = -1;
  // Needs the 4 name bytes plus 17 bytes of content, since the byte at offset 16 is read; a box
  // cut short ends the search.
  for (std::size_t at = bytes.find("hvcC"); at != std::string::npos && at + 4 + 17 <= bytes.size();
       at = bytes.find("hvcC", at + 4)) {
    highest = std::max(highest, static_cast<unsigned char>(bytes[at + 4 + 16]) & 0x03);
  }
  for (std::size_t at = bytes.find("av1C"); at != std::string::npos && at + 4 + 3 <= bytes.size();
       at = bytes.find("av1C", at + 4)) {
    const auto flags = static_cast<unsigned char>(bytes[at + 4 + 2]);
    // Maps the av1C monochrome and subsampling bits to the hvcC scale. Flags 0x0C (both directions
    // halved) give 1, 0x08 (only horizontal) gives 2, 0x00 gives 3, and 0x10 gives 0 whatever the
    // other two say.
    highest = std::max(highest, (flags & 0x10) != 0 ? 0 : (flags & 0x08) == 0 ? 3 : (flags & 0x04) == 0 ? 2 : 1);
  }
  return highest;
}

}  // namespace

HeifContents read_heif_contents(const fs::path& path) {
  HeifContents c;
  const std::string bytes = read_bytes(path);
  c.chroma_format = coded_chroma(bytes);
  heif_context* ctx = heif_context_alloc();
  // The context reads straight from bytes, which must therefore outlive it; each return below
  // frees the context first. On failure only chroma_format has been filled in.
  if (heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code != heif_error_Ok) {
    heif_context_free(ctx);
    return c;
  }
  heif_image_handle* handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) {
    heif_context_free(ctx);
    return c;
  }
  c.readable = true;
  c.top_level_images = heif_context_get_number_of_top_level_images(ctx);
  c.thumbnails = heif_image_handle_get_number_of_thumbnails(handle);
  c.metadata_blocks = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  c.auxiliary_images = heif_image_handle_get_number_of_auxiliary_images(handle, 0) +
                       heif_image_handle_get_number_of_depth_images(handle);
  // Bytes 8 to 11 hold the major brand of the leading ftyp box. An hvcC box counts as well, for
  // files under another brand.
  c.hevc = std::string(bytes.substr(8, 4)) == "heic" || bytes.find("hvcC") != std::string::npos;
  c.shown = decode(handle, false);
  // Asked of the handle, because the decoded picture is always 8-bit.
  c.bits = heif_image_handle_get_luma_bits_per_pixel(handle);
  c.alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  if (c.alpha) {
    heif_decoding_options* options = heif_decoding_options_alloc();
    options->convert_hdr_to_8bit = 1;
    heif_image* image = nullptr;
    check(heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options), "alpha");
    heif_decoding_options_free(options);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    // Borrows its size from c.shown, which fits because both decodes apply the file's
    // transformations.
    const cv::Mat rgba(c.shown.rows, c.shown.cols, CV_8UC4, const_cast<uint8_t*>(plane), static_cast<size_t>(stride));
    cv::extractChannel(rgba, c.shown_alpha, 3);
    heif_image_release(image);
  }
  if (const size_t size = heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
    c.icc.resize(size);
    check(heif_image_handle_get_raw_color_profile(handle, c.icc.data()), "icc");
  }
  heif_color_profile_nclx* nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx != nullptr) {
    c.nclx = true;
    c.primaries = nclx->color_primaries;
    c.transfer = nclx->transfer_characteristics;
    c.matrix = nclx->matrix_coefficients;
    c.full_range = nclx->full_range_flag;
    heif_nclx_color_profile_free(nclx);
  }
  const cv::Mat stored = decode(handle, true);
  // Sizes are compared first, since cv::norm throws on a mismatch. A quarter turn of 40 x 30 is
  // caught by size, a half turn only by its pixels; a picture that looks the same after turning
  // counts as not turned.
  c.turned = stored.size() != c.shown.size() || cv::norm(stored, c.shown, cv::NORM_INF) != 0;
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return c;
}

}  // namespace kelvadrin::testing
