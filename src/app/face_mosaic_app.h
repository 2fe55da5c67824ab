#pragma once
// The application object: the main window's state and controls, and every
// operation behind them. One instance for the life of the program; UI thread
// only, except _run_batch, which runs on the batch worker and touches nothing
// of this object.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <opencv2/core.hpp>

#include "batch_job.h"
#include "controls.h"
#include "corrections.h"
#include "dialogs.h"
#include "preview_area.h"
#include "face_detector.h"
#include "processing_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QWidget;

namespace kelvadrin {

// What a batch worker takes with it: values fixed when the run starts, the stop
// flag, and the way back to the UI thread.
struct BatchRun;

class FaceMosaicApp {
 public:
  // Builds every control into `root`, which must outlive this object.
  explicit FaceMosaicApp(QWidget* root, std::unique_ptr<Dialogs> dialogs = make_qt_dialogs());
  ~FaceMosaicApp();
  FaceMosaicApp(const FaceMosaicApp&) = delete;
  FaceMosaicApp& operator=(const FaceMosaicApp&) = delete;

  // Error notices: the clipboard gets the text, the user a modal dialog.
  void copy_to_clipboard(const QString& text);
  void show_error(const QString& title, const QString& message, const QString& detail = {});

  void _build_ui();
  void on_target_changed();
  void on_effect_changed();

  // Choice of images and of the sample.
  void select_input_dir();
  // Enter in the input folder's field: that folder, with the same checks.
  void on_input_dir_entered();
  void select_output_dir();
  void select_sample_file();
  void load_images_from_dir();
  void on_sample_selected(int event = -1);
  void load_sample_image(const std::filesystem::path& file_path);

  cv::Mat process_roi(cv::Mat& image, int x, int y, int w, int h, int strength,
                      std::string_view effect_type);
  void update_slider_labels(double val = 0);

  void run_preview();
  // In the preview area: the failure in hand, also copied to the clipboard.
  void show_preview_failure();
  // The next refresh runs the network again, whatever it kept.
  void forget_detection() {
    kept_rows_.reset();
    video_found_.reset();
  }
  // Refreshes that had a sample to show (redraws included), for the curious.
  int refresh_count = 0;
  // Times the network ran for the sample (a new sample, or one changed on disk).
  int network_runs = 0;
  // Called just before the network runs for the sample, while the window says
  // so: lets tests look at the window meanwhile. Empty in the program.
  std::function<void()> before_network;

  // A closer look: the preview zoomed by `steps` (up: closer, by half as much
  // again each) around `anchor`, a point of the preview area that stays where
  // it is (off the picture: around the focused region, or the middle); up to
  // 1:1 pixels of the sample, down to the fitted picture.
  void zoom_preview(int steps, const QPoint& anchor);
  void zoom_to_fit();
  // The zoomed picture moved by `by` pixels of the preview area.
  void pan_preview(const QPoint& by);
  // Shown pixels per pixel of the sample, 1 at 1:1; that of the fitted picture
  // when not zoomed.
  double preview_scale() const;
  // The part of the sample the picture shows, in its pixels.
  cv::Rect shown_region() const { return shown_region_; }

  // Corrections with the keys: the next (or previous) region of the sample,
  // detected or added, gets the focus outline; the focused one is left visible
  // or hidden again, and an added one removed.
  void focus_next_region(int direction = 1);
  void toggle_focused_region();
  void remove_focused_region();
  // The region with the focus outline, in the sample's pixels.
  std::optional<Box> focused_region() const { return focused_; }

  // Batch run.
  void start_batch_process();
  void request_stop();
  static void _run_batch(BatchRun run);  // worker thread
  void _handle_batch_error(const QString& err_msg);
  void _update_progress(int current, int total);
  // The frames of the video in hand: 「動画 2/5: 1,234 / 5,400 フレーム」.
  void _update_video_progress(int video, int videos, std::int64_t frame, std::int64_t frames);
  void _finish_batch();

  // The settings as the controls hold them now, exactly.
  ProcessingSettings processing_settings() const;

  // Corrections by hand in the preview, for the images of the input folder.
  // The picture's points and rectangles are the preview area's pixels.
  void on_preview_rectangle(const QRect& rect);
  void on_preview_click(const QPoint& point, Qt::KeyboardModifiers modifiers);
  // The context menu at a point of the picture; the caller shows and deletes it.
  QMenu* preview_menu(const QPoint& point);
  void clear_sample_corrections();
  // Reads the output folder's corrections file when it belongs to this input
  // folder; warns about one that is damaged or another folder's.
  void load_corrections_file();

  // The corrections of the images of the input folder in use.
  Corrections corrections;

  // State. The text fields, the check box and the radio choices are the values.
  QWidget* root;
  QLineEdit* input_dir;
  QLineEdit* output_dir;
  QCheckBox* include_subfolders;
  RadioChoice target_mode;
  RadioChoice effect_mode;
  std::vector<std::filesystem::path> image_paths;
  cv::Mat current_preview_img;
  QPixmap preview_tk_img;
  // Shared with the worker of the current run, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> stop_requested;

  // Controls kept for later use.
  QComboBox* sample_combo = nullptr;
  RealSlider* conf_scale = nullptr;
  QLabel* conf_label = nullptr;
  RealSlider* min_size_scale = nullptr;
  QLabel* min_size_label = nullptr;
  QLabel* effect_scale_label = nullptr;
  RealSlider* effect_scale = nullptr;
  QLabel* effect_val_label = nullptr;
  QLabel* eye_w_label_title = nullptr;
  RealSlider* eye_w_scale = nullptr;
  QLabel* eye_w_val_label = nullptr;
  QLabel* eye_h_label_title = nullptr;
  RealSlider* eye_h_scale = nullptr;
  QLabel* eye_h_val_label = nullptr;
  QLabel* count_label = nullptr;
  // Under the count, while regions are left out for their size: how to hide
  // them too. Hidden otherwise.
  QLabel* count_hint_label = nullptr;
  PreviewArea* preview_label = nullptr;

