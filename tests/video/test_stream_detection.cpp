// Detection for a stream: not every pass on every frame, and still no face
// left visible: a small face in view for k frames, a face that enters at a
// cut, a face moving fast, faces at the seams of a 4K frame's tiles.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detection_passes.h"
#include "face_carrier.h"
#include "face_detector.h"
#include "image_files.h"
#include "stream_detection.h"
#include "test_support.h"
#include "video_files.h"

using kelvadrin::Box;
using kelvadrin::FaceCarrier;
using kelvadrin::StreamDetection;
using namespace kelvadrin::testing;

namespace {

const cv::Size full_hd(1920, 1080);
const cv::Size uhd(3840, 2160);
constexpr int k = 8;

// A textured picture of one overall tone: two of other tones are two scenes.
cv::Mat background(unsigned seed, cv::Scalar tone = cv::Scalar(90, 110, 130), cv::Size size = full_hd) {
  cv::Mat b = noise_image(size.width / 8, size.height / 8, seed);
  cv::resize(b, b, size, 0, 0, cv::INTER_CUBIC);
  cv::addWeighted(b, 0.5, cv::Mat(size, CV_8UC3, tone), 0.5, 0, b);
  return b;
}

// Where the face itself lies in the patch (fractions of it): the middle of
// the detector's box on the patch at its own size (the box less its margins,
// less a tenth more), which must be hidden however small the patch.
const cv::Rect2d& face_in_patch() {
  static const cv::Rect2d inside = [] {
    kelvadrin::FaceDetector detector(0.3, 10);
    const std::vector<Box> boxes = detector.detect(clip_face_patch(), "face", 2.2, 0.8);
    EXPECT_EQ(boxes.size(), 1u);
    const Box b = boxes.empty() ? Box{0, 0, clip_face_patch().cols, clip_face_patch().rows} : boxes[0];
    const double w = b.w / 1.3 * 0.8, h = b.h / 1.3 * 0.8;
    return cv::Rect2d((b.x + (b.w - w) / 2) / clip_face_patch().cols, (b.y + (b.h - h) / 2) / clip_face_patch().rows,
                      w / clip_face_patch().cols, h / clip_face_patch().rows);
  }();
  return inside;
}

// The astronaut's face pasted at `at`; returns the face in it, which must be hidden.
cv::Rect paste_face(cv::Mat& frame, const cv::Rect& at) {
  cv::Mat scaled;
  cv::resize(clip_face_patch(), scaled, at.size(), 0, 0, cv::INTER_AREA);
  scaled.copyTo(frame(at));
  const cv::Rect2d& f = face_in_patch();
  return {at.x + static_cast<int>(f.x * at.width), at.y + static_cast<int>(f.y * at.height),
          static_cast<int>(f.width * at.width), static_cast<int>(f.height * at.height)};
}

struct Clip {
  std::vector<cv::Mat> frames;
  std::vector<std::optional<cv::Rect>> faces;  // the middle of the face in each frame, if in view
};

struct Detected {
  std::vector<StreamDetection::Passes> passes;
  std::vector<std::vector<Box>> found;  // by the detector, per frame
  std::vector<std::vector<Box>> hidden;  // what the copy hides, per frame
};

Detected detect_stream(const Clip& clip) {
  kelvadrin::FaceDetector detector(0.3, 10);
  StreamDetection stream({}, k);
  FaceCarrier carrier(k);
  Detected d;
  for (const cv::Mat& frame : clip.frames) {
    const StreamDetection::Passes passes = stream.plan(frame);
    const StreamDetection::Found found = stream.run(detector, frame, passes);
    stream.found(passes, found);
    carrier.add_frame(found.boxes);
    d.passes.push_back(passes);
    d.found.push_back(found.boxes);
  }
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    std::vector<Box> boxes;
    for (const kelvadrin::TrackedRegion& r : carrier.regions_for(static_cast<std::int64_t>(i))) boxes.push_back(r.box);
    d.hidden.push_back(boxes);
  }
  return d;
}

bool covered(const cv::Rect& face, const std::vector<Box>& boxes) {
  for (const Box& b : boxes) {
    if ((face & cv::Rect(b.x, b.y, b.w, b.h)) == face) return true;
  }
  return false;
}

std::vector<Box> boxes_over(const cv::Rect& face, const std::vector<Box>& boxes) {
  std::vector<Box> over;
  for (const Box& b : boxes) {
    if ((face & cv::Rect(b.x, b.y, b.w, b.h)).area() > 0) over.push_back(b);
  }
  return over;
}

double iou(const Box& a, const Box& b) {
  const cv::Rect ra(a.x, a.y, a.w, a.h), rb(b.x, b.y, b.w, b.h);
  return static_cast<double>((ra & rb).area()) / (ra | rb).area();
}

void expect_every_face_hidden(const Clip& clip, const Detected& d) {
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    if (clip.faces[i]) {
      EXPECT_TRUE(covered(*clip.faces[i], d.hidden[i])) << "frame " << i;
    }
  }
}

}  // namespace

