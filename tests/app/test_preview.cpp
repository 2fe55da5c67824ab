/*
 * Checks what the preview area shows for a sample: the processed picture, the count beside it, the
 * report after a failure, and the zoomed view. Expected pictures are computed apart from the app,
 * by a new detector and the effect functions on the full-size sample, and compared pixel by pixel.
 * Loading a sample runs detection at once, so the model has to be installed first; moved sliders
 * show after the next refresh. The app's counters and its before_network hook tell a redraw from
 * kept detection rows from a new run of the network.
 */
#include <algorithm>
#include <filesystem>
#include <string>

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QWheelEvent>
#include <QLineEdit>
#include <QPixmap>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "fake_dialogs.h"
#include "heif_files.h"
#include "image_files.h"
#include "preview.h"
#include "region_effects.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

// Both texts are compared as whole labels, so they must match the app's strings character for
// character.
const QString heading = "【プレビュー描画エラー】（※エラー内容をクリップボードにコピーしました）";
const QString prompt = "サンプル画像を選択し、「プレビュー更新」を押してください";

// The picture the preview area shows, as RGB pixels.
cv::Mat shown_picture(const kelvadrin::FaceMosaicApp& app) {
  // RGB888 stores red, green and blue in that byte order, which lets the pixels be compared with
  // an RGB cv::Mat.
  const QImage image = app.preview_label->pixmap().toImage().convertToFormat(QImage::Format_RGB888);
  if (image.isNull()) return {};
  // The view borrows the image's memory. The row length has to be passed because QImage pads rows
  // to four bytes: 747 pixels take 2241 bytes but fill 2244.
  const cv::Mat view(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.bits()),
                     static_cast<size_t>(image.bytesPerLine()));
  // Copied because the borrowed pixels go away with `image` on return.
  return view.clone();
}

// What the preview must show for `sample` under `settings`: the effects on the
// full-size image, then the shrink into the box.
struct Expected {
  cv::Mat rgb_shrunk;
  std::size_t boxes;
};
// The order matters: an effect applied after the shrink would have another block size or blur
// width relative to the face.
Expected expected_preview(const cv::Mat& sample, const kelvadrin::ProcessingSettings& s) {
  // process_roi writes into the picture it is given, so the caller's sample is kept out of it.
  cv::Mat image = sample.clone();
  kelvadrin::FaceDetector detector(s.conf_val, s.min_face_size);
  // All boxes are found before the first effect is drawn, so a hidden face cannot influence the
  // search for the others.
  const auto boxes = detector.detect(image, s.target_m, s.eye_w_factor, s.eye_h_factor);
  detector.close();
  for (const auto& b : boxes) kelvadrin::process_roi(image, b.x, b.y, b.w, b.h, s.effect_val, s.effect_m);
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  return {kelvadrin::preview_shrink(rgb), boxes.size()};
}

// Refuses an empty picture, so a preview that shows nothing cannot pass as equal to an empty
// expectation.
bool same_image(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

QString text_of(const fs::path& p) { return QString::fromStdString(p.native()); }

// Installing the model is left to the tests, because some of them need it to be absent or broken.
class Preview : public ::testing::Test {
 protected:
  // Loads `photo` as the sample through the input folder it lies in.
  void load(const fs::path& photo) {
    // The field is set without a scan, so the sample loads alone and the drop-down is not filled.
    t.app->input_dir->setText(text_of(photo.parent_path()));
    t.app->load_sample_image(photo);
  }
  TempHome home;
  TempDir dir;
  TestApp t;
};

}  // namespace

// The smaller of 750/w and 420/h is the scale, and it is capped at 1.
TEST(PreviewFit, ShrinksToTheBoxKeepingTheRatioAndNeverEnlarges) {
  struct Case {
    int w, h, shown_w, shown_h;
  };
  // 640 x 480 is limited by its height: 420/480 = 0.875 gives 560 x 420. 960 x 540 gives 746.7,
  // rounded to 747. 100000 x 10 would come out 0.075 high and is raised to 1, as a side of 0 would
  // leave no picture.
  const Case cases[] = {
      {700, 400, 700, 400}, {640, 480, 560, 420}, {960, 540, 747, 420}, {600, 800, 315, 420},
      {900, 300, 750, 250}, {751, 420, 750, 419}, {750, 420, 750, 420}, {1, 1, 1, 1},
      {100000, 10, 750, 1}, {10, 100000, 1, 420}, {4032, 3024, 560, 420}, {1920, 1080, 747, 420},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelvadrin::preview_fit_size(c.w, c.h), QSize(c.shown_w, c.shown_h)) << c.w << " x " << c.h;
  }
}

