#pragma once
// JPEG files for the tests, made with libjpeg as cameras and phones make them
// (sampling, progression, an Exif orientation, a colour profile, metadata
// naming a person and a place), and what a JPEG file holds, block by block.

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin::testing {

struct JpegMaking {
  int quality = 85;
  // Quantisation steps past 255 where the quality asks for them (16-bit
  // tables, not held to baseline), as libjpeg writes them below quality 25.
  bool sixteen_bit_tables = false;
  int sampling = 420;  // 420, 422 or 444 (colour only)
  bool grey = false;
  bool rgb = false;   // colour stored as RGB, not YCbCr (Adobe's marker says so)
  bool cmyk = false;  // an Adobe CMYK file, as print work makes them
  bool progressive = false;
  bool arithmetic = false;
  bool own_tables = false;  // Huffman tables made for the picture
  // Progressive, each coefficient of each component in three scans of its
  // own, bit by bit: 570 scans for colour.
  bool every_coefficient_alone = false;
  int restart_rows = 0;
  // How a viewer turns the stored pixels (Exif), 1 to 8: the file stores
  // `upright` turned back.
  int orientation = 1;
  // As a phone writes it: Exif (no JFIF) naming the device and the place,
  // with a thumbnail of the picture; XMP; IPTC; a comment; and a video after
  // the image (a motion photo).
  bool metadata = false;
  std::string icc{};  // a colour profile, written in ICC_PROFILE chunks
};

// `upright` (BGR) as a JPEG file.
std::string make_jpeg(const cv::Mat& upright, const JpegMaking& making = {});

// Bytes that mark the metadata make_jpeg writes: none may reach a copy.
std::vector<std::string> jpeg_metadata_marks();

struct JpegContents {
  struct Marker {
    int code;  // 0xE0 + n for APPn, 0xFE for COM
    std::string data;
  };
  cv::Size size;  // as stored
  int colour_space = 0;  // libjpeg's J_COLOR_SPACE
  bool progressive = false;
  bool arithmetic = false;
  int scans = 0;
  cv::Size mcu;  // in pixels
  struct Component {
    int h = 1, v = 1;  // sampling factors
    std::array<unsigned short, 64> quant{};
    cv::Mat blocks;  // CV_16S: a row of blocks per row, 64 coefficients per block
  };
  std::vector<Component> components;
  std::vector<Marker> markers;  // APPn and COM, in file order
  std::string icc;              // the colour profile, its chunks joined
};

// What a JPEG holds, read with libjpeg's coefficient interface. Throws when
// libjpeg cannot read it.
JpegContents read_jpeg(const std::string& bytes);

}  // namespace kelvadrin::testing
