/*
 * Runs the gamma curtain against private X servers and checks that screens go black and come back
 * exactly as they were. The backend starts a keeper process, which saves the current ramps in a
 * state file, zeroes them and puts them back when the curtain ends. The tests read the ramps over
 * a connection of their own and compare them with a copy taken before the first blank, while they
 * kill the backend's process, the keeper or both sides' expectations about who cleans up. Further
 * tests cover where the state file may live, its text format, servers that cannot be blanked and a
 * screen added while the curtain is up.
 */
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/xcb_connection.h"
#include "platform/x11_gamma/crtc_gamma.h"
#include "platform/x11_gamma/gamma_curtain_backend.h"
#include "support/child_process.h"
#include "support/polling.h"
#include "support/scoped_environment.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::x11 {
namespace {

using runtime::CurtainBackend;
using tandrel::testing::eventually;
using namespace std::chrono_literals;

// For child processes whose output lines a test waits for before it goes on.
testing::ChildProcess::Options interactive() {
  testing::ChildProcess::Options options;
  options.interactive = true;
  return options;
}

// A private X server whose screen has a real ramp (Xvfb's first ramp means
// nothing until a gamma is set), with a root of a known colour.
class GammaCurtainTest : public ::testing::Test {
 protected:
  // The gamma must be set before original_ is read, since that copy is what every restore is
  // measured against. The three channels get different values, so a restore that mixed them up
  // would show. The state file sits in the fixture's own temporary folder, apart from those of
  // other tests.
  void SetUp() override {
    TANDREL_REQUIRE_XVFB(server_);
    TANDREL_REQUIRE_TOOL("xrandr");
    ASSERT_EQ(server_.run("xrandr --output screen --gamma 0.8:0.9:1.0"), 0);
    auto opened = XcbConnection::open(server_.displayName());
    ASSERT_TRUE(opened) << opened.error();
    connection_ = opened.value();
    original_ = ramps();
    ASSERT_FALSE(original_.empty()) << "Xvfb shows no CRTC with a gamma ramp";
    paths_ = {TANDREL_CURTAIN_KEEPER, server_.displayName(), (state_.path() / "curtain").string()};
  }

  // Asks the server afresh on each call. A failed read is recorded as a test failure and gives an
  // empty list, which can never equal original_ because SetUp insists that it is not empty.
  std::vector<CrtcGammaRamp> ramps() {
    auto read = readActiveCrtcGammaRamps(connection_->get(), connection_->root());
    EXPECT_TRUE(read) << read.error();
    return read ? read.value() : std::vector<CrtcGammaRamp>{};
  }
  // The check for an empty list is needed because all_of is true for an empty range, and a failed
  // read would then pass as black.
  bool allBlack() {
    const auto now = ramps();
    return !now.empty() && std::all_of(now.begin(), now.end(), [](const auto& ramp) { return ramp.isZero(); });
  }
  // Takes a screenshot of the root window and prints the colour at (10,10). The string stays empty
  // if the tools print nothing, so callers check for that before comparing.
  std::string rootPixel() {
    std::string pixel;
    server_.run("import -window root png:- | convert png:- -format '%[pixel:p{10,10}]' info:", &pixel);
    return pixel;
  }

  // Declared first so that it is destroyed last, after the connection to it has been released.
  testing::XvfbServer server_;
  testing::TempDir state_;
  std::shared_ptr<XcbConnection> connection_;
  std::vector<CrtcGammaRamp> original_;
  GammaCurtainPaths paths_;
};

TEST_F(GammaCurtainTest, BlanksTheRampsAndPutsBackTheSavedOnes) {
  auto backend = makeGammaCurtainBackend(paths_);
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Blanked>(backend->blank()));
  EXPECT_TRUE(allBlack());
  EXPECT_TRUE(std::filesystem::exists(paths_.stateFile)) << "saved ramps survive a crash on disk";
  // Blanking again while up changes nothing.
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Blanked>(backend->blank()));
  // Had the second blank saved the ramps again, it would have saved zeros, and the comparison
  // below would find black instead of the original. The ramps are read without polling: unblank
  // must return only once they are back.
  backend->unblank();
  EXPECT_EQ(ramps(), original_);
  EXPECT_FALSE(std::filesystem::exists(paths_.stateFile));
}

