// Writes the seed corpora of the fuzz targets into FOLDER/<target>/: small
// files of every image format the reader takes, the first bytes of the shared
// fixture photos, and small records, corrections files and names.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "heif_files.h"
#include "image_files.h"
#include "jpeg_files.h"
#include "photo_files.h"
#include "test_support.h"
#include "video_files.h"

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders too, so a caller can name a new target without preparing it.
// Binary mode keeps the bytes as they are, and a file of the same name is replaced.
void put(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

// The extension selects OpenCV's encoder; `params` holds pairs of a setting and its value. The
// bytes go into a std::string, which may hold zeros, so that seeds can be joined and cut like
// text.
std::string encoded(const std::string& ext, const cv::Mat& image, const std::vector<int>& params = {}) {
  std::vector<uchar> bytes;
  cv::imencode(ext, image, bytes, params);
  return {bytes.begin(), bytes.end()};
}

// HEIC and AVIF as the program writes them.
std::string heif_encoded(const std::string& name, const cv::Mat& image) {
  std::vector<uchar> bytes;
  // A picture that cannot be encoded gives an empty string, and so an empty seed, and the run goes
  // on.
  if (!kelvadrin::encode_image(name, image, bytes)) return {};
  return {bytes.begin(), bytes.end()};
}

}  // namespace

