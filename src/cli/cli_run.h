#pragma once
// A batch run from the command line: the same image list, rules and per-image
// step as the window's batch, reported on a terminal or in a log.

#include <atomic>
#include <ostream>

#include "cli_options.h"

namespace kelvadrin::cli {

// Exit statuses of kelvadrin-cli.
inline constexpr int exit_all_written = 0;
inline constexpr int exit_some_failed = 1;
inline constexpr int exit_refused = 2;
inline constexpr int exit_interrupted = 130;

// Runs the batch that `options` describe. Progress and results go to `err`
// (a bar when `err_is_terminal`, a line per image otherwise, nothing but the
// failures when quiet). `interrupted` is read before each image: once set, the
// run ends after the image in hand. Returns the exit status.
int run_cli(const CliOptions& options, std::ostream& err, bool err_is_terminal,
            const std::atomic<bool>& interrupted);

}  // namespace kelvadrin::cli
