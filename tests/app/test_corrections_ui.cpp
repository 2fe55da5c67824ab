// Corrections by hand in the preview, and the batch that honours them.

#include <filesystem>
#include <string>
#include <vector>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QSignalBlocker>
#include <QTest>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "fake_dialogs.h"
#include "image_files.h"

namespace kelvadrin {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Box. A
// failed comparison then prints a box as (400, 280, 50, 50).
void PrintTo(const Box& b, std::ostream* os) { *os << "(" << b.x << ", " << b.y << ", " << b.w << ", " << b.h << ")"; }
}  // namespace kelvadrin

namespace fs = std::filesystem;
using kelvadrin::Box;
using namespace kelvadrin::testing;

namespace {

QString text_of(const fs::path& p) { return QString::fromStdString(p.native()); }

// A test first puts its images into the input folder, then calls scan(), then works on the preview
// with simulated mouse and key events. What came of them is read back through of(), the
// description and the labels. Until scan() has run, the output path is empty and there is no
// picture for at() to measure.
class Corrections : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scan already previews the first image with its detections, so the model has to be in
    // place before it.
    home.install_model();
    in = dir / "in";
    fs::create_directories(in);
    t.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(t.window.get()));
  }
  // Queues the input folder as the answer to the folder dialog and lets the window choose it the
  // way a user would. Anything a test wants the window to find, images or a corrections file, must
  // be on disk before this call.
  void scan() {
    t.log->directories = {text_of(in)};
    t.app->select_input_dir();
    out = in / "MosaicFolder";
  }
  // The point of the preview area that shows pixel (x, y) of the sample, at
  // any zoom.
  QPoint at(int x, int y) const {
    const QRect picture = t.app->preview_label->picture_rect();
    const cv::Rect region = t.app->shown_region();
    // The picture rectangle is in widget pixels, the region in image pixels. Adding 0.5 aims at
    // the middle of the image pixel before the result is cut to a whole number. With 1500 pixels
    // shown across 630, x = 100 gives 100.5 * 630 / 1500 = 42.21, so 42 pixels right of the
    // picture's edge.
    return {picture.x() + static_cast<int>((x - region.x + 0.5) * picture.width() / region.width),
            picture.y() + static_cast<int>((y - region.y + 0.5) * picture.height() / region.height)};
  }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(t.app->preview_label, k, modifiers); }
  // Moves through the midpoint, so the label sees movement with the button held and not only a
  // press and a release. The pixels at both ends belong to the rectangle: at 1:1, 100 to 200 is
  // 101 pixels wide.
  void drag(const QPoint& from, const QPoint& to) {
    QTest::mousePress(t.app->preview_label, Qt::LeftButton, {}, from);
    QTest::mouseMove(t.app->preview_label, (from + to) / 2);
    QTest::mouseMove(t.app->preview_label, to);
    QTest::mouseRelease(t.app->preview_label, Qt::LeftButton, {}, to);
  }
  void click(const QPoint& p, Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(t.app->preview_label, Qt::LeftButton, modifiers, p);
  }
  // Null means the image has no corrections at all, which the tests use to check that the last one
  // was undone. Look the entry up again after each gesture, since it disappears together with its
  // last correction.
  const kelvadrin::ImageCorrections* of(const fs::path& rel) const { return t.app->corrections.find(rel); }
  // Names the sample and its detection count, then the numbers added and excluded if there are
  // corrections, then the position of the focused region if there is one.
  QString description() const { return t.app->preview_label->accessibleDescription(); }

  // Declared before the window, so the home folder is set up before the window is constructed and
  // outlives it.
  TempHome home;
  TempDir dir;
  fs::path in, out;
  TestApp t;
};

