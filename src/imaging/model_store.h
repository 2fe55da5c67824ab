#pragma once
// The YuNet model file, kept in ~/.cache/yunet/ and downloaded once over HTTPS.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvadrin {

// The path of the model's request on the model server.
inline constexpr const char* model_request_path =
    "/opencv/opencv_zoo/raw/main/models/face_detection_yunet/face_detection_yunet_2023mar.onnx";

// The SHA-256 of the official model file (232,589 bytes).
inline constexpr const char* model_sha256 = "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4";

// Makes sure ~/.cache/yunet/face_detection_yunet_2023mar.onnx exists and returns
// its path. Creates the cache folder on every call. Anything already at the path
// counts as the model. Otherwise downloads it from the build's model server, on
// the calling thread, which waits for it, and stores it only when it is the
// official file by its SHA-256. A body of more than a few megabytes is cut off.
//
// Throws std::runtime_error "YuNetモデルのダウンロードに失敗しました: {e}" when the
// download fails or brings another file (nothing is left behind), and the
// file-system error itself when the home folder is unknown or the cache folder
// cannot be made.
std::filesystem::path ensure_model_file();

// The same with the download address given in full, when not empty a CA bundle
// to trust instead of the system's authorities, and the digest the body must
// have (for tests against a local server; certificate and host checks stay on).
std::filesystem::path ensure_model_file(const std::string& url, const std::string& ca_bundle,
                                        const std::string& expected_sha256 = model_sha256);

// The SHA-256 of `bytes` in lower-case hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace kelvadrin
