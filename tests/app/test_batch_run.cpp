/*
 * Runs the application's batch processing on temporary folders and checks the dialogs, clipboard,
 * progress window and files that result. A test usually fills the input folder with photo(), lists
 * it with scan(), clicks the start button and waits for an end message while Qt events are
 * processed, since the worker reports to the window through posts. Hold and Gate stop the worker
 * at a known step, so that a stop, a question or a shutdown can be tried there. Dialogs are
 * recorded in t.log, which also supplies the answers to questions, so answers and hooks must be
 * set before the step that uses them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <QComboBox>
#include <QTimer>
#include <QLineEdit>
#include <QCheckBox>
#include <QSignalBlocker>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "face_detector.h"
#include "fake_dialogs.h"
#include "heif_files.h"
#include "video_files.h"
#include "image_files.h"
#include "region_effects.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

// An upper bound, not a delay: the waits return as soon as their condition holds, so a large value
// costs time only when a test is about to fail.
constexpr int long_wait_ms = 120000;

const QString no_images = "処理対象の画像がありません。フォルダを選択してください。";
const QString no_output = "保存先フォルダを指定してください。";
const QString same_folder =
    "保存先フォルダが入力フォルダと同じです。元の画像を上書きしないよう、別の保存先フォルダを指定してください。";
const QString unexpected = "処理中に予期せぬエラーが発生しました。";

QString text_of(const fs::path& p) { return QString::fromStdString(p.native()); }

// A named pipe in place of a file. Whoever opens it for reading waits inside
// open() until the test lets it through, which holds the worker at a known step.
class Gate {
 public:
  // The path must be free, as mkfifo fails on an existing file; a test that puts a pipe in a
  // file's place removes the file first. A constructor cannot use the fatal ASSERT macros, which
  // return from the function, so a failure is recorded with ADD_FAILURE.
  explicit Gate(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
  }
  ~Gate() {
    // Never leave a reader waiting: an opened and closed pipe reads as empty.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    // Closing the last writing end gives a reader the end of the file. If no reader waits, the
    // non-blocking open above fails at once instead of hanging the destructor, and nothing is left
    // to close.
    if (fd_ >= 0) ::close(fd_);
  }
  // Processes events until a reader waits inside open() (it counts as a reader
  // from then on, so a non-blocking open for writing succeeds).
  bool wait_for_reader() {
    // Opening a pipe for writing with O_NONBLOCK fails while nobody has it open for reading, so
    // each failed try leaves fd_ at -1 and the next poll tries again. The first success is kept
    // open: the reader gets past open() but then waits for data until release() writes it.
    return QTest::qWaitFor([this] { return (fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                           long_wait_ms);
  }
  // Lets the waiting reader through; it reads `bytes` and then the end.
  void release(const std::string& bytes) {
    // Needs a successful wait_for_reader() first, which is what sets fd_.
    ASSERT_GE(fd_, 0);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // A pipe holds a limited amount, so a large file does not fit in one write. With O_NONBLOCK
    // cleared, write() waits for the reader to make room instead of failing, and the loop goes on
    // from `done` after a partial write or a signal.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close a number that may by then
    // belong to another file.
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Holds a run's worker as it takes image `index`, before it reads it, until
// released: image `index` is then "in hand".
class Hold {
 public:
  // `index` counts from 1, as the worker does: Hold(1) stops it at the first image. The state is
  // shared with the hook, so a worker still inside the hook keeps a valid mutex and condition
  // after this object is gone.
  explicit Hold(int index) : state_(std::make_shared<State>()), index_(index) {}
  // A failed ASSERT leaves the test body early; releasing here lets the worker go on, so that the
  // wait in TearDown can succeed.
  ~Hold() { release(); }
  // The returned function runs on the worker's thread and captures copies, not `this`. Images with
  // another index pass straight through.
  std::function<void(int)> hook() const {
    return [state = state_, index = index_](int taken) {
      if (taken != index) return;
      std::unique_lock<std::mutex> lock(state->mutex);
      state->reached = true;
      state->changed.notify_all();
      // The wait rechecks `released`, so a release that comes before the worker gets here is not
      // lost, and a spurious wake-up does not let it through. The lock is given up while waiting,
      // which lets wait_for_worker() read `reached`.
      state->changed.wait(lock, [&] { return state->released; });
    };
  }
  // Processes events until the worker waits here.
  bool wait_for_worker() const {
    // Polls the flag instead of waiting on the condition: the GUI thread must keep handling events
    // meanwhile, or the posts for earlier images would not reach the progress window.
    return QTest::qWaitFor(
        [this] {
          std::lock_guard<std::mutex> lock(state_->mutex);
          return state_->reached;
        },
        long_wait_ms);
  }
  // May be called more than once; `released` is not set back, so a hook used again after this no
  // longer waits.
  void release() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  int index_;
};

// `sample` with the settings' effect on every region the detector finds, as
// the batch must write it.
cv::Mat processed(const cv::Mat& sample, const kelvadrin::ProcessingSettings& s) {
  // Works on a copy, so the caller's sample stays as read. The regions are changed one after
  // another in the detector's order, so where two overlap the later one works on pixels the
  // earlier one has already changed.
  cv::Mat image = sample.clone();
  kelvadrin::FaceDetector detector(s.conf_val, s.min_face_size);
  for (const auto& b : detector.detect(image, s.target_m, s.eye_w_factor, s.eye_h_factor)) {
    kelvadrin::process_roi(image, b.x, b.y, b.w, b.h, s.effect_val, s.effect_m);
  }
  return image;
}

// Size and type are compared first because cv::norm throws on images that differ in them. NORM_INF
// is the largest single difference, so 0 means that the pixels are equal. An empty image, as
// imread gives for an unreadable file, is not equal to anything.
bool same_image(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Gives paths relative to `folder`, sorted because directory iteration has no fixed order. Folders
// and the record of written copies are left out. A missing folder gives the same empty list as an
// empty one, so tests that care check is_directory as well.
std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory() || entry.path().filename() == ".kelvadrin-copies") continue;
    found.push_back(entry.path().lexically_relative(folder));
  }
  std::sort(found.begin(), found.end());
  return found;
}

class BatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    home.install_model();
    in = dir / "写真";
    out = dir / "保存" / "先";
    // The progress window closes soon after the end message, so its text and bar are noted at the
    // moment the message is shown; reading them after the wait could find the window already gone.
    // A missing label gives an empty text and a missing bar -1.
    t.log->on_show = [this](const ShownDialog& d) {
      if (d.kind == "information" || d.kind == "warning" || d.kind == "critical") {
        if (!t.app) return;
        progress_at_end = t.app->progress_label ? t.app->progress_label->text() : QString();
        bar_at_end = t.app->progress_bar ? t.app->progress_bar->value() : -1;
      }
    };
  }
  void TearDown() override {
    // A worker left running would outlive the folders it works in.
    EXPECT_TRUE(QTest::qWaitFor([] { return !kelvadrin::batch_worker_active(); }, long_wait_ms));
  }

  // Copies the fixture's bytes unchanged, whatever extension `rel` has, so a name and its content
  // can be made to disagree. An existing file is replaced.
  fs::path photo(const fs::path& rel, const std::string& fixture_name = "messi5.jpg") {
    const fs::path path = in / rel;
    fs::create_directories(path.parent_path());
    fs::copy_file(fixture(fixture_name), path, fs::copy_options::overwrite_existing);
    return path;
  }
  void scan(bool subfolders = true) {
    t.app->input_dir->setText(text_of(in));
    {
      // The box scans when it changes; here the scan below does, once.
      const QSignalBlocker quiet(t.app->include_subfolders);
      t.app->include_subfolders->setChecked(subfolders);
    }
    // The output field is filled in after the list is loaded, so that nothing loading may put
    // there replaces the test's folder. A test that wants another output folder must set it after
    // scan().
    t.app->load_images_from_dir();
    t.app->output_dir->setText(text_of(out));
    // Drops the dialogs of the scan and of earlier runs, which is why tests can then expect
    // exactly one dialog or wait for ends() > 0.
    t.log->shown.clear();
  }
  std::size_t ends() const {
    return t.log->of_kind("information").size() + t.log->of_kind("warning").size() +
           t.log->of_kind("critical").size();
  }
  // Starts a run and waits for its end message.
  void run_to_end() {
    // Waits for one end message more than there were, not just for one: a second run without a
    // scan between finds the first run's message still in the log. With one there, `before` is 1
    // and the wait lasts until ends() is 2.
    const std::size_t before = ends();
    t.button("▶ 一括処理を開始")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ends() > before; }, long_wait_ms));
  }
  // A run over 1.jpg and 2.jpg whose worker waits as it takes 1.jpg.
  std::unique_ptr<Hold> start_held_at_first_image() {
    photo("1.jpg");
    photo("2.jpg");
    scan();
    auto hold = std::make_unique<Hold>(1);
    // The hook is set before the click, since the worker could otherwise take the first image
    // unheld. The caller must keep the returned object: destroying it releases the worker.
    t.app->worker_image_hook = hold->hook();
    t.button("▶ 一括処理を開始")->click();
    return hold;
  }
  ShownDialog last_end() const {
    // Searches from the newest dialog back and passes over questions. With no end message it
    // returns an empty ShownDialog, so a comparison fails with a readable text.
    for (auto it = t.log->shown.rbegin(); it != t.log->shown.rend(); ++it) {
      if (it->kind == "information" || it->kind == "warning" || it->kind == "critical") return *it;
    }
    return {};
  }

  TempHome home;
  TempDir dir;
  TestApp t;
  fs::path in, out;
  QString progress_at_end;
  int bar_at_end = -1;
};

}  // namespace

TEST_F(BatchRun, RefusesToStartWithoutImagesOrOutputFolderOrWhenItWouldOverwriteOriginals) {
  photo("a.jpg");
  fs::create_symlink(in, dir / "link-to-input");
  struct Case {
    const char* name;
    bool scanned;
    QString output;
    QString message;
  };
  // The first case has both faults and expects the message about images, which fixes the order of
  // the checks. The last four name the same folder in different spellings, so comparing the typed
  // text alone would let some of them through.
  const Case cases[] = {
      {"no images, no output", false, "", no_images},
      {"no images", false, text_of(out), no_images},
      {"no output", true, "", no_output},
      {"output is the input", true, text_of(in), same_folder},
      {"output is the input with a trailing slash", true, text_of(in) + "/", same_folder},
      {"output is the input spelled with dots", true, text_of(in / "sub" / ".." / "."), same_folder},
      {"output is a link to the input", true, text_of(dir / "link-to-input"), same_folder},
  };
  const std::string original = read_bytes(in / "a.jpg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.app->image_paths.clear();
    if (c.scanned) scan();
    // Set after scan(), which writes its own output folder into the field.
    t.app->output_dir->setText(c.output);
    t.log->shown.clear();
    t.button("▶ 一括処理を開始")->click();
    // No wait is needed: a refusal is shown within click(), before a worker exists.
    ASSERT_EQ(t.log->shown.size(), 1u);
    EXPECT_EQ(t.log->shown[0].kind, "critical");
    EXPECT_EQ(t.log->shown[0].title, "エラー");
    EXPECT_EQ(t.log->shown[0].text, c.message + "\n\n※エラー内容をクリップボードにコピーしました。");
    EXPECT_EQ(t.log->clipboard, c.message);
    EXPECT_TRUE(t.app->popup.isNull());
    // A refused start leaves no trace: even the cases with a usable output path must not have made
    // the folder.
    EXPECT_FALSE(fs::exists(dir / "保存"));
    EXPECT_EQ(files_under(in), std::vector<fs::path>{"a.jpg"});
    EXPECT_EQ(read_bytes(in / "a.jpg"), original);
  }
  EXPECT_FALSE(kelvadrin::batch_worker_active());
}

TEST_F(BatchRun, NeverWritesOverAnOriginal) {
  // The output folder is a folder of the input holding a photo of the same name.
  photo("IMG_0001.JPG");
  photo("2023/IMG_0001.JPG", "astronaut.png");
  photo("2023/IMG_0002.JPG", "astronaut.png");
  const std::string original = read_bytes(in / "2023" / "IMG_0001.JPG");
  const QString foreign =
      "保存先に、このアプリが書き出したものではないファイルがあります。元の画像かもしれないため、処理を開始しません:\n" +
      text_of(in / "2023" / "IMG_0001.JPG") + "\n\n別の保存先フォルダを指定するか、このファイルを移動してください。";
  // With sub-folders the photo in the way is itself in the list; without them it is not. Both must
  // be refused with the same message, so looking for clashes in the list of images would not be
  // enough.
  for (const bool subfolders : {true, false}) {
    SCOPED_TRACE(subfolders ? "with sub-folders" : "without");
    scan(subfolders);
    t.app->output_dir->setText(text_of(in / "2023"));
    t.button("▶ 一括処理を開始")->click();
    ASSERT_EQ(t.log->shown.size(), 1u);
    EXPECT_EQ(t.log->shown[0].title, "エラー");
    // Listed or not, it is no copy this program wrote there.
    EXPECT_EQ(t.log->clipboard, foreign);
    EXPECT_TRUE(t.app->popup.isNull());
    EXPECT_EQ(read_bytes(in / "2023" / "IMG_0001.JPG"), original);
    EXPECT_FALSE(fs::exists(in / "2023" / ".kelvadrin-copies"));
  }

  // A copy's path that leads to a listed image through a link.
  photo("b.jpg");
  scan(false);
  fs::create_directories(out);
  // The copy of IMG_0001.JPG would go to this path, which leads to the listed original b.jpg;
  // writing through the link would destroy it. Comparing path texts would not show this, as the
  // two names differ.
  fs::create_symlink(in / "b.jpg", out / "IMG_0001.JPG");
  t.button("▶ 一括処理を開始")->click();
  ASSERT_EQ(t.log->shown.size(), 1u);
  EXPECT_TRUE(t.log->clipboard.startsWith("保存先に処理対象の元画像があります。")) << t.log->clipboard.toStdString();
  EXPECT_TRUE(t.log->clipboard.contains(text_of(out / "IMG_0001.JPG")));
  EXPECT_TRUE(fs::is_symlink(out / "IMG_0001.JPG"));
}

TEST_F(BatchRun, ASecondRunReplacesItsOwnCopiesAndSkipsCopiesInsideTheInputFolder) {
  photo("a.jpg");
  photo("sub/b.jpg");
  // The default output folder, inside the input folder.
  out = in / "MosaicFolder";
  scan(true);
  run_to_end();
  EXPECT_EQ(last_end().title, "完了");
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"a.jpg", "sub/b.jpg"}));
  // The record holds paths relative to the output folder. It lets the second run below replace
  // a.jpg, while the same clash with an unlisted file stops a run in NeverWritesOverAnOriginal.
  EXPECT_EQ(read_bytes(out / ".kelvadrin-copies"),
            "# Kelvadrin: copies written into this folder, one per line. A file here is replaced only when it is "
            "listed.\na.jpg\nsub/b.jpg\n");

  // Scanned again, the list leaves the copies out, as the batch does.
  scan(true);
  // Four photos now lie under the input folder, two originals and two copies; a count of 4 would
  // mean that copies are processed again.
  ASSERT_EQ(t.app->image_paths.size(), 2u);
  ASSERT_EQ(t.app->sample_combo->count(), 2);
  // Another effect makes the new copy's bytes differ from the first one's. With the same settings
  // the files could be equal, and the comparison at the end would prove nothing.
  t.button("ぼかし")->click();
  const std::string first_copy = read_bytes(out / "a.jpg");
  run_to_end();
  EXPECT_EQ(last_end().title, "完了") << last_end().text.toStdString();
  EXPECT_EQ(last_end().text, "すべての画像（2枚）の処理が完了しました！\n\n保存先:\n" + text_of(out));
  EXPECT_EQ(progress_at_end, "2 / 2 枚完了");
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"a.jpg", "sub/b.jpg"}));
  EXPECT_TRUE(read_bytes(out / "a.jpg") != first_copy) << "replaced by the blurred copy";
}

TEST_F(BatchRun, ImagesThatAreNoFilesOrHaveTheLongestNamesNeitherHangNorGetLost) {
  photo("a.jpg");
  // File names on common Linux file systems may have 255 bytes, so 249 + 4 leaves room for two
  // more. A temporary name made by adding a longer suffix to this one could not be created.
  const std::string long_name = std::string(249, 'n') + ".jpg";  // 253 bytes
  photo(long_name);
  scan();
  // Listed as a photo, then swapped for a pipe: read at once as unreadable.
  ASSERT_EQ(::mkfifo((in / "pipe.jpg").c_str(), 0600), 0);
  // Opening a pipe for reading waits until somebody opens it for writing, and here nobody does. A
  // worker that opened it like a plain file would hang, and run_to_end() would time out.
  t.app->image_paths.push_back(in / "pipe.jpg");
  ::testing::internal::CaptureStdout();
  run_to_end();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(last_end().text.contains("読み込めなかった画像: 1枚\n  pipe.jpg（通常のファイルではありません（パイプやデバイスなど））"))
      << last_end().text.toStdString();
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"a.jpg", long_name}));
}

TEST_F(BatchRun, OutputFolderThatCannotBeMadeGetsANoticeWithTheReasonAndNoRun) {
  photo("a.jpg");
  scan();
  // The output folder is 保存/先, so a plain file called 保存 makes creating it fail with "Not a
  // directory".
  write_bytes(dir / "保存", "a file where a folder must go");
  // Set beforehand to show that a refused start does not touch the flag; a run that does start
  // clears it, as the second run of the stop test checks.
  t.app->stop_requested->store(true);
  ::testing::internal::CaptureStderr();
  t.button("▶ 一括処理を開始")->click();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("保存"), std::string::npos) << err;
  ASSERT_EQ(t.log->shown.size(), 1u);
  EXPECT_EQ(t.log->shown[0].kind, "critical");
  EXPECT_EQ(t.log->shown[0].title, "エラー");
  const QString message = "保存先フォルダを作成できませんでした:\n" + text_of(out) + "\n\nNot a directory";
  EXPECT_EQ(t.log->shown[0].text, message + "\n\n※エラー内容をクリップボードにコピーしました。");
  // The dialog shows the short message alone, while the clipboard has the exception's details
  // after it.
  EXPECT_TRUE(t.log->clipboard.startsWith(message + "\n\n")) << t.log->clipboard.toStdString();
  EXPECT_TRUE(t.log->clipboard.contains("filesystem_error")) << t.log->clipboard.toStdString();
  EXPECT_TRUE(t.app->popup.isNull());
  EXPECT_TRUE(t.app->stop_requested->load()) << "left as it was";
  EXPECT_FALSE(kelvadrin::batch_worker_active());
}

TEST_F(BatchRun, WritesEveryImageAtItsPlaceUnderTheOutputFolder) {
  photo("a.jpg");
  photo("sub/b.png", "astronaut.png");
  photo("sub/深い/c.jpg", "basketball1.png");  // PNG bytes under a .jpg name: written as JPEG
  photo("sub/x.png", "astronaut.png");
  photo("y.jpg");
  scan();
  t.button("ぼかし")->click();
  // Taken after the effect is chosen and before the run, so that processed() computes the expected
  // pictures with the settings the batch uses.
  const auto settings = t.app->processing_settings();
  const auto originals = std::vector<std::string>{read_bytes(in / "a.jpg"), read_bytes(in / "sub/b.png")};

  t.button("▶ 一括処理を開始")->click();
  // The window as it opens, before the worker's first post is handled.
  ASSERT_FALSE(t.app->popup.isNull());
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_EQ(t.app->popup->windowTitle(), "一括処理中");
  EXPECT_EQ(t.app->popup->size(), QSize(380, 180));
  EXPECT_EQ(t.app->popup->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(t.app->popup->parentWidget(), t.window.get());
  // The label shows no total until the worker's first progress post, while the bar has its maximum
  // of 5 from the start. Runs that end before their first image therefore still read "0 / 0".
  EXPECT_EQ(t.app->progress_label->text(), "0 / 0 枚完了");
  EXPECT_EQ(t.app->progress_bar->maximum(), 5);
  EXPECT_EQ(t.app->progress_bar->value(), 0);
  EXPECT_EQ(t.app->progress_bar->width(), 300);
  QStringList texts;
  for (auto* label : t.app->popup->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("一括加工処理中...")) << texts.join("|").toStdString();
  ASSERT_NE(t.app->popup->findChild<QPushButton*>(), nullptr);
  EXPECT_EQ(t.app->popup->findChild<QPushButton*>()->text(), "処理を中断");

  ASSERT_TRUE(QTest::qWaitFor([&] { return ends() > 0; }, long_wait_ms));
  const ShownDialog end = last_end();
  EXPECT_EQ(end.kind, "information");
  EXPECT_EQ(end.title, "完了");
  EXPECT_EQ(end.text, "すべての画像（5枚）の処理が完了しました！\n\n保存先:\n" + text_of(out));
  EXPECT_EQ(end.parent, t.window.get());
  EXPECT_EQ(progress_at_end, "5 / 5 枚完了");
  EXPECT_EQ(bar_at_end, 5);
  EXPECT_TRUE(QTest::qWaitFor([&] { return t.app->popup.isNull(); }, long_wait_ms));

  EXPECT_EQ(files_under(out),
            (std::vector<fs::path>{"a.jpg", "sub/b.png", "sub/x.png", "sub/深い/c.jpg", "y.jpg"}));
  // PNG keeps pixels exactly, so this copy must equal the expected picture. The JPEG copies below
  // lose a little in encoding and are compared by their average difference.
  EXPECT_TRUE(same_image(cv::imread((out / "sub/b.png").string()),
                         processed(cv::imread((in / "sub/b.png").string()), settings)));
  for (const char* jpeg : {"a.jpg", "sub/深い/c.jpg"}) {
    const std::string bytes = read_bytes(out / jpeg);
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF") << jpeg;
    const cv::Mat written = kelvadrin::imread_unicode(out / jpeg);
    const cv::Mat want = processed(kelvadrin::imread_unicode(in / jpeg), settings);
    ASSERT_EQ(written.size(), want.size());
    // The sum of the absolute differences divided by the number of channel values, on a scale of 0
    // to 255. A picture of 100 by 100 pixels has 30000 values, so its differences may add up to
    // less than 90000.
    EXPECT_LT(cv::norm(written, want, cv::NORM_L1) / static_cast<double>(want.total() * 3), 3.0) << jpeg;
  }
  EXPECT_EQ(read_bytes(in / "a.jpg"), originals[0]);
  EXPECT_EQ(read_bytes(in / "sub/b.png"), originals[1]);
}

TEST_F(BatchRun, ImagesWithoutACopyAreCountedAndNamedNeverReportedAsSuccess) {
  photo("a.jpg");
  photo("b.jpg");
  fs::create_directories(in / "unreadable");
  write_bytes(in / "unreadable" / "bad.jpg", "not a picture");
  fs::create_directories(in / "sub");
  write_bytes(in / "sub" / "empty.png", "");
  photo("c.jpg");
  scan();
  // A folder where the copy of c.jpg must go: that copy cannot be written.
  fs::create_directories(out / "c.jpg");
  // An image outside the input folder (its field edited after the scan) gets no copy.
  const fs::path outside = dir / "他" / "x.jpg";
  fs::create_directories(outside.parent_path());
  fs::copy_file(fixture("messi5.jpg"), outside);
  t.app->image_paths.push_back(outside);
  // Six images: a.jpg and b.jpg are saved, two cannot be read, c.jpg cannot be written and one
  // lies outside. That gives 2 saved and 2 + 1 + 1 = 4 not saved, the numbers in the message
  // below.
  ASSERT_EQ(t.app->image_paths.size(), 6u);

  ::testing::internal::CaptureStdout();
  run_to_end();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const ShownDialog end = last_end();
  EXPECT_EQ(end.kind, "warning");
  EXPECT_EQ(end.title, "完了（一部失敗）");
  const QString text = "処理が終わりましたが、6枚のうち4枚は保存できませんでした。\n\n"
                       "保存した画像: 2枚\n"
                       "読み込めなかった画像: 2枚\n"
                       "  sub/empty.png（空のファイルです）\n"
                       "  unreadable/bad.jpg（画像として読み込めません）\n"
                       "書き込めなかった画像: 1枚\n"
                       "  c.jpg（書き込めません: Is a directory）\n"
                       "入力フォルダの外にあるため処理しなかった画像: 1枚\n"
                       "  " + text_of(outside) + "（入力フォルダの外にあります）\n\n"
                       "保存先:\n" + text_of(out);
  EXPECT_EQ(end.text, text);
  EXPECT_NE(printed.find(text.toStdString() + "\n"), std::string::npos) << printed;
  // Images that failed count as done too, so the progress reaches the total although two copies
  // were saved.
  EXPECT_EQ(progress_at_end, "6 / 6 枚完了");
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(files_under(dir / "他"), std::vector<fs::path>{"x.jpg"});
  EXPECT_FALSE(fs::exists(out / "unreadable")) << "no folder for a folder of unreadable images";
}

TEST_F(BatchRun, ADiskThatFillsUpMidRunIsToldAsCopiesNotWritten) {
  // Small photos fit under the file-size limit, the large one does not, as on
  // a disk that fills up.
  const cv::Mat small = noise_image(24, 24, 1);
  fs::create_directories(in);
  ASSERT_TRUE(cv::imwrite((in / "1.png").string(), small));
  photo("2.png", "astronaut.png");
  ASSERT_TRUE(cv::imwrite((in / "3.png").string(), small));
  scan();
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over RLIMIT_FSIZE sends SIGXFSZ, which ends the process by default. Ignored, it makes
  // the write fail with EFBIG, the "File too large" the message must name.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  // Lowers the soft limit and keeps the hard one, so the old value can be put back without
  // privileges. The small pictures have 24 x 24 x 3 = 1728 bytes of pixels, far below the 65536
  // allowed.
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  ::testing::internal::CaptureStdout();
  run_to_end();
  ::testing::internal::GetCapturedStdout();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(last_end().title, "完了（一部失敗）");
  EXPECT_TRUE(last_end().text.contains("書き込めなかった画像: 1枚\n  2.png（書き込めません: File too large）"))
      << last_end().text.toStdString();
  // 3.png shows that the run goes on after a failed write, and the absence of 2.png that no
  // partial copy is left behind.
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"1.png", "3.png"}));
}

TEST_F(BatchRun, StopDuringAnImageFinishesItAndReadsNoMoreAndASecondRunRedoesAll) {
  photo("1.jpg");
  photo("2.jpg");
  photo("3.jpg");
  photo("4.jpg");
  scan();
  Hold second(2);
  t.app->worker_image_hook = second.hook();
  t.button("▶ 一括処理を開始")->click();
  ASSERT_TRUE(second.wait_for_worker());  // image 2 is in hand
  EXPECT_EQ(t.app->progress_label->text(), "1 / 4 枚完了");

  // Yes, then no: the stop stays. The stop button asks over the progress window.
  t.log->answers = {true, false};
  t.app->popup->findChild<QPushButton*>()->click();
  t.app->popup->findChild<QPushButton*>()->click();
  ASSERT_EQ(t.log->of_kind("question").size(), 2u);
  EXPECT_EQ(t.log->shown[0].title, "確認");
  EXPECT_EQ(t.log->shown[0].text, "処理を中断しますか？");
  EXPECT_EQ(t.log->shown[0].parent, t.app->popup.data());
  EXPECT_TRUE(t.app->popup->isVisible()) << "the stop button only asks";

  second.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ends() > 0; }, long_wait_ms));
  EXPECT_EQ(last_end().title, "中断");
  // Image 2 was in hand when the stop came, so it is finished and counted; 3.jpg and 4.jpg are not
  // begun.
  EXPECT_EQ(last_end().text, "処理を途中で中断しました。\n\n保存した画像: 2枚");
  EXPECT_EQ(progress_at_end, "2 / 4 枚完了");
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"1.jpg", "2.jpg"}));

  // A second run starts afresh and replaces what the first wrote.
  const std::string first_copy = read_bytes(out / "1.jpg");
  t.app->worker_image_hook = nullptr;
  t.button("ぼかし")->click();
  run_to_end();
  EXPECT_EQ(last_end().title, "完了");
  EXPECT_FALSE(t.app->stop_requested->load());
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"1.jpg", "2.jpg", "3.jpg", "4.jpg"}));
  EXPECT_NE(read_bytes(out / "1.jpg"), first_copy);
}

TEST_F(BatchRun, StopBeforeTheFirstImageReadsNothingButTheOutputFolderExists) {
  photo("a.jpg");
  scan();
  // The model file is a pipe: the worker waits while it loads the detector.
  fs::remove(home.model_path());
  // The model file had to be removed before this, as the pipe takes its path. Once the worker
  // opens it, the run has started but no image has been taken.
  Gate model(home.model_path());
  t.log->answers = {true};
  t.button("▶ 一括処理を開始")->click();
  ASSERT_TRUE(model.wait_for_reader());
  // The yes queued above answers this question while the worker still waits for the model. The
  // model is then delivered whole, so the run ends by the stop and not by a failed load.
  t.app->request_stop();
  model.release(read_bytes(test_model()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return ends() > 0; }, long_wait_ms));
  EXPECT_EQ(last_end().title, "中断") << last_end().text.toStdString() << t.log->clipboard.toStdString();
  EXPECT_EQ(progress_at_end, "0 / 0 枚完了");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(files_under(out).empty());
}

TEST_F(BatchRun, CloseButtonAndEscapeAskAndNeverClose) {
  auto first = start_held_at_first_image();
  ASSERT_TRUE(first->wait_for_worker());

  // A QPointer turns null when its widget is deleted, so the check after the two close attempts
  // can tell a closed window from an open one without touching freed memory.
  QPointer<QWidget> popup = t.app->popup.data();
  // The window manager's close button, as the platform delivers it.
  QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(popup->windowHandle());
  QTest::keyClick(popup, Qt::Key_Escape);
  ASSERT_EQ(t.log->of_kind("question").size(), 2u);
  for (const ShownDialog& q : t.log->of_kind("question")) EXPECT_EQ(q.parent, popup.data());
  EXPECT_TRUE(popup && popup->isVisible());

  first->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ends() > 0; }, long_wait_ms));
  EXPECT_EQ(last_end().title, "完了");
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"1.jpg", "2.jpg"}));
}

TEST_F(BatchRun, PostsWaitWhileTheStopQuestionIsOpen) {
  auto first = start_held_at_first_image();
  ASSERT_TRUE(first->wait_for_worker());
  // While the question is open the run ends; its window must not close under the question.
  t.log->on_question = [&] {
    first->release();
    ASSERT_TRUE(QTest::qWaitFor([] { return !kelvadrin::batch_worker_active(); }, long_wait_ms));
    QTest::qWait(100);  // its last posts arrive
    EXPECT_FALSE(t.app->popup.isNull());
    // The run is over but its end is not announced yet; the message comes after the question is
    // answered.
    EXPECT_EQ(ends(), 0u);
  };
  t.log->answers = {false};
  t.app->request_stop();
  // The callback refers to this test's local variables, so it is removed before they go out of
  // scope.
  t.log->on_question = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return ends() > 0; }, long_wait_ms));
  EXPECT_EQ(last_end().title, "完了");
  EXPECT_EQ(progress_at_end, "2 / 2 枚完了");
}

TEST_F(BatchRun, ARunThatEndsWhileTheStopQuestionIsOpenClosesItAndEndsAsItIs) {
  auto first = start_held_at_first_image();
  ASSERT_TRUE(first->wait_for_worker());
  // Every image is written while the question is open; the person then says yes.
  t.log->on_question = [&] {
    first->release();
    // Waits for the application to close the question by itself, which it does once the run has
    // ended. The yes given afterwards comes too late: the run must be reported as complete, not as
    // stopped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.log->questions_closed > 0; }, long_wait_ms));
  };
  t.log->answers = {true};
  t.app->request_stop();
  t.log->on_question = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return ends() > 0; }, long_wait_ms));
  EXPECT_EQ(t.log->questions_closed, 1);
  EXPECT_EQ(last_end().title, "完了");
  EXPECT_EQ(last_end().text, "すべての画像（2枚）の処理が完了しました！\n\n保存先:\n" + text_of(out));
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"1.jpg", "2.jpg"}));
}

TEST_F(BatchRun, ADamagedImageIsHiddenWrittenAndNamed) {
  photo("a.jpg");
  const std::string whole = read_bytes(fixture("messi5.jpg"));
  fs::create_directories(in);
  // Keeps the first three quarters of the bytes: the JPEG header and the upper part of the picture
  // survive, so there is something to decode, hide and save.
  write_bytes(in / "cut.jpg", whole.substr(0, whole.size() * 3 / 4));
  scan();
  ::testing::internal::CaptureStdout();
  run_to_end();
  ::testing::internal::GetCapturedStdout();
  // Both files are written, yet the end is not a plain success, because a person should look at
  // the damaged one.
  EXPECT_EQ(last_end().title, "完了（一部失敗）");
  EXPECT_TRUE(last_end().text.startsWith("処理が終わりましたが、2枚のうち1枚は確認が必要です。")) << last_end().text.toStdString();
  EXPECT_TRUE(last_end().text.contains("一部が壊れていた画像（読めた部分を加工して保存しました）: 1枚\n  cut.jpg（一部が壊れていました）"))
      << last_end().text.toStdString();
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"a.jpg", "cut.jpg"}));
}

// Written, but of part of the file: the end says which, and what was left out.
TEST_F(BatchRun, AHeifOfSeveralImagesIsWrittenAndTheEndSaysWhatItLeavesOut) {
  photo("a.jpg");
  // The file holds the main picture and one other, which is the count of 1 the end message must
  // give.
  kelvadrin::testing::write_heif(in / "burst.heic", cv::imread(fixture("astronaut.png").string()), {.other_images = 1});
  scan();
  run_to_end();
  // Leaving out further pictures is a notice added to a normal end, unlike the damaged image
  // above, which changes the title.
  EXPECT_EQ(last_end().title, "完了");
  EXPECT_EQ(last_end().text.toStdString(),
            "すべての画像（2枚）の処理が完了しました！\n\n保存先:\n" + out.native() +
                "\n\n一部だけを保存した画像: 1枚\n  burst.heic（複数の画像のうち主画像だけを保存しました（ほかの 1 枚は含まれません））");
}

TEST_F(BatchRun, FailureAtAnImageKeepsEarlierCopiesAndShowsTheReport) {
  photo("a.jpg");
  photo("b/c.jpg");
  photo("d.jpg");
  scan();
  fs::create_directories(out);
  // The run reaches b/c.jpg after a.jpg and cannot make the folder b. Unlike a copy that cannot be
  // written, which is counted while the run goes on, this ends the run: d.jpg is not tried and the
  // progress stays at 1 / 3.
  write_bytes(out / "b", "a file where the sub-folder must be made");
  run_to_end();
  const ShownDialog end = last_end();
  EXPECT_EQ(end.kind, "critical");
  EXPECT_EQ(end.title, "一括処理エラー");
  EXPECT_EQ(end.text, unexpected + "\n\n※エラー内容をクリップボードにコピーしました。");
  EXPECT_TRUE(t.log->clipboard.startsWith(unexpected + "\n\n")) << t.log->clipboard.toStdString();
  EXPECT_TRUE(t.log->clipboard.contains("filesystem")) << t.log->clipboard.toStdString();
  EXPECT_EQ(t.log->of_kind("information").size(), 0u);
  EXPECT_EQ(progress_at_end, "1 / 3 枚完了");
  // The "b" listed here is the blocking file, still in place, not a folder of copies.
  EXPECT_EQ(files_under(out), (std::vector<fs::path>{"a.jpg", "b"}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return t.app->popup.isNull(); }, long_wait_ms));
}

TEST_F(BatchRun, DetectorThatCannotBeBuiltFailsTheRunBeforeItsFirstImage) {
  photo("a.jpg");
  scan();
  // An empty model file makes building the detector fail on the worker. The output folder is made
  // by then, so it exists but stays empty.
  write_bytes(home.model_path(), "");
  run_to_end();
  EXPECT_EQ(last_end().title, "一括処理エラー");
  EXPECT_TRUE(t.log->clipboard.contains("FaceDetectorYNの初期化に失敗しました")) << t.log->clipboard.toStdString();
  EXPECT_EQ(progress_at_end, "0 / 0 枚完了");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(files_under(out).empty());
}

TEST_F(BatchRun, PostsOfAnAbandonedRunHaveNoEffect) {
  auto first = start_held_at_first_image();
  ASSERT_TRUE(first->wait_for_worker());
  // The program ends: the application and its window go while the worker runs.
  t.app.reset();
  t.window.reset();
  // Released after the application and window are gone, so the posts for both images and for the
  // end find no receiver. The worker can still leave the hook because it holds its own share of
  // the Hold's state.
  first->release();
  ASSERT_TRUE(QTest::qWaitFor([] { return !kelvadrin::batch_worker_active(); }, long_wait_ms));
  QTest::qWait(100);  // let its posts arrive
  EXPECT_TRUE(t.log->shown.empty());
}

TEST_F(BatchRun, QuittingDuringARunEndsTheProcessPromptlyWithStatusZero) {
  photo("a.jpg");
  photo("b.jpg");  // the helper holds its run at this image for ever
  QProcess helper;
  // Runs in a process of its own, because quitting ends the whole process and would take the tests
  // with it. The arguments are in the order the helper reads them: input folder, output folder,
  // then the images.
  helper.start(QString(KELVADRIN_QUIT_HELPER), {text_of(in), text_of(out), text_of(in / "a.jpg"), text_of(in / "b.jpg")});
  ASSERT_TRUE(helper.waitForFinished(long_wait_ms)) << helper.readAllStandardError().toStdString();
  // NormalExit means that the helper was not ended by a signal such as a crash at shutdown, and
  // the wait above that it did not hang on a worker that will never return.
  EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
  EXPECT_TRUE(helper.readAllStandardOutput().contains("running"));
  EXPECT_EQ(files_under(out), std::vector<fs::path>{"a.jpg"});
}

TEST_F(BatchRun, AVideoSampleShowsOneFrameAndItsFramesAreCountedDuringTheRun) {
  photo("a.jpg");
  make_clip(in / "b.mp4", {.frames = 45});
  scan();
  ASSERT_EQ(t.app->sample_combo->count(), 2);
  t.app->sample_combo->setCurrentIndex(1);
  // Called directly, so the preview is updated whichever of the combo box's signals the
  // application listens to.
  t.app->on_sample_selected();
  // The face is in view from the first frame.
  EXPECT_EQ(t.app->count_label->text(), "検出数: 1 件（動画の 1 フレーム目）");
  EXPECT_EQ(t.app->current_preview_img.size(), cv::Size(320, 240));

  // Collects the progress texts as they change. The timer fires while run_to_end() processes
  // events, and texts that come and go between two ticks are missed, so the checks look for one
  // video line and not for a line per frame.
  QStringList seen;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (t.app->progress_label && (seen.isEmpty() || seen.back() != t.app->progress_label->text())) {
      seen.push_back(t.app->progress_label->text());
    }
  });
  watch.start(1);
  run_to_end();
  watch.stop();
  EXPECT_EQ(last_end().title, "完了") << last_end().text.toStdString();
  // Photos and videos are counted apart.
  EXPECT_EQ(last_end().text.toStdString(),
            "すべてのファイル（写真 1 枚、動画 1 本）の処理が完了しました！\n\n保存先:\n" + out.native());
  const auto video_line = std::find_if(seen.begin(), seen.end(), [](const QString& s) { return s.startsWith("動画 1/1: "); });
  ASSERT_NE(video_line, seen.end()) << seen.join(" | ").toStdString();
  // The total comes from the clip's 45 frames; the number before it depends on when the timer
  // looked.
  EXPECT_TRUE(video_line->endsWith(" / 45 フレーム")) << video_line->toStdString();
  EXPECT_TRUE(fs::exists(out / "b.mp4"));
}

// Eye bands under the smallest size: the end says how many, where, and how to
// hide them too; a stopped run with a video counts photos and videos apart.
TEST_F(BatchRun, TheEndSaysHowToHideRegionsLeftOutForTheirSize) {
  photo("a.jpg");
  scan();
  t.button("目元のみ")->click();
  run_to_end();
  EXPECT_EQ(last_end().text.toStdString(),
            "すべての画像（1枚）の処理が完了しました！\n\n保存先:\n" + out.native() +
                "\n\n最小サイズ未満のため隠さなかった領域: 12 件（1枚）\n  a.jpg（12 件）\n"
                "「最小検出サイズ」を下げると、これらも隠せます。");

  make_clip(in / "b.mp4", {.frames = 10});
  // Clears the first run's messages and lists the video too. The eyes-only choice stays set, which
  // is why the same 12 regions are reported again.
  scan();
  t.app->worker_image_hook = [this](int index) {
    // Runs on the worker's thread as it takes the second file. A photo in hand at a stop is
    // finished, but the video is not saved, so the end counts one photo and no video.
    if (index == 2) t.app->stop_requested->store(true);
  };
  // The hook stops the run before the video; the stop question is not asked.
  t.log->answers = {};
  run_to_end();
  EXPECT_EQ(last_end().title, "中断");
  EXPECT_EQ(last_end().text.toStdString(),
            "処理を途中で中断しました。\n\n保存したファイル: 写真 1 枚、動画 0 本\n"
            "最小サイズ未満のため隠さなかった領域: 12 件（1枚）\n  a.jpg（12 件）\n"
            "「最小検出サイズ」を下げると、これらも隠せます。");
}
