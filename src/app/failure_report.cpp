/*
 * Turns the exception being handled into text by rethrowing it and letting the catch clauses sort
 * it by type. describe() writes one block and calls itself for a nested cause, so the outermost
 * error comes first.
 */
#include "failure_report.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <sstream>
#include <typeinfo>

#include <opencv2/core.hpp>

namespace kelvadrin {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

void describe(std::ostringstream& out, const std::exception_ptr& error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const cv::Exception& e) {
    out << demangle(typeid(e).name()) << ": " << e.what() << '\n';
    out << "  at " << e.func << " (" << e.file << ":" << e.line << ")\n";
    out << "  OpenCV error code " << e.code << ": " << e.err << '\n';
  } catch (const std::exception& e) {
    out << demangle(typeid(e).name()) << ": " << e.what() << '\n';
    // Bounds the recursion: depths 0 to 8 give at most nine blocks.
    if (depth < 8) {
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        out << "caused by ";
        describe(out, std::current_exception(), depth + 1);
      }
    }
  } catch (...) {
    // Reaches types outside std::exception: a thrown int reads "int: (no message)".
    const std::type_info* type = abi::__cxa_current_exception_type();
    out << (type != nullptr ? demangle(type->name()) : std::string("unknown exception"))
        << ": (no message)\n";
  }
}

}  // namespace

std::string failure_report() {
  std::ostringstream out;
  describe(out, std::current_exception(), 0);
  return out.str();
}

}  // namespace kelvadrin
