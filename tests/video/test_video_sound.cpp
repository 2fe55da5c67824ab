// Sound kept whenever the picture is: copied packet for packet where the
// copy's container holds its codec, else converted to the container's usual
// one; each track with its language and disposition, and nothing else.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "video_copy.h"
#include "video_files.h"

namespace fs = std::filesystem;
using namespace kelvadrin::testing;

// Files whose bytes are of another container than their name says (MOV named
// .mp4, Matroska named .webm or .avi), as editing tools and renames leave
// them: the copy is written in the container its name says. PCM in Matroska
// gives only its count of channels, not which they are (Chrome's recorder
// writes such WebM files): the usual channels for that count.
TEST(VideoSound, SoundTheCopysContainerCannotHoldIsConvertedToItsUsualCodec) {
  TempHome home;
  home.install_model();
  TempDir dir;
  struct Case {
    const char* name;
    const char* container;  // of the source's bytes
    const char* codec;      // of the source's sound
    const char* copied_as;
    int channels = 2;
  };
  const Case cases[] = {
      {"pcm.mp4", "mov", "pcm_s16le", "aac"},      {"flac.mp4", "matroska", "flac", "aac"},
      {"aac.webm", "matroska", "aac", "opus"},     {"opus.avi", "matroska", "libopus", "pcm_s16le"},
      {"mp3.m4v", "mp4", "libmp3lame", "aac"},     {"flac.mkv", "matroska", "flac", "flac"},
      {"pcm.mov", "mov", "pcm_s16le", "pcm_s16le"}, {"pcm.webm", "matroska", "pcm_s16le", "opus"},
      {"mono-pcm.mp4", "matroska", "pcm_s16le", "aac", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_clip(dir / c.name, {.width = 160, .height = 120, .fps = 15, .frames = 15, .metadata = false,
                             .container = c.container, .sound_tracks = {{.codec = c.codec, .channels = c.channels}}});
    const ClipContents source = read_clip(dir / c.name);
    ASSERT_EQ(source.sounds.size(), 1u);
    const bool unnamed = c.container == std::string("matroska") && c.codec == std::string("pcm_s16le");
    if (unnamed) {
      ASSERT_EQ(source.sounds[0].layout, std::to_string(c.channels) + " channels");
    }
    const CopiedClip copy = copy_clip(dir / c.name, dir / (std::string("copy-") + c.name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    ASSERT_EQ(copy.contents.sounds.size(), 1u);
    const SoundContents& sound = copy.contents.sounds[0];
    EXPECT_EQ(sound.codec, c.copied_as);
    EXPECT_EQ(sound.channels, c.channels);
    if (unnamed) {
      EXPECT_EQ(sound.layout, c.channels == 1 ? "mono" : "stereo");
    }
    EXPECT_NEAR(sound.end, source.sounds[0].end, 0.05) << "as long as the source's";
    EXPECT_EQ(copy.contents.frames.size(), 15u);
  }
}

// A phone's or camera's tracks in two languages: each keeps its language and
// which one a player picks first; their titles stay out.
TEST(VideoSound, EachTrackKeepsItsLanguageAndDispositionButNoTitle) {
  TempHome home;
  home.install_model();
  TempDir dir;
  const std::vector<SoundTrack> tracks = {{.language = "jpn", .title = "日本語", .default_track = true},
                                          {.language = "eng", .title = "English"}};
  for (const char* name : {"two.mkv", "two.mov"}) {
    SCOPED_TRACE(name);
    make_clip(dir / name, {.width = 160, .height = 120, .fps = 15, .frames = 10, .sound_tracks = tracks});
    const ClipContents source = read_clip(dir / name);
    ASSERT_EQ(source.sounds.size(), 2u);
    ASSERT_EQ(source.sounds[0].language, "jpn");
    ASSERT_EQ(source.sounds[1].language, "eng");
    if (fs::path(name).extension() == ".mkv") {
      ASSERT_EQ(source.sounds[1].title, "English") << "Matroska holds a track's title";
    }
    const CopiedClip copy = copy_clip(dir / name, dir / (std::string("copy-") + name));
    ASSERT_EQ(copy.result.outcome, kelvadrin::VideoOutcome::written) << copy.result.reason;
    ASSERT_EQ(copy.contents.sounds.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(copy.contents.sounds[i].language, source.sounds[i].language);
      EXPECT_EQ(copy.contents.sounds[i].disposition, source.sounds[i].disposition);
      EXPECT_EQ(copy.contents.sounds[i].title, "");
    }
    for (const std::string& entry : copy.contents.metadata) {
      EXPECT_EQ(entry.find("日本語"), std::string::npos) << entry;
      EXPECT_EQ(entry.find("English"), std::string::npos) << entry;
    }
  }
}