// The curtain changes the gamma ramps, which act on the way from framebuffer to screen. Screen
// captures must therefore still see the real picture while the monitor is dark.
TEST_F(GammaCurtainTest, LeavesTheFramebufferAsItIs) {
  TANDREL_REQUIRE_TOOL("import");
  ASSERT_EQ(server_.run("xsetroot -solid '#336699'"), 0);
  const std::string before = rootPixel();
  ASSERT_FALSE(before.empty());
  auto backend = makeGammaCurtainBackend(paths_);
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Blanked>(backend->blank()));
  EXPECT_EQ(rootPixel(), before);
  backend->unblank();
}

TEST_F(GammaCurtainTest, TheKeeperRestoresWhenTheCompanionIsKilled) {
  testing::ChildProcess holder({TANDREL_CURTAIN_HOLDER, paths_.keeperExecutable, paths_.displayName, paths_.stateFile},
                               interactive());
  ASSERT_TRUE(holder.waitForLine("blanked", 20s));
  EXPECT_TRUE(allBlack());
  // SIGKILL cannot be caught, so the holder gets no chance to clean up and the keeper has to
  // notice the death itself.
  kill(holder.pid(), SIGKILL);
  holder.waitForExit(20s);
  // Polled because the keeper works in its own process, with nothing to tell the test when it is
  // done. The file is polled separately, as its removal is a step of its own.
  EXPECT_TRUE(eventually([&] { return ramps() == original_; }, 20s));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(paths_.stateFile); }, 20s));
}

TEST_F(GammaCurtainTest, AStartRestoresWhatAKilledKeeperLeftBlack) {
  // The keeper is started directly, without a backend, so that the test knows its pid and no other
  // process reacts to its death.
  testing::ChildProcess keeper({paths_.keeperExecutable, "--display", paths_.displayName, "--state", paths_.stateFile},
                               interactive());
  // rfind with position 0 matches only at the start of the line, so this accepts "blanked "
  // followed by anything.
  ASSERT_TRUE(keeper.waitFor([](const std::string& line) { return line.rfind("blanked ", 0) == 0; }, 20s));
  kill(keeper.pid(), SIGKILL);
  // Waiting for the exit first makes sure that the black ramps and the state file checked next are
  // what the dead keeper left behind.
  keeper.waitForExit(20s);
  ASSERT_TRUE(allBlack()) << "nothing restores a keeper killed outright";
  ASSERT_TRUE(std::filesystem::exists(paths_.stateFile));
  // The state file is the only record of the old ramps at this point. It must be gone after the
  // restore, or a later start would apply it again.
  EXPECT_TRUE(restoreCurtainLeftovers(paths_));
  EXPECT_EQ(ramps(), original_);
  EXPECT_FALSE(std::filesystem::exists(paths_.stateFile));
}

// The pids of this process's children whose program is `executable`.
std::vector<pid_t> childrenRunning(const std::string& executable) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc are named by pid; entries that do not start with a digit are
    // something else.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The line reads "pid (name) state parent ...", and the name may itself hold spaces or
    // parentheses. Cutting at the last one is reliable: "412 (a) b) S 400" leaves "S 400". A
    // process that ended meanwhile gives an empty line and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    std::error_code error;
    // The error code form does not throw for processes that have just ended or whose link may not
    // be read; those are passed over.
    const auto program = std::filesystem::read_symlink(entry.path() / "exe", error);
    // The link in /proc holds a resolved path, so the wanted path is made canonical too. Only
    // direct children match, not grandchildren.
    if (parent == getpid() && !error && program == std::filesystem::canonical(executable)) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

