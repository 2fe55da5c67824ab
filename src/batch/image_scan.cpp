#include "image_scan.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "image_files.h"
#include "path_rules.h"
#include "video_copy.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

// Photos (HEIC and AVIF read through libheif); videos are named by is_video_name.
constexpr std::array<std::string_view, 9> supported_exts = {".jpg", ".jpeg", ".png", ".bmp", ".webp",
                                                            ".heic", ".heif", ".hif", ".avif"};

// The last component of an entry's path, without making a new path.
std::string_view file_name(const fs::directory_entry& entry) {
  const std::string& text = entry.path().native();
  return std::string_view(text).substr(text.rfind('/') + 1);
}

// Every entry of the folder itself that passes the name test and is a regular
// file once links are followed. Throws when the folder cannot be listed.
std::vector<fs::path> list_flat(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!passes_name_test(file_name(entry))) continue;
    std::error_code ec;
    if (entry.is_regular_file(ec)) found.push_back(entry.path());
  }
  return found;
}

// The folder and every folder below it, hidden ones included, never through a
// link to a folder. Folders that cannot be listed yield nothing.
std::vector<fs::path> list_tree(const fs::path& folder) {
  std::vector<fs::path> found;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      std::error_code status_ec;
      if (entry.is_directory(status_ec)) {
        if (!entry.is_symlink(status_ec)) pending.push_back(entry.path());
        continue;
      }
      // A pipe or a device named like a photo would hold the batch for ever.
      if (passes_name_test(file_name(entry)) && entry.is_regular_file(status_ec)) found.push_back(entry.path());
    }
  }
  return found;
}

}  // namespace

bool passes_name_test(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (is_video_name(name)) return true;
  return ends_with_one_of(name, supported_exts);
}

std::vector<fs::path> scan_images(const fs::path& folder, bool include_subfolders) {
  // Listing below the normalised folder gives normalised paths: the names
  // joined to it are never "." or ".." and hold no separator.
  const fs::path listed_folder = normalise_path(folder);
  std::vector<fs::path> found = include_subfolders ? list_tree(listed_folder) : list_flat(listed_folder);
  if (listed_folder == ".") {
    for (fs::path& path : found) path = normalise_path(path);  // "./a.jpg"
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
              found.end());
  return found;
}

std::vector<std::string> display_names(const std::vector<fs::path>& images, const fs::path& folder) {
  // Every listed path lies below the listed folder, so its name relative to
  // the folder is the rest of its text.
  const std::string folder_text = normalise_path(folder).native();
  const std::size_t prefix = folder_text == "." ? 0 : folder_text == "/" ? 1 : folder_text.size() + 1;
  std::vector<std::string> names;
  names.reserve(images.size());
  for (const fs::path& path : images) {
    names.push_back(path.native().size() > prefix ? path.native().substr(prefix) : path.native());
  }
  return names;
}

}  // namespace kelvadrin
