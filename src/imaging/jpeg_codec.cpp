#include "jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "exif_orientation.h"
#include "image_files.h"
#include "photo_copy.h"
#include "region_effects.h"

namespace kelvadrin::detail {
namespace {

// libjpeg reports an error by calling error_exit, which must not return; it
// jumps back to the guard that called into the library. A warning is noted,
// never printed.
struct JpegErrors {
  jpeg_error_mgr mgr{};  // first, so that a cinfo's err is this object
  std::jmp_buf jump{};
  bool data_missing = false;  // the data ended (or hit a marker) where more was due
  bool odd_progression = false;  // scans out of the order progression allows
  char message[JMSG_LENGTH_MAX] = {};

  JpegErrors() {
    jpeg_std_error(&mgr);
    mgr.error_exit = [](j_common_ptr c) {
      auto* self = reinterpret_cast<JpegErrors*>(c->err);
      (*c->err->format_message)(c, self->message);
      std::longjmp(self->jump, 1);
    };
    mgr.emit_message = [](j_common_ptr c, int level) {
      if (level >= 0) return;
      auto* self = reinterpret_cast<JpegErrors*>(c->err);
      const int code = c->err->msg_code;
      if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) self->data_missing = true;
      if (code == JWRN_BOGUS_PROGRESSION) self->odd_progression = true;
      ++c->err->num_warnings;
    };
    mgr.output_message = [](j_common_ptr) {};
  }
  JpegErrors(const JpegErrors&) = delete;
  JpegErrors& operator=(const JpegErrors&) = delete;
};

[[noreturn]] void fail(j_common_ptr c, const char* text) {
  auto* errors = reinterpret_cast<JpegErrors*>(c->err);
  std::snprintf(errors->message, sizeof errors->message, "%s", text);
  std::longjmp(errors->jump, 1);
}

// Runs `body`, whose libjpeg calls report to `errors`; false when one failed
// (errors.message then says why). The body must hold no object with a
// destructor across a libjpeg call: the jump back skips it.
template <typename Body>
bool guarded(JpegErrors& errors, Body&& body) {
  if (setjmp(errors.jump) != 0) return false;
  body();
  return true;
}

// A decompressor whose errors go to `errors`, destroyed with the object.
struct Decompressor {
  explicit Decompressor(JpegErrors& errors) {
    info.err = &errors.mgr;
    scans.progress_monitor = [](j_common_ptr c) {
      if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > max_jpeg_scans) {
        fail(c, "too many scans");
      }
    };
  }
  ~Decompressor() { jpeg_destroy_decompress(&info); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Inside a guard: the decompressor made, and set to read `size` bytes at `data`.
  void create() {
    jpeg_create_decompress(&info);
    info.progress = &scans;
  }
  void start(const unsigned char* data, std::size_t size) {
    create();
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  }

  jpeg_decompress_struct info{};
  jpeg_progress_mgr scans{};
};

// A compressor writing into a vector, whose errors go to `errors`.
struct Compressor {
  Compressor(JpegErrors& errors, std::vector<unsigned char>& out) {
    info.err = &errors.mgr;
    dest.out = &out;
    dest.pub.init_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<Destination*>(c->dest);
      // Whatever the vector held before is written over: its capacity is kept.
      if (!grow(*d->out, std::max<std::size_t>(d->out->capacity(), std::size_t{1} << 16))) {
        fail(reinterpret_cast<j_common_ptr>(c), "out of memory");
      }
      d->pub.next_output_byte = d->out->data();
      d->pub.free_in_buffer = d->out->size();
    };
    dest.pub.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* d = reinterpret_cast<Destination*>(c->dest);
      const std::size_t used = d->out->size();
      if (!grow(*d->out, used * 2)) fail(reinterpret_cast<j_common_ptr>(c), "out of memory");
      d->pub.next_output_byte = d->out->data() + used;
      d->pub.free_in_buffer = d->out->size() - used;
      return TRUE;
    };
    dest.pub.term_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<Destination*>(c->dest);
      d->out->resize(d->out->size() - d->pub.free_in_buffer);
    };
  }
  ~Compressor() { jpeg_destroy_compress(&info); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Inside a guard.
  void start() {
    jpeg_create_compress(&info);
    info.dest = &dest.pub;
  }

  struct Destination {
    jpeg_destination_mgr pub{};
    std::vector<unsigned char>* out = nullptr;
  };
  static bool grow(std::vector<unsigned char>& v, std::size_t n) noexcept {
    try {
      v.resize(n);
      return true;
    } catch (...) {
      return false;
    }
  }

  jpeg_compress_struct info{};
  Destination dest;
};