TEST(PreviewFit, PictureHasTheFittedSizeAndSmoothsWhenShrinking) {
  // One-pixel stripes average to grey under a smoothing filter; a nearest-pixel
  // shrink would keep pure black or white.
  cv::Mat stripes(840, 1500, CV_8UC3);
  // 1500 columns shrink to 750, so one shown pixel covers a black and a white column and averages
  // 127.5.
  for (int x = 0; x < stripes.cols; ++x) stripes.col(x).setTo(cv::Scalar::all(x % 2 ? 255 : 0));
  const QImage shown = kelvadrin::preview_picture(stripes).toImage().convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(shown.size(), QSize(750, 420));
  const QColor middle = shown.pixelColor(375, 210);
  EXPECT_NEAR(middle.red(), 128, 2);

  const cv::Mat small = noise_image(300, 200);
  cv::Mat rgb;
  cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
  const QImage same = kelvadrin::preview_picture(rgb).toImage().convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(same.size(), QSize(300, 200));
  // A picture that fits the box keeps its exact pixels. QImage takes x before y while cv::Mat
  // takes the row first, hence (7, 9) against (9, 7).
  EXPECT_EQ(same.pixelColor(7, 9), QColor(rgb.at<cv::Vec3b>(9, 7)[0], rgb.at<cv::Vec3b>(9, 7)[1],
                                          rgb.at<cv::Vec3b>(9, 7)[2]));
}

// The shrink reduces by a whole factor first, for speed.
TEST(PreviewFit, TheQuickShrinkOfALargePhotoLooksLikeOneAreaResize) {
  // None of these sizes is a whole multiple of the fitted one: 4000 to 560 is a factor of 7.14,
  // and 1919 to 746 is 2.57. A remainder is left after the whole-factor step.
  for (const cv::Size size : {cv::Size(4000, 3000), cv::Size(4032, 3024), cv::Size(1919, 1081)}) {
    SCOPED_TRACE(size);
    cv::Mat photo;
    cv::resize(kelvadrin::imread_unicode(fixture("messi5.jpg")), photo, size, 0, 0, cv::INTER_CUBIC);
    const QSize fit = kelvadrin::preview_fit_size(size.width, size.height);
    cv::Mat direct;
    cv::resize(photo, direct, cv::Size(fit.width(), fit.height()), 0, 0, cv::INTER_AREA);
    const cv::Mat quick = kelvadrin::preview_shrink(photo);
    ASSERT_EQ(quick.size(), direct.size());
    cv::Mat diff;
    // absdiff is needed because a plain subtraction of 8-bit pictures would cut negative
    // differences off at 0.
    cv::absdiff(quick, direct, diff);
    const cv::Scalar mean = cv::mean(diff);
    // About two levels on average (sharp edges a little softer): nothing a
    // person sees at this size.
    EXPECT_LT(mean[0] + mean[1] + mean[2], 3 * 2.5);
  }
}

// The refresh has to return before it builds a detector. No model is installed here, so going
// further could also end in an error report.
TEST_F(Preview, WithoutASampleNothingChangesAndNoDetectorIsBuilt) {
  for (const QString& text : {QString("🔍 プレビュー更新（反映）"), QString("目元のみ"), QString("顔全体"),
                              QString("ぼかし"), QString("モザイク")}) {
    t.button(text)->click();
  }
  t.app->run_preview();
  EXPECT_EQ(t.app->count_label->text(), "検出数: - 件");
  EXPECT_EQ(t.app->preview_label->text(), prompt);
  EXPECT_TRUE(t.app->preview_label->pixmap().isNull());
  EXPECT_TRUE(t.app->preview_tk_img.isNull());
  // Building a detector would have made the model's cache folder.
  EXPECT_FALSE(fs::exists(home.path() / ".cache"));
  EXPECT_TRUE(t.log->shown.empty());
}

TEST_F(Preview, ShowsTheProcessedCopyShrunkAndLeavesTheSampleAlone) {
  home.install_model();
  const fs::path photo = dir / "photos" / "astronaut.png";
  fs::create_directories(photo.parent_path());
  fs::copy_file(fixture("astronaut.png"), photo);
  load(photo);
  const cv::Mat original = kelvadrin::imread_unicode(photo);
  ASSERT_TRUE(same_image(t.app->current_preview_img, original));

  struct Choice {
    const char* target;
    const char* effect;
  };
  // The four pairs cover both targets with both effects. The clicks carry on from the state of the
  // previous round.
  for (const Choice c : {Choice{"顔全体", "モザイク"}, Choice{"目元のみ", "ぼかし"}, Choice{"顔全体", "ぼかし"},
                         Choice{"目元のみ", "モザイク"}}) {
    SCOPED_TRACE(std::string(c.target) + " " + c.effect);
    t.button(c.target)->click();
    t.button(c.effect)->click();  // each click refreshes
    const Expected want = expected_preview(original, t.app->processing_settings());
    // Without a box the expected picture would be the plain sample, and the comparison below would
    // prove nothing about the effects.
    ASSERT_GT(want.boxes, 0u);
    EXPECT_EQ(t.app->count_label->text(), QString("検出数: %1 件").arg(want.boxes));
    const cv::Mat shown = shown_picture(*t.app);
    EXPECT_TRUE(same_image(shown, want.rgb_shrunk));
    EXPECT_FALSE(same_image(shown, expected_preview(original, {0.99, 5, 3, "face", "mosaic", 1, 1}).rgb_shrunk))
        << "the effect must show";
    EXPECT_EQ(t.app->preview_label->text(), "");
    // Equal cache keys mean that the kept picture and the shown one share the same pixel data.
    EXPECT_EQ(t.app->preview_tk_img.cacheKey(), t.app->preview_label->pixmap().cacheKey());
    // Effects must go onto a copy; if they reached the sample, the next round would start from
    // pixels already hidden.
    EXPECT_TRUE(same_image(t.app->current_preview_img, original));
  }
  EXPECT_TRUE(t.log->shown.empty());
}

