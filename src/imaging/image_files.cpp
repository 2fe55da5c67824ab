#include "image_files.h"

#include "atomic_file.h"
#include "heif_codec.h"
#include "image_header.h"
#include "jpeg_codec.h"
#include "png_codec.h"
#include "webp_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kelvadrin {
namespace {

// A failure that the read reports with a line on standard output; `reason` is
// what the user is told.
struct ReadError : std::runtime_error {
  ReadError(const std::string& what, std::string reason_text)
      : std::runtime_error(what), reason(std::move(reason_text)) {}
  std::string reason;
};

ReadError too_large(cv::Size size, std::int64_t limit, const std::string& name) {
  return ReadError("image too large: " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                       " pixels, more than " + std::to_string(limit) + " [" + name + "]",
                   "画像が大きすぎます（" + std::to_string(size.width) + " × " + std::to_string(size.height) +
                       " ピクセル、上限は " + std::to_string(limit / 1'000'000) + " メガピクセル）");
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error,
                       const std::string& reason) {
  throw ReadError(what + ": " + std::strerror(error) + " [" + path.string() + "]", reason);
}

// The whole file, read to its end. Only a regular file (links followed) is
// opened: a pipe or a device would block or never end. The open does not block
// either, should the file be swapped for something else after the look.
void read_whole_file(const std::filesystem::path& file_path, std::vector<uchar>& bytes) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    const int error = errno;
    fail("cannot open file", file_path, error,
         error == ENOENT ? "ファイルが見つかりません" : std::string("開けません: ") + std::strerror(error));
  }
  if (S_ISDIR(st.st_mode)) fail("cannot read a folder", file_path, EISDIR, "フォルダーです");
  if (!S_ISREG(st.st_mode)) {
    throw ReadError("not a regular file [" + file_path.string() + "]",
                    "通常のファイルではありません（パイプやデバイスなど）");
  }
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    fail("cannot open file", file_path, error, std::string("開けません: ") + std::strerror(error));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ReadError("not a regular file [" + file_path.string() + "]",
                    "通常のファイルではありません（パイプやデバイスなど）");
  }
  // Read to the end rather than trusting the size: the file may change under us.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() + (std::size_t{1} << 20));
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      fail("cannot read file", file_path, error, std::string("読み込めません: ") + std::strerror(error));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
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

void set(std::string* out, const std::string& text) {
  if (out != nullptr) *out = text;
}

// OpenCV decodes a PFM, a Sun raster and a Radiance picture only from a file:
// handed their bytes, it writes them to a file in /tmp that anyone may read,
// and leaves it there when it turns the header down. Their bytes go instead
// to a file of this user's own, removed whatever the decode does.
bool decoded_from_a_file(const std::vector<uchar>& bytes, detail::ImageFormat format) {
  if (format == detail::ImageFormat::sun_raster || format == detail::ImageFormat::radiance) return true;
  return format == detail::ImageFormat::netpbm && bytes.size() > 1 && (bytes[1] == 'F' || bytes[1] == 'f');
}

cv::Mat decode_through_own_file(const std::vector<uchar>& bytes, int flags) {
  std::string name = (std::filesystem::temp_directory_path() / "kelvadrin-decode-XXXXXX").string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);  // 0600, made anew
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "temporary file for decoding");
  struct Removed {
    const std::string& name;
    ~Removed() { unlink(name.c_str()); }
  } removed{name};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      throw std::system_error(error, std::generic_category(), "temporary file for decoding");
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) throw std::system_error(errno, std::generic_category(), "temporary file for decoding");
  return cv::imread(name, flags);
}

}  // namespace

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool ends_with_one_of(std::string_view name, std::span<const std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view ending) {
    if (name.size() <= ending.size()) return false;
    const std::string_view tail = name.substr(name.size() - ending.size());
    return std::equal(tail.begin(), tail.end(), ending.begin(), [](char c, char e) {
      return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == e;
    });
  });
}

std::int64_t counted_pixels(cv::Size size) {
  // The network's input is padded to multiples of 32, and memory follows it.
  auto padded = [](std::int64_t side) { return (side + 31) / 32 * 32; };
  return padded(size.width) * padded(size.height);
}

// The decoded pixels' buffer, kept between reads. OpenCV allocates an image's
// pixels through the allocator of the matrix it fills; this one hands out the
// kept buffer while nothing else holds it. The decoder only allocates once it
// has read a good header, so a failed decode leaves its matrix empty: the
// buffer is never taken for an image it does not hold.
class ImageReader::PixelBuffer final : public cv::MatAllocator {
 public:
  ~PixelBuffer() override { cv::fastFree(kept_); }

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    if (data0 != nullptr || in_use_) return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data0, step, flags, usage);
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step != nullptr) step[i] = total;
      total *= static_cast<std::size_t>(sizes[i]);
    }
    if (total > capacity_) {
      cv::fastFree(kept_);
      kept_ = nullptr;
      capacity_ = 0;
      kept_ = static_cast<uchar*>(cv::fastMalloc(total));
      capacity_ = total;
    }
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = kept_;
    u->size = total;
    in_use_ = true;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    if (u->origdata == kept_) in_use_ = false;
    delete u;
  }

 private:
  mutable uchar* kept_ = nullptr;
  mutable std::size_t capacity_ = 0;
  mutable bool in_use_ = false;
};

