#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "image_files.h"
#include "jpeg_codec.h"
#include "jpeg_files.h"
#include "photo_files.h"
#include "photo_copy.h"
#include "region_effects.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

std::vector<uchar> as_buffer(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

// The picture as the program reads it (upright), a copy of its own.
cv::Mat decoded(const std::string& bytes) {
  kelvadrin::ImageReader reader;
  return reader.decode(as_buffer(bytes)).clone();
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  const cv::Scalar m = cv::mean(diff);
  return (m[0] + m[1] + m[2]) / 3;
}

// A colour profile as large as some cameras write: two ICC_PROFILE chunks.
std::string colour_profile() {
  std::string icc(100'000, '\0');
  std::mt19937 random(11);
  for (char& c : icc) c = static_cast<char>(random() & 0xFF);
  icc.replace(36, 4, "acsp");
  return icc;
}

// The photo as the batch copies it: read for its copy, its faces found by the
// detector, hidden under a mosaic, encoded under its own name.
struct Copied {
  std::string bytes;
  std::vector<kelvadrin::Box> boxes;  // in the upright picture
  cv::Mat view;                       // the upright picture the detector saw
  cv::Mat hidden;                     // the same, hidden
};

Copied copy_of(const std::string& original, kelvadrin::FaceDetector& detector, const std::string& name = "photo.jpg") {
  TempDir dir;
  write_bytes(dir / name, original);
  kelvadrin::ImageReader reader;
  std::string reason;
  bool damaged = false;
  Copied c;
  const auto photo = kelvadrin::read_for_copy(reader, dir / name, &reason, &damaged);
  EXPECT_TRUE(photo) << reason;
  if (!photo) return c;
  c.view = photo->view().clone();
  EXPECT_TRUE(same_pixels(c.view, cv::imdecode(as_buffer(original), cv::IMREAD_COLOR))) << "what OpenCV gives";
  c.boxes = detector.detect(photo->view(), "face", 2.2, 0.8);
  photo->hide(c.boxes, 16, "mosaic");
  c.hidden = photo->view().clone();
  std::vector<uchar> encoded;
  std::string why;
  EXPECT_TRUE(photo->encode(name, encoded, &why)) << why;
  c.bytes.assign(encoded.begin(), encoded.end());
  return c;
}

// Which MCUs of the stored picture hold a pixel of a hidden box, worked out
// from the boxes drawn on the upright picture and turned back.
cv::Mat touched_mcus(const std::vector<kelvadrin::Box>& boxes, cv::Size upright, int orientation, cv::Size mcu) {
  cv::Mat mask(upright, CV_8U, cv::Scalar(0));
  for (const auto& b : boxes) mask(cv::Rect(b.x, b.y, b.w, b.h) & cv::Rect(cv::Point(0, 0), upright)) = 255;
  const cv::Mat stored = stored_for(mask, orientation);
  cv::Mat touched((stored.rows + mcu.height - 1) / mcu.height, (stored.cols + mcu.width - 1) / mcu.width, CV_8U);
  for (int r = 0; r < touched.rows; ++r) {
    for (int c = 0; c < touched.cols; ++c) {
      const cv::Rect cell = cv::Rect(c * mcu.width, r * mcu.height, mcu.width, mcu.height) &
                            cv::Rect(0, 0, stored.cols, stored.rows);
      touched.at<uchar>(r, c) = cv::countNonZero(stored(cell)) > 0 ? 1 : 0;
    }
  }
  return touched;
}

bool has_marker(const JpegContents& j, int code, const std::string& signature = "") {
  return std::any_of(j.markers.begin(), j.markers.end(), [&](const JpegContents::Marker& m) {
    return m.code == code && m.data.compare(0, signature.size(), signature) == 0;
  });
}

std::vector<std::string> icc_chunks(const JpegContents& j) {
  std::vector<std::string> chunks;
  for (const auto& m : j.markers) {
    if (m.code == 0xE2 && m.data.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) chunks.push_back(m.data);
  }
  return chunks;
}

// A JPEG's copy is the original's coefficients: every block that no hidden
// box touches comes through bit for bit, with the original's tables,
// sampling, progression, coding, colour profile and orientation; the faces
// are hidden; nothing else of the source comes along; and it stays about the
// original's size.
TEST(JpegCopy, IsTheOriginalBlockForBlockOutsideTheHiddenFaces) {
  const cv::Mat group = cv::imread(fixture("messi5.jpg").string());    // 548 x 342: no whole MCUs
  const cv::Mat single = cv::imread(fixture("astronaut.png").string());  // 512 x 512
  struct Case {
    const char* name;
    const cv::Mat* picture;
    JpegMaking making;
  };
  const Case cases[] = {
      {"4:2:0, quality 70", &group, {.quality = 70}},
      {"Huffman tables of its own", &single, {.own_tables = true}},
      {"4:4:4, quality 98", &single, {.quality = 98, .sampling = 444}},
      {"4:2:2 with restart markers", &group, {.sampling = 422, .restart_rows = 2}},
      {"progressive", &group, {.progressive = true}},
      {"grey", &group, {.grey = true}},
      {"grey and progressive", &single, {.grey = true, .progressive = true}},
      {"arithmetic coding", &single, {.arithmetic = true}},
      {"stored as RGB", &single, {.rgb = true}},
      {"a colour profile in two chunks", &single, {.icc = colour_profile()}},
      {"turned a quarter (6), from a phone", &group, {.orientation = 6, .metadata = true, .icc = colour_profile()}},
      {"turned the other way (8), progressive", &group, {.progressive = true, .orientation = 8}},
      {"mirrored and turned (7)", &single, {.sampling = 422, .orientation = 7}},
      {"mirrored (2)", &group, {.orientation = 2}},
      {"16-bit quantisation tables", &single, {.quality = 20, .sixteen_bit_tables = true}},
  };
  const TempHome home;
  home.install_model();
  kelvadrin::FaceDetector detector(0.3, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = make_jpeg(*c.picture, c.making);
    const Copied copy = copy_of(original, detector);
    ASSERT_FALSE(copy.bytes.empty());
    ASSERT_FALSE(copy.boxes.empty()) << "the fixture shows faces";
    const JpegContents before = read_jpeg(original);
    const JpegContents after = read_jpeg(copy.bytes);

    // What describes the picture is the original's.
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.colour_space, before.colour_space);
    EXPECT_EQ(after.progressive, c.making.progressive);
    EXPECT_EQ(after.scans, before.scans);
    EXPECT_EQ(after.arithmetic, c.making.arithmetic);
    ASSERT_EQ(after.components.size(), before.components.size());
    for (std::size_t k = 0; k < before.components.size(); ++k) {
      EXPECT_EQ(after.components[k].h, before.components[k].h);
      EXPECT_EQ(after.components[k].v, before.components[k].v);
      EXPECT_EQ(after.components[k].quant, before.components[k].quant);
    }
    EXPECT_EQ(after.icc, c.making.icc);
    EXPECT_EQ(icc_chunks(after), icc_chunks(before)) << "the profile's chunks as they came";

    // Block for block: only those under a hidden box differ.
    const cv::Mat touched = touched_mcus(copy.boxes, copy.view.size(), c.making.orientation, before.mcu);
    int differing_outside = 0, differing_inside = 0;
    for (std::size_t k = 0; k < before.components.size(); ++k) {
      const auto& b = before.components[k];
      const auto& a = after.components[k];
      ASSERT_EQ(a.blocks.size(), b.blocks.size());
      for (int r = 0; r < b.blocks.rows; ++r) {
        for (int col = 0; col < b.blocks.cols / 64; ++col) {
          const cv::Rect block(col * 64, r, 64, 1);
          const bool same = cv::norm(a.blocks(block), b.blocks(block), cv::NORM_INF) == 0;
          const int mcu_row = std::min(r / b.v, touched.rows - 1), mcu_col = std::min(col / b.h, touched.cols - 1);
          if (touched.at<uchar>(mcu_row, mcu_col) != 0) {
            differing_inside += same ? 0 : 1;
          } else {
            differing_outside += same ? 0 : 1;
          }
        }
      }
    }
    EXPECT_EQ(differing_outside, 0);
    EXPECT_GT(differing_inside, 0);

    // The faces are hidden: a viewer shows the hidden picture, upright.
    const cv::Mat shown = decoded(copy.bytes);
    ASSERT_EQ(shown.size(), copy.hidden.size());
    EXPECT_LT(mean_difference(shown, copy.hidden), 1.0);
    for (const auto& box : copy.boxes) {
      const cv::Rect r = cv::Rect(box.x, box.y, box.w, box.h) & cv::Rect(cv::Point(0, 0), shown.size());
      // As close to the hidden picture as the original's own quality keeps
      // it (quality 70 at the least here), far from the face.
      const double to_hidden = mean_difference(shown(r), copy.hidden(r));
      EXPECT_LT(to_hidden, 6.0);
      EXPECT_GT(mean_difference(shown(r), copy.view(r)), 2 * to_hidden);
    }

    // Orientation and colour description, nothing else of the source.
    EXPECT_EQ(kelvadrin::detail::jpeg_orientation(reinterpret_cast<const unsigned char*>(copy.bytes.data()),
                                                  copy.bytes.size()),
              c.making.orientation);
    EXPECT_EQ(has_marker(after, 0xE1), c.making.orientation != 1);
    for (const auto& m : after.markers) {
      const bool allowed = (m.code == 0xE0 && has_marker(before, 0xE0, std::string("JFIF\0", 5))) ||
                           (m.code == 0xE1 && m.data.size() == 32) || (m.code == 0xE2 && m.data.compare(0, 11, "ICC_PROFILE") == 0) ||
                           (m.code == 0xEE && has_marker(before, 0xEE));
      EXPECT_TRUE(allowed) << "marker 0x" << std::hex << m.code << " of " << std::dec << m.data.size() << " bytes";
    }
    for (const std::string& mark : jpeg_metadata_marks()) EXPECT_EQ(copy.bytes.find(mark), std::string::npos) << mark;

    EXPECT_LT(static_cast<double>(copy.bytes.size()), 1.15 * static_cast<double>(original.size()));
  }
}

// Without a face the copy holds every coefficient of the original.
TEST(JpegCopy, WithoutFacesEveryBlockIsTheOriginals) {
  const std::string original = make_jpeg(noise_image(203, 101, 3), {.sampling = 422, .orientation = 5});
  TempDir dir;
  write_bytes(dir / "a.jpg", original);
  kelvadrin::ImageReader reader;
  const auto photo = kelvadrin::read_for_copy(reader, dir / "a.jpg");
  ASSERT_TRUE(photo);
  photo->hide({}, 16, "mosaic");
  std::vector<uchar> encoded;
  ASSERT_TRUE(photo->encode("a.jpg", encoded, nullptr));
  const JpegContents before = read_jpeg(original);
  const JpegContents after = read_jpeg({encoded.begin(), encoded.end()});
  ASSERT_EQ(after.components.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(same_pixels(after.components[k].blocks, before.components[k].blocks)) << k;
  }
}

// `jpeg` without its APP2 segments (those before the first scan).
std::vector<uchar> without_app2(const std::vector<uchar>& jpeg) {
  std::vector<uchar> out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
    const std::size_t whole = 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    if (jpeg[at + 1] != 0xE2) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.begin() + static_cast<std::ptrdiff_t>(at + whole));
    at += whole;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return out;
}

