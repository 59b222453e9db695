// The pairing QR window of the built tandrel-companion as a user meets it
// with a device already paired: "--pairing-qr" opens one floating window
// that stays above others, zbarimg reads the invitation's link off the
// screen, a second request reuses the window, only its expiry line moves,
// and "New code" in the tray popup closes it.

#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <QRect>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/pairing_qr_allowed_characters.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/paired_device_fixture.h"
#include "support/polling.h"
#include "support/private_companion_copy.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the companion in a network namespace of its own, against a private X server and session
// bus, and watches it from outside with X tools, the accessibility tree and screen captures. The
// fixture prepares folders, namespace and program copy, and startApp launches the program once the
// test has its window manager, tray and paired device in place. The test then goes through stages
// that build on one another: the window id, geometry, code and expiry line found early are the
// reference for the later ones. It ends by stopping the program and searching its log.
constexpr const char* kHost = "100.64.0.1";
constexpr std::uint16_t kPort = 59590;
constexpr const char* kTitle = "Pair your iPad or iPhone";
constexpr const char* kSocketName = "com.quillfen.tandrel.companion.control";

std::string tailnetPeer() { return (sourceDir() / "tests/e2e/tailnet_device_peer.py").string(); }

// Splits at any run of whitespace, so the id lists printed one per line come out as separate
// entries and empty output gives an empty vector.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string word; in >> word;) all.push_back(word);
  return all;
}

// A client window's place on the root window, when it is mapped.
std::optional<QRect> viewableGeometry(const std::string& display, const std::string& id) {
  std::string info;
  runShell("DISPLAY=" + display + " xwininfo -id " + id + " 2>/dev/null", &info);
  // A window that exists but is unmapped has another map state, and a vanished one prints nothing
  // to stdout; both give nullopt.
  if (info.find("IsViewable") == std::string::npos) return std::nullopt;
  std::smatch m;
  // [\s\S]* spans the lines between the fields, which a plain dot would not cross. The signs are
  // optional because a window may start left of or above the screen.
  const std::regex geometry(R"(Absolute upper-left X:\s+(-?\d+)[\s\S]*Absolute upper-left Y:\s+(-?\d+)[\s\S]*Width:\s+(\d+)[\s\S]*Height:\s+(\d+))");
  if (!std::regex_search(info, m, geometry)) return std::nullopt;
  return QRect(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
}

// The mapped windows titled exactly `title`.
std::vector<std::string> windowsNamed(const std::string& display, const std::string& title) {
  std::string ids;
  // xdotool takes the name as a regular expression that may match anywhere, so the anchors make it
  // exact. A title passed in must therefore hold no single quote or regex characters.
  runShell("DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null", &ids);
  return words(ids);
}

// Turns the decimal ids xdotool prints into the form xprop lists, for example 4194307 into
// 0x400003. An empty string makes stoul throw, so callers check that they have an id first.
std::string hexId(const std::string& decimal) {
  std::ostringstream out;
  out << "0x" << std::hex << std::stoul(decimal);
  return out.str();
}

// The smallest rectangle holding every pixel that differs between two
// images of one size; empty when none does.
QRect differingPixels(const QImage& a, const QImage& b) {
  // Starts as a null rectangle, which uniting ignores, so the first differing pixel sets the
  // bounds. Pixels (3,5) and (7,6) give x 3, y 5, width 5, height 2. The loops run over a's size,
  // so b must be at least as large.
  QRect bounds;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) bounds |= QRect(x, y, 1, 1);
  return bounds;
}