ImageReader::ImageReader(std::int64_t pixel_limit)
    : pixel_limit_(pixel_limit),
      pixels_(std::make_unique<PixelBuffer>()),
      stored_pixels_(std::make_unique<PixelBuffer>()) {}

ImageReader::~ImageReader() = default;

bool ImageReader::load(const std::filesystem::path& file_path, std::string* reason) {
  set(reason, {});
  name_ = file_path.string();
  try {
    read_whole_file(file_path, bytes_);
    return true;
  } catch (const ReadError& e) {
    std::cout << "imread error: " << one_line(e.what()) << std::endl;
    set(reason, e.reason);
  }
  bytes_.clear();
  return false;
}

void ImageReader::load(std::vector<uchar> bytes) {
  bytes_ = std::move(bytes);
  name_ = "memory";
}

cv::Mat ImageReader::read(const std::filesystem::path& file_path, std::string* reason, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  if (!load(file_path, reason)) return {};
  return decode_kept_bytes(reason, damaged);
}

cv::Mat ImageReader::decode(std::vector<uchar> bytes, std::string* reason, bool* damaged) {
  load(std::move(bytes));
  return decode_kept(reason, damaged);
}

cv::Mat ImageReader::decode_kept(std::string* reason, bool* damaged) {
  set(reason, {});
  if (damaged != nullptr) *damaged = false;
  return decode_kept_bytes(reason, damaged);
}

cv::Mat ImageReader::decode_kept_with_coefficients(detail::JpegCoefficientsPtr& coefficients, std::string* reason,
                                                   bool* damaged) {
  coefficients.reset();
  struct Reset {
    detail::JpegCoefficientsPtr*& wanted;
    ~Reset() { wanted = nullptr; }
  } reset{coefficients_};
  coefficients_ = &coefficients;
  return decode_kept(reason, damaged);
}

bool ImageReader::size_allowed(cv::Size size, std::string* reason) const {
  if (counted_pixels(size) <= pixel_limit_) return true;
  const ReadError e = too_large(size, pixel_limit_, name_);
  std::cout << "imread error: " << one_line(e.what()) << std::endl;
  set(reason, e.reason);
  return false;
}

cv::MatAllocator* ImageReader::pixel_allocator() const { return pixels_.get(); }

cv::Mat ImageReader::decode_kept_bytes(std::string* reason, bool* damaged) {
  try {
    if (detail::looks_like_heif(bytes_.data(), bytes_.size())) return decode_kept_heif(reason);
    bool cut_short = false;
    if (detail::looks_like_jpeg(bytes_.data(), bytes_.size())) {
      cv::Mat image;
      image.allocator = pixels_.get();
      if (decode_kept_jpeg(image, reason, cut_short)) {
        if (cut_short && damaged != nullptr) *damaged = true;
        return image;
      }
    }
    // Nothing is decoded whose size is unknown or too large: a small file can
    // declare an image of gigabytes.
    const detail::ImageHeader header = detail::read_image_header(bytes_.data(), bytes_.size());
    if (!bytes_.empty()) {
      if (!header.known || header.size.empty()) {
        set(reason, unreadable_reason);
        return {};
      }
      if (!header.refusal.empty()) {
        set(reason, header.refusal);
        return {};
      }
      if (!size_allowed(header.size, reason)) return {};
    }
    cv::Mat image;
    image.allocator = pixels_.get();
    // A PNG and a WebP are turned as viewers turn them (OpenCV obeys a PNG's
    // eXIf after its image data too, and ignores a WebP's EXIF): as their
    // copies are.
    int orientation = 1;
    int flags = cv::IMREAD_COLOR;
    if (header.format == detail::ImageFormat::png || header.format == detail::ImageFormat::webp) {
      orientation = header.format == detail::ImageFormat::png ? detail::png_orientation(bytes_.data(), bytes_.size())
                                                               : detail::webp_orientation(bytes_.data(), bytes_.size());
      flags |= cv::IMREAD_IGNORE_ORIENTATION;
    }
    cv::Mat stored;
    stored.allocator = stored_pixels_.get();
    cv::Mat& decoded = orientation == 1 ? image : stored;
    if (decoded_from_a_file(bytes_, header.format)) {
      decode_through_own_file(bytes_, flags).copyTo(decoded);
    } else {
      cv::imdecode(bytes_, flags, &decoded);
    }
    if (decoded.type() == CV_8UC1) {
      // OpenCV's PFM decoder gives a grey map one channel, whatever the flag asks.
      cv::Mat bgr;
      cv::cvtColor(decoded, bgr, cv::COLOR_GRAY2BGR);
      decoded = bgr;
    }
    if (decoded.empty() || decoded.type() != CV_8UC3) {
      set(reason, unreadable_reason);
      return {};
    }
    if (orientation != 1) detail::turn(stored, orientation, image);
    if (cut_short) {
      if (damaged != nullptr) *damaged = true;
      set(reason, damaged_reason);
    }
    return image;
  } catch (const ReadError& e) {
    std::cout << "imread error: " << one_line(e.what()) << std::endl;
    set(reason, e.reason);
  } catch (const std::exception& e) {
    // OpenCV turns down an empty buffer with an error.
    std::cout << "imread error: " << one_line(e.what()) << std::endl;
    set(reason, bytes_.empty() ? "空のファイルです" : unreadable_reason);
  } catch (...) {
    std::cout << "imread error: unknown error" << std::endl;
    set(reason, unreadable_reason);
  }
  return {};
}