TEST_F(Corrections, ADragAddsTheRectangleInImagePixelsAtEveryFitScale) {
  struct Case {
    cv::Size size;
    double shown_scale;  // of the fitted picture
  };
  // Shrunk to fit (1500 x 1000 shows at 630 x 420), and shown at its own size.
  for (const Case c : {Case{{1500, 1000}, 0.42}, Case{{600, 400}, 1.0}}) {
    SCOPED_TRACE(c.size.width);
    // Each round starts from an empty folder, so the picture of the new size is the only sample.
    fs::remove_all(in);
    fs::create_directories(in);
    ASSERT_TRUE(cv::imwrite((in / "plain.png").string(), cv::Mat(c.size, CV_8UC3, cv::Scalar(120, 130, 140))));
    scan();
    // Adding 0.5 before the cast rounds to the nearest pixel; a product that lands just under 630
    // would otherwise be cut to 629.
    ASSERT_EQ(t.app->preview_label->picture_rect().size(),
              QSize(static_cast<int>(c.size.width * c.shown_scale + 0.5), static_cast<int>(c.size.height * c.shown_scale + 0.5)));
    const QPoint origin = t.app->preview_label->picture_rect().topLeft();
    // 100 x 100 picture pixels from (100, 50) of the picture.
    drag(origin + QPoint(100, 50), origin + QPoint(200, 150));
    const auto* c_plain = of("plain.png");
    ASSERT_NE(c_plain, nullptr);
    ASSERT_EQ(c_plain->added.size(), 1u);
    const Box b = c_plain->added[0];
    // Image pixels per widget pixel. At 0.42 this is about 2.38, so a drag starting 100 pixels in
    // should begin near image pixel 238. The tolerance of 1.5 * s allows one and a half widget
    // pixels, here about 3.6 image pixels.
    const double s = 1.0 / c.shown_scale;
    EXPECT_NEAR(b.x, 100 * s, 1.5 * s);
    EXPECT_NEAR(b.y, 50 * s, 1.5 * s);
    EXPECT_NEAR(b.w, 100 * s, 1.5 * s);
    EXPECT_NEAR(b.h, 100 * s, 1.5 * s);
    if (c.shown_scale == 1.0) {
      EXPECT_EQ(b, (Box{100, 50, 101, 101})) << "the pixels pressed and released on belong to it";
      // A tiny drag adds nothing: less than 5 x 5 image pixels.
      drag(origin + QPoint(300, 300), origin + QPoint(304, 303));
      // With both ends counted the drag covers 5 x 4 pixels, so the height alone is too small.
      EXPECT_EQ(of("plain.png")->added.size(), 1u);
    }
    // Corrections are also kept on disk for the input folder. The next round scans the same folder
    // with the same file name and would get this rectangle back.
    t.app->clear_sample_corrections();
  }
}

