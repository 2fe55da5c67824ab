#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "cli_options.h"
#include "cli_run.h"
#include "process_memory.h"

namespace {

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int) { interrupted.store(true); }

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
  // Ctrl+C ends the run after the image in hand; a second one ends it at once.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  return kelvadrin::cli::run_cli(*parsed.options, std::cerr, ::isatty(STDERR_FILENO) == 1, interrupted);
}
