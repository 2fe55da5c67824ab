// The record of copies of any content: read as a record or found to be none.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "copy_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto copies = kelvadrin::CopyRecord::parse(text);
  if (copies && !text.empty() && text.substr(0, kelvadrin::CopyRecord::heading_start.size()) !=
                                     kelvadrin::CopyRecord::heading_start) {
    __builtin_trap();
  }
  return 0;
}
