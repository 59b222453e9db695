#pragma once

#include <string>

namespace tandrel::ui {

enum class CompanionStatusTone { success, warning, off, progress };

namespace CompanionStatusLinePolicy {

// The one-line summary of the whole service state shown under the app title.
class Status {
 public:
  enum class Kind {
    streamingTest,
    streaming,
    off,
    tailscaleNotConnected,
    needsAttention,
    preparingStream,
    setupRequired,
    starting,
    readyWaitingForDevice,
    readyConnected,
    ready,
  };

  static Status streamingTest(std::string displayName) { return Status(Kind::streamingTest, std::move(displayName)); }
  static Status streaming(std::string displayName) { return Status(Kind::streaming, std::move(displayName)); }
  // Any case without a display name.
  static Status plain(Kind kind) { return Status(kind, {}); }

  Kind kind() const { return kind_; }
  // Only the two streaming cases carry one.
  const std::string& displayName() const { return displayName_; }

  std::string title() const;
  CompanionStatusTone tone() const;

  bool operator==(const Status&) const = default;

 private:
  Status(Kind kind, std::string displayName) : kind_(kind), displayName_(std::move(displayName)) {}

  Kind kind_;
  std::string displayName_;
};

}  // namespace CompanionStatusLinePolicy
}  // namespace tandrel::ui
