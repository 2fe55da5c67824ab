/*
 * Keeps hand corrections per image, applies them to detected regions, and converts them to and
 * from a JSON file. Entries sit in a map under a normalised relative path, and lookups, edits and
 * removals build their key with the same function, so different spellings of a path meet in one
 * entry. Reading goes from bounded file to text to JSON to checked boxes, and a problem at any of
 * these stages surfaces as CorrectionsFileError, so no partly filled result reaches the caller.
 * Applying corrections changes neither the stored boxes nor the detected list.
 */
#include "corrections.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "bounded_file.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

constexpr const char* format_name = "kelvadrin-corrections";
constexpr int format_version = 1;
constexpr double exclusion_iou = 0.5;

// Overlap area divided by the area covered by both boxes together. Edges are computed in long long
// because x + w can exceed int. Two 10x10 boxes shifted by 3 pixels share 70 of 130, about 0.54,
// and match at the 0.5 threshold; shifted by 5 they share 50 of 150 and do not. When neither box
// has area the result is 0, which avoids dividing by zero.
double iou(const Box& a, const Box& b) {
  const long long x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
  const long long x2 = std::min(static_cast<long long>(a.x) + a.w, static_cast<long long>(b.x) + b.w);
  const long long y2 = std::min(static_cast<long long>(a.y) + a.h, static_cast<long long>(b.y) + b.h);
  const long long inter = std::max(0LL, x2 - x1) * std::max(0LL, y2 - y1);
  const long long uni = static_cast<long long>(a.w) * a.h + static_cast<long long>(b.w) * b.h - inter;
  return uni > 0 ? static_cast<double>(inter) / static_cast<double>(uni) : 0.0;
}

bool excluded_by_any(const Box& region, const ImageCorrections& c) {
  return std::any_of(c.excluded.begin(), c.excluded.end(), [&](const Box& e) { return matches_excluded(region, e); });
}

nlohmann::json boxes_json(const std::vector<Box>& boxes) {
  nlohmann::json list = nlohmann::json::array();
  for (const Box& b : boxes) list.push_back({b.x, b.y, b.w, b.h});
  return list;
}

// Being noreturn, it lets callers use it as a guard: code after a failed check is not reached.
[[noreturn]] void unusable(const fs::path& file, const std::string& why) {
  throw CorrectionsFileError("修正ファイルを使えません: " + file.string() + "\n" + why);
}

// Refuses the whole file at the first bad box instead of skipping it. A number written as 1.0 is
// refused too, since only JSON integers pass.
std::vector<Box> boxes_from(const nlohmann::json& list, const fs::path& file) {
  if (!list.is_array()) unusable(file, "領域の一覧がありません。");
  std::vector<Box> boxes;
  for (const auto& item : list) {
    if (!item.is_array() || item.size() != 4 || !std::all_of(item.begin(), item.end(), [](const auto& v) {
          return v.is_number_integer();
        })) {
      unusable(file, "領域は四つの整数 [x, y, 幅, 高さ] で書かれていなければなりません。");
    }
    const Box b{item[0].get<int>(), item[1].get<int>(), item[2].get<int>(), item[3].get<int>()};
    if (b.w < 1 || b.h < 1) unusable(file, "幅か高さが 1 より小さい領域があります。");
    boxes.push_back(b);
  }
  return boxes;
}

}  // namespace

// Both "sub/../a.jpg" and "a.jpg" give "a.jpg".
std::string corrections_key(const fs::path& rel_path) { return rel_path.lexically_normal().generic_string(); }

const ImageCorrections* Corrections::find(const fs::path& rel_path) const {
  const auto it = images_.find(corrections_key(rel_path));
  return it == images_.end() ? nullptr : &it->second;
}

// Looking up an image without an entry inserts an empty one, so a caller that may leave it empty
// should call tidy afterwards.
ImageCorrections& Corrections::edit(const fs::path& rel_path) { return images_[corrections_key(rel_path)]; }

void Corrections::tidy(const fs::path& rel_path) {
  const auto it = images_.find(corrections_key(rel_path));
  if (it != images_.end() && it->second.empty()) images_.erase(it);
}

void Corrections::erase(const fs::path& rel_path) { images_.erase(corrections_key(rel_path)); }

// Works per image, not per box: if both sides have an entry for "a.jpg", none of the other's boxes
// for it are taken, even when the entry here is empty.
void Corrections::add_missing(const Corrections& other) {
  images_.insert(other.images_.begin(), other.images_.end());  // keeps the entries already here
}