  // The progress window of the current or last run; null before the first.
  QPointer<ProgressWindow> popup;
  QPointer<QLabel> progress_label;
  QPointer<QProgressBar> progress_bar;
  // How the last run ended, as its worker posted it with its end.
  BatchSummary last_batch_summary;
  // The settings that run worked with.
  ProcessingSettings last_batch_settings;

  // Called on the worker as it takes image `index` (from 1) of a run, before
  // reading it: lets tests hold a run at a known step. Empty in the program.
  std::function<void(int index)> worker_image_hook;

 private:
  friend struct BatchRun;

  // Runs a call that the worker posted, unless the stop question is open; then
  // it waits, in order, until the question is answered.
  void deliver(std::function<void(FaceMosaicApp&)> call, bool ends_run);

  std::unique_ptr<Dialogs> dialogs_;
  // The sample's name as the drop-down shows it, for the preview's description.
  QString current_sample_name_;
  // The sample decoded only in part: the count says so.
  bool sample_damaged_ = false;
  // Said beside the count for a video's frame: which frame it is.
  QString sample_note_;
  // What the network returned for the sample, every pass's rows from the
  // lowest confidence the slider allows: every setting derives its boxes from
  // them. Kept for one sample (the generation counts the samples loaded; a
  // sample changed on disk is loaded again).
  struct KeptRows {
    std::uint64_t sample = 0;
    DetectionRows rows;
  };
  std::optional<KeptRows> kept_rows_;
  // A video's frame was detected while it was picked, at the settings of then:
  // used while they stay, so the frame is not looked at twice.
  struct VideoFound {
    std::uint64_t sample = 0;
    ProcessingSettings settings;
    FoundBoxes found;
  };
  std::optional<VideoFound> video_found_;
  std::uint64_t sample_generation_ = 0;
  // The processed sample at full size, which the picture shows a part of.
  cv::Mat preview_work_;
  // What the picture shows: zoom (0: fitted) and the sample's point in the
  // middle of it; the region shown, and the corrections in force there.
  double zoom_ = 0;
  cv::Point2d zoom_centre_;
  cv::Rect shown_region_;
  QString count_text_;
  std::optional<Box> focused_;
  // The picture of the processed sample as the view says; its outlines and
  // description.
  void show_view();
  // How many regions the refresh left out for their size at `settings`: the
  // hint under the count, and the mark on the control that would hide them.
  void show_left_out(int below_min_size, const ProcessingSettings& settings);
  bool showing_picture() const;
  // The regions the keys step through: detected, then added.
  std::vector<Box> regions_to_step() const;
  // Toggles whether `region` is hidden, as a click on it does.
  void toggle_region(const Box& region);
  // The sample's file and how it stood on disk when read: a file changed
  // since is read again before the next refresh.
  struct FileStamp {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stamp_of(const std::filesystem::path& file);
  std::filesystem::path sample_file_;
  std::optional<FileStamp> sample_stamp_;

  // Corrections: the key of the sample (its path below the input folder, none
  // when it lies elsewhere), what the last refresh detected in it, and the
  // folder the corrections belong to and the file they were read from.
  std::optional<std::filesystem::path> sample_key_;
  std::vector<Box> last_detected_;
  cv::Size last_image_size_;
  std::filesystem::path corrections_folder_;
  std::filesystem::path corrections_read_from_;
  // Where the corrections of the input folder are kept for the user as they
  // are made, so that quitting loses none; empty without an input folder.
  std::filesystem::path kept_corrections_;
  bool keeping_failed_ = false;
  void read_kept_corrections();
  void keep_corrections();
  std::optional<cv::Point> image_point(const QPoint& point) const;
  void corrections_changed();
  void use_input_dir(const std::filesystem::path& folder);
  // The images of the input folder as the list shows them: the scan, less the
  // output folder's contents. Throws as the scan does.
  std::vector<std::filesystem::path> listed_images() const;
  void mark_corrected_entries();
  void follow_input_folder();
  // Saves the corrections into the output folder of a run that starts; never
  // over a file it could not read.
  void save_corrections_file();
  // Receives the worker's posts; the posts lapse once it is gone.
  std::unique_ptr<QObject> batch_receiver_;
  bool asking_stop_ = false;
  bool run_ended_while_asking_ = false;
  std::vector<std::function<void(FaceMosaicApp&)>> held_posts_;
};

// What the count shows before anything is detected.
inline constexpr const char* count_start_text = "検出数: - 件";
// What the count shows while the network looks at a new sample.
inline constexpr const char* detecting_text = "検出中…";

// The file that keeps the window's corrections of `input_folder` for the user:
// under ~/.local/share/kelvadrin/corrections/ (or $XDG_DATA_HOME/kelvadrin/...),
// named by a digest of the folder's real path.
std::filesystem::path kept_corrections_file(const std::filesystem::path& input_folder);

// Whether a batch worker is still running in this process.
bool batch_worker_active();

// Runs the event loop. When it ends while a batch worker is still inside OpenCV,
// ends the process at once, so that nothing the worker uses is destroyed under it.
int run_event_loop();

}  // namespace kelvadrin
