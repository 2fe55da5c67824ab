#pragma once
// The YuNet model file, kept in ~/.cache/yunet/ and downloaded once over HTTPS.

#include <filesystem>
#include <string>

namespace kelvadrin {

// Makes sure ~/.cache/yunet/face_detection_yunet_2023mar.onnx exists and returns
// its path. Creates the cache folder on every call. Anything already at the path
// counts as the model. Otherwise downloads it from the build's model server, on
// the calling thread, which waits for it.
//
// Throws std::runtime_error "YuNetモデルのダウンロードに失敗しました: {e}" when the
// download fails (a broken transfer leaves no file behind), and the file-system
// error itself when the home folder is unknown or the cache folder cannot be made.
std::filesystem::path ensure_model_file();

// The same with the download address given in full and, when not empty, a CA
// bundle to trust instead of the system's authorities (for tests against a local
// server; certificate and host checks stay on).
std::filesystem::path ensure_model_file(const std::string& url, const std::string& ca_bundle);

// The path of the model's request on the model server.
inline constexpr const char* model_request_path =
    "/opencv/opencv_zoo/raw/main/models/face_detection_yunet/face_detection_yunet_2023mar.onnx";

}  // namespace kelvadrin