constexpr std::string_view exif_signature{"Exif\0\0", 6};
constexpr std::string_view icc_signature{"ICC_PROFILE\0", 12};

bool starts_with(const jpeg_saved_marker_ptr m, std::string_view signature) {
  return m->data_length >= signature.size() && std::memcmp(m->data, signature.data(), signature.size()) == 0;
}

// The orientation of the first Exif block among the saved APP1 markers.
int orientation_of(jpeg_saved_marker_ptr markers) {
  for (jpeg_saved_marker_ptr m = markers; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && starts_with(m, exif_signature)) {
      return exif_orientation(m->data + exif_signature.size(), m->data_length - exif_signature.size());
    }
  }
  return 1;
}

// The saved ICC_PROFILE chunks as whole APP2 segments, when the profile is
// one of RGB colours (see jpeg_rgb_profile_segments).
std::string rgb_profile_segments(jpeg_saved_marker_ptr markers) {
  // The chunk numbered 1 opens the profile: its colour space at byte 16.
  constexpr std::size_t chunk_header = 14;
  bool rgb = false;
  std::string segments;
  for (jpeg_saved_marker_ptr m = markers; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 2 || !starts_with(m, icc_signature) || m->data_length < chunk_header) continue;
    if (m->data[12] == 1 && m->data_length >= chunk_header + 20) rgb = std::memcmp(m->data + chunk_header + 16, "RGB ", 4) == 0;
    const unsigned length = m->data_length + 2;
    segments += {'\xFF', static_cast<char>(m->marker), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    segments.append(reinterpret_cast<const char*>(m->data), m->data_length);
  }
  return rgb ? segments : std::string();
}

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

cv::Size turned_size(cv::Size size, int orientation) {
  return swaps_sides(orientation) ? cv::Size(size.height, size.width) : size;
}

// The smallest Exif that says how to turn the picture: one directory with
// the orientation tag alone.
std::vector<unsigned char> exif_with_orientation(int orientation) {
  return {'E', 'x', 'i', 'f', 0, 0,                                        // signature
          'M', 'M', 0, 42, 0, 0, 0, 8,                                     // TIFF header, directory at 8
          0, 1,                                                            // one entry:
          0x01, 0x12, 0, 3, 0, 0, 0, 1,                                    // orientation, one SHORT,
          0, static_cast<unsigned char>(orientation), 0, 0,               // its value
          0, 0, 0, 0};                                                     // no next directory
}

// Whether libjpeg turned the header down for its size alone, which it read.
bool too_big(const JpegErrors& errors, const jpeg_decompress_struct& info) {
  return errors.mgr.msg_code == JERR_IMAGE_TOO_BIG && info.image_width > 0 && info.image_height > 0;
}

bool colour_space_kept(J_COLOR_SPACE space, int components) {
  return (components == 1 && space == JCS_GRAYSCALE) ||
         (components == 3 && (space == JCS_YCbCr || space == JCS_RGB));
}

// After the header: whether libjpeg can encode blocks of this file again
// exactly as they are laid out (its colour space, 8-bit samples, whole
// sampling ratios).
bool copyable(const jpeg_decompress_struct& d) {
  if (d.data_precision != 8 || !colour_space_kept(d.jpeg_color_space, d.num_components)) return false;
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& comp = d.comp_info[c];
    if (d.max_h_samp_factor % comp.h_samp_factor != 0 || d.max_v_samp_factor % comp.v_samp_factor != 0) return false;
  }
  return true;
}

bool same_table(const JHUFF_TBL* a, const JHUFF_TBL* b) {
  if (a == nullptr || b == nullptr) return false;
  int symbols = 0;
  for (int i = 1; i <= 16; ++i) symbols += a->bits[i];
  return std::memcmp(a->bits + 1, b->bits + 1, 16) == 0 && symbols <= 256 &&
         std::memcmp(a->huffval, b->huffval, static_cast<std::size_t>(symbols)) == 0;
}

