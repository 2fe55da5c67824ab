#pragma once
// Internal to the imaging core: replacing a file's whole content in one step.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvadrin::detail {

// Writes the bytes to a temporary file in the target's folder and renames it
// over `target`, so readers see either the old file or the whole new one, never
// a truncated one. The new file gets the mode a plain create would give it.
// Throws std::filesystem::filesystem_error; leaves no temporary file behind.
void write_file_atomically(const std::filesystem::path& target, const void* data,
                           std::size_t size);

// The same into the folder open as `dir_fd` under `name` (one path component).
// A link at `name` is replaced, never followed. `shown` names the target in
// errors. Where the file system allows, the temporary file has no name until
// its bytes are all written, so a process killed half-way leaves nothing.
void write_file_atomically_at(int dir_fd, const std::string& name, const void* data, std::size_t size,
                              const std::filesystem::path& shown);

// Whether `name` is the name of one of these temporary files.
bool is_temporary_file_name(std::string_view name);

// Removes temporary files below `folder` (never through links) that a writer
// left behind: those no running writer holds. Returns how many it removed.
int remove_abandoned_temporary_files(const std::filesystem::path& folder);

// Async-signal-safe: removes the named temporary files being written at this
// moment, for a process that is about to end at once.
void remove_temporary_files_in_progress();

}  // namespace kelvadrin::detail
