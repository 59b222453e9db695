#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_clipboard/selection_source.h"

namespace tandrel::platform::x11 {

// A selection read over an X connection of its own (ICCCM conversions into
// a fresh window per transfer, INCR for large values). XFixes, where the
// server has it, reports each change of the selection's holder, so a
// holder that takes the selection again counts as a new one. Use it from
// one thread at a time.
class XcbSelectionSource final : public SelectionSource {
 public:
  // How long a holder may send nothing before it is given up.
  static constexpr std::chrono::milliseconds kSilenceLimit{1000};

  // Opens `displayName` (empty: $DISPLAY) for the selection of that name.
  static base::Expected<std::unique_ptr<XcbSelectionSource>, std::string> open(const std::string& displayName,
                                                                               const std::string& selection);
  ~XcbSelectionSource() override;

  std::optional<Owner> owner() override;
  Targets targets() override;
  Transfer transfer(const std::string& target, std::size_t limit) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Conversion;

  explicit XcbSelectionSource(std::shared_ptr<XcbConnection> connection);
  bool setUp(const std::string& selection);
  std::uint32_t atom(const std::string& name);
  std::string atomName(std::uint32_t atom);
  // The value as `target` (an atom), or why there is none.
  Transfer convert(std::uint32_t target, std::size_t limit);
  Transfer readIncrementally(std::uint32_t window, std::size_t limit);
  // Waits for an event that `wanted` accepts until `deadline`, counting the
  // selection's changes on the way; null when none came.
  template <class Wanted>
  auto awaitEvent(Wanted wanted, Clock::time_point deadline);
  // Counts the selection's changes among the events read.
  void note(std::uint8_t eventType);

  std::shared_ptr<XcbConnection> connection_;
  std::uint32_t selection_ = 0;
  std::uint32_t property_ = 0;
  std::uint32_t incr_ = 0;
  std::uint32_t targets_ = 0;
  std::uint32_t watcher_ = 0;
  std::uint8_t fixesFirstEvent_ = 0;
  bool hasFixes_ = false;
  std::uint64_t changes_ = 0;
  std::map<std::string, std::uint32_t> atoms_;
  std::map<std::uint32_t, std::string> names_;
};

}  // namespace tandrel::platform::x11
