/*
 * Checks that a device session stays responsive while something else is waiting. It keeps the
 * screen changing, starts a stream, then sends pings for a fixed time and gathers their answer
 * times and the arrival times of frames. The figures are printed for the log and then checked, and
 * the caller gets them back for checks of its own.
 */
#include "support/session_during_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "support/child_process.h"

namespace tandrel::testing {
namespace {

using base::Json;

constexpr double kPingPeriod = 0.05;
constexpr double kPingSeconds = 8;  // 160 pings

// Repaints the root window ten times a second, so the stream has frames to
// send; it ends with the object.
std::unique_ptr<ChildProcess> changingScreen(const std::string& display) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display, "/bin/sh", "-c",
                               "while :; do xsetroot -solid '#203040'; sleep 0.1; xsetroot -solid '#506070'; "
                               "sleep 0.1; done"},
      ChildProcess::Options{});
}

Json startStream(InteractiveDevice& session) {
  return session.exchange(untilCommand(
      "acknowledgement",
      Json{{"type", "startStream"},
           {"payload", {{"requestID", newRequestID()}, {"framesPerSecond", 30}, {"bitrate", 2'000'000}}}}));
}

SessionDuringWait pingDuringWait(InteractiveDevice& session) {
  SessionDuringWait seen;
  // The limit of 68 seconds leaves room for the 8 seconds of pings and the 30 given as "wait".
  seen.raw = session.exchange(Json{{"command", "every"},
                                   {"seconds", kPingPeriod},
                                   {"for", kPingSeconds},
                                   {"wait", 30},
                                   {"send", Json::array({Json{{"type", "ping"}}})}},
                              std::chrono::seconds(static_cast<int>(kPingSeconds) + 60));
  // The lists stay empty, so the caller's minimum counts fail and print the raw answer.
  if (!seen.raw.is_object()) return seen;  // the device is gone
  for (const auto& answer : seen.raw.value("answers", Json::array())) {
    seen.pingMilliseconds.push_back(answer.value("ms", 0.0));
  }
  // pingPercentile() and the printed maximum both rely on this order.
  std::ranges::sort(seen.pingMilliseconds);
  seen.unanswered = seen.raw.value("unanswered", Json::array()).size();
  // Kept in the order reported, as longestFrameGapMilliseconds() compares neighbours.
  for (const auto& at : seen.raw.value("frames", Json::array())) seen.frameSeconds.push_back(at.get<double>());
  return seen;
}

}  // namespace

double SessionDuringWait::pingPercentile(int percent) const {
  if (pingMilliseconds.empty()) return 0;
  // With 160 pings, 50 gives index 80 and 99 gives 158; 100 would give 160, one past the end, and
  // is held to 159.
  return pingMilliseconds[std::min(pingMilliseconds.size() - 1, pingMilliseconds.size() * percent / 100)];
}

bool SessionDuringWait::framesArrivedInLast(double part, double seconds) const {
  // With a part of 0.5 and 8 seconds, a frame at 4 seconds or later is enough.
  return std::ranges::any_of(frameSeconds, [&](double at) { return at >= seconds * (1 - part); });
}

double SessionDuringWait::longestFrameGapMilliseconds() const {
  double longest = 0;
  for (std::size_t i = 1; i < frameSeconds.size(); ++i) {
    // Frames at 2.0 and 2.25 seconds make a gap of 250 ms. Silence before the first frame or after
    // the last is not counted, and fewer than two frames give 0.
    longest = std::max(longest, (frameSeconds[i] - frameSeconds[i - 1]) * 1000);
  }
  return longest;
}

SessionDuringWait expectAnsweredAndStreaming(InteractiveDevice& session, const std::string& display,
                                             const std::string& what) {
  // Held until the function returns, so the screen changes during the whole measurement.
  const auto screen = changingScreen(display);
  const Json streaming = startStream(session);
  // An answer that is not an object counts as an empty type, since value() would throw on it.
  EXPECT_EQ(streaming.is_object() ? streaming.value("type", "") : "", "acknowledgement") << streaming.dump();
  // An acknowledgement can itself carry an error, so its type alone does not show that the stream
  // started.
  EXPECT_FALSE(streaming.contains("payload") && streaming["payload"].contains("errorMessage")) << streaming.dump();
  const SessionDuringWait seen = pingDuringWait(session);
  std::cout << "[ keyring ] " << what << ": " << seen.pingMilliseconds.size() << " pings, p50 "
            << seen.pingPercentile(50) << " ms, p99 " << seen.pingPercentile(99) << " ms, max "
            << (seen.pingMilliseconds.empty() ? 0 : seen.pingMilliseconds.back()) << " ms, " << seen.unanswered
            << " unanswered; " << seen.frameSeconds.size() << " frames, longest gap "
            << seen.longestFrameGapMilliseconds() << " ms\n";
  EXPECT_EQ(seen.unanswered, 0u) << seen.raw.dump();
  // About 160 pings are due; asking for 100 leaves room for a slow machine.
  EXPECT_GE(seen.pingMilliseconds.size(), 100u) << seen.raw.dump();
  EXPECT_GE(seen.frameSeconds.size(), 10u) << "frames kept coming\n" << seen.raw.dump();
  // The count above could be met by an early burst, so this also asks for a frame in the second
  // half.
  EXPECT_TRUE(seen.framesArrivedInLast(0.5, kPingSeconds)) << "and still came at the end\n" << seen.raw.dump();
  return seen;
}

}  // namespace tandrel::testing
