#include <QAccessible>
#include <QGroupBox>
#include <QLabel>

#include <algorithm>

#include <vector>

#include "support/xvfb_server.h"
#include "ui/companion_accessibility.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

std::vector<QAccessible::Event> seen;

void record(QAccessibleEvent* event) { seen.push_back(event->type()); }

class CompanionAccessibilityTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    seen.clear();
    QAccessible::installUpdateHandler(record);
  }
  void TearDown() override {
    QAccessible::installUpdateHandler(nullptr);
    UiTest::TearDown();
  }
  std::size_t descriptionChanges() const {
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), QAccessible::DescriptionChanged));
  }
};

TEST_F(CompanionAccessibilityTest, AStepsStateIsItsDescriptionAndItsChangeIsAnnounced) {
  QLabel step;
  step.setAccessibleName(QStringLiteral("Step 2 of 3"));
  ui::setAccessibilityValue(step, QStringLiteral("Not started"));
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&step);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->text(QAccessible::Name), "Step 2 of 3");
  EXPECT_EQ(read->text(QAccessible::Description), "Not started");
  EXPECT_EQ(read->childCount(), 0);
  EXPECT_EQ(descriptionChanges(), 0u) << "the first value is no change";

  ui::setAccessibilityValue(step, QStringLiteral("Current"));
  EXPECT_EQ(read->text(QAccessible::Description), "Current");
  EXPECT_EQ(read->text(QAccessible::Name), "Step 2 of 3");
  EXPECT_EQ(descriptionChanges(), 1u);
  ui::setAccessibilityValue(step, QStringLiteral("Current"));
  EXPECT_EQ(descriptionChanges(), 1u) << "the same value again is no change";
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
