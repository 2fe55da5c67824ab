/*
 * Makes JPEG bytes in memory with libjpeg and takes a JPEG apart again down to its quantised
 * coefficients. make_jpeg turns the picture to its stored position, sets up the compressor, then
 * writes the markers and the scanlines; libjpeg's calls depend on that order. The compressed bytes
 * pass through a small buffer into a string, and the trailer is added after libjpeg has finished.
 * read_jpeg goes the other way without decoding to pixels: markers and header first, then the
 * scans one by one, then the coefficient blocks. Both send libjpeg's errors to throw_error and
 * free the codec object before rethrowing.
 */
#include "jpeg_files.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace kelvadrin::testing {
namespace {

// libjpeg's errors as exceptions: the test helpers only make and read files
// whose failure ends the test.
void throw_error(j_common_ptr c) {
  // JMSG_LENGTH_MAX is the size libjpeg's format_message expects of the caller's buffer.
  char message[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, message);
  // libjpeg requires that error_exit does not return, and the throw meets that.
  throw std::runtime_error(std::string("libjpeg: ") + message);
}

// Replaces libjpeg's printing of warnings and traces. A warning about damaged data therefore
// neither prints nor stops a read; what goes through error_exit does.
void quiet(j_common_ptr, int) {}

std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

const std::string description = "Hanako at 35.6581N 139.7414E";
const std::string device = "Pixel 8 Pro";
// The zero byte that ends the XMP signature is added as a string of its own, because a literal
// turned into a std::string stops at its first zero.
const std::string xmp = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') +
                        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><exif:GPSLatitude>35,39.48N</exif:GPSLatitude></x:xmpmeta>";
const std::string iptc = "Photoshop 3.0" + std::string(1, '\0') + "8BIM\x04\x04" + std::string("\0\0\0\0\0\x0A", 6) +
                         "\x1C\x02\x50" + be16(6) + "Hanako";
const std::string comment = "Taken by Hanako's father";
// What a phone appends after the image: a motion photo's video.
const std::string trailer = std::string("\0\0\0\x18", 4) + "ftypmp42 motion photo of Hanako";

// An Exif block as a phone writes one: a description and the device, the
// orientation, a GPS position, and a thumbnail in the second directory.
std::string exif_block(int orientation, const std::string& thumbnail) {
  // The offsets are worked out before a byte is written, since the entries point forward. They
  // count from the "MM" of the TIFF header, not from "Exif". The first directory takes 2 + 4 * 12
  // + 4 bytes, so the description starts at 62, and its 28 characters and a zero put the device at
  // 91. A new entry or a changed order must be made both here and in the writing below.
  const std::uint32_t ifd0 = 8;
  std::uint32_t at = ifd0 + 2 + 4 * 12 + 4;
  const std::uint32_t description_at = at;
  at += static_cast<std::uint32_t>(description.size() + 1);
  const std::uint32_t device_at = at;
  at += static_cast<std::uint32_t>(device.size() + 1);
  const std::uint32_t gps = at;
  at += 2 + 2 * 12 + 4;
  const std::uint32_t rationals = at;
  at += 24;
  const std::uint32_t ifd1 = at;
  at += 2 + 2 * 12 + 4;
  const std::uint32_t thumbnail_at = at;

  std::string t = "MM" + be16(42) + be32(ifd0);
  // An entry is 12 bytes: tag, type, count and a four-byte value. A value that fits in four bytes
  // stands there itself, padded at the end; a longer one is replaced by its offset.
  auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, const std::string& value) {
    t += be16(tag) + be16(type) + be32(count) + value;
  };
  t += be16(4);
  entry(0x010E, 2, static_cast<std::uint32_t>(description.size() + 1), be32(description_at));
  entry(0x010F, 2, static_cast<std::uint32_t>(device.size() + 1), be32(device_at));
  // A 16-bit value sits in the first two of the four bytes in big-endian TIFF, so the zeros follow
  // it.
  entry(0x0112, 3, 1, be16(static_cast<unsigned>(orientation)) + be16(0));
  entry(0x8825, 4, 1, be32(gps));
  t += be32(ifd1);
  t += description + '\0' + device + '\0';
  t += be16(2);
  entry(0x0001, 2, 2, std::string("N\0\0\0", 4));
  entry(0x0002, 5, 3, be32(rationals));
  t += be32(0);
  // Three fractions for the latitude: 35/1 degrees, 39/1 minutes and 2904/100 = 29.04 seconds, the
  // 35.6581 of the description.
  t += be32(35) + be32(1) + be32(39) + be32(1) + be32(2904) + be32(100);
  t += be16(2);
  entry(0x0201, 4, 1, be32(thumbnail_at));
  entry(0x0202, 4, 1, be32(static_cast<std::uint32_t>(thumbnail.size())));
  t += be32(0);
  t += thumbnail;
  return std::string("Exif\0\0", 6) + t;
}

