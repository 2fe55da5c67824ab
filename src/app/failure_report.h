#pragma once
// The text that tells the user, and whoever they send it to, what went wrong.

#include <string>

namespace kelvadrin {

// A report of the exception being handled: its demangled type, its message and,
// for OpenCV's errors, the function, file and line that raised it; nested
// exceptions follow, one block each. Call only inside a catch block.
std::string failure_report();

}  // namespace kelvadrin