// Whether every component of `d` was coded with the standard Huffman tables,
// which `standard` (a compressor after jpeg_set_defaults) holds: luminance's
// for the first component, chrominance's for the others.
bool standard_huffman_tables(const jpeg_decompress_struct& d, const jpeg_compress_struct& standard) {
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& comp = d.comp_info[ci];
    const int kind = ci == 0 ? 0 : 1;
    if (comp.dc_tbl_no < 0 || comp.dc_tbl_no >= NUM_HUFF_TBLS || comp.ac_tbl_no < 0 || comp.ac_tbl_no >= NUM_HUFF_TBLS ||
        !same_table(d.dc_huff_tbl_ptrs[comp.dc_tbl_no], standard.dc_huff_tbl_ptrs[kind]) ||
        !same_table(d.ac_huff_tbl_ptrs[comp.ac_tbl_no], standard.ac_huff_tbl_ptrs[kind])) {
      return false;
    }
  }
  return true;
}

// The largest step libjpeg-turbo's encoder divides by exactly: it keeps each
// divisor, eight times the step, in 16 bits. (It writes 16-bit tables.)
constexpr UINT16 largest_encodable_step = 8191;

// Whether libjpeg's encoder can divide by every quantisation step the file's
// components were coded with: a decoder takes a step of 0, the encoder's
// division does not.
bool encodable_steps(const jpeg_decompress_struct& d) {
  for (int ci = 0; ci < d.num_components; ++ci) {
    const JQUANT_TBL* table = d.comp_info[ci].quant_table;
    if (table == nullptr) return false;
    for (const UINT16 step : table->quantval) {
      if (step < 1 || step > largest_encodable_step) return false;
    }
  }
  return true;
}

// The scan that libjpeg has just begun to read, as a compressor's script takes it.
jpeg_scan_info scan_of(const jpeg_decompress_struct& d) {
  jpeg_scan_info scan{};
  scan.comps_in_scan = d.comps_in_scan;
  for (int i = 0; i < d.comps_in_scan; ++i) scan.component_index[i] = d.cur_comp_info[i]->component_index;
  scan.Ss = d.Ss;
  scan.Se = d.Se;
  scan.Ah = d.Ah;
  scan.Al = d.Al;
  return scan;
}

}  // namespace

// A JPEG read in buffered-image mode: its decompressor holds every coefficient
// once the picture is decoded, and the scans it came in.
class JpegCoefficients {
 public:
  JpegCoefficients() : in(errors) {}
  JpegErrors errors;
  Decompressor in;
  jvirt_barray_ptr* arrays = nullptr;
  std::vector<jpeg_scan_info> scans;
};

void JpegCoefficientsFree::operator()(JpegCoefficients* c) const { delete c; }

namespace {

// The copy of a JPEG made from its coefficients (see jpeg_copy).
class JpegCopy final : public PhotoCopy {
 public:
  JpegCopy(JpegCoefficientsPtr source, cv::Mat view)
      : source_(std::move(source)), errors_(source_->errors), in_(source_->in.info), view_(std::move(view)) {
    orientation_ = orientation_of(in_.marker_list);
    stored_ = cv::Size(static_cast<int>(in_.image_width), static_cast<int>(in_.image_height));
    mcu_ = cv::Size(in_.max_h_samp_factor * DCTSIZE, in_.max_v_samp_factor * DCTSIZE);
  }

  // Whether the view is this file's picture, turned as decode_jpeg turns it.
  bool matches_view() const { return turned_size(stored_, orientation_) == view_.size() && view_.type() == CV_8UC3; }

  const cv::Mat& view() const override { return view_; }

  void hide(const std::vector<Box>& boxes, int strength, std::string_view effect) override {
    const cv::Rect whole(0, 0, view_.cols, view_.rows);
    for (const Box& box : boxes) {
      process_roi(view_, box.x, box.y, box.w, box.h, strength, effect);
      const cv::Rect hidden = cv::Rect(box.x, box.y, box.w, box.h) & whole;
      if (!hidden.empty()) hidden_.push_back(hidden);
    }
  }

