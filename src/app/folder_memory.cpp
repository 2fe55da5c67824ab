/*
 * Keeps one folder per kind as text in an INI file. Reading and writing each open the settings
 * afresh and share the path from folder_memory_file() and the key from key_of(). What is written
 * is absolute and normalised, so a later read can climb its parents.
 */
#include "folder_memory.h"

#include <system_error>

#include <QSettings>
#include <QStandardPaths>

#include "path_text.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

QString key_of(FolderKind kind) {
  switch (kind) {
    case FolderKind::input:
      return "folders/input";
    case FolderKind::output:
      return "folders/output";
    case FolderKind::sample:
      return "folders/sample";
  }
  return {};
}

}  // namespace

fs::path folder_memory_file() {
  // Read afresh each time: it follows HOME and XDG_CONFIG_HOME as they are now.
  const fs::path config = qstring_to_path(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
  return config / "kelvadrin" / "kelvadrin.conf";
}

QString last_folder(FolderKind kind) {
  const QSettings settings(path_to_qstring(folder_memory_file()), QSettings::IniFormat);
  const QString kept = settings.value(key_of(kind)).toString();
  if (kept.isEmpty()) return {};
  std::error_code ec;
  // With /photos/a/b kept and only /photos left, this tries b, then a, and returns /photos. A
  // folder that cannot be queried counts as missing.
  for (fs::path folder = qstring_to_path(kept); !folder.empty(); folder = folder.parent_path()) {
    if (fs::is_directory(folder, ec)) return path_to_qstring(folder);
    // The root is its own parent and never becomes empty, so without this the loop would not end.
    if (folder == folder.parent_path()) break;
  }
  return {};
}

void remember_folder(FolderKind kind, const fs::path& folder) {
  const fs::path file = folder_memory_file();
  std::error_code ec;
  if (!fs::exists(file.parent_path(), ec)) {
    fs::create_directories(file.parent_path(), ec);
    // Which folders someone's photos are in is nobody else's business.
    if (!ec) fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  QSettings settings(path_to_qstring(file), QSettings::IniFormat);
  const fs::path absolute = fs::absolute(folder, ec);
  // The folder kept before stays in place.
  if (ec) return;
  settings.setValue(key_of(kind), path_to_qstring(normalise_path(absolute)));
}

}  // namespace kelvadrin
