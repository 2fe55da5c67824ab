/*
 * Provides the path of a face detection model in the user's cache folder, downloading it over
 * HTTPS when no file is there. A download is held wholly in memory, capped in size, and its
 * SHA-256 digest is compared with the expected one before anything is written to the model's path.
 * Transfer, digest mismatch and file-writing failures become a runtime_error with one shared
 * message prefix, while failing to find the home directory or create the cache folder surfaces as
 * a filesystem_error.
 */
#include "model_store.h"

#include "atomic_file.h"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#ifndef KELVADRIN_MODEL_SERVER
// The build may define another server; the request path is appended directly, with no separator
// added.
#define KELVADRIN_MODEL_SERVER "https://github.com"
#endif

namespace kelvadrin {
namespace {

constexpr const char* model_file_name = "face_detection_yunet_2023mar.onnx";
constexpr const char* download_prefix = "YuNetモデルのダウンロードに失敗しました: ";

// The official file is 232,589 bytes; a body far larger is no model.
constexpr std::size_t max_body_bytes = 4 * 1024 * 1024;

// A dead network must not hold the window for ever; a slow but live one may.
constexpr long connect_timeout_s = 30;
constexpr long low_speed_limit_bytes = 1024;
// A transfer is dropped after 60 seconds below 1024 bytes per second. There is no limit on total
// time: 4 MiB at just that speed takes 4096 seconds, about 68 minutes.
constexpr long low_speed_time_s = 60;

// An empty HOME counts as unset, since it would make the cache path relative to the working
// directory; the password database is asked next.
std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  throw std::filesystem::filesystem_error("cannot find the home directory",
                                          std::make_error_code(std::errc::no_such_file_or_directory));
}

[[noreturn]] void download_failed(const std::string& cause) {
  throw std::runtime_error(download_prefix + cause);
}

struct Body {
  std::string bytes;
  bool too_large = false;
};

// libcurl hands over the body in pieces and treats a return value other than the piece's size as a
// write error. The flag lets fetch tell an oversized body from other write errors.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->bytes.size() + size * count > max_body_bytes) {
    body->too_large = true;
    return 0;  // ends the transfer as a failure
  }
  body->bytes.append(data, size * count);
  return size * count;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

std::string fetch(const std::string& url, const std::string& ca_bundle) {
  // A function-local static is initialised once, even with concurrent callers, and here before the
  // first handle is created.
  static const CurlGlobal curl_global;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) download_failed("cannot start the HTTPS client");
  Body body;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Makes HTTP statuses of 400 and above fail the transfer instead of delivering the error page as
  // a body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, low_speed_limit_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, low_speed_time_s);
  // Refuses a body whose declared length is too large; append_body enforces the same cap when the
  // server declares none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // Tested before the general error, because a stop by append_body would otherwise be reported as
  // a mere write error.
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    download_failed("the server sent more than " + std::to_string(max_body_bytes) + " bytes, which is no model file");
  }
  if (code != CURLE_OK) {
    download_failed(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole body
  // would be copied.
  return std::move(body.bytes);
}

void store(const std::filesystem::path& model_path, const std::string& body) {
  try {
    detail::write_file_atomically(model_path, body.data(), body.size());
  } catch (const std::filesystem::filesystem_error& e) {
    download_failed(e.what());
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3F becomes "3f".
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xF];
  }
  return text;
}

std::filesystem::path ensure_model_file(const std::string& url, const std::string& ca_bundle,
                                        const std::string& expected_sha256) {
  const std::filesystem::path cache_dir = home_directory() / ".cache" / "yunet";
  std::filesystem::create_directories(cache_dir);
  const std::filesystem::path model_path = cache_dir / model_file_name;
  // A file already present is returned without network access or a digest check, so only verified
  // bytes may reach store below.
  if (std::filesystem::exists(model_path)) return model_path;
  const std::string body = fetch(url, ca_bundle);
  // A proxy's error page or a cut transfer served with status 200 must not
  // become the model that every later start fails on.
  const std::string digest = sha256_hex(body);
  // Compared as text, so the expected digest must be in lower-case hex, as sha256_hex writes it.
  if (digest != expected_sha256) {
    download_failed("the file received (" + std::to_string(body.size()) + " bytes, SHA-256 " + digest +
                    ") is not the model file (SHA-256 " + expected_sha256 + ")");
  }
  store(model_path, body);
  return model_path;
}

std::filesystem::path ensure_model_file() {
  return ensure_model_file(std::string(KELVADRIN_MODEL_SERVER) + model_request_path, "", model_sha256);
}

}  // namespace kelvadrin
