// A click on the tray icon until the popup maps, for the built
// tandrel-companion and for a plain QMenu tray menu (QSystemTrayIcon's own
// context menu, what a tray app usually shows), both embedded in one trayer
// on one private Xvfb, clicked alternately through XTest in the same run;
// the time is from the press to the MapNotify this bench's X client reads.
// Prints p50 and p99 of both and their ratio, then the app's resident
// memory and threads before and after a storm of open/close cycles.
//
// Usage: bench_ui [openings] [cycles]   (defaults 200 and 200; needs root for
// the network namespace, Xvfb, trayer and dbus-daemon on PATH)

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/latency_percentiles.h"
#include "common/process_footprint.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui_rig/session_helpers.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPeerClass = "tandrel-bench-qmenu";
constexpr const char* kAppClass = "tandrel-companion";

// The peer: a tray icon whose context menu is a plain QMenu.
int runQMenuPeer(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(kPeerClass);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::darkGreen);
  QMenu menu;
  for (const char* item : {"New code", "Allow connections", "Settings\u2026", "Quit"}) menu.addAction(item);
  QSystemTrayIcon icon{QIcon(pixmap)};
  icon.setContextMenu(&menu);
  icon.show();
  return QApplication::exec();
}

double millisecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

using bench::Percentiles;
using bench::percentiles;

// The bench's own X client: finds the icons, clicks through XTest and reads
// the root's MapNotify and UnmapNotify.
class XClient {
 public:
  explicit XClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~XClient() { xcb_disconnect(connection_); }
  bool ok() const { return root_ != 0; }

  // The centre of the small embedded window of the program with this class,
  // in root coordinates.
  std::optional<std::pair<int, int>> iconOf(const std::string& className) { return findIcon(root_, className); }

  void click(int x, int y, std::uint8_t button) {
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_flush(connection_);
    std::this_thread::sleep_for(20ms);
    drain();
    pressedAt_ = Clock::now();
    xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
    xcb_flush(connection_);
  }

