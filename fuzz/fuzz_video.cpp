// A video on any bytes: the copy (decoding, detection, carrying, encoding) and
// the preview's frame. A few frames of each input are enough to reach what
// follows the headers; the detector runs on small frames, so each input stays fast.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "face_detector.h"
#include "image_files.h"
#include "test_support.h"
#include "video_copy.h"

namespace {

struct Place {
  kelvadrin::testing::TempHome home;  // the model is found here, never in the real home
  kelvadrin::testing::TempDir dir;
  std::filesystem::path input;
  kelvadrin::FaceDetector* detector = nullptr;
  Place() : input(dir / "input.video") {
    home.install_model();
    detector = new kelvadrin::FaceDetector(0.3, 10);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Place place;
  const int fd = ::open(place.input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  ::close(fd);

  int frames = 0;
  kelvadrin::VideoHooks hooks;
  hooks.stop = [&] { return ++frames >= 8; };
  std::vector<unsigned char> encoded;
  const kelvadrin::VideoResult r =
      kelvadrin::hide_faces_in_video(place.input, size % 2 ? "copy.webm" : "copy.mkv", *place.detector, {}, hooks, encoded);
  switch (r.outcome) {
    case kelvadrin::VideoOutcome::written:
      if (encoded.empty() || r.frames <= 0) __builtin_trap();
      break;
    case kelvadrin::VideoOutcome::damaged:
      if (encoded.empty() || r.frames <= 0 || r.reason.empty()) __builtin_trap();
      break;
    case kelvadrin::VideoOutcome::stopped:
      if (!encoded.empty()) __builtin_trap();
      break;
    case kelvadrin::VideoOutcome::unreadable:
      if (!encoded.empty() || r.reason.empty()) __builtin_trap();
      break;
    case kelvadrin::VideoOutcome::unwritable:
      if (r.reason.empty()) __builtin_trap();
      break;
  }

  const kelvadrin::VideoFrame frame = kelvadrin::video_sample_frame(place.input, *place.detector, {}, 0.3);
  if (frame.image.empty() == frame.reason.empty()) __builtin_trap();
  if (!frame.image.empty() &&
      (frame.image.type() != CV_8UC3 || kelvadrin::counted_pixels(frame.image.size()) > kelvadrin::max_image_pixels)) {
    __builtin_trap();
  }
  return 0;
}
