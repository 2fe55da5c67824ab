/*
 * Turns left-button presses, moves and releases on the shown picture into a click or a rectangle,
 * and context menu events into a request with both positions. A press inside the picture sets
 * pressed_, without which moves and releases are ignored; the release clears it and emits one
 * signal at most.
 */
#include "preview_area.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QRubberBand>
#include <QStyle>

namespace kelvadrin {
namespace {

// A press that moves less than this is a click, not a drag.
constexpr int drag_start_px = 4;

}  // namespace

PreviewArea::PreviewArea(QWidget* parent)
    : QLabel(parent), band_(new QRubberBand(QRubberBand::Rectangle, this)) {}

// Repeats the label's own alignment of the pixmap, so mouse positions match what is drawn.
QRect PreviewArea::picture_rect() const {
  const QPixmap picture = pixmap();
  if (picture.isNull()) return {};
  return QStyle::alignedRect(layoutDirection(), alignment(), picture.size(), contentsRect());
}

void PreviewArea::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() != Qt::LeftButton || !picture_rect().contains(at)) {
    QLabel::mousePressEvent(event);
    return;
  }
  pressed_ = true;
  dragging_ = false;
  pressed_at_ = at;
}

void PreviewArea::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return;
  const QPoint at = event->position().toPoint();
  // From (10, 10), a move to (12, 11) is 3 and still a click; (12, 12) is 4 and starts a drag.
  if (!dragging_ && (at - pressed_at_).manhattanLength() >= drag_start_px) dragging_ = true;
  if (dragging_) {
    band_->setGeometry(QRect(pressed_at_, at).normalized() & picture_rect());
    band_->show();
  }
}

void PreviewArea::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_ || event->button() != Qt::LeftButton) return;
  pressed_ = false;
  band_->hide();
  const QPoint at = event->position().toPoint();
  // A drag that returns to its start remains a drag, because dragging_ stays set.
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

}  // namespace kelvadrin
