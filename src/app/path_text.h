#pragma once
// Paths stay std::filesystem::path inside the program and become text only at
// the widgets. On Linux a path's text is its UTF-8 bytes; bytes that are no valid
// UTF-8 show as replacement characters and cannot come back from a widget.

#include <filesystem>
#include <optional>

#include <QString>

namespace kelvadrin {

QString path_to_qstring(const std::filesystem::path& path);
std::filesystem::path qstring_to_path(const QString& text);

// Folds repeated separators and "." and ".." steps and drops a trailing
// separator; does not touch the disk or resolve links.
std::filesystem::path normalise_path(const std::filesystem::path& path);

// `path` relative to `base`, both made absolute against the working folder and
// normalised first, component by component, without resolving links.
std::filesystem::path relative_path(const std::filesystem::path& path,
                                    const std::filesystem::path& base);

// The relative path when `path` lies strictly below `base`; nothing otherwise.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base);

}  // namespace kelvadrin
