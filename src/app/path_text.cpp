#include "path_text.h"

#include <string>

namespace kelvadrin {

QString path_to_qstring(const std::filesystem::path& path) {
  return QString::fromStdString(path.native());
}

std::filesystem::path qstring_to_path(const QString& text) {
  return std::filesystem::path(text.toStdString());
}

std::filesystem::path normalise_path(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::filesystem::path relative_path(const std::filesystem::path& path,
                                    const std::filesystem::path& base) {
  return normalise_path(std::filesystem::absolute(path))
      .lexically_relative(normalise_path(std::filesystem::absolute(base)));
}

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base) {
  const std::filesystem::path rel = relative_path(path, base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

}  // namespace kelvadrin
