// The main window: its state, its controls, and the handlers that keep it
// consistent with itself.

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "face_mosaic_app.h"
#include "preview.h"
#include "preview_area.h"
#include "region_effects.h"

namespace kelvadrin {
namespace {

// Where padded() places a control in its cell. The first three keep the control at its preferred
// size, while stretched lets it fill the cell.
enum class Align { left, right, centred, stretched };

// A cell's content with empty space around it: h pixels left and right, v above
// and below, then placed in the cell as `align` says.
QWidget* padded(QWidget* control, int h, int v, Align align) {
  // The holder has no parent yet. The layout takes the control in as its child, and the grid or
  // box layout that the caller adds the holder to then gives it a parent, so nothing here needs
  // deleting.
  auto* holder = new QWidget;
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(h, v, h, v);
  layout->setSpacing(0);
  switch (align) {
    case Align::left:
      layout->addWidget(control, 0, Qt::AlignLeft | Qt::AlignVCenter);
      break;
    case Align::right:
      layout->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
      break;
    case Align::centred:
      layout->addWidget(control, 0, Qt::AlignCenter);
      break;
    case Align::stretched:
      // No alignment flag here: with one, Qt would hold the control at its size hint instead of
      // widening it with the cell.
      layout->addWidget(control, 1);
      break;
  }
  return holder;
}

// Adds the control one row high and column_span columns wide. h and v are the padding inside the
// cell, not grid spacing.
void put(QGridLayout* grid, QWidget* control, int row, int column, int h, int v, Align align,
         int column_span = 1) {
  grid->addWidget(padded(control, h, v, align), row, column, 1, column_span);
}

// Passing the panel to the constructor installs the grid as the panel's layout, and the panel then
// owns it. Spacing is zero so that the gaps between controls come from padded()'s margins alone.
QGridLayout* grid_of(QWidget* panel) {
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(5, 5, 5, 5);
  grid->setSpacing(0);
  return grid;
}

// A width in pixels for about `count` characters, measured in the font the widget has at this
// moment. Set a widget's own font before calling this, or the width belongs to the old one.
int chars(const QWidget* widget, int count) {
  return QFontMetrics(widget->font()).averageCharWidth() * count;
}

// A push button that Enter presses too, as Space does, when it has the focus.
QPushButton* push_button(const QString& text) {
  auto* button = new QPushButton(text);
  // Outside a QDialog autoDefault is off unless set, and Enter would then do nothing on a focused
  // button.
  button->setAutoDefault(true);
  return button;
}

// The eye sliders run in tenths, so a value of 22 reads "2.2x". processing_settings() divides by
// the same 10.
QString tenths(double value) { return QString::number(value / 10.0, 'f', 1) + "x"; }

// Drops the fraction rather than rounding: 16.9 gives "16". The pixel values in
// processing_settings() are cut the same way, so label and setting agree.
QString whole(double value) { return QString::number(static_cast<long long>(value)); }

}  // namespace

FaceMosaicApp::FaceMosaicApp(QWidget* root_window, std::unique_ptr<Dialogs> dialogs)
    : root(root_window),
      input_dir(new QLineEdit(root_window)),
      output_dir(new QLineEdit(root_window)),
      include_subfolders(new QCheckBox(root_window)),
      target_mode(root_window, "face"),
      effect_mode(root_window, "mosaic"),
      stop_requested(std::make_shared<std::atomic<bool>>(false)),
      dialogs_(std::move(dialogs)),
      batch_receiver_(std::make_unique<QObject>()) {
  root->setWindowTitle("Kelvadrin");
  root->resize(880, 920);
  root->setMinimumSize(750, 750);
  // Comes last because it uses the widgets and mode groups made in the initialiser list and fills
  // in the remaining widget pointers, such as the sliders and labels.
  _build_ui();
}

FaceMosaicApp::~FaceMosaicApp() = default;

// Builds the panels from top to bottom and connects their signals to the handlers. Several
// handlers read widgets created further down, so none of them may run until all sliders and labels
// exist; the one direct handler call is therefore the last statement. Run it once per window,
// since root can hold only one layout.
void FaceMosaicApp::_build_ui() {
  auto* stack = new QVBoxLayout(root);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  // Wraps a panel in a holder with 10 pixels at each side and v above and below. stretch shares
  // out spare height: the preview passes 1 and the other panels 0, so a taller window enlarges
  // only the preview.
  auto add_panel = [stack](QWidget* panel, int v, int stretch) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(10, v, 10, v);
    layout->addWidget(panel);
    stack->addWidget(holder, stretch);
  };