  bool encode(const std::filesystem::path& file_name, std::vector<uchar>& encoded, std::string* reason) override {
    static constexpr std::string_view jpeg_names[] = {".jpg", ".jpeg", ".jpe"};
    // A copy takes the format its name asks for; and should the coefficients
    // not go back into a file, the hidden picture is encoded as any other.
    const bool jpeg_name = ends_with_one_of(file_name.filename().string(), jpeg_names);
    if (jpeg_name && write_coefficients(encoded)) {
      if (reason != nullptr) reason->clear();
      return true;
    }
    if (!encode_image(file_name, view_, encoded, reason)) return false;
    if (jpeg_name) insert_jpeg_segments(encoded, rgb_profile_segments(in_.marker_list));
    return true;
  }

 private:
  // The MCUs of the stored picture that hold hidden pixels, as few
  // rectangles as runs along the rows give, each MCU in one of them once.
  std::vector<cv::Rect> touched_blocks() const {
    const int columns = (stored_.width + mcu_.width - 1) / mcu_.width;
    const int rows = (stored_.height + mcu_.height - 1) / mcu_.height;
    std::vector<unsigned char> touched(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
    for (const cv::Rect& hidden : hidden_) {
      const cv::Rect s = turned_rect(hidden, inverse_orientation(orientation_), view_.size());
      for (int r = s.y / mcu_.height; r <= (s.y + s.height - 1) / mcu_.height; ++r) {
        for (int c = s.x / mcu_.width; c <= (s.x + s.width - 1) / mcu_.width; ++c) {
          touched[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c)] = 1;
        }
      }
    }
    // A run of MCUs that the row above had too makes its rectangle taller.
    std::vector<cv::Rect> rects;  // in MCUs
    std::vector<std::size_t> open, still_open;
    for (int r = 0; r < rows; ++r) {
      still_open.clear();
      const unsigned char* row = touched.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns);
      for (int c = 0; c < columns;) {
        if (row[c] == 0) {
          ++c;
          continue;
        }
        const int first = c;
        while (c < columns && row[c] != 0) ++c;
        const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
          return rects[i].x == first && rects[i].width == c - first;
        });
        if (above != open.end()) {
          ++rects[*above].height;
          still_open.push_back(*above);
        } else {
          rects.emplace_back(first, r, c - first, 1);
          still_open.push_back(rects.size() - 1);
        }
      }
      open.swap(still_open);
    }
    const cv::Rect whole(cv::Point(0, 0), stored_);
    for (cv::Rect& rect : rects) {
      rect = cv::Rect(rect.x * mcu_.width, rect.y * mcu_.height, rect.width * mcu_.width, rect.height * mcu_.height) & whole;
    }
    return rects;
  }

  // The coefficients with the touched blocks encoded again, written as a
  // JPEG into `out`. False on any failure of libjpeg.
  bool write_coefficients(std::vector<uchar>& out) {
    const std::vector<cv::Rect> rects = touched_blocks();
    const std::vector<unsigned char> exif = exif_with_orientation(orientation_);
    // Declared here, not in the guarded body: a jump out of libjpeg skips
    // the destructors of what the body holds.
    cv::Mat shown, pixels;
    std::vector<unsigned char> mini;
    Compressor mini_writer(errors_, mini);
    Decompressor mini_reader(errors_);
    Compressor writer(errors_, out);
    const std::vector<jpeg_scan_info>& scans = source_->scans;
    return guarded(errors_, [&] {
      mini_writer.start();
      mini_reader.create();
      for (const cv::Rect& rect : rects) {
        shown = view_(turned_rect(rect, orientation_, stored_));
        if (orientation_ == 1) {
          replace_blocks(rect, shown, mini_writer, mini_reader, mini);
        } else {
          turn(shown, inverse_orientation(orientation_), pixels);
          replace_blocks(rect, pixels, mini_writer, mini_reader, mini);
        }
      }
      writer.start();
      jpeg_compress_struct& c = writer.info;
      jpeg_copy_critical_parameters(&in_, &c);
      // Markers as the original had them: JFIF only when it had one, Adobe's
      // when it had one (libjpeg writes it anyway for RGB).
      c.write_JFIF_header = c.write_JFIF_header && in_.saw_JFIF_marker;
      c.write_Adobe_marker = c.write_Adobe_marker || in_.saw_Adobe_marker;
      c.restart_interval = in_.restart_interval;
      // Its scans as they came (a progressive file's, or a sequential one's
      // component by component). A sequential file that had the standard
      // Huffman tables is written with them, in one pass; for one with
      // tables of its own (and any progressive one) libjpeg makes tables for
      // the copy's coefficients, so that it stays the original's size.
      c.arith_code = in_.arith_code;
      c.optimize_coding = !in_.arith_code && !standard_huffman_tables(in_, c);
      if (in_.progressive_mode || scans.size() > 1) {
        c.scan_info = scans.data();
        c.num_scans = static_cast<int>(scans.size());
      }
      jpeg_write_coefficients(&c, source_->arrays);
      if (orientation_ != 1) jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
      for (jpeg_saved_marker_ptr m = in_.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 2 && starts_with(m, icc_signature)) jpeg_write_marker(&c, m->marker, m->data, m->data_length);
      }
      jpeg_finish_compress(&c);
    });
  }

  // Inside a guard: the blocks of `rect` (MCU-aligned, in the stored picture)
  // replaced by those of `pixels`, encoded with the original's parameters and
  // tables and read back.
  void replace_blocks(const cv::Rect& rect, const cv::Mat& pixels, Compressor& writer, Decompressor& reader,
                      std::vector<unsigned char>& mini) {
    jpeg_compress_struct& c = writer.info;
    jpeg_copy_critical_parameters(&in_, &c);
    c.image_width = static_cast<JDIMENSION>(rect.width);
    c.image_height = static_cast<JDIMENSION>(rect.height);
    c.in_color_space = JCS_EXT_BGR;
    c.input_components = 3;
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
    c.optimize_coding = FALSE;
    c.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(pixels.ptr<JSAMPLE>(static_cast<int>(c.next_scanline)));
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);

    jpeg_decompress_struct& m = reader.info;
    jpeg_mem_src(&m, mini.data(), static_cast<unsigned long>(mini.size()));
    jpeg_read_header(&m, TRUE);
    jvirt_barray_ptr* blocks = jpeg_read_coefficients(&m);
    jpeg_decompress_struct& d = in_;
    bool same_layout = m.num_components == d.num_components && m.max_h_samp_factor == d.max_h_samp_factor &&
                       m.max_v_samp_factor == d.max_v_samp_factor;
    for (int ci = 0; same_layout && ci < d.num_components; ++ci) {
      same_layout = m.comp_info[ci].h_samp_factor == d.comp_info[ci].h_samp_factor &&
                    m.comp_info[ci].v_samp_factor == d.comp_info[ci].v_samp_factor;
    }
    if (!same_layout) fail(reinterpret_cast<j_common_ptr>(&m), "blocks laid out otherwise");
    for (int ci = 0; ci < d.num_components; ++ci) {
      const jpeg_component_info& to = d.comp_info[ci];
      const jpeg_component_info& from = m.comp_info[ci];
      const auto padded = [](JDIMENSION n, int factor) { return (n + factor - 1) / factor * factor; };
      const JDIMENSION column = static_cast<JDIMENSION>(rect.x / mcu_.width * to.h_samp_factor);
      const JDIMENSION row = static_cast<JDIMENSION>(rect.y / mcu_.height * to.v_samp_factor);
      const JDIMENSION to_columns = padded(to.width_in_blocks, to.h_samp_factor);
      const JDIMENSION to_rows = padded(to.height_in_blocks, to.v_samp_factor);
      if (column >= to_columns || row >= to_rows) fail(reinterpret_cast<j_common_ptr>(&d), "blocks outside the picture");
      const JDIMENSION columns = std::min(padded(from.width_in_blocks, from.h_samp_factor), to_columns - column);
      const JDIMENSION rows = std::min(padded(from.height_in_blocks, from.v_samp_factor), to_rows - row);
      for (JDIMENSION r = 0; r < rows; ++r) {
        JBLOCKARRAY source = (*m.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&m), blocks[ci], r, 1, FALSE);
        JBLOCKARRAY target =
            (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), source_->arrays[ci], row + r, 1, TRUE);
        std::memcpy(target[0] + column, source[0], columns * sizeof(JBLOCK));
      }
    }
    jpeg_finish_decompress(&m);
  }

  JpegCoefficientsPtr source_;
  JpegErrors& errors_;
  jpeg_decompress_struct& in_;
  cv::Mat view_;
  int orientation_ = 1;
  cv::Size stored_;
  cv::Size mcu_;
  std::vector<cv::Rect> hidden_;  // in the view
};

}  // namespace

