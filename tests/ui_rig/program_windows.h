#pragma once

#include <QImage>
#include <QRect>

#include <string>
#include <vector>

namespace tandrel::testing {

// One X window of a program, as xwininfo's tree lists it.
struct XWindow {
  std::string id;  // "0x…"
  std::string name;
  QRect rect;  // in root coordinates
};

// Every window on `display` whose WM_CLASS instance is `instance` (the
// program's name, by default tandrel-companion's).
std::vector<XWindow> programWindows(const std::string& display, const std::string& instance = "tandrel-companion");

// The `side`×`side` image among the icons window `id` publishes in
// _NET_WM_ICON (read with xprop), in ARGB32; null when it has none that size.
QImage publishedWindowIcon(const std::string& display, const std::string& id, int side);

// Whether the window `id` is mapped and all its ancestors are.
bool isViewable(const std::string& display, const std::string& id);

}  // namespace tandrel::testing
