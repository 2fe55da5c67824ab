#include "batch_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "copy_record.h"
#include "image_files.h"
#include "path_rules.h"
#include "region_effects.h"

namespace fs = std::filesystem;

namespace kelvadrin {
namespace {

const char* const same_folder_message =
    "保存先フォルダが入力フォルダと同じです。元の画像を上書きしないよう、別の保存先フォルダを指定してください。";

std::string listed_image_message(const fs::path& file) {
  return "保存先に処理対象の元画像があります。元の画像を上書きしないよう、処理を開始しません:\n" + file.native() +
         "\n\n別の保存先フォルダを指定してください。";
}

std::string foreign_file_message(const fs::path& file) {
  return "保存先に、このアプリが書き出したものではないファイルがあります。元の画像かもしれないため、処理を開始しません:\n" +
         file.native() + "\n\n別の保存先フォルダを指定するか、このファイルを移動してください。";
}

using FileId = std::pair<dev_t, ino_t>;

// Where each listed image is on disk, to know a copy's path that leads to one
// of them through links.
std::set<FileId> file_ids(const std::vector<fs::path>& images) {
  std::set<FileId> ids;
  for (const fs::path& image : images) {
    struct stat st {};
    if (::stat(image.c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
  }
  return ids;
}

std::string name_of(const ImageResult& r) { return (r.rel_path.empty() ? r.path : r.rel_path).native(); }

void add_kind(std::vector<std::string>& lines, const char* heading, const std::vector<ImageResult>& results,
              std::size_t names) {
  if (results.empty()) return;
  lines.push_back(std::string(heading) + ": " + std::to_string(results.size()) + "枚");
  for (std::size_t i = 0; i < results.size() && i < names; ++i) {
    std::string line = "  " + name_of(results[i]);
    if (!results[i].reason.empty()) line += "（" + results[i].reason + "）";
    lines.push_back(line);
  }
  if (results.size() > names) lines.push_back("  ほか " + std::to_string(results.size() - names) + "枚");
}

}  // namespace

std::vector<fs::path> without_earlier_copies(const std::vector<fs::path>& images, const fs::path& in_dir,
                                             const fs::path& out_dir, std::vector<fs::path>* earlier_copies) {
  // Copies of an earlier run lie where this run would write copies: inside an
  // output folder that is itself inside the input folder.
  if (!lies_below(out_dir, in_dir)) return images;
  std::error_code ec;
  const fs::path real_out = fs::weakly_canonical(out_dir, ec);
  std::vector<fs::path> originals;
  for (const fs::path& image : images) {
    bool copy = path_below(image, out_dir).has_value();
    if (!copy && !ec) {
      std::error_code image_ec;
      const fs::path real_image = fs::weakly_canonical(image, image_ec);
      copy = !image_ec && path_below(real_image, real_out).has_value();
    }
    if (!copy) {
      originals.push_back(image);
    } else if (earlier_copies != nullptr) {
      earlier_copies->push_back(image);
    }
  }
  return originals;
}

BatchPlan plan_batch(const fs::path& in_dir, const fs::path& out_dir, const std::vector<fs::path>& image_paths) {
  if (same_folder(in_dir, out_dir)) throw BatchRefused(same_folder_message);
  BatchPlan plan{in_dir, out_dir, {}, {}};
  plan.images = without_earlier_copies(image_paths, in_dir, out_dir, &plan.inside_output);

  // The originals are the images the run reads; those set aside inside the
  // output folder are judged like any other file there, by the record.
  const CopyRecord record(out_dir);
  std::set<std::string> listed;
  for (const fs::path& image : plan.images) listed.insert(normalise_path(fs::absolute(image)).native());
  std::set<FileId> listed_ids;
  bool ids_known = false;
  for (const fs::path& image : plan.images) {
    const auto rel = path_below(image, in_dir);
    if (!rel) continue;
    const fs::path save_path = out_dir / *rel;
    struct stat st {};
    if (::stat(save_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;  // nothing to overwrite
    if (!ids_known) {
      listed_ids = file_ids(plan.images);
      ids_known = true;
    }
    if (listed.count(normalise_path(fs::absolute(save_path)).native()) > 0 ||
        listed_ids.count({st.st_dev, st.st_ino}) > 0) {
      throw BatchRefused(listed_image_message(save_path));
    }
    if (!record.holds(*rel)) throw BatchRefused(foreign_file_message(save_path));
  }
  return plan;
}

BatchSummary run_batch(const BatchPlan& plan, const ProcessingSettings& s, BatchListener& listener,
                       const BatchOptions& options) {
  BatchSummary summary;
  summary.total = static_cast<int>(plan.images.size());
  FaceDetector detector(s.conf_val, s.min_face_size);
  CopyRecord record(plan.out_dir);
  ImageReader reader;
  int idx = 0;
  for (const fs::path& path : plan.images) {
    ++idx;
    if (listener.stop_requested()) {
      summary.stopped = true;
      break;
    }
    listener.image_starting(idx, path);
    ImageResult result;
    result.index = idx;
    result.path = path;
    // Copies go only inside the output folder: an image outside the input
    // folder (its field was edited after the scan) gets none.
    if (const auto rel_path = path_below(path, plan.in_dir)) {
      result.rel_path = *rel_path;
      cv::Mat img = reader.read(path, &result.reason);
      if (!img.empty()) {
        result.boxes = detector.detect(img, s.target_m, s.eye_w_factor, s.eye_h_factor);
        if (options.corrections != nullptr) {
          result.boxes = apply_corrections(result.boxes, options.corrections->find(*rel_path), img.size());
        }
        for (const Box& box : result.boxes) {
          process_roi(img, box.x, box.y, box.w, box.h, s.effect_val, s.effect_m);
        }
        if (options.dry_run) {
          result.outcome = ImageOutcome::detected;
        } else {
          const fs::path save_path = plan.out_dir / *rel_path;
          fs::create_directories(save_path.parent_path());
          if (imwrite_unicode(save_path, img, &result.reason)) {
            record.add(*rel_path);
            result.outcome = ImageOutcome::written;
          } else {
            result.outcome = ImageOutcome::unwritable;
          }
        }
      }
    } else {
      result.outcome = ImageOutcome::outside;
      result.reason = "入力フォルダの外にあります";
    }
    switch (result.outcome) {
      case ImageOutcome::written:
        ++summary.written;
        break;
      case ImageOutcome::unreadable:
        summary.unreadable.push_back(result);
        break;
      case ImageOutcome::unwritable:
        summary.unwritable.push_back(result);
        break;
      case ImageOutcome::outside:
        summary.outside.push_back(result);
        break;
      case ImageOutcome::detected:
        break;
    }
    summary.handled = idx;
    listener.image_done(result, summary.total);
  }
  detector.close();
  return summary;
}

std::vector<std::string> summary_lines(const BatchSummary& summary, std::size_t names_per_kind) {
  std::vector<std::string> lines;
  lines.push_back("保存した画像: " + std::to_string(summary.written) + "枚");
  add_kind(lines, "読み込めなかった画像", summary.unreadable, names_per_kind);
  add_kind(lines, "書き込めなかった画像", summary.unwritable, names_per_kind);
  add_kind(lines, "入力フォルダの外にあるため処理しなかった画像", summary.outside, names_per_kind);
  return lines;
}

}  // namespace kelvadrin
