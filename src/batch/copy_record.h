#pragma once
// The record of the copies a batch wrote into an output folder. A file there
// is replaced only when the record holds it: a file the program did not write
// may be somebody's original photo.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvadrin {

class CopyRecord {
 public:
  // The record's file in the output folder; its name begins with "." so that no
  // scan lists it.
  static constexpr const char* file_name = ".kelvadrin-copies";
  // Every record begins with this line.
  static constexpr std::string_view heading_start = "# Kelvadrin:";
  // A record larger than this is not read (some ten million copies).
  static constexpr std::size_t max_bytes = 1024u * 1024 * 1024;

  // Reads the record of `out_dir`; none there is an empty record. Anything else
  // at its place that is not a record (a link, a folder, a file of other
  // content, one that cannot be read) holds nothing and makes the record
  // unusable: see unusable().
  explicit CopyRecord(std::filesystem::path out_dir);

  // Why the file at the record's place is no usable record, in Japanese.
  const std::optional<std::string>& unusable() const { return unusable_; }
  const std::filesystem::path& file() const { return file_; }

  // Whether a copy was written at `rel_path` (relative to the output folder).
  bool holds(const std::filesystem::path& rel_path) const;

  // Notes a copy that has just been written; the line goes to the file at once,
  // on a line of its own, so a run that ends half-way leaves a record of what
  // it wrote. False when the record could not be written; `reason` (if given)
  // then says why, in Japanese.
  bool add(const std::filesystem::path& rel_path, std::string* reason = nullptr);

  // The copies a record's text lists; nothing when the text is not a record.
  static std::optional<std::set<std::string>> parse(std::string_view text);

 private:
  std::filesystem::path file_;
  std::set<std::string> copies_;
  std::optional<std::string> unusable_;
};

}  // namespace kelvadrin
