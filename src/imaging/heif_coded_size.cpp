#include "heif_coded_size.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace kelvadrin::detail {
namespace {

std::uint64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The boxes in [begin, end), each given to `visit` with its payload.
void boxes(const unsigned char* data, std::size_t begin, std::size_t end,
           const std::function<void(const char* type, std::size_t payload, std::size_t payload_end)>& visit) {
  for (std::size_t at = begin; at + 8 <= end;) {
    std::uint64_t length = be(data + at, 4);
    std::size_t header = 8;
    if (length == 1) {
      if (at + 16 > end) return;
      length = be(data + at + 8, 8);
      header = 16;
    } else if (length == 0) {
      length = end - at;
    }
    if (length < header || length > end - at) return;
    visit(reinterpret_cast<const char*>(data + at + 4), at + header, at + static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
  }
}

// Bits of a byte string, most significant first; reads past the end give 0
// and mark it.
class Bits {
 public:
  explicit Bits(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  std::uint32_t read(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t byte = at_ / 8;
      const int bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - at_ % 8)) & 1 : 0;
      if (byte >= bytes_.size()) overrun_ = true;
      v = (v << 1) | static_cast<std::uint32_t>(bit);
      ++at_;
    }
    return v;
  }
  void skip(std::size_t n) { at_ += n; }
  // Exp-Golomb (HEVC's ue(v)); AV1's uvlc() is the same code.
  std::uint32_t exp_golomb() {
    int zeros = 0;
    while (read(1) == 0) {
      if (++zeros > 31 || overrun_) {
        overrun_ = true;
        return 0;
      }
    }
    return (zeros == 0 ? 0 : read(zeros)) + ((std::uint32_t{1} << zeros) - 1);
  }
  bool good() const { return !overrun_ && at_ <= bytes_.size() * 8; }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t at_ = 0;
  bool overrun_ = false;
};

// The RBSP of a NAL unit: its two-byte header dropped, emulation prevention
// bytes (0x000003) removed.
std::vector<unsigned char> rbsp(const unsigned char* nal, std::size_t size) {
  std::vector<unsigned char> out;
  int zeros = 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

std::optional<cv::Size> hevc_sps_size(const unsigned char* nal, std::size_t size) {
  Bits b(rbsp(nal, size));
  b.read(4);  // video parameter set
  const std::uint32_t sub_layers = b.read(3);
  b.read(1);
  b.skip(96);  // general profile, tier and level
  std::vector<std::pair<bool, bool>> present;
  for (std::uint32_t i = 0; i < sub_layers; ++i) {
    const bool profile = b.read(1) != 0;
    present.emplace_back(profile, b.read(1) != 0);
  }
  if (sub_layers > 0) b.skip(2 * (8 - sub_layers));
  for (const auto& [profile, level] : present) {
    if (profile) b.skip(88);
    if (level) b.skip(8);
  }
  b.exp_golomb();  // sequence parameter set id
  if (b.exp_golomb() == 3) b.read(1);  // chroma format: 4:4:4 may code planes apart
  const std::uint32_t width = b.exp_golomb();
  const std::uint32_t height = b.exp_golomb();
  if (!b.good() || width == 0 || height == 0) return std::nullopt;
  auto side = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, (1u << 20) + 1)); };
  return cv::Size(side(width), side(height));
}

// The NAL units an hvcC's arrays hold, each given to `visit` with its type.
void hvcc_nal_units(const unsigned char* data, std::size_t begin, std::size_t end,
                    const std::function<void(unsigned type, const unsigned char* nal, std::size_t length)>& visit) {
  if (end - begin < 23) return;
  const unsigned arrays = data[begin + 22];
  std::size_t at = begin + 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (at + 3 > end) return;
    const unsigned type = data[at] & 0x3F;
    const auto count = static_cast<unsigned>(be(data + at + 1, 2));
    at += 3;
    for (unsigned n = 0; n < count; ++n) {
      if (at + 2 > end) return;
      const auto length = static_cast<std::size_t>(be(data + at, 2));
      at += 2;
      if (length > end - at) return;
      visit(type, data + at, length);
      at += length;
    }
  }
}