// pub must stay the first member: libjpeg hands the callbacks a pointer to it, which they cast
// back to the whole Destination.
struct Destination {
  jpeg_destination_mgr pub{};
  std::string out;
  unsigned char buffer[4096];
};

}  // namespace

// These must be found word for word in the strings above, which go into the file uncompressed. A
// change to one of those strings has to keep its mark.
std::vector<std::string> jpeg_metadata_marks() {
  return {description, device, "xmpmeta", "Photoshop 3.0", comment, "motion photo"};
}

std::string make_jpeg(const cv::Mat& upright, const JpegMaking& making) {
  const cv::Mat stored = stored_for(upright, making.orientation);
  cv::Mat pixels;
  int components = 3;
  J_COLOR_SPACE in_space = JCS_EXT_BGR;
  if (making.grey) {
    cv::cvtColor(stored, pixels, cv::COLOR_BGR2GRAY);
    components = 1;
    in_space = JCS_GRAYSCALE;
  } else if (making.cmyk) {
    // Adobe's CMYK is stored inverted: 255 - C, and so on, no black.
    std::vector<cv::Mat> bgr;
    cv::split(stored, bgr);
    const cv::Mat no_black(stored.size(), CV_8UC1, cv::Scalar(255));
    // With C = 255 - R, the inverted ink 255 - C is R itself, so the red plane serves as cyan. A
    // pixel of B 10, G 20, R 200 is stored as 200, 20, 10, 255.
    cv::merge(std::vector<cv::Mat>{bgr[2], bgr[1], bgr[0], no_black}, pixels);
    components = 4;
    in_space = JCS_CMYK;
  } else {
    pixels = stored;
  }

  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  errors.error_exit = throw_error;
  errors.emit_message = quiet;
  jpeg_create_compress(&c);
  Destination dest;
  dest.pub.init_destination = [](j_compress_ptr ci) {
    auto* d = reinterpret_cast<Destination*>(ci->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
  };
  dest.pub.empty_output_buffer = [](j_compress_ptr ci) -> boolean {
    auto* d = reinterpret_cast<Destination*>(ci->dest);
    // libjpeg calls this when the buffer is full and expects the whole of it to be taken, whatever
    // free_in_buffer says.
    d->out.append(reinterpret_cast<char*>(d->buffer), sizeof d->buffer);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof d->buffer;
    return TRUE;
  };
  dest.pub.term_destination = [](j_compress_ptr ci) {
    auto* d = reinterpret_cast<Destination*>(ci->dest);
    // The last piece is the used part alone: with 1000 bytes free, 3096 are appended.
    d->out.append(reinterpret_cast<char*>(d->buffer), sizeof d->buffer - d->pub.free_in_buffer);
  };
  c.dest = &dest.pub;
  c.image_width = static_cast<JDIMENSION>(pixels.cols);
  c.image_height = static_cast<JDIMENSION>(pixels.rows);
  c.input_components = components;
  c.in_color_space = in_space;
  try {
    // Needs in_color_space to be set already and resets the other parameters, so the choices below
    // have to come after it.
    jpeg_set_defaults(&c);
    if (making.cmyk) jpeg_set_colorspace(&c, JCS_CMYK);
    if (making.rgb) jpeg_set_colorspace(&c, JCS_RGB);
    // The last argument holds the steps to 255. At quality 10 the tables are scaled by 5000 / 10 =
    // 500%, so a base step of 99 becomes 495, or 255 when held.
    jpeg_set_quality(&c, making.quality, making.sixteen_bit_tables ? FALSE : TRUE);
    // The first component's factors are set and the others stay at 1, which makes those the
    // coarser ones: 2x2 for 420, 2x1 for 422, 1x1 for 444.
    if (components == 3) {
      c.comp_info[0].h_samp_factor = making.sampling == 444 ? 1 : 2;
      c.comp_info[0].v_samp_factor = making.sampling == 420 ? 2 : 1;
    }
    if (making.progressive) jpeg_simple_progression(&c);
    // Declared outside the branch because c.scan_info points into it until compression has
    // finished.
    std::vector<jpeg_scan_info> script;
    if (making.every_coefficient_alone) {
      const auto scan = [&](int components, int first, int ss, int ah, int al) {
        jpeg_scan_info s{};
        s.comps_in_scan = components;
        for (int i = 0; i < components; ++i) s.component_index[i] = first + i;
        s.Ss = ss;
        s.Se = ss;
        s.Ah = ah;
        s.Al = al;
        script.push_back(s);
      };
      // The DC scans may hold the components together. The first sends the value without its two
      // lowest bits, and two more add a bit each: 13 goes out as 3, then 0, then 1.
      for (const auto& [ah, al] : {std::pair{0, 2}, std::pair{2, 1}, std::pair{1, 0}}) scan(c.num_components, 0, 0, ah, al);
      for (int ci = 0; ci < c.num_components; ++ci) {
        // Progressive JPEG allows one component per AC scan. Colour comes to 3 + 3 * 63 * 3 = 570
        // scans, grey to 3 + 63 * 3 = 192.
        for (int k = 1; k < 64; ++k) {
          for (const auto& [ah, al] : {std::pair{0, 2}, std::pair{2, 1}, std::pair{1, 0}}) scan(1, ci, k, ah, al);
        }
      }
      c.scan_info = script.data();
      c.num_scans = static_cast<int>(script.size());
    }
    c.arith_code = making.arithmetic ? TRUE : FALSE;
    c.optimize_coding = making.own_tables ? TRUE : FALSE;
    c.restart_in_rows = making.restart_rows;
    // Has to be set before jpeg_start_compress, which writes the file header.
    if (making.metadata) c.write_JFIF_header = FALSE;
    // Markers can be written from here until the first scanline, so the blocks below cannot move
    // past the loop.
    jpeg_start_compress(&c, TRUE);
    if (making.metadata) {
      cv::Mat small;
      // The height is rounded down and must not reach 0, so the picture may be at most 160 times
      // as wide as it is tall.
      cv::resize(upright, small, cv::Size(160, 160 * upright.rows / upright.cols), 0, 0, cv::INTER_AREA);
      std::vector<uchar> thumbnail;
      cv::imencode(".jpg", small, thumbnail);
      const std::string exif = exif_block(making.orientation, std::string(thumbnail.begin(), thumbnail.end()));
      // A marker holds at most 65533 bytes, thumbnail included; libjpeg reports more as an error,
      // which throws.
      jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), static_cast<unsigned>(exif.size()));
      jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp.data()), static_cast<unsigned>(xmp.size()));
    } else if (making.orientation != 1) {
      // The description, device and position come along with the orientation here too, with a
      // thumbnail of length 0.
      const std::string exif = exif_block(making.orientation, "");
      jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), static_cast<unsigned>(exif.size()));
    }
    if (!making.icc.empty()) {
      jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(making.icc.data()), static_cast<unsigned>(making.icc.size()));
    }
    if (making.metadata) {
      jpeg_write_marker(&c, JPEG_APP0 + 13, reinterpret_cast<const JOCTET*>(iptc.data()), static_cast<unsigned>(iptc.size()));
      jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()), static_cast<unsigned>(comment.size()));
    }
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = pixels.ptr<JSAMPLE>(static_cast<int>(c.next_scanline));
      jpeg_write_scanlines(&c, &row, 1);
    }
    // Flushes the rest through term_destination; dest.out is complete from here on.
    jpeg_finish_compress(&c);
  } catch (...) {
    jpeg_destroy_compress(&c);
    throw;
  }
  jpeg_destroy_compress(&c);
  if (making.metadata) dest.out += trailer;
  return dest.out;
}