  // 1. Folders and sample.
  auto* top_frame = new QGroupBox(" 1. フォルダーとサンプル画像の選択 ");
  auto* top = grid_of(top_frame);
  // Column 1 holds the path fields and the sample list, so they take the extra width while
  // captions and buttons keep theirs.
  top->setColumnStretch(1, 1);
  auto* input_caption = new QLabel("入力フォルダ:");
  put(top, input_caption, 0, 0, 3, 2, Align::left);
  input_dir->setMinimumWidth(chars(input_dir, 40));
  // The caption is a separate label with no buddy link to the field, so a screen reader gets the
  // field's name from here.
  input_dir->setAccessibleName(input_caption->text());
  put(top, input_dir, 0, 1, 3, 2, Align::stretched);
  auto* pick_input = push_button("フォルダ選択");
  // The third argument is the context object: the connection ends when the button is destroyed.
  QObject::connect(pick_input, &QPushButton::clicked, pick_input, [this] { select_input_dir(); });
  // A typed folder is acted on when Enter is pressed, not at each keystroke.
  QObject::connect(input_dir, &QLineEdit::returnPressed, input_dir, [this] { on_input_dir_entered(); });
  put(top, pick_input, 0, 2, 3, 2, Align::centred);
  include_subfolders->setText("サブフォルダーも含む");
  // Its state, not a click: a key or an accessibility action toggles it too.
  QObject::connect(include_subfolders, &QCheckBox::toggled, include_subfolders,
                   [this] { load_images_from_dir(); });
  put(top, include_subfolders, 0, 3, 5, 2, Align::left);

  auto* output_caption = new QLabel("保存フォルダ:");
  put(top, output_caption, 1, 0, 3, 2, Align::left);
  output_dir->setMinimumWidth(chars(output_dir, 40));
  output_dir->setAccessibleName(output_caption->text());
  put(top, output_dir, 1, 1, 3, 2, Align::stretched);
  auto* pick_output = push_button("フォルダ変更");
  QObject::connect(pick_output, &QPushButton::clicked, pick_output, [this] { select_output_dir(); });
  put(top, pick_output, 1, 2, 3, 2, Align::centred);

  auto* sample_caption = new QLabel("サンプル画像:");
  put(top, sample_caption, 2, 0, 3, 2, Align::left);
  sample_combo = new QComboBox;
  sample_combo->setEditable(false);
  sample_combo->setMinimumWidth(chars(sample_combo, 38));
  sample_combo->setAccessibleName(sample_caption->text());
  // activated fires when the user picks an entry, not when code fills the list or sets the index,
  // so repopulating the list does not call on_sample_selected().
  QObject::connect(sample_combo, &QComboBox::activated, sample_combo,
                   [this](int index) { on_sample_selected(index); });
  put(top, sample_combo, 2, 1, 3, 2, Align::stretched);
  auto* pick_sample = push_button("画像ファイル指定");
  QObject::connect(pick_sample, &QPushButton::clicked, pick_sample, [this] { select_sample_file(); });
  put(top, pick_sample, 2, 2, 3, 2, Align::centred);
  add_panel(top_frame, 3, 0);