void hvcc_sizes(const unsigned char* data, std::size_t begin, std::size_t end, std::vector<cv::Size>& out) {
  hvcc_nal_units(data, begin, end, [&](unsigned type, const unsigned char* nal, std::size_t length) {
    if (type != 33 || length <= 2) return;
    if (const auto s = hevc_sps_size(nal, length)) out.push_back(*s);
  });
}

std::optional<cv::Size> av1_sequence_header_size(const unsigned char* obu, std::size_t size) {
  Bits b(std::vector<unsigned char>(obu, obu + size));
  b.read(3);  // profile
  b.read(1);  // still picture
  const bool reduced = b.read(1) != 0;
  if (reduced) {
    b.read(5);
  } else {
    const bool timing = b.read(1) != 0;
    bool decoder_model = false;
    int buffer_delay_bits = 0;
    if (timing) {
      b.skip(64);
      if (b.read(1) != 0) b.exp_golomb();
      decoder_model = b.read(1) != 0;
      if (decoder_model) {
        buffer_delay_bits = static_cast<int>(b.read(5)) + 1;
        b.skip(32 + 5 + 5);
      }
    }
    const bool display_delay = b.read(1) != 0;
    const std::uint32_t points = b.read(5) + 1;
    for (std::uint32_t i = 0; i < points && b.good(); ++i) {
      b.read(12);
      if (b.read(5) > 7) b.read(1);
      if (decoder_model && b.read(1) != 0) b.skip(static_cast<std::size_t>(2 * buffer_delay_bits + 1));
      if (display_delay && b.read(1) != 0) b.read(4);
    }
  }
  const int width_bits = static_cast<int>(b.read(4)) + 1;
  const int height_bits = static_cast<int>(b.read(4)) + 1;
  const std::uint64_t width = std::uint64_t{b.read(width_bits)} + 1;
  const std::uint64_t height = std::uint64_t{b.read(height_bits)} + 1;
  if (!b.good()) return std::nullopt;
  auto side = [](std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, (1u << 20) + 1)); };
  return cv::Size(side(width), side(height));
}

// AV1 open bitstream units from `at` to `end`: the sequence headers' sizes,
// up to the first frame.
void obu_sizes(const unsigned char* data, std::size_t at, std::size_t end, std::vector<cv::Size>& out) {
  while (at < end) {
    const unsigned header = data[at];
    const unsigned type = (header >> 3) & 0x0F;
    std::size_t next = at + 1 + ((header & 0x04) != 0 ? 1 : 0);
    if (next > end) return;
    std::uint64_t length = end - next;
    if ((header & 0x02) != 0) {  // a size field: LEB128
      length = 0;
      for (int i = 0;; ++i) {
        if (next >= end || i == 8) return;
        const unsigned byte = data[next++];
        length |= std::uint64_t{byte & 0x7F} << (7 * i);
        if ((byte & 0x80) == 0) break;
      }
    }
    if (length > end - next) return;
    if (type == 1) {
      if (const auto s = av1_sequence_header_size(data + next, static_cast<std::size_t>(length))) out.push_back(*s);
    }
    if (type == 3 || type == 6) return;  // a frame: the headers that count came before it
    at = next + static_cast<std::size_t>(length);
  }
}

// HEVC NAL units, each after a four-byte big-endian length, as libheif hands
// an item's data to its decoder whatever length its hvcC declares (read by
// the declared length, a parameter set in the data could pass unseen): the
// sequence parameter sets' sizes.
void nal_sizes(const unsigned char* data, std::size_t at, std::size_t end, std::vector<cv::Size>& out) {
  while (at + 4 <= end) {
    const auto length = static_cast<std::size_t>(be(data + at, 4));
    at += 4;
    if (length > end - at) return;
    if (length > 2 && ((data[at] >> 1) & 0x3F) == 33) {
      if (const auto s = hevc_sps_size(data + at, length)) out.push_back(*s);
    }
    at += length;
  }
}