// Files the coefficients cannot be kept for go the way every photo went
// before: decoded, hidden and encoded again, in the format their name asks
// for. A JPEG so written keeps its source's colour profile, chunk for chunk,
// where the profile describes its RGB colours (a CMYK file's describes inks).
TEST(JpegCopy, WhatCannotBeKeptIsEncodedAgain) {
  const cv::Mat group = cv::imread(fixture("messi5.jpg").string());
  const std::string whole = make_jpeg(group, {.quality = 90});
  const std::string progressive = make_jpeg(group, {.progressive = true});
  // Display P3 as a large profile: two chunks.
  const std::string p3 = icc_profile("Display P3", 100'000);
  std::string inks = icc_profile("Coated FOGRA39");
  inks.replace(16, 4, "CMYK");
  const std::string with_profile = make_jpeg(group, {.quality = 90, .metadata = true, .icc = p3});
  struct Case {
    const char* name;
    std::string bytes;
    const char* copy_name;
    bool damaged;
    std::string profile = {};  // the one the copy keeps
  };
  // The first step of its first quantisation table 0: libjpeg decodes it,
  // but cannot encode blocks with it.
  std::string zero_step = whole;
  zero_step[zero_step.find("\xFF\xDB") + 5] = 0;
  // A 16-bit table with a step past what the encoder divides by exactly.
  std::string huge_step = make_jpeg(group, {.quality = 20, .sixteen_bit_tables = true});
  const std::size_t table = huge_step.find("\xFF\xDB");
  ASSERT_EQ(static_cast<unsigned char>(huge_step[table + 4]) >> 4, 1) << "a 16-bit table";
  huge_step[table + 5] = 0x23;  // 9000
  huge_step[table + 6] = 0x28;
  std::string zero_step_profile = make_jpeg(group, {.quality = 90, .icc = p3});
  zero_step_profile[zero_step_profile.find("\xFF\xDB") + 5] = 0;
  const Case cases[] = {
      {"CMYK", make_jpeg(group, {.cmyk = true}), "a.jpg", false},
      {"CMYK with its inks' profile", make_jpeg(group, {.cmyk = true, .icc = inks}), "a.jpg", false},
      {"a quantisation step of 0", zero_step, "a.jpg", false},
      {"a quantisation step of 0, with a profile", zero_step_profile, "a.jpg", false, p3},
      {"a quantisation step of 9000", huge_step, "a.jpg", false},
      {"cut short", whole.substr(0, whole.size() * 3 / 4), "a.jpg", true},
      {"cut short, from a phone with a profile", with_profile.substr(0, with_profile.size() * 3 / 4), "a.jpg", true, p3},
      {"progressive, cut in a later scan", progressive.substr(0, progressive.size() * 3 / 4), "a.jpg", true},
      {"named as a PNG", whole, "a.png", false},
  };
  const TempHome home;
  home.install_model();
  kelvadrin::FaceDetector detector(0.3, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / c.copy_name, c.bytes);
    kelvadrin::ImageReader reader;
    std::string reason;
    bool damaged = !c.damaged;
    const auto photo = kelvadrin::read_for_copy(reader, dir / c.copy_name, &reason, &damaged);
    ASSERT_TRUE(photo) << reason;
    EXPECT_EQ(damaged, c.damaged);
    const cv::Mat as_read = photo->view().clone();
    EXPECT_TRUE(same_pixels(as_read, decoded(c.bytes)));
    const auto boxes = detector.detect(photo->view(), "face", 2.2, 0.8);
    photo->hide(boxes, 16, "mosaic");
    cv::Mat expected = as_read.clone();
    for (const auto& b : boxes) kelvadrin::process_roi(expected, b.x, b.y, b.w, b.h, 16, "mosaic");
    std::vector<uchar> encoded, today;
    ASSERT_TRUE(photo->encode(c.copy_name, encoded, nullptr));
    ASSERT_TRUE(kelvadrin::encode_image(c.copy_name, expected, today));
    EXPECT_EQ(without_app2(encoded), today) << "as every photo was copied before";
    if (std::string(c.copy_name) != "a.jpg") continue;
    const JpegContents after = read_jpeg(std::string(encoded.begin(), encoded.end()));
    EXPECT_EQ(after.icc, c.profile);
    for (const auto& m : after.markers) EXPECT_TRUE(m.code == 0xE0 || m.code == 0xE2) << "no metadata but the profile";
  }
}

