#pragma once
// Where a run writes: only into real folders below its output folder. A link
// inside the output folder (made before the run or during it) could lead a
// copy anywhere, over somebody's original among them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "atomic_file.h"

namespace kelvadrin {

// A run that must not start, or go on; the message says why, in Japanese,
// naming the first file or folder concerned.
class BatchRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first folder on the way from `out_dir` to the copy at `rel_path` that
// is a link; nothing when every one of them is a real folder, something else
// (the run then fails to make the folder) or does not exist yet. `checked` keeps folders found good, so
// that images of one folder cost one look. Touches nothing.
std::optional<std::filesystem::path> bad_folder_on_copy_path(const std::filesystem::path& out_dir,
                                                             const std::filesystem::path& rel_path,
                                                             std::set<std::filesystem::path>& checked);

// The message of a run refused for such a link.
std::string link_in_output_message(const std::filesystem::path& folder, bool during_run);

// The output folder of a run, open for the run's life. The folder itself may
// be reached through a link, as the user named it; below it nothing is.
class OutputFolder {
 public:
  // Throws std::filesystem::filesystem_error when it cannot be opened.
  explicit OutputFolder(const std::filesystem::path& out_dir);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Writes `bytes` as the file at `rel_path` below the folder, replacing what
  // is there in one step. Makes missing folders on the way and opens each
  // without following a link. False when the file cannot be written, with the
  // reason in Japanese and the line "imwrite error: ..." on standard output.
  // Throws BatchRefused when a folder on the way is a link, and
  // std::filesystem::filesystem_error when a folder cannot be made.
  bool write(const std::filesystem::path& rel_path, const void* bytes, std::size_t size, std::string& reason);

  // A file at `rel_path` to be written piece by piece, as a video's copy is,
  // and given its name by keep() once whole; the same folders, checks and
  // errors as write(). Null, with the reason, when it cannot be made.
  std::unique_ptr<detail::StreamedFile> start(const std::filesystem::path& rel_path, std::string& reason);
  // False, with the reason, when the finished file cannot take its name.
  bool keep(detail::StreamedFile& file, std::string& reason);

  // Removes the folders this object made on the way to `rel_path` that are
  // empty now (a copy that failed leaves no folder behind), deepest first.
  void remove_folders_left_empty(const std::filesystem::path& rel_path);

  const std::filesystem::path& path() const { return path_; }

 private:
  // The folder that holds the copy at `rel_path`, made where missing; its descriptor.
  int open_folder_of(const std::filesystem::path& rel_path);
  // The folder `rel_folder` below this one, never through a link; -1 when it cannot be opened.
  int open_below(const std::filesystem::path& rel_folder) const;
  std::filesystem::path path_;
  int fd_ = -1;
  std::set<std::filesystem::path> made_;  // folders this object made, below it
};

}  // namespace kelvadrin
