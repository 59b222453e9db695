/*
 * Holds one number, moves it along a rule and shows it as a label. Clicks, keys and screen reader
 * actions all end in stepBy(), which applies the rule, shows the result through update() and then
 * reports it to onChange_. The owner calls update() itself to show a number without a report, so
 * showing a stored value does not write it back. The accessible interface reads value and rule
 * from the stepper at each question and keeps no copy.
 */
#include "ui/settings/settings_stepper.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QToolButton>

#include "ui/companion_text_label.h"

namespace tandrel::ui {

namespace {

class StepperAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit StepperAccessible(SettingsStepper* stepper)
      : QAccessibleWidget(stepper, QAccessible::SpinBox), stepper_(stepper) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return stepper_->accessibleName();
    return QAccessibleWidget::text(kind);
  }
  // With no children reported, the label and the two buttons are not met as elements of their own.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  // The base class does not know of the value interface added here; without this override Qt would
  // find no value to read.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QVariant currentValue() const override { return QVariant::fromValue(stepper_->value()); }
  // Screen readers step it; they set no arbitrary number.
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return QVariant::fromValue(stepper_->rule().maximum); }
  QVariant minimumValue() const override { return QVariant::fromValue(stepper_->rule().minimum); }
  QVariant minimumStepSize() const override { return QVariant::fromValue(stepper_->rule().step); }

  QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
  void doAction(const QString& name) override {
    if (name == increaseAction()) stepper_->stepBy(1);
    if (name == decreaseAction()) stepper_->stepBy(-1);
  }

 private:
  SettingsStepper* stepper_;
};

QAccessibleInterface* stepperAccessibleFactory(const QString&, QObject* object) {
  // SettingsStepper has no Q_OBJECT, so the class name Qt passes is that of its base and the
  // object itself has to be tested. Null tells Qt to try its other factories.
  auto* stepper = dynamic_cast<SettingsStepper*>(object);
  return stepper != nullptr ? new StepperAccessible(stepper) : nullptr;
}

void installFactoryOnce() {
  // The initialiser of a local static runs once in the process, when the first stepper is made.
  static const bool installed = [] {
    QAccessible::installFactory(stepperAccessibleFactory);
    return true;
  }();
  (void)installed;
}

constexpr int kFocusMargin = 2;  // room for the focus frame around the label

}  // namespace

SettingsStepper::SettingsStepper(const app::CompanionSettingsStepper& rule, std::function<void(std::int64_t)> onChange,
                                 QWidget* parent)
    : QWidget(parent), rule_(rule), onChange_(std::move(onChange)) {
  installFactoryOnce();
  setFocusPolicy(Qt::StrongFocus);
  auto* row = new QHBoxLayout(this);
  // The label starts 2 px in, so the focus frame drawn around it is not cut off at the widget's
  // left edge.
  row->setContentsMargins(kFocusMargin, 0, 0, 0);
  label_ = new CompanionTextLabel({}, CompanionTextStyle::body, CompanionThemeColor::primaryText, 0,
                                  CompanionTextLabel::Lines::elideRight);
  row->addWidget(label_, 1, Qt::AlignVCenter);
  // The buttons are for the pointer; the keyboard and screen readers step
  // the stepper itself.
  minus_ = new QToolButton;
  minus_->setText(QString::fromUtf8("\u2212"));
  plus_ = new QToolButton;
  plus_->setText(QStringLiteral("+"));
  for (QToolButton* button : {minus_, plus_}) button->setFocusPolicy(Qt::NoFocus);
  row->addWidget(minus_, 0, Qt::AlignVCenter);
  row->addWidget(plus_, 0, Qt::AlignVCenter);
  connect(minus_, &QToolButton::clicked, this, [this] { stepBy(-1); });
  connect(plus_, &QToolButton::clicked, this, [this] { stepBy(1); });
}

void SettingsStepper::stepBy(int steps) {
  std::int64_t value = value_;
  // At most one of the loops runs: 3 calls incremented() three times, -2 calls decremented()
  // twice. Stepping singly leaves each next value to the rule, which need not use even distances.
  for (int i = 0; i < steps; ++i) value = rule_.incremented(value);
  for (int i = 0; i > steps; --i) value = rule_.decremented(value);
  update(value);
  // Runs on every call, even when the value stayed as it was. onChange_ must not be empty: calling
  // an empty std::function throws.
  onChange_(value_);
}

void SettingsStepper::update(std::int64_t value) {
  // Compared before value_ is overwritten. The label is checked apart from this, as value_ starts
  // at 0: a first update(0) is no change, yet still has to set the text.
  const bool changed = value != value_;
  value_ = value;
  const QString text = QString::fromStdString(rule_.label(value));
  if (label_->text() != text) {
    label_->setText(text);
    setAccessibleName(text);  // announced as a name change
  }
  minus_->setEnabled(rule_.canDecrement(value));
  plus_->setEnabled(rule_.canIncrement(value));
  if (changed) {
    QAccessibleValueChangeEvent event(this, QVariant::fromValue(value_));
    QAccessible::updateAccessibility(&event);
  }
}

void SettingsStepper::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Right:
    case Qt::Key_Plus:
      stepBy(1);
      return;
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Minus:
      stepBy(-1);
      return;
    default:
      // Keys not handled here are left to the base class, which lets them pass on to the parent,
      // so a dialog still gets its Escape.
      QWidget::keyPressEvent(event);
  }
}

void SettingsStepper::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The class name is needed: update(std::int64_t) of this class hides the base's repaint call.
  QWidget::update();
}

void SettingsStepper::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  QWidget::update();
}

void SettingsStepper::paintEvent(QPaintEvent*) {
  if (!hasFocus()) return;
  QStylePainter painter(this);
  QStyleOptionFocusRect frame;
  frame.initFrom(this);
  // The frame reaches 2 px past the label on both sides: a label at x = 2, 50 wide, gets a frame
  // at x = 0, 54 wide.
  frame.rect = label_->geometry().adjusted(-kFocusMargin, 0, kFocusMargin, 0);
  painter.drawPrimitive(QStyle::PE_FrameFocusRect, frame);
}

}  // namespace tandrel::ui
