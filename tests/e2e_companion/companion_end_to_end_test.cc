// The whole companion as a user meets it: the built tandrel-companion inside
// a network namespace with a tailscale0 TUN, on a private Xvfb, with a
// private session bus and dbusmock's logind on a private system bus. The
// independent Python device (tests/e2e/interactive_device_peer.py), one of
// two devices in its paired list, authenticates and uses every host service
// in turn; each step is checked by a real peer:
// xdotool and the test's own X client, xclip, ffmpeg and ffprobe,
// sha256sum, the X server's gamma ramps, a UDP socket in a second
// namespace. Then a second device and a newer session of the first one ask
// for the stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_gamma/crtc_gamma.h"
#include "support/child_process.h"
#include "support/companion_app_process.h"
#include "support/interactive_device.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/x11_event_log.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using base::Json;

// Bounds the waits for the wake packet receiver, the desktop's clipboard text and the returning
// gamma ramps, so a step that never happens fails its check rather than hanging the run.
constexpr seconds kLimit{20};
// SetUp puts this address on tailscale0, and both startApp's hello check and each Device connect
// to it, so the three have to agree.
constexpr const char* kHost = "100.64.0.1";
// Compared as a whole string with the companion's errorMessage, so a change of wording there has
// to be made here as well.
constexpr const char* kBusy = "The video stream is already in use by another iPad.";

std::string python() { return "/usr/bin/python3"; }
Json requestID() { return newRequestID(); }
// Builds a command for Device::exchange. Calls that ask for something pass the message to send;
// the lock state calls pass none and give the payload they expect instead, because the host sends
// that message unasked.
Json until(const std::string& type, std::optional<Json> message = std::nullopt,
           std::optional<Json> payload = std::nullopt) {
  return untilCommand(type, std::move(message), std::move(payload));
}
Json acknowledged(const std::string& type, const Json& payload) { return acknowledgedCommand(type, payload); }

// The tool prints the digest, then spaces and the file name; cutting at the first space leaves the
// digest alone, so files with different names can be compared.
std::string sha256sum(const std::filesystem::path& path) {
  std::string output;
  runShell("sha256sum '" + path.string() + "'", &output);
  return output.substr(0, output.find(' '));
}

