#pragma once
// Paths stay std::filesystem::path inside the program and become text only at
// the widgets. On Linux a path's text is its UTF-8 bytes; bytes that are no valid
// UTF-8 show as replacement characters and cannot come back from a widget.

#include <filesystem>

#include <QString>

#include "path_rules.h"

namespace kelvadrin {

QString path_to_qstring(const std::filesystem::path& path);
std::filesystem::path qstring_to_path(const QString& text);

}  // namespace kelvadrin
