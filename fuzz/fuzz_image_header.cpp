// The header check on any bytes: it reads only inside the buffer it is given.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past it is a read past
  // the allocation.
  const auto exact = std::make_unique<unsigned char[]>(size);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const auto header = kelvadrin::detail::read_image_header(exact.get(), size);
  if (!header.known && !header.size.empty()) __builtin_trap();
  return 0;
}
