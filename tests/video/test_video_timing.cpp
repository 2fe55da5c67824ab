// A copy's frames are shown when the source's are: every frame's
// presentation time kept, in every container the program writes.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "video_copy.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

// Phones' sources reorder frames (B-frames); AVI carries no presentation
// times (a camera's holds PCM sound; the copy has no B-frames); WebM's Opus
// starts before zero (its encoder's delay), which must not move the picture.
TEST(VideoTiming, EveryFrameOfTheCopyIsShownWhenTheSourcesIs) {
  TempHome home;
  home.install_model();
  TempDir dir;
  for (const char* name : {"clip.mp4", "clip.mov", "clip.mkv", "clip.webm", "clip.avi"}) {
    SCOPED_TRACE(name);
    const bool avi = fs::path(name).extension() == ".avi";
    const bool webm = fs::path(name).extension() == ".webm";
    make_clip(dir / name, {.width = 160, .height = 120, .fps = 30, .frames = 24,
                           .sound_tracks = {{.codec = avi ? "pcm_s16le" : ""}}, .b_frames = avi || webm ? 0 : 2});
    const ClipContents source = read_clip(dir / name);
    ASSERT_EQ(source.frame_times.size(), 24u);
    const CopiedClip copy = copy_clip(dir / name, dir / (std::string("copy-") + name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    ASSERT_EQ(copy.contents.frame_times.size(), source.frame_times.size());
    for (std::size_t i = 0; i < source.frame_times.size(); ++i) {
      EXPECT_NEAR(copy.contents.frame_times[i], source.frame_times[i], 1e-6) << "frame " << i;
    }
    // A copy of the copy shows them at the same times again.
    const CopiedClip again = copy_clip(dir / (std::string("copy-") + name), dir / (std::string("again-") + name));
    ASSERT_EQ(again.result.outcome, kelvadrin::VideoOutcome::written) << again.result.reason;
    ASSERT_EQ(again.contents.frame_times.size(), source.frame_times.size());
    EXPECT_NEAR(again.contents.frame_times.front(), source.frame_times.front(), 1e-6);
    EXPECT_NEAR(again.contents.frame_times.back(), source.frame_times.back(), 1e-6);
  }
}
