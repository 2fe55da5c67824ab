#pragma once
// The preview area: a label that shows the processed sample or a text, and
// reports the mouse on the picture so the user can correct regions by hand.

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

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QRubberBand* band_;
  QPoint pressed_at_;
  bool pressed_ = false;
  bool dragging_ = false;
};

}  // namespace kelvadrin
