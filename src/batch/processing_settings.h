#pragma once

#include <string>

namespace kelvadrin {

// The seven values a preview or a batch run works with, as the main window's
// controls (or the command line's options) give them.
struct ProcessingSettings {
  double conf_val = 0.3;          // 0.05 to 0.95
  int min_face_size = 10;         // pixels, 5 to 150
  int effect_val = 16;            // pixels, 3 to 60
  std::string target_m = "face";  // "face" or "eyes"
  std::string effect_m = "mosaic";  // "mosaic" or "blur"
  double eye_w_factor = 2.2;      // 1.0 to 4.0
  double eye_h_factor = 0.8;      // 0.3 to 2.0
};

}  // namespace kelvadrin
