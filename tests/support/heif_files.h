#pragma once
// HEIC and AVIF files for the tests, made with libheif as a phone would make
// them (a rotation property, a thumbnail, Exif and XMP), and what a file holds.

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

namespace kelvadrin::testing {

struct HeifMaking {
  bool avif = false;
  // How a viewer turns the stored pixels: 1 (none) to 8, as in Exif. The file
  // stores `upright` turned back, with the rotation and mirroring properties
  // that show it upright again.
  int orientation = 1;
  bool thumbnail = false;
  bool exif_and_xmp = false;
  int quality = 90;
  int bits = 8;                 // 10 or 12: the picture scaled to that depth
  std::string icc = {};         // an ICC profile ("prof")
  bool nclx = false;            // nclx values: BT.2020 primaries and matrix, PQ, limited range
  std::string chroma = {};      // the encoder's "chroma": "420" (its default), "422" or "444"
  bool monochrome = false;      // the picture's grey alone
  bool lossless = false;
  int other_images = 0;         // top-level images beside the primary (the picture mirrored)
};

// Writes `upright` (BGR, or BGRA with an alpha) as a HEIC or AVIF file.
void write_heif(const std::filesystem::path& path, const cv::Mat& upright, const HeifMaking& making = {});

struct HeifContents {
  bool readable = false;
  int top_level_images = 0;
  int thumbnails = 0;         // of the primary image
  int metadata_blocks = 0;    // Exif, XMP, any
  int auxiliary_images = 0;   // depth, alpha, any
  bool hevc = false;          // else AV1
  bool turned = false;        // shown otherwise than stored (a rotation, mirroring or crop)
  cv::Mat shown;              // the primary image as a viewer shows it, BGR
  int bits = 0;               // of the primary image's luma
  bool alpha = false;
  cv::Mat shown_alpha;        // its alpha as shown, 8 bits
  std::string icc;
  bool nclx = false;
  int primaries = 0, transfer = 0, matrix = 0, full_range = 0;
  // The coded chroma of the picture's stream configuration (hvcC, av1C; the
  // highest in the file, an alpha's being grey): 0 monochrome, 1 4:2:0,
  // 2 4:2:2, 3 4:4:4; -1 without one.
  int chroma_format = -1;
};

// What a HEIC or AVIF file holds, read with libheif.
HeifContents read_heif_contents(const std::filesystem::path& path);

}  // namespace kelvadrin::testing