bool matches_excluded(const Box& region, const Box& excluded) { return iou(region, excluded) >= exclusion_iou; }

std::vector<Box> apply_corrections(const std::vector<Box>& detected, const ImageCorrections* corrections,
                                   const cv::Size& size) {
  if (corrections == nullptr) return detected;
  std::vector<Box> boxes;
  for (const Box& b : detected) {
    if (!excluded_by_any(b, *corrections)) boxes.push_back(b);
  }
  for (const Box& a : corrections->added) {
    // With an image 100 wide and high, an added box {-10, 5, 30, 20} becomes {0, 5, 20, 20}. The
    // exclusion test then compares this clipped box, not the one stored.
    const int x1 = std::max(0, a.x), y1 = std::max(0, a.y);
    const int x2 = static_cast<int>(std::min<long long>(size.width, static_cast<long long>(a.x) + a.w));
    const int y2 = static_cast<int>(std::min<long long>(size.height, static_cast<long long>(a.y) + a.h));
    if (x2 <= x1 || y2 <= y1) continue;
    const Box clipped{x1, y1, x2 - x1, y2 - y1};
    if (!excluded_by_any(clipped, *corrections)) boxes.push_back(clipped);
  }
  return boxes;
}

CorrectionsFile read_corrections(const fs::path& file) {
  std::string text;
  try {
    text = read_bounded_file(file, max_corrections_file_bytes);
  } catch (const BoundedReadError& e) {
    // A missing file is reported with the same exception type as an unreadable one, so callers
    // that treat absence as normal must check for it beforehand.
    unusable(file, e.what());
  } catch (const fs::filesystem_error&) {
    unusable(file, "ファイルを開けません。");
  }
  return parse_corrections(text, file);
}

CorrectionsFile parse_corrections(std::string_view text, const fs::path& file) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    unusable(file, "ファイルが壊れています（JSON として読めません）。");
  }
  // Any value of an unexpected type (a number where a text belongs) is a
  // damaged file, not a failure of the program.
  try {
    // The refusals thrown in this block are not JSON exceptions, so they pass the catch below with
    // their own message.
    if (!json.is_object() || !json.contains("format") || !json["format"].is_string() ||
      json["format"].get<std::string>() != format_name) {
      unusable(file, "Kelvadrin の修正ファイルではありません。");
    }
    if (!json.contains("version") || !json["version"].is_number_integer() || json["version"].get<int>() != format_version) {
      unusable(file, "この版では読めない修正ファイルです。");
    }
    if (!json.contains("input_folder") || !json["input_folder"].is_string() || !json.contains("images") ||
        !json["images"].is_array()) {
      unusable(file, "入力フォルダか画像の一覧がありません。");
    }
    CorrectionsFile result;
    result.input_folder = json["input_folder"].get<std::string>();
    for (const auto& image : json["images"]) {
      if (!image.is_object() || !image.contains("path") || !image["path"].is_string()) {
        unusable(file, "画像のパスがない項目があります。");
      }
      // Normalising first leaves any climbing ".." at the front, so testing the first component is
      // enough: "a/../../b" becomes "../b" and is refused.
      const fs::path rel = fs::path(image["path"].get<std::string>()).lexically_normal();
      if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
        unusable(file, "入力フォルダの外を指すパスがあります: " + image["path"].get<std::string>());
      }
      ImageCorrections& c = result.corrections.edit(rel);
      // A missing list counts as empty. If a path occurs twice, the later item replaces both lists
      // of the earlier one.
      c.added = boxes_from(image.value("added", nlohmann::json::array()), file);
      c.excluded = boxes_from(image.value("excluded", nlohmann::json::array()), file);
      result.corrections.tidy(rel);
    }
    return result;
  } catch (const nlohmann::json::exception&) {
    unusable(file, "ファイルが壊れています（値の種類が違う項目があります）。");
  }
}

void write_corrections(const fs::path& file, const Corrections& corrections, const fs::path& input_folder) {
  nlohmann::json images = nlohmann::json::array();
  // The map is ordered by key, so equal corrections are written in the same order whatever the
  // order of editing.
  for (const auto& [path, c] : corrections.images()) {
    images.push_back({{"path", path}, {"added", boxes_json(c.added)}, {"excluded", boxes_json(c.excluded)}});
  }
  const nlohmann::json json = {{"format", format_name},
                               {"version", format_version},
                               {"input_folder", input_folder.string()},
                               {"images", images}};
  const std::string text = json.dump(2) + "\n";
  detail::write_file_atomically(file, text.data(), text.size());
}

}  // namespace kelvadrin