// Holds what has to outlive the separate stages. Members are destroyed in reverse order of
// declaration, so the folders in temp go last, after the servers and processes declared below it.
class PairingQRWindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    for (const char* tool : {"xdotool", "xwininfo", "xprop", "xmessage", "trayer", "openbox", "zbarimg", "import",
                             "jq", "dbus-daemon"}) {
      // GTEST_SKIP returns from SetUp at once, leaving lab empty. TearDown still runs then, and
      // resetting an empty pointer does nothing.
      if (!hasTool(tool)) GTEST_SKIP() << "needs " << tool;
    }
    TANDREL_REQUIRE_PYATSPI();
    TANDREL_REQUIRE_XVFB(xvfb);
    ASSERT_TRUE(bus.ok());
    lab = std::make_unique<NetnsLab>("pqr");
    ns = lab->add("h");
    // The program is reached at this address later on, and the same address must appear as host in
    // the link of the QR code.
    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {kHost})) << lab->failures();
    for (const char* folder : {"config", "data", "state", "run", "secrets", "home"}) {
      std::filesystem::create_directories(temp.path() / folder);
      // Replaces the mode with 0700. XDG_RUNTIME_DIR is required to be accessible to its owner
      // alone, and Qt complains about one that is not.
      std::filesystem::permissions(temp.path() / folder, std::filesystem::perms::owner_all);
    }
    executable = installPrivateCompanionCopy(TANDREL_COMPANION, temp.path() / "prefix");
  }
  void TearDown() override {
    // The processes end before the lab, since the program runs inside the namespace that the lab
    // set up.
    other.reset();
    app.reset();
    lab.reset();
  }

  std::string display() const { return xvfb.displayName(); }
  std::string log() const { return readFile(temp.path() / "app.log"); }
  // One line of assignments with two uses: startApp splits it into arguments for env, and
  // expectPairingQRShown puts it unquoted into a shell command. Both rely on the temporary path
  // having no spaces. Sharing it gives the second process the same runtime folder as the running
  // program.
  std::string folders() const {
    return "HOME=" + (temp.path() / "home").string() + " XDG_CONFIG_HOME=" + (temp.path() / "config").string() +
           " XDG_DATA_HOME=" + (temp.path() / "data").string() + " XDG_STATE_HOME=" +
           (temp.path() / "state").string() + " XDG_RUNTIME_DIR=" + (temp.path() / "run").string();
  }

  void startApp() {
    // ip netns exec and env each replace themselves with the command they run, so the child's pid
    // ends up being the program's own and the SIGTERM at the end of the test reaches it directly.
    std::vector<std::string> command{"ip", "netns", "exec", ns, "/usr/bin/env"};
    for (const auto& setting : words(folders())) command.push_back(setting);
    command.insert(command.end(), {"DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
                                   "TANDREL_SECRET_STORE_DIR=" + (temp.path() / "secrets").string(),
                                   "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1", executable.string()});
    app = std::make_unique<ChildProcess>(command, ChildProcess::Options{false, (temp.path() / "app.log").string()});
    ASSERT_TRUE(app->started());
    // The control socket appearing in the runtime folder is taken as the sign that the program is
    // up. It is a file, so it can be seen from outside the namespace.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(temp.path() / "run" / kSocketName); }, 20s)) << log();
  }

  // "--pairing-qr" from a shell, checked with jq: exit 0 and exactly
  // {"expiresInSeconds":N,"window":"shown"} with 0 < N <= 300.
  void expectPairingQRShown() {
    const auto out = temp.path() / "pairing-qr.json";
    // env -i leaves this process without DISPLAY or a bus address, so it has no screen to open a
    // window on; the one that appears must come from the program already running.
    const int status = runShell("env -i PATH=/usr/bin:/bin " + folders() + " " + executable.string() +
                                " --pairing-qr >" + out.string() + " 2>/dev/null");
    const std::string reply = readFile(out);
    ASSERT_EQ(status, 0) << reply << log();
    const auto filter = temp.path() / "shown.jq";
    // With -s jq gathers the output into an array, so length == 1 rejects a second JSON value as
    // well as empty output. keys is sorted, hence the alphabetical list. With -e a false result
    // becomes a non-zero exit status. Keeping the filter in a file avoids quoting it for the
    // shell.
    std::ofstream(filter) << "length == 1 and (.[0] | (keys == [\"expiresInSeconds\", \"window\"]) and "
                             ".window == \"shown\" and (.expiresInSeconds | type == \"number\" and . > 0 and . <= 300))";
    EXPECT_EQ(runShell("jq -e -s -f " + filter.string() + " " + out.string() + " >/dev/null"), 0) << reply;
  }

  // The one mapped QR window, waited for.
  std::string qrWindow() {
    std::vector<std::string> ids;
    // The lambda stores its latest search in ids, so after a timeout ids still holds the last
    // count. None or several windows then both return an empty string.
    eventually([&] { return (ids = windowsNamed(display(), kTitle)).size() == 1; }, 10s);
    return ids.size() == 1 ? ids.front() : std::string();
  }

  std::vector<AccessibleElement> elements() { return accessibleElements(bus.address(), kCompanionApplicationName); }

  TempDir temp;
  XvfbServer xvfb{XvfbServer::Options{1280, 800, 24, {}}};
  PrivateDBus bus;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::filesystem::path executable;
  std::unique_ptr<ChildProcess> app;
  // A member and not a local, so that TearDown ends this process even when a failed ASSERT leaves
  // the test early.
  std::unique_ptr<ChildProcess> other;
};

