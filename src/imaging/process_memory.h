#pragma once
// How the program keeps and returns freed memory.
//
// A batch frees and takes again the same large buffers for every photo. Handed
// back to the system at each free, every page of them is faulted in again for
// the next photo, which on a virtual machine costs about as much as the work
// itself. So freed memory stays in the process while the program runs, and is
// handed back when a batch run ends.

namespace kelvadrin {

// Once, at the start of main, before any thread is started: blocks up to
// glibc's highest mmap threshold (32 MiB on 64-bit) come from the heap and stay
// there when freed, the heap's free top is not trimmed, and all threads share
// one heap, so that all of it can be handed back. Returns false when the C
// library refused a setting.
bool keep_freed_memory();

// Hands freed memory back to the system; any thread.
void return_freed_memory();

}  // namespace kelvadrin