// The reader decodes a JPEG as OpenCV's imdecode does, turned as its Exif
// says, whatever its kind.
TEST(JpegRead, GivesWhatOpenCvGivesUprightForEveryOrientation) {
  const cv::Mat picture = noise_image(61, 37, 5);
  cv::Mat smooth;
  cv::GaussianBlur(picture, smooth, cv::Size(9, 9), 3);
  std::vector<std::pair<std::string, JpegMaking>> cases;
  for (int o = 1; o <= 8; ++o) cases.push_back({"orientation " + std::to_string(o), {.quality = 95, .orientation = o}});
  cases.push_back({"4:4:4", {.sampling = 444}});
  cases.push_back({"4:2:2", {.sampling = 422}});
  cases.push_back({"grey", {.grey = true}});
  cases.push_back({"progressive", {.progressive = true, .orientation = 6}});
  cases.push_back({"arithmetic", {.arithmetic = true}});
  cases.push_back({"stored as RGB", {.rgb = true}});
  cases.push_back({"CMYK", {.cmyk = true}});
  cases.push_back({"metadata and a profile", {.orientation = 3, .metadata = true, .icc = colour_profile()}});
  for (const auto& [name, making] : cases) {
    SCOPED_TRACE(name);
    const std::string bytes = make_jpeg(smooth, making);
    const cv::Mat by_opencv = cv::imdecode(as_buffer(bytes), cv::IMREAD_COLOR);
    kelvadrin::ImageReader reader;
    std::string reason;
    bool damaged = true;
    const cv::Mat by_reader = reader.decode(as_buffer(bytes), &reason, &damaged);
    EXPECT_TRUE(same_pixels(by_reader, by_opencv)) << reason;
    EXPECT_FALSE(damaged);
    if (!making.grey && !making.cmyk) {
      EXPECT_LT(mean_difference(by_reader, smooth), 3.0) << "upright";
    }
  }
}

