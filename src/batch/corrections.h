#pragma once
// Corrections by hand: for an image, regions to hide that the detector missed,
// and detected regions to leave visible. Data only; the window draws and edits
// them, the batch applies them.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "face_detector.h"

namespace kelvadrin {

struct ImageCorrections {
  std::vector<Box> added;     // hidden as well, in image pixels
  std::vector<Box> excluded;  // boxes left visible: any region overlapping one by IoU >= 0.5
  bool empty() const { return added.empty() && excluded.empty(); }
  bool operator==(const ImageCorrections&) const = default;
};

// The corrections of the images of one input folder, keyed by each image's
// path relative to it ("a.jpg", "sub/b.png").
class Corrections {
 public:
  // Nothing when the image has none.
  const ImageCorrections* find(const std::filesystem::path& rel_path) const;
  // The image's corrections, made empty when it has none yet.
  ImageCorrections& edit(const std::filesystem::path& rel_path);
  // Drops the image's entry once it holds nothing.
  void tidy(const std::filesystem::path& rel_path);
  void erase(const std::filesystem::path& rel_path);
  // Takes the entries of the images that `other` corrects and this does not.
  void add_missing(const Corrections& other);
  bool empty() const { return images_.empty(); }
  const std::map<std::string, ImageCorrections>& images() const { return images_; }
  bool operator==(const Corrections&) const = default;

 private:
  std::map<std::string, ImageCorrections> images_;
};

// The key of an image: its relative path as text, "/" between folders.
std::string corrections_key(const std::filesystem::path& rel_path);

// Whether a region counts as the excluded box `excluded`.
bool matches_excluded(const Box& region, const Box& excluded);

// The regions to hide in an image of `size`: the detected ones, less those that
// an excluded box matches, in their order; then the added ones, clipped to the
// image (those left without area dropped), less those an excluded box matches.
// Without corrections, the detected regions unchanged.
std::vector<Box> apply_corrections(const std::vector<Box>& detected, const ImageCorrections* corrections,
                                   const cv::Size& size);

// The file in an output folder that keeps the corrections of its input folder.
inline constexpr const char* corrections_file_name = "kelvadrin-corrections.json";

// A corrections file that cannot be used; the message says why, in Japanese.
class CorrectionsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CorrectionsFile {
  std::filesystem::path input_folder;  // as the file names it
  Corrections corrections;
};

// The largest corrections file read: an image with ten corrected regions takes
// about 300 bytes, so this holds some 100,000 corrected images.
inline constexpr std::size_t max_corrections_file_bytes = 32u * 1024 * 1024;

// Reads a corrections file. Throws CorrectionsFileError when it cannot be read,
// is not a regular file (a folder, a pipe, a device), is larger than
// max_corrections_file_bytes, is no JSON, is not a Kelvadrin corrections file
// or holds anything malformed (a box without four whole numbers, a width or
// height below 1, a path that climbs out of the folder).
CorrectionsFile read_corrections(const std::filesystem::path& file);
// The same for a file's text; `file` only names it in messages.
CorrectionsFile parse_corrections(std::string_view text, const std::filesystem::path& file);

// Writes the corrections, replacing the file in one step. Throws
// std::filesystem::filesystem_error.
void write_corrections(const std::filesystem::path& file, const Corrections& corrections,
                       const std::filesystem::path& input_folder);

}  // namespace kelvadrin
