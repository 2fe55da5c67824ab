// kelvadrin-cli run as a program, as a script or a scheduler runs it; and its
// copies against those of the window's batch.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector.h"
#include "fake_dialogs.h"
#include "heif_files.h"
#include "video_files.h"
#include "region_effects.h"
#include "atomic_file.h"
#include "image_files.h"

// Starts the command-line program as a child process and judges it from outside: by its exit
// status, its two output streams, its JSON report and the copies it leaves on disk. One helper
// launches the child with its output sent to files, another waits for it and gathers the result;
// the fixture joins both into one call for runs that end by themselves. Tests that send signals
// use the two helpers separately, and poll the error file in between to know how far the run has
// come. Two tests also drive the window's batch inside this process and compare its output tree
// with the program's, byte for byte. The child gets this process's environment through the
// variable declared here.
extern char** environ;

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

namespace {

const std::string cli = KELVADRIN_CLI;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Starts the program with `args`, its output into files of `dir`; through the
// command `prefix` when one is given (which then names the program itself when
// `with_cli` is false).
pid_t spawn(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& prefix = {},
            bool with_cli = true) {
  std::vector<std::string> all = prefix;
  if (with_cli) all.push_back(cli);
  all.insert(all.end(), args.begin(), args.end());
  // The pointers in argv lead into the strings of `all`, so `all` must be complete before this
  // loop and must outlive the spawn call; a later push_back could move the strings. The closing
  // null pointer is what ends the argument list for the child.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files instead of pipes: the child cannot block on a pipe nobody drains, and a test can read
  // err.txt while the program still runs. O_TRUNC makes a second run in the same folder start from
  // empty files, so children running side by side need a folder each.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // The `p` variant searches PATH, which lets a prefix such as `script` or `setpriv` be given by
  // its bare name. Failure comes back as the return value, not through errno. It is checked with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << all.front();
  return pid;
}

// Blocks until the child has ended and only then reads its files, so the texts are complete. It
// must be called once for a pid, since waitpid also reaps the child.
Result finish(pid_t pid, const fs::path& dir) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Result r;
  // Without WUNTRACED, waitpid reports only an exit or a death by signal, so the second branch is
  // always a signal. A child killed by SIGINT (2) gives 130, the same number as a child that
  // catches the signal and exits with 130 itself.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_bytes(dir / "out.txt");
  r.err = read_bytes(dir / "err.txt");
  return r;
}

// GoogleTest builds a new fixture object for every test, so no test sees the home, photos or logs
// of another. Within one test the runs share `logs`, and the next run overwrites its files; a
// Result stays valid because it holds the texts themselves.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    home.install_model();
    in = dir / "写真";
    // The folder must exist before the first spawn, because opening out.txt and err.txt there
    // creates the files but not their folder. The input folder is not created here; the helpers
    // that put photos into it do that.
    fs::create_directories(logs);
  }
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
             bool with_cli = true) {
    return finish(spawn(args, logs, prefix, with_cli), logs);
  }
  // Copies the fixture's bytes as they are and does not convert them to the format of the new
  // name: photo("sub/c.jpg", "basketball1.png") leaves PNG data under a .jpg name. Missing parent
  // folders are made, and an earlier file of that name is replaced.
  fs::path photo(const fs::path& rel, const std::string& fixture_name = "messi5.jpg") {
    const fs::path path = in / rel;
    fs::create_directories(path.parent_path());
    fs::copy_file(fixture(fixture_name), path, fs::copy_options::overwrite_existing);
    return path;
  }
  // Every file below `folder` (hidden ones too) with its bytes.
  static std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map, because the iterator would throw on it. Two missing
    // folders therefore compare equal, so a comparison of trees also needs a check that something
    // was written. Folders have no entry of their own, so an empty one does not show.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = read_bytes(entry.path());
    }
    return files;
  }
  static nlohmann::json json_of(const fs::path& file) { return nlohmann::json::parse(read_bytes(file)); }
  // Photos large enough that a run is still going when a signal comes.
  void forty_large_photos() {
    cv::Mat large;
    cv::resize(cv::imread(fixture("astronaut.png").string()), large, cv::Size(1600, 1600));
    fs::create_directories(in);
    ASSERT_TRUE(cv::imwrite((in / "p100.jpg").string(), large));
    // One encoding and 39 plain copies, named p100.jpg to p139.jpg. Starting at 100 keeps all
    // numbers at three digits, so the order by name is also the order by number.
    for (int i = 1; i < 40; ++i) fs::copy_file(in / "p100.jpg", in / ("p" + std::to_string(100 + i) + ".jpg"));
  }

  TempHome home;
  TempDir dir;
  TempDir log_dir;
  // Built from `log_dir`, and members are initialised in the order of their declaration, so this
  // line has to stay below that one. The logs lie outside `dir`, apart from the photos, copies and
  // reports of the test.
  fs::path logs = log_dir / "logs";
  fs::path in;
};

