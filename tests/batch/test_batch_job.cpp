// The rules of a batch run and its record of copies, below any front end.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_job.h"
#include "copy_record.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace kelvadrin;
using namespace kelvadrin::testing;

namespace {

TEST(CopyRecord, HoldsWhatWasAddedAcrossReadsWhateverTheName) {
  TempDir dir;
  const std::vector<fs::path> names = {"a.jpg", "sub/b.png", "#1.jpg", "back\\slash.jpg", "line\nbreak.jpg",
                                       "写真/運動会.JPG", "trailing\\"};
  {
    CopyRecord record(dir.path());
    for (const fs::path& name : names) {
      EXPECT_FALSE(record.holds(name));
      EXPECT_TRUE(record.add(name));
      EXPECT_TRUE(record.holds(name));
    }
  }
  const CopyRecord again(dir.path());
  for (const fs::path& name : names) EXPECT_TRUE(again.holds(name)) << name;
  EXPECT_FALSE(again.holds("1.jpg"));
  EXPECT_FALSE(again.holds("line"));
  EXPECT_FALSE(again.holds("break.jpg"));
  EXPECT_TRUE(again.holds("./sub//b.png")) << "the same path written another way";
}

TEST(CopyRecord, AFolderThatCannotBeWrittenIsToldAndNothingCounts) {
  TempDir dir;
  CopyRecord record(dir / "missing");
  EXPECT_FALSE(record.add("a.jpg"));
}

class Plan : public ::testing::Test {
 protected:
  fs::path file(const fs::path& rel, const std::string& bytes = "photo") {
    const fs::path path = dir / rel;
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes);
    return path;
  }
  TempDir dir;
};

TEST_F(Plan, AnOutputFolderAboveTheInputFolderSetsNothingAsideAndGuardsItsFiles) {
  // Output above the input: the copy of in/a.jpg would go to a.jpg beside it.
  const fs::path a = file("in/a.jpg");
  const fs::path b = file("in/b.jpg");
  const BatchPlan plan = plan_batch(dir / "in", dir / "out", {a, b});
  EXPECT_EQ(plan.images, (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(plan.inside_output.empty());

  file("a.jpg", "somebody's photo");
  try {
    plan_batch(dir / "in", dir.path(), {a, b});
    ADD_FAILURE() << "not refused";
  } catch (const BatchRefused& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "a.jpg").native()), std::string::npos) << e.what();
  }
  // Once the record holds it, it is a copy of an earlier run and may be replaced.
  CopyRecord(dir.path()).add("a.jpg");
  EXPECT_NO_THROW(plan_batch(dir / "in", dir.path(), {a, b}));
}

TEST_F(Plan, AFolderAtACopysPathIsNoFileToGuardAndTheFirstOffenderIsNamed) {
  const fs::path a = file("in/a.jpg");
  const fs::path b = file("in/b.jpg");
  const fs::path c = file("in/c.jpg");
  fs::create_directories(dir / "out" / "a.jpg");
  file("out/b.jpg");
  file("out/c.jpg");
  try {
    plan_batch(dir / "in", dir / "out", {a, b, c});
    ADD_FAILURE() << "not refused";
  } catch (const BatchRefused& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find((dir / "out" / "b.jpg").native()), std::string::npos) << message;
    EXPECT_EQ(message.find((dir / "out" / "c.jpg").native()), std::string::npos) << message;
  }
}

class Listener final : public BatchListener {
 public:
  bool stop_requested() override { return false; }
  void image_done(const ImageResult& result, int) override { results.push_back(result); }
  std::vector<ImageResult> results;
};

TEST(RunBatch, ADryRunDetectsAndWritesNothing) {
  TempHome home;
  home.install_model();
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::copy_file(fixture("messi5.jpg"), dir / "in" / "a.jpg");
  fs::create_directories(dir / "out");
  const BatchPlan plan = plan_batch(dir / "in", dir / "out", {dir / "in" / "a.jpg"});
  Listener listener;
  BatchOptions options;
  options.dry_run = true;
  const BatchSummary summary = run_batch(plan, ProcessingSettings{}, listener, options);
  ASSERT_EQ(listener.results.size(), 1u);
  EXPECT_EQ(listener.results[0].outcome, ImageOutcome::detected);
  EXPECT_GE(listener.results[0].boxes.size(), 2u);
  EXPECT_EQ(summary.written, 0);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

}  // namespace
