#pragma once
// Small controls the main window needs beyond Qt's own.

#include <functional>

#include <QButtonGroup>
#include <QDialog>
#include <QSlider>
#include <QString>

class QRadioButton;

namespace kelvadrin {

// A horizontal slider that holds a real value between its two ends. A value set
// by the program is kept exactly; the user's drag moves in hundredths.
class RealSlider : public QSlider {
  Q_OBJECT
 public:
  RealSlider(double from, double to, double start, QWidget* parent);

  double real_value() const { return value_; }
  // Clamped to the slider's ends; reports the change.
  void set_real_value(double value);

 signals:
  void real_value_changed(double value);

 private:
  static constexpr double ticks_per_unit = 100.0;
  double from_;
  double to_;
  double value_;
};

// A text value shared by a group of radio buttons: the checked button's value,
// whichever way the button got checked (mouse, keyboard, an accessibility
// action). The handler runs once for every change, and again for a click on the
// button already chosen; never twice for one change.
class RadioChoice {
 public:
  RadioChoice(QObject* owner, QString start_value);

  QString value() const { return value_; }
  // Checks the button that carries `value`, if any; the handler does not run.
  void set_value(const QString& value);
  // A new button that shows as chosen while the value equals `value`.
  QRadioButton* add_button(const QString& text, const QString& value, QWidget* parent);
  // Runs after the value has changed, and on a click on the chosen button.
  void set_handler(std::function<void()> handler) { handler_ = std::move(handler); }

 private:
  void changed();
  QButtonGroup* group_;
  QString value_;
  std::function<void()> handler_;
  bool setting_ = false;
  // The button that became checked in the event being handled: its click,
  // which Qt reports after the change, is the same change.
  QAbstractButton* just_checked_ = nullptr;
};

// The batch run's progress window: its close button and the Escape key ask to
// stop the run instead of closing it. finish() closes it, and so does the
// program closing all its windows when it quits.
class ProgressWindow : public QDialog {
  Q_OBJECT
 public:
  explicit ProgressWindow(QWidget* parent);
  void finish();

 signals:
  void stop_requested_by_user();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  bool finishing_ = false;
};

}  // namespace kelvadrin
