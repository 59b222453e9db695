/*
 * Marks widgets with dynamic properties and turns those marks into accessibility objects for
 * screen readers. The public functions make sure one factory is registered with Qt, then set a
 * property; when Qt asks for a widget's interface, the factory reads the properties and picks the
 * matching class, or declines so that Qt goes on to its own choice. The properties are the only
 * state shared by the two sides, so a mark has to be in place before Qt first creates and keeps
 * the widget's interface.
 */
#include "ui/companion_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace tandrel::ui {
namespace {

constexpr const char* kHiddenProperty = "companionAccessibilityHidden";
constexpr const char* kRoleProperty = "companionAccessibilityRole";
constexpr const char* kValueProperty = "companionAccessibilityValue";
constexpr const char* kLayoutProperty = "companionAccessibilityLayout";

// No role, the invisible state and no children together: a reader walking down from the parent
// finds nothing to announce here or below.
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

// Another role; the name falls back to the widget's text.
class RoleAccessible final : public QAccessibleWidget {
 public:
  RoleAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}
  QString text(QAccessible::Text kind) const override {
    QString own = QAccessibleWidget::text(kind);
    // A label without an accessible name is thus still announced by its text; a widget with no
    // "text" property yields an empty name.
    if (kind == QAccessible::Name && own.isEmpty()) return widget()->property("text").toString();
    return own;
  }
  QStringList actionNames() const override {
    return role() == QAccessible::Link ? QStringList{pressAction()} : QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    // Invoked by name because the widget's type is unknown here; the widget needs a click() slot,
    // as QAbstractButton has.
    if (name == pressAction()) QMetaObject::invokeMethod(widget(), "click");
  }
};

// One element with a name and, when set, a value read as its
// description; its children stay unannounced.
class CombinedAccessible final : public QAccessibleWidget {
 public:
  explicit CombinedAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Description) {
      const QString value = widget()->property(kValueProperty).toString();
      // The property is read on each query, so a changed value needs no new interface. An empty
      // one falls back to the widget's own description.
      if (!value.isEmpty()) return value;
    }
    return QAccessibleWidget::text(kind);
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
};

// Named only by its own accessible name, never after its group box.
class LayoutAccessible final : public QAccessibleWidget {
 public:
  // The children are left as Qt lists them, so a switch inside the row stays reachable.
  explicit LayoutAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Client) {}
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return widget()->accessibleName();
    return QAccessibleWidget::text(kind);
  }
};

// The order decides when a widget carries several marks: hidden beats value, value beats layout,
// layout beats role. The value counts by its presence, so an empty string still selects the
// combined element.
QAccessibleInterface* companionAccessibleFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (widget->property(kHiddenProperty).toBool()) return new HiddenAccessible(widget);
  if (widget->property(kValueProperty).isValid()) return new CombinedAccessible(widget);
  if (widget->property(kLayoutProperty).toBool()) return new LayoutAccessible(widget);
  if (const QVariant role = widget->property(kRoleProperty); role.isValid())
    return new RoleAccessible(widget, static_cast<QAccessible::Role>(role.toInt()));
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
  widget.setProperty(kRoleProperty, static_cast<int>(QAccessible::Heading));
}

void markAsAccessibilityLink(QWidget& widget) {
  installFactoryOnce();
  widget.setProperty(kRoleProperty, static_cast<int>(QAccessible::Link));
}

void markAsAccessibilityGroup(QWidget& widget) {
  installFactoryOnce();
  widget.setProperty(kRoleProperty, static_cast<int>(QAccessible::Grouping));
}

void markAsAccessibilityBusyIndicator(QWidget& widget) {
  installFactoryOnce();
  // The hidden mark is tested first, so one set earlier on a decorative spinner would keep the
  // role from being reached.
  widget.setProperty(kHiddenProperty, false);
  widget.setProperty(kRoleProperty, static_cast<int>(QAccessible::ProgressBar));
}

void markAsAccessibilityImage(QWidget& widget) {
  installFactoryOnce();
  widget.setProperty(kRoleProperty, static_cast<int>(QAccessible::Graphic));
}

void markAsAccessibilityLayout(QWidget& widget) {
  installFactoryOnce();
  widget.setProperty(kLayoutProperty, true);
}

// A null QString still makes a valid property, which is enough to select the combined element
// without a description.
void combineForAccessibility(QWidget& widget) { setAccessibilityValue(widget, QString()); }

void setAccessibilityValue(QWidget& widget, const QString& value) {
  installFactoryOnce();
  // Read before the overwrite, to tell a first value from a change. Setting "Current" on an
  // unmarked widget sends no event, "Current" again sends none, and "Done" after it does; a value
  // set after combineForAccessibility also counts as a change.
  const QVariant before = widget.property(kValueProperty);
  widget.setProperty(kValueProperty, value);
  if (!before.isValid() || before.toString() == value) return;
  QAccessibleEvent event(&widget, QAccessible::DescriptionChanged);
  QAccessible::updateAccessibility(&event);
}

}  // namespace tandrel::ui
