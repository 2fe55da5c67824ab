// A corrections file of any content: read, or refused with a reason; what is
// read holds only boxes of at least one pixel at paths below the folder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corrections.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto read = kelvadrin::parse_corrections(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json");
    for (const auto& [path, c] : read.corrections.images()) {
      if (path.empty() || path.front() == '/' || path.rfind("..", 0) == 0) __builtin_trap();
      for (const auto* boxes : {&c.added, &c.excluded}) {
        for (const kelvadrin::Box& b : *boxes) {
          if (b.w < 1 || b.h < 1) __builtin_trap();
        }
      }
      kelvadrin::apply_corrections(c.added, &c, {640, 480});
    }
  } catch (const kelvadrin::CorrectionsFileError&) {
  }
  return 0;
}