struct Extent {
  std::uint32_t item;
  bool in_idat;  // construction method 1: inside the item data box
  std::uint64_t offset, length;
};

// How a version of libheif reads an iloc box. 1.15 (Debian 12's) reads
// offsets, lengths, base offsets and extent indices only of 4 or 8 bytes
// (any other size reads nothing and gives 0), and extent indices only in a
// version 2 box; later versions read fields of 1 to 4 or 8 bytes, and
// indices in version 1 boxes too.
enum class IlocReading { libheif_1_15, later };

// The items' extents in the file (iloc, construction methods 0 and 1), read
// as `reading` reads them.
std::vector<Extent> item_extents(const unsigned char* data, std::size_t begin, std::size_t end, IlocReading reading) {
  std::vector<Extent> extents;
  if (end - begin < 8) return extents;
  const unsigned version = data[begin];
  std::size_t at = begin + 4;
  const int offset_size = data[at] >> 4, length_size = data[at] & 0x0F;
  const bool indexed = version >= 2 || (version == 1 && reading == IlocReading::later);
  const int base_size = data[at + 1] >> 4, index_size = indexed ? data[at + 1] & 0x0F : 0;
  at += 2;
  auto take = [&](int n, std::uint64_t& v) {
    if (n < 0 || n > 8 || static_cast<std::size_t>(n) > end - at) return false;
    v = be(data + at, n);
    at += static_cast<std::size_t>(n);
    return true;
  };
  auto take_sized = [&](int n, std::uint64_t& v) {
    const bool read = n == 4 || n == 8 || (reading == IlocReading::later && n >= 1 && n <= 3);
    if (!read) {
      v = 0;
      return true;
    }
    return take(n, v);
  };
  std::uint64_t items = 0;
  // Beyond libheif's limits it refuses the file: nothing of it is decoded.
  // Within them, fields that read nothing could otherwise repeat one extent
  // some four billion times.
  constexpr std::uint64_t most_items = 20000, most_extents_per_item = 32;
  if (!take(version < 2 ? 2 : 4, items) || items > most_items) return extents;
  for (std::uint64_t i = 0; i < items; ++i) {
    std::uint64_t id = 0, method = 0, reference = 0, base = 0, count = 0;
    if (!take(version < 2 ? 2 : 4, id)) return extents;
    if (version >= 1 && !take(2, method)) return extents;
    if (!take(2, reference) || !take_sized(base_size, base) || !take(2, count)) return extents;
    if (count > most_extents_per_item) return {};
    for (std::uint64_t e = 0; e < count; ++e) {
      std::uint64_t index = 0, offset = 0, length = 0;
      if (!take_sized(index_size, index) || !take_sized(offset_size, offset) || !take_sized(length_size, length)) {
        return extents;
      }
      method &= 0x0F;
      // libheif reads an extent of this file whatever its data reference
      // says (a grid's canvas of 12544 x 16384 was missed for one of 512).
      if (method <= 1 && offset <= UINT64_MAX - base) {
        extents.push_back({static_cast<std::uint32_t>(id), method == 1, base + offset, length});
      }
    }
  }
  return extents;
}

// The output size of a derived image: a grid ("grid") or an overlay
// ("iovl"), whose canvas the decoder allocates at that size.
std::optional<cv::Size> derived_size(const unsigned char* data, std::size_t size, bool overlay) {
  if (size < 2) return std::nullopt;
  const bool wide = (data[1] & 1) != 0;
  const std::size_t field = wide ? 4 : 2;
  const std::size_t at = overlay ? 2 + 8 : 4;  // an overlay's fill colour; a grid's rows and columns
  if (size < at + 2 * field) return std::nullopt;
  auto side = [](std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, (1u << 20) + 1)); };
  return cv::Size(side(be(data + at, static_cast<int>(field))), side(be(data + at + field, static_cast<int>(field))));
}

