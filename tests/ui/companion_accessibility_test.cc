#include <QAccessible>
#include <QGroupBox>
#include <QLabel>

#include "support/xvfb_server.h"
#include "ui/companion_accessibility.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using CompanionAccessibilityTest = UiTest;

// What reaches AT-SPI of a label is its name and description: a step's state
// set as a value must land in the description, the name kept.
TEST_F(CompanionAccessibilityTest, AStepsStateIsItsDescriptionBesideItsName) {
  QLabel step;
  ui::setAccessibilityValue(step, QStringLiteral("Not started"));
  step.setAccessibleName(QStringLiteral("Step 2 of 3"));
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&step);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::StaticText);
  EXPECT_EQ(read->text(QAccessible::Name), "Step 2 of 3");
  EXPECT_EQ(read->text(QAccessible::Description), "Not started");
  EXPECT_EQ(read->childCount(), 0);
  ui::setAccessibilityValue(step, QStringLiteral("Current"));
  EXPECT_EQ(read->text(QAccessible::Description), "Current");
  EXPECT_EQ(read->text(QAccessible::Name), "Step 2 of 3");
}

TEST_F(CompanionAccessibilityTest, ALayoutRowIsNamedOnlyByItsOwnName) {
  QGroupBox section(QStringLiteral("Startup"));
  auto* row = new QWidget(&section);
  ui::markAsAccessibilityLayout(*row);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name), "");
  auto* plain = new QWidget(&section);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(plain)->text(QAccessible::Name), "Startup")
      << "Qt's own naming, which the layout row avoids";
}

}  // namespace
}  // namespace tandrel::testing