bool looks_like_jpeg(const unsigned char* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

JpegHeader jpeg_header(const unsigned char* data, std::size_t size) {
  JpegHeader header;
  JpegErrors errors;
  Decompressor d(errors);
  header.readable = guarded(errors, [&] {
    d.start(data, size);
    jpeg_read_header(&d.info, TRUE);
  }) || too_big(errors, d.info);
  if (!header.readable) {
    header.error = errors.message;
    return header;
  }
  header.size = cv::Size(static_cast<int>(d.info.image_width), static_cast<int>(d.info.image_height));
  header.components = d.info.num_components;
  header.progressive = d.info.progressive_mode != 0;
  header.arithmetic = d.info.arith_code != 0;
  return header;
}

namespace {

// What `use` makes of the markers of kind `marker` that the header holds;
// `otherwise` when the header cannot be read.
template <typename Result, typename Use>
Result from_header_markers(const unsigned char* data, std::size_t size, int marker, Result otherwise, Use&& use) {
  JpegErrors errors;
  Decompressor d(errors);
  const bool read = guarded(errors, [&] {
    d.start(data, size);
    jpeg_save_markers(&d.info, marker, 0xFFFF);
    jpeg_read_header(&d.info, TRUE);
  });
  return read ? use(d.info.marker_list) : otherwise;
}

}  // namespace

int jpeg_orientation(const unsigned char* data, std::size_t size) {
  return from_header_markers(data, size, JPEG_APP0 + 1, 1, orientation_of);
}

int inverse_orientation(int orientation) {
  return orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
}

cv::Rect turned_rect(const cv::Rect& rect, int orientation, cv::Size size) {
  const int w = size.width, h = size.height;
  // Where the stored pixel (x, y) goes.
  auto to = [&](int x, int y) -> cv::Point {
    switch (orientation) {
      case 2: return {w - 1 - x, y};
      case 3: return {w - 1 - x, h - 1 - y};
      case 4: return {x, h - 1 - y};
      case 5: return {y, x};
      case 6: return {h - 1 - y, x};
      case 7: return {h - 1 - y, w - 1 - x};
      case 8: return {y, w - 1 - x};
      default: return {x, y};
    }
  };
  if (rect.empty()) return {};
  const cv::Point a = to(rect.x, rect.y), b = to(rect.x + rect.width - 1, rect.y + rect.height - 1);
  return {cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)), cv::Point(std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1)};
}