// Whether an HEVC picture parameter set allows transquant bypass.
bool hevc_pps_bypass(const unsigned char* nal, std::size_t size) {
  Bits b(rbsp(nal, size));
  b.exp_golomb();  // picture parameter set id
  b.exp_golomb();  // sequence parameter set id
  b.read(1 + 1 + 3 + 1 + 1);  // dependent slices, output flag, extra slice header bits, sign hiding, cabac init
  b.exp_golomb();  // reference indices, list 0
  b.exp_golomb();  // and list 1
  b.exp_golomb();  // initial quantiser (signed, the same length)
  b.read(1 + 1);  // constrained intra prediction, transform skip
  if (b.read(1) != 0) b.exp_golomb();  // quantiser deltas, their depth
  b.exp_golomb();  // chroma quantiser offsets (signed)
  b.exp_golomb();
  b.read(1 + 1 + 1);  // slice chroma offsets, weighted prediction, weighted bi-prediction
  const bool bypass = b.read(1) != 0;
  return b.good() && bypass;
}

HeifCoding hvcc_coding(const unsigned char* data, std::size_t begin, std::size_t end) {
  HeifCoding coding;
  if (end - begin < 23) return coding;
  static constexpr HeifCoding::Chroma formats[] = {HeifCoding::Chroma::monochrome, HeifCoding::Chroma::c420,
                                                   HeifCoding::Chroma::c422, HeifCoding::Chroma::c444};
  coding.chroma = formats[data[begin + 16] & 0x03];
  hvcc_nal_units(data, begin, end, [&](unsigned type, const unsigned char* nal, std::size_t length) {
    if (type == 34 && length > 2 && hevc_pps_bypass(nal, length)) coding.lossless = true;
  });
  return coding;
}

HeifCoding av1c_coding(const unsigned char* data, std::size_t begin, std::size_t end) {
  HeifCoding coding;
  if (end - begin < 4) return coding;
  const unsigned flags = data[begin + 2];
  const bool x = (flags & 0x08) != 0, y = (flags & 0x04) != 0;
  coding.chroma = (flags & 0x10) != 0 ? HeifCoding::Chroma::monochrome
                  : x && y            ? HeifCoding::Chroma::c420
                  : x                 ? HeifCoding::Chroma::c422
                                      : HeifCoding::Chroma::c444;
  return coding;
}

}  // namespace

namespace {

// What the meta box holds that the readers below look at, read as libheif
// reads a file: the first box of each kind counts, others are passed over.
struct Meta {
  bool have_primary = false;
  std::uint32_t primary = 0;
  std::vector<std::pair<std::uint32_t, std::string>> items;     // id, type
  std::vector<std::pair<std::uint32_t, std::uint32_t>> derived;  // a derived image, its first source
  struct Property {
    std::string type;
    std::size_t begin, end;  // its payload
  };
  std::vector<Property> properties;                                                 // in order, from index 1
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> associations;  // item, property indices
  std::vector<Extent> extents;
  std::size_t idat_begin = 0, idat_end = 0;

  std::string type_of(std::uint32_t id) const {
    for (const auto& [item, type] : items) {
      if (item == id) return type;
    }
    return {};
  }
};

bool is(const char* type, const char* wanted) { return std::memcmp(type, wanted, 4) == 0; }

// An ipma box's associations.
void read_associations(const unsigned char* data, std::size_t begin, std::size_t end, Meta& meta) {
  if (end - begin < 8) return;
  const int id_bytes = data[begin] < 1 ? 2 : 4;
  const bool wide = (data[begin + 3] & 1) != 0;
  const std::size_t each = wide ? 2 : 1;
  const std::uint64_t entries = be(data + begin + 4, 4);
  std::size_t at = begin + 8;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at + static_cast<std::size_t>(id_bytes) + 1 > end) return;
    const auto item = static_cast<std::uint32_t>(be(data + at, id_bytes));
    const unsigned count = data[at + static_cast<std::size_t>(id_bytes)];
    at += static_cast<std::size_t>(id_bytes) + 1;
    if (count * each > end - at) return;
    std::vector<std::uint32_t> indices;
    for (unsigned n = 0; n < count; ++n, at += each) {
      indices.push_back(static_cast<std::uint32_t>(be(data + at, static_cast<int>(each))) & (wide ? 0x7FFFu : 0x7Fu));
    }
    meta.associations.emplace_back(item, std::move(indices));
  }
}