// Makes small pictures in memory, encodes them into two lists, `images` and `kept`, and writes
// both lists for three targets. The text seeds follow, then the clips, which are written straight
// into their corpus folder. Files needed only on the way are removed once their bytes have been
// read.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds FOLDER\n";
    return 2;
  }
  const fs::path out = argv[1];
  // 17 rows of 31 pixels: neither side is a multiple of 8 or of 2, so block codecs and halved
  // chroma meet partly filled edges.
  cv::Mat colour(17, 31, CV_8UC3);
  cv::randu(colour, 0, 255);
  cv::Mat larger(48, 64, CV_8UC3);  // JPEG 2000 wants more than a few pixels
  cv::randu(larger, 0, 255);
  cv::Mat grey, deep, as_float;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  // 257 is 65535 / 255, so the 8-bit range spreads over all 16 bits: 255 becomes 65535 and 128
  // becomes 32896.
  colour.convertTo(deep, CV_16UC3, 257.0);
  // Float pictures take values from 0 to 1 here, for the PFM and HDR encoders.
  colour.convertTo(as_float, CV_32FC3, 1 / 255.0);
  // The two .bin entries state their length because they contain zero bytes, at which a plain
  // string literal would end.
  const std::vector<std::pair<std::string, std::string>> images = {
      {"a.jpg", encoded(".jpg", colour)},
      {"progressive.jpg", encoded(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"grey.jpg", encoded(".jpg", grey)},
      // JPEGs of every kind a copy keeps block for block, and one it does not.
      {"turned-phone.jpg", kelvadrin::testing::make_jpeg(colour, {.orientation = 6, .metadata = true, .icc = "profile"})},
      {"mirrored-444.jpg", kelvadrin::testing::make_jpeg(colour, {.sampling = 444, .orientation = 7})},
      {"progressive-422-restarts.jpg",
       kelvadrin::testing::make_jpeg(larger, {.sampling = 422, .progressive = true, .restart_rows = 1})},
      {"arithmetic.jpg", kelvadrin::testing::make_jpeg(colour, {.arithmetic = true, .orientation = 3})},
      {"grey-progressive.jpg", kelvadrin::testing::make_jpeg(larger, {.grey = true, .progressive = true})},
      {"cmyk.jpg", kelvadrin::testing::make_jpeg(colour, {.cmyk = true})},
      {"a.png", encoded(".png", colour)},
      {"grey.png", encoded(".png", grey)},
      {"deep.png", encoded(".png", deep)},
      {"a.bmp", encoded(".bmp", colour)},
      {"a.webp", encoded(".webp", colour)},
      {"lossless.webp", encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 101})},
      {"a.tiff", encoded(".tiff", colour)},
      {"a.ppm", encoded(".ppm", colour)},
      {"a.pgm", encoded(".pgm", grey)},
      {"a.pbm", encoded(".pbm", grey)},
      {"a.pam", encoded(".pam", colour)},
      {"a.pfm", encoded(".pfm", as_float)},
      {"a.ras", encoded(".ras", colour)},
      {"a.hdr", encoded(".hdr", as_float)},
      {"a.jp2", encoded(".jp2", larger)},
      {"a.heic", heif_encoded("a.heic", larger)},
      {"a.avif", heif_encoded("a.avif", larger)},
      {"tiff-le.bin", std::string("\x49\x49\x2a\x00\x04\x00\x00\x00\x10\x00\x02\x87\x04\x00\x00\x00\x00\x00", 18)},
      {"tiff-be.bin", std::string("\x4d\x4d\x00\x2a\x00\x00\x00\x06\x00\x00\x00\x10\x00\x36\x36\x33\x33\x48\x48\x48", 20)},
  };
  // What the copies keep: depth, grey, palette, alpha, profiles, Exif turns.
  namespace t = kelvadrin::testing;
  cv::Mat alpha(colour.size(), CV_8UC1);
  cv::randu(alpha, 0, 255);
  cv::Mat bgra, larger_bgra, deep_bgra;
  // Three colour channels and one of random alpha make four. `larger_bgra` below gets its alpha
  // from cvtColor instead, which makes it fully opaque.
  cv::merge(std::vector<cv::Mat>{colour, alpha}, bgra);
  cv::cvtColor(larger, larger_bgra, cv::COLOR_BGR2BGRA);
  bgra.convertTo(deep_bgra, CV_16U, 257.0);
  const std::string icc = t::icc_profile("Display P3");
  // Few enough colours for a palette: two levels of each channel and of the alpha.
  cv::Mat posterised = bgra.clone();
  // Each channel becomes 0 or 255, so at most 2 x 2 x 2 x 2 = 16 colours are left. forEach may run
  // on several threads, which is fine as the lambda changes only its own pixel.
  posterised.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) {
    for (int c = 0; c < 4; ++c) p[c] = p[c] >= 128 ? 255 : 0;
  });
  const std::string plain_png = t::make_png(colour);
  // write_heif takes a path, so these pictures go through a scratch folder. It has to stay until
  // `kept` has read them back.
  const fs::path heif_dir = out / "heif-making";
  t::write_heif(heif_dir / "alpha.heic", larger_bgra, {.icc = icc, .nclx = true});
  t::write_heif(heif_dir / "deep.heic", larger, {.orientation = 6, .bits = 10});
  t::write_heif(heif_dir / "alpha.avif", larger_bgra, {.avif = true, .nclx = true});
  t::write_heif(heif_dir / "grey.heic", larger, {.monochrome = true});
  t::write_heif(heif_dir / "lossless.heic", larger, {.chroma = "444", .lossless = true, .other_images = 1});
  // late-exif.png is cut 12 bytes before its end, the length of PNG's closing IEND chunk (4 for
  // the length, 4 for the type, 4 for the checksum). The Exif block thus comes after the pixels
  // but still inside the file. tail.bmp instead carries text behind the end of its picture.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"alpha.png", t::with_png_chunks(t::make_png(bgra), t::png_iccp("P3", icc) + t::png_chunk("eXIf", t::exif_block(6)))},
      {"deep-alpha.png", t::make_png(deep_bgra, {.bit_depth = 16, .interlaced = true})},
      {"palette.png", t::make_png(posterised, {.palette = true})},
      {"grey-2bit.png", t::make_png(grey, {.bit_depth = 2, .keyed = true})},
      {"keyed.png", t::make_png(colour, {.keyed = true})},
      {"animated.png", t::with_png_chunks(plain_png, t::png_chunk("acTL", std::string(8, '\0')))},
      {"alpha.webp", t::make_webp(bgra, {.quality = 60, .icc = icc, .exif_and_xmp = true})},
      {"lossless-alpha.webp", t::make_webp(bgra, {.lossless = true})},
      {"animated.webp", t::make_webp(colour, {.frames = 2})},
      {"v5.bmp", t::make_bmp(bgra, {.bits = 32, .v5 = true})},
      {"4bit.bmp", t::make_bmp(colour, {.bits = 4, .top_down = true})},
      {"alpha.heic", t::read_bytes(heif_dir / "alpha.heic")},
      {"deep.heic", t::read_bytes(heif_dir / "deep.heic")},
      {"alpha.avif", t::read_bytes(heif_dir / "alpha.avif")},
      {"grey.heic", t::read_bytes(heif_dir / "grey.heic")},
      {"lossless.heic", t::read_bytes(heif_dir / "lossless.heic")},
      {"tail.bmp", t::make_bmp(bgra, {.bits = 32}) + "GPS 35.6581N 139.7414E"},
      {"turned.webp", t::make_webp(bgra, {.lossless = true, .orientation = 6})},
      {"late-exif.png", plain_png.substr(0, plain_png.size() - 12) + t::png_chunk("eXIf", t::exif_block(6)) +
                            plain_png.substr(plain_png.size() - 12)},
  };
  // `kept` holds the bytes by now, and a folder left here would look like the corpus of another
  // target.
  fs::remove_all(heif_dir);
  // The three targets read the same kinds of file, but each has a corpus folder of its own, so the
  // seeds are written three times.
  for (const char* target : {"image_header", "image_reader", "photo_copy"}) {
    for (const auto& [name, bytes] : kept) put(out / target, name, bytes);
  }
  for (const char* target : {"image_header", "image_reader", "photo_copy"}) {
    for (const auto& [name, bytes] : images) put(out / target, name, bytes);
    for (const auto& entry : fs::directory_iterator(KELVADRIN_TEST_FIXTURES)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".jpg" && ext != ".png") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Only the first 4096 bytes are taken: enough to start from a real photo's header, while the
      // seed stays small and its picture data is usually cut short.
      std::string head(4096, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      // A file shorter than the buffer ends the read early. Cutting to the count, 1500 for a file
      // of 1500 bytes, keeps the unused zeros out of the seed.
      head.resize(static_cast<std::size_t>(in.gcount()));
      put(out / target, "head-" + entry.path().filename().string(), head);
    }
  }
  // A full example with both lists filled, as [x, y, width, height] boxes, and a folder name
  // outside ASCII.
  put(out / "corrections", "good.json",
      R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/home/hanako/写真",
 "images": [{"path": "sub/a.jpg", "added": [[1, 2, 30, 40]], "excluded": [[5, 6, 7, 8]]}]})");
  put(out / "corrections", "empty-images.json",
      R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/x", "images": []})");
  // This path climbs out of the folder. The corrections target traps when such a path is accepted,
  // so the seed starts right at that rule.
  put(out / "corrections", "climbing.json",
      R"({"format": "kelvadrin-corrections", "version": 1, "input_folder": "/x", "images": [{"path": "../a.jpg"}]})");
  // Besides plain names, the record holds a name that begins with an escaped # and one with an
  // escaped line break: the file contains a backslash and an n there, not a new line.
  put(out / "copy_record", "record",
      "# Kelvadrin: copies written into this folder, one per line.\na.jpg\nsub/b.png\n\\#1.jpg\nline\\nbreak.jpg\n");
  // The last line has no line break, so the parser must end a name at the end of the text as well.
  put(out / "copy_record", "no-newline", "# Kelvadrin: copies\nmessi5.jpg");
  // The report target splits at the NUL bytes and takes the first name as the input folder. The
  // byte 0xFF never occurs in UTF-8, so the report cannot copy that name into JSON as it stands.
  put(out / "report", "names", std::string("写真\0a.jpg\0sub/b.png\0bad\xFFname.jpg", 32));
  // Without a NUL there is just the folder, which gives a report on an empty list of images.
  put(out / "report", "folder-only", "photos");
  // Short clips of every container the program takes, with and without sound,
  // turned by a display matrix, with metadata, and a stream that changes size.
  const fs::path videos = out / "video";
  fs::create_directories(videos);
  // Five frames at 10 per second make half a second of video, so the fuzzer can run each clip
  // quickly.
  const t::ClipMaking small{.width = 64, .height = 48, .fps = 10, .frames = 5};
  for (const char* name : {"a.mp4", "a.mov", "a.mkv", "a.webm", "a.avi"}) t::make_clip(videos / name, small);
  t::make_clip(videos / "turned.mp4", {.width = 64, .height = 48, .fps = 10, .frames = 4, .rotation = 90});
  t::make_clip(videos / "silent.mkv", {.width = 48, .height = 32, .fps = 10, .frames = 4, .sound = false});
  t::make_clip(videos / "a.h264", {.width = 64, .height = 48, .fps = 10, .frames = 3, .sound = false, .metadata = false});
  t::make_clip(videos / "b.h264", {.width = 32, .height = 32, .fps = 10, .frames = 3, .sound = false, .metadata = false});
  // Raw H.264 has no container around it, so two streams set end to end are again a stream. Its
  // picture changes from 64 x 48 to 32 x 32 after three frames.
  put(videos, "switching.h264", t::read_bytes(videos / "a.h264") + t::read_bytes(videos / "b.h264"));
  // The sizes devices make, whose rows are no multiple of the converters' blocks.
  struct Size {
    int width, height;
    const char* pixel_format;
  };
  // Sound a copy's container may not hold (PCM, FLAC), in two languages.
  t::make_clip(videos / "pcm.mov", {.width = 64, .height = 48, .fps = 10, .frames = 3,
                                    .sound_tracks = {{.codec = "pcm_s16le", .language = "jpn", .default_track = true},
                                                     {.codec = "pcm_s16le", .language = "eng"}}});
  t::make_clip(videos / "flac.mkv", {.width = 64, .height = 48, .fps = 10, .frames = 3,
                                     .sound_tracks = {{.codec = "flac", .channels = 2}}});
  // Pictures as cameras make them: 10-bit HDR, non-square pixels, odd sizes.
  t::make_clip(videos / "hdr.mp4", {.width = 64, .height = 48, .fps = 10, .frames = 3, .sound = false,
                                    .video_encoder = "libx265", .pixel_format = "yuv420p10le",
                                    .colour = {.primaries = 9, .transfer = 18, .matrix = 9, .range = 1}});
  t::make_clip(videos / "hdr.webm", {.width = 64, .height = 48, .fps = 10, .frames = 3, .sound = false,
                                     .pixel_format = "yuv420p10le"});
  // Each pixel is four times as wide as it is high, so the 128 x 64 picture is shown at 512 x 64.
  t::make_clip(videos / "wide-pixels.mkv",
               {.width = 128, .height = 64, .fps = 10, .frames = 3, .sound = false, .sar_num = 4, .sar_den = 1});
  t::make_clip(videos / "odd.webm", {.width = 65, .height = 49, .fps = 10, .frames = 3, .sound = false});
  // The sizes run from a side of 2 pixels to an upright 1080 x 1920. The one with odd sides asks
  // for yuv444p, whose chroma is not halved and so needs no even sides.
  for (const Size& s : {Size{2, 64, ""}, Size{64, 2, ""}, Size{10, 10, ""}, Size{170, 170, ""}, Size{426, 240, ""},
                        Size{1080, 1920, ""}, Size{1279, 719, "yuv444p"}}) {
    t::make_clip(videos / ("size-" + std::to_string(s.width) + "x" + std::to_string(s.height) + ".mp4"),
                 {.width = s.width, .height = s.height, .fps = 10, .frames = 2, .sound = false, .metadata = false,
                  .pixel_format = s.pixel_format});
  }
  // The two raw streams were only the parts of switching.h264, which holds their bytes by now.
  fs::remove(videos / "a.h264");
  fs::remove(videos / "b.h264");
  std::cout << "seeds in " << out << '\n';
  return 0;
}
