#pragma once
// The folders the person last chose in the window's dialogs, kept for the user
// with Qt's settings (kelvadrin/kelvadrin.conf in ~/.config, or in
// $XDG_CONFIG_HOME), so that a dialog opens where the photos were last time.
// Only the dialogs use them: the window's fields still start empty.
// UI thread only; a settings file that cannot be written costs nothing more
// than dialogs that open elsewhere next time.

#include <filesystem>

#include <QString>

namespace kelvadrin {

enum class FolderKind { input, output, sample };

// Where the dialog for `kind` starts: the folder kept for it, or the nearest
// folder above it that still exists; empty when none is kept.
QString last_folder(FolderKind kind);

void remember_folder(FolderKind kind, const std::filesystem::path& folder);

// The settings file, for the curious.
std::filesystem::path folder_memory_file();

}  // namespace kelvadrin
