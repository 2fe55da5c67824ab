// Measures the smallest face size from which rows of the detector's reduced
// passes may join the full pass without changing the boxes of any photo whose
// faces are all below 400 pixels: the shared fixtures at their own size and
// scaled up until their largest face nears 400 pixels, at several confidences.
// Run by hand; prints one line per photo and the result.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "detection_passes.h"
#include "face_detector.h"

using kelvadrin::Box;
using kelvadrin::detail::FaceRow;
namespace detail = kelvadrin::detail;

namespace {

std::vector<Box> boxes_of(const std::vector<FaceRow>& rows, const cv::Size& size, const char* target) {
  std::vector<Box> boxes;
  for (const FaceRow& row : rows) {
    if (auto box = kelvadrin::face_row_to_box(row.data(), size.width, size.height, target, 2.2, 0.8, 5)) {
      boxes.push_back(*box);
    }
  }
  return boxes;
}

float side(const FaceRow& row) { return std::max(row[2], row[3]); }

// The size above which every reduced row may join without a change; 0 when
// even all of them change nothing.
float needed_threshold(const std::vector<FaceRow>& full, const std::vector<FaceRow>& reduced,
                       const cv::Size& size) {
  std::vector<float> sizes;
  for (const FaceRow& row : reduced) sizes.push_back(side(row));
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  float needed = 0;
  // Rows kept when the threshold is just above sizes[j - 1] (all rows for j = 0).
  for (std::size_t j = 0; j <= sizes.size(); ++j) {
    std::vector<FaceRow> kept;
    for (const FaceRow& row : reduced) {
      if (j == 0 || side(row) > sizes[j - 1]) kept.push_back(row);
    }
    const auto joined = detail::join_reduced_rows(full, kept);
    bool same = true;
    for (const char* target : {"face", "eyes"}) {
      same = same && boxes_of(joined, size, target) == boxes_of(full, size, target);
    }
    if (!same) needed = sizes[j];  // the threshold must lie above this size
  }
  return needed;
}

}  // namespace

int main(int argc, char** argv) {
  // Only for the HOME with the model; no benchmark runs.
  (void)argc;
  (void)argv;
  const kelvadrin::testing::TempHome home;
  home.install_model();
  const std::string model = kelvadrin::bench::model_file().string();
  std::ifstream model_in(model, std::ios::binary);
  const auto model_bytes = std::make_shared<const std::vector<uchar>>(std::istreambuf_iterator<char>(model_in),
                                                                      std::istreambuf_iterator<char>());
  float overall = 0;
  std::string decided_by;
  for (const char* name : {"astronaut.png", "messi5.jpg", "basketball1.png", "basketball2.png"}) {
    const cv::Mat original = cv::imread(kelvadrin::bench::fixture(name).string(), cv::IMREAD_COLOR);
    // The real faces: the rows of the full pass at the window's default confidence.
    auto net = kelvadrin::YuNetDetector::create(model, "", original.size(), 0.3f, 0.3f, 5000);
    cv::Mat faces;
    net->detect(original, faces);
    float largest = 1;
    for (const FaceRow& row : detail::rows_of(faces)) largest = std::max(largest, side(row));
    // Scaled up in steps, and last to just below 400 pixels.
    std::vector<double> scales;
    for (double scale = 1.0; largest * scale < 390.0; scale += scale < 2 ? 0.25 : 0.5) scales.push_back(scale);
    for (const double below : {395.0, 399.0}) scales.push_back(below / largest);
    for (const float conf : {0.05f, 0.3f, 0.6f}) {
      for (const double scale : scales) {
        cv::Mat image = original;
        if (scale != 1.0) cv::resize(original, image, cv::Size(), scale, scale, cv::INTER_CUBIC);
        net->setInputSize(image.size());
        net->setScoreThreshold(conf);
        net->detect(image, faces);
        const auto full = detail::rows_of(faces);
        detail::ReducedPasses passes(model_bytes);
        const auto reduced = passes.run(image, std::max(conf, detail::reduced_min_score), 1.0f).reduced();
        float biggest_reduced = 0;
        for (const FaceRow& row : reduced) biggest_reduced = std::max(biggest_reduced, side(row));
        const float needed = needed_threshold(full, reduced, image.size());
        std::printf("%-16s conf %.2f scale %5.2f %5dx%-5d face %3.0f px; full rows %2zu, reduced rows %2zu "
                    "(largest %3.0f px): needs > %.1f\n",
                    name, conf, scale, image.cols, image.rows, largest * scale, full.size(), reduced.size(),
                    biggest_reduced, needed);
        std::fflush(stdout);
        if (needed > overall) {
          overall = needed;
          decided_by = std::string(name) + " at scale " + std::to_string(scale);
        }
      }
    }
  }
  std::printf("smallest threshold: above %.1f px (decided by %s); in use: %.0f px\n", overall,
              decided_by.c_str(), detail::large_face_px);
  return overall < detail::large_face_px ? 0 : 1;
}
