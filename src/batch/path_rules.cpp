#include "path_rules.h"

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace kelvadrin {

fs::path normalise_path(const fs::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

fs::path relative_path(const fs::path& path, const fs::path& base) {
  return normalise_path(fs::absolute(path)).lexically_relative(normalise_path(fs::absolute(base)));
}

std::optional<fs::path> path_below(const fs::path& path, const fs::path& base) {
  const fs::path rel = relative_path(path, base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  if (normalise_path(fs::absolute(a)) == normalise_path(fs::absolute(b))) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

bool lies_below(const fs::path& path, const fs::path& folder) {
  if (path_below(path, folder)) return true;
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path real_path = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return path_below(real_path, real_folder).has_value();
}

}  // namespace kelvadrin