  // 2. Target and effect.
  auto* mode_frame = new QGroupBox(" 2. 加工設定 ");
  auto* modes = grid_of(mode_frame);
  put(modes, new QLabel("加工対象:"), 0, 0, 5, 2, Align::left);
  // The second argument is the value the rest of the class works with: on_target_changed()
  // compares it with "eyes", and processing_settings() passes it on. Change such a string here and
  // there together; the visible text is free to change.
  auto* face_button = target_mode.add_button("顔全体", "face", mode_frame);
  auto* eyes_button = target_mode.add_button("目元のみ", "eyes", mode_frame);
  put(modes, face_button, 0, 1, 5, 2, Align::left);
  put(modes, eyes_button, 0, 2, 5, 2, Align::left);
  put(modes, new QLabel("加工の種類:"), 1, 0, 5, 2, Align::left);
  auto* mosaic_button = effect_mode.add_button("モザイク", "mosaic", mode_frame);
  auto* blur_button = effect_mode.add_button("ぼかし", "blur", mode_frame);
  put(modes, mosaic_button, 1, 1, 5, 2, Align::left);
  put(modes, blur_button, 1, 2, 5, 2, Align::left);
  // Both handlers use sliders and labels that section 3 creates, so neither may fire before that
  // section is built.
  target_mode.set_handler([this] { on_target_changed(); });
  effect_mode.set_handler([this] { on_effect_changed(); });
  // No column takes extra width: an empty last column does.
  modes->setColumnStretch(3, 1);
  add_panel(mode_frame, 3, 0);

  // 3. Parameters.
  auto* controls_frame = new QGroupBox(" 3. 詳細パラメータ設定 ");
  auto* params = grid_of(controls_frame);
  params->setColumnStretch(1, 1);
  // Builds one caption, slider and value row, and hands the widgets back through the reference
  // parameters. start_text must match what update_slider_labels() would write for start, because
  // the label keeps it until that method first runs: 22 goes with "2.2x". Moving a slider changes
  // only the labels; the picture waits for the preview button.
  auto add_slider_row = [&](int row, const QString& caption, double from, double to,
                            double start, const QString& start_text, QLabel*& caption_field,
                            RealSlider*& slider, QLabel*& value_label) {
    caption_field = new QLabel(caption);
    put(params, caption_field, row, 0, 3, 0, Align::left);
    slider = new RealSlider(from, to, start, controls_frame);
    slider->setAccessibleName(caption);
    QObject::connect(slider, &RealSlider::real_value_changed, slider,
                     [this](double value) { update_slider_labels(value); });
    put(params, slider, row, 1, 3, 0, Align::stretched);
    value_label = new QLabel(start_text);
    put(params, value_label, row, 2, 3, 0, Align::centred);
  };
  // These two captions never change after they are built, so local pointers are enough to satisfy
  // the reference parameter.
  QLabel* conf_caption = nullptr;
  QLabel* min_size_caption = nullptr;
  add_slider_row(0, "顔検出感度 (Confidence):", 5, 95, 30, "30%", conf_caption, conf_scale,
                 conf_label);
  add_slider_row(1, "最小検出サイズ (Min Size):", 5, 150, 10, "10px", min_size_caption,
                 min_size_scale, min_size_label);
  // This caption names both effects, and it stays until on_effect_changed() first runs and
  // replaces it with the one for the chosen effect.
  add_slider_row(2, "モザイクの粗さ / ぼかしの強度:", 3, 60, 16, "16px", effect_scale_label,
                 effect_scale, effect_val_label);
  add_slider_row(3, "目元エリア横幅 (倍率):", 10, 40, 22, "2.2x", eye_w_label_title, eye_w_scale,
                 eye_w_val_label);
  add_slider_row(4, "目元エリア縦幅 (倍率):", 3, 20, 8, "0.8x", eye_h_label_title, eye_h_scale,
                 eye_h_val_label);
  auto* btn_preview = push_button("🔍 プレビュー更新（反映）");
  // The sliders' values take effect; the sample's kept rows give the boxes.
  QObject::connect(btn_preview, &QPushButton::clicked, btn_preview, [this] { run_preview(); });
  put(params, btn_preview, 5, 0, 3, 6, Align::stretched, 2);
  count_label = new QLabel(count_start_text);
  QFont count_font("Helvetica", 10, QFont::Bold);
  count_font.setStyleHint(QFont::SansSerif);
  count_label->setFont(count_font);
  // A long count (regions left out, a damaged sample, a video's frame) wraps
  // instead of squeezing the sliders.
  count_label->setWordWrap(true);
  count_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Measured after setFont, so it counts characters of the bold font. show_count() widens the
  // label's minimum to fit its text but stops at this maximum, and longer text wraps.
  count_label->setMaximumWidth(chars(count_label, 44));
  put(params, count_label, 5, 2, 3, 6, Align::right);
  count_hint_label = new QLabel;
  count_hint_label->setFont(count_font);
  count_hint_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  count_hint_label->setContentsMargins(3, 0, 3, 6);
  // Hidden, it takes no room: the window looks as it always did.
  count_hint_label->hide();
  params->addWidget(count_hint_label, 6, 0, 1, 3, Qt::AlignRight);
  add_panel(controls_frame, 3, 0);

