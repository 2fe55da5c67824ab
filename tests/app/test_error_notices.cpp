/*
 * Checks that an error reaches the user both as a dialog and as text on the clipboard, and that a
 * failing clipboard costs just a line on standard output. Most tests go through TestApp, whose log
 * records the dialogs and stands in for the clipboard. The last one builds the app on a plain
 * widget to reach the clipboard of the platform.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include "fake_dialogs.h"

using namespace kelvadrin::testing;

namespace {

// This is appended to the dialog text but must not appear in the copied text.
const QString note = "\n\n※エラー内容をクリップボードにコピーしました。";

TEST(ShowError, ClipboardTextAndDialogText) {
  struct Case {
    const char* what;
    QString message;
    QString detail;
    QString clipboard;
  };
  // Without detail the message is copied untouched. With detail the two are joined by a blank line
  // and the ends trimmed, so a detail of white space leaves just the trimmed message.
  const Case cases[] = {
      {"no detail: the message exactly", "  保存先フォルダを指定してください。\n", "",
       "  保存先フォルダを指定してください。\n"},
      {"detail of white space only", " \t処理中に予期せぬエラーが発生しました。\n", " \n\t \n",
       "処理中に予期せぬエラーが発生しました。"},
      {"report ending in a line break", "処理中に予期せぬエラーが発生しました。",
       "std::runtime_error: boom\n  at here\n", "処理中に予期せぬエラーが発生しました。\n\nstd::runtime_error: boom\n  at here"},
      {"empty message", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestApp t;
    t.app->show_error("一括処理エラー", c.message, c.detail);
    EXPECT_EQ(t.log->clipboard, c.clipboard);
    const auto shown = t.log->of_kind("critical");
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].title, "一括処理エラー");
    // The dialog shows the message untrimmed and leaves out the detail.
    EXPECT_EQ(shown[0].text, c.message + note);
    EXPECT_EQ(shown[0].parent, t.window.get());
    EXPECT_EQ(t.log->shown.size(), 1U);  // nothing else was shown
  }
}

TEST(ShowError, EmptyMessageDialogBeginsWithTheNotesLineBreaks) {
  TestApp t;
  t.app->show_error("エラー", "");
  EXPECT_TRUE(t.log->of_kind("critical").at(0).text.startsWith("\n\n※"));
}

TEST(ShowError, ClipboardFailureCostsOneLineAndTheDialogStillShows) {
  TestApp t;
  t.log->clipboard_fails = true;
  const std::string out = capture_stdout([&] { t.app->show_error("エラー", "message"); });
  EXPECT_EQ(out, "クリップボードのコピーに失敗しました: clipboard unavailable\n");
  ASSERT_EQ(t.log->of_kind("critical").size(), 1U);
  EXPECT_EQ(t.log->of_kind("critical")[0].text, "message" + note);
}

TEST(CopyToClipboard, PutsExactlyTheText) {
  TestApp t;
  // An older text shows that copying replaces the content.
  t.log->clipboard = "older";
  const QString text = "【プレビュー描画エラー】\n\n  report  \n";
  const std::string out = capture_stdout([&] { t.app->copy_to_clipboard(text); });
  EXPECT_EQ(t.log->clipboard, text);
  EXPECT_EQ(out, "");
}

TEST(CopyToClipboard, TheSystemClipboardHoldsTheText) {
  // The real clipboard of the platform the tests run on.
  QWidget root;
  // The parent widget is declared first so that it outlives the app.
  kelvadrin::FaceMosaicApp app(&root);
  const QString text = "エラー: 日本語のテキスト\n2行目";
  const std::string out = capture_stdout([&] { app.copy_to_clipboard(text); });
  // Silence counts as a claim of success, so the text must then really be there.
  if (out.empty()) {
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
  } else {
    // A platform without a clipboard must be reported, not passed over.
    EXPECT_EQ(out.rfind("クリップボードのコピーに失敗しました: ", 0), 0U) << out;
    EXPECT_NE(QGuiApplication::clipboard()->text(), text);
  }
}

}  // namespace
