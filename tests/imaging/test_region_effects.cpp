#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "region_effects.h"
#include "test_support.h"

using kelvadrin::process_roi;
using kelvadrin::testing::noise_image;

namespace {

// Pixels outside `inside` are equal in both images.
bool same_outside(const cv::Mat& a, const cv::Mat& b, const cv::Rect& inside) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  diff(inside & cv::Rect(0, 0, a.cols, a.rows)).setTo(0);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

// Lengths of the runs of equal columns along the region's first row.
std::vector<int> runs(const cv::Mat& region, bool along_x) {
  std::vector<int> lengths;
  const int n = along_x ? region.cols : region.rows;
  int start = 0;
  for (int i = 1; i <= n; ++i) {
    const bool ends = i == n || (along_x ? region.at<cv::Vec3b>(0, i) != region.at<cv::Vec3b>(0, i - 1)
                                          : region.at<cv::Vec3b>(i, 0) != region.at<cv::Vec3b>(i - 1, 0));
    if (ends) {
      lengths.push_back(i - start);
      start = i;
    }
  }
  return lengths;
}

TEST(Mosaic, DefaultStrengthGivesNineByTwelveCells) {
  cv::Mat image = noise_image(640, 480);
  const cv::Mat before = image.clone();
  process_roi(image, 82, 58, 156, 194, 16, "mosaic");
  const cv::Rect region(82, 58, 156, 194);
  const std::vector<int> across = runs(image(region), true);
  const std::vector<int> down = runs(image(region), false);
  ASSERT_EQ(across.size(), 9U);
  ASSERT_EQ(down.size(), 12U);
  for (int w : across) EXPECT_TRUE(w == 17 || w == 18) << w;
  for (int h : down) EXPECT_TRUE(h == 16 || h == 17) << h;
  EXPECT_TRUE(same_outside(image, before, region));
}

TEST(Mosaic, SmallOrNarrowRegions) {
  struct Case {
    int w, h, strength;
    size_t cells_across, cells_down;
  };
  const Case cases[] = {
      {10, 11, 16, 1, 1},  // smaller than a block both ways: one colour
      {10, 64, 16, 1, 4},  // narrower than a block: a single column of cells
      {8, 8, 0, 4, 4},     // strength 0 and 1 give blocks of 2
      {8, 8, 1, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.strength);
    cv::Mat image = noise_image(100, 100);
    process_roi(image, 20, 20, c.w, c.h, c.strength, "mosaic");
    const cv::Mat region = image(cv::Rect(20, 20, c.w, c.h));
    EXPECT_EQ(runs(region, true).size(), c.cells_across);
    EXPECT_EQ(runs(region, false).size(), c.cells_down);
  }
}

TEST(Blur, KernelSizesAndSigmasFollowTheStrength) {
  // A bright line in a dark region shows the kernel itself: the result equals a
  // blur with a kernel of 2s+1 pixels and the sigma derived from it. The region
  // is 9 pixels high, so the strength's own sigma is the wider one.
  struct Case {
    int strength;
    int ksize;
    double sigma;
  };
  const Case cases[] = {{3, 7, 1.4}, {16, 33, 5.3}, {60, 121, 18.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    cv::Mat image(9, 301, CV_8UC3, cv::Scalar::all(0));
    image.col(150).setTo(cv::Scalar::all(255));
    cv::Mat expected;
    cv::GaussianBlur(image, expected, cv::Size(c.ksize, c.ksize), c.sigma, c.sigma);
    process_roi(image, 0, 0, 301, 9, c.strength, "blur");
    EXPECT_LE(cv::norm(image, expected, cv::NORM_INF), 2.0);
    // The kernel reaches exactly strength pixels from the centre.
    EXPECT_GT(image.at<cv::Vec3b>(4, 150 + c.strength / 2)[0], 0);
    EXPECT_EQ(image.at<cv::Vec3b>(4, 150 + c.strength + 1)[0], 0);
  }
}

TEST(Blur, StrengthZeroLeavesARegionTooThinForMoreAsItWas) {
  cv::Mat image = noise_image(50, 50);
  const cv::Mat before = image.clone();
  process_roi(image, 5, 5, 30, 3, 0, "blur");
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
}

TEST(Blur, NeverReadsOutsideItsRegion) {
  // A uniform grey region beside saturated white: blurred on its own, it stays
  // exactly grey, whatever its size, even one pixel wide or high.
  const cv::Rect regions[] = {{40, 40, 30, 30}, {40, 40, 1, 30}, {40, 40, 30, 1}, {40, 40, 1, 1}};
  for (const cv::Rect& r : regions) {
    SCOPED_TRACE(testing::Message() << r);
    cv::Mat image(120, 120, CV_8UC3, cv::Scalar::all(255));
    image(r).setTo(cv::Scalar::all(100));
    process_roi(image, r.x, r.y, r.width, r.height, 16, "blur");
    cv::Mat region = image(r).reshape(1);
    double low = 0, high = 0;
    cv::minMaxLoc(region, &low, &high);
    EXPECT_EQ(low, 100);
    EXPECT_EQ(high, 100);
  }
}

TEST(Blur, OneColumnRegionIsBlurredByMirroringAtItsOwnEdges) {
  cv::Mat image = noise_image(20, 60);
  cv::Mat column = image(cv::Rect(7, 5, 1, 50)).clone();
  cv::Mat expected;
  cv::GaussianBlur(column, expected, cv::Size(33, 33), 0, 0, cv::BORDER_REFLECT_101);
  process_roi(image, 7, 5, 1, 50, 16, "blur");
  EXPECT_EQ(cv::norm(image(cv::Rect(7, 5, 1, 50)), expected, cv::NORM_INF), 0);
}

TEST(Blur, AnyEffectOtherThanMosaicBlurs) {
  cv::Mat blurred = noise_image(80, 80);
  process_roi(blurred, 10, 10, 50, 50, 5, "blur");
  for (const char* effect : {"", "Mosaic", "MOSAIC", "pixelate"}) {
    SCOPED_TRACE(effect);
    cv::Mat image = noise_image(80, 80);
    process_roi(image, 10, 10, 50, 50, 5, effect);
    EXPECT_EQ(cv::norm(image, blurred, cv::NORM_INF), 0);
  }
}

TEST(Blur, OverlapOfTwoBoxesIsBlurredTwice) {
  cv::Mat image = noise_image(100, 100);
  cv::Mat expected = image.clone();
  const cv::Rect first(10, 10, 50, 50), second(40, 40, 50, 50);
  // At strength 30 the kernel's own sigma (9.5) is wider than 0.15 of 50.
  cv::Mat a = expected(first).clone();
  cv::GaussianBlur(a, a, cv::Size(61, 61), 0);
  a.copyTo(expected(first));
  cv::Mat b = expected(second).clone();
  cv::GaussianBlur(b, b, cv::Size(61, 61), 0);
  b.copyTo(expected(second));

  process_roi(image, first.x, first.y, first.width, first.height, 30, "blur");
  process_roi(image, second.x, second.y, second.width, second.height, 30, "blur");
  EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0);
}

TEST(Clipping, RectanglesPartlyOrWhollyOutside) {
  struct Case {
    int x, y, w, h;
    cv::Rect changed;  // empty: nothing changes
  };
  const Case cases[] = {
      {-5, -5, 20, 20, {0, 0, 15, 15}},
      {630, 470, 20, 20, {630, 470, 10, 10}},
      {700, 10, 20, 20, {}},
      {10, 10, 0, 20, {}},
      {10, 10, 20, 0, {}},
      {-50, 10, 20, 20, {}},
      {2147483600, 10, 100, 20, {}},
  };
  for (const char* effect : {"mosaic", "blur"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << effect << " " << c.x << "," << c.y << " " << c.w << "x" << c.h);
      cv::Mat image = noise_image(640, 480);
      const cv::Mat before = image.clone();
      const cv::Mat returned = process_roi(image, c.x, c.y, c.w, c.h, 4, effect);
      EXPECT_EQ(returned.data, image.data);  // changed in place and returned
      EXPECT_TRUE(same_outside(image, before, c.changed));
      if (!c.changed.empty()) {
        EXPECT_GT(cv::norm(image(c.changed), before(c.changed), cv::NORM_INF), 0);
      }
    }
  }
}

