#pragma once
// The preview area: a label that shows the processed sample or a text, and
// reports the mouse and the keys on the picture so the user can look closer
// and correct regions by hand. It holds no state of the picture itself.

#include <QLabel>
#include <QPoint>
#include <QRect>

class QRubberBand;

namespace kelvadrin {

class PreviewArea : public QLabel {
  Q_OBJECT
 public:
  explicit PreviewArea(QWidget* parent = nullptr);

  // Where the picture lies in the area, in the area's pixels; empty without one.
  QRect picture_rect() const;

 signals:
  // A rectangle dragged with the left button, in the area's pixels, limited to
  // the picture.
  void rectangle_drawn(QRect rect);
  // A left click on the picture without a drag.
  void clicked_at(QPoint point, Qt::KeyboardModifiers modifiers);
  // The context menu asked for on the picture.
  void menu_requested(QPoint point, QPoint global_point);
  // The wheel over the picture, or + and -: closer (positive steps) or
  // further, around `anchor` (off the picture for the keys).
  void zoom_requested(int steps, QPoint anchor);
  // The 0 key: the whole picture again.
  void fit_requested();
  // The view moved by `by` pixels of the area: a drag with the middle button,
  // the arrow keys.
  void pan_requested(QPoint by);
  // N and Shift+N (or P): the next or previous region gets the focus; Space:
  // the focused one hidden or left visible; Delete: an added one removed.
  void step_requested(int direction);
  void toggle_requested();
  void remove_requested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QRubberBand* band_;
  QPoint pressed_at_;
  bool pressed_ = false;
  bool dragging_ = false;
  // A drag with the middle button moves the view.
  bool panning_ = false;
  QPoint pan_from_;
  int wheel_rest_ = 0;  // eighths of a degree not yet a whole step
};

}  // namespace kelvadrin
