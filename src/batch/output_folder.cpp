/*
 * Puts a run's copies below one output folder by walking down from an open descriptor, one folder
 * at a time, so no link below it is followed. write() and start() both get the target folder from
 * open_folder_of(), which notes each folder it makes in made_; remove_folders_left_empty() takes
 * back only folders noted there. A streamed copy goes through start() and then keep(). Trouble
 * with a folder on the way is thrown, while trouble with the file itself comes back as false or
 * null with a reason.
 */
#include "output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "atomic_file.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

// The default for `error` is read at the call, so no other system call may come between the
// failure and fail(), unless errno was saved first.
[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owns one descriptor; a negative one means nothing to close. Copying is barred because two owners
// would close the same number twice, and the second close could hit a file opened since.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::string link_in_output_message(const fs::path& folder, bool during_run) {
  return std::string("保存先フォルダの中のフォルダーがリンクになっています。保存先フォルダの外に書き込むおそれがあるため、") +
         (during_run ? "処理を中止しました" : "処理を開始しません") + ":\n" + folder.native() +
         "\n\nリンクを取り除くか、別の保存先フォルダを指定してください。";
}

std::optional<fs::path> bad_folder_on_copy_path(const fs::path& out_dir, const fs::path& rel_path,
                                                std::set<fs::path>& checked) {
  fs::path folder = out_dir;
  const fs::path parent = rel_path.parent_path();
  for (const fs::path& part : parent) {
    folder /= part;
    // A known folder skips only its own lstat; the walk still goes on to the folders below it.
    if (checked.count(folder) > 0) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;  // not made yet: the run makes a real one
    if (S_ISLNK(st.st_mode)) return folder;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;  // the run fails to make the folder, and says so
    checked.insert(folder);
  }
  return std::nullopt;
}

OutputFolder::OutputFolder(const fs::path& out_dir) : path_(out_dir) {
  fd_ = ::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) fail("cannot open folder", out_dir);
}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

int OutputFolder::open_folder_of(const fs::path& rel_path) {
  // Each folder is opened from the one above it, never through a link, so a
  // link made while the run goes on is not followed either.
  Fd folder(::dup(fd_));
  if (folder.fd < 0) fail("cannot open folder", path_);
  fs::path shown = path_;
  fs::path rel;
  for (const fs::path& part : rel_path.parent_path()) {
    shown /= part;
    rel /= part;
    // Making first and accepting EEXIST leaves no gap between a test and the creation. EEXIST also
    // comes for a file or a link of that name, which the openat below turns down.
    if (::mkdirat(folder.fd, part.c_str(), 0777) == 0) {
      made_.insert(rel);
    } else if (errno != EEXIST) {
      fail("cannot create directory", shown);
    }
    const int next = ::openat(folder.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved because fstatat may overwrite errno. The second look is what tells a link, which
      // refuses the run, from any other failure.
      const int error = errno;
      struct stat st {};
      if (::fstatat(folder.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        throw BatchRefused(link_in_output_message(shown, true));
      }
      fail("cannot create directory", shown, error);
    }
    ::close(folder.fd);
    folder.fd = next;
  }
  const int fd = folder.fd;
  // Gives up ownership so that the destructor does not close the descriptor being returned; the
  // caller must close it.
  folder.fd = -1;
  return fd;
}

int OutputFolder::open_below(const fs::path& rel_folder) const {
  // A duplicate, since the loop closes each folder it leaves and fd_ has to stay open. An empty
  // `rel_folder` gives the output folder itself.
  int folder = ::dup(fd_);
  for (const fs::path& part : rel_folder) {
    if (folder < 0) return -1;
    const int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  return folder;
}

void OutputFolder::remove_folders_left_empty(const fs::path& rel_path) {
  // For "a/b/c.jpg" this tries "a/b", then "a", and ends at the empty path. If "a" was there
  // before the run, only "a/b" can go.
  for (fs::path folder = rel_path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (made_.count(folder) == 0) return;
    // A folder that holds anything (another copy) stays, and so do those above it.
    const Fd parent(open_below(folder.parent_path()));
    if (parent.fd < 0 || ::unlinkat(parent.fd, folder.filename().c_str(), AT_REMOVEDIR) != 0) return;
    // Forgotten once removed, so a folder that somebody else makes there later is not taken for
    // one of ours.
    made_.erase(folder);
  }
}

namespace {

void say_not_written(const fs::filesystem_error& e, std::string& reason) {
  std::cout << "imwrite error: " << e.what() << std::endl;
  reason = "書き込めません: " + e.code().message();
}

}  // namespace

bool OutputFolder::write(const fs::path& rel_path, const void* bytes, std::size_t size, std::string& reason) {
  // Outside the try, so a refused link or a folder that cannot be made reaches the caller as an
  // exception instead of false.
  const Fd folder(open_folder_of(rel_path));
  try {
    detail::write_file_atomically_at(folder.fd, rel_path.filename().string(), bytes, size, path_ / rel_path);
    return true;
  } catch (const fs::filesystem_error& e) {
    say_not_written(e, reason);
    return false;
  }
}

std::unique_ptr<detail::StreamedFile> OutputFolder::start(const fs::path& rel_path, std::string& reason) {
  const Fd folder(open_folder_of(rel_path));
  try {
    return std::make_unique<detail::StreamedFile>(folder.fd, rel_path.filename().string(), path_ / rel_path);
  } catch (const fs::filesystem_error& e) {
    say_not_written(e, reason);
    return nullptr;
  }
}

bool OutputFolder::keep(detail::StreamedFile& file, std::string& reason) {
  try {
    file.keep();
    return true;
  } catch (const fs::filesystem_error& e) {
    say_not_written(e, reason);
    return false;
  }
}

}  // namespace kelvadrin