TEST_F(GammaCurtainTest, AKeeperThatEndsIsReportedAndTheNextBlankStartsANewOne) {
  auto backend = makeGammaCurtainBackend(paths_);
  // Atomic because the handler may run on another thread while the test polls the count.
  std::atomic<int> ends{0};
  backend->setEndHandler([&] { ++ends; });
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Blanked>(backend->blank()));
  ASSERT_TRUE(allBlack());
  const auto keepers = childrenRunning(paths_.keeperExecutable);
  // Asserted before keepers[0] is used, and it shows that one blank starts exactly one keeper.
  ASSERT_EQ(keepers.size(), 1u);
  kill(keepers[0], SIGTERM);  // it restores and exits, as after losing its display
  EXPECT_TRUE(eventually([&] { return ends.load() == 1; }, 20s));
  EXPECT_TRUE(eventually([&] { return ramps() == original_; }, 20s));

  // Blanked again by a new keeper, not answered from the old one.
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Blanked>(backend->blank()));
  EXPECT_TRUE(allBlack());
  backend->unblank();
  EXPECT_EQ(ramps(), original_);
  // The count of 1 comes from the SIGTERM above. Ending the second keeper through unblank must not
  // reach the handler.
  EXPECT_EQ(ends.load(), 1) << "a curtain taken down on purpose is no end";
}

TEST_F(GammaCurtainTest, OneKeeperPerDisplay) {
  auto first = makeGammaCurtainBackend(paths_);
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Blanked>(first->blank()));
  auto second = makeGammaCurtainBackend(paths_);
  // Both backends share the display and the state file. The refusal must leave the first one's
  // saved ramps alone, which the final comparison with original_ confirms.
  const auto result = second->blank();
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Failed>(result));
  EXPECT_EQ(std::get<CurtainBackend::Failed>(result).description, "Another curtain keeper is running for this display.");
  first->unblank();
  EXPECT_EQ(ramps(), original_);
}

// Another user who can write the folder plants black ramps for the next
// start to apply, or a lock that would stop every curtain: the keeper reads
// only a regular file of our own, never through a link, and logs what it
// ignored. (The app keeps its files in a private folder, below; this is the
// keeper's own check.)
TEST_F(GammaCurtainTest, WhatAnotherUserPlantedIsIgnored) {
  // Root is needed to run the planting command as a different user.
  TANDREL_REQUIRE_ROOT();
  TANDREL_REQUIRE_TOOL("setpriv");
  struct Case {
    const char* name;
    // Placed between single quotes in a shell command below, so it must not contain one itself.
    const char* plant;  // run as uid 65534 in the shared folder
    const char* logged;
  };
  const Case cases[] = {
      {"black ramps", "cp ../black curtain && touch curtain.lock", "was not written by this user: ignored."},
      {"a link to black ramps", "cp ../black own && ln -s own curtain && ln -s own curtain.lock", "is a link: ignored."},
  };
  // Built from the real CRTCs, so the planted text is well formed and would turn the screen black
  // if it were applied.
  std::vector<CrtcGammaRamp> black;
  for (const auto& ramp : original_) black.push_back(zeroed(ramp));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir top;
    const auto shared = top.path() / "shared";
    std::filesystem::create_directory(shared);
    // Mode 0705: the other user can pass through and read ../black but cannot create anything at
    // this level, where the keeper's log goes.
    std::filesystem::permissions(top.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                 std::filesystem::perms::others_read);
    // Mode 1777, like a shared temporary folder: anyone may create files in it.
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // shell copies it.
    std::ofstream(top.path() / "black") << serializeGammaRamps(black);
    ASSERT_EQ(testing::runShell("cd '" + shared.string() + "' && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                "/bin/sh -c '" + c.plant + "'"),
              0);
    GammaCurtainPaths paths{paths_.keeperExecutable, paths_.displayName, (shared / "curtain").string()};

    const std::string log = (top.path() / "keeper.log").string();
    // This run only handles leftovers and then exits. Ignoring a planted file is not an error, so
    // the exit code is 0, and the log tells which rule rejected it.
    testing::ChildProcess restore({paths.keeperExecutable, "--display", paths.displayName, "--state", paths.stateFile,
                                   "--restore-only"},
                                  {false, log});
    EXPECT_EQ(restore.waitForExit(20s), 0);
    EXPECT_EQ(ramps(), original_);
    EXPECT_NE(testing::readFile(log).find(c.logged), std::string::npos) << testing::readFile(log);

    // The planted lock is still in place here, so a successful blank shows that it does not hold
    // up the curtain.
    auto backend = makeGammaCurtainBackend(paths);
    ASSERT_TRUE(std::holds_alternative<CurtainBackend::Blanked>(backend->blank()));
    backend->unblank();
    EXPECT_EQ(ramps(), original_);
  }
}

