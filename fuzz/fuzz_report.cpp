// The command line's JSON report from file names of any bytes: always JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Names separated by NUL bytes, which no name holds; the first is the folder.
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      names.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  kelvadrin::cli::CliOptions options;
  options.input_dir = "/in/" + names.front();
  options.output_dir = options.input_dir / "MosaicFolder";
  std::vector<std::filesystem::path> images;
  std::vector<kelvadrin::ImageResult> results;
  for (std::size_t i = 1; i < names.size(); ++i) {
    images.push_back(options.input_dir / names[i]);
    if (i % 2 == 1) {
      kelvadrin::ImageResult r;
      r.index = static_cast<int>(i);
      r.path = images.back();
      r.rel_path = names[i];
      r.outcome = kelvadrin::ImageOutcome::written;
      r.reason = names[i];
      results.push_back(r);
    }
  }
  // Results come first in the list, as a run gives them.
  const std::string text = kelvadrin::cli::report_text(options, images, results, size % 2 == 0);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) __builtin_trap();
  return 0;
}