TEST_F(Cli, HelpVersionAndBadOptionsEndAtOnceAndCreateNothing) {
  photo("a.jpg");
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can only match at the very start, so this is a test for a prefix. The
  // same form is used for the error lines further down.
  EXPECT_EQ(help.out.rfind("使い方: kelvadrin-cli [オプション] INPUT_FOLDER", 0), 0u) << help.out;
  for (const char* option : {"--output", "--recursive", "--target", "--effect", "--strength", "--confidence",
                             "--min-size", "--eye-width", "--eye-height", "--dry-run", "--report", "--shard",
                             "--quiet", "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run({"-h"}).out, help.out);
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelvadrin-cli 1.0.0\n");

  const std::string input = in.string();
  const std::string report = (dir / "report.json").string();
  // The numbers lie just outside the accepted ranges: 2 and 61 for a strength of 3 to 60, 4.9 and
  // 95.1 for a confidence of 5 to 95, 0.29 and 2.1 for an eye height of 0.3 to 2. Other rows lack
  // something: in {"--output", input} the folder is taken as the option's value, so no input
  // folder is left. A shard index counts from 0, so 3/3 is one too far.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {input, input},
      {"--frobnicate", input},
      {"--target", "mouth", input},
      {"--target", "EYES", input},
      {"--effect", "pixelate", input},
      {"--strength", "2", input},
      {"--strength", "61", input},
      {"--strength", "16.5", input},
      {"--strength", input},
      {"--confidence", "4.9", input},
      {"--confidence", "95.1", input},
      {"--confidence", "thirty", input},
      {"--min-size", "4", input},
      {"--min-size", "151", input},
      {"--eye-width", "0.9", input},
      {"--eye-width", "4.01", input},
      {"--eye-height", "0.29", input},
      {"--eye-height", "2.1", input},
      {"--shard", "3/3", input},
      {"--shard", "-1/3", input},
      {"--shard", "1/0", input},
      {"--shard", "1", input},
      {"--quiet=yes", input},
      {"--output", input},
      {"--report", report, "--output"},
      {"--report=", input},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    // A refusal goes to the error stream under the program's name and points to --help. Standard
    // output stays empty, so a script reading it does not mistake an error for a result.
    EXPECT_EQ(r.err.rfind("kelvadrin-cli: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // MosaicFolder inside the input folder is where copies go when no output is named, so its
  // absence shows that none of the refused runs got as far as writing. The report is checked
  // because one row names a valid report path before its faulty last option.
  EXPECT_FALSE(fs::exists(in / "MosaicFolder"));
  EXPECT_FALSE(fs::exists(report));

  // The ends of every range are taken.
  const Result edges = run({"--dry-run", "-q", "--strength", "3", "--confidence", "95", "--min-size", "150",
                            "--eye-width", "4.0", "--eye-height", "0.3", "--target=eyes", "--effect=blur", input});
  EXPECT_EQ(edges.status, 0) << edges.err;
  // Takes the opposite end of each numeric range, and gives the values in the --name=value form
  // where the run before gave the numbers as separate arguments. Shard 0/1 is the smallest valid
  // split: one part that holds the whole list.
  const Result other_ends = run({"--dry-run", "-q", "--strength=60", "--confidence=5", "--min-size=5",
                                 "--eye-width=1", "--eye-height=2", "--shard=0/1", input});
  EXPECT_EQ(other_ends.status, 0) << other_ends.err;
  EXPECT_FALSE(fs::exists(in / "MosaicFolder")) << "a dry run writes nothing";
}

// Pins the meaning of three statuses: 0 when all images were written, 1 when the run went through
// but an image failed, 2 when the run was refused before it began.
TEST_F(Cli, ExitStatusesTellWhatHappened) {
  photo("a.jpg");
  photo("sub/b.png", "astronaut.png");
  const Result all = run({"-r", "-q", in.string()});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err.find("kelvadrin-cli"), std::string::npos) << "quiet: nothing but failures";
  EXPECT_TRUE(fs::exists(in / "MosaicFolder" / "a.jpg"));
  EXPECT_TRUE(fs::exists(in / "MosaicFolder" / "sub" / "b.png"));

  write_bytes(in / "c.jpg", "not a photo");
  // This run meets the a.jpg that the first run wrote into the same folder and still goes ahead,
  // so a copy of its own is no obstacle. Status 1 comes from c.jpg alone.
  const Result some = run({"-q", in.string()});
  EXPECT_EQ(some.status, 1);
  EXPECT_NE(some.err.find("kelvadrin-cli: 読み込めませんでした: c.jpg（画像として読み込めません）"), std::string::npos)
      << some.err;
  fs::remove(in / "c.jpg");

  // Refused: the output folder is the input folder, or holds a file that is no copy of ours.
  const Result same = run({"-o", in.string() + "/.", in.string()});
  // The output was given as the input path with "/." added, so the two strings differ though the
  // folder is the same. Comparing the texts as typed would let this through.
  EXPECT_EQ(same.status, 2);
  EXPECT_NE(same.err.find("保存先フォルダが入力フォルダと同じです。"), std::string::npos) << same.err;
  const fs::path other = dir / "other";
  fs::create_directories(other);
  write_bytes(other / "a.jpg", "somebody's photo");
  const Result foreign = run({"-o", other.string(), in.string()});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_NE(foreign.err.find((other / "a.jpg").string()), std::string::npos) << foreign.err;
  // The foreign file has the very name that the copy of a.jpg would take. Refusing is not enough;
  // its bytes must also be what they were before the run.
  EXPECT_EQ(read_bytes(other / "a.jpg"), "somebody's photo");
  // A missing input folder.
  EXPECT_EQ(run({(dir / "none").string()}).status, 2);
}

TEST_F(Cli, OneLinePerImageInALogAndCopiesOfAnEarlierRunAreLeftAlone) {
  photo("a.jpg");
  photo("b.jpg");
  const Result first = run({"-r", in.string()});
  EXPECT_EQ(first.status, 0);
  EXPECT_NE(first.err.find("[1/2] a.jpg: 保存しました（領域 "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("[2/2] b.jpg: 保存しました（領域 "), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find('\r'), std::string::npos) << "no progress bar in a log";
  // Again with sub-folders: the copies inside the input folder are not processed again.
  const Result second = run({"-r", in.string()});
  EXPECT_EQ(second.status, 0) << second.err;
  // The total must still be 2. If the scan went into MosaicFolder, the two copies there would
  // count as input and the total would be 4.
  EXPECT_NE(second.err.find("[2/2] b.jpg"), std::string::npos) << second.err;
  EXPECT_FALSE(fs::exists(in / "MosaicFolder" / "MosaicFolder"));
}

// Standard output and error of the other runs are files, so the progress bar can only be seen by
// giving the program a terminal. The whole command is one string, which `script` passes to a
// shell, hence with_cli is false and the paths in it must hold no spaces.
TEST_F(Cli, OnATerminalABarShowsTheCountTheRateAndTheTimeLeft) {
  photo("a.jpg");
  photo("b.jpg");
  // `script` gives the program a terminal of its own.
  const Result r = run({"-qec", cli + " " + in.string(), "/dev/null"}, {"script"}, false);
  // The -e among the options makes `script` end with the status of the command it ran; without it
  // this check would say nothing about the program. What the program writes to its terminal
  // arrives on the standard output of `script`, so the bar is looked for in `out`.
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* part : {"\r[###############---------------] 1/2", "] 2/2", "枚/秒", "残り "}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  }
}

TEST_F(Cli, ShardsShareTheListWithoutOverlapOrGapAndTheReportMatchesTheFiles) {
  for (int i = 0; i < 7; ++i) photo("p" + std::to_string(i) + ".jpg");
  photo("sub/q.png", "astronaut.png");
  write_bytes(in / "bad.jpg", "not a photo");
  const fs::path out = dir / "out";
  // A dry run over the whole folder gives the reference list for the shards: seven photos,
  // sub/q.png and bad.jpg make 9. It reads the images without writing copies, so the unreadable
  // one already shows here.
  const Result whole = run({"-r", "-q", "--dry-run", "--report", (dir / "all.json").string(), in.string()});
  EXPECT_EQ(whole.status, 1) << "bad.jpg cannot be read";
  const nlohmann::json all = json_of(dir / "all.json");
  std::vector<std::string> every;
  for (const auto& image : all["images"]) every.push_back(image["path"]);
  ASSERT_EQ(every.size(), 9u);

  // A multiset keeps duplicates: a photo handled by two shards would be in it twice and make the
  // final comparison fail, as would a photo that no shard took. A plain set would hide the
  // overlap.
  std::multiset<std::string> shared;
  for (int k = 0; k < 3; ++k) {
    const std::string report = (dir / ("shard" + std::to_string(k) + ".json")).string();
    // The three shards run one after another into the same output folder, so the second and third
    // also have to accept the copies that another shard has put there.
    const Result r = run({"-r", "-q", "--shard", std::to_string(k) + "/3", "-o", out.string(), "--report", report,
                          in.string()});
    const nlohmann::json json = json_of(report);
    EXPECT_EQ(json["settings"]["shard"], std::to_string(k) + "/3");
    // The test does not fix which shard gets bad.jpg. The flag remembers whether this one did, and
    // its exit status must then be 1, while a shard without it must end with 0.
    bool had_bad = false;
    for (const auto& image : json["images"]) {
      const std::string path = image["path"];
      shared.insert(path);
      const std::string status = image["status"];
      if (path == "bad.jpg") {
        had_bad = true;
        EXPECT_EQ(status, "unreadable");
        EXPECT_FALSE(fs::exists(out / path));
        continue;
      }
      EXPECT_EQ(status, "written") << path;
      EXPECT_TRUE(fs::is_regular_file(out / path)) << path;
      EXPECT_EQ(image["faces"].get<std::size_t>(), image["boxes"].size());
      for (const auto& box : image["boxes"]) EXPECT_EQ(box.size(), 4u);
    }
    EXPECT_EQ(r.status, had_bad ? 1 : 0) << r.err;
  }
  EXPECT_EQ(shared, std::multiset<std::string>(every.begin(), every.end()));
  EXPECT_EQ(all["settings"]["target"], "face");
  EXPECT_EQ(all["settings"]["strength"], 16);
  EXPECT_EQ(all["settings"]["dry_run"], true);
}

TEST_F(Cli, InterruptStopsAfterTheImageInHandWithNoPartialFile) {
  forty_large_photos();
  const fs::path out = dir / "out";
  const fs::path report = dir / "report.json";
  // Uses spawn instead of run, because run would return only after the program has ended and leave
  // no moment to send the signal.
  const pid_t pid = spawn({"-o", out.string(), "--report", report.string(), in.string()}, logs);
  // Wait until the first copy is reported, then interrupt.
  const bool started = QTest::qWaitFor([&] { return read_bytes(logs / "err.txt").find("[1/40]") != std::string::npos; }, 120000);
  ASSERT_TRUE(started);
  ::kill(pid, SIGINT);
  const Result r = finish(pid, logs);
  // 128 + SIGINT (2) = 130. A process killed outright would give the same number here, so the
  // report checked next is what shows that the program ended in order.
  EXPECT_EQ(r.status, 130) << r.err;
  const nlohmann::json json = json_of(report);
  EXPECT_TRUE(json["stopped"].get<bool>());
  int written = 0;
  for (const auto& image : json["images"]) {
    const std::string path = image["path"];
    if (image["status"] == "written") {
      ++written;
      EXPECT_FALSE(kelvadrin::imread_unicode(out / path).empty()) << path;
    } else {
      EXPECT_EQ(image["status"], "not_processed");
      EXPECT_FALSE(fs::exists(out / path)) << path;
    }
  }
  // The lower bound holds because the signal is sent after the first image was reported. The upper
  // bound fails if the run reaches its end before it notices the signal, which is why there are
  // forty photos of that size.
  EXPECT_GE(written, 1);
  EXPECT_LT(written, 40);
  for (const auto& entry : fs::directory_iterator(out)) {
    // Besides temporary files, the record of copies also starts with ".kelvadrin-" and belongs in
    // the folder, so it is excepted by its full name.
    EXPECT_EQ(entry.path().filename().string().rfind(".kelvadrin-", 0) == 0 &&
                  entry.path().filename() != ".kelvadrin-copies",
              false)
        << "a temporary file was left: " << entry.path();
  }
}

TEST_F(Cli, AReadOnlyOutputFolderIsToldAsCopiesNotWritten) {
  photo("a.jpg");
  photo("b.jpg");
  const fs::path out = dir / "out";
  fs::create_directories(out);
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    // Root writes anywhere: run as nobody, who may read the photos and the model
    // but not write into the folder.
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // Climbs from the input folder to the root of the file system but changes only paths that
    // begin with the test's own folder. Another user needs the execute bit on each folder along
    // the way to reach the photos; folders above the test's own are left as they are.
    for (fs::path p = in; p != p.parent_path(); p = p.parent_path()) {
      if (p.string().rfind(dir.path().string(), 0) == 0 || p == dir.path()) {
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    // The recursive iterator yields what lies below the home but not the home itself, so that
    // folder needs its own line. Without it the files inside would be readable but could not be
    // reached.
    fs::permissions(home.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(logs, fs::perms::all, fs::perm_options::add);
    fs::permissions(log_dir.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(out, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(out, fs::perms::others_write, fs::perm_options::remove);
  } else {
    fs::permissions(out, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  const Result r = run({"-o", out.string(), in.string()}, prefix);
  // Status 1 and not 2: the run is not refused as a whole, it goes through both photos and fails
  // to write either one.
  EXPECT_EQ(r.status, 1) << r.err;
  // The record of copies is written first, and refuses each copy.
  EXPECT_NE(r.err.find("kelvadrin-cli: 書き出せませんでした: a.jpg（コピーの記録 " + (out / ".kelvadrin-copies").string() +
                       " に書き込めません（Permission denied））"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("書き込めなかった画像: 2枚"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(out));
}

// The window's batch and the command line, on the same folder with the same
// settings, write the same bytes.
TEST_F(Cli, WritesTheSameCopiesAsTheWindowsBatch) {
  photo("a.jpg");
  photo("sub/b.png", "astronaut.png");
  photo("sub/c.jpg", "basketball1.png");
  // One row holds the same settings twice, as arguments for the program and as values for the
  // window's sliders. The sliders take the eye sizes in tenths, so 26 stands for 2.6 and 11 for
  // 1.1. The first row has no arguments, so it also ties the program's defaults to 30, 10, 16, 2.2
  // and 0.8.
  struct Settings {
    std::vector<std::string> args;
    const char* target;
    const char* effect;
    double conf, min_size, strength, eye_w, eye_h;
  };
  const Settings variants[] = {
      {{}, "face", "mosaic", 30, 10, 16, 22, 8},
      {{"--target", "eyes", "--effect", "blur", "--strength", "9", "--confidence", "45.5", "--min-size", "5",
        "--eye-width", "2.6", "--eye-height", "1.1"},
       "eyes", "blur", 45.5, 5, 9, 26, 11},
  };
  int n = 0;
  for (const Settings& v : variants) {
    SCOPED_TRACE(v.target);
    const fs::path window_out = dir / ("window" + std::to_string(n));
    const fs::path cli_out = dir / ("cli" + std::to_string(n++));
    TestApp t;
    t.app->input_dir->setText(QString::fromStdString(in.string()));
    t.app->include_subfolders->setChecked(true);  // scans
    t.app->output_dir->setText(QString::fromStdString(window_out.string()));
    t.button(v.target == std::string("eyes") ? "目元のみ" : "顔全体")->click();
    t.button(v.effect == std::string("blur") ? "ぼかし" : "モザイク")->click();
    t.app->conf_scale->set_real_value(v.conf);
    t.app->min_size_scale->set_real_value(v.min_size);
    t.app->effect_scale->set_real_value(v.strength);
    t.app->eye_w_scale->set_real_value(v.eye_w);
    t.app->eye_h_scale->set_real_value(v.eye_h);
    // Dialogs shown during the setup are dropped, so that the wait below ends on a dialog of this
    // batch and not on an earlier one.
    t.log->shown.clear();
    t.button("▶ 一括処理を開始")->click();
    // Waits for the dialog and for the worker to be finished, since the folder is read right
    // afterwards. qWaitFor keeps handling events while it polls; a plain sleep would stop the
    // window's own work in this thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t.log->shown.empty() && !kelvadrin::batch_worker_active(); }, 120000));
    EXPECT_EQ(t.log->shown.back().title, "完了");

    std::vector<std::string> args = v.args;
    args.insert(args.end(), {"-r", "-q", "-o", cli_out.string(), in.string()});
    EXPECT_EQ(run(args).status, 0);
    const auto window_files = tree(window_out);
    EXPECT_EQ(window_files.size(), 4u) << "three copies and the record";
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print the binary contents of
    // the images on a failure. The count above rules out two empty trees passing as equal.
    EXPECT_TRUE(window_files == tree(cli_out)) << "the trees differ";
  }
}

TEST_F(Cli, TakesTheWindowsCorrectionsFileAndRefusesADamagedOne) {
  photo("a.png", "basketball1.png");
  photo("b.png", "astronaut.png");
  const fs::path window_out = dir / "window";
  TestApp t;
  t.log->directories = {QString::fromStdString(in.string())};
  t.app->select_input_dir();
  t.app->output_dir->setText(QString::fromStdString(window_out.string()));
  // Covers both kinds of correction: a.png gets a region added and another excluded, b.png only an
  // added one. The edits to a.png have to change its copy visibly, since the comparison with an
  // uncorrected run further down relies on it.
  t.app->corrections.edit("a.png").added = {{500, 380, 80, 60}};
  t.app->corrections.edit("a.png").excluded = {{61, 78, 54, 67}};
  t.app->corrections.edit("b.png").added = {{0, 0, 40, 40}};
  t.log->shown.clear();
  t.button("▶ 一括処理を開始")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !t.log->shown.empty() && !kelvadrin::batch_worker_active(); }, 120000));
  const fs::path file = window_out / "kelvadrin-corrections.json";
  ASSERT_TRUE(fs::exists(file));

  const fs::path cli_out = dir / "cli";
  const Result r = run({"-q", "--corrections", file.string(), "-o", cli_out.string(), in.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto window_files = tree(window_out);
  // The window leaves its corrections file among the copies while the program only reads it, so
  // this entry is taken out before the trees are compared.
  window_files.erase("kelvadrin-corrections.json");
  EXPECT_TRUE(window_files == tree(cli_out)) << "the trees differ";
  const Result plain = run({"-q", "-o", (dir / "plain").string(), in.string()});
  EXPECT_EQ(plain.status, 0);
  // A control: if the program ignored the corrections, its copy would equal this one made without
  // them.
  EXPECT_NE(read_bytes(dir / "plain" / "a.png"), read_bytes(cli_out / "a.png"));

  write_bytes(dir / "damaged.json", "{\"format\": ");
  const Result damaged = run({"--corrections", (dir / "damaged.json").string(), "-o", (dir / "never").string(), in.string()});
  EXPECT_EQ(damaged.status, 2);
  EXPECT_NE(damaged.err.find("修正ファイルを使えません"), std::string::npos) << damaged.err;
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST_F(Cli, ACorrectionsFileThatIsNoFileOrTooLargeIsRefusedAtOnce) {
  photo("a.jpg");
  fs::create_directories(dir / "a-folder.json");
  const fs::path large = dir / "large.json";
  {
    // Sparse: no disk is used for its size.
    std::ofstream out(large, std::ios::binary);
    // Writing one byte at offset 67,108,864 makes the file 64 MiB and one byte long.
    out.seekp(64LL * 1024 * 1024);
    out << ' ';
  }
  // /dev/zero has no end, so reading it to the last byte would never finish; the folder opens as a
  // path but holds no text. The time limit is checked after the run returns, so it catches a slow
  // refusal, not a hang.
  for (const fs::path& file : {fs::path("/dev/zero"), dir / "a-folder.json", large}) {
    SCOPED_TRACE(file);
    const auto started = std::chrono::steady_clock::now();
    const Result r = run({"--corrections", file.string(), "-o", (dir / "never").string(), in.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("修正ファイルを使えません"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "never"));
  }
}

TEST_F(Cli, TheReportHoldsNamesThatAreNotUtf8) {
  // The byte FF never occurs in valid UTF-8, yet a Linux file name may contain it. JSON text must
  // be valid UTF-8, and nlohmann's dump throws on such a string by default.
  const std::string name = std::string("bad\xFF") + "name.jpg";
  photo(name);
  photo("good.jpg");
  const fs::path report = dir / "report.json";
  const Result r = run({"-q", "-o", (dir / "out").string(), "--report", report.string(), in.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const nlohmann::json json = json_of(report);
  ASSERT_EQ(json["images"].size(), 2u);
  const nlohmann::json& entry = json["images"][0];
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. It makes the name printable
  // but loses the byte, so path_bytes gives the real name in hexadecimal: 62 61 64 is "bad", then
  // ff, then "name.jpg". An ordinary name has no such field.
  EXPECT_EQ(entry["path"], "bad\xEF\xBF\xBDname.jpg");
  EXPECT_EQ(entry["path_bytes"], "626164ff6e616d652e6a7067");
  EXPECT_EQ(entry["status"], "written");
  EXPECT_FALSE(json["images"][1].contains("path_bytes"));
  EXPECT_TRUE(fs::exists(dir / "out" / name));
}

TEST_F(Cli, TheReportIsNeverWrittenOverAnImage) {
  const fs::path a = photo("a.jpg");
  photo("sub/b.jpg");
  const std::string original = read_bytes(a);
  fs::create_directories(dir / "outside");
  fs::create_symlink(a, dir / "outside" / "link.json");
  // Three ways to hit an image: an existing photo by its own path, an image name inside the input
  // folder where no file exists yet, and a link outside it whose .json name hides that it leads to
  // a photo. The last is only found by following the link.
  for (const fs::path& report : {a, in / "sub" / "c.png", dir / "outside" / "link.json"}) {
    SCOPED_TRACE(report);
    const Result r = run({"-r", "-o", (dir / "never").string(), "--report", report.string(), in.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--report"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "never"));
  }
  EXPECT_EQ(read_bytes(a), original);
  EXPECT_FALSE(fs::exists(in / "sub" / "c.png"));
}

TEST_F(Cli, PhonePhotosInHeicAndAvifAreHiddenAndKeepTheirFormatWithoutThumbnailOrMetadata) {
  // As phones save them: turned by a property, with a thumbnail (of the
  // unhidden faces) and Exif and XMP naming where they were taken.
  const cv::Mat group = cv::imread(fixture("messi5.jpg").string());
  const cv::Mat single = cv::imread(fixture("astronaut.png").string());
  write_heif(in / "IMG_0001.HEIC", group, {.orientation = 6, .thumbnail = true, .exif_and_xmp = true});
  write_heif(in / "sub" / "web.avif", single, {.avif = true, .orientation = 3, .thumbnail = true, .exif_and_xmp = true});
  photo("plain.jpg");
  const fs::path out = dir / "out";
  const Result r = run({"-r", "-q", "-o", out.string(), "--report", (dir / "report.json").string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json report = json_of(dir / "report.json");

  struct Case {
    const char* rel;
    bool hevc;
  };
  for (const Case c : {Case{"IMG_0001.HEIC", true}, Case{"sub/web.avif", false}}) {
    SCOPED_TRACE(c.rel);
    const HeifContents copy = read_heif_contents(out / c.rel);
    ASSERT_TRUE(copy.readable) << "the copy is a HEIF file of its own format";
    EXPECT_EQ(copy.hevc, c.hevc);
    EXPECT_EQ(copy.top_level_images, 1);
    EXPECT_EQ(copy.thumbnails, 0);
    EXPECT_EQ(copy.metadata_blocks, 0);
    EXPECT_EQ(copy.auxiliary_images, 0);
    EXPECT_FALSE(copy.turned) << "upright in its pixels";
    const std::string bytes = read_bytes(out / c.rel);
    // Searches the raw bytes as well, so that metadata left somewhere outside the blocks counted
    // above would still be noticed.
    EXPECT_EQ(bytes.find("GPS"), std::string::npos);
    EXPECT_EQ(bytes.find("xmpmeta"), std::string::npos);

    // What the batch does to the photo as a viewer shows it.
    const cv::Mat original = kelvadrin::imread_unicode(in / c.rel);
    cv::Mat expected = original.clone();
    // These are the program's defaults, since the run was given no settings: 30 percent
    // confidence, minimum size 10, eye band 2.2 by 0.8, mosaic of strength 16. If a default
    // changes, the numbers here have to follow. Detection reads `original`, while the hiding draws
    // into the clone.
    kelvadrin::FaceDetector detector(0.3, 10);
    const auto boxes = detector.detect(original, "face", 2.2, 0.8);
    // With no face found, nothing would be hidden in `expected`, and the comparison would pass
    // without testing the hiding.
    ASSERT_FALSE(boxes.empty());
    for (const auto& b : boxes) kelvadrin::process_roi(expected, b.x, b.y, b.w, b.h, 16, "mosaic");
    ASSERT_EQ(copy.shown.size(), expected.size());
    cv::Mat diff;
    cv::absdiff(copy.shown, expected, diff);
    // The mean difference of each colour channel, averaged over the three; 4 on a scale of 255
    // leaves room for lossy encoding. The equal sizes asserted before are needed, because absdiff
    // throws on images of different size.
    const cv::Scalar mean = cv::mean(diff);
    EXPECT_LT((mean[0] + mean[1] + mean[2]) / 3, 4.0) << "the copy is the hidden photo, as close as its encoding allows";
    const auto entry = std::find_if(report["images"].begin(), report["images"].end(),
                                    [&](const nlohmann::json& i) { return i["path"] == c.rel; });
    ASSERT_NE(entry, report["images"].end());
    EXPECT_EQ((*entry)["faces"], boxes.size());
  }
  EXPECT_TRUE(fs::exists(out / "plain.jpg"));
}

// A HEIF file of several top-level images: its primary one is hidden and
// written, and the run names what the copy leaves out, the status still 0.
TEST_F(Cli, AHeifOfSeveralImagesIsWrittenAndNamedForWhatItLeavesOut) {
  write_heif(in / "burst.heic", cv::imread(fixture("astronaut.png").string()), {.other_images = 2});
  const fs::path report = dir / "report.json";
  const Result r = run({"-o", (dir / "out").string(), "--report", report.string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same sentence is expected in three places: the line for the image, the summary at the end
  // and the report. The report keeps "written" as the status, so a reader has to look at the
  // reason to learn that something was left out.
  const std::string why = "複数の画像のうち主画像だけを保存しました（ほかの 2 枚は含まれません）";
  EXPECT_NE(r.err.find("kelvadrin-cli: 一部だけを保存しました: burst.heic（" + why + "）\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("一部だけを保存した画像: 1枚\n  burst.heic（" + why + "）\n"), std::string::npos) << r.err;
  const nlohmann::json json = json_of(report);
  EXPECT_EQ(json["images"][0]["status"], "written");
  EXPECT_EQ(json["images"][0]["reason"], why);
  EXPECT_EQ(read_heif_contents(dir / "out" / "burst.heic").top_level_images, 1);
}

TEST_F(Cli, RegionsLeftOutForTheirSizeAreCountedWithTheOptionThatHidesThem) {
  photo("a.jpg");
  const Result r = run({"--target", "eyes", "-o", (dir / "out").string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("すべての画像（1枚）の処理が完了しました。"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("最小サイズ未満のため隠さなかった領域: 12 件（1枚）\n  a.jpg（12 件）\n"
                       "--min-size を小さくすると、これらも隠せます。\n"),
            std::string::npos)
      << r.err;

  // A dry run is where a person checks; at the smallest size the band's options help.
  const Result dry = run({"--dry-run", "--target", "eyes", "--min-size", "5", in.string()});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.err.find("最小サイズ未満のため隠さなかった領域: "), std::string::npos) << dry.err;
  EXPECT_NE(dry.err.find("--eye-width / --eye-height を大きくするか、--target face にすると、これらも隠せます。\n"),
            std::string::npos)
      << dry.err;
  // 5 is the smallest size the program accepts, so advice to lower it further could not be
  // followed. The message has to switch to the options for the eye band or to the whole face.
  EXPECT_EQ(dry.err.find("--min-size を小さく"), std::string::npos) << dry.err;
}

TEST_F(Cli, AFolderOfPhotosAndVideosIsProcessedInOneRun) {
  photo("a.jpg");
  const ClipMaking making{.rotation = 90};
  make_clip(in / "sub" / "運動会.MOV", making);
  const fs::path out = dir / "out";
  const Result r = run({"-r", "-o", out.string(), "--report", (dir / "report.json").string(), in.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("運動会.MOV: 保存しました（30 フレーム、1 フレームに最大 1 件）"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("すべてのファイル（写真 1 枚、動画 1 本）の処理が完了しました。保存先: " + out.string()),
            std::string::npos)
      << r.err;
  const ClipContents copy = read_clip(out / "sub" / "運動会.MOV");
  ASSERT_TRUE(copy.readable);
  EXPECT_EQ(copy.frames.size(), 30u);
  // The clip was made with a rotation of 90, but its copy carries none.
  EXPECT_EQ(copy.rotation, 0);
  EXPECT_EQ(copy.sound_packets, read_clip(in / "sub" / "運動会.MOV").sound_packets);
  const nlohmann::json report = json_of(dir / "report.json");
  ASSERT_EQ(report["images"].size(), 2u);
  const nlohmann::json& video = report["images"][1];
  EXPECT_EQ(video["path"], "sub/運動会.MOV");
  EXPECT_EQ(video["status"], "written");
  EXPECT_EQ(video["video"], true);
  EXPECT_EQ(video["frames"], 30);
  // Agrees with the "at most 1 in a frame" of the printed line. Videos stand in the same "images"
  // list as photos, marked by the "video" field.
  EXPECT_EQ(video["faces"], 1);
  EXPECT_EQ(read_bytes(out / ".kelvadrin-copies").find("sub/運動会.MOV\n") != std::string::npos, true);
}

TEST_F(Cli, ADamagedImageIsWrittenNamedAndEndsWithStatusOne) {
  photo("a.jpg");
  const std::string whole = read_bytes(fixture("messi5.jpg"));
  // Keeps the first three quarters, so the start of the JPEG is intact and part of the picture can
  // be decoded. That sets it apart from a file such as "not a photo", which counts as unreadable
  // and gets no copy.
  write_bytes(in / "cut.jpg", whole.substr(0, whole.size() * 3 / 4));
  const fs::path report = dir / "report.json";
  const Result r = run({"-q", "-o", (dir / "out").string(), "--report", report.string(), in.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("一部が壊れていました"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cut.jpg"), std::string::npos) << r.err;
  const nlohmann::json json = json_of(report);
  EXPECT_EQ(json["images"][1]["path"], "cut.jpg");
  EXPECT_EQ(json["images"][1]["status"], "damaged");
  EXPECT_TRUE(fs::exists(dir / "out" / "cut.jpg"));
}

// GNU parallel sends SIGTERM to every shard on Ctrl+C, as Slurm and timeout
// do: each ends after the image in hand, with its report and no temporary file.
TEST_F(Cli, SigtermToEveryShardEndsEachAfterItsImageWithItsReport) {
  forty_large_photos();
  const fs::path out = dir / "out";
  std::vector<pid_t> shards;
  std::vector<fs::path> shard_logs;
  for (int k = 0; k < 2; ++k) {
    // Both shards run at the same time, so each needs its own folder; in a shared one they would
    // write over the same err.txt, which the wait below reads.
    shard_logs.push_back(logs / ("shard" + std::to_string(k)));
    fs::create_directories(shard_logs.back());
    shards.push_back(spawn({"--shard", std::to_string(k) + "/2", "-o", out.string(), "--report",
                            (dir / ("report-" + std::to_string(k) + ".json")).string(), in.string()},
                           shard_logs.back()));
  }
  // Forty photos in two shards make 20 each, hence "[1/20]". No signal is sent before both have
  // reported an image, so neither is hit while still starting up.
  for (const fs::path& log : shard_logs) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return read_bytes(log / "err.txt").find("[1/20]") != std::string::npos; }, 120000));
  }
  // Both get the signal before either is waited for. Signalling and finishing one at a time would
  // let the other run on and perhaps complete its list.
  for (const pid_t pid : shards) ::kill(pid, SIGTERM);
  for (int k = 0; k < 2; ++k) {
    const Result r = finish(shards[static_cast<std::size_t>(k)], shard_logs[static_cast<std::size_t>(k)]);
    EXPECT_EQ(r.status, 143) << r.err;
    const nlohmann::json json = json_of(dir / ("report-" + std::to_string(k) + ".json"));
    EXPECT_TRUE(json["stopped"].get<bool>());
    for (const auto& image : json["images"]) {
      // Checks both directions at once: a written image has its copy, and an image with another
      // status has none.
      EXPECT_EQ(fs::exists(out / image["path"].get<std::string>()), image["status"] == "written") << image;
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    EXPECT_FALSE(kelvadrin::detail::is_temporary_file_name(entry.path().filename().string())) << entry.path();
  }
}

// A second Ctrl+C ends the run at once, in the middle of a large image: no
// temporary file stays, and the next run has nothing to clear up.
TEST_F(Cli, ASecondInterruptEndsAtOnceWithoutLeavingATemporaryFile) {
  cv::Mat large;
  cv::resize(cv::imread(fixture("astronaut.png").string()), large, cv::Size(4000, 4000));
  fs::create_directories(in);
  ASSERT_TRUE(cv::imwrite((in / "a.png").string(), large));
  fs::copy_file(in / "a.png", in / "b.png");
  const fs::path out = dir / "out";
  const pid_t pid = spawn({"-o", out.string(), in.string()}, logs);
  ASSERT_TRUE(QTest::qWaitFor([&] { return read_bytes(logs / "err.txt").find("[1/2]") != std::string::npos; }, 120000));
  ::kill(pid, SIGINT);
  // The first signal lets the image in hand go on to its end, so the second has to arrive while
  // b.png is still being worked on. The 4000 by 4000 PNG is there to make that work last longer
  // than this wait.
  QTest::qWait(800);  // into the encoding and writing of b.png
  ::kill(pid, SIGINT);
  const Result r = finish(pid, logs);
  // finish turns a death by SIGINT into 128 + 2 = 130, so being killed by the signal and exiting
  // with 130 both pass.
  EXPECT_TRUE(r.status == 128 + SIGINT || r.status == 130) << r.status << r.err;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    EXPECT_FALSE(kelvadrin::detail::is_temporary_file_name(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
