// The rules of a batch run and its record of copies, below any front end.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "batch_job.h"
#include "copy_record.h"
#include "heif_codec.h"
#include "heif_files.h"
#include "image_files.h"
#include "photo_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace kelvadrin;
using namespace kelvadrin::testing;

namespace {

TEST(CopyRecord, HoldsWhatWasAddedAcrossReadsWhateverTheName) {
  TempDir dir;
  // Each of these names is awkward for a record kept as text with one entry to a line and a header
  // that begins with a hash sign: a leading hash, a backslash in the middle or at the end, a line
  // break, and characters outside ASCII. Each has to come back as exactly the name that was added.
  const std::vector<fs::path> names = {"a.jpg", "sub/b.png", "#1.jpg", "back\\slash.jpg", "line\nbreak.jpg",
                                       "写真/運動会.JPG", "trailing\\"};
  {
    CopyRecord record(dir.path());
    for (const fs::path& name : names) {
      EXPECT_FALSE(record.holds(name));
      EXPECT_TRUE(record.add(name));
      EXPECT_TRUE(record.holds(name));
    }
  }
  // The first record went out of scope with its block, so this one can know the names only from
  // what was stored in the folder.
  const CopyRecord again(dir.path());
  for (const fs::path& name : names) EXPECT_TRUE(again.holds(name)) << name;
  // These would be held if the leading hash were dropped, or if the name with a line break were
  // stored raw and read back as two entries.
  EXPECT_FALSE(again.holds("1.jpg"));
  EXPECT_FALSE(again.holds("line"));
  EXPECT_FALSE(again.holds("break.jpg"));
  EXPECT_TRUE(again.holds("./sub//b.png")) << "the same path written another way";
}

TEST(CopyRecord, AFolderThatCannotBeWrittenIsToldAndNothingCounts) {
  TempDir dir;
  CopyRecord record(dir / "missing");
  EXPECT_FALSE(record.add("a.jpg"));
}

// Lays out input and output trees under one temporary folder. These tests stop at plan_batch, so
// no model is installed and no image is decoded.
class Plan : public ::testing::Test {
 protected:
  // Takes a path relative to the temporary folder, creates the folders above it and returns the
  // full path. The default bytes are no real picture, which is enough because planning accepts
  // them.
  fs::path file(const fs::path& rel, const std::string& bytes = "photo") {
    const fs::path path = dir / rel;
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes);
    return path;
  }
  TempDir dir;
};

TEST_F(Plan, AnOutputFolderAboveTheInputFolderSetsNothingAsideAndGuardsItsFiles) {
  // Output above the input: the copy of in/a.jpg would go to a.jpg beside it.
  const fs::path a = file("in/a.jpg");
  const fs::path b = file("in/b.jpg");
  // The output folder does not exist yet at this point, and planning must accept that. The images
  // come back in the order they were given.
  const BatchPlan plan = plan_batch(dir / "in", dir / "out", {a, b});
  EXPECT_EQ(plan.images, (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(plan.inside_output.empty());

  // With the temporary folder itself as output, this unrecorded file sits exactly where the copy
  // of in/a.jpg would go, so the plan must refuse rather than let the run replace it.
  file("a.jpg", "somebody's photo");
  try {
    plan_batch(dir / "in", dir.path(), {a, b});
    ADD_FAILURE() << "not refused";
  } catch (const BatchRefused& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "a.jpg").native()), std::string::npos) << e.what();
  }
  // Once the record holds it, it is a copy of an earlier run and may be replaced.
  CopyRecord(dir.path()).add("a.jpg");
  // The entry is relative to the output folder, so a.jpg matches the file just refused. Nothing
  // stands at b.jpg, so the record needs no entry for it.
  EXPECT_NO_THROW(plan_batch(dir / "in", dir.path(), {a, b}));
}

