#include "image_files.h"

#include "atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace kelvadrin {
namespace {

std::vector<uchar> read_whole_file(const std::filesystem::path& file_path) {
  if (std::filesystem::is_directory(file_path)) {
    throw std::filesystem::filesystem_error(
        "cannot read a folder", file_path, std::make_error_code(std::errc::is_a_directory));
  }
  std::ifstream in(file_path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error(
        "cannot open file", file_path, std::error_code(errno, std::generic_category()));
  }
  // Read to the end rather than trusting the size up front: the file may change
  // under us, and pipes or special files have no size at all.
  std::error_code size_ec;
  const std::uintmax_t expected = std::filesystem::file_size(file_path, size_ec);
  std::size_t chunk = size_ec ? std::size_t{1} << 20 : static_cast<std::size_t>(expected) + 1;
  std::vector<uchar> bytes;
  for (;;) {
    const std::size_t had = bytes.size();
    bytes.resize(had + chunk);
    in.read(reinterpret_cast<char*>(bytes.data() + had), static_cast<std::streamsize>(chunk));
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
      throw std::filesystem::filesystem_error(
          "cannot read file", file_path, std::error_code(errno, std::generic_category()));
    }
    if (in.eof()) break;
    chunk = std::size_t{1} << 20;
  }
  return bytes;
}

// The extension as OpenCV's encoder lookup wants it: from the last dot of the
// file name, letters as written; a name whose only dots lead has none.
std::string extension_of(const std::filesystem::path& file_path) {
  const std::string name = file_path.filename().string();
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return {};
  return name.substr(dot);
}

// Diagnostics are one line each; OpenCV's messages may carry line breaks.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

cv::Mat imread_unicode(const std::filesystem::path& file_path) {
  try {
    const std::vector<uchar> bytes = read_whole_file(file_path);
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const std::exception& e) {
    std::cout << "imread error: " << one_line(e.what()) << std::endl;
  } catch (...) {
    std::cout << "imread error: unknown error" << std::endl;
  }
  return {};
}

bool imwrite_unicode(const std::filesystem::path& file_path, const cv::Mat& img) {
  try {
    const std::string ext = extension_of(file_path);
    std::vector<uchar> encoded;
    if (!cv::imencode(ext, img, encoded)) return false;
    detail::write_file_atomically(file_path, encoded.data(), encoded.size());
    return true;
  } catch (const std::exception& e) {
    std::cout << "imwrite error: " << one_line(e.what()) << std::endl;
  } catch (...) {
    std::cout << "imwrite error: unknown error" << std::endl;
  }
  return false;
}

}  // namespace kelvadrin
