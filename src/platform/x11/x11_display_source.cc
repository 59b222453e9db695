#include "platform/x11/x11_display_source.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/x11/edid_monitor_name.h"

namespace tandrel::platform::x11 {
namespace {

constexpr base::Logger kLog("display-source");

// A monitor made with `xrandr --setmonitor NAME geometry none` has no output
// to take an id from; it gets its name atom with the top bit set. XIDs never
// use the top three bits, so this cannot meet an output id.
constexpr std::uint32_t kOutputlessMonitorIDBit = 0x80000000u;

constexpr int kMonitorCompareIntervalMilliseconds = 1000;
// Thread names hold 15 characters.
constexpr const char* kWatcherThreadName = "tandrel-monitor";

template <typename Reply>
struct FreeDeleter {
  void operator()(Reply* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, FreeDeleter<Reply>>;

std::string trimmed(std::string text) {
  const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == 0; };
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isSpace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

struct Monitor {
  capture::CaptureDisplayDescriptor descriptor;
  capture::RootRectangle geometry;
  bool operator==(const Monitor&) const = default;
};

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  ReplyPointer<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name), nullptr));
  return reply ? reply->atom : XCB_NONE;
}

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
  ReplyPointer<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  return trimmed(std::string(xcb_get_atom_name_name(reply.get()),
                             static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))));
}

// An atom once it exists; atoms belong to the server, so every connection
// to it may use the one looked up on another.
class CachedAtom {
 public:
  explicit CachedAtom(const char* name) : name_(name) {}
  xcb_atom_t get(xcb_connection_t* c) {
    xcb_atom_t atom = atom_.load(std::memory_order_relaxed);
    if (atom == XCB_NONE) {
      atom = internAtom(c, name_);
      atom_.store(atom, std::memory_order_relaxed);
    }
    return atom;
  }

 private:
  const char* name_;
  std::atomic<xcb_atom_t> atom_{XCB_NONE};
};

// The EDID's monitor name, else the output's own name.
std::string outputName(xcb_connection_t* c, xcb_randr_output_t output, CachedAtom& edid) {
  if (const xcb_atom_t edidAtom = edid.get(c); edidAtom != XCB_NONE) {
    ReplyPointer<xcb_randr_get_output_property_reply_t> property(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 64, 0, 0), nullptr));
    if (property && property->format == 8) {
      const std::string name = edidMonitorName(
          {xcb_randr_get_output_property_data(property.get()),
           static_cast<std::size_t>(xcb_randr_get_output_property_data_length(property.get()))});
      if (!name.empty()) return name;
    }
  }
  ReplyPointer<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
  if (!info) return {};
  const auto* bytes = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
  return trimmed(std::string(bytes, static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get()))));
}

// One monitor as GetMonitors lists it, before any name is looked up.
struct MonitorLayout {
  xcb_atom_t name = XCB_NONE;
  bool primary = false;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<xcb_randr_output_t> outputs;
  bool operator==(const MonitorLayout&) const = default;
};

using Layout = base::Expected<std::vector<MonitorLayout>, std::string>;
using Monitors = base::Expected<std::vector<Monitor>, std::string>;

// One round trip.
Layout readLayout(const XcbConnection& connection) {
  xcb_connection_t* c = connection.get();
  if (connection.hasFailed()) return base::unexpected(std::string("The connection to the X server broke."));
  ReplyPointer<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), nullptr));
  if (!reply) return base::unexpected(std::string("The X server did not list its monitors."));
  std::vector<MonitorLayout> layout;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    layout.push_back({info->name, info->primary != 0, info->x, info->y, info->width, info->height,
                      {outputs, outputs + xcb_randr_monitor_info_outputs_length(info)}});
  }
  return layout;
}