TEST_F(Corrections, ClicksExcludeHideAgainAndCtrlRemovesAnAddedRegion) {
  fs::copy_file(fixture("messi5.jpg"), in / "a.jpg");  // shown at its own size
  fs::copy_file(fixture("astronaut.png"), in / "b.png");
  scan();
  ASSERT_EQ(t.app->count_label->text(), "検出数: 12 件");
  // Must use the same settings as the window, because the boxes found here are compared for exact
  // equality with those the window stores.
  kelvadrin::FaceDetector detector(0.3, 10);
  const std::vector<Box> detected = detector.detect(t.app->current_preview_img, "face", 2.2, 0.8);
  const Box face = detected[0];
  ASSERT_EQ(t.app->sample_combo->itemText(0), "a.jpg");

  // Exclude the first face: it stays detected, but is not hidden.
  click(at(face.x + face.w / 2, face.y + face.h / 2));
  ASSERT_NE(of("a.jpg"), nullptr);
  EXPECT_EQ(of("a.jpg")->excluded, std::vector<Box>{face});
  // The count is of detected faces, whether hidden or not, so excluding one leaves it at 12.
  EXPECT_EQ(t.app->count_label->text(), "検出数: 12 件");
  EXPECT_EQ(description(), "「a.jpg」の加工結果（検出数: 12 件）、手動で追加 0 / 除外 1");
  EXPECT_EQ(t.app->sample_combo->itemText(0), "✎ a.jpg");
  EXPECT_EQ(t.app->sample_combo->currentIndex(), 0);

  // Again: hidden again, and the image has no corrections left.
  click(at(face.x + face.w / 2, face.y + face.h / 2));
  EXPECT_EQ(of("a.jpg"), nullptr);
  EXPECT_EQ(t.app->sample_combo->itemText(0), "a.jpg");

  // Add a region where nothing was found, leave it visible, hide it again,
  // remove it with Ctrl.
  drag(at(400, 280), at(449, 329));
  ASSERT_NE(of("a.jpg"), nullptr);
  // The picture is shown at its own size, so the result is exact: 449 - 400 + 1 = 50.
  EXPECT_EQ(of("a.jpg")->added, (std::vector<Box>{{400, 280, 50, 50}}));
  click(at(420, 300));
  // An added region left visible is in both lists: it stays in added and is listed in excluded as
  // well.
  EXPECT_EQ(of("a.jpg")->excluded, (std::vector<Box>{{400, 280, 50, 50}}));
  click(at(420, 300));
  // The entry itself is still there, because the added region remains in it.
  EXPECT_TRUE(of("a.jpg")->excluded.empty());
  click(at(420, 300), Qt::ControlModifier);
  EXPECT_EQ(of("a.jpg"), nullptr);

  // The context menu: remove one region, or every correction of the image.
  drag(at(400, 280), at(449, 329));
  click(at(face.x + face.w / 2, face.y + face.h / 2));
  // The caller owns the returned menu. It is never opened here; its actions are read and triggered
  // directly.
  std::unique_ptr<QMenu> menu(t.app->preview_menu(at(420, 300)));
  QStringList entries;
  for (const QAction* a : menu->actions()) entries << a->text();
  EXPECT_EQ(entries, (QStringList{"この領域を削除", "この画像の修正をすべて取り消す", "", "拡大（+）", "全体を表示（0）"}));
  // The second entry, as the list above confirms, takes back the added region and the excluded
  // face together.
  menu->actions()[1]->trigger();
  EXPECT_EQ(of("a.jpg"), nullptr);
  EXPECT_EQ(description(), "「a.jpg」の加工結果（検出数: 12 件）");
}

TEST_F(Corrections, CorrectionsFollowTheirImageAcrossSamples) {
  fs::copy_file(fixture("messi5.jpg"), in / "a.jpg");
  fs::copy_file(fixture("astronaut.png"), in / "b.png");
  scan();
  drag(at(400, 280), at(449, 329));
  // The combo box index and the handler are driven separately, so both calls are needed to show
  // another sample.
  t.app->sample_combo->setCurrentIndex(1);
  t.app->on_sample_selected();
  EXPECT_EQ(description(), "「b.png」の加工結果（検出数: 1 件）");
  EXPECT_EQ(t.app->sample_combo->itemText(0), "✎ a.jpg");
  EXPECT_EQ(t.app->sample_combo->itemText(1), "b.png");
  t.app->sample_combo->setCurrentIndex(0);
  t.app->on_sample_selected();
  EXPECT_EQ(description(), "「a.jpg」の加工結果（検出数: 12 件）、手動で追加 1 / 除外 0");
  // Another input folder starts without corrections.
  fs::create_directories(dir / "other");
  // The same file name on purpose: corrections are looked up by path relative to the input folder,
  // so any carried over would match this image.
  fs::copy_file(fixture("messi5.jpg"), dir / "other" / "a.jpg");
  t.log->directories = {text_of(dir / "other")};
  t.app->select_input_dir();
  EXPECT_TRUE(t.app->corrections.empty());
  EXPECT_EQ(t.app->sample_combo->itemText(0), "a.jpg");
}

// Pixels where two images differ.
cv::Mat differences(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  // An absolute difference keeps changes in both directions; plain subtraction of 8-bit values
  // would turn 10 - 20 into 0.
  cv::absdiff(a, b, diff);
  cv::Mat any;
  cv::cvtColor(diff, any, cv::COLOR_BGR2GRAY);
  // The comparison gives a mask of 255 and 0, which can be combined with other masks bit by bit.
  return any > 0;
}