// A fixed seed gives the same bytes on each run, and different seeds keep the uploaded and the
// offered file apart. The temporary stream is closed at the end of its statement, so the file is
// complete on disk before the caller hashes or sends it.
void writeRandomFile(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A paired device's session on the tailnet address.
class Device : public InteractiveDevice {
 public:
  // The pairing file decides which paired device this is: two objects built from the same file are
  // two sessions of one device, which the takeover step relies on.
  Device(const std::string& ns, const std::filesystem::path& pairing, const std::filesystem::path& log,
         bool lockState = false)
      : InteractiveDevice(ns, kHost, kDefaultPort, "-", pairing, log, lockState) {}
};

class CompanionEndToEndTest : public ::testing::Test {
 protected:
  // The order matters: the display and both buses exist before the app object, and the network
  // namespace has its address before anything listens on it. A skip or fatal failure here keeps
  // the test body from running, but TearDown still runs, with some members possibly null.
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    TANDREL_REQUIRE_DBUSMOCK();
    for (const char* tool : {"xdotool", "xclip", "xrandr", "setxkbmap", "ffmpeg", "ffprobe", "sha256sum"}) {
      if (!hasTool(tool)) GTEST_SKIP() << "needs " << tool;
    }
    xvfb = std::make_unique<XvfbServer>();
    TANDREL_REQUIRE_XVFB(*xvfb);
    // Xvfb's first ramp means nothing until a gamma is set.
    ASSERT_EQ(xvfb->run("setxkbmap us && xrandr --output screen --gamma 0.8:0.9:1.0"), 0);
    // The test reads the ramps over its own X connection, so the curtain is judged by the server's
    // state and not by what the companion reports.
    auto opened = platform::x11::XcbConnection::open(xvfb->displayName());
    ASSERT_TRUE(opened) << opened.error();
    x11 = opened.value();
    // Taken after the gamma change and before the app starts. Because 0.8:0.9:1.0 isn't a neutral
    // gamma, a curtain that merely reset the ramps to a default would not match this copy.
    originalRamps = ramps();
    // ramps() returns an empty list when reading fails; without this check, two failed reads would
    // later compare as equal.
    ASSERT_FALSE(originalRamps.empty());

    ASSERT_TRUE(systemBus.ok() && sessionBus.ok());
    // Runs on the system bus, so that bus must be up first. The session "c7" added below is the
    // one named in setLocked's object path and in the app's XDG_SESSION_ID; all three must match.
    logind = std::make_unique<DBusMockService>(systemBus, true, std::vector<std::string>{"--template", "logind"},
                                               "org.freedesktop.login1");
    ASSERT_TRUE(logind->ok());
    ASSERT_TRUE(addLogindSession(systemBus, "c7"));

    lab = std::make_unique<NetnsLab>("ec");
    ns = lab->add("h");
    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {kHost})) << lab->failures();
    // Creates the object without launching the app, which leaves the test time to add paired
    // devices before startApp.
    app = std::make_unique<CompanionAppProcess>(TANDREL_COMPANION, temp.path() / "app");
  }

  // The app goes before the lab because it runs inside the lab's namespace. Both may still be null
  // after a skipped SetUp, and resetting a null pointer does nothing.
  void TearDown() override {
    app.reset();
    lab.reset();
  }

  // Changes the hint on the mocked logind session and returns the shell command's exit code, 0 for
  // success.
  int setLocked(bool locked) {
    return runShell(logindCall(systemBus, "/org/freedesktop/login1/session/c7",
                               "org.freedesktop.login1.Session.SetLockedHint",
                               locked ? "true" : "false"));
  }

  // One entry for each active CRTC, read anew from the server on each call. A failed read gives an
  // empty list, which callers must not take for a valid state.
  std::vector<platform::x11::CrtcGammaRamp> ramps() {
    auto read = platform::x11::readActiveCrtcGammaRamps(x11->get(), x11->root());
    return read ? read.value() : std::vector<platform::x11::CrtcGammaRamp>{};
  }
  // all_of is true for an empty range, so the emptiness check keeps a failed read from passing as
  // a black screen.
  bool allBlack() {
    const auto now = ramps();
    return !now.empty() && std::ranges::all_of(now, [](const auto& ramp) { return ramp.isZero(); });
  }

  std::filesystem::path transfers() const { return app->transfersFolder(); }
  std::string log() const { return app->logText(); }

  // The app with every host service of this desktop (its curtain keeper
  // beside its private copy), listening on the tailnet address.
  bool startApp() {
    // The session ID ties the app to the mocked logind session whose lock state the test changes.
    const bool started = app->start({ns, xvfb->displayName(), sessionBus.address(), systemBus.address(),
                                     {"XDG_SESSION_ID=c7"}});
    // A started process may not be listening yet, so success also needs an answer to a hello on
    // the tailnet address. If the start failed, the hello isn't tried.
    return started && !app->waitForHello(ns, kHost).is_null();
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the processes
  // and connections below it, and the X connection closes before its server stops.
  TempDir temp;
  std::unique_ptr<XvfbServer> xvfb;
  std::shared_ptr<platform::x11::XcbConnection> x11;
  std::vector<platform::x11::CrtcGammaRamp> originalRamps;
  PrivateDBus systemBus;
  PrivateDBus sessionBus;
  std::unique_ptr<DBusMockService> logind;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::unique_ptr<CompanionAppProcess> app;
};