  // 4. Batch run and exit.
  auto* action_frame = new QFrame;
  auto* actions = new QHBoxLayout(action_frame);
  actions->setContentsMargins(5, 5, 5, 5);
  actions->setSpacing(0);
  auto* start_button = push_button("▶ 一括処理を開始");
  start_button->setMinimumWidth(chars(start_button, 22));
  QObject::connect(start_button, &QPushButton::clicked, start_button,
                   [this] { start_batch_process(); });
  actions->addWidget(padded(start_button, 5, 0, Align::left));
  actions->addStretch(1);
  auto* exit_button = push_button("✖ 終了");
  exit_button->setMinimumWidth(chars(exit_button, 15));
  QObject::connect(exit_button, &QPushButton::clicked, exit_button, [] { QCoreApplication::quit(); });
  actions->addWidget(padded(exit_button, 5, 0, Align::right));
  add_panel(action_frame, 3, 0);

  // 5. Preview.
  auto* preview_frame = new QGroupBox(" プレビュー ");
  auto* preview_layout = new QVBoxLayout(preview_frame);
  preview_layout->setContentsMargins(5, 5, 5, 5);
  preview_label = new PreviewArea;
  preview_label->setAlignment(Qt::AlignCenter);
  preview_label->setWordWrap(true);
  // The picture and long failure reports must not dictate the window's size.
  preview_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  preview_label->setAccessibleName(preview_frame->title().trimmed());
  show_preview_text(preview_label, "サンプル画像を選択し、「プレビュー更新」を押してください");
  QObject::connect(preview_label, &PreviewArea::rectangle_drawn, preview_label,
                   [this](const QRect& rect) { on_preview_rectangle(rect); });
  QObject::connect(preview_label, &PreviewArea::clicked_at, preview_label,
                   [this](const QPoint& point, Qt::KeyboardModifiers modifiers) { on_preview_click(point, modifiers); });
  QObject::connect(preview_label, &PreviewArea::menu_requested, preview_label,
                   [this](const QPoint& point, const QPoint& global_point) {
                     // The menu is built anew for the point asked about. exec() blocks until it
                     // closes, and the menu is deleted here because preview_menu() hands it over
                     // to the caller.
                     QMenu* menu = preview_menu(point);
                     menu->exec(global_point);
                     delete menu;
                   });
  QObject::connect(preview_label, &PreviewArea::zoom_requested, preview_label,
                   [this](int steps, const QPoint& anchor) { zoom_preview(steps, anchor); });
  QObject::connect(preview_label, &PreviewArea::fit_requested, preview_label, [this] { zoom_to_fit(); });
  QObject::connect(preview_label, &PreviewArea::pan_requested, preview_label,
                   [this](const QPoint& by) { pan_preview(by); });
  QObject::connect(preview_label, &PreviewArea::step_requested, preview_label,
                   [this](int direction) { focus_next_region(direction); });
  QObject::connect(preview_label, &PreviewArea::toggle_requested, preview_label, [this] { toggle_focused_region(); });
  QObject::connect(preview_label, &PreviewArea::remove_requested, preview_label, [this] { remove_focused_region(); });
  preview_layout->addWidget(preview_label, 1);
  add_panel(preview_frame, 5, 1);