TEST_F(Plan, AFolderAtACopysPathIsNoFileToGuardAndTheFirstOffenderIsNamed) {
  const fs::path a = file("in/a.jpg");
  const fs::path b = file("in/b.jpg");
  const fs::path c = file("in/c.jpg");
  // A folder has the name of the first copy. Since only files are guarded, a.jpg must not be the
  // reason for the refusal, and b.jpg becomes the first offender in list order.
  fs::create_directories(dir / "out" / "a.jpg");
  file("out/b.jpg");
  file("out/c.jpg");
  try {
    plan_batch(dir / "in", dir / "out", {a, b, c});
    ADD_FAILURE() << "not refused";
  } catch (const BatchRefused& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find((dir / "out" / "b.jpg").native()), std::string::npos) << message;
    // Both b.jpg and c.jpg are in the way, but the message stops at the first one.
    EXPECT_EQ(message.find((dir / "out" / "c.jpg").native()), std::string::npos) << message;
  }
}

class Listener final : public BatchListener {
 public:
  // Never asks for a stop, so a run given this listener goes through its whole list, and results
  // ends up with one entry per image reported, in the order of the reports.
  bool stop_requested() override { return false; }
  void image_done(const ImageResult& result, int) override { results.push_back(result); }
  std::vector<ImageResult> results;
};

