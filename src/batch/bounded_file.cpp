/*
 * Reads a whole file into a string while guarding against what may sit at the path. The file is
 * opened first, and type and size are then checked on the open descriptor rather than the path, so
 * the checks apply to the very file that is read. The size limit is enforced again during reading,
 * as the size reported at the start may no longer hold.
 */
#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelvadrin {

std::string read_bounded_file(const std::filesystem::path& file, std::size_t max_bytes, bool follow_link) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe; the type check
  // below then refuses it.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(file.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw std::filesystem::filesystem_error("cannot open file", file, std::error_code(error, std::generic_category()));
    }
    if (error == ELOOP) throw BoundedReadError("リンクです（通常のファイルではありません）");
    throw BoundedReadError(std::string("開けません: ") + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw BoundedReadError(std::string("開けません: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw BoundedReadError("フォルダーです");
  if (!S_ISREG(st.st_mode)) throw BoundedReadError("通常のファイルではありません（パイプやデバイスなど）");
  const std::string too_large = "大きすぎます（上限 " + std::to_string(max_bytes / (1024 * 1024)) + " MB）";
  // The extra byte in the buffer below lets a file of unchanged size reach end of file without
  // growing the buffer.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw BoundedReadError(too_large);
  // Read to the end, but never past the limit: the file may grow under us.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (text.size() > max_bytes) throw BoundedReadError(too_large);
      // Growth stops one byte past the limit: filling that byte proves the file too large.
      text.resize(std::min(max_bytes + 1, text.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw BoundedReadError(std::string("読み込めません: ") + std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) throw BoundedReadError(too_large);
  text.resize(have);
  return text;
}

}  // namespace kelvadrin
