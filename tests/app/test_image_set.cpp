/*
 * Checks how the text in the input field becomes a path list, a drop-down and a first preview. The
 * tests write small noise images into a temporary folder, drive the app through its fields,
 * buttons and slots, and compare the result with what lies on disk. Answers to dialogs are queued
 * in the log before the slot that opens the dialog runs, and what the app showed is read back from
 * the same log. The model is installed before a test body starts, because loading a sample also
 * runs detection on it. Expected lists are written in the order the app must give, so they check
 * the sorting as well.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <QCheckBox>
#include <QSignalBlocker>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include "fake_dialogs.h"
#include "image_files.h"
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

// Returns the picture as decoded from the written file, so a caller can compare it exactly even
// after a lossy encoding. Tests that must tell two pictures apart pass different seeds.
cv::Mat make_image(const fs::path& path, unsigned seed) {
  fs::create_directories(path.parent_path());
  cv::Mat image = noise_image(32, 24, seed);
  std::string ext = path.extension().string();
  // Lowercased so that photo.JPG still gets the JPEG encoder. The parameter is unsigned char
  // because tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // HEIC, AVIF and MP4 names are not in this set, so those files hold PNG bytes too. That is
  // enough for tests of the listing. A file called just ".jpg" has no extension for
  // std::filesystem and also gets a PNG.
  const bool named_as_image = ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".webp";
  // Files whose names are no image names still hold a PNG: only the name keeps them out.
  std::vector<uchar> bytes;
  // The encoder is picked by the extension, with its dot.
  cv::imencode(named_as_image ? ext : std::string(".png"), image, bytes);
  write_bytes(path, std::string(bytes.begin(), bytes.end()));
  return kelvadrin::imread_unicode(path);  // as the program will see it (JPEG is lossy)
}

// Size and type come first because cv::norm throws when they differ. A largest difference of 0
// means that the pixels are equal in every channel.
bool same_image(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The paths in the app's own order, cut to the part below `folder`: in/sub/a.jpg gives sub/a.jpg.
// The cut is made on the text alone, so a link keeps its own name and is not resolved.
std::vector<std::string> listed(const kelvadrin::FaceMosaicApp& app, const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::path& p : app.image_paths) names.push_back(p.lexically_relative(folder).native());
  return names;
}

// The texts a person sees in the drop-down, in order. They pass through QString, so a name that is
// not UTF-8 does not come back byte for byte.
std::vector<std::string> entries(const kelvadrin::FaceMosaicApp& app) {
  std::vector<std::string> names;
  for (int i = 0; i < app.sample_combo->count(); ++i) names.push_back(app.sample_combo->itemText(i).toStdString());
  return names;
}

// Decodes the bytes as UTF-8, so it fits only paths that are valid UTF-8.
QString text_of(const fs::path& p) { return QString::fromStdString(p.native()); }

// The members are built in the order written and destroyed in reverse: both folders exist before
// the app starts and outlive it.
class ImageSet : public ::testing::Test {
 protected:
  void SetUp() override { home.install_model(); }
  // Sets the input folder as a typed text and scans it.
  void scan(const fs::path& folder, bool subfolders) {
    t.app->input_dir->setText(text_of(folder));
    {
      // The box scans when it changes; here the scan below does, once.
      const QSignalBlocker quiet(t.app->include_subfolders);
      t.app->include_subfolders->setChecked(subfolders);
    }
    // The scan takes the folder from the field and the depth from the box, so both have to be set
    // by now.
    t.app->load_images_from_dir();
  }
  TempHome home;
  TempDir dir;
  TestApp t;
};

// The last suffix decides, in upper, lower or mixed case. Names with a leading dot stay out, and
// so does whatever is not a regular file or a link to one.
TEST_F(ImageSet, FlatListingTakesImageFilesByName) {
  const fs::path in = dir / "in";
  // photo.jpg.txt, phone.heic.txt and clip.mp4.part carry a known suffix in the middle, and
  // photojpg has no dot: none of them may be listed.
  for (const char* name : {"photo.JPG", "photo.Jpeg", "scan.WebP", "a.png", "old.bmp", ".photo.jpg", ".jpg",
                           "photo.jpg.txt", "photo.tif", "photojpg", "phone.HEIC", "phone.heif", "camera.Hif",
                           "web.avif", "phone.heic.txt", ".hidden.heic", "clip.MP4", "clip.mp4.part"}) {
    make_image(in / name, 1);
  }
  // A folder with the name of a photo must not become an entry.
  fs::create_directories(in / "x.jpg");
  make_image(dir / "elsewhere" / "target.png", 2);
  // A link to a regular file counts and is listed under the link's name; the next one points at
  // nothing and is left off.
  fs::create_symlink(dir / "elsewhere" / "target.png", in / "link.png");
  fs::create_symlink(dir / "nowhere.jpg", in / "broken.jpg");
  ASSERT_EQ(::mkfifo((in / "pipe.png").c_str(), 0600), 0);
  make_image(in / "sub" / "deeper.jpg", 3);

  scan(in, false);
  // Byte order puts capitals before small letters: phone.HEIC comes before phone.heif, and
  // photo.JPG before photo.Jpeg because 'P' (0x50) is below 'p' (0x70).
  const std::vector<std::string> expected = {"a.png",      "camera.Hif", "clip.MP4",  "link.png",  "old.bmp", "phone.HEIC",
                                             "phone.heif", "photo.JPG",  "photo.Jpeg", "scan.WebP", "web.avif"};
  EXPECT_EQ(listed(*t.app, in), expected);
  EXPECT_EQ(entries(*t.app), expected);
  // A scan picks the first entry by itself and loads it as the sample.
  EXPECT_EQ(t.app->sample_combo->currentIndex(), 0);
  EXPECT_TRUE(same_image(t.app->current_preview_img, kelvadrin::imread_unicode(in / "a.png")));
  EXPECT_TRUE(t.log->shown.empty());
}

// Hidden folders are entered, but hidden files are left off at every depth tried here. A linked
// folder is not followed, while a link to a regular file is listed.
TEST_F(ImageSet, TreeWalkEntersHiddenFoldersButNoLinkedFolderAndListsRegularFilesOnly) {
  const fs::path in = dir / "in";
  make_image(in / "sub" / "a.jpg", 1);
  make_image(in / ".hidden" / "b.png", 2);
  make_image(in / ".c.jpg", 3);
  make_image(in / "sub" / ".c.jpg", 3);
  make_image(dir / "outside" / "x.jpg", 4);
  fs::create_directory_symlink(dir / "outside", in / "linked");
  // Listed here because scan() sets no output folder.
  // TheOutputFolderInsideTheInputFolderIsLeftOffTheList covers the case where the output field
  // names it.
  make_image(in / "MosaicFolder" / "sub" / "a.jpg", 5);  // copies of an earlier run
  // Names of photos on things that are no files: a pipe would hold the batch for
  // ever, a link to a device would read without end.
  fs::create_symlink(dir / "nowhere.jpg", in / "d.jpg");
  ASSERT_EQ(::mkfifo((in / "sub" / "x.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", in / "zero.jpg");
  make_image(in / "sub" / "real.png", 6);
  fs::create_symlink(in / "sub" / "real.png", in / "link-to-real.png");

  scan(in, true);
  EXPECT_EQ(listed(*t.app, in), (std::vector<std::string>{".hidden/b.png", "MosaicFolder/sub/a.jpg",
                                                          "link-to-real.png", "sub/a.jpg", "sub/real.png"}));
  EXPECT_EQ(entries(*t.app), listed(*t.app, in));
  EXPECT_TRUE(t.log->shown.empty());
}

// The scan leaves the pipe and the device link off the list, so they are handed to
// load_sample_image() directly. A load that opened either one would hang the test instead of
// failing it.
TEST_F(ImageSet, APipeOrDeviceChosenAsTheSampleIsRefusedAtOnce) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  ASSERT_EQ(::mkfifo((in / "0.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", in / "zero.jpg");
  scan(in, false);
  // A deep copy: assigning a cv::Mat shares its pixels, so a change made in place would otherwise
  // alter both sides of the comparison.
  const cv::Mat sample = t.app->current_preview_img.clone();
  for (const char* name : {"0.jpg", "zero.jpg"}) {
    SCOPED_TRACE(name);
    t.log->shown.clear();
    t.app->load_sample_image(in / name);
    // Fatal on a wrong count, because the next check indexes the first dialog.
    ASSERT_EQ(t.log->of_kind("critical").size(), 1U);
    EXPECT_EQ(t.log->shown[0].text.toStdString(),
              "画像を読み込めませんでした:\n" + (in / name).native() + "\n\n※エラー内容をクリップボードにコピーしました。");
    EXPECT_TRUE(same_image(t.app->current_preview_img, sample));
  }
}

// The whole relative path is compared as one string, not folder by folder. With '-' (0x2D), '.'
// (0x2E), '/' (0x2F) and '0' (0x30) the order is a-b.jpg, a.jpg, a/x.jpg, a0.jpg. Digits are not
// read as numbers, so img10 comes before img2.
TEST_F(ImageSet, SortsByCodePoint) {
  const fs::path in = dir / "in";
  for (const char* name : {"a0.jpg", "a.jpg", "B.jpg", "a-b.jpg", "a/x.jpg", "img2.jpg", "img10.jpg", "ab.jpg",
                           "亜.jpg", "ア.jpg", "あ.jpg", "ｱ.jpg", "𠀋.jpg"}) {
    make_image(in / name, 1);
  }
  scan(in, true);
  // The last name starts with U+2000B. Comparing UTF-16 units would put its surrogate 0xD840
  // before the half-width U+FF71; by code point, and by UTF-8 byte, it comes after.
  EXPECT_EQ(listed(*t.app, in),
            (std::vector<std::string>{"B.jpg", "a-b.jpg", "a.jpg", "a/x.jpg", "a0.jpg", "ab.jpg", "img10.jpg",
                                      "img2.jpg", "あ.jpg", "ア.jpg", "亜.jpg", "ｱ.jpg", "𠀋.jpg"}));
}

TEST_F(ImageSet, DisplayNamesAreRelativeToTheTypedInputText) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  make_image(in / "sub" / "b.png", 2);
  // The doubled slashes and the step into sub and back have to vanish, or the entries would carry
  // parts of the typed text.
  scan(in.native() + "//sub/..//", true);
  EXPECT_EQ(entries(*t.app), (std::vector<std::string>{"a.jpg", "sub/b.png"}));
  // The list holds normalised paths, once each.
  EXPECT_EQ(t.app->image_paths, (std::vector<fs::path>{in / "a.jpg", in / "sub" / "b.png"}));
}

// A relative text leaves the paths relative to the working directory. "." adds no prefix, while
// ".." stays in front as ../a.jpg; the displayed names are the same in all four cases.
TEST_F(ImageSet, RelativeInputTextsGiveNormalisedPathsAndTheSameDisplayNames) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  make_image(in / "sub" / "b.png", 2);
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in the loop are EXPECTs, since an ASSERT would return before that.
  const fs::path old_cwd = fs::current_path();
  struct Case {
    fs::path cwd;
    std::string text;
    std::vector<fs::path> paths;
  };
  const Case cases[] = {
      {dir.path(), "in", {"in/a.jpg", "in/sub/b.png"}},
      {dir.path(), "./in/", {"in/a.jpg", "in/sub/b.png"}},
      {in, ".", {"a.jpg", "sub/b.png"}},
      {in / "sub", "..", {"../a.jpg", "../sub/b.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::current_path(c.cwd);
    scan(c.text, true);
    EXPECT_EQ(entries(*t.app), (std::vector<std::string>{"a.jpg", "sub/b.png"}));
    EXPECT_EQ(t.app->image_paths, c.paths);
    // A relative path has to open from the current directory, not just look right in the list.
    EXPECT_FALSE(t.app->current_preview_img.empty());
  }
  fs::current_path(old_cwd);
}

// 0xE9 is a Latin-1 letter and not valid UTF-8 on its own. The file must be opened by its stored
// path, because the displayed text cannot be turned back into that name.
TEST_F(ImageSet, FileNameThatIsNoUtf8IsListedAndLoadedByItsBytes) {
  const fs::path in = dir / "in";
  make_image(in / "b.png", 1);
  const cv::Mat latin1 = make_image(in / "caf\xE9.png", 2);
  scan(in, false);
  ASSERT_EQ(t.app->image_paths.size(), 2U);
  EXPECT_EQ(t.app->image_paths[1], in / "caf\xE9.png");
  // Only the readable start is compared; how the stray byte is displayed is left open.
  EXPECT_TRUE(t.app->sample_combo->itemText(1).startsWith("caf"));
  // Changing the index from code does not emit QComboBox::activated, so the handler is called
  // directly.
  t.app->sample_combo->setCurrentIndex(1);
  t.app->on_sample_selected();
  EXPECT_TRUE(same_image(t.app->current_preview_img, latin1));
  EXPECT_TRUE(t.log->of_kind("critical").empty());
}

// A picked folder is normalised, scanned and previewed, and an output folder typed earlier gives
// way to MosaicFolder inside the new input.
TEST_F(ImageSet, PickingAnInputFolderResetsTheOutputFolder) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  t.app->output_dir->setText("/typed/earlier");
  // One queued answer serves one dialog. The second call further down finds the queue empty and
  // counts as cancelled.
  t.log->directories.push_back(text_of(in.native() + "/./"));
  t.app->select_input_dir();
  ASSERT_EQ(t.log->of_kind("directory").size(), 1U);
  EXPECT_EQ(t.log->of_kind("directory")[0].title, "入力フォルダを選択");
  EXPECT_EQ(t.app->input_dir->text(), text_of(in));
  EXPECT_EQ(t.app->output_dir->text(), text_of(in / "MosaicFolder"));
  EXPECT_EQ(t.app->image_paths.size(), 1U);
  // The output folder is named in the field but not created yet.
  EXPECT_FALSE(fs::exists(in / "MosaicFolder"));
  EXPECT_NE(t.app->count_label->text(), "検出数: - 件");  // the sample was previewed

  // A cancelled pick changes nothing.
  t.app->select_input_dir();
  EXPECT_EQ(t.app->input_dir->text(), text_of(in));
  EXPECT_EQ(t.app->output_dir->text(), text_of(in / "MosaicFolder"));
}

TEST_F(ImageSet, PickingAnOutputFolderOnlySetsTheField) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  scan(in, false);
  const auto before = t.app->image_paths;
  // Neither out nor out/x exists, so the ".." has to be resolved on the text alone.
  t.log->directories.push_back(text_of(dir.path().native() + "//out/x/.."));
  t.app->select_output_dir();
  EXPECT_EQ(t.log->of_kind("directory").at(0).title, "保存先フォルダを選択");
  EXPECT_EQ(t.app->output_dir->text(), text_of(dir / "out"));
  EXPECT_FALSE(fs::exists(dir / "out"));
  // This output folder lies outside the input folder, so it takes no entry away.
  EXPECT_EQ(t.app->image_paths, before);
  t.app->select_output_dir();  // cancelled
  EXPECT_EQ(t.app->output_dir->text(), text_of(dir / "out"));
}

TEST_F(ImageSet, TheOutputFolderInsideTheInputFolderIsLeftOffTheList) {
  const fs::path in = dir / "in";
  for (const char* name : {"a.jpg", "sub/b.jpg", "MosaicFolder/a.jpg", "MosaicFolder/sub/b.jpg", "copies/a.jpg"}) {
    make_image(in / name, 1);
  }
  {
    const QSignalBlocker quiet(t.app->include_subfolders);
    t.app->include_subfolders->setChecked(true);
  }
  // Assigned rather than appended, so the queue holds exactly this one answer.
  t.log->directories = {text_of(in)};
  t.app->select_input_dir();
  EXPECT_EQ(entries(*t.app), (std::vector<std::string>{"a.jpg", "copies/a.jpg", "sub/b.jpg"}));
  // Another output folder inside takes its own contents off instead; one
  // outside leaves the whole tree listed.
  struct Case {
    fs::path out;
    std::vector<std::string> listed;
  };
  // Picking an output folder renews the list at once. With `copies` chosen, copies/a.jpg goes and
  // the two files under MosaicFolder come back; the last case returns to the first list.
  for (const Case& c : {Case{in / "copies", {"MosaicFolder/a.jpg", "MosaicFolder/sub/b.jpg", "a.jpg", "sub/b.jpg"}},
                        Case{dir / "out", {"MosaicFolder/a.jpg", "MosaicFolder/sub/b.jpg", "a.jpg", "copies/a.jpg", "sub/b.jpg"}},
                        Case{in / "MosaicFolder", {"a.jpg", "copies/a.jpg", "sub/b.jpg"}}}) {
    SCOPED_TRACE(c.out);
    t.log->directories = {text_of(c.out)};
    t.app->select_output_dir();
    EXPECT_EQ(entries(*t.app), c.listed);
    EXPECT_EQ(listed(*t.app, in), c.listed);
  }
}

// Return in the field normalises the text, sets the output folder, lists the images and previews
// the first one.
TEST_F(ImageSet, EnterInTheInputFieldLoadsTheFolderAsTheButtonDoes) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  make_image(dir / "file.jpg", 2);
  t.window->show();
  t.app->input_dir->setFocus();
  t.app->input_dir->setText(text_of(in.native() + "/./"));
  QTest::keyClick(t.app->input_dir, Qt::Key_Return);
  EXPECT_EQ(t.app->input_dir->text(), text_of(in));
  EXPECT_EQ(t.app->output_dir->text(), text_of(in / "MosaicFolder"));
  EXPECT_EQ(entries(*t.app), (std::vector<std::string>{"a.jpg"}));
  EXPECT_NE(t.app->count_label->text(), "検出数: - 件");
  EXPECT_TRUE(t.log->of_kind("warning").empty());

  // What is not a folder is told and changes nothing else.
  struct Case {
    fs::path typed;
    QString warning;
  };
  // One path does not exist and the other is a file, and each has its own message. The output
  // field and the entries stay those of the last good folder, although the input field now holds
  // the bad text.
  for (const Case& c : {Case{dir / "missing", "フォルダが見つかりません:\n" + text_of(dir / "missing")},
                        Case{dir / "file.jpg", "フォルダではありません:\n" + text_of(dir / "file.jpg")}}) {
    t.log->shown.clear();
    t.app->input_dir->setText(text_of(c.typed));
    QTest::keyClick(t.app->input_dir, Qt::Key_Return);
    ASSERT_EQ(t.log->of_kind("warning").size(), 1u);
    EXPECT_EQ(t.log->of_kind("warning")[0].text, c.warning);
    EXPECT_EQ(t.app->output_dir->text(), text_of(in / "MosaicFolder"));
    EXPECT_EQ(entries(*t.app), (std::vector<std::string>{"a.jpg"}));
  }
  // An empty field does nothing at all.
  t.log->shown.clear();
  t.app->input_dir->clear();
  QTest::keyClick(t.app->input_dir, Qt::Key_Return);
  EXPECT_TRUE(t.log->shown.empty());
}

// With the input field empty, the folder of the picked file becomes the input folder and is
// scanned. The picked file, not the first entry, becomes the sample.
TEST_F(ImageSet, PickingASampleWithNoInputFolderSetsBothAndScans) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  const cv::Mat picked = make_image(in / "b.png", 2);
  t.log->files.push_back(text_of(in / "b.png"));
  t.app->select_sample_file();
  const auto asked = t.log->of_kind("file");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].title, "サンプル画像を選択");
  // The first entry as it always was; photos from phones have the second.
  EXPECT_EQ(asked[0].text,
            "Image files (*.jpg *.jpeg *.png *.bmp *.webp *.JPG *.JPEG *.PNG *.BMP *.WEBP);;"
            "HEIC / AVIF (*.heic *.heif *.hif *.avif *.HEIC *.HEIF *.HIF *.AVIF);;"
            "動画 (*.mp4 *.mov *.m4v *.mkv *.webm *.avi *.MP4 *.MOV *.M4V *.MKV *.WEBM *.AVI)");
  EXPECT_EQ(t.app->input_dir->text(), text_of(in));
  EXPECT_EQ(t.app->output_dir->text(), text_of(in / "MosaicFolder"));
  EXPECT_EQ(entries(*t.app), (std::vector<std::string>{"a.jpg", "b.png"}));
  // b.png is second after sorting, so the drop-down has to move off its first entry.
  EXPECT_EQ(t.app->sample_combo->currentIndex(), 1);
  EXPECT_TRUE(same_image(t.app->current_preview_img, picked));
}

// The folder's only image is hidden, so the scan warns that it found nothing. The picked file is
// loaded after that and still gets detected, which the count shows.
TEST_F(ImageSet, PickingAHiddenSampleAloneWarnsAndStillLoadsIt) {
  const cv::Mat picked = make_image(dir / "only" / ".secret.jpg", 2);
  t.log->files.push_back(text_of(dir / "only" / ".secret.jpg"));
  t.app->select_sample_file();
  ASSERT_EQ(t.log->of_kind("warning").size(), 1U);
  EXPECT_TRUE(same_image(t.app->current_preview_img, picked));
  EXPECT_EQ(t.app->sample_combo->count(), 0);
  EXPECT_TRUE(t.app->count_label->text().startsWith("検出数: "));
  EXPECT_NE(t.app->count_label->text(), "検出数: - 件");
}

// An input folder is already set, so the picked file replaces just the sample: the list, the input
// field and the typed output folder stay.
TEST_F(ImageSet, SampleFromAnotherFolderKeepsTheList) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  make_image(in / "b.jpg", 2);
  scan(in, false);
  t.app->output_dir->setText("/chosen/output");
  t.app->sample_combo->setCurrentIndex(1);
  t.app->on_sample_selected();
  const cv::Mat picked = make_image(dir / "other" / "c.png", 3);
  t.log->files.push_back(text_of(dir / "other" / "c.png"));
  t.app->select_sample_file();
  EXPECT_TRUE(same_image(t.app->current_preview_img, picked));
  EXPECT_EQ(t.app->image_paths.size(), 2U);
  EXPECT_EQ(t.app->input_dir->text(), text_of(in));
  EXPECT_EQ(t.app->output_dir->text(), "/chosen/output");
  // The drop-down names no image of the list for a picture that is not on it.
  EXPECT_EQ(t.app->sample_combo->currentIndex(), -1);
  EXPECT_EQ(t.app->sample_combo->currentText(), "");
  // Choosing from the list again shows that image, named.
  t.app->sample_combo->setCurrentIndex(0);
  t.app->on_sample_selected();
  EXPECT_FALSE(same_image(t.app->current_preview_img, picked));
  EXPECT_EQ(t.app->sample_combo->currentText(), "a.jpg");
}

TEST_F(ImageSet, AScanThatFindsNothing) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  scan(in, false);
  // A made-up count, so that the reset to "-" can be told from a label that was left alone.
  t.app->count_label->setText("検出数: 3 件");
  // A marker: this warning must not touch the clipboard, unlike the error messages, which are
  // copied there.
  t.log->clipboard = "unchanged";
  // The list still names this file until the next scan; notes.txt keeps the folder from being
  // empty without adding an image.
  fs::remove(in / "a.jpg");
  make_image(in / "notes.txt", 1);
  t.app->load_images_from_dir();
  const auto warnings = t.log->of_kind("warning");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].title, "警告");
  EXPECT_EQ(warnings[0].text, "選択されたフォルダに画像が見つかりませんでした。");
  EXPECT_EQ(t.app->preview_label->text(), "対象画像が見つかりません");
  EXPECT_TRUE(t.app->preview_label->pixmap().isNull());
  EXPECT_TRUE(t.app->current_preview_img.empty());
  EXPECT_TRUE(t.app->image_paths.empty());
  EXPECT_EQ(t.app->sample_combo->count(), 0);
  EXPECT_EQ(t.app->count_label->text(), "検出数: - 件") << "no count of a sample that is gone";
  EXPECT_EQ(t.log->clipboard, "unchanged");
  // The preview button and the modes now change nothing.
  t.button("🔍 プレビュー更新（反映）")->click();
  t.button("ぼかし")->click();
  EXPECT_EQ(t.app->preview_label->text(), "対象画像が見つかりません");
  EXPECT_EQ(t.app->count_label->text(), "検出数: - 件");
}

// Ticking the box with an empty field or a missing folder neither scans nor warns, whereas Return
// in the field does warn about a missing folder.
TEST_F(ImageSet, ToggleWithNoUsableInputTextChangesNothing) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  scan(in, false);
  const auto before = t.app->image_paths;
  for (const QString& text : {QString(), text_of(dir / "removed")}) {
    t.app->input_dir->setText(text);
    // Each round flips the box, so both directions are tried without a usable folder.
    t.button("サブフォルダーも含む")->click();
    EXPECT_EQ(t.app->image_paths, before);
    EXPECT_EQ(t.app->sample_combo->count(), 1);
    EXPECT_TRUE(t.log->shown.empty());
  }
}

TEST_F(ImageSet, ToggleRescansWithTheNewFlag) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  make_image(in / "sub" / "b.jpg", 2);
  scan(in, false);
  EXPECT_EQ(t.app->image_paths.size(), 1U);
  // A click flips the box with its signal live, so the app scans without a call from here. The
  // second click must drop sub/b.jpg again.
  t.button("サブフォルダーも含む")->click();
  EXPECT_EQ(t.app->image_paths.size(), 2U);
  t.button("サブフォルダーも含む")->click();
  EXPECT_EQ(t.app->image_paths.size(), 1U);
}

// A sample that fails to load leaves the former picture and count in place, both for a file
// deleted after the scan and for one that does not decode.
TEST_F(ImageSet, DeletedEntryAndUndecodableFirstImageKeepTheFormerSample) {
  const fs::path in = dir / "in";
  const cv::Mat first = make_image(in / "a.jpg", 1);
  make_image(in / "b.jpg", 2);
  scan(in, false);
  const QString shown_count = t.app->count_label->text();
  fs::remove(in / "b.jpg");
  t.app->sample_combo->setCurrentIndex(1);
  t.app->on_sample_selected();
  auto errors = t.log->of_kind("critical");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].text.toStdString(),
            "ファイルが見つかりません:\n" + (in / "b.jpg").native() + "\n\n※エラー内容をクリップボードにコピーしました。");
  // The clipboard gets the bare message; the note about copying is added only in the dialog.
  EXPECT_EQ(t.log->clipboard.toStdString(), "ファイルが見つかりません:\n" + (in / "b.jpg").native());
  EXPECT_TRUE(same_image(t.app->current_preview_img, first));
  EXPECT_FALSE(t.app->preview_label->pixmap().isNull());

  const fs::path broken = dir / "broken";
  fs::create_directories(broken);
  // The name alone gets it onto the list; that it is no picture shows when it is loaded.
  write_bytes(broken / "a.jpg", "not a photo");
  make_image(broken / "b.png", 3);
  scan(broken, false);
  EXPECT_EQ(entries(*t.app), (std::vector<std::string>{"a.jpg", "b.png"}));
  EXPECT_EQ(t.app->sample_combo->currentIndex(), 0);
  errors = t.log->of_kind("critical");
  // The log was not cleared, so the first error still counts and the new one is at index 1.
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_EQ(errors[1].text.toStdString(),
            "画像を読み込めませんでした:\n" + (broken / "a.jpg").native() + "\n\n※エラー内容をクリップボードにコピーしました。");
  // The app does not move on to b.png: the drop-down shows a.jpg of the new folder while the
  // preview keeps the picture from the old one.
  EXPECT_TRUE(same_image(t.app->current_preview_img, first));
  EXPECT_EQ(t.app->count_label->text(), shown_count);
}

// A regular file typed as the folder makes the flat listing fail. The path list is emptied and the
// path goes to standard error, but the drop-down and preview stay and no dialog opens.
TEST_F(ImageSet, FlatListingThatCannotBeReadIsReportedOnStandardError) {
  const fs::path in = dir / "in";
  make_image(in / "a.jpg", 1);
  scan(in, false);
  write_bytes(dir / "file.jpg", "x");
  t.app->input_dir->setText(text_of(dir / "file.jpg"));
  ::testing::internal::CaptureStderr();
  t.app->load_images_from_dir();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find((dir / "file.jpg").native()), std::string::npos) << err;
  EXPECT_TRUE(t.app->image_paths.empty());
  EXPECT_EQ(t.app->sample_combo->count(), 1);
  EXPECT_FALSE(t.app->current_preview_img.empty());
  EXPECT_TRUE(t.log->shown.empty());
  // The tree walk finds nothing in it instead: ticking the box scans again.
  t.app->include_subfolders->setChecked(true);
  EXPECT_EQ(t.log->of_kind("warning").size(), 1U);
}

}  // namespace

// The dialogs open where the person chose last time, also after a restart;
// the fields still start empty, and nothing is kept outside the user's home.
TEST_F(ImageSet, TheFolderDialogsStartWhereTheLastChoiceWas) {
  const fs::path in = dir / "写真" / "運動会";
  const fs::path out = dir / "共有用";
  make_image(in / "a.png", 1);
  fs::create_directories(out);
  t.log->directories = {text_of(in)};
  t.app->select_input_dir();
  ASSERT_EQ(t.app->image_paths.size(), 1u);
  t.log->directories = {text_of(out)};
  t.app->select_output_dir();
  t.log->files = {text_of(in / "a.png")};
  t.app->select_sample_file();
  // The first folder dialogs opened where Qt chose; the sample's where the photos are.
  ASSERT_EQ(t.log->of_kind("directory").size(), 2u);
  for (const ShownDialog& d : t.log->of_kind("directory")) EXPECT_EQ(d.start.toStdString(), "") << d.title.toStdString();
  // The sample dialog starts in the current input folder, even on its first use.
  EXPECT_EQ(t.log->of_kind("file")[0].start.toStdString(), in.native());
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".config" / "kelvadrin" / "kelvadrin.conf"));
  // The mask drops any special bits, so exactly read, write and search for the owner must remain
  // (0700).
  EXPECT_EQ(fs::status(home.path() / ".config" / "kelvadrin").permissions() & fs::perms::all, fs::perms::owner_all);

  // The next start of the program.
  TestApp again;
  // The first app is still alive here, so its choices must have been saved when they were made,
  // not when it closed.
  EXPECT_EQ(again.app->input_dir->text(), "");
  EXPECT_EQ(again.app->output_dir->text(), "");
  // No answers are queued for this app, so all three dialogs are cancelled; the calls just record
  // where each one would open.
  again.app->select_input_dir();
  again.app->select_output_dir();
  again.app->select_sample_file();
  const std::vector<ShownDialog> folders = again.log->of_kind("directory");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].start.toStdString(), in.native());
  EXPECT_EQ(folders[1].start.toStdString(), out.native());
  ASSERT_EQ(again.log->of_kind("file").size(), 1u);
  EXPECT_EQ(again.log->of_kind("file")[0].start.toStdString(), in.native());

  // A folder since removed: the nearest one above it that is still there.
  fs::remove_all(in);
  // The cancelled calls above did not overwrite the remembered folder. With 運動会 gone, its parent
  // 写真 is the nearest one left.
  again.app->select_input_dir();
  EXPECT_EQ(again.log->of_kind("directory").back().start.toStdString(), (dir / "写真").native());
}
