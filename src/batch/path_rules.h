#pragma once
// Paths as the batch and the image list treat them: folded lexically, never
// through the disk, except where a rule says it looks at the disk.

#include <filesystem>
#include <optional>

namespace kelvadrin {

// Folds repeated separators and "." and ".." steps and drops a trailing
// separator; does not touch the disk or resolve links.
std::filesystem::path normalise_path(const std::filesystem::path& path);

// `path` relative to `base`, both made absolute against the working folder and
// normalised first, component by component, without resolving links.
std::filesystem::path relative_path(const std::filesystem::path& path, const std::filesystem::path& base);

// The relative path when `path` lies strictly below `base`; nothing otherwise.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base);

// Whether two folder texts name the same folder: the same text once absolute
// and normalised, or the same folder on disk (through a link, say).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// A folder of a run, resolved once: its text made absolute and normalised, and
// its real path on disk (links resolved) where that can be found. The rules of
// a run ask it about many paths without resolving the folder again.
class ResolvedFolder {
 public:
  ResolvedFolder() = default;
  explicit ResolvedFolder(std::filesystem::path given);

  const std::filesystem::path& given() const { return given_; }
  const std::filesystem::path& lexical() const { return lexical_; }
  // Empty when the folder (or what it would be) cannot be resolved.
  const std::filesystem::path& real() const { return real_; }

  // The relative path when `path` lies strictly below the folder by its text;
  // nothing otherwise. Does not touch the disk for an absolute `path`.
  std::optional<std::filesystem::path> below(const std::filesystem::path& path) const;
  // Whether `path` lies below the folder by its text, or on disk once the
  // links of both are resolved.
  bool holds(const std::filesystem::path& path) const;
  // Whether both name the same folder, by text or on disk.
  bool same_as(const ResolvedFolder& other) const;

 private:
  std::filesystem::path given_;
  std::filesystem::path lexical_;
  std::filesystem::path real_;
};

}  // namespace kelvadrin
