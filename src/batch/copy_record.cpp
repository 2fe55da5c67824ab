#include "copy_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bounded_file.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

constexpr const char* heading =
    "# Kelvadrin: copies written into this folder, one per line. A file here is replaced only when it is listed.\n";

// One path per line: backslashes and line breaks in a name are escaped, and a
// leading "#", which would make the line a comment.
std::string escaped(const std::string& text) {
  std::string out;
  if (!text.empty() && text.front() == '#') out += '\\';
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescaped(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out += line[i + 1] == 'n' ? '\n' : line[i + 1];
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

void set(std::string* out, const std::string& text) {
  if (out != nullptr) *out = text;
}

}  // namespace

std::optional<std::set<std::string>> CopyRecord::parse(std::string_view text) {
  std::set<std::string> copies;
  if (text.empty()) return copies;
  // A record is text that this program began: its heading, no NUL byte.
  if (text.substr(0, heading_start.size()) != heading_start || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    copies.insert(unescaped(line));
  }
  return copies;
}

CopyRecord::CopyRecord(fs::path out_dir) : file_(std::move(out_dir) / file_name) {
  try {
    auto copies = parse(read_bounded_file(file_, max_bytes, /*follow_link=*/false));
    if (copies) {
      copies_ = std::move(*copies);
    } else {
      unusable_ = "このアプリの記録ではありません";
    }
  } catch (const BoundedReadError& e) {
    unusable_ = e.what();
  } catch (const fs::filesystem_error& e) {
    // Nothing there (also no folder above it yet): an empty record.
    if (e.code() != std::errc::no_such_file_or_directory && e.code() != std::errc::not_a_directory) {
      unusable_ = "開けません: " + e.code().message();
    }
  }
}

bool CopyRecord::holds(const fs::path& rel_path) const { return copies_.count(rel_path.lexically_normal().native()) > 0; }

bool CopyRecord::add(const fs::path& rel_path, std::string* reason) {
  set(reason, {});
  if (unusable_) {
    set(reason, "コピーの記録 " + file_.string() + " を使えません（" + *unusable_ + "）");
    return false;
  }
  const std::string key = rel_path.lexically_normal().native();
  if (copies_.count(key) > 0) return true;
  const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    set(reason, "コピーの記録 " + file_.string() + " に書き込めません（" + std::strerror(errno) + "）");
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    set(reason, "コピーの記録 " + file_.string() + " が通常のファイルではありません");
    return false;
  }
  if (st.st_size == 0) {
    text = heading;
  } else {
    // Whatever the file ended with, the entry starts a line of its own.
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n";
  }
  text += escaped(key) + '\n';
  // One write, so lines of runs writing at once into one folder do not mix.
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int write_error = n < 0 ? errno : ENOSPC;
  closer.fd = -1;
  const bool closed = ::close(fd) == 0;
  if (n != static_cast<ssize_t>(text.size()) || !closed) {
    set(reason, "コピーの記録 " + file_.string() + " に書き込めません（" + std::strerror(write_error) + "）");
    return false;
  }
  copies_.insert(key);
  return true;
}

}  // namespace kelvadrin