// A small file of very many scans would take minutes to decode: it is
// refused, also when read for its copy.
TEST(JpegRead, AFileOfTooManyScansIsRefused) {
  const std::string bytes = make_jpeg(noise_image(64, 48, 3), {.every_coefficient_alone = true});
  ASSERT_GT(read_jpeg(bytes).scans, kelvadrin::detail::max_jpeg_scans);
  kelvadrin::ImageReader reader;
  std::string reason;
  EXPECT_TRUE(reader.decode(as_buffer(bytes), &reason).empty());
  EXPECT_EQ(reason, "画像として読み込めません");
  TempDir dir;
  write_bytes(dir / "a.jpg", bytes);
  EXPECT_EQ(kelvadrin::read_for_copy(reader, dir / "a.jpg", &reason), nullptr);
  EXPECT_EQ(reason, "画像として読み込めません");
}

// libjpeg writes the rows it is given and nothing around them.
TEST(JpegRead, WritesOnlyInsideTheRowsOfItsPicture) {
  for (const int sampling : {420, 422, 444}) {
    for (const int orientation : {1, 6}) {
      SCOPED_TRACE(std::to_string(sampling) + " " + std::to_string(orientation));
      const std::string bytes = make_jpeg(noise_image(77, 43, 9), {.sampling = sampling, .orientation = orientation});
      const cv::Size upright(77, 43);
      const cv::Size stored = orientation == 6 ? cv::Size(43, 77) : upright;
      const cv::Scalar guard(0xA5, 0x5A, 0xC3);
      cv::Mat out_frame(upright.height + 2, upright.width + 5, CV_8UC3, guard);
      cv::Mat stored_frame(stored.height + 2, stored.width + 5, CV_8UC3, guard);
      cv::Mat out = out_frame(cv::Rect(cv::Point(2, 1), upright));
      cv::Mat kept = stored_frame(cv::Rect(cv::Point(2, 1), stored));
      const auto read = kelvadrin::detail::decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       bytes.size(), kelvadrin::max_image_pixels, out, kept);
      ASSERT_EQ(read.outcome, kelvadrin::detail::JpegRead::Outcome::decoded);
      EXPECT_EQ(out.data, out_frame.ptr(1, 2)) << "decoded into the rows given";
      EXPECT_TRUE(same_pixels(out, cv::imdecode(as_buffer(bytes), cv::IMREAD_COLOR)));
      for (cv::Mat* frame : {&out_frame, &stored_frame}) {
        cv::Mat inside(frame->size(), CV_8U, cv::Scalar(255));
        inside(cv::Rect(2, 1, frame->cols - 5, frame->rows - 2)) = 0;
        cv::Mat differs;
        cv::inRange(*frame, guard, guard, differs);
        EXPECT_EQ(cv::countNonZero(inside & ~differs), 0) << "a guard byte changed";
      }
    }
  }
}

