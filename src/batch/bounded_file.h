#pragma once
// Reading a small file of the program's own (a record, a corrections file)
// that anybody may have replaced by something else: a folder, a pipe, a device
// that never ends, a huge file.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvadrin {

// Why a file could not be read, in Japanese (what() is the reason alone).
class BoundedReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of `file` when it is a regular file (a link to one is
// followed unless `follow_link` is false) of at most `max_bytes` bytes. Never
// blocks on a pipe or a device. Throws BoundedReadError otherwise, and
// std::filesystem::filesystem_error (ENOENT, ENOTDIR) when there is nothing
// there.
std::string read_bounded_file(const std::filesystem::path& file, std::size_t max_bytes, bool follow_link = true);

}  // namespace kelvadrin
