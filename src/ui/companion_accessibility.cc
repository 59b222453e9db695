#include "ui/companion_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace tandrel::ui {
namespace {

constexpr const char* kHiddenProperty = "companionAccessibilityHidden";
constexpr const char* kHeadingProperty = "companionAccessibilityHeading";

class HiddenAccessible final : public QAccessibleWidget {
 public:
  explicit HiddenAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    return state;
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

class HeadingAccessible final : public QAccessibleWidget {
 public:
  explicit HeadingAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Heading) {}
  QString text(QAccessible::Text kind) const override {
    QString own = QAccessibleWidget::text(kind);
    if (kind == QAccessible::Name && own.isEmpty()) return widget()->property("text").toString();
    return own;
  }
};

QAccessibleInterface* companionAccessibleFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (widget->property(kHiddenProperty).toBool()) return new HiddenAccessible(widget);
  if (widget->property(kHeadingProperty).toBool()) return new HeadingAccessible(widget);
  return nullptr;
}

void installFactoryOnce() {
  static const bool installed = [] {
    QAccessible::installFactory(companionAccessibleFactory);
    return true;
  }();
  (void)installed;
}

}  // namespace

void hideFromAccessibility(QWidget& widget) {
  installFactoryOnce();
  widget.setProperty(kHiddenProperty, true);
}

void markAsAccessibilityHeading(QWidget& widget) {
  installFactoryOnce();
  widget.setProperty(kHeadingProperty, true);
}

}  // namespace tandrel::ui
