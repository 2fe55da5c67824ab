#pragma once
// Internal to the imaging core: replacing a file's whole content in one step.

#include <cstddef>
#include <filesystem>

namespace kelvadrin::detail {

// Writes the bytes to a temporary file in the target's folder and renames it
// over `target`, so readers see either the old file or the whole new one, never
// a truncated one. The new file gets the mode a plain create would give it.
// Throws std::filesystem::filesystem_error; leaves no temporary file behind.
void write_file_atomically(const std::filesystem::path& target, const void* data,
                           std::size_t size);

}  // namespace kelvadrin::detail