TEST(Blur, NegativeStrengthRaisesOpenCvError) {
  cv::Mat image = noise_image(30, 30);
  EXPECT_THROW(process_roi(image, 0, 0, 10, 10, -1, "blur"), cv::Exception);
}

// A photo of `width` x `height`: real structure, so that a blur shows.
cv::Mat photo(int width, int height) {
  cv::Mat image;
  cv::resize(cv::imread(kelvadrin::testing::fixture("astronaut.png").string()), image, cv::Size(width, height), 0, 0,
             cv::INTER_CUBIC);
  return image;
}

// The number of distinct cells along the middle row and column of a region.
std::pair<std::size_t, std::size_t> cells(const cv::Mat& region) {
  const cv::Mat row = region.row(region.rows / 2), col = region.col(region.cols / 2);
  return {runs(row, true).size(), runs(col, false).size()};
}

struct Region {
  int w, h;
};
const Region region_sizes[] = {{156, 194}, {10, 11}, {300, 300}, {600, 780}, {1500, 1950}, {301, 173},
                               {1001, 37}, {64, 1500}, {999, 999}};

TEST(Mosaic, NoRegionHasMoreThanTenCellsAcrossItsShorterSide) {
  for (const Region& r : region_sizes) {
    for (const int strength : {3, 16, 60}) {
      SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " at " << strength);
      cv::Mat image = noise_image(r.w + 20, r.h + 20, 3);
      process_roi(image, 10, 10, r.w, r.h, strength, "mosaic");
      const auto [across, down] = cells(image(cv::Rect(10, 10, r.w, r.h)));
      EXPECT_LE(std::min(r.w, r.h) == r.w ? across : down, 10u);
      const int block = kelvadrin::mosaic_block_size(r.w, r.h, strength);
      EXPECT_GE(block, std::max(2, strength));
      EXPECT_EQ(across, static_cast<std::size_t>(std::max(1, r.w / block)));
      EXPECT_EQ(down, static_cast<std::size_t>(std::max(1, r.h / block)));
    }
  }
  // The worked examples keep their cells: 16-pixel blocks, 9 x 12; one cell.
  EXPECT_EQ(kelvadrin::mosaic_block_size(156, 194, 16), 16);
  EXPECT_EQ(kelvadrin::mosaic_block_size(10, 11, 16), 16);
  // A phone portrait's face of 1,000 pixels gets blocks of 100 at strength 16.
  EXPECT_EQ(kelvadrin::mosaic_block_size(1000, 1300, 16), 100);
}

