// Writes a test clip (a face panning across a plain background, with sound)
// for measurements by hand, e.g. measure_video_memory.sh:
//   make_video_clip OUT.mp4 WIDTH HEIGHT FPS FRAMES [PIXEL_FORMAT [ENCODER]]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"
#include "video_files.h"

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8) {
    std::fprintf(stderr, "usage: %s OUT WIDTH HEIGHT FPS FRAMES [PIXEL_FORMAT [ENCODER]]\n", argv[0]);
    return 2;
  }
  kelvadrin::testing::ClipMaking making;
  making.width = std::atoi(argv[2]);
  making.height = std::atoi(argv[3]);
  making.fps = std::atoi(argv[4]);
  making.frames = std::atoi(argv[5]);
  making.metadata = false;
  if (argc > 6) making.pixel_format = argv[6];
  if (argc > 7) making.video_encoder = argv[7];
  kelvadrin::testing::make_clip(argv[1], making);
  return 0;
}
