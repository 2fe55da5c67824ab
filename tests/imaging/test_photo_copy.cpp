// A photo's copy is the photo with its faces hidden: the detector sees what it
// always saw, and outside the faces the copy keeps what the file held (depth,
// grey, palette, alpha, colour description, lossy or lossless) and nothing
// of its metadata.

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
    bool exact;  // lossless in the same form: the hidden view exactly
  };
  const Case cases[] = {
      {"RGB with a colour profile and text", with_png_chunks(make_png(photo), colour + personal), 8, 2, true},
      {"RGBA, sRGB chunks", with_png_chunks(make_png(cut_out(photo)), srgb + personal), 8, 6, true},
      {"16-bit RGB", make_png(deep, {.bit_depth = 16}), 16, 2, false},
      {"16-bit RGBA, interlaced", make_png(deep_alpha, {.bit_depth = 16, .interlaced = true}), 16, 6, false},
      {"grey", make_png(grey_of(photo)), 8, 0, true},
      {"grey and alpha", make_png(grey_alpha), 8, 4, true},
      {"grey, 4 bits", make_png(grey_of(photo), {.bit_depth = 4}), 4, 0, false},
      {"palette", make_png(photo, {.palette = true}), 8, 3, false},
      {"palette with transparency", make_png(cut_out(photo), {.palette = true}), 8, 3, false},
      {"RGB with a transparent colour", make_png(photo, {.keyed = true}), 8, 2, false},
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
    // the alpha is, and the colour is hidden.
    const cv::Mat before = decoded(c.bytes, cv::IMREAD_UNCHANGED);
    const cv::Mat after = decoded(copied.copy, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(after.type(), before.type());
    const cv::Mat faces = inside(copied.boxes, before.size());
    EXPECT_EQ(largest_difference(after, before, ~faces), 0);
    if (before.channels() == 4) {
      cv::Mat alpha_before, alpha_after;
      cv::extractChannel(before, alpha_before, 3);
      cv::extractChannel(after, alpha_after, 3);
      EXPECT_EQ(cv::norm(alpha_before, alpha_after, cv::NORM_INF), 0) << "the transparency as it was";
    }
    const cv::Mat shown = decoded(copied.copy, cv::IMREAD_COLOR);
    const cv::Mat expected = hidden_view(copied);
    if (c.exact) {
      EXPECT_EQ(largest_difference(shown, expected, {}), 0);
    } else {
      EXPECT_LT(mean_difference(shown, expected, faces), 12.0) << "hidden as the view is, in its own form";
    }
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
    cv::Mat visible(photo.size(), CV_8UC1, cv::Scalar(255));
    if (c.alpha) {
      cv::Mat alpha_before, alpha_after;
      cv::extractChannel(before.pixels, alpha_before, 3);
      cv::extractChannel(after.pixels, alpha_after, 3);
      EXPECT_EQ(cv::norm(alpha_before, alpha_after, cv::NORM_INF), 0) << "the transparency as it was";
      visible = alpha_before > 0;
    }
    const cv::Mat shown = decoded(copied.copy, cv::IMREAD_COLOR);
    if (c.making.lossless) {
      // Every sample outside the faces, under transparent pixels too.
      EXPECT_EQ(largest_difference(after.pixels, before.pixels, ~faces), 0);
      EXPECT_EQ(largest_difference(shown, hidden_view(copied), {}), 0);
    } else {
      // (A lossy encoder may change the colour under fully transparent pixels.)
      EXPECT_LT(mean_difference(shown, hidden_view(copied), visible), 3.0) << "as close as a lossy copy comes";
      const double ratio = static_cast<double>(copied.copy.size()) / static_cast<double>(bytes.size());
      EXPECT_GT(ratio, 0.75);
      EXPECT_LT(ratio, 1.25);
    }
    EXPECT_GT(mean_difference(shown, decoded(bytes, cv::IMREAD_COLOR), faces), 5.0) << "the faces are hidden";
  }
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


// A BMP is uncompressed: its copy is the file with the hidden pixels written
// into it, every other byte as it was (a 32-bit pixel's alpha byte, the
// palette, an embedded profile).
TEST_F(PhotoCopies, BmpIsTheFileWithItsHiddenPixelsWrittenIn) {
  const cv::Mat photo = face_photo();
  struct Case {
    const char* name;
    std::string bytes;
    bool exact;
  };
  std::vector<uchar> by_opencv;
  cv::imencode(".bmp", photo, by_opencv);
  const Case cases[] = {
      {"24-bit, as OpenCV writes it", std::string(by_opencv.begin(), by_opencv.end()), true},
      {"32-bit with alpha, bit fields and a profile", make_bmp(cut_out(photo), {.bits = 32, .v5 = true}), true},
      {"32-bit, top down", make_bmp(cut_out(photo), {.bits = 32, .top_down = true}), true},
      {"8-bit palette", make_bmp(photo, {.bits = 8}), false},
      {"4-bit palette, top down", make_bmp(photo, {.bits = 4, .top_down = true}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Copied copied = copy_of("a.bmp", c.bytes, detector);
    ASSERT_FALSE(copied.copy.empty()) << copied.reason;
    EXPECT_EQ(cv::norm(copied.view, decoded(c.bytes, cv::IMREAD_COLOR), cv::NORM_INF), 0);
    ASSERT_FALSE(copied.boxes.empty());
    ASSERT_EQ(copied.copy.size(), c.bytes.size());
    // Every byte that is not a hidden pixel's colour is the original's.
    const auto offset = static_cast<std::size_t>(static_cast<unsigned char>(c.bytes[10])) |
                        static_cast<std::size_t>(static_cast<unsigned char>(c.bytes[11])) << 8;
    EXPECT_EQ(copied.copy.substr(0, offset), c.bytes.substr(0, offset)) << "header and palette";
    const cv::Mat faces = inside(copied.boxes, photo.size());
    const cv::Mat shown = decoded(copied.copy, cv::IMREAD_COLOR);
    EXPECT_EQ(largest_difference(shown, copied.view, ~faces), 0);
    if (c.exact) {
      EXPECT_EQ(largest_difference(shown, hidden_view(copied), {}), 0);
    } else {
      EXPECT_LT(mean_difference(shown, hidden_view(copied), faces), 40.0) << "hidden in its palette's colours";
    }
    EXPECT_GT(mean_difference(shown, copied.view, faces), 5.0) << "the faces are hidden";
    if (c.bytes[28] == 32) {
      const bool profile = c.bytes[14] == 124;  // the version 5 header: the profile follows the pixels
      const std::size_t end = c.bytes.size() - (profile ? 560 : 0);
      std::size_t differing_alpha = 0;
      for (std::size_t i = offset + 3; i < end; i += 4) differing_alpha += copied.copy[i] != c.bytes[i];
      EXPECT_EQ(differing_alpha, 0u) << "the alpha bytes as they were";
      EXPECT_EQ(copied.copy.substr(end), c.bytes.substr(end)) << "the profile";
    }
  }
}


TEST_F(PhotoCopies, HeifKeepsItsAlphaDepthAndColourDescriptionAndNothingElse) {
  TempDir dir;
  const cv::Mat photo = face_photo();
  const std::string p3 = icc_profile("Display P3");
  struct Case {
    const char* name;
    HeifMaking making;
    bool alpha;
    int copy_bits;
  };
  const Case cases[] = {
      {"a.heic", {.thumbnail = true, .exif_and_xmp = true, .icc = p3}, false, 8},
      {"alpha.heic", {.nclx = true}, true, 8},
      {"deep.heic", {.orientation = 6, .bits = 10, .icc = p3, .nclx = true}, false, 10},
      {"deep-alpha.heic", {.bits = 10}, true, 10},
      {"a.avif", {.avif = true, .icc = p3, .nclx = true}, true, 8},
      // This libheif's AV1 encoder writes more than 8 bits only at 4:2:2.
      {"deep.avif", {.avif = true, .bits = 10, .nclx = true}, false, 8},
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
    EXPECT_EQ(before.bits, c.making.bits);
    EXPECT_EQ(after.bits, c.copy_bits);
    EXPECT_EQ(after.alpha, c.alpha);
    EXPECT_EQ(after.icc, c.making.icc);
    EXPECT_EQ(after.nclx, c.making.nclx);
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
      EXPECT_LE(mean_difference(after.shown_alpha, before.shown_alpha, {}), c.making.avif ? 0.0 : 1.5);
      visible = before.shown_alpha > 0;
    }
    EXPECT_LT(mean_difference(after.shown, hidden_view(copied), visible), 4.0) << "the hidden picture, as close as its encoding allows";
    EXPECT_GT(mean_difference(after.shown, copied.view, faces), 5.0) << "the faces are hidden";
  }
  // A file that also holds an image sequence (a track: an animation) would
  // lose it, faces and all.
  write_heif(dir / "still.avif", photo, {.avif = true});
  const std::string with_track = read_bytes(dir / "still.avif") + std::string("\0\0\0\x08moov", 8);
  const Copied animated = copy_of("animated.avif", with_track, detector);
  EXPECT_TRUE(animated.copy.empty());
  EXPECT_EQ(animated.reason, "アニメーションの HEIF / AVIF には対応していません");
}

}  // namespace