JpegRead decode_jpeg(const unsigned char* data, std::size_t size, std::int64_t pixel_limit, cv::Mat& out,
                     cv::Mat& stored, JpegCoefficientsPtr* coefficients) {
  JpegRead result;
  JpegCoefficientsPtr source(new JpegCoefficients);
  JpegErrors& errors = source->errors;
  jpeg_decompress_struct& d = source->in.info;
  const bool header_read = guarded(errors, [&] {
    source->in.start(data, size);
    jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
    if (coefficients != nullptr) jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d, TRUE);
  });
  if (header_read || too_big(errors, d)) {
    result.declared = cv::Size(static_cast<int>(d.image_width), static_cast<int>(d.image_height));
    if (counted_pixels(result.declared) > pixel_limit) {
      result.outcome = JpegRead::Outcome::too_large;
      return result;
    }
  }
  if (!header_read) {
    result.error = errors.message;
    return result;
  }
  if (d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK) {
    // Only read through, to learn whether it is whole.
    guarded(errors, [&] { jpeg_read_coefficients(&d); });
    result.damaged = errors.data_missing;
    result.outcome = JpegRead::Outcome::other_decoder;
    return result;
  }
  const int orientation = orientation_of(d.marker_list);
  cv::Mat& target = orientation == 1 ? out : stored;
  // For a copy, the whole file is read into the coefficient buffer first
  // (buffered-image mode), and the picture decoded from it: one pass gives both.
  const bool keep = coefficients != nullptr && copyable(d);
  if (keep) {
    d.buffered_image = TRUE;
    source->scans.push_back(scan_of(d));
  }
  d.out_color_space = JCS_EXT_BGR;
  if (!guarded(errors, [&] { jpeg_calc_output_dimensions(&d); })) {
    result.error = errors.message;
    return result;
  }
  target.create(static_cast<int>(d.output_height), static_cast<int>(d.output_width), CV_8UC3);
  std::vector<jpeg_scan_info>& scans = source->scans;
  const bool decoded = guarded(errors, [&] {
    jpeg_start_decompress(&d);
    if (keep) {
      for (int got = JPEG_SUSPENDED; got != JPEG_REACHED_EOI;) {
        got = jpeg_consume_input(&d);
        if (got == JPEG_SUSPENDED) fail(reinterpret_cast<j_common_ptr>(&d), "suspended");
        if (got == JPEG_REACHED_SOS) {
          if (d.input_scan_number > max_jpeg_scans) fail(reinterpret_cast<j_common_ptr>(&d), "too many scans");
          scans.push_back(scan_of(d));
        }
      }
      jpeg_start_output(&d, d.input_scan_number);
    }
    JSAMPROW rows[16];
    while (d.output_scanline < d.output_height) {
      const JDIMENSION first = d.output_scanline;
      const JDIMENSION n = std::min<JDIMENSION>(16, d.output_height - first);
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = target.ptr<JSAMPLE>(static_cast<int>(first + i));
      if (jpeg_read_scanlines(&d, rows, n) == 0) fail(reinterpret_cast<j_common_ptr>(&d), "no rows");
    }
    if (keep) {
      jpeg_finish_output(&d);
      source->arrays = jpeg_read_coefficients(&d);
    } else {
      jpeg_finish_decompress(&d);
    }
  });
  if (!decoded) {
    // Never a picture in part: what was not decoded could be anything.
    out.release();
    stored.release();
    result.error = errors.message;
    return result;
  }
  if (orientation != 1) turn(stored, orientation, out);
  result.damaged = errors.data_missing;
  result.outcome = JpegRead::Outcome::decoded;
  // A file cut short has no coefficients for what it lacks, one whose scans
  // libjpeg found out of order gives no script to write them in, and blocks
  // quantised with steps of 0 (or above 255) cannot be encoded again.
  if (keep && !result.damaged && !errors.odd_progression && source->arrays != nullptr && encodable_steps(d)) {
    *coefficients = std::move(source);
  }
  return result;
}

std::string jpeg_rgb_profile_segments(const unsigned char* data, std::size_t size) {
  return from_header_markers(data, size, JPEG_APP0 + 2, std::string(), rgb_profile_segments);
}

void insert_jpeg_segments(std::vector<unsigned char>& encoded, const std::string& segments) {
  if (segments.empty() || !looks_like_jpeg(encoded.data(), encoded.size())) return;
  std::size_t at = 2;
  if (encoded.size() >= at + 4 && encoded[at] == 0xFF && encoded[at + 1] == JPEG_APP0) {
    const std::size_t length = (std::size_t{encoded[at + 2]} << 8) | encoded[at + 3];
    if (length >= 2 && at + 2 + length <= encoded.size()) at += 2 + length;
  }
  encoded.insert(encoded.begin() + static_cast<std::ptrdiff_t>(at), segments.begin(), segments.end());
}

std::unique_ptr<PhotoCopy> jpeg_copy(JpegCoefficientsPtr coefficients, cv::Mat view) {
  if (!coefficients) return nullptr;
  auto copy = std::make_unique<JpegCopy>(std::move(coefficients), std::move(view));
  if (!copy->matches_view()) return nullptr;
  return copy;
}

}  // namespace kelvadrin::detail