// The monitors of `layout` with their names, which take round trips of
// their own.
Monitors describe(xcb_connection_t* c, const Layout& layout, CachedAtom& edid) {
  if (!layout) return base::unexpected(layout.error());
  std::vector<Monitor> monitors;
  for (const MonitorLayout& info : *layout) {
    Monitor monitor;
    if (!info.outputs.empty()) {
      monitor.descriptor.id = info.outputs.front();
      monitor.descriptor.name = outputName(c, info.outputs.front(), edid);
    } else {
      monitor.descriptor.id = kOutputlessMonitorIDBit | info.name;
    }
    if (monitor.descriptor.name.empty()) monitor.descriptor.name = atomName(c, info.name);
    if (monitor.descriptor.name.empty()) monitor.descriptor.name = "Display " + std::to_string(monitor.descriptor.id);
    monitor.descriptor.width = info.width;
    monitor.descriptor.height = info.height;
    monitor.geometry = capture::RootRectangle{info.x, info.y, info.width, info.height};
    monitors.push_back(std::move(monitor));
  }
  if (monitors.empty()) return monitors;

  // The server's primary, else its first monitor, leads and is the origin.
  const auto primary = std::find_if(layout->begin(), layout->end(), [](const MonitorLayout& m) { return m.primary; });
  const auto primaryIndex =
      primary == layout->end() ? std::ptrdiff_t{0} : std::distance(layout->begin(), primary);
  std::rotate(monitors.begin(), monitors.begin() + primaryIndex, monitors.begin() + primaryIndex + 1);
  const capture::RootRectangle origin = monitors.front().geometry;
  for (std::size_t index = 0; index < monitors.size(); ++index) {
    auto& descriptor = monitors[index].descriptor;
    descriptor.isMain = index == 0;
    descriptor.originX = static_cast<double>(monitors[index].geometry.x - origin.x);
    descriptor.originY = static_cast<double>(monitors[index].geometry.y - origin.y);
  }
  return monitors;
}

