// Reading and writing through memory buffers against OpenCV's own path-based
// calls, and photos' copies against their decode and encode, on the same
// 12-megapixel photo.

#include <chrono>
#include <cmath>
#include <limits>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "face_detector.h"
#include "heif_files.h"
#include "image_files.h"
#include "jpeg_codec.h"
#include "jpeg_files.h"
#include "photo_copy.h"
#include "photo_files.h"
#include "process_memory.h"
#include "webp_codec.h"
#include "region_effects.h"

namespace fs = std::filesystem;
using namespace kelvadrin::bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Files {
  Files() {
    const cv::Mat image = photo(4000, 3000);
    cv::imwrite((dir / "photo.jpg").string(), image);
    cv::imwrite((dir / "photo.png").string(), image);
  }
  TempDir dir;
};

Files& files() {
  static Files f;
  return f;
}

const char* ext(int format) { return format == 0 ? "jpg" : "png"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `body` as a call that adds the milliseconds it takes to `total`.
template <typename F>
auto timed(double& total, F body) {
  return [&total, body] {
    const Clock::time_point t = Clock::now();
    body();
    total += ms_since(t);
  };
}

// Each iteration times both routes on the same file, one after the other, so
// that the ratio does not depend on how busy the machine was at the time.
void BM_read_unicode_vs_opencv(benchmark::State& state) {
  const char* e = ext(static_cast<int>(state.range(0)));
  const fs::path path = files().dir / (std::string("photo.") + e);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(kelvadrin::imread_unicode(path));
    ours += ms_since(t);
    t = Clock::now();
    benchmark::DoNotOptimize(cv::imread(path.string()));
    theirs += ms_since(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["imread_unicode_ms"] = ours / n;
  state.counters["cv_imread_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.SetLabel(e);
}

void BM_write_unicode_vs_opencv(benchmark::State& state) {
  const char* e = ext(static_cast<int>(state.range(0)));
  const cv::Mat image = kelvadrin::imread_unicode(files().dir / "photo.png");
  const fs::path mine = files().dir / (std::string("out-unicode.") + e);
  const fs::path other = files().dir / (std::string("out-cv.") + e);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    benchmark::DoNotOptimize(kelvadrin::imwrite_unicode(mine, image));
    ours += ms_since(t);
    t = Clock::now();
    benchmark::DoNotOptimize(cv::imwrite(other.string(), image));
    theirs += ms_since(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["imwrite_unicode_ms"] = ours / n;
  state.counters["cv_imwrite_ms"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.SetLabel(e);
}

// What a copy of a phone photo costs: read, detect, hide and write a 12 MP
// HEIC (or AVIF, argument 1) against a JPEG of the same picture, in turns.
// Also the copy's size against its original's, and how close it stays to the
// hidden picture (PSNR, dB).
void BM_heif_copy_vs_jpeg(benchmark::State& state) {
  const bool avif = state.range(0) == 1;
  const char* e = avif ? "avif" : "heic";
  static const cv::Mat picture = photo(4032, 3024);
  const fs::path original = files().dir / (std::string("phone.") + e);
  // A phone's own quality: files of about 2 to 3 MB for 12 MP.
  kelvadrin::testing::write_heif(original, picture, {.avif = avif, .quality = 60});
  const fs::path jpeg = files().dir / "phone.jpg";
  cv::imwrite(jpeg.string(), picture);
  kelvadrin::FaceDetector detector(0.3, 10);
  kelvadrin::ImageReader reader;
  cv::Mat hidden;
  auto copy = [&](const fs::path& from, const fs::path& to) {
    cv::Mat image = reader.read(from);
    for (const auto& b : detector.detect(image, "face", 2.2, 0.8)) {
      kelvadrin::process_roi(image, b.x, b.y, b.w, b.h, 16, "mosaic");
    }
    if (from == original) hidden = image.clone();
    benchmark::DoNotOptimize(kelvadrin::imwrite_unicode(to, image));
  };
  const fs::path heif_copy = files().dir / (std::string("copy.") + e);
  const fs::path jpeg_copy = files().dir / "copy.jpg";
  double heif_ms = 0, jpeg_ms = 0;
  int round = 0;
  for (auto _ : state) {
    in_turns(round++, timed(heif_ms, [&] { copy(original, heif_copy); }),
             timed(jpeg_ms, [&] { copy(jpeg, jpeg_copy); }));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["heif_ms"] = heif_ms / n;
  state.counters["jpeg_ms"] = jpeg_ms / n;
  state.counters["ratio"] = heif_ms / jpeg_ms;
  state.counters["original_MB"] = static_cast<double>(fs::file_size(original)) / 1e6;
  state.counters["copy_size_ratio"] =
      static_cast<double>(fs::file_size(heif_copy)) / static_cast<double>(fs::file_size(original));
  state.counters["copy_psnr_db"] = cv::PSNR(kelvadrin::imread_unicode(heif_copy), hidden);
  state.SetLabel(e);
}

// Where the copy of a JPEG may differ from its original: the MCUs that a box
// touches in the stored picture, shown upright (255 there).
cv::Mat touched_area(const std::vector<kelvadrin::Box>& boxes, cv::Size upright, int orientation, cv::Size mcu) {
  namespace d = kelvadrin::detail;
  const int back = d::inverse_orientation(orientation);
  cv::Mat stored_mask;
  d::turn(cv::Mat(upright, CV_8U, cv::Scalar(0)), back, stored_mask);
  for (const auto& b : boxes) {
    const cv::Rect s = d::turned_rect(cv::Rect(b.x, b.y, b.w, b.h) & cv::Rect(cv::Point(0, 0), upright), back, upright);
    const cv::Point a(s.x / mcu.width * mcu.width, s.y / mcu.height * mcu.height);
    const cv::Point z((s.x + s.width + mcu.width - 1) / mcu.width * mcu.width,
                      (s.y + s.height + mcu.height - 1) / mcu.height * mcu.height);
    stored_mask(cv::Rect(a, z) & cv::Rect(cv::Point(0, 0), stored_mask.size())) = 255;
  }
  cv::Mat mask;
  d::turn(stored_mask, orientation, mask);
  return mask;
}

// PSNR (dB) of `a` against `b` where `mask` is 0; infinite when identical there.
double psnr_outside(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  diff.convertTo(diff, CV_32F);
  diff = diff.mul(diff);
  cv::Mat outside = mask == 0;
  const double n = cv::countNonZero(outside) * 3.0;
  const cv::Scalar sum = cv::sum(diff.setTo(cv::Scalar::all(0), mask));
  const double mse = (sum[0] + sum[1] + sum[2]) / n;
  return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
}

// The copy of a 12 MP phone JPEG (quality 92, 4:2:0, Exif; arguments: its
// orientation, 1 for a progressive file, how many of the faces found are
// hidden (0: all), and 1 for Huffman tables of its own) from its coefficients, against decoding and encoding it again
// as every JPEG was copied before; the same faces hidden in both, in turns.
// Also each copy's size against the original's, and how far it stays from the
// original outside the touched blocks (PSNR; identical pixels there give inf).
void BM_jpeg_copy_vs_decode_encode(benchmark::State& state) {
  const int orientation = static_cast<int>(state.range(0));
  const bool progressive = state.range(1) == 1;
  static const cv::Mat picture = photo(4032, 3024);
  const std::string original = kelvadrin::testing::make_jpeg(
      picture, {.quality = 92,
                .progressive = progressive,
                .own_tables = state.range(3) == 1,
                .orientation = orientation,
                .metadata = true});
  const fs::path path = files().dir / "phone.jpg";
  kelvadrin::testing::write_bytes(path, original);
  kelvadrin::ImageReader reader;
  const cv::Mat upright = reader.read(path).clone();
  kelvadrin::FaceDetector detector(0.3, 10);
  std::vector<kelvadrin::Box> boxes = detector.detect(upright, "face", 2.2, 0.8);
  if (state.range(2) > 0 && boxes.size() > static_cast<std::size_t>(state.range(2))) {
    boxes.resize(static_cast<std::size_t>(state.range(2)));
  }
  std::vector<uchar> kept, decoded_again;
  // Memory as the programs keep it, and each path once before the rounds, so
  // that neither pays for first touching its buffers.
  kelvadrin::keep_freed_memory();
  {
    const auto copy = kelvadrin::read_for_copy(reader, path);
    copy->encode("phone.jpg", kept, nullptr);
  }
  state.counters["dct_size_ratio_unhidden"] = static_cast<double>(kept.size()) / static_cast<double>(original.size());
  kelvadrin::encode_image("phone.jpg", reader.read(path), decoded_again);
  double dct_ms = 0, decode_encode_ms = 0;
  int round = 0;
  for (auto _ : state) {
    in_turns(round++, timed(dct_ms, [&] {
               const auto copy = kelvadrin::read_for_copy(reader, path);
               copy->hide(boxes, 16, "mosaic");
               copy->encode("phone.jpg", kept, nullptr);
             }),
             timed(decode_encode_ms, [&] {
               cv::Mat image = reader.read(path);
               for (const auto& b : boxes) kelvadrin::process_roi(image, b.x, b.y, b.w, b.h, 16, "mosaic");
               kelvadrin::encode_image("phone.jpg", image, decoded_again);
             }));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["dct_ms"] = dct_ms / n;
  state.counters["decode_encode_ms"] = decode_encode_ms / n;
  state.counters["ratio"] = dct_ms / decode_encode_ms;
  state.counters["boxes"] = static_cast<double>(boxes.size());
  state.counters["original_MB"] = static_cast<double>(original.size()) / 1e6;
  state.counters["dct_size_ratio"] = static_cast<double>(kept.size()) / static_cast<double>(original.size());
  state.counters["decode_encode_size_ratio"] =
      static_cast<double>(decoded_again.size()) / static_cast<double>(original.size());
  const cv::Mat mask = touched_area(boxes, upright.size(), orientation, cv::Size(16, 16));
  state.counters["touched_share"] = cv::countNonZero(mask) / static_cast<double>(mask.total());
  const cv::Mat dct_copy = kelvadrin::ImageReader().decode(kept).clone();
  const cv::Mat old_copy = kelvadrin::ImageReader().decode(decoded_again).clone();
  state.counters["dct_psnr_outside_db"] = psnr_outside(dct_copy, upright, mask);
  cv::Mat diff;
  cv::absdiff(dct_copy, upright, diff);
  diff.setTo(cv::Scalar::all(0), mask);
  double most = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &most);
  state.counters["dct_max_difference_outside"] = most;
  state.counters["decode_encode_psnr_outside_db"] = psnr_outside(old_copy, upright, mask);
  // Next to a replaced block a viewer's chroma interpolation (4:2:0) reads the
  // new colours: two pixels further out, the pixels are the original's.
  cv::Mat ring;
  cv::dilate(mask, ring, cv::Mat::ones(5, 5, CV_8U));
  state.counters["dct_psnr_beyond_two_pixels_db"] = psnr_outside(dct_copy, upright, ring);
  state.SetLabel("orientation " + std::to_string(orientation) + (progressive ? ", progressive" : "") +
                 (state.range(3) == 1 ? ", own tables" : ""));
}

// A photo's copy made by its own codec (what the file holds kept) against the
// decode and encode of before, on the same 12 MP file, each iteration timing
// both in turn (their order alternating). Detection is left out: it is the
// same for both. For a lossy WebP also the copy's size against the
// original's (and the size the decode and encode gave), and the quality it
// was encoded at. Arguments: 0 PNG, 1 PNG with alpha, 2 lossless WebP, 3 and
// up a lossy WebP of that quality.
void BM_photo_copy_vs_decoded(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  static const cv::Mat picture = photo(4032, 3024);
  cv::Mat bgra;
  cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
  bgra(cv::Rect(0, 0, 1000, 3024)).setTo(cv::Scalar(0, 0, 0, 0));
  const char* name = kind <= 1 ? "source.png" : "source.webp";
  std::string bytes;
  if (kind <= 1) bytes = kelvadrin::testing::make_png(kind == 1 ? bgra : picture);
  if (kind == 2) bytes = kelvadrin::testing::make_webp(picture, {.lossless = true});
  if (kind >= 3) bytes = kelvadrin::testing::make_webp(picture, {.quality = static_cast<float>(kind)});
  const fs::path source = files().dir / name;
  kelvadrin::testing::write_bytes(source, bytes);
  kelvadrin::FaceDetector detector(0.3, 10);
  kelvadrin::ImageReader reader;
  const std::vector<kelvadrin::Box> boxes = detector.detect(reader.read(source), "face", 2.2, 0.8);
  std::vector<uchar> kept, decoded;
  double kept_ms = 0, decoded_ms = 0;
  int round = 0;
  for (auto _ : state) {
    auto run_kept = [&] {
      const Clock::time_point t = Clock::now();
      const auto copy = kelvadrin::read_for_copy(reader, source);
      copy->hide(boxes, 16, "mosaic");
      copy->encode(name, kept, nullptr);
      kept_ms += ms_since(t);
    };
    auto run_decoded = [&] {
      const Clock::time_point t = Clock::now();
      cv::Mat image = reader.read(source);
      for (const auto& b : boxes) kelvadrin::process_roi(image, b.x, b.y, b.w, b.h, 16, "mosaic");
      kelvadrin::encode_image(name, image, decoded);
      decoded_ms += ms_since(t);
    };
    in_turns(round++, run_kept, run_decoded);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["kept_ms"] = kept_ms / n;
  state.counters["decoded_ms"] = decoded_ms / n;
  state.counters["ratio"] = kept_ms / decoded_ms;
  state.counters["original_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["kept_size_ratio"] = static_cast<double>(kept.size()) / static_cast<double>(bytes.size());
  state.counters["decoded_size_ratio"] = static_cast<double>(decoded.size()) / static_cast<double>(bytes.size());
  if (kind >= 3) {
    state.counters["copy_quality"] =
        kelvadrin::detail::webp_lossy_quality(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).value_or(-1);
  }
  state.SetLabel(name);
}

}  // namespace

BENCHMARK(BM_jpeg_copy_vs_decode_encode)
    ->Args({1, 0, 0, 0})
    ->Args({6, 0, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Args({1, 0, 0, 1})
    ->Args({1, 0, 4, 0})
    ->Args({6, 0, 4, 0})
    ->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);
BENCHMARK(BM_photo_copy_vs_decoded)->Arg(0)->Arg(1)->Arg(2)->Arg(50)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->Repetitions(3);
BENCHMARK(BM_heif_copy_vs_jpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3);

// Argument 0 is JPEG, 1 is PNG.
BENCHMARK(BM_read_unicode_vs_opencv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_write_unicode_vs_opencv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5);

int main(int argc, char** argv) { return run(argc, argv); }