TEST_F(Preview, RefreshesStartFromTheSampleAndSlidersWaitForTheNext) {
  home.install_model();
  const fs::path photo = dir / "photos" / "astronaut.png";
  fs::create_directories(photo.parent_path());
  fs::copy_file(fixture("astronaut.png"), photo);
  load(photo);
  const cv::Mat first = shown_picture(*t.app);
  const QString count = t.app->count_label->text();
  // At least one face is needed, or the changed strength below would have nothing to act on.
  ASSERT_NE(count, "検出数: 0 件");

  // A second refresh with the same settings gives the same picture. Effects drawn over the earlier
  // result would build up and fail here.
  t.button("🔍 プレビュー更新（反映）")->click();
  EXPECT_TRUE(same_image(shown_picture(*t.app), first));
  EXPECT_EQ(t.app->count_label->text(), count);

  // Moving the sliders changes neither picture nor count until the button is pressed again.
  t.app->effect_scale->set_real_value(60);
  t.app->conf_scale->set_real_value(0.95);
  EXPECT_TRUE(same_image(shown_picture(*t.app), first));
  EXPECT_EQ(t.app->count_label->text(), count);

  t.button("🔍 プレビュー更新（反映）")->click();
  EXPECT_FALSE(same_image(shown_picture(*t.app), first));
}

TEST_F(Preview, PhotoWithoutFacesCountsZeroAndShowsTheSampleUnchanged) {
  home.install_model();
  const fs::path photo = dir / "plain" / "wall.png";
  cv::Mat wall(540, 960, CV_8UC3);
  // The upper bound is exclusive, so the values run from 90 to 109. PNG is lossless, so the array
  // in memory can stand for the file in the checks below.
  cv::randu(wall, 90, 110);  // a textured grey wall
  fs::create_directories(photo.parent_path());
  ASSERT_TRUE(cv::imwrite(photo.string(), wall));
  load(photo);

  EXPECT_EQ(t.app->count_label->text(), "検出数: 0 件");
  cv::Mat rgb, shrunk;
  cv::cvtColor(wall, rgb, cv::COLOR_BGR2RGB);
  shrunk = kelvadrin::preview_shrink(rgb);
  ASSERT_EQ(shrunk.size(), cv::Size(747, 420));
  EXPECT_TRUE(same_image(shown_picture(*t.app), shrunk));
  EXPECT_TRUE(same_image(t.app->current_preview_img, wall));
}

// The kept detection may save work but must not change the outcome: the same settings are drawn
// once from it and once after forgetting it.
TEST_F(Preview, ARedrawFromTheKeptDetectionShowsWhatAFreshRefreshShows) {
  home.install_model();
  fs::create_directories(dir / "photos");
  fs::copy_file(fixture("messi5.jpg"), dir / "photos" / "a.jpg");
  load(dir / "photos" / "a.jpg");
  const int detections_before = t.app->refresh_count;
  // The effect and the strength change; what detection depends on does not.
  t.app->effect_mode.set_value("blur");
  t.app->effect_scale->set_real_value(40);
  // Adds a 60 x 60 region by hand at (10, 10). It has to survive both ways of drawing, since it
  // does not come from the detector. The key is the sample's name within the input folder.
  t.app->corrections.edit("a.jpg").added = {{10, 10, 60, 60}};
  t.app->run_preview();
  // One more refresh, from run_preview() alone: setting the mode and the strength from code did
  // not start one.
  EXPECT_EQ(t.app->refresh_count, detections_before + 1);
  const cv::Mat redrawn = shown_picture(*t.app).clone();
  const QString redrawn_count = t.app->count_label->text();
  // Drops the kept result, so the next run has to detect anew.
  t.app->forget_detection();
  t.app->run_preview();
  EXPECT_TRUE(same_image(shown_picture(*t.app), redrawn));
  EXPECT_EQ(t.app->count_label->text(), redrawn_count);
}

TEST_F(Preview, AHeicSampleFromAPhoneIsShownUprightWithItsFacesHidden) {
  home.install_model();
  const fs::path photo = dir / "photos" / "IMG_0001.HEIC";
  // Orientation 6 means that a viewer must turn the stored picture by a quarter. The size check
  // below fails if that turn is missing, as width and height would be swapped.
  write_heif(photo, kelvadrin::imread_unicode(fixture("messi5.jpg")), {.orientation = 6, .thumbnail = true});
  load(photo);
  const cv::Mat upright = kelvadrin::imread_unicode(photo);
  ASSERT_EQ(upright.size(), kelvadrin::imread_unicode(fixture("messi5.jpg")).size());
  // Built from the HEIC as read back, not from the fixture, since the encoding may change pixels.
  const Expected want = expected_preview(upright, t.app->processing_settings());
  ASSERT_GT(want.boxes, 5u);
  EXPECT_TRUE(same_image(shown_picture(*t.app), want.rgb_shrunk));
  EXPECT_EQ(t.app->count_label->text(), QString("検出数: %1 件").arg(want.boxes));
}