// The state and lock files live only in the user's runtime folder, and only
// when nobody else can write there; without one the curtain is unavailable.
TEST(GammaCurtainStateFile, LivesOnlyInAPrivateRuntimeFolder) {
  testing::TempDir top;
  const std::string ownRuntime = "/run/user/" + std::to_string(geteuid()) + "/";
  {
    testing::ScopedEnvironment unset("XDG_RUNTIME_DIR", nullptr);
    const std::string file = defaultCurtainStateFile(":1.0");
    // Either result is right, depending on whether this machine has a usable runtime folder for
    // the user. The display name becomes part of the file name with ':' and '.' replaced, so
    // ":1.0" gives "_1_0".
    EXPECT_TRUE(file.empty() || file == ownRuntime + "tandrel-companion-curtain-_1_0") << file;
  }
  struct Case {
    const char* name;
    std::filesystem::perms mode;
    bool othersOwnIt;
    bool usable;
  };
  using std::filesystem::perms;
  // Others may read the folder, as with 0755, but write access for the group or for everyone rules
  // it out, even with the sticky bit. Ownership counts separately: 0700 is no use if the folder
  // belongs to someone else.
  const Case cases[] = {
      {"ours, 0700", perms::owner_all, false, true},
      {"ours, 0755", perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
       false, true},
      {"writable by all and sticky (as tmp)", perms::all | perms::sticky_bit, false, false},
      {"writable by the group", perms::owner_all | perms::group_all, false, false},
      {"another user's", perms::owner_all, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a folder away, so other users skip this one case and still run the rest.
    if (c.othersOwnIt && !testing::isRoot()) continue;
    // The case name doubles as the folder name, so it must be unique and contain no slash.
    const auto folder = top.path() / c.name;
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, c.mode);
    if (c.othersOwnIt) {
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder.c_str());
    const std::string file = defaultCurtainStateFile(":1.0");
    EXPECT_EQ(file, c.usable ? (folder / "tandrel-companion-curtain-_1_0").string() : "");
  }
  // No state file: the curtain answers as unavailable, and there is nothing
  // to restore.
  auto backend = makeGammaCurtainBackend({TANDREL_CURTAIN_KEEPER, ":4095", ""});
  const auto result = backend->blank();
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Failed>(result));
  EXPECT_EQ(std::get<CurtainBackend::Failed>(result).description, "Unable to start Curtain Mode.");
  EXPECT_FALSE(restoreCurtainLeftovers({TANDREL_CURTAIN_KEEPER, ":4095", ""}));
}

// RandR is what gives access to the ramps. Without it the answer is a result of its own, not
// Failed, so callers can tell the two apart.
TEST(GammaCurtainBackend, AServerWithoutRandrHasNoPhysicalDisplay) {
  testing::XvfbServer::Options options;
  options.extraArguments = {"-extension", "RANDR"};
  testing::XvfbServer server(options);
  TANDREL_REQUIRE_XVFB(server);
  testing::TempDir state;
  auto backend = makeGammaCurtainBackend({TANDREL_CURTAIN_KEEPER, server.displayName(), (state.path() / "c").string()});
  EXPECT_TRUE(std::holds_alternative<CurtainBackend::NoPhysicalDisplay>(backend->blank()));
}

TEST(GammaCurtainBackend, NoDisplayIsAFailureWithItsReason) {
  testing::TempDir state;
  auto backend = makeGammaCurtainBackend({TANDREL_CURTAIN_KEEPER, ":4095", (state.path() / "c").string()});
  const auto result = backend->blank();
  ASSERT_TRUE(std::holds_alternative<CurtainBackend::Failed>(result));
  // The reason must name the display that could not be reached, unlike the general message for an
  // empty state path.
  EXPECT_NE(std::get<CurtainBackend::Failed>(result).description.find(":4095"), std::string::npos);
}