// Where a rectangle goes when a picture is turned: the same pixels as the
// turned picture holds there.
TEST(JpegRead, RectanglesTurnWithTheirPicture) {
  const cv::Mat picture = noise_image(13, 7, 2);
  const cv::Rect rects[] = {{0, 0, 1, 1}, {3, 2, 5, 4}, {12, 6, 1, 1}, {0, 0, 13, 7}, {10, 0, 3, 7}};
  for (int o = 1; o <= 8; ++o) {
    cv::Mat turned;
    kelvadrin::detail::turn(picture, o, turned);
    for (const cv::Rect& r : rects) {
      SCOPED_TRACE(std::to_string(o) + ": " + std::to_string(r.x) + "," + std::to_string(r.y));
      cv::Mat part;
      kelvadrin::detail::turn(picture(r), o, part);
      const cv::Rect there = kelvadrin::detail::turned_rect(r, o, picture.size());
      EXPECT_TRUE(same_pixels(turned(there), part));
      EXPECT_EQ(kelvadrin::detail::turned_rect(there, kelvadrin::detail::inverse_orientation(o), turned.size()), r);
    }
    EXPECT_TRUE(same_pixels(stored_for(turned, o), picture)) << "turned as a viewer turns Exif " << o;
  }
}

}  // namespace