TEST_F(Corrections, TheBatchWritesWhatThePreviewShowedAndKeepsTheCorrectionsInTheOutputFolder) {
  // Lossless copies, so that every differing pixel counts.
  fs::copy_file(fixture("basketball1.png"), in / "a.png");
  fs::copy_file(fixture("astronaut.png"), in / "b.png");
  scan();
  // The log keeps growing over several batches, so its size is taken before the click and the wait
  // is for a message beyond it. The worker must have ended too, so that the output can be read and
  // another batch started.
  auto run_batch = [&] {
    const std::size_t before = t.log->shown.size();
    t.button("▶ 一括処理を開始")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return t.log->shown.size() > before && !kelvadrin::batch_worker_active(); },
                                120000));
  };
  run_batch();
  // The results without corrections are the baseline. They are read now because the next batch
  // writes to the same files.
  const cv::Mat plain_a = cv::imread((out / "a.png").string());
  const std::string plain_b = read_bytes(out / "b.png");
  EXPECT_FALSE(fs::exists(out / "kelvadrin-corrections.json")) << "nothing to keep without corrections";

  // On a.png: one face left visible, one region added where nothing was found.
  kelvadrin::FaceDetector detector(0.3, 10);
  const Box face = detector.detect(t.app->current_preview_img, "face", 2.2, 0.8)[0];
  click(at(face.x + face.w / 2, face.y + face.h / 2));
  drag(at(500, 380), at(579, 439));
  // A copy, not the pointer, since it is compared again after the batch and with what another
  // window loads.
  const kelvadrin::ImageCorrections made = *of("a.png");
  ASSERT_EQ(made.added.size(), 1u);
  // Shown at 7/8 of its size: the corners land within a pixel or two.
  const Box added = made.added[0];
  EXPECT_NEAR(added.x, 500, 2);
  EXPECT_NEAR(added.y, 380, 2);
  EXPECT_NEAR(added.w, 80, 2);
  EXPECT_NEAR(added.h, 60, 2);
  run_batch();
  EXPECT_EQ(t.log->shown.back().title, "完了");

  const cv::Mat corrected_a = cv::imread((out / "a.png").string());
  const cv::Mat changed = differences(plain_a, corrected_a);
  cv::Mat corrected_area(changed.size(), CV_8U, cv::Scalar(0));
  // A sub-rectangle of a cv::Mat shares its pixels, so setTo marks the area in the full mask.
  corrected_area(cv::Rect(face.x, face.y, face.w, face.h)).setTo(255);
  corrected_area(cv::Rect(added.x, added.y, added.w, added.h)).setTo(255);
  // Keeps the changed pixels that lie in neither region. The two checks after it are needed as
  // well: a batch that ignored the corrections would change nothing and pass this one.
  EXPECT_EQ(cv::countNonZero(changed & ~corrected_area), 0) << "pixels changed outside the corrected regions";
  EXPECT_GT(cv::countNonZero(changed(cv::Rect(face.x, face.y, face.w, face.h))), 0) << "the face is left visible";
  EXPECT_GT(cv::countNonZero(changed(cv::Rect(added.x, added.y, added.w, added.h))), 0) << "the added region is hidden";
  EXPECT_EQ(read_bytes(out / "b.png"), plain_b) << "an image without corrections is written as before";

  // The corrections are in the output folder and come back with the folder.
  const kelvadrin::CorrectionsFile kept = kelvadrin::read_corrections(out / "kelvadrin-corrections.json");
  EXPECT_EQ(kept.input_folder, in);
  // A second window starts with no corrections of its own, so whatever it has after choosing the
  // folder was read from disk.
  TestApp later;
  later.log->directories = {text_of(in)};
  later.app->select_input_dir();
  ASSERT_NE(later.app->corrections.find("a.png"), nullptr);
  EXPECT_EQ(*later.app->corrections.find("a.png"), made);
  EXPECT_EQ(later.app->sample_combo->itemText(0), "✎ a.png");
  EXPECT_TRUE(later.log->of_kind("warning").empty());
}