// Every top-level meta box, in order. libheif 1.15 takes the last one it
// reads whole, later versions the first (a second meta box after a second
// ftyp hid a grid of 16384 x 12288 from a reading of the first alone).
std::vector<Meta> read_metas(const unsigned char* data, std::size_t size) {
  std::vector<Meta> metas;
  boxes(data, 0, size, [&](const char* type, std::size_t begin, std::size_t end) {
    if (!is(type, "meta") || end - begin < 4) return;
    Meta& meta = metas.emplace_back();
    std::vector<std::string> seen;
    auto first = [&](const char* t, const std::string& within) {
      const std::string key = within + std::string(t, 4);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
      seen.push_back(key);
      return true;
    };
    // A full box: version and flags first.
    boxes(data, begin + 4, end, [&](const char* t, std::size_t b, std::size_t e) {
      if (!first(t, "meta/")) return;
      if (is(t, "iloc")) {
        // Both readings count: fields of odd sizes hid an AV1 stream of
        // 8000 x 8000 from a reading of any size, a version 1 box's indices
        // a grid's canvas of 16384 x 12288 (both found by fuzzing).
        meta.extents = item_extents(data, b, e, IlocReading::libheif_1_15);
        const std::vector<Extent> later = item_extents(data, b, e, IlocReading::later);
        meta.extents.insert(meta.extents.end(), later.begin(), later.end());
        // Each place is read once.
        auto key = [](const Extent& x) { return std::tuple(x.item, x.in_idat, x.offset, x.length); };
        std::sort(meta.extents.begin(), meta.extents.end(), [&](const Extent& l, const Extent& r) { return key(l) < key(r); });
        meta.extents.erase(std::unique(meta.extents.begin(), meta.extents.end(),
                                       [&](const Extent& l, const Extent& r) { return key(l) == key(r); }),
                           meta.extents.end());
      }
      if (is(t, "idat")) {
        meta.idat_begin = b;
        meta.idat_end = e;
      }
      if (is(t, "pitm") && e - b >= 6) {
        const int id_bytes = data[b] == 0 ? 2 : 4;
        if (e - b >= 4 + static_cast<std::size_t>(id_bytes)) {
          meta.primary = static_cast<std::uint32_t>(be(data + b + 4, id_bytes));
          meta.have_primary = true;
        }
      }
      if (is(t, "iinf") && e - b >= 6) {
        boxes(data, b + (data[b] == 0 ? 6 : 8), e, [&](const char* t2, std::size_t b2, std::size_t e2) {
          if (!is(t2, "infe") || e2 - b2 < 4 || data[b2] < 2) return;
          const std::size_t id_bytes = data[b2] == 2 ? 2 : 4;
          if (e2 - b2 < 4 + id_bytes + 2 + 4) return;
          const auto id = static_cast<std::uint32_t>(be(data + b2 + 4, static_cast<int>(id_bytes)));
          meta.items.emplace_back(id, std::string(reinterpret_cast<const char*>(data + b2 + 4 + id_bytes + 2), 4));
        });
      }
      if (is(t, "iref") && e - b >= 4) {
        const int id_bytes = data[b] == 0 ? 2 : 4;
        boxes(data, b + 4, e, [&](const char* t2, std::size_t b2, std::size_t e2) {
          const auto id = static_cast<std::size_t>(id_bytes);
          if (!is(t2, "dimg") || e2 - b2 < 2 * id + 2 || be(data + b2 + id, 2) == 0) return;
          meta.derived.emplace_back(static_cast<std::uint32_t>(be(data + b2, id_bytes)),
                                    static_cast<std::uint32_t>(be(data + b2 + id + 2, id_bytes)));
        });
      }
      if (!is(t, "iprp")) return;
      boxes(data, b, e, [&](const char* t2, std::size_t b2, std::size_t e2) {
        if (!first(t2, "meta/iprp/")) return;
        if (is(t2, "ipco")) {
          boxes(data, b2, e2, [&](const char* property, std::size_t b3, std::size_t e3) {
            meta.properties.push_back({std::string(property, 4), b3, e3});
          });
        }
        if (is(t2, "ipma")) read_associations(data, b2, e2, meta);
      });
    });
  });
  return metas;
}

