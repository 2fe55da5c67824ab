#pragma once
// The list of images a batch works on: the image files of a folder, or of its
// whole tree, in one fixed order. The window and the command line list the same
// way, so the same folder gives the same list.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvadrin {

// A file name that does not begin with "." and ends in .jpg, .jpeg, .png, .bmp,
// .webp, .heic, .heif, .hif or .avif, or a video's .mp4, .mov, .m4v, .mkv,
// .webm or .avi, in any letter case.
bool passes_name_test(std::string_view name);

// The image files of `folder` (its tree when `include_subfolders`), regular
// files only once links are followed, never through a link to a folder;
// folders whose names begin with "." are entered. Normalised, without
// duplicates, sorted by code point (the byte order of their UTF-8 text).
// Without subfolders, a folder that cannot be listed throws
// std::filesystem::filesystem_error; in the tree walk it yields nothing.
std::vector<std::filesystem::path> scan_images(const std::filesystem::path& folder, bool include_subfolders);

// The name of each listed image relative to the folder it was listed from, in
// the same order (a.jpg, sub/b.png).
std::vector<std::string> display_names(const std::vector<std::filesystem::path>& images,
                                       const std::filesystem::path& folder);

}  // namespace kelvadrin
