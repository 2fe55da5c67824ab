#pragma once
// The record of the copies a batch wrote into an output folder. A file there
// is replaced only when the record holds it: a file the program did not write
// may be somebody's original photo.

#include <filesystem>
#include <set>
#include <string>

namespace kelvadrin {

class CopyRecord {
 public:
  // The record's file in the output folder; its name begins with "." so that no
  // scan lists it.
  static constexpr const char* file_name = ".kelvadrin-copies";

  // Reads the record of `out_dir`; none there is an empty record. A record that
  // cannot be read counts as empty, so that nothing counts as a copy.
  explicit CopyRecord(std::filesystem::path out_dir);

  // Whether a copy was written at `rel_path` (relative to the output folder).
  bool holds(const std::filesystem::path& rel_path) const;

  // Notes a copy that has just been written; the line goes to the file at once,
  // so a run that ends half-way leaves a record of what it wrote. False when the
  // record could not be written.
  bool add(const std::filesystem::path& rel_path);

 private:
  std::filesystem::path file_;
  std::set<std::string> copies_;
};

}  // namespace kelvadrin
