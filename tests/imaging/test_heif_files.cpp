// HEIC and AVIF photos: read through libheif as a viewer shows them, written in
// the format their name says and holding nothing but the image.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "heif_codec.h"
#include "heif_coded_size.h"
#include "heif_files.h"
#include "image_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

// A small photo with a face, wider than high so that a quarter turn shows.
cv::Mat small_photo() {
  cv::Mat photo;
  cv::resize(kelvadrin::imread_unicode(fixture("astronaut.png")), photo, cv::Size(320, 256), 0, 0, cv::INTER_AREA);
  // clone() gives the crop its own continuous pixels. Without it the result would be a view that
  // keeps the row stride of the 320 x 256 image and holds that whole buffer in memory.
  return photo(cv::Rect(0, 0, 320, 200)).clone();
}

// Averages the absolute difference over all pixels and the three colour channels, in levels from 0
// to 255. Images of different size get 255, the largest difference there is, so the EXPECT_LT
// checks fail where absdiff would throw.
double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size()) return 255;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / 3;
}

// Clears the encoder filter when the scope ends, however the test leaves it. The filter is global
// state, so a value left behind would also reach later tests in the same process.
struct Restore {
  ~Restore() { kelvadrin::detail::heif_encoder_filter = nullptr; }
};

}  // namespace

TEST(HeifFiles, ReadAsAViewerShowsThemWhateverTheirOrientation) {
  TempDir dir;
  const cv::Mat upright = small_photo();
  struct Case {
    const char* name;
    bool avif;
    int orientation;
  };
  // Both containers are read with and without a turn. Orientations 6 and 8 are quarter turns, 2 a
  // mirror image and 3 a half turn.
  for (const Case c : {Case{"plain.heic", false, 1}, Case{"turned.HEIC", false, 6}, Case{"mirrored.heif", false, 2},
                       Case{"upside-down.hif", false, 3}, Case{"plain.avif", true, 1}, Case{"turned.AVIF", true, 8}}) {
    SCOPED_TRACE(c.name);
    write_heif(dir / c.name, upright, {.avif = c.avif, .orientation = c.orientation, .thumbnail = true, .exif_and_xmp = true});
    const HeifContents source = read_heif_contents(dir / c.name);
    // These three checks are on the input: unless the turn, the thumbnail and the metadata really
    // are in the file, the read below would prove nothing about them.
    EXPECT_EQ(source.turned, c.orientation != 1);
    EXPECT_EQ(source.thumbnails, 1);
    EXPECT_EQ(source.metadata_blocks, 2);
    kelvadrin::ImageReader reader;
    std::string reason;
    const cv::Mat read = reader.read(dir / c.name, &reason);
    // A quarter turn left unapplied would give 200 x 320 here and not 320 x 200.
    ASSERT_EQ(read.size(), upright.size()) << reason;
    EXPECT_EQ(read.type(), CV_8UC3);
    EXPECT_LT(mean_difference(read, upright), 6.0) << "upright, in BGR order";
    EXPECT_EQ(reason, "");
  }
}

