#pragma once
// Internal to the imaging core: replacing a file's whole content in one step.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelvadrin::detail {

// Writes the bytes to a temporary file in the target's folder and renames it
// over `target`, so readers see either the old file or the whole new one, never
// a truncated one. The new file gets the mode a plain create would give it.
// Throws std::filesystem::filesystem_error; leaves no temporary file behind.
void write_file_atomically(const std::filesystem::path& target, const void* data,
                           std::size_t size);

// The same into the folder open as `dir_fd` under `name` (one path component).
// A link at `name` is replaced, never followed. `shown` names the target in
// errors. Where the file system allows, the temporary file has no name until
// its bytes are all written, so a process killed half-way leaves nothing.
void write_file_atomically_at(int dir_fd, const std::string& name, const void* data, std::size_t size,
                              const std::filesystem::path& shown);

// A file written piece by piece (a muxer also seeks back to fill in sizes)
// under a temporary name in the target's folder, locked and known to the
// signal handler like the others, and renamed over the target only by keep().
// Dropped with its temporary file when not kept.
class StreamedFile {
 public:
  // In the folder open as `dir_fd` (the object keeps its own descriptor of
  // it), for the file `name`; `shown` names the target in errors. Throws
  // std::filesystem::filesystem_error.
  StreamedFile(int dir_fd, const std::string& name, const std::filesystem::path& shown);
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  // Open for reading and writing, at its start when made.
  int fd() const;
  // Gives the file its name, replacing what is there in one step. Throws
  // std::filesystem::filesystem_error.
  void keep();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `name` is the name of one of these temporary files.
bool is_temporary_file_name(std::string_view name);

// Removes temporary files below `folder` (never through links) that a writer
// left behind: those no running writer holds. Returns how many it removed.
int remove_abandoned_temporary_files(const std::filesystem::path& folder);

// Async-signal-safe: removes the named temporary files being written at this
// moment, for a process that is about to end at once.
void remove_temporary_files_in_progress();

}  // namespace kelvadrin::detail
