#include "batch_job.h"

#include "video_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "atomic_file.h"
#include "copy_record.h"
#include "image_files.h"
#include "path_rules.h"
#include "photo_copy.h"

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
  // stat() follows links, so a link and its target give the same device and inode pair. An image
  // that cannot be examined is left out.
  std::set<FileId> ids;
  for (const fs::path& image : images) {
    struct stat st {};
    if (::stat(image.c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
  }
  return ids;
}

// What went wrong while an item was handled, in Japanese, for its result.
std::string failure_reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "メモリが足りないため処理できませんでした";
  } catch (const std::exception& e) {
    std::string what = e.what();
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    return "処理中にエラーが発生しました（" + what + "）";
  } catch (...) {
    return "処理中にエラーが発生しました";
  }
}

// An image outside the input folder has no relative path, so its full path stands in.
std::string name_of(const ImageResult& r) { return (r.rel_path.empty() ? r.path : r.rel_path).native(); }

// `heading` names photos (画像); with videos in the run, the kind is named
// "ファイル" and photos and videos are counted apart.
void add_kind(std::vector<std::string>& lines, const std::string& heading, const std::vector<ImageResult>& results,
              std::size_t names, bool with_videos) {
  if (results.empty()) return;
  if (with_videos) {
    const auto videos = static_cast<int>(std::count_if(results.begin(), results.end(), [](const ImageResult& r) { return r.video; }));
    std::string files = heading;
    if (const std::size_t at = files.find("画像"); at != std::string::npos) files.replace(at, std::string("画像").size(), "ファイル");
    lines.push_back(files + ": " + photo_video_counts(static_cast<int>(results.size()) - videos, videos));
  } else {
    lines.push_back(heading + ": " + std::to_string(results.size()) + "枚");
  }
  for (std::size_t i = 0; i < results.size() && i < names; ++i) {
    std::string line = "  " + name_of(results[i]);
    if (!results[i].reason.empty()) line += "（" + results[i].reason + "）";
    lines.push_back(line);
  }
  if (results.size() > names) {
    lines.push_back("  ほか " + std::to_string(results.size() - names) + (with_videos ? " 件" : "枚"));
  }
}

}  // namespace

namespace {

std::vector<fs::path> originals_of(const std::vector<fs::path>& images, const ResolvedFolder& in,
                                   const ResolvedFolder& out, std::vector<fs::path>* earlier_copies) {
  // Copies of an earlier run lie where this run would write copies: inside an
  // output folder that is itself inside the input folder.
  if (!in.holds(out.lexical())) return images;
  std::vector<fs::path> originals;
  for (const fs::path& image : images) {
    if (!out.holds(image)) {
      originals.push_back(image);
    } else if (earlier_copies != nullptr) {
      earlier_copies->push_back(image);
    }
  }
  return originals;
}

std::string unusable_record_message(const CopyRecord& record) {
  return "保存先フォルダのコピーの記録を読めません（" + record.unusable().value_or("") + "）:\n" +
         record.file().native() +
         "\n\nこのアプリが以前に書き出したコピーを見分けられないため、処理を開始しません。"
         "別の保存先フォルダを指定するか、このファイルを移動してください。";
}

}  // namespace

std::vector<fs::path> without_earlier_copies(const std::vector<fs::path>& images, const fs::path& in_dir,
                                             const fs::path& out_dir, std::vector<fs::path>* earlier_copies) {
  return originals_of(images, ResolvedFolder(in_dir), ResolvedFolder(out_dir), earlier_copies);
}

