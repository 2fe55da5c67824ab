#include "copy_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

std::string unescaped(const std::string& line) {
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

}  // namespace

CopyRecord::CopyRecord(fs::path out_dir) : file_(std::move(out_dir) / file_name) {
  std::ifstream in(file_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    copies_.insert(unescaped(line));
  }
}

bool CopyRecord::holds(const fs::path& rel_path) const { return copies_.count(rel_path.lexically_normal().native()) > 0; }

bool CopyRecord::add(const fs::path& rel_path) {
  const std::string key = rel_path.lexically_normal().native();
  if (!copies_.insert(key).second) return true;
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  std::string text;
  if (::lseek(fd, 0, SEEK_END) == 0) text = heading;
  text += escaped(key) + '\n';
  // One write, so lines of runs writing at once into one folder do not mix.
  const ssize_t n = ::write(fd, text.data(), text.size());
  const bool ok = n == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace kelvadrin
