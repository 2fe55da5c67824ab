// A photo's copy is the photo with its faces hidden: the detector sees what it
// always saw, and outside the faces the copy keeps what the file held (depth,
// grey, palette, alpha, colour description, lossy or lossless) and nothing
// of its metadata.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "heif_files.h"
#include "image_files.h"
#include "photo_copy.h"
#include "photo_files.h"
#include "region_effects.h"
#include "test_support.h"
#include "webp_codec.h"

namespace fs = std::filesystem;
using namespace kelvadrin;
using namespace kelvadrin::testing;

namespace {

std::vector<uchar> buffer(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

// A photo with one face, 321 x 240 (an odd width).
cv::Mat face_photo() {
  cv::Mat photo;
  cv::resize(imread_unicode(fixture("astronaut.png")), photo, cv::Size(321, 321), 0, 0, cv::INTER_AREA);
  return photo(cv::Rect(0, 0, 321, 240)).clone();
}

// An alpha that cuts the picture out: opaque in an ellipse over the face,
// clear at the corners, with soft edges.
cv::Mat cut_out(const cv::Mat& bgr) {
  cv::Mat alpha(bgr.size(), CV_8UC1, cv::Scalar(0));
  cv::ellipse(alpha, cv::Point(bgr.cols / 2, bgr.rows / 2), cv::Size(bgr.cols * 2 / 5, bgr.rows * 9 / 20), 0, 0, 360,
              cv::Scalar(255), cv::FILLED);
  cv::GaussianBlur(alpha, alpha, cv::Size(9, 9), 0);
  cv::Mat bgra;
  cv::merge(std::vector<cv::Mat>{bgr, alpha}, bgra);
  return bgra;
}

cv::Mat grey_of(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// What a copy made of `bytes` (a file named `name`) is.
struct Copied {
  cv::Mat view;
  std::vector<Box> boxes;
  std::string copy;
  std::string reason;
};

Copied copy_of(const std::string& name, const std::string& bytes, FaceDetector& detector,
               const std::string& effect = "mosaic") {
  Copied c;
  ImageReader reader;
  reader.load(buffer(bytes));
  const std::unique_ptr<PhotoCopy> photo = copy_of_loaded(reader, name, &c.reason);
  if (!photo) return c;
  c.view = photo->view().clone();
  c.boxes = detector.detect(photo->view(), "face", 2.2, 0.8);
  photo->hide(c.boxes, 16, effect);
  std::vector<uchar> encoded;
  if (photo->encode(name, encoded, &c.reason)) c.copy.assign(encoded.begin(), encoded.end());
  return c;
}

cv::Mat decoded(const std::string& bytes, int flags) { return cv::imdecode(buffer(bytes), flags); }

// The mask of the pixels inside any of `boxes`.
cv::Mat inside(const std::vector<Box>& boxes, cv::Size size) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  for (const Box& b : boxes) mask(cv::Rect(b.x, b.y, b.w, b.h) & cv::Rect(0, 0, size.width, size.height)).setTo(255);
  return mask;
}

// The largest difference of two pictures where `mask` is set (or not).
double largest_difference(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double worst = 0;
  if (mask.empty()) {
    cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
    return worst;
  }
  std::vector<cv::Mat> planes;
  cv::split(diff, planes);
  for (const cv::Mat& plane : planes) {
    double w = 0;
    cv::minMaxLoc(plane, nullptr, &w, nullptr, nullptr, mask);
    worst = std::max(worst, w);
  }
  return worst;
}

double mean_difference(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  const cv::Scalar m = cv::mean(diff, mask);
  double sum = 0;
  for (int c = 0; c < a.channels(); ++c) sum += m[c];
  return sum / a.channels();
}

// The detector's picture with the faces hidden, as the copy must show it.
cv::Mat hidden_view(const Copied& c, const std::string& effect = "mosaic") {
  cv::Mat expected = c.view.clone();
  for (const Box& b : c.boxes) process_roi(expected, b.x, b.y, b.w, b.h, 16, effect);
  return expected;
}

std::string hidden_copy(const std::string& name, const std::string& bytes, const std::vector<Box>& boxes,
                        const std::string& effect = "mosaic");
cv::Mat with_alpha(const std::string& name, const std::string& bytes);

// The detector is built once the model is in the temporary home.
struct HomeWithModel : TempHome {
  HomeWithModel() { install_model(); }
};

class PhotoCopies : public ::testing::Test {
 protected:
  HomeWithModel home;
  FaceDetector detector{0.3, 10};
};

TEST_F(PhotoCopies, PngKeepsItsFormItsColourChunksAndNothingElse) {
  const cv::Mat photo = face_photo();
  cv::Mat deep;
  photo.convertTo(deep, CV_16U, 257);
  cv::Mat deep_alpha;
  cut_out(photo).convertTo(deep_alpha, CV_16U, 257);
  cv::Mat deep_grey;
  grey_of(photo).convertTo(deep_grey, CV_16U, 257);
  cv::Mat grey_alpha;
  cv::merge(std::vector<cv::Mat>{grey_of(photo), grey_of(photo) / 2 + 100}, grey_alpha);
  // Display P3 as a profile; sRGB as chunks; and what a phone or an editor adds.
  const std::string be = std::string("\0\0\x7a\x26\0\0\x80\x84\0\0\xfa\0\0\0\x80\xe8\0\0\x75\x30\0\0\xea\x60"
                                     "\0\0\x3a\x98\0\0\x17\x70", 32);
  const std::string colour = png_iccp("Display P3", icc_profile("Display P3")) + png_chunk("sBIT", "\x08\x08\x08");
  const std::string srgb = png_chunk("sRGB", std::string(1, '\0')) + png_chunk("gAMA", std::string("\0\0\xb1\x8f", 4)) +
                           png_chunk("cHRM", be);
  const std::string personal = png_chunk("tEXt", std::string("Author\0Hanako", 13)) +
                               png_chunk("tIME", std::string("\x07\xe8\x05\x05\x0c\x00\x00", 7)) +
                               png_chunk("eXIf", exif_block(1)) + png_chunk("pHYs", std::string(9, '\x01')) +
                               png_ztxt("Comment", "at the school gate") +
                               png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0<x/>", 24));
  struct Case {
    const char* name;
    std::string bytes;
    int bit_depth, colour_type;
    bool exact;  // lossless in the same form: the hidden samples exactly
    double near = 12;  // else the mean difference from them, in the file's samples
  };
  const Case cases[] = {
      {"RGB with a colour profile and text", with_png_chunks(make_png(photo), colour + personal), 8, 2, true},
      {"RGBA, sRGB chunks", with_png_chunks(make_png(cut_out(photo)), srgb + personal), 8, 6, true},
      {"16-bit RGB", make_png(deep, {.bit_depth = 16}), 16, 2, true},
      {"16-bit RGBA, interlaced", make_png(deep_alpha, {.bit_depth = 16, .interlaced = true}), 16, 6, true},
      {"grey", make_png(grey_of(photo)), 8, 0, true},
      {"grey and alpha", make_png(grey_alpha), 8, 4, true},
      {"grey, 4 bits", make_png(grey_of(photo), {.bit_depth = 4}), 4, 0, false},
      {"palette", make_png(photo, {.palette = true}), 8, 3, false},
      {"palette with transparency", make_png(cut_out(photo), {.palette = true}), 8, 3, false},
      {"RGB with a transparent colour", make_png(photo, {.keyed = true}), 8, 2, false},
      {"16-bit grey with a transparent colour", make_png(deep_grey, {.bit_depth = 16, .keyed = true}), 16, 0, false},
      // Four levels of grey: steps of 85.
      {"grey, 2 bits, with a transparent colour", make_png(grey_of(photo), {.bit_depth = 2, .keyed = true}), 2, 0, false,
       24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Copied copied = copy_of("a.png", c.bytes, detector);
    ASSERT_FALSE(copied.copy.empty()) << copied.reason;
    // The detector sees what OpenCV reads, so the boxes are those of before.
    const cv::Mat by_opencv = decoded(c.bytes, cv::IMREAD_COLOR);
    EXPECT_EQ(cv::norm(copied.view, by_opencv, cv::NORM_INF), 0);
    ASSERT_FALSE(copied.boxes.empty());

    EXPECT_EQ(static_cast<unsigned char>(copied.copy[24]), c.bit_depth);
    EXPECT_EQ(static_cast<unsigned char>(copied.copy[25]), c.colour_type);
    EXPECT_EQ(copied.copy[28], c.bytes[28]) << "interlacing";
    for (const char* type : {"iCCP", "cHRM", "gAMA", "sRGB", "sBIT", "PLTE", "tRNS"}) {
      EXPECT_EQ(png_chunks_of(copied.copy, type), png_chunks_of(c.bytes, type)) << type;
    }
    for (const char* type : {"tEXt", "zTXt", "iTXt", "tIME", "eXIf", "pHYs"}) {
      EXPECT_EQ(png_chunks_of(copied.copy, type), "") << type;
    }
    // Outside the faces every sample (alpha too) is the original's; inside,
    // colour and alpha are hidden as the file holds them.
    const cv::Mat before = decoded(c.bytes, cv::IMREAD_UNCHANGED);
    const cv::Mat after = decoded(copied.copy, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(after.type(), before.type());
    const cv::Mat faces = inside(copied.boxes, before.size());
    EXPECT_EQ(largest_difference(after, before, ~faces), 0);
    cv::Mat expected = before.clone();
    for (const Box& b : copied.boxes) process_roi(expected, b.x, b.y, b.w, b.h, 16, "mosaic");
    if (c.exact) {
      EXPECT_EQ(largest_difference(after, expected, {}), 0);
    } else if (c.colour_type != 3 && !png_chunks_of(c.bytes, "tRNS").empty()) {
      // A transparent colour: as a viewer takes it, colour and alpha hidden
      // (the colour of a clear pixel shows nowhere).
      cv::Mat seen = with_alpha("a.png", copied.copy);
      std::vector<cv::Mat> planes;
      cv::split(seen, planes);
      for (int i = 0; i < 3; ++i) planes[static_cast<std::size_t>(i)].setTo(0, planes[3] == 0);
      cv::merge(planes, seen);
      cv::Mat hidden = with_alpha("a.png", c.bytes);
      for (const Box& b : copied.boxes) process_roi(hidden, b.x, b.y, b.w, b.h, 16, "mosaic");
      EXPECT_LT(mean_difference(seen, hidden, faces), c.near) << "hidden as a viewer shows it, in its own form";
    } else {
      EXPECT_LT(mean_difference(after, expected, faces), c.near) << "hidden as the samples are, in its own form";
    }
    const cv::Mat shown = decoded(copied.copy, cv::IMREAD_COLOR);
    EXPECT_GT(mean_difference(shown, by_opencv, faces), 5.0) << "the faces are hidden";
  }
}


// What worked stays as it was: an 8-bit colour PNG's copy has the bytes
// OpenCV wrote for it (the fixture's profile now comes along).
TEST_F(PhotoCopies, AnEightBitColourPngGivesTheBytesItGaveBefore) {
  const std::string plain = make_png(face_photo());
  const std::string fixture_bytes = read_bytes(fixture("astronaut.png"));
  for (const std::string* bytes : {&plain, &fixture_bytes}) {
    const Copied copied = copy_of("a.png", *bytes, detector);
    ASSERT_FALSE(copied.boxes.empty());
    std::vector<uchar> before;
    ASSERT_TRUE(cv::imencode(".png", hidden_view(copied), before));
    const std::string expected = with_png_chunks(std::string(before.begin(), before.end()),
                                                 png_chunks_of(*bytes, "iCCP") + png_chunks_of(*bytes, "sRGB") +
                                                     png_chunks_of(*bytes, "gAMA") + png_chunks_of(*bytes, "cHRM"));
    EXPECT_TRUE(copied.copy == expected);
  }
}

// A palette or low-depth PNG is compressed as libpng compresses it by
// default (no filter): with no face in it, its copy is about its size.
TEST_F(PhotoCopies, APaletteOrLowDepthPngStaysAboutItsSize) {
  cv::Mat scene;
  cv::resize(imread_unicode(fixture("basketball1.png")), scene, cv::Size(400, 300), 0, 0, cv::INTER_AREA);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"1 bit", make_png(grey_of(scene), {.bit_depth = 1})},
      {"2 bits", make_png(grey_of(scene), {.bit_depth = 2})},
      {"4 bits", make_png(grey_of(scene), {.bit_depth = 4})},
      {"palette", make_png(scene, {.palette = true})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = hidden_copy("a.png", c.bytes, {});
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(cv::norm(decoded(copy, cv::IMREAD_UNCHANGED), decoded(c.bytes, cv::IMREAD_UNCHANGED), cv::NORM_INF), 0);
    const double ratio = static_cast<double>(copy.size()) / static_cast<double>(c.bytes.size());
    EXPECT_LT(ratio, 1.05);
  }
}

TEST_F(PhotoCopies, APngTurnedByItsExifIsCopiedUprightAndAnAnimatedOneIsRefused) {
  const cv::Mat photo = face_photo();
  cv::Mat stored;
  cv::rotate(photo, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
  // Turned as OpenCV turns it, for each orientation; the copy holds the upright
  // pixels and no eXIf.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string bytes = with_png_chunks(make_png(stored), png_chunk("eXIf", exif_block(orientation)));
    const Copied copied = copy_of("a.png", bytes, detector);
    EXPECT_EQ(cv::norm(copied.view, decoded(bytes, cv::IMREAD_COLOR), cv::NORM_INF), 0);
    EXPECT_EQ(png_chunks_of(copied.copy, "eXIf"), "");
    if (orientation == 6) {
      ASSERT_FALSE(copied.boxes.empty());
      EXPECT_EQ(largest_difference(decoded(copied.copy, cv::IMREAD_COLOR), hidden_view(copied), {}), 0);
    }
  }
  // An eXIf after the image data is no viewer's turn: neither the copy's
  // nor the preview's.
  const std::string late = make_png(stored);
  const std::string after_data = late.substr(0, late.size() - 12) + png_chunk("eXIf", exif_block(6)) + late.substr(late.size() - 12);
  const Copied late_copy = copy_of("a.png", after_data, detector);
  EXPECT_EQ(cv::norm(late_copy.view, stored, cv::NORM_INF), 0);
  ImageReader reader;
  EXPECT_EQ(cv::norm(reader.decode(buffer(after_data)), stored, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(reader.decode(buffer(with_png_chunks(late, png_chunk("eXIf", exif_block(6))))), photo, cv::NORM_INF), 0);
  // An APNG: its other frames would be left out, faces and all.
  const std::string plain = make_png(photo);
  const std::string animated =
      with_png_chunks(plain, png_chunk("acTL", std::string("\0\0\0\x02\0\0\0\0", 8)));
  const Copied copied = copy_of("a.png", animated, detector);
  EXPECT_TRUE(copied.copy.empty());
  EXPECT_EQ(copied.reason, "アニメーション PNG には対応していません");
}


TEST_F(PhotoCopies, WebPKeepsItsKindItsAlphaAndItsProfileAndNothingElse) {
  const cv::Mat photo = face_photo();
  const std::string p3 = icc_profile("Display P3");
  struct Case {
    const char* name;
    WebpMaking making;
    bool alpha;
  };
  const Case cases[] = {
      {"lossy, a profile, Exif and XMP", {.quality = 80, .icc = p3, .exif_and_xmp = true}, false},
      {"lossy with alpha", {.quality = 60}, true},
      {"lossless", {.lossless = true, .exif_and_xmp = true}, false},
      {"lossless with alpha and a profile", {.lossless = true, .icc = p3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = make_webp(c.alpha ? cut_out(photo) : photo, c.making);
    const Copied copied = copy_of("a.webp", bytes, detector);
    ASSERT_FALSE(copied.copy.empty()) << copied.reason;
    EXPECT_EQ(cv::norm(copied.view, decoded(bytes, cv::IMREAD_COLOR), cv::NORM_INF), 0);
    ASSERT_FALSE(copied.boxes.empty());
    const WebpContents before = read_webp(bytes);
    const WebpContents after = read_webp(copied.copy);
    ASSERT_TRUE(after.readable);
    EXPECT_EQ(after.lossless, c.making.lossless);
    EXPECT_EQ(after.alpha, c.alpha);
    EXPECT_EQ(after.icc, c.making.icc);
    EXPECT_FALSE(after.exif);
    EXPECT_FALSE(after.xmp);
    const cv::Mat faces = inside(copied.boxes, photo.size());
    // The picture with colour and alpha hidden as the file holds them.
    cv::Mat expected = before.pixels.clone();
    for (const Box& b : copied.boxes) process_roi(expected, b.x, b.y, b.w, b.h, 16, "mosaic");
    cv::Mat visible(photo.size(), CV_8UC1, cv::Scalar(255));
    if (c.alpha) {
      cv::Mat alpha_expected, alpha_after;
      cv::extractChannel(expected, alpha_expected, 3);
      cv::extractChannel(after.pixels, alpha_after, 3);
      EXPECT_EQ(cv::norm(alpha_expected, alpha_after, cv::NORM_INF), 0) << "the transparency kept losslessly";
      visible = alpha_expected > 0;
    }
    const cv::Mat shown = decoded(copied.copy, cv::IMREAD_COLOR);
    cv::Mat expected_colour = detail::detector_view(expected);
    if (c.making.lossless) {
      // Every sample outside the faces, under transparent pixels too.
      EXPECT_EQ(largest_difference(after.pixels, before.pixels, ~faces), 0);
      EXPECT_EQ(largest_difference(after.pixels, expected, {}), 0);
    } else {
      // (A lossy encoder may change the colour under fully transparent pixels.)
      EXPECT_LT(mean_difference(shown, expected_colour, visible), 3.0) << "as close as a lossy copy comes";
      const double ratio = static_cast<double>(copied.copy.size()) / static_cast<double>(bytes.size());
      EXPECT_GT(ratio, 0.75);
      EXPECT_LT(ratio, 1.25);
    }
    EXPECT_GT(mean_difference(shown, decoded(bytes, cv::IMREAD_COLOR), faces), 5.0) << "the faces are hidden";
  }
}

// A WebP turned by its Exif (as cwebp -metadata exif writes a phone's JPEG)
// is found, hidden and copied upright as browsers show it, with no Exif; the
// preview's reader shows it upright too.
TEST_F(PhotoCopies, AWebPTurnedByItsExifIsSearchedAndCopiedUpright) {
  const cv::Mat upright = face_photo();
  const std::vector<Box> faces_upright = detector.detect(upright, "face", 2.2, 0.8);
  ASSERT_FALSE(faces_upright.empty());
  struct Case {
    int orientation;
    bool signature;
  };
  for (const Case c : {Case{6, false}, Case{8, false}, Case{3, false}, Case{5, false}, Case{6, true}}) {
    SCOPED_TRACE(::testing::Message() << c.orientation << (c.signature ? " after Exif\\0\\0" : ""));
    const std::string bytes =
        make_webp(stored_for(upright, c.orientation), {.lossless = true, .orientation = c.orientation, .exif_signature = c.signature});
    const Copied copied = copy_of("a.webp", bytes, detector);
    ASSERT_FALSE(copied.copy.empty()) << copied.reason;
    EXPECT_EQ(largest_difference(copied.view, upright, {}), 0) << "searched upright";
    EXPECT_EQ(copied.boxes.size(), faces_upright.size());
    ImageReader reader;
    EXPECT_EQ(largest_difference(reader.decode(buffer(bytes)), upright, {}), 0) << "the preview shows it upright";
    const WebpContents after = read_webp(copied.copy);
    EXPECT_FALSE(after.exif);
    EXPECT_EQ(largest_difference(after.pixels, hidden_view(copied), {}), 0) << "hidden and upright";
  }
  // An EXIF chunk the extended header does not announce is no viewer's turn.
  std::string unannounced = make_webp(upright, {.lossless = true, .orientation = 6});
  unannounced[20] = static_cast<char>(unannounced[20] & ~0x08);
  const Copied copied = copy_of("a.webp", unannounced, detector);
  EXPECT_EQ(largest_difference(copied.view, upright, {}), 0);
}

TEST_F(PhotoCopies, AnAnimatedWebPIsRefusedAndSaysWhy) {
  const std::string animated = make_webp(face_photo(), {.frames = 3});
  const Copied copied = copy_of("a.webp", animated, detector);
  EXPECT_TRUE(copied.copy.empty());
  EXPECT_EQ(copied.reason, "アニメーション WebP には対応していません");
  // The reader of the preview and the window says the same.
  ImageReader reader;
  std::string reason;
  EXPECT_TRUE(reader.decode(buffer(animated), &reason).empty());
  EXPECT_EQ(reason, "アニメーション WebP には対応していません");
}

// libwebp's quality worked back from the frame header, for every quality.
TEST(WebpQuality, TheSourcesQualityIsReadFromItsQuantiser) {
  const cv::Mat photo = face_photo();
  for (const float quality : {10.f, 30.f, 50.f, 66.f, 75.f, 85.f, 95.f, 100.f}) {
    SCOPED_TRACE(quality);
    const std::string bytes = make_webp(photo, {.quality = quality});
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::optional<double> estimated = detail::webp_lossy_quality(data, bytes.size());
    ASSERT_TRUE(estimated.has_value());
    EXPECT_NEAR(*estimated, quality, 2.0);
  }
  const std::string lossless = make_webp(photo, {.lossless = true});
  EXPECT_FALSE(detail::webp_lossy_quality(reinterpret_cast<const unsigned char*>(lossless.data()), lossless.size()));
}


std::uint32_t le32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

void put_le32_at(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// `bmp` with `gap` between its headers (and palette) and its pixels, and
// `tail` after everything, the offsets set so that a viewer shows the same.
std::string with_bmp_extras(const std::string& bmp, const std::string& gap, const std::string& tail) {
  const std::uint32_t offset = le32_at(bmp, 10);
  std::string out = bmp.substr(0, offset) + gap + bmp.substr(offset) + tail;
  put_le32_at(out, 10, offset + static_cast<std::uint32_t>(gap.size()));
  put_le32_at(out, 2, static_cast<std::uint32_t>(out.size()));
  if (le32_at(bmp, 14) == 124) put_le32_at(out, 14 + 112, le32_at(bmp, 14 + 112) + static_cast<std::uint32_t>(gap.size()));
  return out;
}

// The pixels of a 32-bit BMP, top row first, BGRA.
cv::Mat bmp_pixels(const std::string& bmp) {
  const auto width = static_cast<int>(le32_at(bmp, 18));
  const auto height = static_cast<std::int32_t>(le32_at(bmp, 22));
  const int rows = std::abs(height);
  cv::Mat out(rows, width, CV_8UC4);
  for (int y = 0; y < rows; ++y) {
    const std::size_t row = le32_at(bmp, 10) + static_cast<std::size_t>(height < 0 ? y : rows - 1 - y) * width * 4;
    std::memcpy(out.ptr(y), bmp.data() + row, static_cast<std::size_t>(width) * 4);
  }
  return out;
}

// A BMP is uncompressed: its copy is the file's headers, palette, pixels
// (the hidden ones written in; a 32-bit pixel's alpha hidden with its
// colour) and embedded profile, and nothing else the file held.
TEST_F(PhotoCopies, BmpIsTheFileWithItsHiddenPixelsWrittenIn) {
  const cv::Mat photo = face_photo();
  struct Case {
    const char* name;
    std::string clean;  // the file as its copy lays it out
    std::string bytes;
    bool exact;
  };
  std::vector<uchar> by_opencv;
  cv::imencode(".bmp", photo, by_opencv);
  const std::string opencv_bmp(by_opencv.begin(), by_opencv.end());
  const std::string v5 = make_bmp(cut_out(photo), {.bits = 32, .v5 = true});
  const std::string eight = make_bmp(photo, {.bits = 8});
  const std::string name = "Hanako Yamada", place = "GPS 35.6581N 139.7414E";
  const Case cases[] = {
      {"24-bit, as OpenCV writes it", opencv_bmp, opencv_bmp, true},
      {"32-bit with alpha, bit fields and a profile", v5, v5, true},
      {"32-bit, top down", make_bmp(cut_out(photo), {.bits = 32, .top_down = true}),
       make_bmp(cut_out(photo), {.bits = 32, .top_down = true}), true},
      {"8-bit palette", eight, eight, false},
      {"4-bit palette, top down", make_bmp(photo, {.bits = 4, .top_down = true}),
       make_bmp(photo, {.bits = 4, .top_down = true}), false},
      {"24-bit, a name before the pixels and a place after", opencv_bmp, with_bmp_extras(opencv_bmp, name, place), true},
      {"8-bit, a name before the pixels", eight, with_bmp_extras(eight, name, ""), false},
      {"32-bit with a profile, a name and a place", v5, with_bmp_extras(v5, name, place), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Copied copied = copy_of("a.bmp", c.bytes, detector);
    ASSERT_FALSE(copied.copy.empty()) << copied.reason;
    EXPECT_EQ(cv::norm(copied.view, decoded(c.bytes, cv::IMREAD_COLOR), cv::NORM_INF), 0);
    ASSERT_FALSE(copied.boxes.empty());
    ASSERT_EQ(copied.copy.size(), c.clean.size());
    EXPECT_EQ(copied.copy.find(name), std::string::npos);
    EXPECT_EQ(copied.copy.find(place), std::string::npos);
    // Every byte that is not a hidden pixel is the original's.
    const std::size_t offset = le32_at(c.clean, 10);
    EXPECT_EQ(copied.copy.substr(0, offset), c.clean.substr(0, offset)) << "header and palette";
    const cv::Mat faces = inside(copied.boxes, photo.size());
    const cv::Mat shown = decoded(copied.copy, cv::IMREAD_COLOR);
    EXPECT_EQ(largest_difference(shown, copied.view, ~faces), 0);
    if (c.clean[28] == 32) {
      // Colour and alpha hidden together, every other pixel as it was.
      cv::Mat expected = cut_out(photo);
      for (const Box& b : copied.boxes) process_roi(expected, b.x, b.y, b.w, b.h, 16, "mosaic");
      EXPECT_EQ(largest_difference(bmp_pixels(copied.copy), expected, {}), 0);
      const bool profile = c.clean[14] == 124;  // the version 5 header: the profile follows the pixels
      const std::size_t end = c.clean.size() - (profile ? 560 : 0);
      EXPECT_EQ(copied.copy.substr(end), c.clean.substr(end)) << "the profile";
    } else if (c.exact) {
      EXPECT_EQ(largest_difference(shown, hidden_view(copied), {}), 0);
    } else {
      EXPECT_LT(mean_difference(shown, hidden_view(copied), faces), 40.0) << "hidden in its palette's colours";
    }
    EXPECT_GT(mean_difference(shown, copied.view, faces), 5.0) << "the faces are hidden";
  }
}


// A picture with its transparency as a viewer takes it, 8-bit BGRA, read with
// the format's own library.
cv::Mat with_alpha(const std::string& name, const std::string& bytes) {
  const std::string extension = fs::path(name).extension().string();
  if (extension == ".webp") return read_webp(bytes).pixels;
  if (extension == ".bmp") return bmp_pixels(bytes);
  if (extension == ".avif") {
    TempDir dir;
    write_bytes(dir / name, bytes);
    const HeifContents contents = read_heif_contents(dir / name);
    cv::Mat bgra;
    cv::merge(std::vector<cv::Mat>{contents.shown, contents.shown_alpha}, bgra);
    return bgra;
  }
  // A PNG: OpenCV leaves out some transparent colours (a grey's below 8 bits).
  const cv::Mat stored = decoded(bytes, cv::IMREAD_UNCHANGED);
  const std::string key = png_chunks_of(bytes, "tRNS");
  if (stored.channels() == 4 || key.size() < 14 || bytes[25] == 3) {
    cv::Mat pixels = stored;
    if (pixels.depth() == CV_16U) pixels.convertTo(pixels, CV_8U, 1.0 / 257);
    return pixels;
  }
  const int depth = static_cast<unsigned char>(bytes[24]);
  auto sample = [&](std::size_t i) {
    const int v = (static_cast<unsigned char>(key[8 + 2 * i]) << 8) | static_cast<unsigned char>(key[9 + 2 * i]);
    return depth < 8 ? v * (255 / ((1 << depth) - 1)) : v;
  };
  cv::Mat clear;
  if (stored.channels() == 1) {
    cv::compare(stored, sample(0), clear, cv::CMP_EQ);
  } else {
    const cv::Scalar bgr(sample(2), sample(1), sample(0));
    cv::inRange(stored, bgr, bgr, clear);
  }
  cv::Mat colour = stored;
  if (colour.depth() == CV_16U) colour.convertTo(colour, CV_8U, 1.0 / 257);
  if (colour.channels() == 1) cv::cvtColor(colour, colour, cv::COLOR_GRAY2BGR);
  cv::Mat pixels;
  cv::merge(std::vector<cv::Mat>{colour, ~clear}, pixels);
  return pixels;
}

// What a viewer shows of `bgra` over a plain background.
cv::Mat composited(const cv::Mat& bgra, double background) {
  cv::Mat shown(bgra.size(), CV_8UC3);
  for (int y = 0; y < bgra.rows; ++y) {
    for (int x = 0; x < bgra.cols; ++x) {
      const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
      const double a = p[3] / 255.0;
      for (int c = 0; c < 3; ++c) shown.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(p[c] * a + background * (1 - a));
    }
  }
  return shown;
}

// `bytes` (a file named `name`) read for its copy, `boxes` hidden, encoded.
std::string hidden_copy(const std::string& name, const std::string& bytes, const std::vector<Box>& boxes,
                        const std::string& effect) {
  ImageReader reader;
  reader.load(buffer(bytes));
  std::string reason;
  const std::unique_ptr<PhotoCopy> photo = copy_of_loaded(reader, name, &reason);
  EXPECT_TRUE(photo) << reason;
  if (!photo) return {};
  photo->hide(boxes, 16, effect);
  std::vector<uchar> encoded;
  EXPECT_TRUE(photo->encode(name, encoded, &reason)) << reason;
  return {encoded.begin(), encoded.end()};
}

std::string as_heif(const std::string& name, const cv::Mat& bgra, const HeifMaking& making) {
  TempDir dir;
  write_heif(dir / name, bgra, making);
  return read_bytes(dir / name);
}

// `rgb` as a PNG whose colour `key` (BGR) is transparent.
std::string keyed_png(const cv::Mat& rgb, const cv::Vec3b& key) {
  const std::string trns{'\0', static_cast<char>(key[2]), '\0', static_cast<char>(key[1]), '\0', static_cast<char>(key[0])};
  return with_png_chunks(make_png(rgb), png_chunk("tRNS", trns));
}

// A face can live in the alpha alone: a face on white turned into alpha
// (the colour almost flat, as an editor's "colour to alpha" leaves it). On
// white or on black its copy shows what the effect makes of an opaque face
// shown there, no more (a mosaic's alpha in its cells), in every format that
// keeps an alpha.
TEST_F(PhotoCopies, AFaceHeldInTheAlphaIsHiddenWithIt) {
  const cv::Mat photo = face_photo();
  const cv::Mat grey = grey_of(photo);
  const cv::Mat flat(photo.size(), CV_8UC1, cv::Scalar(60));
  const cv::Mat alpha = 255 - grey;
  cv::Mat sticker, deep, grey_sticker;
  cv::merge(std::vector<cv::Mat>{flat, flat, flat, alpha}, sticker);
  sticker.convertTo(deep, CV_16U, 257);
  cv::merge(std::vector<cv::Mat>{flat, alpha}, grey_sticker);
  // Bright skin as the transparent colour, the rest flat.
  const cv::Vec3b key(10, 200, 30);
  cv::Mat keyed(photo.size(), CV_8UC3, cv::Scalar(60, 60, 60));
  keyed.setTo(cv::Scalar(key[0], key[1], key[2]), grey > 140);
  struct Case {
    const char* name;
    std::string bytes;
    bool quantised = false;  // the transparency in a few steps
  };
  const Case cases[] = {
      {"rgba.png", make_png(sticker)},
      {"deep.png", make_png(deep, {.bit_depth = 16})},
      {"grey.png", make_png(grey_sticker)},
      {"palette.png", make_png(sticker, {.palette = true}), true},
      {"keyed.png", keyed_png(keyed, key), true},
      {"lossless.webp", make_webp(sticker, {.lossless = true})},
      {"lossy.webp", make_webp(sticker, {.quality = 80})},
      {"v5.bmp", make_bmp(sticker, {.bits = 32, .v5 = true})},
      {"a.avif", as_heif("a.avif", sticker, {.avif = true})},
  };
  for (const char* effect : {"mosaic", "blur"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << effect);
      const cv::Mat original = with_alpha(c.name, c.bytes);
      ASSERT_EQ(original.type(), CV_8UC4);
      const std::vector<Box> boxes = detector.detect(composited(original, 255), "face", 2.2, 0.8);
      ASSERT_FALSE(boxes.empty()) << "the face shows on white";
      const std::string copy = hidden_copy(c.name, c.bytes, boxes, effect);
      ASSERT_FALSE(copy.empty());
      const cv::Mat hidden = with_alpha(c.name, copy);
      ASSERT_EQ(hidden.size(), original.size());
      const bool mosaic = std::string(effect) == "mosaic";
      for (const double background : {255.0, 0.0}) {
        SCOPED_TRACE(background);
        // What the effect makes of the picture shown opaque on it.
        cv::Mat opaque = composited(original, background);
        for (const Box& b : boxes) process_roi(opaque, b.x, b.y, b.w, b.h, 16, effect);
        const cv::Mat shown = composited(hidden, background);
        const cv::Mat faces = inside(boxes, shown.size());
        if (c.quantised) {
          // A palette's few alphas, or clear and opaque alone: a blurred alpha
          // comes back in steps, a mosaic's cells near their colour.
          if (mosaic) {
            EXPECT_LT(mean_difference(shown, opaque, faces), 6.0);
          }
        } else {
          EXPECT_LE(mean_difference(shown, opaque, faces), 0.5);
          EXPECT_LE(largest_difference(shown, opaque, faces), 2);
        }
        if (mosaic) {
          EXPECT_LE(detector.detect(shown, "face", 2.2, 0.8).size(), detector.detect(opaque, "face", 2.2, 0.8).size());
        }
      }
      if (!mosaic) continue;
      // Along each row of a box the alpha changes at most once a cell.
      for (const Box& b : boxes) {
        const cv::Rect r = cv::Rect(b.x, b.y, b.w, b.h) & cv::Rect(0, 0, hidden.cols, hidden.rows);
        const int cells = std::max(1, r.width / mosaic_block_size(r.width, r.height, 16));
        int most_runs = 0;
        for (int y = r.y; y < r.br().y; ++y) {
          int runs = 1;
          for (int x = r.x + 1; x < r.br().x; ++x) runs += hidden.at<cv::Vec4b>(y, x)[3] != hidden.at<cv::Vec4b>(y, x - 1)[3];
          most_runs = std::max(most_runs, runs);
        }
        EXPECT_LE(most_runs, cells) << "the alpha under the mosaic";
      }
    }
  }
}

// The colour a viewer never shows (under alpha 0, or the transparent colour
// of a keyed PNG) does not come out in a hidden region: an opaque face with
// every 7th pixel clear over bright green gives no green pixel, and the
// region is the same whatever colour lay there.
TEST_F(PhotoCopies, ColourUnderClearPixelsNeverComesOutOfAHiddenRegion) {
  const cv::Mat photo = face_photo();
  cv::Mat under(photo.size(), CV_8UC1, cv::Scalar(0));
  for (int i = 0; i < photo.rows * photo.cols; i += 7) under.at<uchar>(i / photo.cols, i % photo.cols) = 255;
  const cv::Vec3b green(0, 255, 0), magenta(255, 0, 255);
  auto made = [&](const std::string& name, const cv::Vec3b& hidden_colour) {
    cv::Mat colour = photo.clone();
    colour.setTo(cv::Scalar(hidden_colour[0], hidden_colour[1], hidden_colour[2]), under);
    if (name == "keyed.png") return keyed_png(colour, hidden_colour);
    cv::Mat alpha(photo.size(), CV_8UC1, cv::Scalar(255));
    alpha.setTo(0, under);
    cv::Mat bgra;
    cv::merge(std::vector<cv::Mat>{colour, alpha}, bgra);
    if (name == "deep.png") {
      bgra.convertTo(bgra, CV_16U, 257);
      return make_png(bgra, {.bit_depth = 16});
    }
    if (name == "a.webp") return make_webp(bgra, {.lossless = true});
    if (name == "a.bmp") return make_bmp(bgra, {.bits = 32, .v5 = true});
    return make_png(bgra);
  };
  for (const char* name : {"rgba.png", "deep.png", "keyed.png", "a.webp", "a.bmp"}) {
    SCOPED_TRACE(name);
    const std::string over_green = made(name, green);
    const Copied copied = copy_of(name, over_green, detector);
    ASSERT_FALSE(copied.boxes.empty());
    const cv::Mat hidden = with_alpha(name, copied.copy);
    const cv::Mat other = with_alpha(name, hidden_copy(name, made(name, magenta), copied.boxes));
    int bright_green = 0, differing = 0;
    for (const Box& b : copied.boxes) {
      const cv::Rect r = cv::Rect(b.x, b.y, b.w, b.h) & cv::Rect(0, 0, hidden.cols, hidden.rows);
      for (int y = r.y; y < r.br().y; ++y) {
        for (int x = r.x; x < r.br().x; ++x) {
          const cv::Vec4b p = hidden.at<cv::Vec4b>(y, x);
          if (p[3] == 0) continue;
          bright_green += p[1] >= 200 && p[0] <= 80 && p[2] <= 80;
          differing += p != other.at<cv::Vec4b>(y, x);
        }
      }
    }
    EXPECT_EQ(bright_green, 0);
    EXPECT_EQ(differing, 0) << "whatever lay under the clear pixels";
  }
}

// A HEIC or AVIF keeps its alpha, depth (HEIC), chroma, grey and colour
// description where this libheif's encoders can write them, and a lossless
// HEIC stays lossless; nothing else comes along. Of a file with several
// top-level images the primary one is copied, and the result says so.
TEST_F(PhotoCopies, HeifKeepsItsAlphaDepthKindAndColourDescriptionAndNothingElse) {
  TempDir dir;
  const cv::Mat photo = face_photo();
  const std::string p3 = icc_profile("Display P3");
  struct Case {
    const char* name;
    HeifMaking making;
    bool alpha;
    int copy_bits;
    int chroma_format = 1;  // of the source and the copy: 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool lossless = false;
  };
  const Case cases[] = {
      {"a.heic", {.thumbnail = true, .exif_and_xmp = true, .icc = p3}, false, 8},
      {"alpha.heic", {.nclx = true}, true, 8},
      {"deep.heic", {.orientation = 6, .bits = 10, .icc = p3, .nclx = true}, false, 10},
      {"deep-alpha.heic", {.bits = 10}, true, 10},
      {"a.avif", {.avif = true, .icc = p3, .nclx = true}, true, 8},
      // This libheif's AV1 encoder writes more than 8 bits only at 4:2:2.
      {"deep.avif", {.avif = true, .bits = 10, .nclx = true}, false, 8, 2},
      {"grey.heic", {.monochrome = true}, false, 8, 0},
      {"grey-deep.heic", {.bits = 10, .monochrome = true}, false, 10, 0},
      {"422.heic", {.chroma = "422"}, false, 8, 2},
      {"444.heic", {.icc = p3, .chroma = "444"}, false, 8, 3},
      {"lossless.heic", {.chroma = "444", .lossless = true}, false, 8, 3, true},
      {"444.avif", {.avif = true, .chroma = "444"}, false, 8, 3},
      {"grey.avif", {.avif = true, .monochrome = true}, false, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_heif(dir / c.name, c.alpha ? cut_out(photo) : photo, c.making);
    const std::string bytes = read_bytes(dir / c.name);
    const Copied copied = copy_of(c.name, bytes, detector);
    ASSERT_FALSE(copied.copy.empty()) << copied.reason;
    EXPECT_EQ(cv::norm(copied.view, imread_unicode(dir / c.name), cv::NORM_INF), 0) << "what the detector saw before";
    ASSERT_FALSE(copied.boxes.empty());
    const HeifContents before = read_heif_contents(dir / c.name);
    write_bytes(dir / "copy" += c.name, copied.copy);
    const HeifContents after = read_heif_contents(dir / "copy" += c.name);
    ASSERT_TRUE(after.readable);
    EXPECT_EQ(copied.reason, "");
    EXPECT_EQ(before.bits, c.making.bits);
    EXPECT_EQ(after.bits, c.copy_bits);
    EXPECT_EQ(before.chroma_format, c.chroma_format);
    EXPECT_EQ(after.chroma_format, c.chroma_format);
    EXPECT_EQ(after.alpha, c.alpha);
    EXPECT_EQ(after.icc, c.making.icc);
    EXPECT_EQ(after.nclx, c.making.nclx || c.making.avif) << "(libheif gives every AVIF nclx values)";
    if (c.making.nclx) {
      EXPECT_EQ(after.primaries, 9);
      EXPECT_EQ(after.transfer, 16);
      EXPECT_EQ(after.matrix, 9);
      EXPECT_EQ(after.full_range, 0);
    }
    EXPECT_EQ(after.thumbnails, 0);
    EXPECT_EQ(after.metadata_blocks, 0);
    EXPECT_EQ(after.auxiliary_images, c.alpha ? 1 : 0) << "an alpha, no depth map";
    EXPECT_FALSE(after.turned);
    const cv::Mat faces = inside(copied.boxes, copied.view.size());
    cv::Mat visible(copied.view.size(), CV_8UC1, cv::Scalar(255));
    if (c.alpha) {
      // AVIF keeps it losslessly; x265 encodes HEIC's at the copy's quality.
      EXPECT_LE(mean_difference(after.shown_alpha, before.shown_alpha, ~faces), c.making.avif ? 0.0 : 1.5);
      visible = before.shown_alpha > 0;
    }
    EXPECT_LT(mean_difference(after.shown, hidden_view(copied), visible), 4.0) << "the hidden picture, as close as its encoding allows";
    EXPECT_GT(mean_difference(after.shown, copied.view, faces), 5.0) << "the faces are hidden";
    const double outside = largest_difference(after.shown, before.shown, ~faces);
    if (c.lossless) {
      EXPECT_LE(outside, 2) << "no loss beyond the colour conversion's rounding";
    } else {
      EXPECT_GT(outside, 2) << "lossy (the measure tells one from the other)";
    }
  }
  write_heif(dir / "burst.heic", photo, {.other_images = 2});
  const Copied burst = copy_of("burst.heic", read_bytes(dir / "burst.heic"), detector);
  ASSERT_FALSE(burst.copy.empty()) << burst.reason;
  EXPECT_EQ(burst.reason, "複数の画像のうち主画像だけを保存しました（ほかの 2 枚は含まれません）");
  write_bytes(dir / "copy-burst.heic", burst.copy);
  const HeifContents copied_burst = read_heif_contents(dir / "copy-burst.heic");
  EXPECT_EQ(copied_burst.top_level_images, 1);
  EXPECT_GT(mean_difference(copied_burst.shown, burst.view, inside(burst.boxes, burst.view.size())), 5.0);
  // A file that also holds an image sequence (a track: an animation) would
  // lose it, faces and all.
  write_heif(dir / "still.avif", photo, {.avif = true});
  const std::string with_track = read_bytes(dir / "still.avif") + std::string("\0\0\0\x08moov", 8);
  const Copied animated = copy_of("animated.avif", with_track, detector);
  EXPECT_TRUE(animated.copy.empty());
  EXPECT_EQ(animated.reason, "アニメーションの HEIF / AVIF には対応していません");
}

}  // namespace
