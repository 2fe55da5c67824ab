/*
 * Turns Qt's slider, radio button and dialog events into the simpler ones the main window reacts
 * to. The slider keeps a real value beside its integer tick position, the radio group folds the
 * toggled and clicked signals into one handler call, and the progress dialog turns a user's close
 * into a stop request. Flags and blocked signals set around the program's own changes tell them
 * apart from the user's.
 */
#include "controls.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QRadioButton>
#include <QTimer>

namespace kelvadrin {

RealSlider::RealSlider(double from, double to, double start, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), from_(from), to_(to), value_(start) {
  setRange(static_cast<int>(std::lround(from * ticks_per_unit)),
           static_cast<int>(std::lround(to * ticks_per_unit)));
  setSingleStep(static_cast<int>(ticks_per_unit));
  setPageStep(static_cast<int>(ticks_per_unit) * 5);
  setValue(static_cast<int>(std::lround(start * ticks_per_unit)));
  // Connected after the first setValue, so the start value stays exact: 1.234 puts the handle at
  // tick 123 while `value_` remains 1.234.
  connect(this, &QSlider::valueChanged, this, [this](int ticks) {
    value_ = ticks / ticks_per_unit;
    emit real_value_changed(value_);
  });
}

void RealSlider::set_real_value(double value) {
  const double clamped = std::clamp(value, from_, to_);
  {
    // Without the blocker the valueChanged handler would report a rounded value first, and the
    // exact one would follow as a second change.
    const QSignalBlocker blocker(this);
    setValue(static_cast<int>(std::lround(clamped * ticks_per_unit)));
  }
  value_ = clamped;
  emit real_value_changed(value_);
}

RadioChoice::RadioChoice(QObject* owner, QString start_value)
    : group_(new QButtonGroup(owner)), value_(std::move(start_value)) {
  QObject::connect(group_, &QButtonGroup::buttonToggled, group_, [this](QAbstractButton* button, bool checked) {
    // An exclusive group also reports the button that loses its check; only the newly checked one
    // carries the value.
    if (!checked) return;
    value_ = button->property("choice_value").toString();
    if (setting_) return;
    just_checked_ = button;
    // A click reports after the change, in the same event; anything later is a
    // click of its own.
    QTimer::singleShot(0, group_, [this] { just_checked_ = nullptr; });
    changed();
  });
  QObject::connect(group_, &QButtonGroup::buttonClicked, group_, [this](QAbstractButton* button) {
    if (button == just_checked_) {
      just_checked_ = nullptr;
      return;
    }
    changed();
  });
}

void RadioChoice::changed() {
  if (handler_) handler_();
}

void RadioChoice::set_value(const QString& value) {
  setting_ = true;
  value_ = value;
  for (QAbstractButton* button : group_->buttons()) {
    if (button->property("choice_value").toString() == value) button->setChecked(true);
  }
  setting_ = false;
}

QRadioButton* RadioChoice::add_button(const QString& text, const QString& value, QWidget* parent) {
  auto* button = new QRadioButton(text, parent);
  button->setProperty("choice_value", value);
  setting_ = true;
  button->setChecked(value == value_);
  group_->addButton(button);
  setting_ = false;
  return button;
}

ProgressWindow::ProgressWindow(QWidget* parent) : QDialog(parent) {}

void ProgressWindow::finish() {
  finishing_ = true;
  close();
}

void ProgressWindow::closeEvent(QCloseEvent* event) {
  // The program closes it (at the end of a run, or when it quits); the window
  // manager's close control only asks to stop the run.
  if (!event->spontaneous()) finishing_ = true;
  if (finishing_) {
    QDialog::closeEvent(event);  // rejects, which then closes without asking
    return;
  }
  // Ignoring the event keeps the window open while the user is asked.
  event->ignore();
  emit stop_requested_by_user();
}

void ProgressWindow::reject() {
  if (finishing_) {
    QDialog::reject();
    return;
  }
  emit stop_requested_by_user();
}

}  // namespace kelvadrin
