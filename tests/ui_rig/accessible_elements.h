#pragma once

#include <QPoint>
#include <QRect>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

// One element a screen reader meets, read over AT-SPI by python3-pyatspi.
struct AccessibleElement {
  std::string role;  // AT-SPI role name: "push button", "label", "link", ...
  std::string name;
  std::string description;
  QRect extents;  // screen coordinates
  bool visible = false;
  bool showing = false;
  bool enabled = false;
  bool focusable = false;
  bool focused = false;
  bool checked = false;
  std::optional<double> value;  // where it offers a value (a slider, a spin box)
  std::string text;  // a text field's content
  int parent = -1;  // index of the nearest listed ancestor; -1 for a window
  QPoint centre() const { return extents.center(); }
};

// The application name tandrel-companion gives Qt: its AT-SPI application,
// its windows' WM_CLASS class and its tray item's Title.
inline constexpr const char* kCompanionApplicationName = "Tandrel Companion";

// The elements of the application `applicationName` (Qt's application
// name, by default the program's) on the AT-SPI bus of `busAddress`, waiting (bounded) until it has
// at least one element; none when it never appears.
std::vector<AccessibleElement> accessibleElements(const std::string& busAddress, const std::string& applicationName,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(15));
// The same with the invisible elements and everything they hold: what a
// screen reader can still reach by walking the tree.
std::vector<AccessibleElement> everyAccessibleElement(const std::string& busAddress,
                                                      const std::string& applicationName,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(15));

// The first element with this role and name.
std::optional<AccessibleElement> findAccessible(const std::vector<AccessibleElement>& elements,
                                                const std::string& role, const std::string& name);
// The element that holds the keyboard focus, when one does.
std::optional<AccessibleElement> focusedAccessible(const std::vector<AccessibleElement>& elements);
// One line per element ("role: name [description]", indented by depth), for
// failure messages.
std::string describeAccessible(const std::vector<AccessibleElement>& elements);

class ChildProcess;

// The elements of the next window of `applicationName` to show. Popups are
// no children of their application on AT-SPI, so they are read from the
// event of their showing: make the watch before the click that opens one.
class AccessiblePopupWatch {
 public:
  AccessiblePopupWatch(const std::string& busAddress, const std::string& applicationName,
                       std::chrono::seconds limit = std::chrono::seconds(15));
  ~AccessiblePopupWatch();
  AccessiblePopupWatch(const AccessiblePopupWatch&) = delete;
  AccessiblePopupWatch& operator=(const AccessiblePopupWatch&) = delete;

  // Whether the listener is registered (the click may follow).
  bool listening() const { return listening_; }
  // Waits for the window; none when no window showed within the limit.
  std::vector<AccessibleElement> elements();
  // The same window read once more (after elements()): where its rows are
  // now; none when it has gone.
  std::vector<AccessibleElement> elementsAgain();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::chrono::seconds limit_;
  bool listening_ = false;
  std::size_t read_ = 0;  // lines of output already answered
};

}  // namespace tandrel::testing

#define TANDREL_REQUIRE_PYATSPI()                                                                        \
  do {                                                                                                   \
    if (::tandrel::testing::runShell("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null") != 0)           \
      GTEST_SKIP() << "needs python3-pyatspi for /usr/bin/python3";                                      \
    if (!::tandrel::testing::hasTool("/usr/libexec/at-spi-bus-launcher"))                                \
      GTEST_SKIP() << "needs at-spi2-core (/usr/libexec/at-spi-bus-launcher)";                           \
  } while (0)