TEST_F(Preview, AVideoSampleShowsItsUprightFrameAsAFreshRefreshWould) {
  home.install_model();
  const fs::path clip = dir / "videos" / "IMG_0002.MOV";
  fs::create_directories(clip.parent_path());
  // The clip carries a rotation of 90 degrees, while the returned frames have the upright size
  // that the sample must have.
  const std::vector<cv::Mat> frames = make_clip(clip, {.frames = 20, .rotation = 90});
  load(clip);
  ASSERT_EQ(t.app->current_preview_img.size(), frames.front().size());
  // The detection made while the frame was picked is the one drawn.
  const Expected want = expected_preview(t.app->current_preview_img, t.app->processing_settings());
  ASSERT_EQ(want.boxes, 1u);
  EXPECT_TRUE(same_image(shown_picture(*t.app), want.rgb_shrunk));
  EXPECT_EQ(t.app->count_label->text(), "検出数: 1 件（動画の 1 フレーム目）");
  const cv::Mat shown = shown_picture(*t.app).clone();
  // Detecting the frame again must give the same picture and the same frame number in the label.
  t.app->forget_detection();
  t.app->run_preview();
  EXPECT_TRUE(same_image(shown_picture(*t.app), shown));
  EXPECT_EQ(t.app->count_label->text(), "検出数: 1 件（動画の 1 フレーム目）");
}

// The file name stays the same, so the app has to notice the changed file before it reuses what it
// kept.
TEST_F(Preview, ASampleWrittenOverOnDiskIsReadAndDetectedAgain) {
  home.install_model();
  fs::create_directories(dir / "photos");
  const fs::path sample = dir / "photos" / "a.jpg";
  fs::copy_file(fixture("messi5.jpg"), sample);
  load(sample);
  ASSERT_EQ(t.app->count_label->text(), "検出数: 12 件");
  // Another picture under the same name: the next redraw must not draw the
  // old picture's boxes on it.
  fs::copy_file(fixture("astronaut.png"), sample, fs::copy_options::overwrite_existing);
  t.app->effect_mode.set_value("blur");
  t.app->run_preview();
  EXPECT_EQ(t.app->count_label->text(), "検出数: 1 件");
  EXPECT_TRUE(same_image(t.app->current_preview_img, kelvadrin::imread_unicode(fixture("astronaut.png"))));
  // Gone from the disk, it stays shown as it was read.
  fs::remove(sample);
  // With the file gone there is nothing to read again; a change of effect still works from the
  // pixels and boxes in memory.
  t.app->effect_mode.set_value("mosaic");
  t.app->run_preview();
  EXPECT_EQ(t.app->count_label->text(), "検出数: 1 件");
}

TEST_F(Preview, ADamagedSampleSaysSoBesideTheCount) {
  home.install_model();
  const std::string whole = read_bytes(fixture("messi5.jpg"));
  fs::create_directories(dir / "photos");
  // Cutting off the last quarter leaves the header and the upper rows, so the picture still
  // decodes in part.
  write_bytes(dir / "photos" / "cut.jpg", whole.substr(0, whole.size() * 3 / 4));
  fs::copy_file(fixture("messi5.jpg"), dir / "photos" / "whole.jpg");
  ::testing::internal::CaptureStdout();
  load(dir / "photos" / "cut.jpg");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(t.app->count_label->text().startsWith("検出数: ")) << t.app->count_label->text().toStdString();
  EXPECT_TRUE(t.app->count_label->text().endsWith(" 件（一部が壊れていました）")) << t.app->count_label->text().toStdString();
  load(dir / "photos" / "whole.jpg");
  // The note must go with the next whole sample: a label that still carried it would end in a
  // bracket.
  EXPECT_TRUE(t.app->count_label->text().endsWith(" 件")) << t.app->count_label->text().toStdString();
}

// A failed detection replaces the picture with a report, leaves the count alone and opens no
// dialog. One good refresh afterwards brings the picture back.
TEST_F(Preview, BrokenModelShowsTheReportAndTheNextGoodRefreshShowsThePicture) {
  home.install_model();
  const fs::path photo = dir / "photos" / "messi5.jpg";
  fs::create_directories(photo.parent_path());
  fs::copy_file(fixture("messi5.jpg"), photo);
  load(photo);
  const QString count = t.app->count_label->text();
  const cv::Mat good = shown_picture(*t.app);
  ASSERT_FALSE(good.empty());

  struct Breakage {
    const char* name;
    // A plain function pointer; the lambdas below capture nothing and so convert to it.
    void (*make)(const fs::path& model);
  };
  const Breakage breakages[] = {
      {"folder", [](const fs::path& m) { fs::create_directories(m); }},
      {"empty file", [](const fs::path& m) { write_bytes(m, ""); }},
      {"damaged file", [](const fs::path& m) { write_bytes(m, std::string(4096, '\x07')); }},
  };
  for (const Breakage& b : breakages) {
    SCOPED_TRACE(b.name);
    // Clears whatever is in place, file or folder, so that each breakage starts from an empty
    // path.
    fs::remove_all(home.model_path());
    b.make(home.model_path());
    // Emptied so that the report read below must come from this round.
    t.log->clipboard.clear();
    t.app->effect_scale->set_real_value(40);  // a changed setting does not reach the count label
    // The network runs for a sample read anew; a refresh of the same one
    // takes its kept rows.
    t.app->load_sample_image(photo);

    const QString report = t.log->clipboard;
    EXPECT_TRUE(report.contains("FaceDetectorYNの初期化に失敗しました")) << report.toStdString();
    // The clipboard holds the bare report; the heading is put in front only in the label.
    EXPECT_FALSE(report.contains(heading));
    EXPECT_EQ(t.app->preview_label->text(), heading + "\n\n" + report);
    EXPECT_TRUE(t.app->preview_label->pixmap().isNull());
    EXPECT_EQ(t.app->count_label->text(), count);
    EXPECT_TRUE(t.log->shown.empty()) << "no dialog";

    fs::remove_all(home.model_path());
    home.install_model();
    // Back to the strength that `good` was drawn with; at 40 the pictures would differ.
    t.app->effect_scale->set_real_value(16);
    t.button("🔍 プレビュー更新（反映）")->click();
    EXPECT_EQ(t.app->preview_label->text(), "");
    EXPECT_TRUE(same_image(shown_picture(*t.app), good));
  }
}

