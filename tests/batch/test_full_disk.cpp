// A disk that fills while a run writes, at every step of it: the record of
// copies, a photo's copy, a video's copy as it grows. Whatever step fails, no
// copy lands without its entry in the record (which would refuse every later
// run), nothing half-written or temporary stays, and the next run, with room
// again, writes everything. The disks are small tmpfs mounts in a mount
// namespace of this program's own.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "atomic_file.h"
#include "batch_job.h"
#include "copy_record.h"
#include "test_support.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin;
using namespace kelvadrin::testing;

namespace {

std::string namespace_error;

// Mounts that this process alone sees: a mount namespace of its own, in a
// user namespace of its own when it is not root. Before any thread exists.
void enter_own_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      namespace_error = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    namespace_error = std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
}

// A tmpfs at `folder` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, std::size_t bytes) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::size_t free_bytes() const {
    struct statvfs st {};
    ::statvfs(folder_.c_str(), &st);
    return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
  }
  // Fills the disk up to `left` bytes free (in whole pages).
  void fill_leaving(std::size_t left) {
    const fs::path filler = folder_ / "filler.bin";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::size_t free = free_bytes();
    if (free > left) {
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - left)), 0);
    }
    ::close(fd);
  }
  void empty_filler() { fs::remove(folder_ / "filler.bin"); }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

class Results final : public BatchListener {
 public:
  bool stop_requested() override { return false; }
  void image_done(const ImageResult& r, int) override { results.push_back(r); }
  std::vector<ImageResult> results;
};

// Every file below `out` but the record, the filler and folders.
std::vector<fs::path> files_in(const fs::path& out) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    const fs::path rel = entry.path().lexically_relative(out);
    if (entry.is_directory() || rel == CopyRecord::file_name || rel == "filler.bin") continue;
    files.push_back(rel);
  }
  return files;
}

TEST(FullDisk, AtEveryStepNoCopyLandsWithoutItsEntryAndTheNextRunGoesOn) {
  ASSERT_TRUE(namespace_error.empty()) << "no mount namespace of our own: " << namespace_error;
  TempHome home;
  home.install_model();
  TempDir dir;
  // Small files, so that a page of the disk is a fine step.
  fs::create_directories(dir / "in");
  cv::Mat photo;
  cv::resize(cv::imread(fixture("messi5.jpg").string()), photo, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  ASSERT_TRUE(cv::imwrite((dir / "in" / "photo.jpg").string(), photo));
  make_clip(dir / "in" / "clips" / "video.mp4", {.width = 160, .height = 120, .fps = 10, .frames = 10});
  const std::vector<fs::path> items = {dir / "in" / "photo.jpg", dir / "in" / "clips" / "video.mp4"};
  const fs::path out = dir / "out";

  // What a run with room writes: the most a disk needs for it.
  std::size_t needed = 0;
  {
    SmallDisk disk(out, 16 << 20);
    ASSERT_TRUE(disk.mounted()) << "cannot mount a small tmpfs: " << disk.error();
    const std::size_t before = disk.free_bytes();
    Results results;
    run_batch(plan_batch(dir / "in", out, items), ProcessingSettings{}, results);
    needed = before - disk.free_bytes();
    ASSERT_EQ(files_in(out), (std::vector<fs::path>{"clips/video.mp4", "photo.jpg"}));
  }
  ASSERT_GT(needed, 0u);

  int failed_runs = 0;
  for (std::size_t left = 0; left <= needed + 4096; left += 4096) {
    SCOPED_TRACE("bytes free: " + std::to_string(left));
    SmallDisk disk(out, 16 << 20);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    disk.fill_leaving(left);
    Results results;
    BatchSummary summary;
    ::testing::internal::CaptureStdout();  // "imwrite error: ..." lines
    EXPECT_NO_THROW(summary = run_batch(plan_batch(dir / "in", out, items), ProcessingSettings{}, results));
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(results.results.size(), 2u) << "the run went through both";
    if (!summary.all_written()) ++failed_runs;
    const CopyRecord record(out);
    for (const ImageResult& r : results.results) {
      SCOPED_TRACE(r.rel_path.string());
      if (r.outcome == ImageOutcome::written) {
        EXPECT_TRUE(fs::exists(out / r.rel_path));
      } else {
        EXPECT_EQ(r.outcome, ImageOutcome::unwritable);
        EXPECT_FALSE(r.reason.empty());
        // The video's copy says why in Japanese.
        if (r.reason.starts_with("動画を書き出せません") || r.reason.starts_with("この形式に書き出せません")) {
          EXPECT_TRUE(r.reason.ends_with("（ディスクの空きがありません）")) << r.reason;
        }
        EXPECT_FALSE(fs::exists(out / r.rel_path)) << "nothing half-written under its name";
      }
    }
    for (const fs::path& file : files_in(out)) {
      EXPECT_FALSE(detail::is_temporary_file_name(file.filename().native())) << file << " left";
      EXPECT_TRUE(record.holds(file)) << file << " landed without its entry";
    }
    if (fs::exists(out / "clips")) {
      EXPECT_FALSE(fs::is_empty(out / "clips")) << "an empty folder left";
    }

    // With room again, the next run is not refused and writes everything.
    disk.empty_filler();
    Results again;
    EXPECT_NO_THROW(run_batch(plan_batch(dir / "in", out, items), ProcessingSettings{}, again));
    ASSERT_EQ(again.results.size(), 2u);
    for (const ImageResult& r : again.results) EXPECT_EQ(r.outcome, ImageOutcome::written) << r.reason;
  }
  EXPECT_GT(failed_runs, 2) << "the disk filled at several steps";
}

}  // namespace

int main(int argc, char** argv) {
  enter_own_mount_namespace();
  return run_all_tests(argc, argv);
}