TEST(HeifFiles, TheSizeIsCheckedBeforeDecodingAndBadFilesHaveAReason) {
  TempDir dir;
  const cv::Mat upright = small_photo();
  write_heif(dir / "a.heic", upright, {.orientation = 6});
  // 200 x 320 shown, counted as 224 x 320 = 71,680 pixels.
  kelvadrin::ImageReader small_limit(70'000);
  std::string reason;
  const std::string out = capture_stdout([&] { EXPECT_TRUE(small_limit.read(dir / "a.heic", &reason).empty()); });
  EXPECT_EQ(reason, "画像が大きすぎます（320 × 200 ピクセル、上限は 0 メガピクセル）");
  EXPECT_NE(out.find("image too large"), std::string::npos) << out;

  const std::string whole = read_bytes(dir / "a.heic");
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"cut.heic", whole.substr(0, whole.size() / 2)},
                        Case{"header-only.heic", whole.substr(0, 40)},
                        Case{"ftyp-then-noise.avif", whole.substr(0, 32) + std::string(400, '\x5a')}}) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    kelvadrin::ImageReader reader;
    std::string why;
    capture_stdout([&] { EXPECT_TRUE(reader.read(dir / c.name, &why).empty()); });
    EXPECT_EQ(why.rfind("画像として読み込めません", 0), 0u) << why;
  }
  // Its boxes declare a small picture, its grid a tall one that counts for
  // more than the limit (found by fuzzing): refused before decoding; and so is
  // a grid whose canvas size lies past the end of its item data box, where
  // libheif reads it (12544 x 16384, some 400 MB), or one behind a second
  // set of boxes that libheif passes over (both found by fuzzing).
  for (const auto& [name, size] : {std::pair{"heif-decodes-larger-than-declared.heic", "48 × 16384"},
                                   std::pair{"heif-grid-canvas-16384x12544.heic", "12544 × 16384"},
                                   std::pair{"heif-second-meta-hides-grid-16384x12288.heic", "16384 × 12288"},
                                   // Extents that name another data reference: libheif reads them in this file.
                                   std::pair{"heif-grid-canvas-in-another-data-reference-12544x16384.heic", "12544 × 16384"},
                                   std::pair{"avif-codes-8000x8000-in-another-data-reference.avif", "8000 × 8000"},
                                   // libheif 1.15 reads a version 1 iloc without the extent indices it declares,
                                   // and no field of a size other than 4 or 8 bytes.
                                   std::pair{"heif-grid-canvas-behind-version-1-extent-index-16384x12288.heic", "16384 × 12288"},
                                   std::pair{"avif-codes-8000x8000-behind-a-9-byte-offset-field.avif", "8000 × 8000"},
                                   // libheif 1.15 takes the last meta box it reads whole.
                                   std::pair{"heif-grid-16384x12288-in-a-meta-after-a-second-ftyp.heic", "16384 × 12288"}}) {
    SCOPED_TRACE(name);
    const fs::path larger = support_dir() / ".." / ".." / "fuzz" / "regressions" / "image_reader" / name;
    kelvadrin::ImageReader one_megapixel(1'000'000);
    std::string why;
    capture_stdout([&] { EXPECT_TRUE(one_megapixel.read(larger, &why).empty()); });
    EXPECT_EQ(why.rfind(std::string("画像が大きすぎます（") + size + " ピクセル", 0), 0u) << why;
  }

  // Their boxes declare 64 x 64, their coded streams far more: refused before
  // decoding, at the size the stream declares (HEVC's in its configuration,
  // AV1's at the start of its data).
  for (const auto& [name, size] : {std::pair{"heif-codes-10000x10000-declares-64x64.heic", "10000 × 10000"},
                                   std::pair{"avif-codes-8000x8000-declares-64x64.avif", "8000 × 8000"}}) {
    SCOPED_TRACE(name);
    const fs::path lying = support_dir() / ".." / ".." / "fuzz" / "regressions" / "image_reader" / name;
    for (const std::int64_t limit : {std::int64_t{1'000'000}, kelvadrin::max_image_pixels}) {
      kelvadrin::ImageReader reader(limit);
      std::string why;
      const std::string printed = capture_stdout([&] { EXPECT_TRUE(reader.read(lying, &why).empty()); });
      EXPECT_EQ(why.rfind(std::string("画像が大きすぎます（") + size + " ピクセル", 0), 0u) << why;
      EXPECT_NE(printed.find("image too large"), std::string::npos) << printed;
    }
  }

  // A JPEG under a HEIC name is read by its bytes, as any other file.
  write_bytes(dir / "really-a.heic", read_bytes(fixture("messi5.jpg")));
  EXPECT_FALSE(kelvadrin::imread_unicode(dir / "really-a.heic").empty());
}