// The sizes one meta box's images are decoded at.
void meta_sizes(const unsigned char* data, std::size_t size, const Meta& meta, std::vector<cv::Size>& sizes) {
  for (const Meta::Property& p : meta.properties) {
    if (p.type == "hvcC") hvcc_sizes(data, p.begin, p.end, sizes);
    // The sequence header sits here or at the start of the item's data.
    if (p.type == "av1C" && p.end - p.begin >= 4) obu_sizes(data, p.begin + 4, p.end, sizes);
  }
  // What a stream's own data declares takes over from its configuration when
  // it is decoded; a derived image's canvas has the size its data gives.
  for (const Extent& e : meta.extents) {
    // libheif reads an extent past the end of the item data box if it says
    // so (found by fuzzing): so is it read here, within the file.
    const std::size_t from = e.in_idat ? meta.idat_begin : 0;
    const std::size_t to = size;
    if (e.in_idat && meta.idat_end == 0) continue;
    if (e.offset >= to - from || (e.length > 0 && e.length > to - from - e.offset)) continue;
    const std::size_t begin = from + static_cast<std::size_t>(e.offset);
    const std::size_t end = e.length == 0 ? to : begin + static_cast<std::size_t>(e.length);
    const std::string type = meta.type_of(e.item);
    if (type == "hvc1") nal_sizes(data, begin, end, sizes);
    if (type == "av01") obu_sizes(data, begin, end, sizes);
    if (type == "grid" || type == "iovl") {
      if (const auto s = derived_size(data + begin, end - begin, type == "iovl")) sizes.push_back(*s);
    }
  }
}

}  // namespace

HeifCoding heif_primary_coding(const unsigned char* data, std::size_t size) {
  // The meta box libheif 1.15 decodes: the last.
  const std::vector<Meta> metas = read_metas(data, size);
  if (metas.empty() || !metas.back().have_primary) return {};
  const Meta& meta = metas.back();
  // From a derived image (a grid, an overlay, a transformation) down to a
  // coded one, a few steps at most.
  std::uint32_t coded = meta.primary;
  for (int step = 0; step < 4 && meta.type_of(coded) != "hvc1" && meta.type_of(coded) != "av01"; ++step) {
    const auto source = std::find_if(meta.derived.begin(), meta.derived.end(), [&](const auto& d) { return d.first == coded; });
    if (source == meta.derived.end()) return {};
    coded = source->second;
  }
  for (const auto& [item, indices] : meta.associations) {
    if (item != coded) continue;
    for (const std::uint32_t index : indices) {
      if (index == 0 || index > meta.properties.size()) continue;
      const Meta::Property& p = meta.properties[index - 1];
      if (p.type == "hvcC") return hvcc_coding(data, p.begin, p.end);
      if (p.type == "av1C") return av1c_coding(data, p.begin, p.end);
    }
  }
  return {};
}

std::vector<cv::Size> heif_coded_sizes(const unsigned char* data, std::size_t size) {
  std::vector<cv::Size> sizes;
  for (const Meta& meta : read_metas(data, size)) meta_sizes(data, size, meta, sizes);
  return sizes;
}

}  // namespace kelvadrin::detail
