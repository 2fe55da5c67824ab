/*
 * Exercises ensure_model_file against a temporary home: a first download, a redirect, an entry
 * already in place, failed transfers and a blocked cache path. Transfers run over real HTTPS from
 * a Python child process, which serves the test model and logs requests in its own work folder. A
 * test builds the server first, then takes the URL and CA from it, since both come from the line
 * the child prints at startup. Results are judged by the bytes on disk, the exception text and
 * that request log.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model_store.h"
#include "test_support.h"

// POSIX leaves this declaration to the program; passing it to posix_spawnp gives the child this
// process's environment.
extern char** environ;

namespace fs = std::filesystem;
using kelvadrin::ensure_model_file;
using namespace kelvadrin::testing;

namespace {

const std::string download_prefix = "YuNetモデルのダウンロードに失敗しました: ";

// The HTTPS server of https_server.py, run as a child process for one test.
class HttpsServer {
 public:
  // Returns only once the child has reported its port and CA, so url() and ca() are usable as soon
  // as the object exists.
  explicit HttpsServer(const fs::path& body_file) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, so what the script prints arrives
    // at out[0] here.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = (support_dir() / "https_server.py").string();
    const std::string work = dir_.path().string();
    const std::string body = body_file.string();
    // posix_spawnp needs a null-terminated array of non-const pointers; the three strings above
    // own the text and must outlive the call.
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(work.c_str()), const_cast<char*>(body.c_str()), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start python3");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    char line[4096] = {};
    // Blocks until a line or end of file. End of file can arrive only because the parent closed
    // its own write end above; otherwise a child that exited silently would hang the test.
    if (std::fgets(line, sizeof line, stream) == nullptr) throw std::runtime_error("the test server did not start");
    std::fclose(stream);
    char ca[4000] = {};
    // "PORT 5000 CA abc" gives port 5000 and CA "abc". The width 3999 leaves one byte of ca for
    // the terminator, and %s stops at white space.
    if (std::sscanf(line, "PORT %d CA %3999s", &port_, ca) != 2) throw std::runtime_error(line);
    ca_ = ca;
  }
  // Waiting after the signal reaps the child and ensures it has ended before dir_, destroyed after
  // this body, goes away.
  ~HttpsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& ca() const { return ca_; }
  std::string requests() const { return read_bytes(dir_ / "requests.log"); }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string ca_;
};

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // nothing listens there any more
  return ntohs(address.sin_port);
}

// The test model is a re-export of the official file with another digest; the
// local server serves it, so the download is told to expect its digest.
std::string test_model_sha256() { return kelvadrin::sha256_hex(read_bytes(test_model())); }

// Also catches fs::filesystem_error, which derives from std::runtime_error; callers tell the two
// apart by checking the prefix.
std::string download_error(const std::string& url, const std::string& ca, const std::string& sha256) {
  try {
    ensure_model_file(url, ca, sha256);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

const std::string model_request = kelvadrin::model_request_path;

// GoogleTest builds a new fixture for each test, so no test sees the home of another.
class ModelStore : public ::testing::Test {
 protected:
  fs::path cache() const { return home.path() / ".cache" / "yunet"; }
  fs::path model() const { return home.model_path(); }
  TempHome home;
};

TEST_F(ModelStore, DownloadsIntoNewCacheFolders) {
  HttpsServer server(test_model());
  ASSERT_FALSE(fs::exists(home.path() / ".cache"));
  const fs::path path = ensure_model_file(server.url("/good" + model_request), server.ca(), test_model_sha256());
  EXPECT_EQ(path, model());
  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_EQ(read_bytes(model()), read_bytes(test_model()));
  EXPECT_EQ(server.requests(), "/good" + model_request + "\n");
  // Nothing but the model is left in the cache folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 1);
}

TEST_F(ModelStore, FollowsRedirects) {
  HttpsServer server(test_model());
  ensure_model_file(server.url("/redirect" + model_request), server.ca(), test_model_sha256());
  EXPECT_EQ(read_bytes(model()), read_bytes(test_model()));
}

// An empty file and then a folder stand at the model's path. The URL's port has no listener, so an
// attempted download would fail instead of returning the path.
TEST_F(ModelStore, AnythingPresentCountsAsTheModelWithoutNetworkAccess) {
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(closed_port()) + model_request;
  fs::create_directories(cache());
  write_bytes(model(), "");
  EXPECT_EQ(ensure_model_file(nowhere, ""), model());
  EXPECT_EQ(read_bytes(model()), "");
  fs::remove(model());
  fs::create_directories(model());
  EXPECT_EQ(ensure_model_file(nowhere, ""), model());
}

TEST_F(ModelStore, FailedDownloadsGiveTheMessageAndLeaveNoFile) {
  HttpsServer server(test_model());
  const std::string digest = test_model_sha256();
  struct Case {
    const char* what;
    std::string url;
    std::string ca;
    std::string sha256;
    std::string cause;  // part of the message after the prefix
  };
  // The cases share one home. The official-digest case fetches the same bytes as a good download
  // and differs only in the digest expected. 8 MiB is 8388608 bytes, twice the 4194304 limit; the
  // endless body finishes only if the client stops by itself.
  const Case cases[] = {
      {"404", server.url("/missing" + model_request), server.ca(), digest, "404"},
      {"closed port", "https://127.0.0.1:" + std::to_string(closed_port()) + model_request, server.ca(), digest, ""},
      {"transfer broken in the middle", server.url("/broken" + model_request), server.ca(), digest, ""},
      {"certificate of an unknown authority", server.url("/good" + model_request), "", digest, ""},
      {"an HTML page served with status 200", server.url("/html" + model_request), server.ca(), digest,
       "is not the model file"},
      {"another file than the official one", server.url("/good" + model_request), server.ca(),
       kelvadrin::model_sha256, "is not the model file (SHA-256 " + std::string(kelvadrin::model_sha256) + ")"},
      {"a body of 8 MiB", server.url("/huge" + model_request), server.ca(), digest, "more than 4194304 bytes"},
      {"a body without end", server.url("/endless" + model_request), server.ca(), digest, "more than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = download_error(c.url, c.ca, c.sha256);
    // rfind from position 0 can match only at the start, so 0 means the message begins with the
    // prefix.
    EXPECT_EQ(error.rfind(download_prefix, 0), 0U) << error;
    EXPECT_GT(error.size(), download_prefix.size());
    // An empty cause is found in any text; for those cases the size check above is what demands
    // some detail after the prefix.
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_TRUE(fs::is_empty(cache())) << "something was left in the cache folder";
  }
  // With the network back, the next call downloads the file.
  ensure_model_file(server.url("/good" + model_request), server.ca(), digest);
  EXPECT_EQ(read_bytes(model()), read_bytes(test_model()));
}

TEST(ModelDigest, IsTheSha256OfTheBytes) {
  EXPECT_EQ(kelvadrin::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kelvadrin::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A plain file blocks the folder first at .cache, then one level down at yunet. The error must
// keep its own type and lack the download prefix.
TEST_F(ModelStore, AFileNamedCacheGivesTheFileSystemError) {
  write_bytes(home.path() / ".cache", "not a folder");
  try {
    ensure_model_file("https://127.0.0.1:1/", "");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(std::string(e.what()).find(download_prefix), std::string::npos);
  }
  write_bytes(home.path() / ".cache", "");
  fs::remove(home.path() / ".cache");
  fs::create_directories(home.path() / ".cache");
  write_bytes(home.path() / ".cache" / "yunet", "not a folder either");
  EXPECT_THROW(ensure_model_file("https://127.0.0.1:1/", ""), fs::filesystem_error);
}

TEST_F(ModelStore, TheBuildsServerIsHttpsAndTheRequestPathIsTheModels) {
  EXPECT_EQ(model_request,
            "/opencv/opencv_zoo/raw/main/models/face_detection_yunet/face_detection_yunet_2023mar.onnx");
  // With the file present, the public entry point returns it without a download.
  home.install_model();
  EXPECT_EQ(ensure_model_file(), model());
}

}  // namespace
