#pragma once

#include <QRect>

#include <string>
#include <vector>

namespace tandrel::testing {

// One X window of tandrel-companion, as xwininfo's tree lists it.
struct XWindow {
  std::string id;  // "0x…"
  std::string name;
  QRect rect;  // in root coordinates
};

// Every window of tandrel-companion (its WM_CLASS) on `display`.
std::vector<XWindow> programWindows(const std::string& display);

// Whether the window `id` is mapped and all its ancestors are.
bool isViewable(const std::string& display, const std::string& id);

}  // namespace tandrel::testing