TEST(RunBatch, ADryRunDetectsAndWritesNothing) {
  TempHome home;
  // A dry run still detects, so it needs the model just as a writing run does.
  home.install_model();
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::copy_file(fixture("messi5.jpg"), dir / "in" / "a.jpg");
  fs::create_directories(dir / "out");
  const BatchPlan plan = plan_batch(dir / "in", dir / "out", {dir / "in" / "a.jpg"});
  Listener listener;
  BatchOptions options;
  options.dry_run = true;
  const BatchSummary summary = run_batch(plan, ProcessingSettings{}, listener, options);
  ASSERT_EQ(listener.results.size(), 1u);
  EXPECT_EQ(listener.results[0].outcome, ImageOutcome::detected);
  EXPECT_GE(listener.results[0].boxes.size(), 2u);
  EXPECT_EQ(summary.written, 0);
  // Empty means more than no copy: the record of copies and temporary files must not be left
  // behind either.
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// A run whose copies go where links inside the output folder lead: (a) to a
// folder of the input tree holding an original that an earlier copy's name
// shares, (b) to a folder outside both trees, (c) to an empty folder inside
// the input tree. Each is refused before anything is written, whether the run
// takes the whole list or one shard of it.
TEST_F(Plan, ALinkInsideTheOutputFolderRefusesTheRunAndNamesIt) {
  // Both originals have the file name x.jpg in different folders. If out/s leads to in/s2, the
  // copy of in/s/x.jpg lands on in/s2/x.jpg, which is another original.
  const fs::path x = file("in/s/x.jpg", "photo s/x");
  const fs::path original = file("in/s2/x.jpg", "the original s2/x");
  const fs::path elsewhere = file("elsewhere/x.jpg", "somebody's photo");
  fs::create_directories(dir / "in" / "empty");
  struct Case {
    const char* name;
    fs::path target;
  };
  // The first target is relative, and a link resolves from the folder that holds it: ../in/s2 seen
  // from out is in/s2. The other two are full paths.
  const Case cases[] = {{"into the input tree, over an original", "../in/s2"},
                        {"outside both trees", dir / "elsewhere"},
                        {"into an empty folder of the input tree", dir / "in" / "empty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the tree deletes the link of the previous case, not what it points to, so the
    // originals survive from one case to the next.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    // Recording s/x.jpg beforehand switches off the guard against unrecorded files. The link is
    // then the only thing left that can cause the refusal.
    CopyRecord(dir / "out").add("s/x.jpg");
    fs::create_directory_symlink(c.target, dir / "out" / "s");
    // The second list leaves out the original in s2, as a shard would. The refusal therefore
    // cannot depend on noticing that a copy's path equals another image in the list.
    for (const std::vector<fs::path>& list : {std::vector<fs::path>{x, original}, std::vector<fs::path>{x}}) {
      try {
        plan_batch(dir / "in", dir / "out", list);
        ADD_FAILURE() << "not refused";
      } catch (const BatchRefused& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "out" / "s").native()), std::string::npos) << e.what();
        // The word for link must appear, which tells this refusal apart from the one about a file
        // in the way.
        EXPECT_NE(std::string(e.what()).find("リンク"), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_EQ(read_bytes(original), "the original s2/x");
  EXPECT_EQ(read_bytes(elsewhere), "somebody's photo");
  EXPECT_TRUE(fs::is_empty(dir / "in" / "empty"));
}

TEST_F(Plan, ARecordThatIsNoRecordRefusesTheRunAndSaysSo) {
  const fs::path a = file("in/a.jpg");
  const fs::path record = dir / "out" / CopyRecord::file_name;
  // The link's target is a well-formed record that even lists a.jpg. Reading through the link
  // would succeed, so the case is refused for being a link and not for its content.
  file("elsewhere/list.txt", "# Kelvadrin: copies\na.jpg\n");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  // Each case puts something different at the record's path and gives the words the refusal must
  // contain. The last one passes a length of 10 because the bytes end in two NULs, which a plain C
  // string would lose.
  const Case cases[] = {
      {"a link", [&] { fs::create_symlink(dir / "elsewhere" / "list.txt", record); }, "リンク"},
      {"a folder", [&] { fs::create_directories(record); }, "フォルダー"},
      {"other bytes", [&] { write_bytes(record, std::string("\x89PNG\r\n\x1a\n\0\0", 10)); }, "記録ではありません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    // The output folder has to exist before make runs, because neither creating a link nor writing
    // a file creates the folder above it.
    fs::create_directories(dir / "out");
    c.make();
    try {
      plan_batch(dir / "in", dir / "out", {a});
      ADD_FAILURE() << "not refused";
    } catch (const BatchRefused& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(record.native()), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
  }
}

TEST(CopyRecord, AnEntryAlwaysStartsItsOwnLine) {
  TempDir dir;
  // The last entry has no line break after it, as when a write was cut short or the file was
  // edited by hand. Appending directly would join two names into messi5.jpgnew.jpg and lose both.
  write_bytes(dir / CopyRecord::file_name, std::string("# Kelvadrin: copies\nmessi5.jpg"));
  CopyRecord record(dir.path());
  EXPECT_TRUE(record.holds("messi5.jpg"));
  EXPECT_TRUE(record.add("new.jpg"));
  // The missing line break is added before the new entry, and the new entry ends with its own.
  EXPECT_EQ(read_bytes(dir / CopyRecord::file_name), "# Kelvadrin: copies\nmessi5.jpg\nnew.jpg\n");
  const CopyRecord again(dir.path());
  EXPECT_TRUE(again.holds("messi5.jpg"));
  EXPECT_TRUE(again.holds("new.jpg"));
  EXPECT_FALSE(again.holds("messi5.jpgnew.jpg"));
}

// For tests that carry a run through to its copies: installs the model in a temporary home and
// makes empty input and output folders before each test.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    home.install_model();
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
  }
  fs::path photo(const fs::path& rel, const std::string& bytes) {
    const fs::path path = dir / "in" / rel;
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes);
    return path;
  }
  // Plans and runs in one step with default settings and options. Tests that must change something
  // between the two, or expect only the run to throw, call plan_batch and run_batch themselves.
  BatchSummary run(const std::vector<fs::path>& images, BatchListener& listener) {
    const BatchPlan plan = plan_batch(dir / "in", dir / "out", images);
    return run_batch(plan, ProcessingSettings{}, listener);
  }
  TempHome home;
  TempDir dir;
};

// A damaged image right after a good one: never saved holding the good one's
// pixels.
TEST_F(Run, ADamagedImageAfterAGoodOneIsNeverWrittenWithItsPixels) {
  const std::string good = read_bytes(fixture("messi5.jpg"));
  std::vector<uchar> other_bytes;
  cv::imencode(".jpg", noise_image(200, 150), other_bytes);
  const std::string other(other_bytes.begin(), other_bytes.end());
  std::vector<uchar> png_bytes;
  cv::imencode(".png", noise_image(200, 150), png_bytes);
  std::string bad_crc(png_bytes.begin(), png_bytes.end());
  // In a PNG, 8 signature bytes, 4 of length, 4 of type and 13 of header data come first, so byte
  // 29 is the first byte of the header's checksum. Flipping one bit there leaves the picture size
  // intact and makes only the checksum wrong.
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x01);
  // Good and damaged images alternate, so each damaged one directly follows a decoded picture. The
  // JPEG is cut 30 bytes after the start of its frame header marker: the size can still be read,
  // but the pixel data is gone, which is when a reused buffer would show the previous photo.
  const std::vector<fs::path> images = {photo("c.jpg", good), photo("d.jpg", other.substr(0, other.find("\xFF\xC0") + 30)),
                                        photo("e.jpg", good), photo("f.png", bad_crc)};
  Listener listener;
  BatchSummary summary;
  capture_stdout([&] { summary = run(images, listener); });
  ASSERT_EQ(listener.results.size(), 4u);
  EXPECT_EQ(listener.results[1].outcome, ImageOutcome::unreadable);
  EXPECT_EQ(listener.results[3].outcome, ImageOutcome::unreadable);
  EXPECT_EQ(summary.written, 2);
  EXPECT_TRUE(fs::exists(dir / "out" / "c.jpg"));
  EXPECT_FALSE(fs::exists(dir / "out" / "d.jpg"));
  EXPECT_FALSE(fs::exists(dir / "out" / "f.png"));
}

// The run's copies are made by each photo's own codec: what the file holds
// comes along, and an animation is refused with its reason.
TEST_F(Run, CopiesKeepWhatThePhotosHoldAndAnAnimationIsNamed) {
  cv::Mat face;
  cv::resize(imread_unicode(fixture("astronaut.png")), face, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  cv::Mat bgra;
  cv::cvtColor(face, bgra, cv::COLOR_BGR2BGRA);
  // Makes a 40 by 40 corner fully transparent, so that a copy which drops or flattens alpha can be
  // told from one that keeps it.
  bgra(cv::Rect(0, 0, 40, 40)).setTo(cv::Scalar(0, 0, 0, 0));
  // One image for each behaviour: a PNG with alpha, a lossy WebP at quality 70, and a WebP with
  // two frames, which counts as an animation.
  const std::vector<fs::path> images = {photo("a.png", make_png(bgra)), photo("b.webp", make_webp(face, {.quality = 70})),
                                        photo("c.webp", make_webp(face, {.frames = 2}))};
  Listener listener;
  const BatchSummary summary = run(images, listener);
  ASSERT_EQ(listener.results.size(), 3u);
  EXPECT_EQ(summary.written, 2);
  EXPECT_FALSE(listener.results[0].boxes.empty());
  // Reading unchanged is needed because the default mode drops the alpha channel. The type is
  // asserted before the pixel access, since reading a Vec4b from a three-channel image would be
  // wrong.
  const cv::Mat png = cv::imread((dir / "out" / "a.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(png.type(), CV_8UC4);
  EXPECT_EQ(png.at<cv::Vec4b>(0, 0)[3], 0) << "still transparent";
  const WebpContents webp = read_webp(read_bytes(dir / "out" / "b.webp"));
  EXPECT_TRUE(webp.readable);
  EXPECT_FALSE(webp.lossless);
  EXPECT_EQ(listener.results[2].outcome, ImageOutcome::unreadable);
  EXPECT_EQ(listener.results[2].reason, "アニメーション WebP には対応していません");
  EXPECT_FALSE(fs::exists(dir / "out" / "c.webp"));
}

// Turns a folder on a copy's way into a link while the run goes on.
class LinkMidRun final : public BatchListener {
 public:
  LinkMidRun(fs::path out, fs::path target) : out_(std::move(out)), target_(std::move(target)) {}
  bool stop_requested() override { return false; }
  // Indexes start at 1, so 2 is the second image. By then the first copy has made the folder s,
  // and the swap happens after planning has already accepted the output folder, just before the
  // second copy is written.
  void image_starting(int index, const fs::path&) override {
    if (index != 2) return;
    fs::remove_all(out_ / "s");
    fs::create_directory_symlink(target_, out_ / "s");
  }
  void image_done(const ImageResult& result, int) override { results.push_back(result); }
  std::vector<ImageResult> results;

 private:
  fs::path out_, target_;
};

TEST_F(Run, ALinkMadeDuringTheRunIsNotFollowed) {
  const std::string good = read_bytes(fixture("messi5.jpg"));
  const std::vector<fs::path> images = {photo("s/a.jpg", good), photo("s/x.jpg", good)};
  fs::create_directories(dir / "elsewhere");
  // Has the same file name as the second copy, s/x.jpg, so following the link would overwrite it.
  write_bytes(dir / "elsewhere" / "x.jpg", "somebody's photo");
  LinkMidRun listener(dir / "out", dir / "elsewhere");
  const BatchPlan plan = plan_batch(dir / "in", dir / "out", images);
  // Planning stays outside the try block because it must succeed; the refusal has to come from the
  // run itself.
  try {
    run_batch(plan, ProcessingSettings{}, listener);
    ADD_FAILURE() << "the run went on";
  } catch (const BatchRefused& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "out" / "s").native()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_bytes(dir / "elsewhere" / "x.jpg"), "somebody's photo");
  // Only the first image was reported. The refusal ends the run as an exception, not as a result
  // for the second image.
  EXPECT_EQ(listener.results.size(), 1u);
}

// The record of copies turned into a link after the first copy: the second
// copy cannot be noted, so it is not written (a copy the record does not hold
// would refuse every later run), and the run says so.
class RecordGoesAway final : public BatchListener {
 public:
  explicit RecordGoesAway(fs::path record) : record_(std::move(record)) {}
  bool stop_requested() override { return false; }
  void image_starting(int index, const fs::path&) override {
    if (index != 2) return;
    fs::remove(record_);
    // Writing through a link to /dev/null would succeed and store nothing. A check of the write's
    // result alone would miss that, so the record must notice the link itself.
    fs::create_symlink("/dev/null", record_);
  }
  void image_done(const ImageResult& result, int) override { results.push_back(result); }
  std::vector<ImageResult> results;

 private:
  fs::path record_;
};

// Unlike a link in a copy's folder, which ends the run with BatchRefused, a record that can't be
// written is reported as the outcome of the image concerned, and the run returns its summary.
TEST_F(Run, ACopyThatCannotBeRecordedIsNotWrittenAndIsTheImagesError) {
  const std::string good = read_bytes(fixture("messi5.jpg"));
  const std::vector<fs::path> images = {photo("a.jpg", good), photo("sub/b.jpg", good)};
  RecordGoesAway listener(dir / "out" / CopyRecord::file_name);
  const BatchPlan plan = plan_batch(dir / "in", dir / "out", images);
  const BatchSummary summary = run_batch(plan, ProcessingSettings{}, listener);
  ASSERT_EQ(listener.results.size(), 2u);
  EXPECT_EQ(listener.results[0].outcome, ImageOutcome::written);
  EXPECT_EQ(listener.results[1].outcome, ImageOutcome::unwritable);
  // The reason names the record's file, so the user learns that the record is the obstacle and not
  // the photo or its folder.
  EXPECT_NE(listener.results[1].reason.find(CopyRecord::file_name), std::string::npos) << listener.results[1].reason;
  EXPECT_FALSE(fs::exists(dir / "out" / "sub")) << "neither the copy nor its folder";
  EXPECT_FALSE(summary.all_written());
  ASSERT_EQ(summary.unwritable.size(), 1u);
  const std::vector<std::string> lines = summary_lines(summary);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "書き込めなかった画像: 1枚"), lines.end());
}

// With videos in the run, a kind's line counts files, photos and videos apart.
TEST(SummaryLines, WithVideosTheKindsCountPhotosAndVideosApart) {
  BatchSummary summary;
  summary.total = 4;
  summary.videos = 2;
  // The written count includes videos. With 1 written and 1 of them a video, the first line must
  // say 0 photos and 1 video.
  summary.written = 1;
  summary.written_videos = 1;
  ImageResult photo;
  photo.path = photo.rel_path = "a.png";
  photo.reason = "画像として読み込めません";
  // Copied from the photo, so both carry the same reason and differ only in path and the video
  // flag.
  ImageResult video = photo;
  video.path = video.rel_path = "b.mp4";
  video.video = true;
  summary.unreadable = {photo, video};
  const std::vector<std::string> lines = summary_lines(summary);
  EXPECT_EQ(lines, (std::vector<std::string>{"保存したファイル: 写真 0 枚、動画 1 本",
                                             "読み込めなかったファイル: 写真 1 枚、動画 1 本",
                                             "  a.png（画像として読み込めません）", "  b.mp4（画像として読み込めません）"}));
  // With no videos in the run the wording goes back to images. The second argument limits the
  // names listed per kind: two unreadable photos and a limit of 1 give the count at index 1, one
  // name after it, and at index 3 a line saying 1 more.
  summary.videos = 0;
  summary.unreadable = {photo, photo};
  EXPECT_EQ(summary_lines(summary, 1)[1], "読み込めなかった画像: 2枚") << "photos alone as they always were";
  EXPECT_EQ(summary_lines(summary, 1)[3], "  ほか 1枚");
}

TEST_F(Run, TemporaryFilesAnEarlierRunLeftAreRemovedButNotOneBeingWritten) {
  const std::vector<fs::path> images = {photo("a.jpg", read_bytes(fixture("messi5.jpg")))};
  fs::create_directories(dir / "out" / "sub");
  // Names of this shape, the prefix and six letters or digits, count as leftovers. The one in sub
  // must go too, although no photo of this run is written there, while notes has only five letters
  // after the prefix and stays.
  write_bytes(dir / "out" / ".kelvadrin-AbC123", std::string(4096, 'x'));
  write_bytes(dir / "out" / "sub" / ".kelvadrin-zz9ZZ9", "x");
  write_bytes(dir / "out" / "sub" / ".kelvadrin-notes", "not ours");
  CopyRecord(dir / "out").add("old.jpg");  // the record shares the prefix and length
  // Another run writing into the same folder holds its file locked.
  write_bytes(dir / "out" / ".kelvadrin-Held00", "x");
  // A flock belongs to the open file description, so a lock taken here also blocks an attempt
  // through another descriptor in the same process. That lets the test play the other run, and
  // read-only access is enough for it. The lock must be held until the run is over.
  const int held = ::open((dir / "out" / ".kelvadrin-Held00").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Listener listener;
  run(images, listener);
  ::close(held);
  EXPECT_FALSE(fs::exists(dir / "out" / ".kelvadrin-AbC123"));
  EXPECT_FALSE(fs::exists(dir / "out" / "sub" / ".kelvadrin-zz9ZZ9"));
  EXPECT_TRUE(fs::exists(dir / "out" / "sub" / ".kelvadrin-notes"));
  EXPECT_TRUE(fs::exists(dir / "out" / ".kelvadrin-Held00"));
  EXPECT_TRUE(fs::exists(dir / "out" / "a.jpg"));
  EXPECT_TRUE(CopyRecord(dir / "out").holds("old.jpg"));
}

}  // namespace

// A libheif built without an encoder: the HEIC photo is not written, under its
// name or any other, and the run says why; the other photos are written.
TEST_F(Run, AHeicPhotoWithoutItsEncoderIsNotWrittenAndSaysWhy) {
  const cv::Mat face = cv::imread(fixture("astronaut.png").string());
  kelvadrin::testing::write_heif(dir / "in" / "phone.heic", face);
  const std::vector<fs::path> images = {dir / "in" / "phone.heic", photo("b.jpg", read_bytes(fixture("messi5.jpg")))};
  // This setting is global to the process, so it is put back right after the run and before any
  // assertion can leave the test early. Otherwise later tests would find no encoder either.
  kelvadrin::detail::heif_encoder_filter = "no-such-encoder";
  Listener listener;
  BatchSummary summary;
  capture_stdout([&] { summary = run(images, listener); });
  kelvadrin::detail::heif_encoder_filter = nullptr;
  ASSERT_EQ(listener.results.size(), 2u);
  // Unwritable, not unreadable: the photo itself could be read, and only saving it failed.
  EXPECT_EQ(listener.results[0].outcome, ImageOutcome::unwritable);
  EXPECT_NE(listener.results[0].reason.find("この環境には HEIC を書き出すエンコーダーがありません"), std::string::npos)
      << listener.results[0].reason;
  EXPECT_EQ(listener.results[1].outcome, ImageOutcome::written);
  EXPECT_FALSE(summary.all_written());
  std::vector<std::string> written;
  // Lists everything below the output folder instead of checking for phone.heic alone, so a copy
  // saved under another name or extension would show up too.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
    written.push_back(entry.path().lexically_relative(dir / "out").string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{".kelvadrin-copies", "b.jpg"}));
}

