/*
 * Carries out one batch run from parsed options and turns its outcome into messages, an optional
 * JSON report and an exit status. Checks come first: the input folder, the report's path, the
 * corrections and the plan can each refuse the run before the batch starts. The batch then calls a
 * listener, which shows progress, passes on the stop request and collects the results. The report
 * is built from those collected results, while the status and the closing messages come from the
 * batch's summary. The signal's number is shared through an atomic that this code reads but does
 * not change.
 */
#include "cli_run.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "batch_job.h"
#include "corrections.h"
#include "image_scan.h"
#include "output_folder.h"
#include "path_rules.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kelvadrin::cli {
namespace {

// Said after the regions left out for their size: how to hide them too.
// What the options would hide the regions left out for their size with.
const char* below_min_size_hint(const ProcessingSettings& settings) {
  // The last case breaks out to the final return, which also gives a text for a value the switch
  // does not list.
  switch (left_out_remedy(settings)) {
    case LeftOutRemedy::lower_min_size:
      return "--min-size を小さくすると、これらも隠せます。";
    case LeftOutRemedy::wider_eye_band:
      return "--eye-width / --eye-height を大きくするか、--target face にすると、これらも隠せます。";
    case LeftOutRemedy::whole_face:
      return "--target face にすると、これらも隠せます。";
    case LeftOutRemedy::add_by_hand:
      break;
  }
  return "--corrections で隠す領域を追加すると、これらも隠せます。";
}

using Clock = std::chrono::steady_clock;

// These words go into the report's JSON, so programs that read reports depend on them; changing
// one changes the format.
const char* status_name(ImageOutcome outcome) {
  switch (outcome) {
    case ImageOutcome::written:
      return "written";
    case ImageOutcome::unreadable:
      return "unreadable";
    case ImageOutcome::unwritable:
      return "unwritable";
    case ImageOutcome::outside:
      return "outside_input";
    case ImageOutcome::detected:
      return "detected";
    case ImageOutcome::damaged:
      return "damaged";
  }
  return "unknown";
}

std::string name_of(const ImageResult& r) { return (r.rel_path.empty() ? r.path : r.rel_path).string(); }

// Rounds to the nearest second and shows hours from 3600 up: 75.6 becomes 76 and gives "1:16",
// while 3725 gives "1:02:05".
std::string clock_text(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// Progress on standard error, and every image that got no copy named there.
class CliListener final : public BatchListener {
 public:
  // Holds references to the options, the stream and the signal flag, so the three must outlive the
  // listener. The clock behind the rate and the remaining time starts here.
  CliListener(const CliOptions& options, std::ostream& err, bool terminal, const std::atomic<int>& interrupted)
      : options_(options), err_(err), terminal_(terminal), interrupted_(interrupted), start_(Clock::now()) {}

  // Reports the signal without clearing it, because run_cli reads the number again to choose the
  // exit status.
  bool stop_requested() override { return interrupted_.load() != 0; }

  // report_text matches results to images by position, so the calls must come once per image and
  // in the order of the plan.
  void image_done(const ImageResult& result, int total) override {
    results.push_back(result);
    // A damaged image counts as failed although its readable part was saved. Failures are printed
    // even when quiet is set.
    const bool failed = result.outcome == ImageOutcome::unreadable || result.outcome == ImageOutcome::unwritable ||
                        result.outcome == ImageOutcome::outside || result.outcome == ImageOutcome::damaged;
    // Clears the bar from the line first, or the message would be printed over it and leave its
    // tail visible.
    if (terminal_ && !options_.quiet && drawn_) err_ << "\r\033[K";
    if (failed) {
      const char* what = result.outcome == ImageOutcome::unreadable   ? "読み込めませんでした"
                         : result.outcome == ImageOutcome::unwritable ? "書き出せませんでした"
                         : result.outcome == ImageOutcome::damaged    ? "一部が壊れていました（読めた部分を加工して保存しました）"
                                                                      : "入力フォルダの外にあるため処理しませんでした";
      err_ << "kelvadrin-cli: " << what << ": " << name_of(result);
      if (!result.reason.empty()) err_ << "（" << result.reason << "）";
      err_ << '\n';
    } else if (result.outcome == ImageOutcome::written && !result.reason.empty()) {
      // Written, but not all of the file: said as a failure is.
      err_ << "kelvadrin-cli: 一部だけを保存しました: " << name_of(result) << "（" << result.reason << "）\n";
    } else if (!options_.quiet && !terminal_) {
      // The line per image is for logs; on a terminal the bar takes its place.
      err_ << "[" << result.index << "/" << total << "] " << name_of(result) << ": "
           << (result.outcome == ImageOutcome::written ? "保存しました" : "検出しました");
      if (result.video) {
        err_ << "（" << result.frames << " フレーム、1 フレームに最大 " << result.most_faces << " 件）\n";
      } else {
        err_ << "（領域 " << result.boxes.size() << "）\n";
      }
    }
    // Drawn after the message, so the bar stays on the last line.
    if (terminal_ && !options_.quiet) draw_bar(result.index, total);
    err_.flush();
  }

  void video_progress(int index, int video, int videos, std::int64_t frame, std::int64_t frames) override {
    if (!terminal_ || options_.quiet) return;
    // A few times a second is enough for the eye.
    const auto now = Clock::now();
    // Drops updates that come within 200 ms of the last one shown, except when `frame` equals
    // `frames`, so that the final count is not skipped.
    if (frame != frames && now - last_video_line_ < std::chrono::milliseconds(200)) return;
    last_video_line_ = now;
    err_ << "\r\033[K" << "[" << index << "] 動画 " << video << "/" << videos << ": " << frame;
    // The total is left out when it is zero or negative, and the line then shows just the frames
    // done.
    if (frames > 0) err_ << " / " << frames;
    err_ << " フレーム";
    err_.flush();
    drawn_ = true;
  }

  // The bar ends without a newline, so this moves to a fresh line before other text. It prints
  // nothing if no bar or video line was drawn.
  void finish_bar() {
    if (terminal_ && !options_.quiet && drawn_) err_ << '\n';
  }

  // Read by run_cli after the batch. It still holds the finished images when run_batch ends with
  // an exception.
  std::vector<ImageResult> results;

 private:
  void draw_bar(int done, int total) {
    constexpr int width = 30;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // With 3 of 10 done, 3 * 30 / 10 fills 9 of the 30 places. `done` must not exceed `total`,
    // since a negative remainder would become a huge length once cast to size_t. A total of 0
    // shows a full bar and avoids the division.
    const int filled = total > 0 ? done * width / total : width;
    // The average since the start, not the current speed. It is 0 until time has passed, and the
    // remaining time is then left out because it divides by the rate.
    const double rate = seconds > 0 ? done / seconds : 0;
    err_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
         << std::string(static_cast<std::size_t>(width - filled), '-') << "] " << done << "/" << total;
    char figures[96];
    std::snprintf(figures, sizeof figures, "  %.2f 枚/秒", rate);
    err_ << figures;
    // With 10 of 40 done in 5 seconds the rate is 2, so 30 / 2 gives 15 seconds, shown as "0:15".
    if (rate > 0) err_ << "  残り " << clock_text((total - done) / rate);
    drawn_ = true;
  }

  const CliOptions& options_;
  std::ostream& err_;
  bool terminal_;
  const std::atomic<int>& interrupted_;
  Clock::time_point start_;
  Clock::time_point last_video_line_;
  bool drawn_ = false;
};

// Puts a path into the report under `key`. A name whose bytes are not UTF-8
// (some file systems hold such names) shows with U+FFFD for each bad byte, and
// its exact bytes go under `key`_bytes, as hexadecimal digits.
void put_path(nlohmann::json& object, const std::string& key, const fs::path& path) {
  const std::string& bytes = path.native();
  std::string shown;
  bool valid = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The first byte tells the length of the sequence: 0xE3 >> 4 is 0xE, so three bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0, which marks it as bad.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the name is bad, and this test keeps the reads below inside
    // the string.
    bool good = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; good && k < length; ++k) good = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (good && length > 1) {
      // No overlong forms, surrogates or code points above U+10FFFF.
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      // The second byte settles these cases: 0xE0 0x80 would start an overlong form, 0xED 0xA0 a
      // surrogate, and 0xF4 0x90 a code point above U+10FFFF.
      good = !(c == 0xC0 || c == 0xC1 || (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) ||
               (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4);
    }
    if (good) {
      shown.append(bytes, i, length);
      i += length;
    } else {
      shown += "\xEF\xBF\xBD";
      valid = false;
      // Moves on by a single byte, so that a good character right after a bad byte is kept: 61 ff
      // 62 shows as "a", U+FFFD, "b".
      ++i;
    }
  }
  object[key] = shown;
  if (!valid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Covers the whole name and not just its bad bytes, so 61 ff 62 becomes "61ff62" and the name
    // can be rebuilt from this key alone.
    for (const char b : bytes) {
      hex += digits[static_cast<unsigned char>(b) >> 4];
      hex += digits[static_cast<unsigned char>(b) & 0xF];
    }
    object[key + "_bytes"] = hex;
  }
}

}  // namespace