TEST(HeifFiles, CopiesKeepTheirFormatAndHoldOnlyTheUprightImage) {
  TempDir dir;
  const cv::Mat upright = small_photo();
  for (const char* name : {"copy.heic", "copy.HEIF", "copy.hif", "copy.avif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(kelvadrin::imwrite_unicode(dir / name, upright));
    const HeifContents c = read_heif_contents(dir / name);
    ASSERT_TRUE(c.readable);
    // Only the .avif name may give something other than HEVC; the three HEIF names must, whatever
    // their case.
    EXPECT_EQ(c.hevc, std::string(name) != "copy.avif");
    EXPECT_EQ(c.top_level_images, 1);
    EXPECT_EQ(c.thumbnails, 0);
    EXPECT_EQ(c.metadata_blocks, 0);
    EXPECT_EQ(c.auxiliary_images, 0);
    EXPECT_FALSE(c.turned);
    EXPECT_LT(mean_difference(c.shown, upright), 4.0) << "close to what was written";
    // Our own reader takes it back the same way.
    EXPECT_LT(mean_difference(kelvadrin::imread_unicode(dir / name), upright), 4.0);
  }
}

TEST(HeifFiles, WithoutAnEncoderNothingIsWrittenInAnotherFormat) {
  TempDir dir;
  // Declared before the filter is set, so that the filter is cleared on every way out of the test.
  const Restore restore;
  kelvadrin::detail::heif_encoder_filter = "no-such-encoder";
  for (const char* name : {"a.heic", "a.avif"}) {
    SCOPED_TRACE(name);
    std::string reason;
    // Starts as true, so that the false expected below can only come from the call.
    bool written = true;
    const std::string out = capture_stdout([&] { written = kelvadrin::imwrite_unicode(dir / name, small_photo(), &reason); });
    EXPECT_FALSE(written);
    EXPECT_EQ(reason, std::string("この環境には ") + (name == std::string("a.heic") ? "HEIC" : "AVIF") +
                          " を書き出すエンコーダーがありません");
    EXPECT_NE(out.find("imwrite error"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / name));
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no temporary file left";
}

// The size a coded stream holds, read from its codec configuration.
TEST(HeifFiles, TheCodedSizeIsReadFromTheCodecConfiguration) {
  TempDir dir;
  const cv::Mat photo = small_photo();
  for (const bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "AVIF" : "HEIC");
    write_heif(dir / "a.heif", photo, {.avif = avif, .orientation = 6});
    const std::string bytes = read_bytes(dir / "a.heif");
    const auto sizes = kelvadrin::detail::heif_coded_sizes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ASSERT_FALSE(sizes.empty());
    // Stored turned, and coded in whole blocks of 8 (HEVC's smallest coding block).
    for (const cv::Size s : sizes) {
      EXPECT_GE(s.width, 200);
      EXPECT_LE(s.width, avif ? 200 : 200 + 7);
      EXPECT_GE(s.height, 320);
      EXPECT_LE(s.height, avif ? 320 : 320 + 7);
    }
    // Every cut of the file is read safely.
    for (std::size_t n = 0; n < bytes.size(); n += 7) {
      kelvadrin::detail::heif_coded_sizes(reinterpret_cast<const unsigned char*>(bytes.data()), n);
    }
  }
}

// libheif hands an HEVC item's data to the decoder as NAL units after
// four-byte lengths, whatever length its hvcC declares: a parameter set in
// the data is read that way here too. A file made by hand: an hvcC declaring
// one-byte lengths and holding no parameter sets, and item data holding a
// sequence parameter set of 10000 x 10000.
TEST(HeifFiles, AnItemsOwnParameterSetIsReadAsLibheifReadsIt) {
  const std::string lying =
      read_bytes(support_dir() / ".." / ".." / "fuzz" / "regressions" / "image_reader" / "heif-codes-10000x10000-declares-64x64.heic");
  auto be = [](const std::string& s, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
  };
  // That file's sequence parameter set, from its hvcC's arrays.
  const std::size_t hvcc = lying.find("hvcC") + 4;
  ASSERT_NE(hvcc, std::string::npos + 4);
  std::string sps;
  for (std::size_t at = hvcc + 23, arrays = static_cast<unsigned char>(lying[hvcc + 22]); arrays > 0; --arrays) {
    const int type = lying[at] & 0x3F;
    std::uint32_t units = be(lying, at + 1, 2);
    at += 3;
    for (; units > 0; --units) {
      const std::uint32_t length = be(lying, at, 2);
      if (type == 33) sps = lying.substr(at + 2, length);
      at += 2 + length;
    }
  }
  ASSERT_FALSE(sps.empty());

  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto u16 = [](std::uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  auto box = [&](const char* type, const std::string& payload) { return u32(8 + static_cast<std::uint32_t>(payload.size())) + type + payload; };
  const std::string zero4(4, '\0');
  std::string config = lying.substr(hvcc, 22);
  config[21] = static_cast<char>(config[21] & 0xFC);  // one-byte lengths
  config += '\0';                                     // no arrays
  // An SEI of 300 bytes first: read by one-byte lengths, the data no longer
  // lines up with its units.
  const std::string sei = std::string{0x4E, 0x01} + std::string(300, '\xFF');
  const std::string data =
      u32(static_cast<std::uint32_t>(sei.size())) + sei + u32(static_cast<std::uint32_t>(sps.size())) + sps;
  auto file_with_data_at = [&](std::uint32_t offset) {
    const std::string meta = box(
        "meta", zero4 + box("hdlr", zero4 + zero4 + "pict" + std::string(13, '\0')) + box("pitm", zero4 + u16(1)) +
                    box("iinf", zero4 + u16(1) + box("infe", std::string{2, 0, 0, 0} + u16(1) + u16(0) + "hvc1" + '\0')) +
                    box("iloc", zero4 + std::string{0x44, 0x00} + u16(1) + u16(1) + u16(0) + u16(1) + u32(offset) +
                                    u32(static_cast<std::uint32_t>(data.size()))) +
                    box("iprp", box("ipco", box("hvcC", config) + box("ispe", zero4 + u32(64) + u32(64))) +
                                    box("ipma", zero4 + u32(1) + u16(1) + std::string{2, static_cast<char>(0x81), 2})));
    return box("ftyp", std::string("heic") + zero4 + "mif1heic") + meta;
  };
  const std::string head = file_with_data_at(0);
  const std::string file = file_with_data_at(static_cast<std::uint32_t>(head.size() + 8)) + box("mdat", data);
  const auto sizes = kelvadrin::detail::heif_coded_sizes(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), cv::Size(10000, 10000)), sizes.end());
}