  // Milliseconds from the last press until a window taller than a tooltip
  // mapped; none within 5 s.
  std::optional<double> waitForPopupMapped() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const Clock::time_point seen = Clock::now();
        const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
        std::free(event);
        if (mapped && heightOf(window) > 40) {
          popup_ = window;
          return millisecondsBetween(pressedAt_, seen);
        }
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
    return std::nullopt;
  }

  bool waitForPopupUnmapped() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const bool gone = (event->response_type & 0x7f) == XCB_UNMAP_NOTIFY &&
                          reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == popup_;
        std::free(event);
        if (gone) return true;
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
    return false;
  }

 private:
  void drain() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
  }

  int heightOf(xcb_window_t window) {
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    const int height = geometry ? geometry->height : 0;
    std::free(geometry);
    return height;
  }

  std::string classOf(xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    std::string name;
    if (reply && xcb_get_property_value_length(reply) > 0)
      name = std::string(static_cast<const char*>(xcb_get_property_value(reply)));  // the instance name
    std::free(reply);
    return name;
  }

  std::optional<std::pair<int, int>> findIcon(xcb_window_t parent, const std::string& className) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr);
    if (!tree) return std::nullopt;
    std::optional<std::pair<int, int>> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      const xcb_window_t child = children[i];
      xcb_get_geometry_reply_t* geometry =
          xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, child), nullptr);
      xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, child), nullptr);
      const bool small = geometry && geometry->width <= 32 && geometry->height <= 32;
      const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      if (small && viewable && classOf(child) == className) {
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, child, root_, 0, 0), nullptr);
        // Embedded: inside trayer's panel along the top edge.
        if (at && at->dst_y < 24 && at->dst_x > 0) found = {{at->dst_x + geometry->width / 2, at->dst_y + geometry->height / 2}};
        std::free(at);
      }
      std::free(geometry);
      std::free(attributes);
      if (!found) found = findIcon(child, className);
    }
    std::free(tree);
    return found;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  xcb_window_t popup_ = 0;
  Clock::time_point pressedAt_;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_ui: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--qmenu-peer") == 0) return runQMenuPeer(argc, argv);
  const int openings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int cycles = argc > 2 ? std::max(0, std::atoi(argv[2])) : 200;
  if (::geteuid() != 0) return fail("needs root for a network namespace");
  for (const char* tool : {"Xvfb", "trayer", "dbus-daemon", "ip"})
    if (!testing::hasTool(tool)) return fail(std::string("needs ") + tool + " on PATH");

  testing::XvfbServer xvfb(testing::XvfbServer::Options{1280, 800, 24, {}});
  if (!xvfb.started()) return fail("no Xvfb: " + xvfb.failure());
  testing::PrivateDBus bus;
  if (!bus.ok()) return fail("no private session bus");
  testing::XEmbedTrayHost tray(xvfb.displayName(), bus.address());
  if (!tray.ready) return fail("trayer did not start");
  testing::TempDir temp;
  for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
    std::filesystem::create_directories(temp.path() / folder);
    std::filesystem::permissions(temp.path() / folder, std::filesystem::perms::owner_all);
  }
  // A namespace without a tailnet: the app's listener waits, nothing leaves.
  testing::NetnsLab lab("bench-ui");
  const std::string ns = lab.add("h");
  testing::ChildProcess app(
      {"ip", "netns", "exec", ns, "/usr/bin/env", "DISPLAY=" + xvfb.displayName(),
       "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
       "XDG_CONFIG_HOME=" + (temp.path() / "config").string(), "XDG_DATA_HOME=" + (temp.path() / "data").string(),
       "XDG_STATE_HOME=" + (temp.path() / "state").string(), "XDG_RUNTIME_DIR=" + (temp.path() / "run").string(),
       "TANDREL_SECRET_STORE_DIR=" + (temp.path() / "secrets").string(), "QT_SCALE_FACTOR=1", TANDREL_COMPANION},
      testing::ChildProcess::Options{false, (temp.path() / "app.log").string()});
  // The peer is this program again; RESOURCE_NAME gives its windows the
  // class the icon is found by.
  testing::ChildProcess peer({"/usr/bin/env", "DISPLAY=" + xvfb.displayName(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                              "QT_SCALE_FACTOR=1", std::string("RESOURCE_NAME=") + kPeerClass,
                              std::filesystem::read_symlink("/proc/self/exe").string(), "--qmenu-peer"},
                             testing::ChildProcess::Options{false, (temp.path() / "peer.log").string()});
  XClient x(xvfb.displayName());
  if (!x.ok()) return fail("cannot connect to Xvfb");
  std::optional<std::pair<int, int>> ours, plain;
  if (!waitFor([&] { return (ours = x.iconOf(kAppClass)) && (plain = x.iconOf(kPeerClass)); }))
    return fail("the icons were not embedded: " + testing::readFile(temp.path() / "app.log") +
                testing::readFile(temp.path() / "peer.log"));
  std::this_thread::sleep_for(1s);  // the panel settles

  // One opening: the click, the map, then a click on the empty root closes
  // it; the pause keeps the next click apart from the closing press.
  const auto open = [&](std::pair<int, int> icon, std::uint8_t button) -> std::optional<double> {
    x.click(icon.first, icon.second, button);
    const std::optional<double> ms = x.waitForPopupMapped();
    if (!ms) return std::nullopt;
    x.click(640, 700, 1);
    if (!x.waitForPopupUnmapped()) return std::nullopt;
    std::this_thread::sleep_for(350ms);
    return ms;
  };
  std::vector<double> ourTimes, plainTimes;
  for (int i = 0; i < openings + 2; ++i) {
    const auto a = open(*ours, 1);
    const auto b = open(*plain, 3);
    if (!a || !b) return fail(std::string("no popup mapped for ") + (a ? "the QMenu" : "our icon"));
    if (i < 2) continue;  // warm-up
    ourTimes.push_back(*a);
    plainTimes.push_back(*b);
  }
  const Percentiles o = percentiles(ourTimes), p = percentiles(plainTimes);
  std::printf("tray click to popup mapped over %d openings\n", openings);
  std::printf("  tandrel-companion  p50 %7.2f ms  p99 %7.2f ms\n", o.p50Ms, o.p99Ms);
  std::printf("  plain QMenu        p50 %7.2f ms  p99 %7.2f ms\n", p.p50Ms, p.p99Ms);
  std::printf("  ratio (ours/QMenu) p50 %7.2f     p99 %7.2f     (target 1.10 each)\n", o.p50Ms / p.p50Ms,
              o.p99Ms / p.p99Ms);

  const bench::ProcessFootprint before = bench::processFootprint(app.pid());
  for (int i = 0; i < cycles; ++i) {
    if (!open(*ours, 1)) return fail("no popup mapped during the storm");
  }
  std::this_thread::sleep_for(2s);
  const bench::ProcessFootprint after = bench::processFootprint(app.pid());
  std::printf("after %d open/close cycles: rss %lld -> %lld KiB, threads %d -> %d\n", cycles, before.rssKiB,
              after.rssKiB, before.threads, after.threads);
  return 0;
}
