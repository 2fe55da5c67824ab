#pragma once
// The command line of kelvadrin-cli: its options, their checks and its help.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "processing_settings.h"

namespace kelvadrin::cli {

struct CliOptions {
  std::filesystem::path input_dir;
  std::filesystem::path output_dir;  // INPUT_FOLDER/MosaicFolder unless given
  bool recursive = false;
  ProcessingSettings settings;
  bool dry_run = false;
  std::optional<std::filesystem::path> report_file;
  std::optional<std::filesystem::path> corrections_file;
  int shard_index = 0;  // K of --shard K/N
  int shard_count = 1;  // N
  bool quiet = false;
};

// What the command line asks for: a run, or an end at once with a status and a
// text for standard output (help, version) or standard error (a bad option).
struct ParsedCommandLine {
  std::optional<CliOptions> options;
  int exit_status = 0;
  std::string out_text;
  std::string error_text;
};

// Reads the arguments (without the program's name). Touches nothing on disk.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

std::string help_text();
std::string version_text();

}  // namespace kelvadrin::cli