TEST_F(Corrections, ADamagedFileIsToldAboutNeverAppliedAndNeverOverwritten) {
  fs::copy_file(fixture("messi5.jpg"), in / "a.jpg");
  // Made by hand because the file has to exist before the scan that reads it, and the output path
  // is only set by that scan.
  fs::create_directories(in / "MosaicFolder");
  // The header is right but the text breaks off inside the image list, so it cannot be parsed as
  // JSON.
  const std::string damaged = "{\"format\": \"kelvadrin-corrections\", \"version\": 1, \"images\": [";
  write_bytes(in / "MosaicFolder" / "kelvadrin-corrections.json", damaged);
  scan();
  ASSERT_EQ(t.log->of_kind("warning").size(), 1u);
  EXPECT_TRUE(t.log->of_kind("warning")[0].text.startsWith("修正ファイルを使えません: ")) << t.log->of_kind("warning")[0].text.toStdString();
  EXPECT_TRUE(t.app->corrections.empty());

  // Gives the batch a correction to keep. Without one it writes no corrections file, and an
  // unchanged damaged file would prove nothing.
  drag(at(10, 200), at(59, 249));
  // Drops the warning from the scan, so that the one counted below comes from the batch.
  t.log->shown.clear();
  t.button("▶ 一括処理を開始")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.log->of_kind("information").size() == 1 && !kelvadrin::batch_worker_active(); }, 120000));
  ASSERT_EQ(t.log->of_kind("warning").size(), 1u);
  EXPECT_TRUE(t.log->of_kind("warning")[0].text.contains("このファイルは上書きせず")) << t.log->of_kind("warning")[0].text.toStdString();
  EXPECT_EQ(read_bytes(in / "MosaicFolder" / "kelvadrin-corrections.json"), damaged);
}

}  // namespace