// The order matters: window manager, accessibility bus and tray are ready before the program
// starts, and the paired device is written to the secrets and config folders that startApp hands
// over. Most stages have their own scope for the trace, but they share one running program and one
// invitation until New code replaces it.
TEST_F(PairingQRWindowEndToEnd, OneFloatingWindowShowsTheInvitationUntilANewCode) {
  WindowManager openbox(display());
  ASSERT_TRUE(openbox.ready) << openbox.process->log();
  AccessibilityBus accessibility(display(), bus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  XEmbedTrayHost tray(display(), bus.address());
  ASSERT_TRUE(tray.ready) << tray.process->log();
  bool written = false;
  writePairedDeviceFixture(temp.path() / "secrets", temp.path() / "config/tandrel-companion/defaults.json",
                           "Studio iPad", written);
  ASSERT_TRUE(written);
  startApp();

  // The identity the device meets on the tailnet, read by the Python peer.
  std::string fingerprint;
  ASSERT_TRUE(eventually(
      [&] {
        std::string output;
        runShell("timeout 20 " + NetnsLab::exec(ns) + "/usr/bin/python3 " + tailnetPeer() + " " + kHost + " " +
                     std::to_string(kPort) + " --hello 2>/dev/null",
                 &output);
        // Takes the first line, or the whole output when there is no newline. Output that doesn't
        // parse or lacks the fingerprint counts as not ready, and the peer is run again until the
        // time is up.
        auto hello = base::parseJson(output.substr(0, output.find('\n')));
        if (!hello || !hello->contains("identityFingerprint")) return false;
        fingerprint = (*hello)["identityFingerprint"].get<std::string>();
        return true;
      },
      20s))
      << log();

  expectPairingQRShown();
  const std::string window = qrWindow();
  ASSERT_FALSE(window.empty()) << log();
  const auto geometry = viewableGeometry(display(), window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width(), 360);
  std::string state;
  runShell("DISPLAY=" + display() + " xprop -id " + window + " _NET_WM_STATE", &state);
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  // Closable only: the window asks for neither minimising nor maximising
  // (openbox keeps its minimise button whatever a window asks), and the
  // window manager offers no resizing.
  std::string actions;
  runShell("DISPLAY=" + display() + " xprop -id " + window + " _NET_WM_ALLOWED_ACTIONS _MOTIF_WM_HINTS", &actions);
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_RESIZE"}) {
    EXPECT_EQ(actions.find(action), std::string::npos) << action << " in " << actions;
  }
  std::smatch hints;
  ASSERT_TRUE(std::regex_search(actions, hints, std::regex(R"(_MOTIF_WM_HINTS\S* = (0x[0-9a-f]+), (0x[0-9a-f]+))")))
      << actions;
  // The hint starts with a flags word, so the second number is the functions mask. 0x38 keeps the
  // minimise, maximise and close bits: 0x24 gives 0x20 and passes, while 0x2c gives 0x28 and
  // fails.
  const unsigned long functions = std::stoul(hints[2], nullptr, 16);
  EXPECT_EQ(functions & 0x38, 0x20u) << "close, but neither minimise (0x8) nor maximise (0x10): " << actions;

  // What a screen reader meets, and the link the code encodes.
  const auto all = elements();
  std::optional<AccessibleElement> code, expiry;
  for (const auto& element : all) {
    // The code is recognised by its shape, six digits with single spaces between them, since its
    // value differs from run to run.
    if (std::regex_match(element.name, std::regex(R"(\d \d \d \d \d \d)"))) code = element;
    if (element.name.rfind("Expires in ", 0) == 0) expiry = element;
  }
  ASSERT_TRUE(code);
  ASSERT_TRUE(expiry);
  // Accepts 5:00 down to 4:00, so the window must be read within about a minute of the
  // invitation's start. The two escaped bytes are the UTF-8 middle dot.
  EXPECT_TRUE(std::regex_match(expiry->name, std::regex("Expires in [45]:\\d\\d \xC2\xB7 works once"))) << expiry->name;
  for (const char* text : {kTitle, "Scan this code with the camera on your iPad or iPhone, then open it in Tandrel.",
                           "Or enter this code in Tandrel", "Pairing QR code"}) {
    bool found = false;
    for (const auto& element : all) found = found || element.name == text;
    EXPECT_TRUE(found) << text;
  }
  std::string digits = code->name;
  // The link carries the code without the spaces shown on screen: 1 2 3 4 5 6 becomes 123456.
  std::erase(digits, ' ');
  const std::string link = std::string("tandrel://pair?host=") + kHost + "&port=" + std::to_string(kPort) +
                           "&code=" + digits;
  // Encoded with the program's own character set, so the fingerprint the peer read can be compared
  // with the end of the link as text.
  const std::string fp = "&fp=" + app::percentEncoded(fingerprint, app::pairingQRAllowedCharacters());
  // Cuts the window's first known place out of a full screen capture, so a window that has moved
  // or is covered fails as well as a wrong code. The start and end of the link are compared; the
  // name between them is left open.
  auto expectShowsTheInvitation = [&](const QImage& screen) {
    const auto decoded = decodeQRCode(screen.copy(*geometry));
    ASSERT_TRUE(decoded) << "no QR code in the window";
    EXPECT_EQ(decoded->rfind(link + "&name=", 0), 0u) << *decoded;
    EXPECT_TRUE(decoded->ends_with(fp)) << *decoded;
  };
  expectShowsTheInvitation(captureScreen(display()));

  {
    SCOPED_TRACE("stays above another window");
    // Centred on the QR window and larger than its 360 px width. With a centre at 640,400 the
    // geometry reads 600x600+340+100.
    other = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display(), "xmessage", "-geometry",
                                 "600x600+" + std::to_string(geometry->center().x() - 300) + "+" +
                                     std::to_string(geometry->center().y() - 300),
                                 "Another window"},
        ChildProcess::Options{false, (temp.path() / "xmessage.log").string()});
    std::vector<std::string> others;
    ASSERT_TRUE(eventually([&] { return !(others = windowsNamed(display(), "xmessage")).empty(); }, 10s));
    // Activating the other window asks the window manager to bring it forward, which puts staying
    // above to the test.
    runShell("DISPLAY=" + display() + " xdotool windowactivate --sync " + others.front() + " 2>/dev/null");
    std::this_thread::sleep_for(300ms);
    std::string stacking;
    runShell("DISPLAY=" + display() + " xprop -root _NET_CLIENT_LIST_STACKING", &stacking);
    const auto above = stacking.find(hexId(window));
    const auto below = stacking.find(hexId(others.front()));
    // Both ids must be present before they are compared, because npos is the largest value and a
    // missing QR window would otherwise count as higher.
    ASSERT_NE(above, std::string::npos) << stacking;
    ASSERT_NE(below, std::string::npos) << stacking;
    EXPECT_GT(above, below) << "later in the list is higher: " << stacking;
    expectShowsTheInvitation(captureScreen(display()));
    other.reset();
  }

  {
    SCOPED_TRACE("a second request");
    expectPairingQRShown();
    // Leaves time for a second window to show up, so that the comparison with the one known id
    // means something.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(windowsNamed(display(), kTitle), std::vector<std::string>{window});
    expectShowsTheInvitation(captureScreen(display()));
  }

  {
    SCOPED_TRACE("only the expiry line moves");
    const QImage first = captureScreen(display()).copy(*geometry);
    // Longer than one second, so the countdown changes at least once between the two captures.
    std::this_thread::sleep_for(1100ms);
    const QImage second = captureScreen(display()).copy(*geometry);
    const QRect changed = differingPixels(first, second);
    ASSERT_FALSE(changed.isEmpty()) << "the line counts down";
    // Moves the line's screen position into the coordinates of the cropped images and adds 2 px on
    // every side. A window at 460,150 with the line at 480,600 gives 20,450, widened to start at
    // 18,448. This needs the window to be where it was when the elements were read.
    const QRect line = expiry->extents.translated(-geometry->topLeft()).adjusted(-2, -2, 2, 2);
    EXPECT_TRUE(line.contains(changed)) << "changed " << changed.x() << "," << changed.y() << " " << changed.width()
                                        << "x" << changed.height() << " outside the line at " << line.x() << ","
                                        << line.y() << " " << line.width() << "x" << line.height();
  }

  {
    SCOPED_TRACE("New code in the tray popup");
    std::string ids;
    runShell("DISPLAY=" + display() + " xdotool search --onlyvisible --classname tandrel-companion 2>/dev/null", &ids);
    std::optional<QRect> icon;
    for (const auto& id : words(ids)) {
      const auto place = viewableGeometry(display(), id);
      // The program's windows share a class name, so the tray icon is told apart by being at most
      // 32 px each way and starting within the top 32 px of the screen.
      if (place && place->width() <= 32 && place->height() <= 32 && place->top() < 32) icon = place;
    }
    ASSERT_TRUE(icon) << "no tray icon among " << ids;
    ASSERT_TRUE(clickAt(display(), icon->center()));
    // Qt leaves popups out of the application's accessible tree, so the
    // button is found by its place: with one device and an open code it
    // sits at the right of the expiry line, 204 px under the popup's top.
    std::optional<QRect> popup;
    ASSERT_TRUE(eventually(
        [&] {
          std::string shown;
          runShell("DISPLAY=" + display() + " xdotool search --onlyvisible --classname tandrel-companion 2>/dev/null",
                   &shown);
          for (const auto& id : words(shown)) {
            const auto place = viewableGeometry(display(), id);
            // The width separates the popup from the QR window, which is 360 px wide.
            if (place && place->width() == 340 && place->height() > 200) popup = place;
          }
          return popup.has_value();
        },
        15s))
        << log();
    std::this_thread::sleep_for(300ms);  // settled
    // topRight() is the last pixel inside the popup. For one at 900,30 that is 1239,30, and the
    // click lands on 1171,234.
    ASSERT_TRUE(clickAt(display(), popup->topRight() + QPoint(-68, 204)));
    EXPECT_TRUE(eventually([&] { return windowsNamed(display(), kTitle).empty(); }, 10s)) << log();
  }
  {
    SCOPED_TRACE("the new code in a new window, closed by its close button");
    expectPairingQRShown();
    const std::string next = qrWindow();
    ASSERT_FALSE(next.empty()) << log();
    std::optional<AccessibleElement> nextCode;
    // The tree is read again, since the earlier snapshot still holds the replaced code.
    for (const auto& element : elements()) {
      if (std::regex_match(element.name, std::regex(R"(\d \d \d \d \d \d)"))) nextCode = element;
    }
    ASSERT_TRUE(nextCode);
    EXPECT_NE(nextCode->name, code->name) << "the invitation New code opened";
    const auto place = viewableGeometry(display(), next);
    ASSERT_TRUE(place);
    // openbox's close button, at the right end of the title bar; clicked
    // again if the press only closed the tray popup.
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
      // The geometry is that of the client area, so the title bar lies at negative offsets above
      // it. Each retry moves one pixel further left.
      ASSERT_TRUE(clickAt(display(), place->topRight() + QPoint(-10 - attempt, -11)));
      closed = eventually([&] { return windowsNamed(display(), kTitle).empty(); }, 3s);
    }
    ASSERT_TRUE(closed) << log();
    // Forgotten when it closed: the next request builds a window again.
    expectPairingQRShown();
    EXPECT_FALSE(qrWindow().empty()) << log();
  }

  // Asked to end with the tray popup and the model's windows about.
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  // A timeout becomes -1 and fails like a bad exit status. Zero means the program handled SIGTERM
  // and left normally, as a process killed by the signal would not.
  EXPECT_EQ(app->waitForExit(20s).value_or(-1), 0) << log();
  // Searched after the exit, because sanitizers may report as late as shutdown.
  EXPECT_EQ(log().find("runtime error"), std::string::npos) << log();
  EXPECT_EQ(log().find("ERROR: "), std::string::npos) << "no sanitizer report: " << log();
}

}  // namespace
}  // namespace tandrel::testing
