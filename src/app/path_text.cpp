/*
 * Converts paths to widget text and back through their native string, taken as UTF-8.
 */
#include "path_text.h"

namespace kelvadrin {

QString path_to_qstring(const std::filesystem::path& path) {
  return QString::fromStdString(path.native());
}

std::filesystem::path qstring_to_path(const QString& text) {
  return std::filesystem::path(text.toStdString());
}

}  // namespace kelvadrin