std::string report_text(const CliOptions& options, const std::vector<fs::path>& images,
                        const std::vector<ImageResult>& results, bool stopped) {
  const ProcessingSettings& s = options.settings;
  nlohmann::json report;
  put_path(report, "input_folder", options.input_dir);
  put_path(report, "output_folder", options.output_dir);
  // Written in the command line's terms, with the confidence turned back into percent and the
  // shard as "K/N", so that a run can be compared with the options that started it.
  report["settings"] = {{"target", s.target_m},
                        {"effect", s.effect_m},
                        {"strength", s.effect_val},
                        {"confidence_percent", s.conf_val * 100.0},
                        {"min_size", s.min_face_size},
                        {"eye_width", s.eye_w_factor},
                        {"eye_height", s.eye_h_factor},
                        {"recursive", options.recursive},
                        {"dry_run", options.dry_run},
                        {"shard", std::to_string(options.shard_index) + "/" + std::to_string(options.shard_count)}};
  // Made an array outright, because a default json value would be written as null when there are
  // no images.
  nlohmann::json entries = nlohmann::json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    nlohmann::json entry;
    // With five images and three results, the entries at index 3 and 4 go to the other branch.
    // This happens when a run is stopped or ends with an exception.
    if (i < results.size()) {
      const ImageResult& r = results[i];
      put_path(entry, "path", r.rel_path.empty() ? r.path : r.rel_path);
      entry["status"] = status_name(r.outcome);
      if (!r.reason.empty()) entry["reason"] = r.reason;
      // For a video this is the largest number of faces in one frame, not a sum over its frames.
      entry["faces"] = r.video ? static_cast<std::size_t>(r.most_faces) : r.boxes.size();
      entry["below_min_size"] = r.below_min_size;
      if (r.video) {
        // A video's regions move from frame to frame: its counts, not its boxes.
        entry["video"] = true;
        entry["frames"] = r.frames;
      }
      nlohmann::json boxes = nlohmann::json::array();
      // Each box becomes an array in the order x, y, w, h.
      for (const Box& b : r.boxes) boxes.push_back({b.x, b.y, b.w, b.h});
      entry["boxes"] = boxes;
    } else {
      // There is no result to take the relative path from, so it is worked out from the text. An
      // image that is not below the input folder keeps its full path.
      const auto rel = path_below(images[i], options.input_dir);
      put_path(entry, "path", rel ? *rel : images[i]);
      entry["status"] = "not_processed";
      entry["faces"] = 0;
      entry["boxes"] = nlohmann::json::array();
    }
    entries.push_back(entry);
  }
  report["images"] = entries;
  report["stopped"] = stopped;
  // A reason may quote text from elsewhere: whatever it holds, the report is JSON.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

