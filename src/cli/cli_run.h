#pragma once
// A batch run from the command line: the same image list, rules and per-image
// step as the window's batch, reported on a terminal or in a log.

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "batch_job.h"
#include "cli_options.h"

namespace kelvadrin::cli {

// Exit statuses of kelvadrin-cli.
inline constexpr int exit_all_written = 0;
inline constexpr int exit_some_failed = 1;
inline constexpr int exit_refused = 2;
inline constexpr int exit_interrupted = 130;  // Ctrl+C (SIGINT)
inline constexpr int exit_terminated = 143;   // SIGTERM (GNU parallel, Slurm, timeout)

// Runs the batch that `options` describe. Progress and results go to `err`
// (a bar when `err_is_terminal`, a line per image otherwise, nothing but the
// failures when quiet). `interrupted_by` is read before each image: once it
// holds a signal's number, the run ends after the image in hand, writes its
// report and returns 130 for SIGINT, 143 for SIGTERM. Returns the exit status.
int run_cli(const CliOptions& options, std::ostream& err, bool err_is_terminal,
            const std::atomic<int>& interrupted_by);

// The JSON report of a run: settings, then every image of `images` with the
// result of those in `results` (in the same order; the rest not processed).
// Valid JSON whatever bytes the names hold.
std::string report_text(const CliOptions& options, const std::vector<std::filesystem::path>& images,
                        const std::vector<ImageResult>& results, bool stopped);

}  // namespace kelvadrin::cli