  // The keyboard goes through the controls as the eye does: top to bottom,
  // left to right.
  QWidget* const focus_order[] = {input_dir,     pick_input,   include_subfolders, output_dir,
                                        pick_output,   sample_combo, pick_sample,        face_button,
                                        eyes_button,   mosaic_button, blur_button,       conf_scale,
                                        min_size_scale, effect_scale, eye_w_scale,       eye_h_scale,
                                        btn_preview,   start_button, exit_button,       preview_label};
  // Links each control to the one before it, so 20 entries make 19 links. Qt needs both widgets of
  // a pair in the same window, which holds only once the panels have been added.
  for (std::size_t i = 1; i < std::size(focus_order); ++i) {
    QWidget::setTabOrder(focus_order[i - 1], focus_order[i]);
  }

  // Brings the eye sliders into line with the starting "face" target, which disables them. The
  // preview call inside returns at once while no sample is loaded.
  on_target_changed();
}

// The eye sliders matter only for the eyes target. Disabled, they keep their values, so switching
// back restores the earlier band. run_preview() can usually take the new boxes from the rows it
// kept for this sample, without running the network again.
void FaceMosaicApp::on_target_changed() {
  const bool is_eyes = target_mode.value() == "eyes";
  eye_w_scale->setEnabled(is_eyes);
  eye_h_scale->setEnabled(is_eyes);
  run_preview();
}

// One slider serves both effects: its number stays the same, and only its caption and meaning
// change.
void FaceMosaicApp::on_effect_changed() {
  effect_scale_label->setText(effect_mode.value() == "mosaic" ? "モザイクの大きさ (Block Size):"
                                                              : "ぼかしの強さ (Blur Intensity):");
  update_slider_labels();
  run_preview();
}

// The argument is ignored because it does not tell which slider moved. All five are read again, so
// every slider must exist before this runs.
void FaceMosaicApp::update_slider_labels(double /*val*/) {
  const double conf = conf_scale->real_value();
  const double min_size = min_size_scale->real_value();
  const double effect = effect_scale->real_value();
  const double eye_w = eye_w_scale->real_value();
  const double eye_h = eye_h_scale->real_value();
  conf_label->setText(whole(conf) + "%");
  min_size_label->setText(whole(min_size) + "px");
  effect_val_label->setText(whole(effect) + "px");
  eye_w_val_label->setText(tenths(eye_w));
  eye_h_val_label->setText(tenths(eye_h));
}

// Turns slider positions into the units the processing uses: 30 becomes a confidence of 0.30 and
// 22 an eye width factor of 2.2, while the two pixel values are cut to whole numbers. The eye
// factors are filled in for the face target too.
ProcessingSettings FaceMosaicApp::processing_settings() const {
  ProcessingSettings s;
  s.conf_val = conf_scale->real_value() / 100.0;
  s.min_face_size = static_cast<int>(min_size_scale->real_value());
  s.effect_val = static_cast<int>(effect_scale->real_value());
  s.target_m = target_mode.value().toStdString();
  s.effect_m = effect_mode.value().toStdString();
  s.eye_w_factor = eye_w_scale->real_value() / 10.0;
  s.eye_h_factor = eye_h_scale->real_value() / 10.0;
  return s;
}

cv::Mat FaceMosaicApp::process_roi(cv::Mat& image, int x, int y, int w, int h, int strength,
                                   std::string_view effect_type) {
  // The namespace must be spelled out: inside the class the bare name finds this member, which
  // would call itself without end. run_preview() ignores the returned matrix and relies on `image`
  // being changed in place.
  return kelvadrin::process_roi(image, x, y, w, h, strength, effect_type);
}

}  // namespace kelvadrin
