/*
 * Turns the argument list into either a filled CliOptions or an early end with a status and a
 * text. One pass checks each option's value as it is met, so the first mistake ends the parse and
 * later arguments go unread. The two folders are settled after the loop, because the default
 * output folder is built from the input folder. Values are stored in the units the processing
 * works with, after their range checks.
 */
#include "cli_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "path_rules.h"

#ifndef KELVADRIN_VERSION
// Stands in when the build defines no version, so that version_text still has a string to join.
#define KELVADRIN_VERSION "0"
#endif

namespace kelvadrin::cli {
namespace {

// The same number as exit_refused in cli_run.h, since the help describes one status for both
// cases; change them together.
constexpr int usage_error = 2;

// Leaves `options` empty, which is how a caller tells an early end from a run to start.
ParsedCommandLine bad(const std::string& message) {
  ParsedCommandLine parsed;
  parsed.exit_status = usage_error;
  parsed.error_text = "kelvadrin-cli: " + message + "\n詳しくは kelvadrin-cli --help を見てください。\n";
  return parsed;
}

// Accepts the text when strtol consumes it to the end: "12" passes, "12px" stops at the p and
// fails. Empty text is refused first, because strtol would report a valid 0 for it. Range checks
// are left to the caller.
bool whole_number(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// strtod also reads "inf" and "nan". The isfinite test matters most for NaN, which would slip
// through a caller's `p < 5 || p > 95`, as both comparisons are false.
bool real_number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(value);
}

std::string range_message(const std::string& option, const std::string& value, const std::string& range) {
  return option + " の値「" + value + "」が正しくありません（" + range + "）。";
}

}  // namespace

std::string version_text() { return std::string("kelvadrin-cli ") + KELVADRIN_VERSION + "\n"; }

// The ranges and defaults are typed by hand here, so a change to the checks in parse_command_line
// or to the initial values of ProcessingSettings must be repeated in this text.
std::string help_text() {
  return "使い方: kelvadrin-cli [オプション] INPUT_FOLDER\n"
         "\n"
         "INPUT_FOLDER の写真の顔（または目元）をモザイクかぼかしで隠し、コピーを保存先フォルダに\n"
         "書き出します。フォルダ構成・ファイル名・形式はそのままで、元の写真は変更しません。\n"
         "ウィンドウ版の「一括処理」と同じ処理・同じ結果です。\n"
         "\n"
         "オプション:\n"
         "  -o, --output DIR       保存先フォルダ（既定: INPUT_FOLDER/MosaicFolder）\n"
         "  -r, --recursive        サブフォルダーの画像も含める\n"
         "      --target T         加工対象: face（顔全体、既定）または eyes（目元のみ）\n"
         "      --effect E         加工の種類: mosaic（モザイク、既定）または blur（ぼかし）\n"
         "      --strength N       モザイクの大きさ・ぼかしの強さ（3〜60、既定 16）\n"
         "      --confidence P     顔検出感度（5〜95 パーセント、既定 30）\n"
         "      --min-size N       最小検出サイズ（5〜150 ピクセル、既定 10）\n"
         "      --eye-width F      目元エリア横幅の倍率（1.0〜4.0、既定 2.2）\n"
         "      --eye-height F     目元エリア縦幅の倍率（0.3〜2.0、既定 0.8）\n"
         "      --dry-run          検出して結果を報告するだけで、何も書き出さない\n"
         "      --report FILE      結果を JSON で FILE に書く（設定と、画像ごとの相対パス・状態・\n"
         "                         顔の数・領域）\n"
         "      --corrections FILE ウィンドウで手直しした修正（kelvadrin-corrections.json）を当てはめる\n"
         "      --shard K/N        並び順で K 番目から N 個おきの画像だけを処理する（0 ≦ K < N）。\n"
         "                         N 台で K = 0〜N-1 を分担すると、重なりも漏れもなく全体を処理できる\n"
         "  -q, --quiet            進み具合を表示しない（エラーは表示する）\n"
         "  -h, --help             この説明を表示して終わる\n"
         "      --version          版を表示して終わる\n"
         "\n"
         "終了コード: 0 すべての画像を書き出した、1 読み込めない・書き出せない・一部が壊れていた\n"
         "画像があった（標準エラーに名前を出す）、2 オプションの誤りか、\n"
         "処理を始めなかった（元の写真を上書きするおそれなど）、130 Ctrl+C で、143 SIGTERM で\n"
         "中断した（処理中の画像を書き終え、結果の JSON も書いてから止まる）。\n";
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args) {
  CliOptions options;
  std::optional<std::filesystem::path> output;
  std::vector<std::string> positional;
  bool options_end = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" and an empty argument count as folder names. After "--" so does everything else,
    // which lets a folder whose name starts with a dash be given.
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::optional<std::string> attached;
    // "--strength=20" becomes the name "--strength" with "20" attached. Short options are not
    // split, so "-o=dir" ends as an unknown option. The first "=" decides, and a path may hold
    // more of them.
    if (arg.rfind("--", 0) == 0) {
      const std::size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        attached = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
      }
    }
    // The value of an option that takes one: attached, or the next argument.
    auto value = [&](std::string& out) -> bool {
      if (attached) {
        out = *attached;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      // Advancing `i` hides the value from the loop, so "--min-size -5" fails its range check
      // instead of being read as two options.
      out = args[++i];
      return true;
    };
    // Without this test "--quiet=no" would turn quiet on.
    auto flag = [&]() -> bool { return !attached; };

    if (arg == "-h" || arg == "--help") {
      ParsedCommandLine parsed;
      parsed.out_text = help_text();
      return parsed;
    }
    if (arg == "--version") {
      ParsedCommandLine parsed;
      parsed.out_text = version_text();
      return parsed;
    }
    std::string v;
    if (arg == "-r" || arg == "--recursive") {
      if (!flag()) return bad(arg + " は値をとりません。");
      options.recursive = true;
    } else if (arg == "-q" || arg == "--quiet") {
      if (!flag()) return bad(arg + " は値をとりません。");
      options.quiet = true;
    } else if (arg == "--dry-run") {
      if (!flag()) return bad(arg + " は値をとりません。");
      options.dry_run = true;
    } else if (arg == "-o" || arg == "--output") {
      // An empty text is refused like a missing one, so "--output=" cannot pass on an empty path.
      if (!value(v) || v.empty()) return bad(arg + " には保存先フォルダを指定してください。");
      output = v;
    } else if (arg == "--report") {
      if (!value(v) || v.empty()) return bad(arg + " には JSON を書くファイルを指定してください。");
      options.report_file = v;
    } else if (arg == "--corrections") {
      if (!value(v) || v.empty()) return bad(arg + " には修正ファイル（kelvadrin-corrections.json）を指定してください。");
      options.corrections_file = v;
    } else if (arg == "--target") {
      if (!value(v) || (v != "face" && v != "eyes")) return bad(range_message(arg, v, "face か eyes"));
      options.settings.target_m = v;
    } else if (arg == "--effect") {
      if (!value(v) || (v != "mosaic" && v != "blur")) return bad(range_message(arg, v, "mosaic か blur"));
      options.settings.effect_m = v;
    } else if (arg == "--strength") {
      long n = 0;
      // value() must run first because it fills `v`; the range test then makes the cast to int
      // lossless.
      if (!value(v) || !whole_number(v, n) || n < 3 || n > 60) return bad(range_message(arg, v, "3〜60 の整数"));
      options.settings.effect_val = static_cast<int>(n);
    } else if (arg == "--min-size") {
      long n = 0;
      if (!value(v) || !whole_number(v, n) || n < 5 || n > 150) return bad(range_message(arg, v, "5〜150 の整数"));
      options.settings.min_face_size = static_cast<int>(n);
    } else if (arg == "--confidence") {
      double p = 0;
      if (!value(v) || !real_number(v, p) || p < 5 || p > 95) return bad(range_message(arg, v, "5〜95 のパーセント"));
      options.settings.conf_val = p / 100.0;
    } else if (arg == "--eye-width") {
      double f = 0;
      if (!value(v) || !real_number(v, f) || f < 1.0 || f > 4.0) return bad(range_message(arg, v, "1.0〜4.0"));
      options.settings.eye_w_factor = f;
    } else if (arg == "--eye-height") {
      double f = 0;
      if (!value(v) || !real_number(v, f) || f < 0.3 || f > 2.0) return bad(range_message(arg, v, "0.3〜2.0"));
      options.settings.eye_h_factor = f;
    } else if (arg == "--shard") {
      const std::size_t slash = value(v) ? v.find('/') : std::string::npos;
      long k = -1, n = 0;
      // The slash test comes first, since the substr calls need a real position. "2/4" passes,
      // while "4/4" fails because K counts from 0. The upper limit on N keeps both casts to int in
      // range.
      if (slash == std::string::npos || !whole_number(v.substr(0, slash), k) || !whole_number(v.substr(slash + 1), n) ||
          n < 1 || k < 0 || k >= n || n > 1'000'000) {
        return bad(range_message(arg, v, "K/N の形で 0 ≦ K < N"));
      }
      options.shard_index = static_cast<int>(k);
      options.shard_count = static_cast<int>(n);
    } else {
      // Quotes args[i], because `arg` may have lost its "=value" part.
      return bad("知らないオプションです: " + args[i]);
    }
  }

  if (positional.empty()) return bad("入力フォルダ（INPUT_FOLDER）を指定してください。");
  if (positional.size() > 1) return bad("入力フォルダは一つだけ指定してください: " + positional[1]);
  options.input_dir = normalise_path(positional[0]);
  // The two folders are normalised, while the report and corrections paths stay as typed.
  options.output_dir = output ? normalise_path(*output) : options.input_dir / "MosaicFolder";
  ParsedCommandLine parsed;
  parsed.options = options;
  return parsed;
}

}  // namespace kelvadrin::cli
