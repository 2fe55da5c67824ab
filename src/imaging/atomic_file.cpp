#include "atomic_file.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelvadrin::detail {
namespace {

// umask cannot be read without setting it, which would race with other threads
// creating files; the kernel reports it in /proc instead.
mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(errno, std::generic_category()));
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, const void* data,
                           std::size_t size) {
  // A short name of its own, so that a target whose name is as long as the file
  // system allows can still be written.
  std::string temp = (target.parent_path() / ".kelvadrin-XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("cannot create file", target);

  struct Cleanup {
    int fd;
    const std::string& path;
    bool done = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{fd, temp};

  const auto* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", target);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0666 & ~process_umask()) != 0) fail("cannot set file mode", target);
  cleanup.fd = -1;
  if (::close(fd) != 0) fail("cannot write file", target);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot replace file", target);
  cleanup.done = true;
}

}  // namespace kelvadrin::detail