JpegContents read_jpeg(const std::string& bytes) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr errors{};
  d.err = jpeg_std_error(&errors);
  errors.error_exit = throw_error;
  errors.emit_message = quiet;
  JpegContents contents;
  try {
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    // Markers are kept if asked for before the header is read. The profile is joined from the
    // saved APP2 markers, so it depends on this as well.
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&d, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    contents.size = cv::Size(static_cast<int>(d.image_width), static_cast<int>(d.image_height));
    contents.colour_space = d.jpeg_color_space;
    contents.progressive = d.progressive_mode != 0;
    contents.arithmetic = d.arith_code != 0;
    // For 4:2:0 this is 2 * 8 by 2 * 8, 16x16 pixels; for 4:2:2 it is 16x8.
    contents.mcu = cv::Size(d.max_h_samp_factor * DCTSIZE, d.max_v_samp_factor * DCTSIZE);
    for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next) {
      contents.markers.push_back({m->marker, std::string(reinterpret_cast<const char*>(m->data), m->data_length)});
    }
    JOCTET* icc = nullptr;
    unsigned icc_size = 0;
    if (jpeg_read_icc_profile(&d, &icc, &icc_size)) {
      contents.icc.assign(reinterpret_cast<const char*>(icc), icc_size);
      // libjpeg allocates the joined profile with malloc and leaves the freeing to the caller.
      std::free(icc);
    }
    // Buffered-image mode, to count the scans as they come.
    d.buffered_image = TRUE;
    jpeg_start_decompress(&d);
    // jpeg_read_header has already stopped at the first scan, so the loop counts the later ones. A
    // file cut short still ends the loop, because libjpeg's memory source supplies an end marker.
    contents.scans = 1;
    for (int got = 0; got != JPEG_REACHED_EOI;) {
      got = jpeg_consume_input(&d);
      if (got == JPEG_REACHED_SOS) ++contents.scans;
    }
    // After buffered-image reading this returns the arrays already filled. They belong to libjpeg
    // and go with jpeg_destroy_decompress, so the blocks are copied out.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    for (int ci = 0; ci < d.num_components; ++ci) {
      const jpeg_component_info& comp = d.comp_info[ci];
      JpegContents::Component out;
      out.h = comp.h_samp_factor;
      out.v = comp.v_samp_factor;
      for (int k = 0; k < 64; ++k) out.quant[static_cast<std::size_t>(k)] = comp.quant_table->quantval[k];
      // Rounds up to whole MCUs, taking in the filler blocks at the right and bottom edges. A
      // 4:2:0 picture 100 pixels wide has 13 luma blocks across, and (13 + 1) / 2 * 2 gives 14.
      const auto padded = [](JDIMENSION n, int f) { return static_cast<int>((n + f - 1) / f * f); };
      const int rows = padded(comp.height_in_blocks, comp.v_samp_factor);
      const int columns = padded(comp.width_in_blocks, comp.h_samp_factor);
      out.blocks.create(rows, columns * 64, CV_16S);
      for (int r = 0; r < rows; ++r) {
        JBLOCKARRAY row = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[ci],
                                                        static_cast<JDIMENSION>(r), 1, FALSE);
        std::memcpy(out.blocks.ptr<short>(r), row[0], static_cast<std::size_t>(columns) * sizeof(JBLOCK));
      }
      contents.components.push_back(out);
    }
  } catch (...) {
    jpeg_destroy_decompress(&d);
    throw;
  }
  jpeg_destroy_decompress(&d);
  return contents;
}

}  // namespace kelvadrin::testing