TEST_F(Corrections, CorrectionsAreKeptForTheUserAsTheyAreMadeAndComeBackAfterQuitting) {
  fs::copy_file(fixture("messi5.jpg"), in / "a.jpg");
  fs::copy_file(fixture("astronaut.png"), in / "b.png");
  scan();
  const fs::path kept = kelvadrin::kept_corrections_file(in);
  EXPECT_EQ(kept.parent_path(), home.path() / ".local" / "share" / "kelvadrin" / "corrections");
  EXPECT_FALSE(fs::exists(kept)) << "nothing kept before anything is corrected";

  drag(at(400, 280), at(449, 329));
  const kelvadrin::ImageCorrections made = *of("a.jpg");
  ASSERT_TRUE(fs::exists(kept)) << "kept at once, without a batch";
  // The mask also covers the set-id and sticky bits, so the folder's mode must be exactly 0700.
  EXPECT_EQ((fs::status(kept.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(out)) << "the output folder is only made by a batch";

  // A window opened later (the first quit without a batch) has them again,
  // also when the folder is reached through a link.
  fs::create_directory_symlink(in, dir / "link");
  // The two paths are spelled differently but lead to one folder, and both must find the same kept
  // corrections.
  for (const fs::path& folder : {in, dir / "link"}) {
    SCOPED_TRACE(folder);
    TestApp later;
    later.log->directories = {text_of(folder)};
    later.app->select_input_dir();
    ASSERT_NE(later.app->corrections.find("a.jpg"), nullptr);
    EXPECT_EQ(*later.app->corrections.find("a.jpg"), made);
    EXPECT_EQ(later.app->sample_combo->itemText(0), "✎ a.jpg");
    EXPECT_EQ(later.app->count_label->text(), "検出数: 12 件");
    EXPECT_TRUE(later.log->of_kind("warning").empty());
  }

  // Another folder never gets them; undoing every correction removes the file.
  fs::create_directories(dir / "other");
  fs::copy_file(fixture("messi5.jpg"), dir / "other" / "a.jpg");
  {
    TestApp other;
    other.log->directories = {text_of(dir / "other")};
    other.app->select_input_dir();
    EXPECT_TRUE(other.app->corrections.empty());
  }
  // Done in the first window, where the drag was made. The kept file goes with the last correction
  // instead of staying behind empty.
  t.app->clear_sample_corrections();
  EXPECT_FALSE(fs::exists(kept));
  TestApp cleared;
  cleared.log->directories = {text_of(in)};
  cleared.app->select_input_dir();
  EXPECT_TRUE(cleared.app->corrections.empty());
}

// Unlike a damaged file in the output folder, which is left in place, this one is moved out of the
// way so that its path is free for new corrections.
TEST_F(Corrections, AKeptFileThatCannotBeReadIsSetAsideWithAWarning) {
  fs::copy_file(fixture("astronaut.png"), in / "b.png");
  const fs::path kept = kelvadrin::kept_corrections_file(in);
  // The window has not kept anything yet, so the folder for the file may not exist.
  fs::create_directories(kept.parent_path());
  write_bytes(kept, "{\"format\": \"kelvadrin-corrections\", \"images\": [");
  scan();
  const auto warnings = t.log->of_kind("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].text.startsWith("保存しておいたこのフォルダの修正を読めませんでした:")) << warnings[0].text.toStdString();
  EXPECT_TRUE(t.app->corrections.empty());
  // The unreadable content is preserved byte for byte under the same name with .damaged added.
  EXPECT_EQ(read_bytes(kept.string() + ".damaged"), "{\"format\": \"kelvadrin-corrections\", \"images\": [");
  // New corrections are kept in a fresh file.
  drag(at(10, 10), at(59, 59));
  EXPECT_EQ(kelvadrin::read_corrections(kept).corrections, t.app->corrections);
}

TEST_F(Corrections, AtAnyZoomADragAddsAndAClickTogglesInImagePixels) {
  ASSERT_TRUE(cv::imwrite((in / "plain.png").string(), cv::Mat(1000, 1500, CV_8UC3, cv::Scalar(120, 130, 140))));
  scan();
  t.app->preview_label->setFocus();
  struct Case {
    int plus_keys;
    double scale;
  };
  // One step closer than the fitted 0.42, and 1:1.
  for (const Case c : {Case{1, 0.42 * 1.5}, Case{3, 1.0}}) {
    SCOPED_TRACE(c.scale);
    // Back to the fitted view, since the second round would otherwise start from the zoom of the
    // first.
    key(Qt::Key_0);
    for (int i = 0; i < c.plus_keys; ++i) key(Qt::Key_Plus);
    // One step multiplies the scale by 1.5, 0.42 to 0.63. Three such steps would give about 1.42,
    // but the zoom stops at 1:1.
    ASSERT_NEAR(t.app->preview_scale(), c.scale, 1e-9);
    key(Qt::Key_Right);  // away from the corner: the view's origin counts
    const cv::Rect region = t.app->shown_region();
    ASSERT_GT(region.x, 0);
    const QPoint origin = t.app->preview_label->picture_rect().topLeft();
    drag(origin + QPoint(100, 50), origin + QPoint(200, 150));
    ASSERT_NE(of("plain.png"), nullptr);
    ASSERT_EQ(of("plain.png")->added.size(), 1u);
    const Box b = of("plain.png")->added[0];
    const double s = 1.0 / c.scale;
    // The region's origin is already in image pixels; only the drag's offset is converted. At
    // 0.63, 100 widget pixels are about 159 image pixels, added to region.x.
    EXPECT_NEAR(b.x, region.x + 100 * s, 1.5 * s);
    EXPECT_NEAR(b.y, region.y + 50 * s, 1.5 * s);
    EXPECT_NEAR(b.w, 100 * s, 1.5 * s);
    EXPECT_NEAR(b.h, 100 * s, 1.5 * s);
    if (c.scale == 1.0) {
      EXPECT_EQ(b, (Box{region.x + 100, region.y + 50, 101, 101}));
    }
    // The view stays where it was, and a click in the region leaves it visible.
    EXPECT_EQ(t.app->shown_region(), region);
    click(at(b.x + b.w / 2, b.y + b.h / 2));
    EXPECT_EQ(of("plain.png")->excluded, std::vector<Box>{b});
    t.app->clear_sample_corrections();
  }
}

TEST_F(Corrections, TheKeysStepThroughTheRegionsAndLeaveTheFocusedOneVisibleOrHideItAgain) {
  // Larger than the box, so that it can be zoomed.
  cv::Mat photo;
  cv::resize(kelvadrin::imread_unicode(fixture("messi5.jpg")), photo, cv::Size(), 3, 3, cv::INTER_CUBIC);
  ASSERT_TRUE(cv::imwrite((in / "a.png").string(), photo));
  scan();
  kelvadrin::FaceDetector detector(0.3, 10);
  const std::vector<Box> detected = detector.detect(t.app->current_preview_img, "face", 2.2, 0.8);
  const int n = static_cast<int>(detected.size());
  // With fewer than three regions, the steps forwards, backwards and past the end could not be
  // told apart.
  ASSERT_GE(n, 3);
  const QString count = t.app->count_label->text();
  t.app->preview_label->setFocus();
  key(Qt::Key_N);
  EXPECT_EQ(t.app->focused_region(), detected[0]);
  EXPECT_TRUE(description().endsWith(QString("、選択中の領域 1 / %1").arg(n))) << description().toStdString();
  key(Qt::Key_N);
  EXPECT_EQ(t.app->focused_region(), detected[1]);
  // Two steps back from the second region: the first, then round to the last.
  key(Qt::Key_N, Qt::ShiftModifier);
  key(Qt::Key_N, Qt::ShiftModifier);
  EXPECT_EQ(t.app->focused_region(), detected[n - 1]) << "backwards from the first: the last";
  key(Qt::Key_P);
  EXPECT_EQ(t.app->focused_region(), detected[n - 2]);

  // Space leaves it visible, and hides it again; the count stays.
  key(Qt::Key_Space);
  ASSERT_NE(of("a.png"), nullptr);
  EXPECT_EQ(of("a.png")->excluded, std::vector<Box>{detected[n - 2]});
  EXPECT_EQ(t.app->count_label->text(), count);
  EXPECT_EQ(t.app->focused_region(), detected[n - 2]) << "the focus stays";
  key(Qt::Key_Space);
  EXPECT_EQ(of("a.png"), nullptr);

  // An added region joins the round after the detected ones; Delete removes it.
  drag(at(30, 30), at(149, 149));
  ASSERT_NE(of("a.png"), nullptr);
  ASSERT_EQ(of("a.png")->added.size(), 1u);
  const Box added = of("a.png")->added[0];
  // The focus is still on the last but one detected region. The first press reaches the last
  // detected one, the second the added one behind it.
  key(Qt::Key_N);
  key(Qt::Key_N);
  EXPECT_EQ(t.app->focused_region(), added);
  // arg() replaces both occurrences of %1, so this expects the last position, n + 1 of n + 1.
  EXPECT_TRUE(description().endsWith(QString("、選択中の領域 %1 / %1").arg(n + 1))) << description().toStdString();
  key(Qt::Key_Space);
  EXPECT_EQ(of("a.png")->excluded, std::vector<Box>{added});
  // Removes the region from added and from excluded, which leaves the image without an entry.
  key(Qt::Key_Delete);
  EXPECT_EQ(of("a.png"), nullptr);
  EXPECT_FALSE(t.app->focused_region());
  // Delete on a detected region removes nothing.
  key(Qt::Key_N);
  key(Qt::Key_Delete);
  EXPECT_EQ(of("a.png"), nullptr);
  EXPECT_EQ(t.app->focused_region(), detected[0]);

  // Zoomed in to 1:1, the view goes to each focused region in turn.
  for (int i = 0; i < 3; ++i) key(Qt::Key_Plus);
  ASSERT_EQ(t.app->preview_scale(), 1.0);
  // The focus starts on the first region, so n presses visit the second to the last and then come
  // round to the first.
  for (int i = 0; i < n; ++i) {
    key(Qt::Key_N);
    const Box f = *t.app->focused_region();
    // The intersection equals the region only if the whole of it lies inside the view.
    EXPECT_EQ(t.app->shown_region() & cv::Rect(f.x, f.y, f.w, f.h), cv::Rect(f.x, f.y, f.w, f.h)) << i;
  }
}
