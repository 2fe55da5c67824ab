#include "process_memory.h"

#include <malloc.h>

namespace kelvadrin {

namespace {
// glibc caps the mmap threshold at HEAP_MAX_SIZE / 2, 32 MiB on 64-bit.
constexpr int highest_mmap_threshold = 32 * 1024 * 1024;
constexpr int kept_heap_top = 1024 * 1024 * 1024;
}  // namespace

bool keep_freed_memory() {
  const bool mmap_set = ::mallopt(M_MMAP_THRESHOLD, highest_mmap_threshold) == 1;
  const bool trim_set = ::mallopt(M_TRIM_THRESHOLD, kept_heap_top) == 1;
  // One heap for every thread: glibc trims only the main heap's free top, so
  // the memory a worker thread freed could not be handed back otherwise. The
  // threads allocate little while they compute, so sharing costs nothing.
  const bool arenas_set = ::mallopt(M_ARENA_MAX, 1) == 1;
  return mmap_set && trim_set && arenas_set;
}

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace kelvadrin
