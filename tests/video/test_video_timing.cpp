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
// times (a camera's holds PCM sound; the copy has no B-frames); Opus in
// Matroska and WebM starts before zero (its encoder's delay, which the
// container notes and its reader takes off every packet): that moves neither
// the picture nor the sound, in the copy or in a copy of the copy. AAC
// converted to Opus starts where the source's sound does: its first packet
// that delay before.
TEST(VideoTiming, EveryFrameOfTheCopyIsShownWhenTheSourcesIs) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    const char* name;
    const char* sound;  // the source's encoder; empty: the container's usual
    const char* container = "";  // of the source's bytes; empty: by the name
  };
  const Case cases[] = {{"clip.mp4", ""},          {"clip.mov", ""},
                        {"clip.mkv", "libopus"},   {"clip.webm", ""},
                        {"clip.avi", "pcm_s16le"}, {"aac.webm", "aac", "matroska"}};
  // Opus's start delay: 312 samples at 48 kHz.
  constexpr double opus_delay = 312.0 / 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool avi = fs::path(c.name).extension() == ".avi";
    const bool webm = fs::path(c.name).extension() == ".webm";
    make_clip(dir / c.name, {.width = 160, .height = 120, .fps = 30, .frames = 24, .container = c.container,
                             .sound_tracks = {{.codec = c.sound}}, .b_frames = avi || webm ? 0 : 2});
    const ClipContents source = read_clip(dir / c.name);
    ASSERT_EQ(source.frame_times.size(), 24u);
    ASSERT_EQ(source.sounds.size(), 1u);
    const CopiedClip copy = copy_clip(dir / c.name, dir / (std::string("copy-") + c.name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    ASSERT_EQ(copy.contents.frame_times.size(), source.frame_times.size());
    for (std::size_t i = 0; i < source.frame_times.size(); ++i) {
      EXPECT_NEAR(copy.contents.frame_times[i], source.frame_times[i], 1e-6) << "frame " << i;
    }
    ASSERT_EQ(copy.contents.sounds.size(), 1u);
    const SoundContents& sound = copy.contents.sounds[0];
    ASSERT_FALSE(sound.times.empty());
    if (sound.codec == source.sounds[0].codec) {
      EXPECT_EQ(sound.times, source.sounds[0].times) << "the sound packets at their own times";
    } else {
      ASSERT_EQ(sound.codec, "opus");
      // Matroska counts in milliseconds.
      EXPECT_NEAR(sound.times.front() + opus_delay, source.sounds[0].times.front(), 0.0011);
    }
    // A copy of the copy shows and plays them at the same times again.
    const CopiedClip again = copy_clip(dir / (std::string("copy-") + c.name), dir / (std::string("again-") + c.name));
    ASSERT_EQ(again.result.outcome, kelvadrin::VideoOutcome::written) << again.result.reason;
    ASSERT_EQ(again.contents.frame_times.size(), source.frame_times.size());
    EXPECT_NEAR(again.contents.frame_times.front(), source.frame_times.front(), 1e-6);
    EXPECT_NEAR(again.contents.frame_times.back(), source.frame_times.back(), 1e-6);
    ASSERT_EQ(again.contents.sounds.size(), 1u);
    EXPECT_EQ(again.contents.sounds[0].times, sound.times);
  }
}
