// Every control acts on its state whichever way it changed (mouse, keyboard,
// an accessibility action as a screen reader sends it) and runs its work once
// for one change; what the window shows can be read by assistive technology.

#include <sys/inotify.h>
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "fake_dialogs.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

QString text_of(const fs::path& p) { return QString::fromStdString(p.native()); }

// Counts how often a file or folder itself is opened: the model file once for
// every detector built (one per preview refresh of a small sample), a folder
// once for every scan (not the files in it).
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK)) {
    // Closes are watched too: the kernel merges identical events that follow
    // each other unread, and two opens in a row would count as one.
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE), 0) << path;
  }
  ~OpenCounter() { ::close(fd_); }
  // Opens since the last call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) && event->len == 0) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

QAccessibleInterface* accessible(QObject* object) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
  EXPECT_NE(iface, nullptr);
  return iface;
}

// Does what a screen reader does with an action the control offers.
void do_action(QObject* control, const QString& action) {
  QAccessibleActionInterface* actions = accessible(control)->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(action)) << actions->actionNames().join("|").toStdString();
  actions->doAction(action);
}

class Controls : public ::testing::Test {
 protected:
  void SetUp() override {
    home.install_model();
    // A small sample: one model load per refresh.
    in = dir / "in";
    fs::create_directories(in / "sub");
    fs::copy_file(fixture("messi5.jpg"), in / "a.jpg");
    fs::copy_file(fixture("astronaut.png"), in / "sub" / "b.png");
    t.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(t.window.get()));
    t.app->input_dir->setText(text_of(in));
    t.app->load_images_from_dir();
    t.log->shown.clear();
    refreshes_watch = std::make_unique<OpenCounter>(home.model_path());
    refresh_mark = t.app->refresh_count;
    scans_watch = std::make_unique<OpenCounter>(in);
  }

  TempHome home;
  TempDir dir;
  fs::path in;
  TestApp t;
  std::unique_ptr<OpenCounter> refreshes_watch;
  std::unique_ptr<OpenCounter> scans_watch;
  // Refreshes since the last call (redraws from the kept detection included).
  int refreshes() {
    const int now = t.app->refresh_count;
    const int since = now - refresh_mark;
    refresh_mark = now;
    return since;
  }
  int refresh_mark = 0;
};

