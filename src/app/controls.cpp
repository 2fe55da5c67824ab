#include "controls.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QRadioButton>

namespace kelvadrin {

RealSlider::RealSlider(double from, double to, double start, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), from_(from), to_(to), value_(start) {
  setRange(static_cast<int>(std::lround(from * ticks_per_unit)),
           static_cast<int>(std::lround(to * ticks_per_unit)));
  setSingleStep(static_cast<int>(ticks_per_unit));
  setPageStep(static_cast<int>(ticks_per_unit) * 5);
  setValue(static_cast<int>(std::lround(start * ticks_per_unit)));
  connect(this, &QSlider::valueChanged, this, [this](int ticks) {
    value_ = ticks / ticks_per_unit;
    emit real_value_changed(value_);
  });
}

void RealSlider::set_real_value(double value) {
  const double clamped = std::clamp(value, from_, to_);
  {
    const QSignalBlocker blocker(this);
    setValue(static_cast<int>(std::lround(clamped * ticks_per_unit)));
  }
  value_ = clamped;
  emit real_value_changed(value_);
}

RadioChoice::RadioChoice(QObject* owner, QString start_value)
    : group_(new QButtonGroup(owner)), value_(std::move(start_value)) {}

void RadioChoice::set_value(const QString& value) {
  value_ = value;
  for (QAbstractButton* button : group_->buttons()) {
    if (button->property("choice_value").toString() == value) button->setChecked(true);
  }
}

QRadioButton* RadioChoice::add_button(const QString& text, const QString& value,
                                      QWidget* parent) {
  auto* button = new QRadioButton(text, parent);
  button->setProperty("choice_value", value);
  button->setChecked(value == value_);
  group_->addButton(button);
  // Connected first, so the value is set before any other handler of the click runs.
  QObject::connect(button, &QAbstractButton::clicked, button,
                   [this, value] { value_ = value; });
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
