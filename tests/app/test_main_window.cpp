/*
 * Builds a new window through TestApp in every test but the last, drives it with slider values,
 * button clicks and timers, and reads the result from the widgets, the mode values and the
 * settings snapshot. Buttons are looked up by their visible caption, so a reworded caption breaks
 * the lookups as well as the text checks. Sliders hold fractional values, while labels and integer
 * settings show them shortened, and several tests check both sides. The two tests that run the
 * event loop end it themselves and use a timer so that a hang becomes a failure. The last test
 * needs no window and only renders the icon.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include "app_icon.h"
#include "fake_dialogs.h"

using namespace kelvadrin::testing;
using kelvadrin::RealSlider;

namespace {

// Filled by position, both in labels() and in the expected value of StartState, so a reordered
// field must be reordered in both. The defaulted comparison lets one expectation cover all five
// texts.
struct LabelTexts {
  std::string conf, min_size, effect, eye_w, eye_h;
  bool operator==(const LabelTexts&) const = default;
};

LabelTexts labels(const kelvadrin::FaceMosaicApp& app) {
  return {app.conf_label->text().toStdString(), app.min_size_label->text().toStdString(),
          app.effect_val_label->text().toStdString(), app.eye_w_val_label->text().toStdString(),
          app.eye_h_val_label->text().toStdString()};
}

TEST(MainWindow, StartState) {
  TestApp t;
  const auto& app = *t.app;
  EXPECT_EQ(t.window->windowTitle(), "Kelvadrin");
  EXPECT_EQ(t.window->size(), QSize(880, 920));
  EXPECT_EQ(t.window->minimumSize(), QSize(750, 750));
  EXPECT_EQ(app.input_dir->text(), "");
  EXPECT_EQ(app.output_dir->text(), "");
  EXPECT_FALSE(app.include_subfolders->isChecked());
  EXPECT_EQ(app.include_subfolders->text(), "サブフォルダーも含む");
  EXPECT_EQ(app.sample_combo->count(), 0);
  EXPECT_FALSE(app.sample_combo->isEditable());
  EXPECT_EQ(app.target_mode.value(), "face");
  EXPECT_EQ(app.effect_mode.value(), "mosaic");
  EXPECT_TRUE(t.button("顔全体")->isChecked());
  EXPECT_FALSE(t.button("目元のみ")->isChecked());
  EXPECT_TRUE(t.button("モザイク")->isChecked());
  EXPECT_FALSE(t.button("ぼかし")->isChecked());
  EXPECT_EQ(labels(app), (LabelTexts{"30%", "10px", "16px", "2.2x", "0.8x"}));
  EXPECT_EQ(app.conf_scale->real_value(), 30);
  EXPECT_EQ(app.min_size_scale->real_value(), 10);
  EXPECT_EQ(app.effect_scale->real_value(), 16);
  // The eye sliders count in tenths of a factor: 22 is the "2.2x" and 8 the "0.8x" checked in the
  // labels above.
  EXPECT_EQ(app.eye_w_scale->real_value(), 22);
  EXPECT_EQ(app.eye_h_scale->real_value(), 8);
  EXPECT_FALSE(app.eye_w_scale->isEnabled());
  EXPECT_FALSE(app.eye_h_scale->isEnabled());
  // Only the sliders are greyed out for the face target; their captions and value labels stay
  // enabled.
  EXPECT_TRUE(app.eye_w_label_title->isEnabled());
  EXPECT_TRUE(app.eye_h_val_label->isEnabled());
  // At the start the caption names both effects. The first click on an effect button replaces it
  // with that effect's own caption, even for the mosaic already chosen.
  EXPECT_EQ(app.effect_scale_label->text(), "モザイクの粗さ / ぼかしの強度:");
  EXPECT_EQ(app.count_label->text(), "検出数: - 件");
  EXPECT_TRUE(app.count_label->font().bold());
  EXPECT_EQ(app.count_label->font().pointSize(), 10);
  EXPECT_EQ(app.preview_label->text(), "サンプル画像を選択し、「プレビュー更新」を押してください");
  // Masking checks horizontal centring alone and leaves the vertical alignment free.
  EXPECT_TRUE(app.preview_label->alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(app.preview_tk_img.isNull());
  EXPECT_TRUE(app.image_paths.empty());
  EXPECT_TRUE(app.current_preview_img.empty());
  EXPECT_FALSE(app.stop_requested->load());
  EXPECT_TRUE(app.popup.isNull());
  for (const char* text : {"フォルダ選択", "フォルダ変更", "画像ファイル指定", "🔍 プレビュー更新（反映）",
                           "▶ 一括処理を開始", "✖ 終了"}) {
    // The lookup is compared with null here, so a missing button is reported by its caption.
    EXPECT_NE(t.button(text), nullptr) << text;
  }
  // Nothing was asked or shown while the window was built.
  EXPECT_TRUE(t.log->shown.empty());
}

TEST(MainWindow, FieldsSlidersAndDropDownCarryTheirCaptionsForScreenReaders) {
  TestApp t;
  const auto& app = *t.app;
  EXPECT_EQ(app.input_dir->accessibleName(), "入力フォルダ:");
  EXPECT_EQ(app.output_dir->accessibleName(), "保存フォルダ:");
  EXPECT_EQ(app.sample_combo->accessibleName(), "サンプル画像:");
  EXPECT_EQ(app.conf_scale->accessibleName(), "顔検出感度 (Confidence):");
  EXPECT_EQ(app.eye_h_scale->accessibleName(), "目元エリア縦幅 (倍率):");
}

TEST(MainWindow, LabelsFollowTheSlidersAtEveryValue) {
  // Member pointers tie each slider to its label, so a single table can drive them all on whatever
  // app object the loop uses.
  struct Case {
    RealSlider* kelvadrin::FaceMosaicApp::*slider;
    double value;
    QLabel* kelvadrin::FaceMosaicApp::*label;
    const char* shown;
  };
  using A = kelvadrin::FaceMosaicApp;
  // Percent and pixel values drop their fraction: 30.99 shows "30%" and 7.9 shows "7px". Eye
  // factors are divided by ten and rounded to one decimal: 22.49 gives 2.249 and "2.2x", while
  // 22.51 gives 2.251 and "2.3x".
  const Case cases[] = {
      {&A::conf_scale, 30.99, &A::conf_label, "30%"},
      {&A::conf_scale, 5, &A::conf_label, "5%"},
      {&A::conf_scale, 95, &A::conf_label, "95%"},
      {&A::min_size_scale, 5, &A::min_size_label, "5px"},
      {&A::min_size_scale, 150, &A::min_size_label, "150px"},
      {&A::min_size_scale, 7.9, &A::min_size_label, "7px"},
      {&A::effect_scale, 3, &A::effect_val_label, "3px"},
      {&A::effect_scale, 60, &A::effect_val_label, "60px"},
      {&A::eye_w_scale, 10, &A::eye_w_val_label, "1.0x"},
      {&A::eye_w_scale, 40, &A::eye_w_val_label, "4.0x"},
      {&A::eye_w_scale, 22, &A::eye_w_val_label, "2.2x"},
      {&A::eye_w_scale, 22.49, &A::eye_w_val_label, "2.2x"},
      {&A::eye_w_scale, 22.51, &A::eye_w_val_label, "2.3x"},
      {&A::eye_h_scale, 3, &A::eye_h_val_label, "0.3x"},
      {&A::eye_h_scale, 20, &A::eye_h_val_label, "2.0x"},
  };
  // One window serves all the cases, so each label has to change from whatever the case before
  // left in it.
  TestApp t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ((*t.app).*c.slider)->set_real_value(c.value);
    EXPECT_EQ(((*t.app).*c.label)->text(), c.shown);
  }
  // Values beyond the ends are held at the ends.
  t.app->conf_scale->set_real_value(120);
  EXPECT_EQ(t.app->conf_label->text(), "95%");
}

TEST(MainWindow, UsersDragMovesInHundredths) {
  TestApp t;
  // The raw slider position is a hundredth of the real value, so 3057 reads as 30.57. Setting it
  // directly goes past set_real_value(), and the label must follow all the same.
  t.app->conf_scale->setValue(3057);  // the position a drag leaves
  EXPECT_DOUBLE_EQ(t.app->conf_scale->real_value(), 30.57);
  EXPECT_EQ(t.app->conf_label->text(), "30%");
  t.app->eye_w_scale->setEnabled(true);
  // A step of one raw position would go from 22 to 22.01 and still show "2.2x". Reaching "2.3x"
  // takes a step of about one whole unit.
  t.app->eye_w_scale->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(t.app->eye_w_val_label->text(), "2.3x");
}

TEST(MainWindow, EyeSlidersAreEnabledOnlyForTheEyesTargetAndKeepTheirValues) {
  TestApp t;
  auto& app = *t.app;
  t.button("目元のみ")->click();
  EXPECT_EQ(app.target_mode.value(), "eyes");
  EXPECT_TRUE(app.eye_w_scale->isEnabled());
  EXPECT_TRUE(app.eye_h_scale->isEnabled());
  // Both values fit exactly into hundredths (3150 and 425), so the equality checks after the
  // switch back need no tolerance.
  app.eye_w_scale->set_real_value(31.5);
  app.eye_h_scale->set_real_value(4.25);
  t.button("顔全体")->click();
  EXPECT_EQ(app.target_mode.value(), "face");
  EXPECT_FALSE(app.eye_w_scale->isEnabled());
  EXPECT_FALSE(app.eye_h_scale->isEnabled());
  EXPECT_EQ(app.eye_w_scale->real_value(), 31.5);
  EXPECT_EQ(app.eye_h_scale->real_value(), 4.25);
  // The double nearest to 3.15 lies just below it, which is why one decimal gives 3.1 and not 3.2.
  EXPECT_EQ(app.eye_w_val_label->text(), "3.1x");  // 3.15 rounds to the nearest tenth
  // Clicking the chosen button again sets the state again.
  app.eye_w_scale->setEnabled(true);
  // The slider was enabled by hand against the face target. The button is already checked, so only
  // a handler tied to the click, not to a change of state, can disable it again.
  t.button("顔全体")->click();
  EXPECT_FALSE(app.eye_w_scale->isEnabled());
}

TEST(MainWindow, StrengthCaptionFollowsEveryEffectClick) {
  TestApp t;
  auto& app = *t.app;
  // The fraction shows that an effect click leaves the slider alone: the label reads "22px" while
  // the slider must still hold 22.7.
  app.effect_scale->set_real_value(22.7);
  t.button("ぼかし")->click();
  EXPECT_EQ(app.effect_mode.value(), "blur");
  EXPECT_EQ(app.effect_scale_label->text(), "ぼかしの強さ (Blur Intensity):");
  EXPECT_EQ(app.effect_scale->real_value(), 22.7);
  EXPECT_EQ(app.effect_val_label->text(), "22px");
  t.button("モザイク")->click();
  EXPECT_EQ(app.effect_scale_label->text(), "モザイクの大きさ (Block Size):");
  // The button already chosen sets its caption again, and rewrites the labels.
  app.effect_scale_label->setText("stale");
  app.effect_val_label->setText("stale");
  t.button("モザイク")->click();
  EXPECT_EQ(app.effect_scale_label->text(), "モザイクの大きさ (Block Size):");
  EXPECT_EQ(app.effect_val_label->text(), "22px");
  EXPECT_EQ(app.effect_scale->real_value(), 22.7);
}

TEST(MainWindow, SnapshotTakesTheExactSliderValues) {
  TestApp t;
  auto& app = *t.app;
  app.conf_scale->set_real_value(30.99);
  app.min_size_scale->set_real_value(7.9);
  app.effect_scale->set_real_value(16.99);
  app.eye_w_scale->set_real_value(22.49);  // read although disabled
  app.eye_h_scale->set_real_value(8);
  t.button("目元のみ")->click();
  t.button("ぼかし")->click();
  const kelvadrin::ProcessingSettings s = app.processing_settings();
  // Repeating the same division allows an exact comparison. The next check compares with a decimal
  // literal, which may differ in the last bits, and so allows a small tolerance.
  EXPECT_EQ(s.conf_val, 30.99 / 100.0);
  EXPECT_DOUBLE_EQ(s.conf_val, 0.3099);
  // Size and strength are cut to whole pixels, 7.9 to 7 and 16.99 to 16, in step with the labels;
  // the confidence and the eye factors keep their fractions.
  EXPECT_EQ(s.min_face_size, 7);
  EXPECT_EQ(s.effect_val, 16);
  EXPECT_EQ(s.target_m, "eyes");
  EXPECT_EQ(s.effect_m, "blur");
  EXPECT_EQ(s.eye_w_factor, 22.49 / 10.0);
  EXPECT_EQ(s.eye_h_factor, 0.8);
  app.conf_scale->set_real_value(95);
  // A new call reads the sliders again; the snapshot taken earlier is a separate value.
  EXPECT_EQ(app.processing_settings().conf_val, 0.95);
}

TEST(MainWindow, ExtraWidthGoesToTheFieldsAndSliders) {
  TestApp t;
  // Widths mean something only once the window is shown and the layout has run, hence the event
  // processing before each measurement.
  t.window->show();
  QApplication::processEvents();
  const int field = t.app->input_dir->width();
  const int slider = t.app->conf_scale->width();
  const int combo = t.app->sample_combo->width();
  const int pick = t.button("フォルダ選択")->width();
  const int exit_button = t.button("✖ 終了")->width();
  // This adds 300 pixels to the starting width of 880. Each stretching widget must gain more than
  // 200 of them, while the two buttons must not gain one.
  t.window->resize(1180, 920);
  QApplication::processEvents();
  EXPECT_GT(t.app->input_dir->width(), field + 200);
  EXPECT_GT(t.app->conf_scale->width(), slider + 200);
  EXPECT_GT(t.app->sample_combo->width(), combo + 200);
  EXPECT_EQ(t.button("フォルダ選択")->width(), pick);
  EXPECT_EQ(t.button("✖ 終了")->width(), exit_button);
  // The window cannot be shrunk below its minimum, and everything still fits.
  t.window->resize(600, 600);
  QApplication::processEvents();
  EXPECT_EQ(t.window->size(), QSize(750, 750));
  EXPECT_LE(t.window->minimumSizeHint().width(), 750);
}

TEST(MainWindow, ExitButtonEndsTheEventLoop) {
  TestApp t;
  t.window->show();
  // The zero timer fires only when exec() is running. A click made before that would ask a loop to
  // quit that has not started.
  QTimer::singleShot(0, [&] { t.button("✖ 終了")->click(); });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  bool timed_out = false;
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    timed_out = true;
    QApplication::exit(1);
  });
  // If the button does nothing, the loop ends after ten seconds with code 1, and the flag tells
  // that case from an ordinary exit.
  watchdog.start(10000);
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(timed_out);
}

// No button is involved: close() alone must bring exec() back with 0, and the ten-second timer
// turns a hang into code 1.
TEST(MainWindow, ClosingTheWindowEndsTheEventLoop) {
  TestApp t;
  t.window->show();
  QTimer::singleShot(0, [&] { t.window->close(); });
  QTimer::singleShot(10000, [] { QApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(t.window->isVisible());
}

}  // namespace

TEST(MainWindow, ApplicationIconRendersAtDesktopSizes) {
  // A missing SVG image plugin gives an icon with no pixels.
  const QIcon icon = kelvadrin::application_icon();
  for (int size : {16, 48, 256}) {
    const QImage image = icon.pixmap(size, size).toImage();
    // An icon may return a pixmap smaller than asked for, or none. Stopping here keeps the pixel
    // reads below inside the image.
    ASSERT_EQ(image.size(), QSize(size, size)) << size;
    // The centre, (24, 24) at size 48, must be nearly opaque, which an empty pixmap would fail.
    EXPECT_GT(qAlpha(image.pixel(size / 2, size / 2)), 200) << size;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corner at " << size;
  }
}
