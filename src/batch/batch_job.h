#pragma once
// One batch, whichever front end runs it: the rules of a run (which images, in
// which order, where their copies go, when a run is refused) and the step that
// turns one image into its copy. The window's worker and the command line both
// call this; each only reports progress and results in its own way.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "corrections.h"
#include "face_detector.h"
#include "output_folder.h"
#include "path_rules.h"
#include "processing_settings.h"

namespace kelvadrin {

// What a run works on, fixed before it starts.
struct BatchPlan {
  std::filesystem::path in_dir;
  std::filesystem::path out_dir;
  // The two folders resolved once, for every later rule of the run.
  ResolvedFolder in;
  ResolvedFolder out;
  // The images to handle, in list order.
  std::vector<std::filesystem::path> images;
  // Listed images that lie inside the output folder (copies of an earlier run,
  // listed when the output folder is inside the input folder): not handled.
  std::vector<std::filesystem::path> inside_output;
};

// The listed images less the copies of an earlier run, in their order: those
// inside an output folder that is itself inside the input folder (by their
// paths, or on disk through links). The copies go to `earlier_copies` when
// given. The command line takes them out before it shares the list out.
std::vector<std::filesystem::path> without_earlier_copies(const std::vector<std::filesystem::path>& images,
                                                          const std::filesystem::path& in_dir,
                                                          const std::filesystem::path& out_dir,
                                                          std::vector<std::filesystem::path>* earlier_copies = nullptr);

// Checks a run of `image_paths` from `in_dir` into `out_dir` before anything is
// made or written, and throws BatchRefused when it would write over the input
// folder itself, over one of the listed images (also through a link), or over
// any existing file that is not a copy an earlier run recorded in the output
// folder; when a folder inside the output folder on a copy's way is a link;
// and when the output folder's record of copies is there but is no record.
// Images inside the output folder are set aside. Touches nothing.
BatchPlan plan_batch(const std::filesystem::path& in_dir, const std::filesystem::path& out_dir,
                     const std::vector<std::filesystem::path>& image_paths);

enum class ImageOutcome {
  written,     // its copy is in the output folder
  unreadable,  // not read or not decoded: no copy
  unwritable,  // read and processed, but the copy could not be written
  outside,     // not below the input folder: no copy is made for it
  detected,    // a dry run: detected, nothing written
  damaged,     // decoded only in part: the part there is hidden and written
};

struct ImageResult {
  int index = 0;  // from 1, in the run's list
  std::filesystem::path path;
  std::filesystem::path rel_path;  // below the input folder; empty when outside
  ImageOutcome outcome = ImageOutcome::unreadable;
  std::string reason;      // why it was not read or not written (a failure while it was handled), in Japanese
  std::vector<Box> boxes;  // the regions hidden (corrections applied); none kept for a video
  int below_min_size = 0;  // regions found but left out for being under the smallest size
  bool video = false;
  std::int64_t frames = 0;  // a video's frames written
  int most_faces = 0;       // a video's most regions hidden in one frame
};

struct BatchSummary {
  int total = 0;    // images in the run
  int videos = 0;   // of them, videos
  int handled = 0;  // images handled before the end or the stop
  int written = 0;  // copies written whole from whole images
  int written_videos = 0;  // of those, videos
  bool stopped = false;
  // The images without a copy, each with its reason.
  std::vector<ImageResult> unreadable;
  std::vector<ImageResult> unwritable;
  std::vector<ImageResult> outside;
  // Copies written, but of an image that decoded only in part.
  std::vector<ImageResult> damaged;
  // Copies written whole of part of a file (a HEIF file's primary image of
  // several), each with its reason saying what was left out.
  std::vector<ImageResult> part_of_file;
  // Images with regions found but left out for being under the smallest size.
  std::vector<ImageResult> below_min_size;
  bool all_written() const { return !stopped && written == total; }
};

// How a front end follows a run; called on the thread that runs it.
class BatchListener {
 public:
  virtual ~BatchListener() = default;
  // Asked before each image; true ends the run there, before the image is read.
  virtual bool stop_requested() = 0;
  // The image `index` is about to be read.
  virtual void image_starting(int /*index*/, const std::filesystem::path& /*path*/) {}
  // After each image, whatever became of it.
  virtual void image_done(const ImageResult& result, int total) = 0;
  // After each frame of the video `index` (video `video` of `videos` in the
  // run, from 1): frames done, frames in all (an estimate; 0 when unknown).
  // stop_requested is asked after each frame too; a video stopped that way
  // writes nothing, and the run ends without it.
  virtual void video_progress(int /*index*/, int /*video*/, int /*videos*/, std::int64_t /*frame*/,
                              std::int64_t /*frames*/) {}
};

struct BatchOptions {
  bool dry_run = false;  // detect and report, write nothing
  // Corrections by hand, keyed by the images' paths relative to the input
  // folder; images without any are handled exactly as without corrections.
  const Corrections* corrections = nullptr;
};

// Runs the plan: one detector for the whole run, then each image in turn: read,
// (a video: every frame, see hide_faces_in_video; corrections do not apply)
// detect, hide every region, note its copy in the output folder's record of
// copies, make its folder and write its copy (a copy the record cannot note is
// not written). Images are handled one at a time. Before the first, temporary
// files that an earlier run left in the output folder are removed. Anything
// that fails while an image is handled (detection, an effect, an encoder, on
// any thread) becomes that image's result, unreadable with the reason, and the
// run goes on. Throws when the detector cannot be built, a folder for a copy
// cannot be made, or (BatchRefused) a folder on a copy's way has become a
// link: the run ends there, and the copies written so far stay. The output
// folder must exist.
BatchSummary run_batch(const BatchPlan& plan, const ProcessingSettings& settings, BatchListener& listener,
                       const BatchOptions& options = {});

// The end of a run in Japanese lines, for a run that did not write every copy
// or was stopped: the counts, and the first few images of each kind by name.
std::vector<std::string> summary_lines(const BatchSummary& summary, std::size_t names_per_kind = 5);

// Items by kind, 「写真 31 枚、動画 1 本」: for the texts of a run that holds
// videos (with photos only, the texts stay as they were).
std::string photo_video_counts(int photos, int videos);

// The lines that tell how many regions were found but left out for being under
// the smallest size, and in which images; none when there were none.
std::vector<std::string> below_min_size_lines(const BatchSummary& summary, std::size_t names_per_kind = 5);

// The lines that name the copies holding part of their file (see
// BatchSummary::part_of_file), with their reasons; none when there are none.
// summary_lines holds them too.
std::vector<std::string> part_of_file_lines(const BatchSummary& summary, std::size_t names_per_kind = 5);

// What would hide the regions left out for being under the smallest size at
// `settings`: a smaller smallest size while it can go lower; at the lowest, a
// wider eye band or the whole face for eye bands; else adding them by hand.
enum class LeftOutRemedy { lower_min_size, wider_eye_band, whole_face, add_by_hand };
LeftOutRemedy left_out_remedy(const ProcessingSettings& settings);

}  // namespace kelvadrin