// Whether the report would be written over an image: one of the run's, or any
// file inside the input folder with an image's name.
bool report_over_image(const fs::path& report, const fs::path& input_dir, const std::vector<fs::path>& images) {
  const ResolvedFolder input(input_dir);
  // Works by name, so it also catches a report file that does not exist yet and images that the
  // scan did not list.
  if (passes_name_test(report.filename().native()) && input.holds(report)) return true;
  struct stat st {};
  // A report path with no file behind it cannot be one of the images, so the comparison below has
  // nothing to find.
  if (::stat(report.c_str(), &st) != 0) return false;
  for (const fs::path& image : images) {
    struct stat image_st {};
    // The same device and inode mean the same file, whatever its name. stat follows links, so a
    // report path that is a symbolic or hard link to an image is caught too.
    if (::stat(image.c_str(), &image_st) == 0 && image_st.st_dev == st.st_dev && image_st.st_ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

int run_cli(const CliOptions& options, std::ostream& err, bool err_is_terminal, const std::atomic<int>& interrupted_by) {
  std::error_code ec;
  // The error_code form returns false for a missing or unreadable path instead of throwing, and
  // both cases get the same message.
  if (!fs::is_directory(options.input_dir, ec)) {
    err << "kelvadrin-cli: 入力フォルダが見つかりません: " << options.input_dir.string() << '\n';
    return exit_refused;
  }
  std::vector<fs::path> listed;
  try {
    listed = scan_images(options.input_dir, options.recursive);
  } catch (const std::exception& e) {
    err << "kelvadrin-cli: 入力フォルダを読めません: " << options.input_dir.string() << "（" << e.what() << "）\n";
    return exit_refused;
  }
  // Copies of an earlier run inside the input folder are never worked on, and
  // must not move the other images' places in the list between machines.
  const std::vector<fs::path> originals = without_earlier_copies(listed, options.input_dir, options.output_dir);
  std::vector<fs::path> images;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    // Picks by position: with --shard 1/3 and seven images, those at index 1 and 4 are taken. The
    // shards fit together without overlap only if the machines see the same list in the same
    // order.
    if (static_cast<int>(i % static_cast<std::size_t>(options.shard_count)) == options.shard_index) {
      images.push_back(originals[i]);
    }
  }

  // Checks against the full list and not just this shard's images, so a report cannot replace a
  // photo that another machine is to process.
  if (options.report_file && report_over_image(*options.report_file, options.input_dir, listed)) {
    err << "kelvadrin-cli: --report に画像ファイルは指定できません（元の画像を上書きするおそれがあります）: "
        << options.report_file->string() << '\n';
    return exit_refused;
  }

  // Stays empty without --corrections. The batch gets a pointer to it, so it must live until
  // run_batch has returned.
  Corrections corrections;
  if (options.corrections_file) {
    try {
      CorrectionsFile read = read_corrections(*options.corrections_file);
      if (!same_folder(read.input_folder, options.input_dir)) {
        // Another machine may mount the archive elsewhere: the images are found
        // by their paths below the input folder.
        err << "kelvadrin-cli: 注意: 修正ファイルは別の入力フォルダ（" << read.input_folder.string()
            << "）で作られました。入力フォルダからの相対パスで当てはめます。\n";
      }
      corrections = std::move(read.corrections);
    } catch (const CorrectionsFileError& e) {
      // An unusable file ends the run, since going on would write copies without the corrections
      // that were asked for.
      err << "kelvadrin-cli: " << e.what() << '\n';
      return exit_refused;
    }
  }

  BatchPlan plan;
  try {
    // Comes before the output folder is created, so a refused plan returns without reaching that
    // step.
    plan = plan_batch(options.input_dir, options.output_dir, images);
  } catch (const BatchRefused& e) {
    err << "kelvadrin-cli: " << e.what() << '\n';
    return exit_refused;
  }
  // A dry run needs no output folder, though it still writes its report if one was named.
  if (!options.dry_run) {
    try {
      fs::create_directories(options.output_dir);
    } catch (const fs::filesystem_error& e) {
      err << "kelvadrin-cli: 保存先フォルダを作成できませんでした: " << options.output_dir.string() << "（"
          << e.code().message() << "）\n";
      return exit_refused;
    }
  }

  CliListener listener(options, err, err_is_terminal, interrupted_by);
  BatchSummary summary;
  BatchOptions batch_options;
  batch_options.dry_run = options.dry_run;
  batch_options.corrections = &corrections;
  int status = exit_all_written;
  try {
    summary = run_batch(plan, options.settings, listener, batch_options);
    // A signal during the last photo finds no next one to stop before: the
    // run was still interrupted, and says so in its status.
    if (interrupted_by.load() != 0) summary.stopped = true;
  } catch (const std::exception& e) {
    listener.finish_bar();
    err << "kelvadrin-cli: 処理中に予期せぬエラーが発生しました: " << e.what() << '\n';
    // This status stands, because the later choice is made only while it is still
    // exit_all_written. The assignment to `summary` did not happen, but the listener keeps the
    // results gathered so far.
    status = exit_some_failed;
  }
  listener.finish_bar();

  if (options.report_file) {
    // Built from the listener's results, so a run that was stopped or broke off still reports the
    // images it finished.
    const std::string text = report_text(options, plan.images, listener.results, summary.stopped);
    try {
      detail::write_file_atomically(*options.report_file, text.data(), text.size());
    } catch (const fs::filesystem_error& e) {
      err << "kelvadrin-cli: 結果の JSON を書けませんでした: " << options.report_file->string() << "（"
          << e.code().message() << "）\n";
      // Set before the status is chosen below, so a lost report gives 1 even for a run that was
      // interrupted.
      status = exit_some_failed;
    }
  }

  if (status == exit_all_written) {
    // A dry run writes no copies and cannot be judged by them, so it is complete when nothing was
    // unreadable, outside the input folder or damaged.
    const bool complete = options.dry_run
                              ? summary.unreadable.empty() && summary.outside.empty() && summary.damaged.empty()
                              : summary.all_written();
    if (summary.stopped) {
      // The stop is tested before completeness, because a stopped run has images left over as a
      // matter of course. SIGTERM gives 143, and any other signal number gives 130.
      status = interrupted_by.load() == SIGTERM ? exit_terminated : exit_interrupted;
    } else if (!complete) {
      status = exit_some_failed;
    }
  }
  // Photos and videos are counted apart when there are videos.
  const std::string kinds = photo_video_counts(summary.total - summary.videos, summary.videos);
  const bool two_kinds = summary.videos > 0;
  const bool left_out = !below_min_size_lines(summary).empty();
  // Quiet silences these closing messages, but not the summary of a run with failures in the
  // branch further down.
  if (!options.quiet && status != exit_some_failed) {
    // Tested ahead of the dry run, so an interrupted dry run also says how far it got.
    if (summary.stopped) {
      if (two_kinds) {
        err << "中断しました。" << summary.handled << " / " << summary.total << " 件（" << kinds << "）を処理し、"
            << summary.written << " 件を保存しました。\n";
      } else {
        err << "中断しました。" << summary.handled << " / " << summary.total << " 枚を処理し、" << summary.written
            << " 枚を保存しました。\n";
      }
    } else if (options.dry_run) {
      err << "検出だけを行いました（" << (two_kinds ? kinds : std::to_string(summary.total) + " 枚")
          << "、何も書き出していません）。\n";
      // A dry run is where a person checks what would stay visible.
      for (const std::string& line : below_min_size_lines(summary)) err << line << '\n';
      if (left_out) err << below_min_size_hint(options.settings) << '\n';
    } else {
      if (two_kinds) {
        err << "すべてのファイル（" << kinds << "）の処理が完了しました。保存先: " << options.output_dir.string() << '\n';
      } else {
        err << "すべての画像（" << summary.total << "枚）の処理が完了しました。保存先: " << options.output_dir.string()
            << '\n';
      }
      for (const std::string& line : part_of_file_lines(summary)) err << line << '\n';
      for (const std::string& line : below_min_size_lines(summary)) err << line << '\n';
      if (left_out) err << below_min_size_hint(options.settings) << '\n';
    }
  } else if (status == exit_some_failed && summary.total > 0) {
    // Printed even when quiet, as the failures themselves are.
    for (const std::string& line : summary_lines(summary)) err << line << '\n';
    if (left_out) err << below_min_size_hint(options.settings) << '\n';
  }
  err.flush();
  return status;
}

}  // namespace kelvadrin::cli