// libheif's messages may end in a line break; a reason is one line wherever
// it shows (standard error, the end's lines, the report).
TEST_F(Run, AReasonIsOneLineWhateverTheLibrarySaid) {
  const cv::Mat face = cv::imread(fixture("astronaut.png").string());
  kelvadrin::testing::write_heif(dir / "whole.heic", face);
  const std::string whole = read_bytes(dir / "whole.heic");
  // Cut inside its image data: the boxes point past the end.
  const std::vector<fs::path> images = {photo("cut.heic", whole.substr(0, whole.size() / 2))};
  Listener listener;
  BatchSummary summary;
  capture_stdout([&] { summary = run(images, listener); });
  ASSERT_EQ(listener.results.size(), 1u);
  EXPECT_EQ(listener.results[0].outcome, ImageOutcome::unreadable);
  const std::string& reason = listener.results[0].reason;
  // The fixed text opens a full-width bracket, and the library's own message follows inside it.
  EXPECT_NE(reason.find("画像として読み込めません（"), std::string::npos) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  // The closing bracket takes several bytes in UTF-8, so its byte length is used to cut off the
  // tail. A reason shortened at the line break would lose this bracket.
  EXPECT_EQ(reason.substr(reason.size() - std::string("）").size()), "）") << reason;
  for (const std::string& line : summary_lines(summary)) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// A copy written piece by piece: the old file stays whole under its name until
// the new one is kept; one never kept leaves nothing; a link at the name is
// replaced, never written through.
TEST(OutputFolderStream, TheNameChangesHandsOnlyWhenTheFileIsKept) {
  TempDir dir;
  fs::create_directories(dir / "out" / "day");
  write_bytes(dir / "out" / "day" / "a.mp4", "old copy");
  write_bytes(dir / "original.mp4", "somebody's original");
  fs::create_symlink(dir / "original.mp4", dir / "out" / "day" / "b.mp4");
  OutputFolder out(dir / "out");
  std::string reason;
  {
    // Started but never kept: leaving the block destroys it with four bytes written, and the old
    // copy must be untouched.
    auto dropped = out.start("day/a.mp4", reason);
    ASSERT_TRUE(dropped) << reason;
    ASSERT_EQ(::write(dropped->fd(), "half", 4), 4);
  }
  EXPECT_EQ(read_bytes(dir / "out" / "day" / "a.mp4"), "old copy");
  // The first name holds an ordinary file, the second a link to a file outside the output folder.
  // Both must end as a plain file with the new content.
  for (const char* name : {"day/a.mp4", "day/b.mp4"}) {
    SCOPED_TRACE(name);
    auto file = out.start(name, reason);
    ASSERT_TRUE(file) << reason;
    // Written, then a size filled in at the start, as a muxer does.
    ASSERT_EQ(::write(file->fd(), "....new copy", 12), 12);
    // Overwrites the four dots at offset 0, turning the content into 0012new copy. The descriptor
    // must therefore allow seeking and not only appending.
    ASSERT_EQ(::pwrite(file->fd(), "0012", 4, 0), 4);
    // For b.mp4 this reads through the link, so it also shows that the original has not been
    // written to so far.
    EXPECT_NE(read_bytes(dir / "out" / name), "0012new copy") << "not before it is kept";
    ASSERT_TRUE(out.keep(*file, reason)) << reason;
    EXPECT_EQ(read_bytes(dir / "out" / name), "0012new copy");
  }
  // Keeping the file replaced the link itself, which is why the original it pointed to still has
  // its old content.
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "day" / "b.mp4"));
  EXPECT_EQ(read_bytes(dir / "original.mp4"), "somebody's original");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "out" / "day")) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp4", "b.mp4"})) << "no temporary file left";
}