TEST_F(Preview, FailedClipboardStillShowsTheReport) {
  const fs::path photo = dir / "photos" / "astronaut.png";
  fs::create_directories(photo.parent_path());
  fs::copy_file(fixture("astronaut.png"), photo);
  // A folder where the model file belongs makes the detector's setup fail.
  fs::create_directories(home.model_path());  // no usable model
  t.log->clipboard_fails = true;
  // When the report cannot be copied, exactly one line goes to standard output and the label shows
  // the report all the same.
  std::string out = capture_stdout([&] { load(photo); });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const QString text = t.app->preview_label->text();
  EXPECT_TRUE(text.startsWith(heading + "\n\n"));
  EXPECT_TRUE(text.contains("FaceDetectorYNの初期化に失敗しました"));
  // No detection has succeeded yet, so the label keeps its first text.
  EXPECT_EQ(t.app->count_label->text(), "検出数: - 件");
}

namespace {

// The sample's pixel under a point of the preview area, as the picture shows it.
cv::Point2d image_point_at(const kelvadrin::FaceMosaicApp& app, const QPoint& p) {
  // The half takes the centre of a screen pixel. At the fitted 673 x 420 one screen pixel spans
  // 1644/673 = 2.44 sample pixels, so the left-most one maps to x = 1.22.
  const QRect picture = app.preview_label->picture_rect();
  const cv::Rect region = app.shown_region();
  return {region.x + (p.x() - picture.x() + 0.5) * region.width / picture.width(),
          region.y + (p.y() - picture.y() + 0.5) * region.height / picture.height()};
}

// A notch is 120 units of angle; a negative number turns the wheel back. The event is handled
// before the call returns, so the new view can be read straight away.
void wheel(QWidget* widget, const QPoint& at, int notches) {
  QWheelEvent event(QPointF(at), QPointF(widget->mapToGlobal(at)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

// The sample with the settings' effect on every region, at full size, as RGB.
cv::Mat processed_rgb(const cv::Mat& sample, const kelvadrin::ProcessingSettings& s) {
  // Left at full size, unlike expected_preview(), so that a region of it can be compared with a
  // 1:1 view.
  cv::Mat image = sample.clone();
  kelvadrin::FaceDetector detector(s.conf_val, s.min_face_size);
  for (const auto& b : detector.detect(image, s.target_m, s.eye_w_factor, s.eye_h_factor)) {
    kelvadrin::process_roi(image, b.x, b.y, b.w, b.h, s.effect_val, s.effect_m);
  }
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// The sample is loaded during the setup, so the network has already run once when a test body
// starts.
class PreviewOfALargerPhoto : public Preview {
 protected:
  void SetUp() override {
    home.install_model();
    // 1644 x 1026: larger than the box (shown at 673 x 420), with reduced passes.
    photo = dir / "photos" / "group.png";
    fs::create_directories(photo.parent_path());
    cv::Mat large;
    // Tripled from 548 x 342.
    cv::resize(kelvadrin::imread_unicode(fixture("messi5.jpg")), large, cv::Size(), 3, 3, cv::INTER_CUBIC);
    // A fatal failure in SetUp keeps the test body from running without a sample.
    ASSERT_TRUE(cv::imwrite(photo.string(), large));
    load(photo);
    original = kelvadrin::imread_unicode(photo);
  }
  fs::path photo;
  cv::Mat original;
};

}  // namespace

// Every change but a new sample takes its boxes from the rows the network
// returned once for the sample, and shows what a fresh detection shows.
TEST_F(PreviewOfALargerPhoto, EveryChangeButANewSampleShowsAFreshDetectionWithoutTheNetwork) {
  ASSERT_EQ(t.app->network_runs, 1);
  // Sliders wait for a refresh, so steps that move one must call this; the mode buttons refresh by
  // themselves.
  auto refresh = [&] { t.button("🔍 プレビュー更新（反映）")->click(); };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps build on each other. Going to a higher confidence and then to lower ones needs the
  // kept rows to stay complete: rows dropped at the high setting could not come back without the
  // network.
  const Step steps[] = {
      {"eye band", [&] { t.button("目元のみ")->click(); }},
      {"wider band", [&] { t.app->eye_w_scale->set_real_value(31); refresh(); }},
      {"higher band", [&] { t.app->eye_h_scale->set_real_value(13.5); refresh(); }},
      {"smallest size down", [&] { t.app->min_size_scale->set_real_value(5); refresh(); }},
      {"confidence up", [&] { t.app->conf_scale->set_real_value(61.5); refresh(); }},
      {"confidence down", [&] { t.app->conf_scale->set_real_value(12); refresh(); }},
      {"the lowest confidence", [&] { t.app->conf_scale->set_real_value(5); refresh(); }},
      {"whole faces", [&] { t.button("顔全体")->click(); }},
      {"smallest size up", [&] { t.app->min_size_scale->set_real_value(80); refresh(); }},
      {"blur, stronger", [&] { t.button("ぼかし")->click(); t.app->effect_scale->set_real_value(40); refresh(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The comparison uses its own detector, which runs the network afresh but does not count in
    // the app's network_runs.
    const Expected want = expected_preview(original, t.app->processing_settings());
    EXPECT_TRUE(same_image(shown_picture(*t.app), want.rgb_shrunk));
    // Only the start is compared, since a note may follow the count.
    EXPECT_TRUE(t.app->count_label->text().startsWith(QString("検出数: %1 件").arg(want.boxes)))
        << t.app->count_label->text().toStdString();
    EXPECT_EQ(t.app->network_runs, 1);
  }
  // The same sample written over on disk is a new sample.
  fs::copy_file(fixture("astronaut.png"), photo, fs::copy_options::overwrite_existing);
  // The refresh sees that the file changed, reads it and runs the network a second time.
  refresh();
  EXPECT_EQ(t.app->network_runs, 2);
  EXPECT_TRUE(same_image(shown_picture(*t.app), expected_preview(kelvadrin::imread_unicode(photo),
                                                                 t.app->processing_settings()).rgb_shrunk));
}

TEST_F(Preview, TheCountSaysDetectingWhileTheNetworkRuns) {
  home.install_model();
  fs::create_directories(dir / "photos");
  fs::copy_file(fixture("messi5.jpg"), dir / "photos" / "a.jpg");
  fs::copy_file(fixture("astronaut.png"), dir / "photos" / "b.png");
  const fs::path clip = dir / "photos" / "c.mp4";
  make_clip(clip, {.frames = 10});
  QStringList counts;
  std::vector<int> cursors;
  // Called just before the network runs, while the interface is still in its waiting state. Each
  // call adds one entry, so the length of `counts` is the number of runs.
  t.app->before_network = [&] {
    counts << t.app->count_label->text();
    // With no override cursor the pointer is null; -1 stands for that and matches no shape.
    cursors.push_back(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : -1);
  };
  for (const char* name : {"a.jpg", "b.png", "c.mp4"}) {
    SCOPED_TRACE(name);
    load(dir / "photos" / name);
    ASSERT_FALSE(counts.isEmpty());
    EXPECT_EQ(counts.back(), "検出中…");
    EXPECT_EQ(cursors.back(), Qt::WaitCursor);
    EXPECT_TRUE(t.app->count_label->text().startsWith("検出数: ")) << t.app->count_label->text().toStdString();
    // The wait cursor has to be taken off again, or it would stay over the whole application.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
  // The video's frame was detected at the settings of its pick: another
  // setting takes the frame's rows, once.
  const auto runs = counts.size();
  // The effect does not change the boxes, so no rows are needed.
  t.button("ぼかし")->click();
  EXPECT_EQ(counts.size(), runs);
  // The eye band needs other boxes than those kept from picking the frame, which costs one run.
  t.button("目元のみ")->click();
  EXPECT_EQ(counts.size(), runs + 1);
  t.button("顔全体")->click();
  t.app->conf_scale->set_real_value(50);
  t.button("🔍 プレビュー更新（反映）")->click();
  // The rows from that run serve the other target and the new confidence as well.
  EXPECT_EQ(counts.size(), runs + 1);
  EXPECT_EQ(t.app->network_runs, static_cast<int>(runs) + 1);
}

TEST_F(Preview, RegionsLeftOutForTheirSizeSayHowToHideThemAndMarkTheSmallestSize) {
  home.install_model();
  fs::create_directories(dir / "photos");
  fs::copy_file(fixture("messi5.jpg"), dir / "photos" / "a.jpg");
  load(dir / "photos" / "a.jpg");
  EXPECT_TRUE(t.app->min_size_label->styleSheet().isEmpty());
  t.button("目元のみ")->click();
  // The spectators' eye bands are lower than 10 pixels.
  EXPECT_EQ(t.app->count_label->text(), "検出数: 0 件");
  // All 12 faces are still found, but each eye band is below the smallest size. The hint tells
  // this apart from a photo without faces.
  EXPECT_EQ(t.app->count_hint_label->text(), "（最小サイズ未満の 12 件は対象外：最小検出サイズを下げると隠せます）");
  EXPECT_FALSE(t.app->count_hint_label->isHidden());
  // A style sheet on the label marks the control that can help, and the accessible description
  // says the same to a screen reader.
  EXPECT_FALSE(t.app->min_size_label->styleSheet().isEmpty());
  EXPECT_EQ(t.app->min_size_label->accessibleDescription(), "最小サイズ未満のため隠していない領域があります");

  t.app->min_size_scale->set_real_value(5);
  EXPECT_FALSE(t.app->min_size_label->styleSheet().isEmpty()) << "until the next refresh";
  t.button("🔍 プレビュー更新（反映）")->click();
  // These values repeat the app's settings at this point by hand. If the defaults change, the
  // count below no longer matches.
  kelvadrin::FaceDetector detector(0.3, 5);
  const auto bands = detector.detect(t.app->current_preview_img, "eyes", 2.2, 0.8);
  ASSERT_FALSE(bands.empty());
  EXPECT_TRUE(t.app->count_label->text().startsWith(QString("検出数: %1 件").arg(bands.size())));
  // detect() leaves this number behind on the detector, so it is read after the call above.
  ASSERT_GT(detector.below_min_size, 0) << "some bands stay below even 5 pixels";
  // The smallest size cannot go lower: the band's own sliders or the whole face can help.
  EXPECT_TRUE(t.app->min_size_label->styleSheet().isEmpty());
  // With the smallest size at its limit, the mark moves to the eye band's height.
  EXPECT_FALSE(t.app->eye_h_val_label->styleSheet().isEmpty());
  EXPECT_TRUE(t.app->count_hint_label->text().endsWith("：目元エリアの横幅・縦幅を広げるか、顔全体にすると隠せます）"))
      << t.app->count_hint_label->text().toStdString();
  t.app->eye_w_scale->set_real_value(40);
  t.app->eye_h_scale->set_real_value(20);
  t.button("🔍 プレビュー更新（反映）")->click();
  // Whether bands are still left out at these settings is open, so the hint is checked only when
  // it is shown. By then the whole face is the one remedy it may name.
  if (!t.app->count_hint_label->isHidden()) {
    EXPECT_TRUE(t.app->count_hint_label->text().endsWith("：顔全体にすると隠せます）"));
  }
  t.button("顔全体")->click();
  EXPECT_EQ(t.app->count_label->text(), "検出数: 12 件");
  // Nothing is left out with whole faces, so the hint, both marks and the spoken description must
  // all be cleared.
  EXPECT_TRUE(t.app->count_hint_label->isHidden());
  EXPECT_TRUE(t.app->min_size_label->styleSheet().isEmpty());
  EXPECT_TRUE(t.app->eye_h_val_label->styleSheet().isEmpty());
  EXPECT_TRUE(t.app->min_size_label->accessibleDescription().isEmpty());
}

TEST(LeftOutRemedy, TheControlThatCanStillHideThem) {
  struct Case {
    int min_size;
    const char* target;
    double eye_w, eye_h;
    kelvadrin::LeftOutRemedy remedy;
  };
  using R = kelvadrin::LeftOutRemedy;
  // Tried in order: a smallest size above 5 can be lowered, so 6 is enough for that. At 5, an eye
  // band widens as long as one of its factors is below 4.0 by 2.0; at both limits the whole face
  // remains. With whole faces already chosen, a region has to be added by hand.
  for (const Case& c : {Case{10, "eyes", 2.2, 0.8, R::lower_min_size}, Case{6, "face", 2.2, 0.8, R::lower_min_size},
                        Case{5, "eyes", 2.2, 0.8, R::wider_eye_band}, Case{5, "eyes", 4.0, 0.8, R::wider_eye_band},
                        Case{5, "eyes", 4.0, 2.0, R::whole_face}, Case{5, "face", 2.2, 0.8, R::add_by_hand}}) {
    kelvadrin::ProcessingSettings s;
    s.min_face_size = c.min_size;
    s.target_m = c.target;
    s.eye_w_factor = c.eye_w;
    s.eye_h_factor = c.eye_h;
    EXPECT_EQ(kelvadrin::left_out_remedy(s), c.remedy) << c.min_size << " " << c.target << " " << c.eye_w << " " << c.eye_h;
  }
}

TEST_F(PreviewOfALargerPhoto, TheWheelAndTheKeysZoomUpTo1To1AroundThePointAndBackToFit) {
  // Shown, so that the focus can move.
  t.window->show();
  // Keyboard focus needs an active window, so the focus checks below would mean nothing without
  // it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(t.window.get()));
  const double fitted = t.app->preview_scale();
  // The height is the tighter side: 420/1026 = 0.409 against 750/1644 = 0.456.
  EXPECT_NEAR(fitted, 420.0 / 1026, 1e-9);
  EXPECT_EQ(t.app->shown_region(), cv::Rect(0, 0, 1644, 1026));
  const Expected fit = expected_preview(original, t.app->processing_settings());

  // One notch over a face: closer, and the face stays under the pointer.
  const QRect picture = t.app->preview_label->picture_rect();
  // Away from the centre on purpose: a zoom that ignored the pointer would move this point.
  const QPoint pointer = picture.topLeft() + QPoint(picture.width() * 2 / 3, picture.height() / 3);
  const cv::Point2d before = image_point_at(*t.app, pointer);
  t.button("顔全体")->setFocus();
  wheel(t.app->preview_label, pointer, 1);
  // A notch multiplies the scale by 1.5, here from 0.409 to 0.614.
  EXPECT_NEAR(t.app->preview_scale(), fitted * 1.5, 1e-9);
  // The arrows that follow pan the picture, not the radio button that had the focus.
  EXPECT_TRUE(t.app->preview_label->hasFocus());
  const cv::Point2d after = image_point_at(*t.app, pointer);
  // A tolerance of two sample pixels, because the shown region starts and ends on whole pixels.
  EXPECT_NEAR(after.x, before.x, 2.0);
  EXPECT_NEAR(after.y, before.y, 2.0);
  EXPECT_LE(t.app->preview_label->pixmap().width(), 750);
  EXPECT_LE(t.app->preview_label->pixmap().height(), 420);

  // Up to 1:1 and no further: the picture is the processed sample's pixels.
  wheel(t.app->preview_label, pointer, 5);
  // Five more notches would reach about 4.7, so the limit at 1 is what stops the zoom.
  EXPECT_EQ(t.app->preview_scale(), 1.0);
  const cv::Rect region = t.app->shown_region();
  EXPECT_EQ(region.size(), cv::Size(750, 420));
  const cv::Mat full = processed_rgb(original, t.app->processing_settings());
  // At 1:1 nothing is resampled, so the view must equal the same cut-out of the processed picture
  // exactly.
  EXPECT_TRUE(same_image(shown_picture(*t.app), full(region)));
  EXPECT_TRUE(t.app->preview_label->accessibleDescription().contains("拡大 100%"))
      << t.app->preview_label->accessibleDescription().toStdString();

  // A refresh keeps the view.
  t.button("ぼかし")->click();
  EXPECT_EQ(t.app->shown_region(), region);
  EXPECT_TRUE(same_image(shown_picture(*t.app), processed_rgb(original, t.app->processing_settings())(region)));
  // Back to the effect that `fit` was computed with, for the comparisons further down.
  t.button("モザイク")->click();

  // The keys, with the focus on the preview.
  t.app->preview_label->setFocus();
  QTest::keyClick(t.app->preview_label, Qt::Key_Minus);
  // One step out divides by the same 1.5, from 1 to 0.667.
  EXPECT_NEAR(t.app->preview_scale(), 1 / 1.5, 1e-9);
  QTest::keyClick(t.app->preview_label, Qt::Key_Plus);
  EXPECT_EQ(t.app->preview_scale(), 1.0);
  QTest::keyClick(t.app->preview_label, Qt::Key_0);
  EXPECT_EQ(t.app->shown_region(), cv::Rect(0, 0, 1644, 1026));
  EXPECT_TRUE(same_image(shown_picture(*t.app), fit.rgb_shrunk));
  EXPECT_FALSE(t.app->preview_label->accessibleDescription().contains("拡大"));

  // Out with the wheel as far as it goes: the fitted picture.
  wheel(t.app->preview_label, pointer, 2);
  // Nine notches out would end far below the fitted scale, so this checks the lower limit.
  wheel(t.app->preview_label, pointer, -9);
  EXPECT_NEAR(t.app->preview_scale(), fitted, 1e-9);
  EXPECT_TRUE(same_image(shown_picture(*t.app), fit.rgb_shrunk));

  // A new sample is shown whole.
  wheel(t.app->preview_label, pointer, 9);
  fs::copy_file(fixture("astronaut.png"), dir / "photos" / "b.png");
  load(dir / "photos" / "b.png");
  // A square of 512 is higher than the box, so it is shown shrunk but complete, and the zoom of
  // the former sample is gone.
  EXPECT_EQ(t.app->shown_region(), cv::Rect(0, 0, 512, 512));
}

TEST_F(PreviewOfALargerPhoto, TheArrowsAndTheMiddleButtonMoveTheViewAsFarAsTheEdges) {
  t.app->preview_label->setFocus();
  // Three steps are needed: two reach 0.92, and the third is capped at 1.
  for (int i = 0; i < 3; ++i) QTest::keyClick(t.app->preview_label, Qt::Key_Plus);
  ASSERT_EQ(t.app->preview_scale(), 1.0);
  const cv::Rect start = t.app->shown_region();
  QTest::keyClick(t.app->preview_label, Qt::Key_Right);
  // An arrow moves the view by 60 pixels, which at 1:1 are 60 sample pixels as well.
  EXPECT_EQ(t.app->shown_region(), start + cv::Point(60, 0));
  QTest::keyClick(t.app->preview_label, Qt::Key_Down);
  EXPECT_EQ(t.app->shown_region(), start + cv::Point(60, 60));
  // 30 steps of 60 make 1800, more than the photo's width, so the view has to stop at the edge.
  for (int i = 0; i < 30; ++i) QTest::keyClick(t.app->preview_label, Qt::Key_Left);
  EXPECT_EQ(t.app->shown_region().x, 0);
  for (int i = 0; i < 30; ++i) QTest::keyClick(t.app->preview_label, Qt::Key_Down);
  EXPECT_EQ(t.app->shown_region().br().y, 1026);

  // The picture follows the hand.
  const QPoint from = t.app->preview_label->picture_rect().center();
  // The view now sits at the left and bottom edges, so it can follow a drag to the left and
  // downwards.
  QTest::mousePress(t.app->preview_label, Qt::MiddleButton, {}, from);
  QTest::mouseMove(t.app->preview_label, from + QPoint(-50, 0));
  QTest::mouseMove(t.app->preview_label, from + QPoint(-100, 40));
  QTest::mouseRelease(t.app->preview_label, Qt::MiddleButton, {}, from + QPoint(-100, 40));
  // The second move ends 100 pixels left of the press, and the view moves by just that. Adding up
  // both offsets from the press would give 150.
  EXPECT_EQ(t.app->shown_region().x, 100);
  // Pulling the picture down by 40 brings the view up by 40 from the bottom edge.
  EXPECT_EQ(t.app->shown_region().br().y, 1026 - 40);
  EXPECT_TRUE(t.app->corrections.empty()) << "panning corrects nothing";
}
