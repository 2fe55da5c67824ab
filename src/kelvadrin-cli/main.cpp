#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "cli_options.h"
#include "cli_run.h"
#include "process_memory.h"

namespace {

std::atomic<int> interrupted_by{0};

// The first Ctrl+C or SIGTERM (what GNU parallel, Slurm and timeout send) ends
// the run after the image in hand. A second one ends it at once, without
// leaving the file being written behind.
extern "C" void on_signal(int sig) {
  int none = 0;
  if (interrupted_by.compare_exchange_strong(none, sig)) return;
  kelvadrin::detail::remove_temporary_files_in_progress();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before any thread: the C library's settings are the process's.
  kelvadrin::keep_freed_memory();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const kelvadrin::cli::ParsedCommandLine parsed = kelvadrin::cli::parse_command_line(args);
  if (!parsed.options) {
    std::cout << parsed.out_text << std::flush;
    std::cerr << parsed.error_text << std::flush;
    return parsed.exit_status;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return kelvadrin::cli::run_cli(*parsed.options, std::cerr, ::isatty(STDERR_FILENO) == 1, interrupted_by);
}
