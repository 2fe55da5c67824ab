#include "preview_area.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QRubberBand>
#include <QStyle>
#include <QWheelEvent>

namespace kelvadrin {
namespace {

// A press that moves less than this is a click, not a drag.
constexpr int drag_start_px = 4;
// One notch of a mouse wheel, in eighths of a degree.
constexpr int wheel_step = 120;
// How far one arrow key moves the view, in pixels of the area.
constexpr int arrow_step_px = 60;

}  // namespace

PreviewArea::PreviewArea(QWidget* parent)
    : QLabel(parent), band_(new QRubberBand(QRubberBand::Rectangle, this)) {
  // The keys for a closer look and for corrections need the focus: a turn of
  // the wheel over the picture gives it, so the arrows pan what was zoomed.
  setFocusPolicy(Qt::WheelFocus);
}

// Repeats the label's own alignment of the pixmap, so mouse positions match what is drawn.
QRect PreviewArea::picture_rect() const {
  const QPixmap picture = pixmap();
  if (picture.isNull()) return {};
  return QStyle::alignedRect(layoutDirection(), alignment(), picture.size(), contentsRect());
}

void PreviewArea::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::MiddleButton && picture_rect().contains(at)) {
    panning_ = true;
    pan_from_ = at;
    return;
  }
  if (event->button() != Qt::LeftButton || !picture_rect().contains(at)) {
    QLabel::mousePressEvent(event);
    return;
  }
  pressed_ = true;
  dragging_ = false;
  pressed_at_ = at;
}

void PreviewArea::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (panning_) {
    // The picture follows the hand: the view moves the other way.
    emit pan_requested(pan_from_ - at);
    pan_from_ = at;
    return;
  }
  if (!pressed_) return;
  if (!dragging_ && (at - pressed_at_).manhattanLength() >= drag_start_px) dragging_ = true;
  if (dragging_) {
    band_->setGeometry(QRect(pressed_at_, at).normalized() & picture_rect());
    band_->show();
  }
}

void PreviewArea::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::MiddleButton) {
    panning_ = false;
    return;
  }
  if (!pressed_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  band_->hide();
  const QPoint at = event->position().toPoint();
  if (dragging_ || (at - pressed_at_).manhattanLength() >= drag_start_px) {
    dragging_ = false;
    // The pixels pressed and released on both belong to the rectangle.
    const QRect rect = QRect(pressed_at_, at).normalized() & picture_rect();
    if (!rect.isEmpty()) emit rectangle_drawn(rect);
    return;
  }
  emit clicked_at(pressed_at_, event->modifiers());
}

void PreviewArea::contextMenuEvent(QContextMenuEvent* event) {
  if (!picture_rect().contains(event->pos())) {
    QLabel::contextMenuEvent(event);
    return;
  }
  emit menu_requested(event->pos(), event->globalPos());
}

void PreviewArea::wheelEvent(QWheelEvent* event) {
  const QPoint at = event->position().toPoint();
  if (!picture_rect().contains(at)) {
    QLabel::wheelEvent(event);
    return;
  }
  event->accept();
  setFocus(Qt::MouseFocusReason);
  // A touchpad sends small deltas: they add up to whole steps.
  wheel_rest_ += event->angleDelta().y();
  const int steps = wheel_rest_ / wheel_step;
  wheel_rest_ -= steps * wheel_step;
  if (steps != 0) emit zoom_requested(steps, at);
}

void PreviewArea::keyPressEvent(QKeyEvent* event) {
  // The keys zoom around the region with the focus, or the middle.
  const QPoint off_picture(-1, -1);
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:  // + without Shift on many keyboards
      emit zoom_requested(1, off_picture);
      return;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
      emit zoom_requested(-1, off_picture);
      return;
    case Qt::Key_0:
      emit fit_requested();
      return;
    case Qt::Key_Left:
      emit pan_requested({-arrow_step_px, 0});
      return;
    case Qt::Key_Right:
      emit pan_requested({arrow_step_px, 0});
      return;
    case Qt::Key_Up:
      emit pan_requested({0, -arrow_step_px});
      return;
    case Qt::Key_Down:
      emit pan_requested({0, arrow_step_px});
      return;
    case Qt::Key_N:
      emit step_requested(shift ? -1 : 1);
      return;
    case Qt::Key_P:
      emit step_requested(-1);
      return;
    case Qt::Key_Space:
      emit toggle_requested();
      return;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
      emit remove_requested();
      return;
    default:
      QLabel::keyPressEvent(event);
  }
}

void PreviewArea::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  if (!hasFocus()) return;
  // A label draws no focus of its own: the keys go here, so say so.
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::Highlight), 2.0));
  painter.drawRect(QRectF(contentsRect()).adjusted(1, 1, -1, -1));
}

}  // namespace kelvadrin
