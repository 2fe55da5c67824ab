#pragma once
// Internal to the imaging core: the picture sizes the coded streams and
// derived images of a HEIF or AVIF file hold, read from the file before
// anything is decoded. The boxes' declared size (ispe) may lie: a file declaring 64 x 64
// may code 10000 x 10000, which the decoder would allocate in full.

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace kelvadrin::detail {

// The sizes the file's images are decoded at, as declared before any
// picture: the sequence parameter sets of an hvcC and of an HEVC item's own
// data, the sequence header of an av1C or at the start of an AV1 item's data
// (where libheif writes it), and the canvas of a grid or an overlay. Boxes
// that cannot be read add nothing; every read stays inside the buffer.
std::vector<cv::Size> heif_coded_sizes(const unsigned char* data, std::size_t size);

// How the primary image is coded, from its own coded stream's configuration
// (or, for a grid, its first tile's): hvcC or av1C.
struct HeifCoding {
  enum class Chroma { unknown, monochrome, c420, c422, c444 } chroma = Chroma::unknown;
  // HEVC whose picture parameters allow blocks coded without loss
  // (transquant bypass), as a lossless encoder writes them.
  bool lossless = false;
};
HeifCoding heif_primary_coding(const unsigned char* data, std::size_t size);

}  // namespace kelvadrin::detail
