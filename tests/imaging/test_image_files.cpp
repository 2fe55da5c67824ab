#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_files.h"
#include "image_header.h"
#include "photo_copy.h"
#include "photo_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kelvadrin::imread_unicode;
using kelvadrin::imwrite_unicode;
using namespace kelvadrin::testing;

namespace {

// Size and type are compared first because cv::norm throws when they differ. The infinity norm is
// the largest single difference, so 0 means that every value is equal.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Counts newline characters, so a result of 1 means one line that is properly ended; text without
// a final newline would count one less.
int line_count(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ImageFiles, JapaneseFolderAndFileNamesRoundTrip) {
  TempDir dir;
  const fs::path folder = dir / "家族の写真" / "運動会";
  fs::create_directories(folder);
  const cv::Mat image = noise_image(64, 48);
  const fs::path file = folder / "はなこ_笑顔.png";
  std::string out;
  bool written = false;
  cv::Mat read;
  out = capture_stdout([&] {
    written = imwrite_unicode(file, image);
    read = imread_unicode(file);
  });
  EXPECT_TRUE(written);
  EXPECT_EQ(out, "");
  ASSERT_FALSE(read.empty());
  EXPECT_TRUE(same_pixels(read, image));  // PNG is lossless
}

TEST(ImageFiles, ExtensionChoosesFormatWhateverItsCase) {
  struct Case {
    const char* name;
    std::string magic;
  };
  // The mixed case in the names is the point: each must still choose its encoder, which the first
  // bytes of the file reveal.
  const Case cases[] = {
      {"photo.JPG", "\xFF\xD8\xFF"},
      {"photo.Jpeg", "\xFF\xD8\xFF"},
      {"scan.PNG", "\x89PNG"},
      {"photo.bmp", "BM"},
      {"photo.webp", "RIFF"},
  };
  TempDir dir;
  const cv::Mat image = noise_image(40, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    EXPECT_TRUE(imwrite_unicode(file, image));
    EXPECT_EQ(read_bytes(file).substr(0, c.magic.size()), c.magic);
    // Only the size is compared, since JPEG and WebP do not give back the exact pixels.
    EXPECT_EQ(imread_unicode(file).size(), image.size());
  }
}

TEST(ImageFiles, WriteFailuresPrintOneLineAndLeaveNoFile) {
  struct Case {
    const char* what;
    fs::path relative;
  };
  // The name .png counts as having no extension: std::filesystem takes a leading dot as part of
  // the stem, so extension() is empty for it.
  const Case cases[] = {
      {"no extension", "photo"},
      {"unknown extension", "photo.txt"},
      {"only leading dots", ".png"},
      {"missing folder", "no-such-folder/photo.png"},
  };
  TempDir dir;
  const cv::Mat image = noise_image(20, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as true, so that a call that reports nothing cannot pass for a failure.
    bool written = true;
    const std::string out = capture_stdout([&] { written = imwrite_unicode(dir / c.relative, image); });
    EXPECT_FALSE(written);
    // rfind with position 0 looks at the very start only, so this asks whether the output begins
    // with the prefix.
    EXPECT_EQ(out.rfind("imwrite error: ", 0), 0U) << out;
    EXPECT_EQ(line_count(out), 1) << out;
    EXPECT_FALSE(fs::exists(dir / c.relative));
  }
  // Nothing else was left in the folder, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ImageFiles, WritingOverAFileReplacesItsWholeContent) {
  TempDir dir;
  const fs::path file = dir / "photo.png";
  write_bytes(file, std::string(1 << 20, 'x'));  // far longer than the new image
  const cv::Mat image = noise_image(8, 8);
  ASSERT_TRUE(imwrite_unicode(file, image));
  std::vector<uchar> expected;
  cv::imencode(".png", image, expected);
  // The bytes are compared with a fresh encoding of the same image. Had the old megabyte been
  // written over in place without being cut, the x characters after the PNG would show here,
  // though decoders would ignore them.
  EXPECT_EQ(read_bytes(file), std::string(expected.begin(), expected.end()));
  // One entry means that the photo is alone in the folder, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A write that breaks off half-way (here: the file-size limit, as a full disk
// would) keeps the good file that was there.
TEST(ImageFiles, WriteBrokenOffHalfWayKeepsTheFormerFile) {
  TempDir dir;
  const fs::path file = dir / "photo.png";
  ASSERT_TRUE(imwrite_unicode(file, noise_image(8, 8, 1)));
  const std::string before = read_bytes(file);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the size limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write call fails with an error instead, and that is the case under test. It must
  // be ignored before the limit is lowered.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without special rights. The second image holds 200 x 200 x 3 = 120,000 bytes of
  // noise, which hardly compresses, so its PNG is far larger than 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool written = true;
  const std::string out =
      capture_stdout([&] { written = imwrite_unicode(file, noise_image(200, 200, 2)); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // The handler comes back only after the limit has been lifted, and both before the checks,
  // because the test program may itself write files.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(written);
  EXPECT_EQ(out.rfind("imwrite error: ", 0), 0U) << out;
  // The first image must survive byte for byte. Opening the target for writing and truncating it
  // at the start would already have lost it.
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ImageFiles, GreyAndAlphaImagesReadAsThreeChannelBgr) {
  TempDir dir;
  cv::Mat grey(30, 50, CV_8UC1, cv::Scalar(77));
  cv::Mat alpha(30, 50, CV_8UC4, cv::Scalar(10, 20, 30, 128));
  ASSERT_TRUE(cv::imwrite((dir / "grey.png").string(), grey));
  ASSERT_TRUE(cv::imwrite((dir / "alpha.png").string(), alpha));
  for (const char* name : {"grey.png", "alpha.png"}) {
    SCOPED_TRACE(name);
    const cv::Mat read = imread_unicode(dir / name);
    EXPECT_EQ(read.type(), CV_8UC3);
    EXPECT_EQ(read.cols, 50);
    EXPECT_EQ(read.rows, 30);
  }
  EXPECT_EQ(imread_unicode(dir / "grey.png").at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  // A grey float map (PFM, "Pf"), whose decoder gives one channel: the
  // detector takes three.
  write_bytes(dir / "grey.png", std::string("Pf\n2 1\n-1\n") + std::string(8, '\0'));
  EXPECT_EQ(imread_unicode(dir / "grey.png").type(), CV_8UC3);
  EXPECT_EQ(imread_unicode(dir / "alpha.png").at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
}

// Separates two kinds of failure. A file whose bytes can be fetched but not decoded gives an empty
// image in silence; an empty file, an absent one or a folder also prints one line.
TEST(ImageFiles, ReadFailures) {
  TempDir dir;
  write_bytes(dir / "notes.jpg", "this is a text file, not a photo\n");
  write_bytes(dir / "empty.jpg", "");
  std::string truncated = read_bytes(fixture("messi5.jpg")).substr(0, 100);
  write_bytes(dir / "truncated.jpg", truncated);
  fs::create_directories(dir / "folder.jpg");
  struct Case {
    const char* name;
    bool prints;
  };
  const Case cases[] = {
      {"notes.jpg", false},   {"truncated.jpg", false}, {"empty.jpg", true},
      {"missing.jpg", true},  {"folder.jpg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat read;
    const std::string out = capture_stdout([&] { read = imread_unicode(dir / c.name); });
    EXPECT_TRUE(read.empty());
    if (c.prints) {
      EXPECT_EQ(out.rfind("imread error: ", 0), 0U) << out;
      EXPECT_EQ(line_count(out), 1) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(ImageFiles, ReadsTheFixturePhotosAsOpenCvDoes) {
  for (const char* name : {"messi5.jpg", "astronaut.png", "basketball1.png"}) {
    SCOPED_TRACE(name);
    const cv::Mat ours = imread_unicode(fixture(name));
    const cv::Mat theirs = cv::imread(fixture(name).string(), cv::IMREAD_COLOR);
    // Equality is exact even for the JPEG, so any difference in decoding options, colour
    // conversion or rotation from cv::imread with IMREAD_COLOR would fail here.
    EXPECT_TRUE(same_pixels(ours, theirs));
  }
}

// Reads on another thread, so that a read that blocks fails the test instead of
// holding it: after the time-out the program ends at once.
cv::Mat read_or_give_up(const fs::path& path, std::string* out) {
  // The path is captured by value and the result travels back through the future, so the thread
  // never touches the caller's variables.
  auto reading = std::async(std::launch::async, [path] {
    cv::Mat image;
    std::string printed = capture_stdout([&] { image = imread_unicode(path); });
    return std::make_pair(image, printed);
  });
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " does not end";
    // Returning is no way out: the destructor of a future from std::async waits for its thread,
    // which is the one that is stuck. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  auto [image, printed] = reading.get();
  *out = printed;
  return image;
}

TEST(ImageFiles, OnlyRegularFilesAreReadAndNothingElseBlocks) {
  TempDir dir;
  // Opening a pipe for reading normally waits until someone opens it for writing, and here nobody
  // does. /dev/zero is the opposite trap: it opens at once but never comes to an end.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe.jpg", dir / "link-to-pipe.jpg");
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  fs::create_symlink("/dev/null", dir / "null.jpg");
  // Binding the socket creates its entry in the folder; nothing ever listens or connects.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket.jpg").string();
  // sun_path is a short fixed array. Strictly less leaves at least one byte after the path, and
  // address{} has already set that byte to the terminating zero.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  fs::copy_file(fixture("messi5.jpg"), dir / "photo.jpg");
  fs::create_symlink(dir / "photo.jpg", dir / "link-to-photo.jpg");

  for (const char* name : {"pipe.jpg", "link-to-pipe.jpg", "zero.jpg", "null.jpg", "socket.jpg"}) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_TRUE(read_or_give_up(dir / name, &out).empty());
    EXPECT_EQ(out.rfind("imread error: ", 0), 0U) << out;
    EXPECT_EQ(line_count(out), 1) << out;
  }
  std::string out;
  // Links are followed, and it is the target that must be a regular file: the same kind of link
  // was refused above when it led to a pipe.
  EXPECT_FALSE(read_or_give_up(dir / "link-to-photo.jpg", &out).empty()) << "a link to a photo is read";
  ::close(sock);
}

TEST(ImageFiles, ReasonsForUnreadableFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.jpg");
  write_bytes(dir / "notes.jpg", "not a photo");
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {{"missing.jpg", "ファイルが見つかりません"},
                        {"folder.jpg", "フォルダーです"},
                        {"pipe.jpg", "通常のファイルではありません（パイプやデバイスなど）"},
                        {"notes.jpg", "画像として読み込めません"}};
  // One reader serves all the cases, so each reason must also replace whatever the read before it
  // left.
  kelvadrin::ImageReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    capture_stdout([&] { EXPECT_TRUE(reader.read(dir / c.name, &reason).empty()); });
    EXPECT_EQ(reason, c.reason);
  }
}

// OpenCV decodes these three formats only from a file, which it writes in the
// temporary folder and left there, readable by all, whenever it turned the
// size down after writing it: a copy of the person's file left behind.
TEST(ImageFiles, FormatsDecodedFromAFileLeaveNoCopyBehind) {
  TempDir dir;
  TempDir scratch;
  struct Env {
    const char* name;
    std::string old;
    bool had;
    Env(const char* n, const std::string& value) : name(n), had(std::getenv(n) != nullptr) {
      if (had) old = std::getenv(n);
      ::setenv(n, value.c_str(), 1);
    }
    ~Env() { had ? ::setenv(name, old.c_str(), 1) : ::unsetenv(name); }
  } tmpdir("TMPDIR", scratch.path().string()), opencv_temp("OPENCV_TEMP_PATH", scratch.path().string());
  const cv::Mat colour = noise_image(53, 37);
  cv::Mat as_float;
  colour.convertTo(as_float, CV_32FC3, 1 / 255.0);
  auto sun_raster = [](std::uint32_t width, std::uint32_t height) {
    std::string b;
    for (std::uint32_t v : {0x59a66a95u, width, height, 24u, 64u, 1u, 0u, 0u}) {
      for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
    }
    return b + std::string(64, '\0');
  };
  struct Case {
    std::string name;
    std::string bytes;
    bool decodes;
  };
  std::vector<Case> cases;
  const std::pair<const char*, const cv::Mat*> encoded_cases[] = {{".pfm", &as_float}, {".ras", &colour}, {".hdr", &as_float}};
  for (const auto& [ext, image] : encoded_cases) {
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(ext, *image, encoded));
    cases.push_back({std::string("good") + ext, std::string(encoded.begin(), encoded.end()), true});
  }
  // Sizes OpenCV turns down after its header: wider than it takes, and a PFM
  // height it reads as 0 (found by fuzzing).
  cases.push_back({"wide.pfm", "PF\n2000000 1\n-1\n" + std::string(64, '\0'), false});
  cases.push_back({"wide.ras", sun_raster(2'000'000, 1), false});
  cases.push_back({"wide.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2000000\n" + std::string(64, '\0'), false});
  cases.push_back({"height.pfm", std::string("PF\n31\n 1\x10\n)"), false});
  // A JPEG 2000 header of 16 x 16, then "DICM" at byte 128 and a DICOM header
  // of 40000 x 40000: OpenCV's DICOM decoder takes it, from a file.
  cases.push_back({"dicom.j2k", read_bytes(support_dir() / ".." / ".." / "fuzz" / "regressions" / "image_reader" /
                                           "j2k-header-before-a-dicom-one-of-40000x40000.j2k"),
                   false});
  kelvadrin::ImageReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / (c.name + ".jpg"), c.bytes);
    std::string reason;
    cv::Mat read;
    capture_stdout([&] { read = reader.read(dir / (c.name + ".jpg"), &reason); });
    if (c.decodes) {
      const std::vector<uchar> bytes(c.bytes.begin(), c.bytes.end());
      EXPECT_TRUE(same_pixels(read, cv::imdecode(bytes, cv::IMREAD_COLOR)));
    } else {
      EXPECT_TRUE(read.empty());
      EXPECT_EQ(reason, "画像として読み込めません");
    }
    EXPECT_TRUE(fs::is_empty(scratch.path()));
  }
}

// Small images of every format OpenCV decodes here, and the size their header declares.
TEST(ImageHeader, ReadsTheDeclaredSizeOfEveryFormatTheDecodersTake) {
  const cv::Mat colour = noise_image(97, 71);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::Mat as_float;
  colour.convertTo(as_float, CV_32FC3, 1 / 255.0);
  struct Case {
    const char* ext;
    const cv::Mat* image;
  };
  const Case cases[] = {{".jpg", &colour},  {".png", &colour}, {".bmp", &colour}, {".webp", &colour},
                        {".tiff", &colour}, {".ppm", &colour}, {".pgm", &grey},   {".pbm", &grey},
                        {".pam", &colour},  {".pfm", &as_float}, {".ras", &colour}, {".hdr", &as_float},
                        {".jp2", &colour}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(c.ext, *c.image, bytes));
    const auto header = kelvadrin::detail::read_image_header(bytes.data(), bytes.size());
    EXPECT_TRUE(header.known);
    EXPECT_EQ(header.size, cv::Size(97, 71));
    // Every prefix of the header is safe to look at.
    for (std::size_t n = 0; n < std::min<std::size_t>(bytes.size(), 64); ++n) {
      kelvadrin::detail::read_image_header(bytes.data(), n);
    }
  }
  const std::string text = "just text";
  EXPECT_FALSE(kelvadrin::detail::read_image_header(reinterpret_cast<const uchar*>(text.data()), text.size()).known);
  // OpenCV reads a comment right after a number as the next number (found by
  // fuzzing): the size checked is never smaller than the size it decodes.
  const std::string pbm = "P4\n555#552418\n5 ";
  const auto header = kelvadrin::detail::read_image_header(reinterpret_cast<const uchar*>(pbm.data()), pbm.size());
  EXPECT_EQ(header.size, cv::Size(555, 552418));
}

// Tiny files with a TIFF signature whose directory points past their end. Each
// is copied into a buffer of exactly its size, so a read past it is a read
// outside the allocation (AddressSanitizer names it in the fuzzing build).
TEST(ImageHeader, ATiffDirectoryIsWalkedOnlyWithinTheBuffer) {
  // The first file is little-endian and puts its directory at offset 4, where the count reads as 4
  // entries. With 2 bytes for the count and 12 for each entry it would end at 4 + 2 + 48 = 54, but
  // the file has 18 bytes. The second is big-endian with offset 6 and 6 entries, so it would end
  // at 80 of 20 bytes. In the third, adding any length to the offset would wrap round to a small
  // number and pass a careless range check.
  const std::vector<std::vector<uchar>> inputs = {
      {0x49, 0x49, 0x2a, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x87, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00, 0x36, 0x36, 0x33, 0x33, 0x48,
       0x48, 0x48},
      // BigTIFF whose directory offset is the largest there is.
      {0x49, 0x49, 0x2b, 0x00, 0x08, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
  };
  for (const auto& input : inputs) {
    const auto exact = std::make_unique<uchar[]>(input.size());
    std::copy(input.begin(), input.end(), exact.get());
    const auto header = kelvadrin::detail::read_image_header(exact.get(), input.size());
    // The signature is enough for the format to be known; the size stays empty because no usable
    // directory entry gives it.
    EXPECT_TRUE(header.known);
    EXPECT_TRUE(header.size.empty()) << header.size;
  }
  TempDir dir;
  const std::vector<uchar>& first = inputs[0];
  write_bytes(dir / "x.jpg", std::string(first.begin(), first.end()));
  std::string reason;
  EXPECT_TRUE(kelvadrin::ImageReader().read(dir / "x.jpg", &reason).empty());
  // A size that could not be found is reported as an unreadable image, not as one that is too
  // large.
  EXPECT_EQ(reason, "画像として読み込めません");
}

// `bytes` with the two 16-bit big-endian values at `at` replaced by height and width.
std::string with_jpeg_size(std::string bytes, int width, int height) {
  // FF C0 opens the frame header of a baseline JPEG. After the marker come two bytes of length and
  // one of precision, so height starts at offset 5 and width at offset 7, high byte first. 30000
  // is 0x7530 and becomes the bytes 75 30. Progressive files use another marker, so this suits
  // only what the encoder writes by default.
  const std::size_t sof = bytes.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  bytes[sof + 5] = static_cast<char>(height >> 8);
  bytes[sof + 6] = static_cast<char>(height & 0xFF);
  bytes[sof + 7] = static_cast<char>(width >> 8);
  bytes[sof + 8] = static_cast<char>(width & 0xFF);
  return bytes;
}

TEST(ImageFiles, ImagesDeclaringMorePixelsThanTheLimitAreRefusedBeforeDecoding) {
  TempDir dir;
  std::vector<uchar> small;
  ASSERT_TRUE(cv::imencode(".jpg", noise_image(64, 64), small));
  const std::string jpeg(small.begin(), small.end());
  // A small file whose header claims 30000 x 30000 pixels: decoding it would
  // take gigabytes.
  write_bytes(dir / "bomb.jpg", with_jpeg_size(jpeg, 30000, 30000));
  write_bytes(dir / "just-over.jpg", with_jpeg_size(jpeg, 10000, 10001));
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", noise_image(8, 8), png));
  // Its header is sound (libpng checks the header's checksum).
  const std::string small_png(png.begin(), png.end());
  auto png_of_size = [&](const std::string& size) {
    std::string header = small_png.substr(16, 13);
    header.replace(0, 8, size);
    return small_png.substr(0, 8) + png_chunk("IHDR", header) + small_png.substr(33);
  };
  write_bytes(dir / "bomb.png", png_of_size(std::string("\x00\x00\x75\x30\x00\x00\x75\x30", 8)));
  // Wider than libpng itself reads by default (2,000,000 x 64).
  write_bytes(dir / "wide-bomb.png", png_of_size(std::string("\x00\x1e\x84\x80\x00\x00\x00\x40", 8)));
  // A panorama a little over the limit once padded as the detector pads it.
  write_bytes(dir / "panorama.jpg", with_jpeg_size(jpeg, 65535, 737));
  ASSERT_GT(kelvadrin::counted_pixels({30000, 30000}), kelvadrin::max_image_pixels);
  ASSERT_GT(kelvadrin::counted_pixels({10000, 10001}), kelvadrin::max_image_pixels);
  ASSERT_LT(65535LL * 737, kelvadrin::max_image_pixels);
  ASSERT_GT(kelvadrin::counted_pixels({65535, 737}), kelvadrin::max_image_pixels);

  kelvadrin::ImageReader reader;
  for (const char* name : {"bomb.jpg", "just-over.jpg", "bomb.png", "wide-bomb.png", "panorama.jpg"}) {
    SCOPED_TRACE(name);
    std::string reason;
    cv::Mat image;
    const std::string out = capture_stdout([&] { image = reader.read(dir / name, &reason); });
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(out.rfind("imread error: image too large", 0), 0U) << out;
    EXPECT_EQ(reason.rfind("画像が大きすぎます", 0), 0U) << reason;
    // And so for a copy, whose codec reads the file itself.
    std::unique_ptr<kelvadrin::PhotoCopy> copy;
    reason.clear();
    capture_stdout([&] { copy = kelvadrin::read_for_copy(reader, dir / name, &reason); });
    EXPECT_FALSE(copy);
    EXPECT_EQ(reason.rfind("画像が大きすぎます", 0), 0U) << reason;
  }
}

TEST(ImageFiles, APhotoOf48MegapixelsIsRead) {
  TempDir dir;
  std::vector<uchar> small;
  ASSERT_TRUE(cv::imencode(".jpg", noise_image(64, 64), small));
  // The header of an 8000 x 6000 photo; the decoder fills what the data lacks.
  write_bytes(dir / "48mp.jpg", with_jpeg_size(std::string(small.begin(), small.end()), 8000, 6000));
  const cv::Mat image = imread_unicode(dir / "48mp.jpg");
  // 8000 x 6000 is 48,000,000 pixels. Only the size is compared, since nearly all of the picture
  // is filler.
  EXPECT_EQ(image.size(), cv::Size(8000, 6000));
}

TEST(ImageFiles, ALegalFileNameOfAnyLengthIsWritten) {
  TempDir dir;
  const cv::Mat image = noise_image(16, 16);
  // 255 bytes is the longest name common Linux file systems allow. A temporary file named by
  // adding a suffix to the target's name would go over that: at 253, three more characters are
  // already too many.
  for (const std::size_t length : {253u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'a') + ".png";
    std::string reason;
    EXPECT_TRUE(kelvadrin::imwrite_unicode(dir / name, image, &reason)) << reason;
    EXPECT_TRUE(same_pixels(imread_unicode(dir / name), image));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ImageFiles, AReaderServesImagesOfAnySizeInTurn) {
  TempDir dir;
  // The first two images share a size and the third differs. Reading a, b, c and then a again
  // covers a repeated size, a change of size and the way back, in case the reader keeps anything
  // between reads.
  const cv::Mat a = noise_image(40, 30, 1), b = noise_image(40, 30, 2), c = noise_image(17, 50, 3);
  ASSERT_TRUE(imwrite_unicode(dir / "a.png", a));
  ASSERT_TRUE(imwrite_unicode(dir / "b.png", b));
  ASSERT_TRUE(imwrite_unicode(dir / "c.png", c));
  kelvadrin::ImageReader reader;
  EXPECT_TRUE(same_pixels(reader.read(dir / "a.png"), a));
  EXPECT_TRUE(same_pixels(reader.read(dir / "b.png"), b));
  EXPECT_TRUE(same_pixels(reader.read(dir / "c.png"), c));
  EXPECT_TRUE(same_pixels(reader.read(dir / "a.png"), a));
}

// Encodes to a string, because strings are easier to cut and splice than vectors. The parameters
// are pairs of key and value, as cv::imencode takes them.
std::string encoded(const char* ext, const cv::Mat& image, const std::vector<int>& params = {}) {
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes, params));
  return {bytes.begin(), bytes.end()};
}

std::vector<uchar> as_buffer(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

// A failed decode must never hand out the pixels of the image read before it:
// the batch would write them under the damaged file's name.
TEST(ImageReader, AFailedDecodeNeverYieldsTheEarlierImage) {
  // All the images here have the same size but different seeds. Pixels left over from the first
  // would thus have the right size for the second, and only an empty result shows that they were
  // not handed out.
  const cv::Mat photo = noise_image(120, 90, 7);
  const std::string good_jpeg = encoded(".jpg", photo);
  const std::string other_jpeg = encoded(".jpg", noise_image(120, 90, 8));
  // Another JPEG of the same size, cut 30 bytes past its frame header.
  const std::string cut = other_jpeg.substr(0, other_jpeg.find("\xFF\xC0") + 30);
  // A PNG of the same size whose header checksum has one byte changed.
  std::string bad_crc = encoded(".png", noise_image(120, 90, 9));
  // The checksum of the PNG header starts at 8 + 4 + 4 + 13 = 29, after the signature, the length,
  // the type and 13 bytes of data. Flipping one bit there leaves the declared size intact.
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x01);
  for (const std::string& damaged : {cut, bad_crc}) {
    kelvadrin::ImageReader reader;
    const cv::Mat first = reader.decode(as_buffer(good_jpeg));
    ASSERT_EQ(first.size(), photo.size());
    // A cv::Mat copy shares its pixels, so only a clone can show whether the second decode wrote
    // into the buffer that first still holds.
    const cv::Mat kept = first.clone();
    std::string reason;
    cv::Mat second;
    capture_stdout([&] { second = reader.decode(as_buffer(damaged), &reason); });
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(reason, "画像として読み込めません");
    EXPECT_TRUE(same_pixels(first, kept)) << "the earlier image stays as it was while it is held";
  }
}

// Files that libjpeg, libpng and libwebp read (some with a warning) are read
// here too: the header check never refuses what the decoder takes.
TEST(ImageReader, OddButValidFilesAreReadAsOpenCvReadsThem) {
  const cv::Mat colour = noise_image(64, 48, 3);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  cv::Mat deep;
  // 255 x 257 = 65535, so the factor spreads the 8-bit values over the whole 16-bit range.
  colour.convertTo(deep, CV_16UC3, 257.0);
  const std::string jpeg = encoded(".jpg", colour);
  // The places to splice at: the first quantisation table and the frame header. Both must exist,
  // or substr would be given npos.
  const std::size_t dqt = jpeg.find("\xFF\xDB");
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(dqt, std::string::npos);
  ASSERT_NE(sof, std::string::npos);
  // The length field says 8: its own two bytes and the six that follow. With the two marker bytes
  // that makes 10, given explicitly because of the zeros inside.
  const std::string app1 = std::string("\xFF\xE1\x00\x08XMP\x00\x00\x00", 10);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The JPEG cases insert bytes between segments and leave the image data alone. Offset 2 is just
  // after the start marker. A WebP quality above 100 asks OpenCV for lossless coding.
  const Case cases[] = {
      {"stray bytes before a marker", jpeg.substr(0, sof) + std::string("\x00\x12\x34", 3) + jpeg.substr(sof)},
      {"fill bytes before a marker", jpeg.substr(0, sof) + "\xFF\xFF\xFF" + jpeg.substr(sof)},
      {"APP1 after the tables", jpeg.substr(0, sof) + app1 + jpeg.substr(sof)},
      {"APP1 before APP0", jpeg.substr(0, 2) + app1 + jpeg.substr(2)},
      {"stray bytes before the tables", jpeg.substr(0, dqt) + std::string("\x20\x20", 2) + jpeg.substr(dqt)},
      {"progressive JPEG", encoded(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"grey JPEG", encoded(".jpg", grey)},
      {"16-bit PNG", encoded(".png", deep)},
      {"grey PNG", encoded(".png", grey)},
      {"grey WebP", encoded(".webp", grey)},
      {"lossless WebP", encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 101})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat by_opencv = cv::imdecode(as_buffer(c.bytes), cv::IMREAD_COLOR);
    // Guards the premise: a case that OpenCV itself cannot decode would say nothing about the
    // reader.
    ASSERT_FALSE(by_opencv.empty()) << "OpenCV decodes it";
    kelvadrin::ImageReader reader;
    std::string reason;
    bool damaged = true;
    const cv::Mat by_reader = reader.decode(as_buffer(c.bytes), &reason, &damaged);
    EXPECT_TRUE(same_pixels(by_reader, by_opencv)) << reason;
    EXPECT_FALSE(damaged);
  }
}

// A JPEG cut short decodes with grey blocks below the cut (libjpeg fills what
// it lacks): it is read, and said to be damaged, so the run can tell the user.
TEST(ImageReader, AJpegCutShortIsReadAndSaidToBeDamaged) {
  const std::string whole = encoded(".jpg", noise_image(200, 150, 4));
  const std::string progressive = encoded(".jpg", noise_image(200, 150, 4), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  // An end marker inside a thumbnail before the image data does not count.
  const std::string thumbnail = encoded(".jpg", noise_image(8, 8, 5));
  const std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>((thumbnail.size() + 2) >> 8) +
                           static_cast<char>((thumbnail.size() + 2) & 0xFF) + thumbnail;
  const std::string with_thumbnail = whole.substr(0, 2) + app1 + whole.substr(2);
  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;
  };
  const Case cases[] = {
      {"whole", whole, false},
      {"whole, with a trailer after the end", whole + "trailer", false},
      {"whole, with a thumbnail", with_thumbnail, false},
      {"cut in the data", whole.substr(0, whole.size() * 2 / 3), true},
      {"cut before the end marker", whole.substr(0, whole.size() - 2), true},
      {"cut in the data, then an end marker", whole.substr(0, whole.size() * 2 / 3) + "\xFF\xD9", true},
      {"progressive, cut in a later scan", progressive.substr(0, progressive.size() * 3 / 4), true},
      {"with a thumbnail, cut in the data", with_thumbnail.substr(0, with_thumbnail.size() * 2 / 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvadrin::ImageReader reader;
    std::string reason;
    bool damaged = !c.damaged;
    cv::Mat image;
    capture_stdout([&] { image = reader.decode(as_buffer(c.bytes), &reason, &damaged); });
    EXPECT_EQ(image.size(), cv::Size(200, 150));
    if (!c.damaged) {
      EXPECT_TRUE(same_pixels(image, cv::imdecode(as_buffer(c.bytes), cv::IMREAD_COLOR))) << "as OpenCV decodes it";
    }
    EXPECT_EQ(damaged, c.damaged);
    EXPECT_EQ(reason, c.damaged ? kelvadrin::damaged_reason : "");
  }
}

}  // namespace