TEST(StreamDetection, TheFullPassRunsEveryKFramesAndAtCuts) {
  StreamDetection stream({}, k);
  const cv::Mat a = background(1), b = background(2, cv::Scalar(200, 60, 40));
  std::vector<int> full, cuts, turned;
  for (int i = 0; i < 70; ++i) {
    const StreamDetection::Passes p = stream.plan(i < 20 ? a : b);
    if (p.full) full.push_back(i);
    if (p.cut) cuts.push_back(i);
    if (p.turned) turned.push_back(i);
  }
  EXPECT_EQ(full, (std::vector<int>{0, 8, 16, 20, 28, 36, 44, 52, 60, 68}));
  EXPECT_EQ(cuts, std::vector<int>{20});
  // At the start of each scene and every k-th frame, while no turned face is found.
  EXPECT_EQ(turned, (std::vector<int>{0, 8, 16, 20, 28, 36, 44, 52, 60, 68}));
  // Without reduced copies (640 pixels or less) the full pass is the only one.
  StreamDetection small({}, k);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(small.plan(cv::Mat(360, 640, CV_8UC3, cv::Scalar::all(90))).full);
  // Beyond 1080p on every second frame; 1080p itself keeps every k-th.
  StreamDetection uhd_stream({}, k), fhd_stream({}, k);
  const cv::Mat uhd_frame(2160, 3840, CV_8UC3, cv::Scalar::all(90)), fhd_frame(1080, 1920, CV_8UC3, cv::Scalar::all(90));
  std::vector<int> uhd_full, fhd_full;
  for (int i = 0; i < 9; ++i) {
    if (uhd_stream.plan(uhd_frame).full) uhd_full.push_back(i);
    if (fhd_stream.plan(fhd_frame).full) fhd_full.push_back(i);
  }
  EXPECT_EQ(uhd_full, (std::vector<int>{0, 2, 4, 6, 8}));
  EXPECT_EQ(fhd_full, (std::vector<int>{0, 8}));
}

// A face of some 24 pixels (too small for the reduced copies) in view for k
// frames between two full passes: one of them sees it, and the carry hides it
// in all k.
TEST(StreamDetection, ASmallFaceInViewForKFramesIsHidden) {
  TempHome home;
  home.install_model();
  Clip clip;
  const cv::Mat still = background(3);
  for (int i = 0; i < 28; ++i) {
    cv::Mat frame = still.clone();
    std::optional<cv::Rect> face;
    if (i >= 11 && i < 11 + k) face = paste_face(frame, {900 + 2 * i, 500, 60, 66});
    clip.frames.push_back(frame);
    clip.faces.push_back(face);
  }
  const Detected d = detect_stream(clip);
  expect_every_face_hidden(clip, d);
  // The reduced passes alone do not see it: only the full pass at frame 16 does.
  for (int i = 11; i < 11 + k; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.passes[static_cast<std::size_t>(i)].full, i == 16);
    EXPECT_EQ(d.found[static_cast<std::size_t>(i)].empty(), i != 16);
  }
}

// A scene that begins with a small face in it: the cut brings the full pass
// at once, so the face is hidden from the scene's first frame.
TEST(StreamDetection, AFaceThatEntersAtACutIsHiddenFromItsFirstFrame) {
  TempHome home;
  home.install_model();
  Clip clip;
  const cv::Mat first = background(4), second = background(5, cv::Scalar(160, 120, 60));
  for (int i = 0; i < 24; ++i) {
    cv::Mat frame = (i < 13 ? first : second).clone();
    std::optional<cv::Rect> face;
    if (i >= 13) face = paste_face(frame, {400, 300, 60, 66});
    clip.frames.push_back(frame);
    clip.faces.push_back(face);
  }
  const Detected d = detect_stream(clip);
  EXPECT_TRUE(d.passes[13].cut);
  EXPECT_TRUE(d.passes[13].full);
  expect_every_face_hidden(clip, d);
}

// A face crossing the picture in a second (55 pixels a frame): the reduced
// passes find it in every frame, and the cover keeps up with it.
TEST(StreamDetection, AFaceMovingFastIsHiddenInEveryFrame) {
  TempHome home;
  home.install_model();
  Clip clip;
  const cv::Mat still = background(6);
  for (int i = 0; i < 30; ++i) {
    cv::Mat frame = still.clone();
    clip.faces.push_back(paste_face(frame, {20 + 55 * i, 380 + (i % 4) * 10, 160, 180}));
    clip.frames.push_back(frame);
  }
  const Detected d = detect_stream(clip);
  expect_every_face_hidden(clip, d);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    EXPECT_TRUE(covered(*clip.faces[i], d.found[i])) << "found in frame " << i;
  }
}