TEST(CrtcGammaText, RoundTripsAndRefusesDamage) {
  CrtcGammaRamp ramp{7, {0, 1, 0xFFFF}, {2, 3, 4}, {5, 6, 0x8000}};
  const std::string text = serializeGammaRamps({ramp, zeroed(ramp)});
  const auto parsed = parseGammaRamps(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], ramp);
  EXPECT_TRUE((*parsed)[1].isZero());
  // In turn: a channel with two of its three values, two channels missing, a value too large, a
  // CRTC that is no number, and a huge length with no values behind it. The third shows that
  // values are hexadecimal: 10000 would fit 16 bits as a decimal number but is 65536 in hex.
  for (const std::string& damaged : {std::string("crtc 7 3\n0 1\n2 3 4\n5 6 7\n"), std::string("crtc 7 3\n0 1 2\n"),
                                    std::string("crtc 7 3\n0 1 10000\n2 3 4\n5 6 7\n"), std::string("crtc x 3\n"),
                                    std::string("crtc 7 99999999\n")}) {
    EXPECT_FALSE(parseGammaRamps(damaged)) << damaged;
  }
}

}  // namespace
}  // namespace tandrel::platform::x11

namespace tandrel::platform::x11 {
namespace {

// Xorg's dummy driver has many outputs, so a screen can be connected while
// the curtain is up.
TEST(GammaCurtainHotplug, AScreenConnectedWhileTheCurtainIsUpGoesBlackToo) {
  TANDREL_REQUIRE_ROOT_FOR("Xorg with the dummy driver");
  TANDREL_REQUIRE_TOOL("xrandr");
  testing::TempDir work;
  auto server = testing::XvfbServer::xorgDummy(work.path().string());
  // An Xorg that cannot start says nothing about the curtain, so the test is skipped instead of
  // failing.
  if (!server.started()) GTEST_SKIP() << "Xorg with the dummy driver did not start: " << server.failure();
  ASSERT_EQ(server.run("xrandr --output DUMMY0 --mode 1920x1080 --gamma 0.8:0.9:1.0"), 0);
  auto opened = XcbConnection::open(server.displayName());
  ASSERT_TRUE(opened) << opened.error();
  const auto connection = opened.value();
  // Unlike the fixture's ramps(), a failed read is not reported, because reads are repeated while
  // the screen layout changes.
  const auto read = [&] {
    auto ramps = readActiveCrtcGammaRamps(connection->get(), connection->root());
    return ramps ? ramps.value() : std::vector<CrtcGammaRamp>{};
  };
  ASSERT_EQ(read().size(), 1u);

  auto backend = makeGammaCurtainBackend({TANDREL_CURTAIN_KEEPER, server.displayName(), (work.path() / "c").string()});
  ASSERT_TRUE(std::holds_alternative<runtime::CurtainBackend::Blanked>(backend->blank()));
  // The new screen comes up with a gamma of 0.7, so its ramp is not black until the keeper has
  // dealt with it.
  ASSERT_EQ(server.run("xrandr --addmode DUMMY1 1280x1024 && xrandr --output DUMMY1 --mode 1280x1024 "
                       "--right-of DUMMY0 --gamma 0.7:0.7:0.7"),
            0);
  std::vector<CrtcGammaRamp> withSecond;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Written out as a loop so that the last reading stays in withSecond for the checks below. The
  // size is tested first, which protects the two index accesses.
  while (std::chrono::steady_clock::now() < deadline) {
    withSecond = read();
    if (withSecond.size() == 2 && withSecond[0].isZero() && withSecond[1].isZero()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(withSecond.size(), 2u);
  EXPECT_TRUE(withSecond[0].isZero() && withSecond[1].isZero()) << "the new screen shows the session in the clear";
  backend->unblank();
  // No ramp of the second screen was saved by the test, so this checks that light returns, not the
  // exact values.
  for (const auto& ramp : read()) EXPECT_FALSE(ramp.isZero()) << "crtc " << ramp.crtc;
}

}  // namespace
}  // namespace tandrel::platform::x11
