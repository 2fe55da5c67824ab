/*
 * Puts file content in place through a temporary file in the target's folder, which renameat then
 * moves over the target. write_file_atomically opens the folder and passes on to
 * write_file_atomically_at, which does everything in one call; StreamedFile spreads the same steps
 * over its constructor, writes through fd() and a last keep(). Both hold an flock on the temporary
 * file, which remove_abandoned_temporary_files reads as the sign of a live writer. Both also enter
 * its name in the shared `pending` slots, from which remove_temporary_files_in_progress unlinks.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace kelvadrin::detail {
namespace {

constexpr std::string_view temporary_prefix = ".kelvadrin-";
constexpr std::size_t temporary_suffix_length = 6;

// The default argument reads errno at the call, so call this straight after the failed system
// call, before anything else can change errno.
[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Owns a descriptor, with -1 for none. Code that closes the descriptor itself first sets `fd` to
// -1, or the destructor would close the same number a second time.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The temporary files with a name now, so that a signal that ends the process
// at once can remove them. A slot is free at -1; -2 while being filled.
struct PendingFile {
  std::atomic<int> dir_fd{-1};
  // Room for the 11 characters of the prefix, the 6 of the suffix and the terminator.
  char name[32] = {};
};
std::array<PendingFile, 8> pending;

// Holds a slot of `pending` for as long as the temporary name exists. With all slots taken it
// holds none, and the write goes on unlisted.
class PendingName {
 public:
  PendingName(int dir_fd, const std::string& name) {
    for (PendingFile& p : pending) {
      int expected = -1;
      // The exchange lets only one thread claim a free slot. The name is filled in under -2, which
      // the signal path skips, and storing the descriptor last publishes a complete name.
      if (p.dir_fd.compare_exchange_strong(expected, -2)) {
        std::snprintf(p.name, sizeof p.name, "%s", name.c_str());
        p.dir_fd.store(dir_fd);
        slot_ = &p;
        return;
      }
    }
  }
  ~PendingName() {
    if (slot_ != nullptr) slot_->dir_fd.store(-1);
  }
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;

 private:
  PendingFile* slot_ = nullptr;
};

std::string temporary_name() {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(temporary_prefix);
  // sizeof counts the terminator, so one less gives 62 letters and an index from 0 to 61.
  for (std::size_t i = 0; i < temporary_suffix_length; ++i) name += letters[::arc4random_uniform(sizeof letters - 1)];
  return name;
}

void write_all(int fd, const void* data, std::size_t size, const fs::path& shown) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", shown);
    }
    written += static_cast<std::size_t>(n);
  }
}

// Gives the unnamed file `fd` a free temporary name in the folder; false when
// the file system cannot.
bool link_unnamed(int fd, int dir_fd, std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temporary_name();
    // Following the /proc link reaches the open file itself. linkat never replaces an existing
    // name, so a taken one gives EEXIST and a new name is drawn.
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

bool is_temporary_file_name(std::string_view name) {
  // The record of copies shares the prefix and the length.
  if (name == ".kelvadrin-copies") return false;
  if (name.size() != temporary_prefix.size() + temporary_suffix_length || name.substr(0, temporary_prefix.size()) != temporary_prefix) {
    return false;
  }
  // These must stay the characters that temporary_name draws from, or leftovers would no longer be
  // recognised.
  for (const char c : name.substr(temporary_prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void write_file_atomically_at(int dir_fd, const std::string& name, const void* data, std::size_t size,
                              const fs::path& shown) {
  // The file stays locked until it has its final name: a run that cleans up
  // leftovers leaves a locked one alone.
  std::string temp;
  bool written = false;
  Fd file(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.fd >= 0) {
    ::flock(file.fd, LOCK_EX);
    write_all(file.fd, data, size, shown);
    written = true;
    if (!link_unnamed(file.fd, dir_fd, temp)) {
      // Some file systems make unnamed files but cannot name them.
      ::close(file.fd);
      // Leads into the named fallback below, which starts again with an empty file.
      file.fd = -1;
      written = false;
    }
  }
  if (file.fd < 0) {
    for (int attempt = 0;; ++attempt) {
      temp = temporary_name();
      // O_EXCL refuses a name that exists, so another writer's file is never opened. The umask
      // applies to 0666 as in a plain create.
      file.fd = ::openat(dir_fd, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (file.fd >= 0) break;
      if (errno != EEXIST || attempt >= 100) fail("cannot create file", shown);
    }
    ::flock(file.fd, LOCK_EX);
  }
  const PendingName named(dir_fd, temp);
  // Declared after `named` and so destroyed before it: on an exception the file is unlinked while
  // its slot still lists it.
  struct Unlink {
    int dir_fd;
    const std::string& name;
    bool done = false;
    ~Unlink() {
      if (!done) ::unlinkat(dir_fd, name.c_str(), 0);
    }
  } unlink{dir_fd, temp};
  if (!written) write_all(file.fd, data, size, shown);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) fail("cannot replace file", shown);
  unlink.done = true;
  const int fd = file.fd;
  file.fd = -1;
  // Closed by hand because close can report a write error, which a destructor could not throw.
  if (::close(fd) != 0) fail("cannot write file", shown);
}

void write_file_atomically(const fs::path& target, const void* data, std::size_t size) {
  // A bare file name such as "a.png" has no parent path and means the current folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) fail("cannot create file", target);
  write_file_atomically_at(dir.fd, target.filename().string(), data, size, target);
}

// Members are destroyed in reverse order, so `named` frees its slot before `dir` closes and the
// signal path never finds a closed descriptor there.
struct StreamedFile::State {
  Fd dir{-1};
  Fd file{-1};
  std::string name;
  std::string temp;
  fs::path shown;
  std::optional<PendingName> named;
  bool kept = false;
};

StreamedFile::StreamedFile(int dir_fd, const std::string& name, const fs::path& shown) : state_(new State) {
  State& s = *state_;
  s.name = name;
  s.shown = shown;
  s.dir.fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (s.dir.fd < 0) fail("cannot open folder", shown.parent_path());
  for (int attempt = 0;; ++attempt) {
    s.temp = temporary_name();
    s.file.fd = ::openat(s.dir.fd, s.temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (s.file.fd >= 0) break;
    if (errno != EEXIST || attempt >= 100) fail("cannot create file", shown);
  }
  // Locked until it has its final name: a run that cleans up leftovers leaves it alone.
  ::flock(s.file.fd, LOCK_EX);
  s.named.emplace(s.dir.fd, s.temp);
}

StreamedFile::~StreamedFile() {
  // Runs before `state_` is destroyed, while the folder is still open and the slot still taken.
  if (!state_->kept) ::unlinkat(state_->dir.fd, state_->temp.c_str(), 0);
}

int StreamedFile::fd() const { return state_->file.fd; }

void StreamedFile::keep() {
  State& s = *state_;
  // If this throws, `kept` is still false and the destructor removes the temporary file.
  if (::renameat(s.dir.fd, s.temp.c_str(), s.dir.fd, s.name.c_str()) != 0) fail("cannot replace file", s.shown);
  s.kept = true;
  s.named.reset();
  const int fd = s.file.fd;
  s.file.fd = -1;
  if (::close(fd) != 0) fail("cannot write file", s.shown);
}

int remove_abandoned_temporary_files(const fs::path& folder) {
  int removed = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!is_temporary_file_name(entry.path().filename().native())) continue;
    std::error_code status_ec;
    // is_regular_file follows links, so links need their own test.
    if (!entry.is_regular_file(status_ec) || entry.is_symlink(status_ec)) continue;
    const Fd file(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) continue;
    // A writer holds its lock until the file has its final name.
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

void remove_temporary_files_in_progress() {
  for (PendingFile& p : pending) {
    const int dir_fd = p.dir_fd.load();
    if (dir_fd >= 0 && p.name[0] != '\0') ::unlinkat(dir_fd, p.name, 0);
  }
}

}  // namespace kelvadrin::detail