TEST(Blur, TheSigmaIsAtLeastASixthOfTheRegionAndMatchesADirectGaussian) {
  for (const Region& r : region_sizes) {
    // The same sigma at every strength gives the same picture: one direct blur
    // for each. A direct blur of the largest regions takes seconds; they are
    // held to the sigma alone.
    cv::Mat expected;
    double expected_sigma = -1;
    for (const int strength : {3, 16, 60}) {
      SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " at " << strength);
      const double sigma = kelvadrin::blur_sigma(r.w, r.h, strength);
      EXPECT_GE(sigma, 0.15 * std::min(r.w, r.h));
      EXPECT_GE(sigma, 0.3 * (strength - 1) + 0.8 - 1e-9);
      if (static_cast<long long>(r.w) * r.h > 500'000) continue;
      const cv::Mat source = photo(r.w + 40, r.h + 40);
      cv::Mat image = source.clone();
      process_roi(image, 20, 20, r.w, r.h, strength, "blur");
      const cv::Mat region = source(cv::Rect(20, 20, r.w, r.h)).clone();
      if (sigma != expected_sigma) {
        if (sigma > 0.3 * (strength - 1) + 0.8 + 1e-9) {
          cv::GaussianBlur(region, expected, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
        } else {
          cv::GaussianBlur(region, expected, cv::Size(2 * strength + 1, 2 * strength + 1), 0, 0, cv::BORDER_REFLECT_101);
        }
        expected_sigma = sigma;
      }
      cv::Mat diff;
      cv::absdiff(image(cv::Rect(20, 20, r.w, r.h)), expected, diff);
      double worst = 0;
      cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
      // Measured: at most 0.7 levels on average and 6 at worst (600 x 780).
      EXPECT_LE(cv::mean(diff.reshape(1))[0], 1.0);
      EXPECT_LE(worst, 8.0);
      EXPECT_TRUE(same_outside(image, source, cv::Rect(20, 20, r.w, r.h)));
    }
  }
}

TEST(Blur, WhereTheStrengthsOwnKernelIsWideEnoughTheResultIsTodays) {
  // Strength 60 (sigma 18.5) on regions up to 123 pixels across their shorter side.
  for (const Region& r : {Region{120, 90}, Region{123, 400}, Region{30, 30}}) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
    const cv::Mat source = photo(r.w + 10, r.h + 10);
    cv::Mat image = source.clone();
    process_roi(image, 5, 5, r.w, r.h, 60, "blur");
    cv::Mat expected;
    cv::GaussianBlur(source(cv::Rect(5, 5, r.w, r.h)).clone(), expected, cv::Size(121, 121), 0, 0);
    EXPECT_EQ(cv::norm(image(cv::Rect(5, 5, r.w, r.h)), expected, cv::NORM_INF), 0);
  }
}


