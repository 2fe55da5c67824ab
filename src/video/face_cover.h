#pragma once
// The cover over the faces of a video, one frame after another. A mosaic whose
// cells are laid anew in every frame from a box that jitters changes every
// cell's colour every frame: it crawls, draws the eye, costs the encoder bits,
// and each frame samples the face at a new offset, so that frames combined
// show more of it than one does. Here the cells of a track are laid around a
// centre that follows the face's picture from frame to frame (its shift
// measured by phase correlation; the detector's boxes jitter by as much as a
// hand shakes), kept near the centre of the smoothed box, at a size that
// follows the face's over about a second, so a cell covers the same part of
// the face in every frame and moves with it; a cell's colour is its average over the
// track's recent frames: the cover changes as the face's overall colour does.
// The blur covers the smoothed region with process_roi.
// A track's picture is followed on the frame before any cover is drawn on it.
//
// The strength stays a minimum as for a photo: no cell is ever smaller than
// mosaic_block_size gives for the region it covers in that frame, and the
// blur is process_roi's own.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "face_carrier.h"

namespace kelvadrin {

class FaceCover {
 public:
  // `fps`: the video's frame rate (a cell's colour follows about a second of frames).
  FaceCover(int strength, std::string effect, double fps);

  // Where each region's cover lies in this frame: the cells laid around the
  // centre that follows the face's picture. Covering is in two steps so that
  // following the faces and drawing their covers can run on two threads:
  // place sees each frame before it is hidden, draw hides it; each step is
  // given the frames in order, on one thread (not necessarily the other's).
  struct Placement {
    std::uint64_t track = 0;
    Box box;            // the region
    cv::Rect area;      // of it inside the frame (mosaic)
    cv::Point2d origin;  // where the face box's first cell starts
    cv::Size2d cell;
    int block = 0;  // the photo's rule: no cell smaller
    // The frame begins a scene: the track's colours start anew from it.
    bool new_scene = false;
  };
  using Placements = std::vector<Placement>;
  // `frame` is the frame in BGR, or its brightness alone (one channel: a
  // decoded frame's luma, see picture_parts.h). `new_scene`: the frame begins
  // a scene (a cut), and no colour of the frames before it is this scene's.
  // A face is carried into the frames either side of those it is seen in, so
  // across a cut a track would otherwise show, for up to a second, the
  // colours of the scene it was not in (a face of the last scene's, tinted
  // by its own carried frames before the cut).
  Placements place(const cv::Mat& frame, const std::vector<TrackedRegion>& regions, bool new_scene = false);
  // Hides the placed regions in `frame` (8- or 16-bit, 3 channels), in
  // place: the largest first, each later one sampling the frame as the
  // earlier ones left it, as a photo's boxes are hidden.
  void draw(cv::Mat& frame, const Placements& placements);
  // The parts of a frame that draw looks at and changes for `placements`:
  // a frame whose pixels are at hand only there is hidden as a whole one is.
  static std::vector<cv::Rect> changes(const Placements& placements);
  // Both steps: hides `regions` (from FaceCarrier::regions_for) in `frame`.
  void hide(cv::Mat& frame, const std::vector<TrackedRegion>& regions, bool new_scene = false) {
    draw(frame, place(frame, regions, new_scene));
  }

  // The size of a track's cells in the last frame placed, for tests (0 x 0
  // when the track is not covered by the mosaic).
  cv::Size2d cell_of(std::uint64_t track) const;

 private:
  struct Cell {
    cv::Vec3d detail;  // average of (the cell's colour - the face's), over recent frames
    cv::Vec3d shown;   // the colour drawn
    int samples = 0;
  };
  // What place keeps of a track.
  struct TrackFollow {
    int across = 0, down = 0;  // cells over the face box, as first laid
    cv::Size2d cell;           // their size now
    int samples = 0;
    // Where the cells are laid: the face's centre as its picture moved from
    // frame to frame, and that picture in the last frame (grey, a fixed size)
    // with the part of the frame it was taken from.
    cv::Point2d centre;
    cv::Mat last_look;
    cv::Rect last_look_at;
  };
  // What draw keeps of a track.
  struct TrackColour {
    std::map<std::pair<int, int>, Cell> cells;  // by column and row, from the box's first cell
    cv::Vec3d mean;  // the face's overall colour, over recent frames
    int samples = 0;
  };

  int strength_;
  std::string effect_;
  int memory_;       // frames a cell's colour follows
  int mean_memory_;  // frames the face's overall colour follows
  std::map<std::uint64_t, TrackFollow> follows_;
  std::map<std::uint64_t, TrackColour> colours_;
};

}  // namespace kelvadrin