BatchPlan plan_batch(const fs::path& in_dir, const fs::path& out_dir, const std::vector<fs::path>& image_paths) {
  BatchPlan plan{in_dir, out_dir, ResolvedFolder(in_dir), ResolvedFolder(out_dir), {}, {}};
  if (plan.in.same_as(plan.out)) throw BatchRefused(same_folder_message);
  plan.images = originals_of(image_paths, plan.in, plan.out, &plan.inside_output);

  // Without a readable record, earlier copies cannot be told from other files, so the plan is
  // refused even if no copy's path is occupied yet.
  const CopyRecord record(out_dir);
  if (record.unusable()) throw BatchRefused(unusable_record_message(record));
  // The originals are the images the run reads; those set aside inside the
  // output folder are judged like any other file there, by the record.
  std::set<std::string> listed;
  // These paths and the save path below are both made absolute and normalised, so different
  // spellings of one path compare equal.
  for (const fs::path& image : plan.images) listed.insert(normalise_path(fs::absolute(image)).native());
  std::set<FileId> listed_ids;
  bool ids_known = false;
  std::set<fs::path> good_folders;
  for (const fs::path& image : plan.images) {
    const auto rel = plan.in.below(image);
    if (!rel) continue;
    // A link inside the output folder would take the copy somewhere else.
    if (const auto link = bad_folder_on_copy_path(out_dir, *rel, good_folders)) {
      throw BatchRefused(link_in_output_message(*link, false));
    }
    const fs::path save_path = out_dir / *rel;
    struct stat st {};
    // lstat() looks at a link itself, so a link whose target is gone still counts as something in
    // the way.
    if (::lstat(save_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;  // nothing to overwrite
    // The ids cost one stat() per image, so they are gathered only when the first occupied path
    // turns up; an empty output folder never needs them.
    if (!ids_known) {
      listed_ids = file_ids(plan.images);
      ids_known = true;
    }
    struct stat target {};
    // Comparing paths as text would miss a save path that is a link, or a second hard link, to one
    // of the originals. Device and inode reveal both.
    const bool leads_to_listed = ::stat(save_path.c_str(), &target) == 0 && listed_ids.count({target.st_dev, target.st_ino}) > 0;
    if (listed.count(normalise_path(fs::absolute(save_path)).native()) > 0 || leads_to_listed) {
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
  std::optional<OutputFolder> output;
  std::optional<CopyRecord> record;
  if (!options.dry_run) {
    // What a run killed mid-write left; files a running writer holds stay.
    detail::remove_abandoned_temporary_files(plan.out_dir);
    output.emplace(plan.out_dir);
    record.emplace(plan.out_dir);
  }
  ImageReader reader;
  std::vector<uchar> encoded;
  int idx = 0;
  const int videos = static_cast<int>(std::count_if(plan.images.begin(), plan.images.end(),
                                                    [](const fs::path& p) { return is_video_name(p.filename().native()); }));
  int video_number = 0;
  summary.videos = videos;
  // A failure of the output folder itself (a folder on a copy's way that
  // cannot be made, or has become a link) ends the run; any other failure
  // while an item is handled is that item's.
  std::exception_ptr folder_failure;
  auto in_output = [&](auto&& step) {
    try {
      return step();
    } catch (...) {
      folder_failure = std::current_exception();
      throw;
    }
  };
  // The encoded copy into the output folder and the record; a dry run only
  // says what it found. A damaged item keeps the reader's word for it.
  // `put` places the copy, false with the reason when it cannot. The record
  // notes the copy before it takes its name: an entry whose copy then fails
  // to land is harmless, a copy without one would refuse every later run.
  auto write_copy = [&](ImageResult& result, const fs::path& rel_path, bool damaged,
                        const std::function<bool(std::string&)>& put) {
    std::string why;
    if (options.dry_run) {
      result.outcome = damaged ? ImageOutcome::damaged : ImageOutcome::detected;
    } else if (!record->add(rel_path, &why) || !put(why)) {
      result.outcome = ImageOutcome::unwritable;
      result.reason = why;
    } else {
      result.outcome = damaged ? ImageOutcome::damaged : ImageOutcome::written;
    }
  };
  auto copy_video = [&](ImageResult& result, const fs::path& path, const fs::path& rel_path) {
    result.video = true;
    ++video_number;
    VideoHooks hooks;
    hooks.stop = [&] { return listener.stop_requested(); };
    hooks.progress = [&](std::int64_t frame, std::int64_t frames) {
      listener.video_progress(result.index, video_number, videos, frame, frames);
    };
    const VideoEffect effect{s.target_m, s.eye_w_factor, s.eye_h_factor, s.effect_val, s.effect_m};
    // The copy goes into its file in the output folder as it is encoded (a
    // dry run's goes nowhere), and takes its name only when whole.
    std::unique_ptr<detail::StreamedFile> file;
    std::string file_reason;
    struct Nowhere {
      int fd = -1;
      ~Nowhere() {
        if (fd >= 0) ::close(fd);
      }
    } nowhere;
    const VideoResult video =
        hide_faces_in_video(path, rel_path.filename().native(), detector, effect, hooks, [&]() -> int {
          if (options.dry_run) return nowhere.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          file = in_output([&] { return output->start(rel_path, file_reason); });
          return file ? file->fd() : -1;
        });
    result.frames = video.frames;
    result.most_faces = video.most_faces;
    result.reason = file_reason.empty() ? video.reason : file_reason;
    if (video.outcome == VideoOutcome::stopped) return false;
    if (video.outcome == VideoOutcome::unreadable) {
      result.outcome = ImageOutcome::unreadable;
    } else if (video.outcome == VideoOutcome::unwritable) {
      result.outcome = ImageOutcome::unwritable;
    } else {
      write_copy(result, rel_path, video.outcome == VideoOutcome::damaged,
                 [&](std::string& reason) { return output->keep(*file, reason); });
    }
    return true;
  };
  auto copy_photo = [&](ImageResult& result, const fs::path& path, const fs::path& rel_path) {
    bool damaged = false;
    const std::unique_ptr<PhotoCopy> photo = read_for_copy(reader, path, &result.reason, &damaged);
    if (!photo) return;
    const cv::Mat& view = photo->view();
    result.boxes = detector.detect(view, s.target_m, s.eye_w_factor, s.eye_h_factor);
    result.below_min_size = detector.below_min_size;
    if (options.corrections != nullptr) {
      result.boxes = apply_corrections(result.boxes, options.corrections->find(rel_path), view.size());
    }
    photo->hide(result.boxes, s.effect_val, s.effect_m);
    std::string why;
    if (!options.dry_run && !photo->encode(rel_path, encoded, &why)) {
      result.outcome = ImageOutcome::unwritable;
      result.reason = why;
    } else {
      write_copy(result, rel_path, damaged, [&](std::string& reason) {
        return in_output([&] { return output->write(rel_path, encoded.data(), encoded.size(), reason); });
      });
    }
  };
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
    const auto rel_path = plan.in.below(path);
    if (!rel_path) {
      result.outcome = ImageOutcome::outside;
      result.reason = "入力フォルダの外にあります";
    } else {
      result.rel_path = *rel_path;
      try {
        if (!is_video_name(path.filename().native())) {
          copy_photo(result, path, *rel_path);
        } else if (!copy_video(result, path, *rel_path)) {
          summary.stopped = true;  // during the video: nothing of it is written
          break;
        }
      } catch (...) {
        if (folder_failure) std::rethrow_exception(folder_failure);
        result.outcome = ImageOutcome::unreadable;
        result.reason = failure_reason(std::current_exception());
      }
      // A reason is one line wherever it shows (standard error, the end's
      // lines, the report), whatever a library's message held.
      result.reason = one_line(std::move(result.reason));
      // A copy that failed leaves no folder made for it.
      const bool failed = result.outcome == ImageOutcome::unreadable || result.outcome == ImageOutcome::unwritable;
      if (failed && output) output->remove_folders_left_empty(*rel_path);
    }
    switch (result.outcome) {
      case ImageOutcome::written:
        ++summary.written;
        if (result.video) ++summary.written_videos;
        if (!result.reason.empty()) summary.part_of_file.push_back(result);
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
      case ImageOutcome::damaged:
        summary.damaged.push_back(result);
        break;
      case ImageOutcome::detected:
        break;
    }
    if (result.below_min_size > 0) summary.below_min_size.push_back(result);
    summary.handled = idx;
    listener.image_done(result, summary.total);
  }
  detector.close();
  return summary;
}

std::vector<std::string> below_min_size_lines(const BatchSummary& summary, std::size_t names_per_kind) {
  std::vector<std::string> lines;
  if (!summary.below_min_size.empty()) {
    // Not a failure, but a face may stay visible: say how many and where.
    int regions = 0;
    // Regions and images are counted apart: two images with 2 and 3 small regions give 5 regions
    // in 2 images.
    for (const ImageResult& r : summary.below_min_size) regions += r.below_min_size;
    lines.push_back("最小サイズ未満のため隠さなかった領域: " + std::to_string(regions) + " 件（" +
                    std::to_string(summary.below_min_size.size()) + "枚）");
    for (std::size_t i = 0; i < summary.below_min_size.size() && i < names_per_kind; ++i) {
      lines.push_back("  " + name_of(summary.below_min_size[i]) + "（" +
                      std::to_string(summary.below_min_size[i].below_min_size) + " 件）");
    }
    if (summary.below_min_size.size() > names_per_kind) {
      lines.push_back("  ほか " + std::to_string(summary.below_min_size.size() - names_per_kind) + "枚");
    }
  }
  return lines;
}

std::string photo_video_counts(int photos, int videos) {
  return "写真 " + std::to_string(photos) + " 枚、動画 " + std::to_string(videos) + " 本";
}

LeftOutRemedy left_out_remedy(const ProcessingSettings& s) {
  // The detector takes no smallest size below 5, and the sliders stop there.
  constexpr int lowest_min_size = 5;
  constexpr double widest_eye_w = 4.0, tallest_eye_h = 2.0;
  if (s.min_face_size > lowest_min_size) return LeftOutRemedy::lower_min_size;
  if (s.target_m != "eyes") return LeftOutRemedy::add_by_hand;
  if (s.eye_w_factor < widest_eye_w || s.eye_h_factor < tallest_eye_h) return LeftOutRemedy::wider_eye_band;
  return LeftOutRemedy::whole_face;
}

std::vector<std::string> summary_lines(const BatchSummary& summary, std::size_t names_per_kind) {
  std::vector<std::string> lines;
  if (summary.videos > 0) {
    lines.push_back("保存したファイル: " +
                    photo_video_counts(summary.written - summary.written_videos, summary.written_videos));
  } else {
    lines.push_back("保存した画像: " + std::to_string(summary.written) + "枚");
  }
  const bool with_videos = summary.videos > 0;
  add_kind(lines, "読み込めなかった画像", summary.unreadable, names_per_kind, with_videos);
  add_kind(lines, "書き込めなかった画像", summary.unwritable, names_per_kind, with_videos);
  add_kind(lines, "入力フォルダの外にあるため処理しなかった画像", summary.outside, names_per_kind, with_videos);
  add_kind(lines, "一部が壊れていた画像（読めた部分を加工して保存しました）", summary.damaged, names_per_kind, with_videos);
  for (std::string& line : part_of_file_lines(summary, names_per_kind)) lines.push_back(std::move(line));
  for (std::string& line : below_min_size_lines(summary, names_per_kind)) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> part_of_file_lines(const BatchSummary& summary, std::size_t names_per_kind) {
  std::vector<std::string> lines;
  add_kind(lines, "一部だけを保存した画像", summary.part_of_file, names_per_kind, summary.videos > 0);
  return lines;
}

}  // namespace kelvadrin
