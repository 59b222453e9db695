/*
 * Puts x11vnc under a timed load from several RFB clients and measures its process before they
 * connect and after they have gone. One thread per client works against a common start time, and a
 * shared flag lets a failed call on one connection stop them all. The clients live in an inner
 * block, so they are destroyed before the second measurement.
 */
#include "storm/vnc_storm.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "storm/rfb_client.h"
#include "support/child_process.h"

namespace tandrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

base::Expected<VncStormResult, std::string> runVncStorm(const std::string& ns, const std::string& display,
                                                        int seconds, std::size_t keysEach, std::size_t cutTextsEach,
                                                        const std::filesystem::path& log) {
  auto started = startX11vnc(ns, display, log);
  if (!started) return base::unexpected(started.error());
  testing::ChildProcess& vnc = **started;
  std::this_thread::sleep_for(3s);
  VncStormResult result;
  result.before = processFootprint(vnc.pid());
  {
    std::string error;
    std::vector<std::unique_ptr<RfbClient>> clients;
    // Runs to kTypists inclusive: client 0 is the viewer and 1 to kTypists type.
    for (int index = 0; index <= kTypists; ++index) {
      auto client = RfbClient::connect(ns, kVncPort, &error);
      if (!client) return base::unexpected(error);
      clients.push_back(std::move(client));
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> keys{0}, texts{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&, viewer = clients[0].get()] {
      if (!viewer->takeUpdates()) failed = true;
      for (std::size_t move = 0; Clock::now() < end && !failed; ++move) {
        const auto [x, y] = stormPointerPosition(move);
        if (!viewer->pointer(x, y)) failed = true;
        // Sleeping until a multiple of the interval from the start keeps delays from adding up:
        // move 0 waits for 66 ms, move 1 for 132 ms.
        std::this_thread::sleep_until(start + (move + 1) * kPointerMoveInterval);
      }
    });
    // 60 seconds and 300 keys give a gap of 200 ms; the floor of 1 avoids dividing by zero when no
    // keys are asked for.
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds) /
                                                                 std::max<std::size_t>(1, keysEach));
    // With 300 keys and 15 texts, a text follows every 20th key. With no texts this comes to 300,
    // and the limit of zero below then keeps any from being sent.
    const std::size_t keysPerText = std::max<std::size_t>(1, keysEach / std::max<std::size_t>(1, cutTextsEach));
    for (int index = 1; index <= kTypists; ++index) {
      threads.emplace_back([&, index, typist = clients[static_cast<std::size_t>(index)].get()] {
        for (std::size_t key = 0; key < keysEach && Clock::now() < end && !failed; ++key) {
          const std::uint32_t keysym = 'a' + key % 26;
          if (!typist->key(keysym, true) || !typist->key(keysym, false)) failed = true;
          ++keys;
          // The counter is shared, so the limit applies to the typists' total, not to each one.
          if ((key + 1) % keysPerText == 0 && texts < cutTextsEach * kTypists) {
            if (!typist->cutText(stormClipboardText("client " + std::to_string(index), key))) failed = true;
            ++texts;
          }
          std::this_thread::sleep_until(start + (key + 1) * gap);
        }
      });
    }
    // The threads use this block's locals by reference, so they must be joined before any return
    // from it.
    for (auto& thread : threads) thread.join();
    if (failed) return base::unexpected("x11vnc closed a connection during the storm");
    result.counts = {clients[0]->updates(), 0, keys.load(), texts.load()};
  }
  std::this_thread::sleep_for(3s);
  result.after = processFootprint(vnc.pid());
  vnc.terminate();
  return result;
}

}  // namespace tandrel::bench