class X11DisplaySource final : public capture::DisplaySource {
 public:
  X11DisplaySource(std::shared_ptr<XcbConnection> connection, std::shared_ptr<XcbConnection> events,
                   int wakeFd)
      : connection_(std::move(connection)), events_(std::move(events)), wakeFd_(wakeFd) {
    // The first sample before the thread: a change made once the source
    // exists is a change to the watcher, however late its thread runs.
    replaceLastKnown(readLayout(*events_), true);
    thread_ = std::thread([this] { watchEvents(); });
  }
  X11DisplaySource(const X11DisplaySource&) = delete;
  X11DisplaySource& operator=(const X11DisplaySource&) = delete;
  ~X11DisplaySource() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
  }

  // DisplaySource interface.
  base::Expected<std::vector<capture::CaptureDisplayDescriptor>, std::string> displays() override {
    auto monitors = read(*connection_);
    if (!monitors) return base::unexpected(monitors.error());
    std::vector<capture::CaptureDisplayDescriptor> result;
    result.reserve(monitors->size());
    for (auto& monitor : *monitors) result.push_back(std::move(monitor.descriptor));
    return result;
  }

  std::optional<capture::RootRectangle> rootGeometry(std::uint32_t displayID) override {
    auto monitors = read(*connection_);
    if (!monitors) return std::nullopt;
    for (const auto& monitor : *monitors) {
      if (monitor.descriptor.id == displayID) return monitor.geometry;
    }
    return std::nullopt;
  }

  std::optional<capture::RootRectangle> focusedWindowFrame() override {
    xcb_connection_t* c = connection_->get();
    const xcb_window_t root = connection_->root();
    xcb_window_t window = activeWindow();
    if (window == XCB_NONE) {
      ReplyPointer<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      if (!focus) return std::nullopt;
      window = focus->focus;
    }
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root) return std::nullopt;
    const auto topLevel = topLevelWindow(window);
    if (!topLevel) return std::nullopt;
    ReplyPointer<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *topLevel), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    ReplyPointer<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, *topLevel), nullptr));
    if (!geometry) return std::nullopt;
    ReplyPointer<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, *topLevel, root, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    // The border belongs to the frame the user sees.
    const std::int64_t border = geometry->border_width;
    return capture::RootRectangle{origin->dst_x - border, origin->dst_y - border, geometry->width + 2 * border,
                                  geometry->height + 2 * border};
  }

  void setChangeHandler(ChangeHandler handler) override {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
  }

 private:
  // The window named by the window manager's _NET_ACTIVE_WINDOW, if any.
  xcb_window_t activeWindow() {
    xcb_connection_t* c = connection_->get();
    const xcb_atom_t atom = activeWindowAtom_.get(c);
    if (atom == XCB_NONE) return XCB_NONE;
    ReplyPointer<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, connection_->root(), atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return XCB_NONE;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  }

  // The child of the root that contains `window`: a reparenting window
  // manager's frame, or the window itself without one.
  std::optional<xcb_window_t> topLevelWindow(xcb_window_t window) {
    xcb_connection_t* c = connection_->get();
    const xcb_window_t root = connection_->root();
    for (int depth = 0; depth < 64; ++depth) {
      ReplyPointer<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
      if (!tree || tree->root != root) return std::nullopt;
      if (tree->parent == root) return window;
      if (tree->parent == XCB_NONE) return std::nullopt;
      window = tree->parent;
    }
    return std::nullopt;
  }

  // A reader may see a list the watcher never sampled (added and removed
  // between two comparisons); the watcher compares against what was last
  // read by anyone, so such a reader still hears that it changed back.
  // Like the watcher, a reader looks the names up again only when the
  // layout changed: input maps every pointer event through here.
  Monitors read(const XcbConnection& connection) {
    Layout layout = readLayout(connection);
    {
      std::lock_guard lock(lastKnownMutex_);
      if (layout && layout == lastLayout_) return lastKnown_;
    }
    Monitors monitors = describe(connection.get(), layout, edid_);
    std::lock_guard lock(lastKnownMutex_);
    lastLayout_ = std::move(layout);
    lastKnown_ = monitors;
    return monitors;
  }

  // True when `now` differs from the last list read by a reader or from
  // the watcher's own last sample: a reader that saw a new list first has
  // not told the handler. The names are looked up only when the layout
  // changed, or with `events` (a RandR event may also announce a new EDID).
  bool replaceLastKnown(Layout now, bool events) {
    {
      std::lock_guard lock(lastKnownMutex_);
      if (!events && now == lastLayout_ && lastKnown_ == sampled_) return false;
    }
    Monitors monitors = describe(events_->get(), now, edid_);
    std::lock_guard lock(lastKnownMutex_);
    lastLayout_ = std::move(now);
    const bool changed = monitors != lastKnown_ || monitors != sampled_;
    lastKnown_ = monitors;
    sampled_ = std::move(monitors);
    return changed;
  }

  // RandR events announce output and mode changes; monitors set with
  // `xrandr --setmonitor` send none, so the layout is also compared once a
  // second, in one round trip. Only a list that really changed is
  // announced.
  void watchEvents() {
    pthread_setname_np(pthread_self(), kWatcherThreadName);
    xcb_connection_t* c = events_->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      bool events = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        events = true;
        std::free(event);
      }
      if (xcb_connection_has_error(c) != 0) {
        kLog.error("The X connection for monitor changes broke; no further changes are reported.");
        return;
      }
      if (replaceLastKnown(readLayout(*events_), events)) announceChange();
      if (::poll(fds, 2, kMonitorCompareIntervalMilliseconds) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  // Called under the lock, so once setChangeHandler returns the old handler
  // neither runs nor will run.
  void announceChange() {
    std::lock_guard lock(handlerMutex_);
    if (handler_) handler_();
  }

  std::shared_ptr<XcbConnection> connection_;
  std::shared_ptr<XcbConnection> events_;
  int wakeFd_;
  CachedAtom edid_{"EDID"};
  CachedAtom activeWindowAtom_{"_NET_ACTIVE_WINDOW"};
  std::mutex lastKnownMutex_;
  Layout lastLayout_ = std::vector<MonitorLayout>{};  // what lastKnown_ was described from
  Monitors lastKnown_ = std::vector<Monitor>{};
  Monitors sampled_ = std::vector<Monitor>{};  // the watcher's last list
  std::mutex handlerMutex_;
  ChangeHandler handler_;
  std::thread thread_;
};

bool hasRandrMonitors(xcb_connection_t* c) {
  ReplyPointer<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

}  // namespace

std::unique_ptr<capture::DisplaySource> makeX11DisplaySource(std::shared_ptr<XcbConnection> connection) {
  if (!connection || connection->hasFailed()) return nullptr;
  if (!hasRandrMonitors(connection->get())) {
    kLog.error("The X server does not offer RandR 1.5 monitors.");
    return nullptr;
  }
  auto events = XcbConnection::open(connection->displayName());
  if (!events) {
    kLog.error("No connection for monitor changes: " + events.error());
    return nullptr;
  }
  xcb_connection_t* c = events.value()->get();
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0 || !hasRandrMonitors(c)) {
    kLog.error("The X server does not offer RandR 1.5 monitors.");
    return nullptr;
  }
  xcb_randr_select_input(c, events.value()->root(),
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
  xcb_flush(c);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) return nullptr;
  return std::make_unique<X11DisplaySource>(std::move(connection), std::move(events.value()), wakeFd);
}

}  // namespace tandrel::platform::x11