TEST_F(Controls, TheTargetFollowsTheCheckedButtonWhicheverWayItWasChosenAndRefreshesOnce) {
  auto* face = qobject_cast<QRadioButton*>(t.button("顔全体"));
  auto* eyes = qobject_cast<QRadioButton*>(t.button("目元のみ"));
  ASSERT_EQ(t.app->count_label->text(), "検出数: 12 件");

  // A screen reader's action.
  do_action(eyes, QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(eyes->isChecked());
  EXPECT_EQ(t.app->target_mode.value(), "eyes");
  EXPECT_TRUE(t.app->eye_w_scale->isEnabled());
  EXPECT_EQ(t.app->count_label->text(), "検出数: 0 件");
  EXPECT_EQ(t.app->count_hint_label->text(), "（最小サイズ未満の 12 件は対象外：最小検出サイズを下げると隠せます）")
      << "messi5.jpg's eye bands are below 10 px";
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(refreshes_watch->take(), 0) << "a new target, boxes from the sample's kept rows";

  // The mouse, on the other button and on the one already chosen.
  QTest::mouseClick(face, Qt::LeftButton);
  EXPECT_EQ(t.app->target_mode.value(), "face");
  EXPECT_EQ(t.app->count_label->text(), "検出数: 12 件");
  EXPECT_EQ(refreshes(), 1);
  refreshes_watch->take();
  QTest::mouseClick(face, Qt::LeftButton);
  EXPECT_EQ(refreshes(), 1) << "a click on the chosen button refreshes again";
  EXPECT_EQ(refreshes_watch->take(), 0) << "from the kept detection";

  // The keyboard: an arrow moves the choice within the group, Space on the
  // chosen one refreshes.
  face->setFocus();
  QTest::keyClick(face, Qt::Key_Right);
  EXPECT_TRUE(eyes->isChecked());
  EXPECT_EQ(t.app->target_mode.value(), "eyes");
  EXPECT_EQ(refreshes(), 1);
  QTest::keyClick(eyes, Qt::Key_Space);
  EXPECT_EQ(refreshes(), 1);

  // A toggle that is soon followed by a click of the same button counts both.
  do_action(face, QAccessibleActionInterface::toggleAction());
  QTest::qWait(10);
  QTest::mouseClick(face, Qt::LeftButton);
  EXPECT_EQ(refreshes(), 2);
}

TEST_F(Controls, TheEffectAndItsCaptionFollowAnAccessibilityAction) {
  do_action(t.button("ぼかし"), QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(t.app->effect_mode.value(), "blur");
  EXPECT_EQ(t.app->effect_scale_label->text(), "ぼかしの強さ (Blur Intensity):");
  EXPECT_EQ(t.app->processing_settings().effect_m, "blur");
  EXPECT_EQ(refreshes(), 1);
  do_action(t.button("モザイク"), QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(t.app->effect_scale_label->text(), "モザイクの大きさ (Block Size):");
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(refreshes_watch->take(), 0) << "the effect redraws from the kept detection";
}

TEST_F(Controls, TheSubfolderBoxScansOnceForEveryChangeOfItsState) {
  ASSERT_EQ(t.app->image_paths.size(), 1u);
  do_action(t.app->include_subfolders, QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(t.app->include_subfolders->isChecked());
  EXPECT_EQ(t.app->image_paths.size(), 2u) << "the list follows the box";
  EXPECT_EQ(scans_watch->take(), 1);

  QTest::mouseClick(t.app->include_subfolders, Qt::LeftButton);
  EXPECT_EQ(t.app->image_paths.size(), 1u);
  EXPECT_EQ(scans_watch->take(), 1);

  t.app->include_subfolders->setFocus();
  QTest::keyClick(t.app->include_subfolders, Qt::Key_Space);
  EXPECT_TRUE(t.app->include_subfolders->isChecked());
  EXPECT_EQ(t.app->image_paths.size(), 2u);
  EXPECT_EQ(scans_watch->take(), 1);
}

TEST_F(Controls, SlidersAndTheirLabelsFollowAnAccessibilityValue) {
  QAccessibleValueInterface* value = accessible(t.app->conf_scale)->valueInterface();
  ASSERT_NE(value, nullptr);
  value->setCurrentValue(4550);  // hundredths
  EXPECT_EQ(t.app->conf_label->text(), "45%");
  EXPECT_DOUBLE_EQ(t.app->processing_settings().conf_val, 0.455);
  EXPECT_EQ(refreshes_watch->take(), 0) << "moving a slider does not refresh";
}

TEST_F(Controls, ThePreviewAndTheCountCanBeReadByAssistiveTechnology) {
  QAccessibleInterface* preview = accessible(t.app->preview_label);
  EXPECT_EQ(preview->text(QAccessible::Name), "プレビュー");
  EXPECT_EQ(preview->text(QAccessible::Description), "「a.jpg」の加工結果（検出数: 12 件）");
  EXPECT_EQ(accessible(t.app->count_label)->text(QAccessible::Name), "検出数: 12 件");

  // A failure report.
  write_bytes(home.model_path(), "");
  t.app->forget_detection();
  t.app->run_preview();
  EXPECT_TRUE(preview->text(QAccessible::Description)
                  .startsWith("【プレビュー描画エラー】（※エラー内容をクリップボードにコピーしました）\n\n"))
      << preview->text(QAccessible::Description).toStdString();
  EXPECT_EQ(preview->text(QAccessible::Description), t.app->preview_label->text());

  // Nothing found.
  t.app->input_dir->setText(text_of(dir / "empty"));
  fs::create_directories(dir / "empty");
  t.app->load_images_from_dir();
  EXPECT_EQ(preview->text(QAccessible::Description), "対象画像が見つかりません");
}

TEST(ControlsAtStart, ThePromptIsReadable) {
  TestApp t;
  EXPECT_EQ(accessible(t.app->preview_label)->text(QAccessible::Description),
            "サンプル画像を選択し、「プレビュー更新」を押してください");
}

TEST_F(Controls, TheWindowIsBusyWhileAPreviewRunsAndNotAfter) {
  // The clipboard copy of a failed refresh happens while the refresh runs.
  write_bytes(home.model_path(), "");
  t.app->forget_detection();
  t.app->run_preview();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "restored after a failure";
  EXPECT_EQ(t.log->cursor_during_clipboard, Qt::WaitCursor);
  home.install_model();
  t.app->run_preview();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "restored after success";
  EXPECT_EQ(t.app->count_label->text(), "検出数: 12 件");
}

TEST(Keyboard, TabFollowsTheLayoutAndEnterOrSpacePressesEveryButton) {
  TestApp t;
  t.window->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(t.window.get()));
  const std::vector<QWidget*> expected = {
      t.app->input_dir,     t.button("フォルダ選択"),     t.app->include_subfolders, t.app->output_dir,
      t.button("フォルダ変更"), t.app->sample_combo,       t.button("画像ファイル指定"), t.button("顔全体"),
      t.button("モザイク"),   t.app->conf_scale,        t.app->min_size_scale,     t.app->effect_scale,
      t.button("🔍 プレビュー更新（反映）"), t.button("▶ 一括処理を開始"), t.button("✖ 終了"), t.app->preview_label};
  t.app->input_dir->setFocus();
  for (std::size_t i = 1; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected[i]) << "step " << i;
  }
  // The eye sliders join the order once they are enabled.
  t.button("目元のみ")->click();
  t.app->effect_scale->setFocus();
  QTest::keyClick(t.app->effect_scale, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), t.app->eye_w_scale);
  QTest::keyClick(t.app->eye_w_scale, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), t.app->eye_h_scale);

  for (QPushButton* button : t.window->findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->text().toStdString());
    QSignalSpy pressed(button, &QAbstractButton::clicked);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(pressed.count(), 3);
  }
}

}  // namespace