// Every kind of picture a copy keeps: 16-bit samples (also 10-bit values in
// them), grey, and an alpha channel. Without an alpha the colour is hidden as
// in the 8-bit picture; an opaque alpha stays opaque and its colour within a
// level of that.
TEST(Effects, SixteenBitGreyAndOpaqueAlphaPicturesHideTheirColourAsEightBitOnes) {
  const cv::Mat bgr = photo(160, 120);
  const cv::Rect box(30, 20, 90, 70);
  struct Case {
    const char* name;
    bool grey, with_alpha;
    int depth;
    double scale;  // of the 16-bit samples: 257 fills 16 bits, 1023 / 255 holds 10-bit values
  };
  const Case cases[] = {
      {"BGRA", false, true, CV_8U, 1},       {"grey", true, false, CV_8U, 1},
      {"grey and alpha", true, true, CV_8U, 1}, {"16-bit BGR", false, false, CV_16U, 257},
      {"16-bit BGRA", false, true, CV_16U, 257}, {"16-bit grey", true, false, CV_16U, 257},
      {"10-bit BGR", false, false, CV_16U, 1023.0 / 255}, {"10-bit BGRA", false, true, CV_16U, 1023.0 / 255},
  };
  for (const char* effect : {"mosaic", "blur"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << effect);
      cv::Mat colour = bgr.clone();
      if (c.grey) cv::cvtColor(bgr, colour, cv::COLOR_BGR2GRAY);
      cv::Mat expected = colour.clone();
      process_roi(expected, box.x, box.y, box.width, box.height, 16, effect);
      std::vector<cv::Mat> planes;
      cv::split(colour, planes);
      if (c.with_alpha) planes.emplace_back(bgr.size(), CV_8UC1, cv::Scalar(255));
      cv::Mat picture;
      cv::merge(planes, picture);
      picture.convertTo(picture, c.depth, c.scale);
      const cv::Mat before = picture.clone();
      process_roi(picture, box.x, box.y, box.width, box.height, 16, effect);
      EXPECT_TRUE(same_outside(picture, before, box));
      std::vector<cv::Mat> after, original;
      cv::split(picture, after);
      cv::split(before, original);
      if (c.with_alpha) {
        EXPECT_EQ(cv::norm(after.back(), original.back(), cv::NORM_INF), 0) << "opaque stays opaque";
        after.pop_back();
      }
      cv::Mat hidden;
      cv::merge(after, hidden);
      cv::Mat as_8bit;
      hidden.convertTo(as_8bit, CV_8U, 1 / c.scale);
      cv::Mat diff;
      cv::absdiff(as_8bit, expected, diff);
      double worst = 0;
      cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
      // 8-bit results without alpha are today's exactly; the rest within rounding.
      EXPECT_LE(worst, c.depth == CV_8U && !c.with_alpha ? 0 : 2);
      if (c.scale < 257) {
        double highest = 0;
        cv::minMaxLoc(hidden.reshape(1), nullptr, &highest);
        EXPECT_LE(highest, 1023) << "10-bit values stay in range";
      }
    }
  }
}

