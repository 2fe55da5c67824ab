// Corrections as data: how they change the regions to hide, and their file.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corrections.h"
#include "test_support.h"

namespace kelvadrin {
// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of Box.
// Without it a failed comparison would print the raw bytes of the boxes.
void PrintTo(const Box& b, std::ostream* os) { *os << "(" << b.x << ", " << b.y << ", " << b.w << ", " << b.h << ")"; }
}  // namespace kelvadrin

namespace fs = std::filesystem;
using namespace kelvadrin;
using namespace kelvadrin::testing;

namespace {

TEST(ApplyCorrections, DetectedLessExcludedThenAddedClipped) {
  const cv::Size size(640, 480);
  const std::vector<Box> detected = {{100, 100, 80, 100}, {300, 200, 60, 60}, {500, 50, 40, 40}};
  struct Case {
    const char* name;
    ImageCorrections c;
    std::vector<Box> expected;
  };
  // In each entry the first list is added, the second excluded. Shifting a 60x60 box by 6 leaves
  // an overlap of 54x54 = 2916 in a union of 4284, about 0.68, which matches; a 30x30 box inside
  // it gives 900 / 3600 = 0.25, which does not. Clipping the 100x100 box at (600, 440) to 640x480
  // leaves 40x40. An exclusion also takes away an added box.
  const Case cases[] = {
      {"no corrections", {}, detected},
      {"the same box excluded", {{}, {{300, 200, 60, 60}}}, {{100, 100, 80, 100}, {500, 50, 40, 40}}},
      // Another setting moved the box a little: IoU 0.64 still matches.
      {"a box moved a little", {{}, {{306, 206, 60, 60}}}, {{100, 100, 80, 100}, {500, 50, 40, 40}}},
      // Half the size: IoU 0.25 does not.
      {"a much smaller box", {{}, {{300, 200, 30, 30}}}, detected},
      {"added after the detected ones, clipped to the image",
       {{{600, 440, 100, 100}, {10, 10, 20, 20}}, {}},
       {{100, 100, 80, 100}, {300, 200, 60, 60}, {500, 50, 40, 40}, {600, 440, 40, 40}, {10, 10, 20, 20}}},
      {"an added box outside the image is dropped", {{{700, 10, 20, 20}}, {}}, detected},
      {"an added box left visible", {{{10, 10, 20, 20}}, {{10, 10, 20, 20}}}, detected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_corrections(detected, &c.c, size), c.expected);
  }
  // A null pointer stands for an image without corrections.
  EXPECT_EQ(apply_corrections(detected, nullptr, size), detected);
}

TEST(CorrectionsFile, RoundTripsAndKeysArePathsBelowTheFolder) {
  TempDir dir;
  Corrections c;
  c.edit("a.jpg").added = {{1, 2, 30, 40}};
  c.edit("sub/写真.png").excluded = {{5, 6, 7, 8}, {9, 10, 11, 12}};
  c.edit("./sub//x.jpg").added = {{0, 0, 5, 5}};
  EXPECT_NE(c.find("sub/x.jpg"), nullptr) << "keys are normalised";
  // An entry that was opened for editing but got no boxes must be gone after tidy().
  c.edit("empty.jpg");
  c.tidy("empty.jpg");
  EXPECT_EQ(c.find("empty.jpg"), nullptr);

  const fs::path file = dir / "kelvadrin-corrections.json";
  write_corrections(file, c, "/photos/in");
  const CorrectionsFile read = read_corrections(file);
  EXPECT_EQ(read.input_folder, "/photos/in");
  EXPECT_EQ(read.corrections, c);
  const std::string text = read_bytes(file);
  EXPECT_NE(text.find("\"format\": \"kelvadrin-corrections\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"path\": \"sub/写真.png\""), std::string::npos) << text;
}

TEST(CorrectionsFile, DamagedOrForeignFilesAreRefusedWithAReason) {
  TempDir dir;
  // An opened document that stops just before the value of "images"; each case using it appends an
  // array and the closing brace.
  const std::string head = R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/in", "images": )";
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"format\": \"kelvadrin-corr"},
      {"empty", ""},
      {"another program's JSON", R"({"name": "something else"})"},
      {"another version", R"({"format": "kelvadrin-corrections", "version": 2, "input_folder": "/in", "images": []})"},
      {"no images", R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/in"})"},
      {"a box of three numbers", head + R"([{"path": "a.jpg", "added": [[1, 2, 3]]}]})"},
      {"a box of fractions", head + R"([{"path": "a.jpg", "added": [[1, 2, 3.5, 4]]}]})"},
      {"a box without area", head + R"([{"path": "a.jpg", "excluded": [[1, 2, 0, 4]]}]})"},
      {"a path out of the folder", head + R"([{"path": "../other/a.jpg", "added": [[1, 2, 3, 4]]}]})"},
      {"an absolute path", head + R"([{"path": "/etc/a.jpg", "added": [[1, 2, 3, 4]]}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write_bytes(dir / "c.json", text);
    try {
      read_corrections(dir / "c.json");
      ADD_FAILURE() << "read";
    } catch (const CorrectionsFileError& e) {
      // rfind with position 0 tests for a prefix. The message must begin with a line naming the
      // file, and the reason comes after it.
      EXPECT_EQ(std::string(e.what()).rfind("修正ファイルを使えません: " + (dir / "c.json").string() + "\n", 0), 0u)
          << e.what();
    }
  }
  EXPECT_THROW(read_corrections(dir / "missing.json"), CorrectionsFileError);
}

// Found by fuzzing: a value of another type than the one expected ended the
// program (an exception of the JSON library) instead of refusing the file.
TEST(CorrectionsFile, ValuesOfTheWrongTypeAreADamagedFile) {
  // Each text is well-formed JSON, so the syntax check lets it through and the types alone are at
  // fault. The cases cover the format, the version, the input folder, a path, a list of boxes and
  // a single coordinate.
  const char* texts[] = {
      R"({"format": [{"path": "sub/a.jpg"}], "images": []})",
      R"({"format": "kelvadrin-corrections", "version": "1", "input_folder": "/x", "images": []})",
      R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": 7, "images": []})",
      R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/x", "images": [{"path": 3}]})",
      R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/x", "images": [{"path": "a.jpg", "added": 5}]})",
      R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/x", "images": [{"path": "a.jpg", "added": [[1, 2, 3, "4"]]}]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_corrections(text, "x.json"), CorrectionsFileError);
  }
}

}  // namespace