// The steps share one device session and one desktop, so their order counts: the stream is stopped
// before the input steps, the curtain is lifted before the lock step, and the last block needs a
// stream that nobody owns at its start.
TEST_F(CompanionEndToEndTest, ADeviceUsesEveryHostServiceAndTheStreamGoesToTheNewestSessionOfItsOwner) {
  X11EventLog client(xvfb->displayName());
  ASSERT_EQ(client.failure(), "");

  // A machine on the local subnet, behind a veth pair, with the test's socket
  // where the wake packet should arrive.
  const std::string lan = lab->add("l");
  // Creates both ends of the pair directly in their namespaces. With addresses in the same /24,
  // the host reaches the second machine without a route or gateway.
  ASSERT_TRUE(lab->run("ip link add veth-h netns " + ns + " type veth peer name veth-l netns " + lan));
  ASSERT_TRUE(lab->ip(ns, "addr add 10.203.0.1/24 dev veth-h") && lab->ip(ns, "link set veth-h up"));
  ASSERT_TRUE(lab->ip(lan, "addr add 10.203.0.2/24 dev veth-l") && lab->ip(lan, "link set veth-l up"));
  // The script binds before it prints "ready", so a packet sent after that line isn't lost. It
  // takes a single datagram, prints its bytes as lowercase hex with the sender's address, and
  // exits.
  ChildProcess receiver({"ip", "netns", "exec", lan, python(), "-c",
                         "import socket\n"
                         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('0.0.0.0',9));print('ready',flush=True)\n"
                         "data,source=s.recvfrom(2048);print(data.hex(),source[0],flush=True)"},
                        ChildProcess::Options{true, ""});
  ASSERT_TRUE(receiver.waitForLine("ready", kLimit));

  // Two devices in the paired list.
  const auto pairing = app->addPairedDevice("Studio iPad").pairingFile;
  // Both devices are added before startApp, so the paired list is complete when the app launches.
  const auto otherPairing = app->addPairedDevice("Kitchen iPhone").pairingFile;
  ASSERT_TRUE(startApp()) << log();
  // Without a tray host the app's window opens at launch and takes the
  // focus; the test's client takes it back, as a user would click into it.
  ASSERT_TRUE(app->waitForWindow(xvfb->displayName())) << log();
  // Typed keys go to the window with the focus; if the app's window kept it, the text step below
  // would see no key presses.
  client.raiseAndFocus();
  Device device(ns, pairing, temp.path() / "device.log", /*lockState=*/true);
  ASSERT_EQ(device.opened().value("ok", false), true) << device.opened().dump() << log();
  const auto& capabilities = device.opened()["capabilities"];
  // Each name has to appear somewhere in the list; further capabilities and their order don't
  // matter.
  for (const char* capability : {"accessibilityInput", "clipboard", "fileTransfer", "displayCatalog", "curtainMode"}) {
    EXPECT_TRUE(std::ranges::any_of(capabilities, [&](const Json& c) { return c == capability; }))
        << capability << " in " << capabilities.dump();
  }

  {
    SCOPED_TRACE("displays");
    std::string geometry;
    ASSERT_EQ(xvfb->run("xdotool getdisplaygeometry", &geometry), 0);
    const Json catalog = device.exchange(
        until("displayCatalog", Json{{"type", "displayCatalogRequest"}, {"payload", {{"requestID", requestID()}}}}));
    // Fatal, because the next line reads the first entry. The expected text for a 1920 by 1080
    // display is "1920 1080" and a newline, just as xdotool prints it.
    ASSERT_EQ(catalog["payload"]["displays"].size(), 1u) << catalog.dump();
    const auto& display = catalog["payload"]["displays"][0];
    EXPECT_EQ(std::to_string(display.value("width", 0)) + " " + std::to_string(display.value("height", 0)) + "\n",
              geometry)
        << catalog.dump();
  }

  // The frames written as Annex B decode with ffmpeg at the announced size.
  auto expectDecodable = [&](const Json& streamed, const std::filesystem::path& path) {
    // A fatal assertion inside a lambda leaves the lambda alone, so the test goes on with its next
    // statement after a failure here.
    ASSERT_TRUE(streamed.contains("acknowledgement")) << streamed.dump() << log();
    EXPECT_FALSE(streamed["acknowledgement"].contains("errorMessage")) << streamed.dump();
    // A decoder can't start in the middle of a group of pictures, so the recording has to open
    // with a key frame for the ffmpeg check below to succeed.
    EXPECT_EQ(streamed.value("keyFrameFirst", false), true) << streamed.dump();
    const auto& format = streamed["format"];
    // 1920x1080 scaled into the 1280x720 the device allows.
    EXPECT_EQ(format.value("width", 0), 1280);
    EXPECT_EQ(format.value("height", 0), 720);
    std::string output;
    // With "-v error" and stderr joined to the output, damaged frames show up as text. The output
    // is checked as well as the exit code, since ffmpeg can report decoding errors and still exit
    // with 0.
    EXPECT_EQ(runShell("ffmpeg -hide_banner -nostdin -v error -i '" + path.string() + "' -f null - 2>&1", &output), 0);
    EXPECT_EQ(output, "") << "ffmpeg decodes without an error";
    output.clear();
    EXPECT_EQ(runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=width,height,nb_read_frames -of csv=p=0 '" + path.string() + "'",
                       &output),
              0);
    // ffprobe decodes and counts the frames itself, so a recording of 8 frames must give
    // "1280,720,8", matching what the device announced and counted.
    EXPECT_EQ(output, std::to_string(format.value("width", 0)) + "," + std::to_string(format.value("height", 0)) +
                          "," + std::to_string(streamed.value("frames", 0)) + "\n");
  };
  const Json streamRequest = {{"framesPerSecond", 30},       {"bitrate", 4'000'000},
                              {"maximumWidth", 1280},        {"maximumHeight", 720},
                              {"prefersBinaryVideoFrames", true}};
  // Asks for the stream on the given session, has the device collect that many frames and writes
  // them under the test's folder. It doesn't stop the stream, so the session still owns it
  // afterwards.
  auto stream = [&](Device& on, const std::string& name, int frames) {
    return on.exchange({{"command", "stream"},
                        {"request", streamRequest},
                        {"frames", frames},
                        {"annexB", (temp.path() / name).string()}});
  };
  {
    SCOPED_TRACE("stream");
    expectDecodable(stream(device, "first.h264", 8), temp.path() / "first.h264");
    // The payload of stopStream is the bare request ID, not an object holding one as in the other
    // messages.
    const Json stopped = device.exchange(acknowledged("stopStream", requestID()));
    EXPECT_EQ(stopped.value("type", ""), "acknowledgement") << stopped.dump();
    EXPECT_FALSE(stopped["payload"].contains("errorMessage")) << stopped.dump();
  }

  {
    SCOPED_TRACE("pointer and text");
    const Json move = device.exchange(
        acknowledged("input", {{"requestID", requestID()}, {"kind", "pointerMove"}, {"x", 321.0}, {"y", 234.0}}));
    EXPECT_FALSE(move["payload"].contains("errorMessage")) << move.dump();
    std::string location;
    // The first two lines hold X and Y. The position is in desktop pixels, not in those of the
    // 1280x720 stream: scaled up by 1.5, 321 would have become about 481.
    ASSERT_EQ(xvfb->run("xdotool getmouselocation --shell | head -2", &location), 0);
    EXPECT_EQ(location, "X=321\nY=234\n");
    for (const bool down : {true, false}) {
      const Json click = device.exchange(acknowledged("input", {{"requestID", requestID()},
                                                                {"kind", "pointerButton"},
                                                                {"button", "left"},
                                                                {"isDown", down},
                                                                {"x", 321.0},
                                                                {"y", 234.0}}));
      EXPECT_FALSE(click["payload"].contains("errorMessage")) << click.dump();
    }
    const std::string text = "Gr\u00fc\u00dfe vom iPad";
    const Json typed =
        device.exchange(acknowledged("input", {{"requestID", requestID()}, {"kind", "text"}, {"text", text}}));
    EXPECT_FALSE(typed["payload"].contains("errorMessage")) << typed.dump();
    // Key presses are joined in order of arrival and compared with the whole text, so a lost,
    // doubled or swapped character fails. Releases are left out because they would repeat each
    // character.
    EXPECT_TRUE(client.waitUntil([&](const std::vector<XInputRecord>& records) {
      std::string seen;
      for (const auto& r : records) {
        if (r.kind == XInputRecord::Kind::keyPress) seen += r.text;
      }
      return seen == text;
    })) << client.typedText();
    const auto records = client.records();
    // The click was acknowledged before the text was sent, so once the text has arrived the
    // release is already recorded and needs no wait of its own. Detail 1 is the left button in X.
    EXPECT_TRUE(std::ranges::any_of(records, [](const XInputRecord& r) {
      return r.kind == XInputRecord::Kind::buttonRelease && r.detail == 1 && r.rootX == 321 && r.rootY == 234;
    }));
  }

  {
    SCOPED_TRACE("clipboard");
    // Mixes characters of three and four UTF-8 bytes, the last one beyond the 16-bit range, so a
    // conversion that handles just short characters would show up in the pasted text.
    const std::string fromDevice = "vom Tablet: \u6771\u4eac \U0001F642";
    const Json set = device.exchange(acknowledged("clipboardSet", {{"requestID", requestID()}, {"text", fromDevice}}));
    EXPECT_FALSE(set["payload"].contains("errorMessage")) << set.dump();
    std::string pasted;
    // Pasting needs the clipboard's owner to answer; the timeout turns a silent owner into a
    // failed exit code instead of a stuck test.
    EXPECT_EQ(xvfb->run("timeout 20 xclip -selection clipboard -o -t UTF8_STRING", &pasted), 0);
    EXPECT_EQ(pasted, fromDevice);

    const std::string fromDesktop = "vom Desktop \u00e9";
    const auto copied = temp.path() / "copied.txt";
    std::ofstream(copied) << fromDesktop;
    // An X selection lives as long as its owner. "-quiet" keeps xclip in the foreground, so this
    // object holds the process and the copied text stays available until the block ends.
    ChildProcess owner({"/usr/bin/env", "DISPLAY=" + xvfb->displayName(), "xclip", "-selection", "clipboard", "-i",
                        "-quiet", copied.string()},
                       ChildProcess::Options{});
    // The companion learns of the new owner from its X events.
    Json update;
    // An early request may still return the earlier text, so it is repeated with a fresh request
    // ID. The last answer is kept outside the lambda for the failure message.
    EXPECT_TRUE(eventually([&] {
      update = device.exchange(
          until("clipboardUpdate", Json{{"type", "clipboardGet"}, {"payload", {{"requestID", requestID()}}}}));
      return update["payload"].value("text", "") == fromDesktop;
    }, kLimit)) << update.dump();
  }

  {
    SCOPED_TRACE("files");
    const auto upload = temp.path() / "upload.bin";
    // 307207 bytes, an odd number, so with any even chunk size the transfer ends in a partial
    // chunk.
    writeRandomFile(upload, 300 * 1024 + 7, 1);
    const Json uploaded = device.exchange(
        {{"command", "upload"}, {"source", upload.string()}, {"relativePath", "from the iPad.bin"}});
    ASSERT_EQ(uploaded.value("ok", false), true) << uploaded.dump() << log();
    std::string folder = uploaded.value("transferID", "");
    // The receiving folder is named after the transfer ID in lower case. The character is taken as
    // unsigned because tolower is undefined for negative values other than EOF.
    std::ranges::transform(folder, folder.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto landed = transfers() / "Incoming" / folder / "from the iPad.bin";
    EXPECT_EQ(sha256sum(landed), sha256sum(upload));

    // The device names the file relative to the Shared folder, so the request below carries the
    // bare name without the folder.
    const auto offered = transfers() / "Shared" / "for the iPad.bin";
    std::filesystem::create_directories(offered.parent_path());
    writeRandomFile(offered, 200 * 1024 + 3, 2);
    const auto received = temp.path() / "downloaded.bin";
    const Json downloaded = device.exchange(
        {{"command", "download"}, {"relativePath", "for the iPad.bin"}, {"target", received.string()}});
    ASSERT_EQ(downloaded.value("ok", false), true) << downloaded.dump() << log();
    EXPECT_EQ(sha256sum(received), sha256sum(offered));
  }

  {
    SCOPED_TRACE("curtain");
    const Json on = device.exchange(acknowledged("curtain", {{"requestID", requestID()}, {"enabled", true}}));
    ASSERT_EQ(on.value("type", ""), "acknowledgement") << on.dump();
    EXPECT_FALSE(on["payload"].contains("errorMessage")) << on.dump();
    // Read once, without polling: the acknowledgement has to come after the screen is black, or a
    // device would take the desktop for hidden too early.
    EXPECT_TRUE(allBlack()) << "every ramp reads zero while the curtain is up";
    const Json off = device.exchange(acknowledged("curtain", {{"requestID", requestID()}, {"enabled", false}}));
    EXPECT_FALSE(off["payload"].contains("errorMessage")) << off.dump();
    // Unlike switching on, the restored ramps may arrive a little after the acknowledgement, so
    // this check polls.
    EXPECT_TRUE(eventually([&] { return ramps() == originalRamps; }, kLimit)) << "the saved ramps come back";
  }

  {
    SCOPED_TRACE("lock state");
    ASSERT_EQ(setLocked(true), 0);
    // The device sends nothing here and waits for the host's own message. Matching on isLocked
    // keeps a message about the opposite state from ending the wait.
    const Json locked = device.exchange(until("sessionLockState", std::nullopt, Json{{"isLocked", true}}));
    EXPECT_EQ(locked.value("type", ""), "sessionLockState") << locked.dump();
    ASSERT_EQ(setLocked(false), 0);
    const Json unlocked = device.exchange(until("sessionLockState", std::nullopt, Json{{"isLocked", false}}));
    EXPECT_EQ(unlocked.value("type", ""), "sessionLockState") << unlocked.dump();
  }

  {
    SCOPED_TRACE("wake relay");
    const std::string machine = base::Uuid::random().text();
    const Json target = {{"targetMachineID", machine}, {"macAddress", "52:54:00:AB:CD:EF"},
                         {"destinationIPv4Address", "10.203.0.2"}, {"port", 9}};
    const Json configured = device.exchange(
        acknowledged("configureWakeRelayAllowlist", {{"requestID", requestID()}, {"targets", Json::array({target})}}));
    EXPECT_FALSE(configured["payload"].contains("errorMessage")) << configured.dump();
    // Copied from the allowlisted target, so machine, MAC address, destination and port agree with
    // the entry; just the request ID is new.
    Json wake = target;
    wake["requestID"] = requestID();
    const Json response = device.exchange(until("wakeRelayResponse", Json{{"type", "wakeRelay"}, {"payload", wake}}));
    EXPECT_EQ(response["payload"].value("acceptedByRelaySocket", false), true) << response.dump();
    // A magic packet is 6 bytes of 0xff and then the MAC address 16 times: 6 + 16 * 6 = 102.
    EXPECT_EQ(response["payload"].value("byteCount", 0), 102) << response.dump();
    std::string packet = "ffffffffffff";
    for (int repetition = 0; repetition < 16; ++repetition) packet += "525400abcdef";
    EXPECT_TRUE(receiver.waitForLine(packet + " 10.203.0.1", kLimit));
  }

  {
    SCOPED_TRACE("the stream belongs to one device");
    // Left running on purpose, so the first device owns the stream while the others ask for it.
    // Without an owner the refusal below would prove nothing, hence the fatal checks.
    const Json first = stream(device, "again.h264", 2);
    ASSERT_TRUE(first.contains("acknowledgement")) << first.dump();
    ASSERT_FALSE(first["acknowledgement"].contains("errorMessage")) << first.dump();

    // Another device is refused while the stream is owned.
    Device other(ns, otherPairing, temp.path() / "other.log");
    ASSERT_EQ(other.opened().value("ok", false), true) << other.opened().dump();
    const Json refused = stream(other, "refused.h264", 1);
    // A refusal comes as an ordinary acknowledgement with an errorMessage, and the refused session
    // stays open to ask again later.
    EXPECT_EQ(refused["acknowledgement"].value("errorMessage", ""), kBusy) << refused.dump();

    // A newer session of the same device takes it over; the old one closes.
    Device newer(ns, pairing, temp.path() / "newer.log");
    ASSERT_EQ(newer.opened().value("ok", false), true) << newer.opened().dump();
    // The new session must get a complete recording of its own, starting with a key frame, not the
    // rest of the old session's stream.
    expectDecodable(stream(newer, "taken.h264", 8), temp.path() / "taken.h264");
    // Read until the end: "sessionAccepted" does not come twice.
    const Json closed = device.exchange(until("sessionAccepted"));
    // The awaited message never arrives, so the exchange ends when the host closes the connection,
    // and the result says so.
    EXPECT_EQ(closed.value("closed", false), true) << closed.dump();
    EXPECT_NE(log().find("Stream taken over by a newer session of the same iPad."), std::string::npos);

    // The other device is still refused.
    const Json stillRefused = stream(other, "refused-again.h264", 1);
    // Ownership follows the paired device and not the session: the takeover gave the stream to the
    // owner's newer session and left no gap for another device.
    EXPECT_EQ(stillRefused["acknowledgement"].value("errorMessage", ""), kBusy) << stillRefused.dump();
    other.close();
    newer.close();
  }
  device.close();
  // The exit code is checked while sessions have just closed, so stopping has to work right after
  // a stream was in use.
  EXPECT_EQ(app->stop(), 0) << log();
  // Compared once the app has stopped: it must leave the display with the gamma that was set
  // before it started.
  EXPECT_EQ(ramps(), originalRamps);
}

}  // namespace
}  // namespace tandrel::testing