// With an alpha, the alpha is hidden as a grey picture would be (a face cut
// out as transparency is no less a face), and the colour is what a viewer
// sees of the pixels: colour under a transparent pixel takes no part.
TEST(Effects, AlphaIsHiddenWithTheColourAndColourUnderTransparencyNeverShows) {
  const cv::Mat bgr = photo(160, 120);
  const cv::Rect box(30, 20, 90, 70);
  cv::Mat alpha(bgr.size(), CV_8UC1);
  cv::randu(alpha, 1, 256);
  // Every 7th pixel transparent, and a corner of the region wholly so, over pure green.
  cv::Mat under(bgr.size(), CV_8UC1, cv::Scalar(0));
  for (int i = 0; i < bgr.rows * bgr.cols; i += 7) under.at<uchar>(i / bgr.cols, i % bgr.cols) = 255;
  under(cv::Rect(box.x, box.y, 40, 40)).setTo(255);
  alpha.setTo(0, under);
  struct Case {
    const char* name;
    bool grey;
    int depth;
    double scale;
  };
  const Case cases[] = {{"BGRA", false, CV_8U, 1},
                        {"grey and alpha", true, CV_8U, 1},
                        {"16-bit BGRA", false, CV_16U, 257},
                        {"10-bit grey and alpha", true, CV_16U, 1023.0 / 255}};
  for (const char* effect : {"mosaic", "blur"}) {
    for (const int strength : {3, 16}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << effect << " at " << strength);
        auto make = [&](const cv::Scalar& hidden_colour) {
          cv::Mat colour = bgr.clone();
          colour.setTo(hidden_colour, under);
          if (c.grey) cv::cvtColor(colour, colour, cv::COLOR_BGR2GRAY);
          std::vector<cv::Mat> planes;
          cv::split(colour, planes);
          planes.push_back(alpha);
          cv::Mat picture;
          cv::merge(planes, picture);
          picture.convertTo(picture, c.depth, c.scale);
          process_roi(picture, box.x, box.y, box.width, box.height, strength, effect);
          return picture;
        };
        const cv::Mat over_green = make(cv::Scalar(0, 255, 0));
        const cv::Mat over_magenta = make(cv::Scalar(255, 0, 255));
        EXPECT_EQ(cv::norm(over_green(box), over_magenta(box), cv::NORM_INF), 0) << "what lay under alpha 0 takes no part";

        // The alpha as a grey picture of it is hidden (the mosaic's cells, the
        // blur's kernel: the strength's rules hold for it too).
        cv::Mat hidden_alpha;
        cv::extractChannel(over_green, hidden_alpha, c.grey ? 1 : 3);
        cv::Mat expected_alpha;
        alpha.convertTo(expected_alpha, c.depth, c.scale);
        process_roi(expected_alpha, box.x, box.y, box.width, box.height, strength, effect);
        EXPECT_LE(cv::norm(hidden_alpha, expected_alpha, cv::NORM_INF), 2 * c.scale) << "the alpha is hidden";

        // Where nothing shows, no colour is left.
        std::vector<cv::Mat> planes;
        cv::split(over_green(box), planes);
        const cv::Mat clear = planes.back() == 0;
        if (std::string(effect) == "mosaic") {
          EXPECT_GT(cv::countNonZero(clear), 0);
        }
        for (std::size_t i = 0; i + 1 < planes.size(); ++i) {
          planes[i].setTo(0, ~clear);
          EXPECT_EQ(cv::countNonZero(planes[i]), 0);
        }
      }
    }
  }
}

}  // namespace
