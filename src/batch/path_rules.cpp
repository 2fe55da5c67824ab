/*
 * Compares paths by their text and, where links matter, by what is on disk. Everything rests on
 * normalise_path: two paths are made absolute and normalised before one is taken relative to the
 * other, and a result that is empty, "." or starts with ".." means not below. ResolvedFolder keeps
 * the prepared forms of one folder for repeated questions.
 */
#include "path_rules.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace kelvadrin {

fs::path normalise_path(const fs::path& path) {
  // lexically_normal turns a//b/../c/ into a/c/, keeping the last separator; the loop removes it,
  // but leaves a lone "/" as the root.
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

fs::path relative_path(const fs::path& path, const fs::path& base) {
  return normalise_path(fs::absolute(path)).lexically_relative(normalise_path(fs::absolute(base)));
}

std::optional<fs::path> path_below(const fs::path& path, const fs::path& base) {
  const fs::path rel = relative_path(path, base);
  // "." is the base itself. Comparing the whole first component lets a file named "..a" count as
  // below, which a test of the first two characters would not.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  if (normalise_path(fs::absolute(a)) == normalise_path(fs::absolute(b))) return true;
  std::error_code ec;
  // The error_code form gives false instead of throwing when the paths cannot be compared.
  return fs::equivalent(a, b, ec);
}

// lexical_ is built from given_, so given_ must stay declared before it. weakly_canonical also
// accepts a path whose last parts do not exist yet.
ResolvedFolder::ResolvedFolder(fs::path given) : given_(std::move(given)), lexical_(normalise_path(fs::absolute(given_))) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(lexical_, ec);
  if (!ec) real_ = normalise_path(real);
}

std::optional<fs::path> ResolvedFolder::below(const fs::path& path) const {
  const fs::path rel = normalise_path(path.is_absolute() ? path : fs::absolute(path)).lexically_relative(lexical_);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

bool ResolvedFolder::holds(const fs::path& path) const {
  // The text decides first, so the disk is read only for a path that does not lie below by name.
  if (below(path)) return true;
  if (real_.empty()) return false;
  std::error_code ec;
  const fs::path real_path = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path rel = normalise_path(real_path).lexically_relative(real_);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

bool ResolvedFolder::same_as(const ResolvedFolder& other) const {
  if (lexical_ == other.lexical_) return true;
  std::error_code ec;
  return fs::equivalent(lexical_, other.lexical_, ec);
}

}  // namespace kelvadrin