// A 4K frame's full-size pass sees it in tiles. A face too small for the
// reduced passes where four tiles meet, and one across the edges of tiles
// (whole in a tile, cut in its neighbours), are each found once, with the box
// the whole frame's pass gives them; a face larger than the tiles' overlap
// across a seam (the tiles see only parts of it) is found whole, through the
// reduced passes. All are hidden in every frame.
TEST(StreamDetection, FacesAtTheSeamsOfA4KFramesTilesAreFoundAndHidden) {
  TempHome home;
  home.install_model();
  const auto tiles = kelvadrin::detail::tiles_of(uhd, kelvadrin::detail::full_pass_tile(uhd));
  ASSERT_GE(tiles.size(), 4u);
  // The first tile's core ends where its neighbours' begin; the second
  // tile's core ends at the next seam across.
  const cv::Point seam(static_cast<int>(tiles[0].core_x1), static_cast<int>(tiles[0].core_y1));
  const int next_seam_x = static_cast<int>(tiles[1].core_x1);
  const int overlap = kelvadrin::detail::tile_overlap(uhd);
  // The left edge of the second tile and the top edge of the third row.
  const cv::Point edges(tiles[1].area.x, tiles.back().area.y);
  Clip clip;
  const cv::Mat still = background(7, cv::Scalar(90, 110, 130), uhd);
  cv::Rect small[2], large;
  for (int i = 0; i < 12; ++i) {
    cv::Mat frame = still.clone();
    small[0] = paste_face(frame, {seam.x - 30, seam.y - 33, 60, 66});
    small[1] = paste_face(frame, {edges.x - 30, edges.y - 33, 60, 66});
    large = paste_face(frame, {next_seam_x - 360, seam.y - 396, 720, 792});
    clip.frames.push_back(frame);
    clip.faces.push_back(small[0]);
  }
  ASSERT_GT(large.width, overlap) << "larger than the overlap: no tile holds it whole";
  ASSERT_LT(small[0].br().x, next_seam_x - 360) << "the faces apart";
  ASSERT_GT(edges.y - 33, large.br().y);
  const Detected d = detect_stream(clip);
  expect_every_face_hidden(clip, d);
  kelvadrin::FaceDetector whole(0.3, 10);
  const std::vector<Box> whole_boxes = whole.detect(clip.frames[0], "face", 2.2, 0.8);
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(covered(large, d.found[i])) << "the large face in every frame";
    EXPECT_TRUE(covered(large, d.hidden[i]));
    EXPECT_TRUE(covered(small[1], d.hidden[i]));
    for (const cv::Rect& face : small) {
      const std::vector<Box> over = boxes_over(face, d.found[i]);
      if (!d.passes[i].full) {
        EXPECT_TRUE(over.empty()) << "too small for the reduced passes";
        continue;
      }
      ASSERT_EQ(over.size(), 1u) << "found once, by one tile";
      const std::vector<Box> whole_over = boxes_over(face, whole_boxes);
      ASSERT_EQ(whole_over.size(), 1u);
      EXPECT_GT(iou(over[0], whole_over[0]), 0.9) << "as the whole frame's pass finds it";
    }
  }
}

// A face lying on its side, which only the turned passes find, in view for
// the whole of a clip two and a half seconds long: the copy, whose frames are
// detected many at once, hides it in every frame, not only in those near the
// frames the turned passes ran on.
TEST(StreamDetection, AFaceOnItsSideIsHiddenInEveryFrameOfTheCopy) {
  TempHome home;
  home.install_model();
  TempDir dir;
  // The player in the basketball photo turned a quarter and enlarged by half:
  // his face lies at (514, 102) 72 x 56 in it.
  cv::Mat turned;
  cv::rotate(kelvadrin::imread_unicode(fixture("basketball1.png")), turned, cv::ROTATE_90_CLOCKWISE);
  cv::resize(turned, turned, cv::Size(), 1.5, 1.5, cv::INTER_CUBIC);
  const cv::Rect face_in_photo(514, 102, 72, 56);
  const cv::Mat still = background(8);
  const int frames = 75;
  std::vector<cv::Mat> source;
  std::vector<cv::Rect> faces;
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame = still.clone();
    const cv::Rect at(100 + i, 20, turned.cols, turned.rows);
    turned.copyTo(frame(at));
    faces.push_back(face_in_photo + at.tl());
    source.push_back(frame);
  }
  {
    kelvadrin::FaceDetector detector(0.3, 10);
    StreamDetection stream({}, k);
    StreamDetection::Passes upright, all;
    upright.full = all.full = all.turned = true;
    ASSERT_TRUE(stream.run(detector, source[0], upright).boxes.empty()) << "found upright: not a test of the turned passes";
    ASSERT_EQ(stream.run(detector, source[0], all).boxes.size(), 1u);
  }
  ClipMaking making{.width = 1920, .height = 1080, .fps = 30, .frames = frames, .sound = false, .metadata = false};
  making.picture = [&](int i) { return source[static_cast<std::size_t>(i)]; };
  make_clip(dir / "on-its-side.mp4", making);
  const CopiedClip copy = copy_clip(dir / "on-its-side.mp4", dir / "copy.mp4");
  ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
  ASSERT_EQ(copy.contents.frames.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto n = static_cast<std::size_t>(i);
    // Under the mosaic the face's picture is far from its own.
    EXPECT_GT(mean_difference(copy.contents.frames[n](faces[n]), source[n](faces[n])), 8.0) << "frame " << i;
  }
}