bool ImageReader::decode_kept_jpeg(cv::Mat& image, std::string* reason, bool& damaged) {
  cv::Mat stored;
  stored.allocator = stored_pixels_.get();
  const detail::JpegRead read =
      detail::decode_jpeg(bytes_.data(), bytes_.size(), pixel_limit_, image, stored, coefficients_);
  damaged = read.damaged;
  switch (read.outcome) {
    case detail::JpegRead::Outcome::decoded:
      if (damaged) set(reason, damaged_reason);
      return true;
    case detail::JpegRead::Outcome::other_decoder:
      return false;
    case detail::JpegRead::Outcome::too_large:
      throw too_large(read.declared, pixel_limit_, name_);
    case detail::JpegRead::Outcome::unreadable:
      break;
  }
  // OpenCV turned such files down without a word.
  set(reason, unreadable_reason);
  image.release();
  return true;
}

cv::Mat ImageReader::decode_kept_heif(std::string* reason) {
  cv::Mat image;
  image.allocator = pixels_.get();
  const detail::HeifRead read = detail::decode_heif(bytes_.data(), bytes_.size(), pixel_limit_, image);
  switch (read.outcome) {
    case detail::HeifRead::Outcome::decoded:
      return image;
    case detail::HeifRead::Outcome::too_large:
      throw too_large(read.declared, pixel_limit_, name_);
    case detail::HeifRead::Outcome::unreadable:
      break;
  }
  std::cout << "imread error: " << one_line(read.error) << " [" << name_ << "]" << std::endl;
  set(reason, std::string(unreadable_reason) + "（" + one_line(read.error) + "）");
  return {};
}

cv::Mat imread_unicode(const std::filesystem::path& file_path) {
  ImageReader reader;
  // The reader's buffer dies with it; the caller keeps a copy of its own.
  cv::Mat image = reader.read(file_path);
  return image.empty() ? image : image.clone();
}

bool imwrite_unicode(const std::filesystem::path& file_path, const cv::Mat& img) {
  return imwrite_unicode(file_path, img, nullptr);
}

bool encode_image(const std::filesystem::path& file_path, const cv::Mat& img, std::vector<uchar>& encoded,
                  std::string* reason) {
  set(reason, {});
  try {
    const std::string extension = extension_of(file_path);
    if (const detail::HeifKind kind = detail::heif_kind_of_extension(extension); kind != detail::HeifKind::none) {
      std::string why;
      if (detail::encode_heif(img, kind, encoded, why)) return true;
      std::cout << "imwrite error: " << why << " [" << file_path.string() << "]" << std::endl;
      set(reason, why);
      return false;
    }
    if (!cv::imencode(extension, img, encoded)) {
      set(reason, "画像を符号化できません");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    std::cout << "imwrite error: " << one_line(e.what()) << std::endl;
    set(reason, "書き込めません: " + one_line(e.what()));
  } catch (...) {
    std::cout << "imwrite error: unknown error" << std::endl;
    set(reason, "書き込めません");
  }
  return false;
}

bool imwrite_unicode(const std::filesystem::path& file_path, const cv::Mat& img, std::string* reason) {
  std::vector<uchar> encoded;
  if (!encode_image(file_path, img, encoded, reason)) return false;
  try {
    detail::write_file_atomically(file_path, encoded.data(), encoded.size());
    return true;
  } catch (const std::system_error& e) {
    std::cout << "imwrite error: " << one_line(e.what()) << std::endl;
    set(reason, "書き込めません: " + e.code().message());
  } catch (const std::exception& e) {
    std::cout << "imwrite error: " << one_line(e.what()) << std::endl;
    set(reason, "書き込めません: " + one_line(e.what()));
  }
  return false;
}

}  // namespace kelvadrin
