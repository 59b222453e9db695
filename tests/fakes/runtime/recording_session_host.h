#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/manual_executor.h"
#include "base/uuid.h"
#include "fakes/network/in_memory_connection.h"
#include "runtime/companion_session_host.h"

namespace tandrel::testing {

// A runtime stand-in for testing one service alone: a session table the
// test fills, on virtual time, that records what the service sends, closes
// and resumes instead of doing it. Create with std::make_shared.
class RecordingSessionHost final : public runtime::CompanionSessionHost,
                                   public std::enable_shared_from_this<RecordingSessionHost> {
 public:
  struct Sent {
    base::Uuid sessionID;
    protocol::CompanionSecureMessage message;
  };

  RecordingSessionHost() : main_(scheduler_.makeExecutor()) {}
  // What the hook holds may hold sessions, whose channels need the scheduler.
  ~RecordingSessionHost() { onSend = nullptr; }

  // Registered and, unless told otherwise, authenticated as `fingerprint`.
  SessionPointer addSession(std::optional<std::string> fingerprint = "device", bool authenticated = true) {
    base::ManualScheduler& scheduler = scheduler_;
    auto makeQueue = [&scheduler]() -> std::shared_ptr<base::Executor> {
      return {&scheduler.makeExecutor(), [](base::Executor*) {}};  // owned by the scheduler
    };
    auto session = std::make_shared<Session>(base::Uuid::random(), InMemoryConnection::create(), makeQueue,
                                             Session::ChannelHandlers{}, scheduler_.continuousNow());
    session->clientFingerprint = std::move(fingerprint);
    session->isAuthenticated = authenticated;
    table_.emplace(session->id, session);
    return session;
  }
  // Gone from the table, as after a close.
  void forget(const SessionPointer& session) { table_.erase(session->id); }
  void run() { scheduler_.runUntilIdle(); }

  // The messages sent to one session, in order.
  std::vector<protocol::CompanionSecureMessage> sentTo(const SessionPointer& session) const {
    std::vector<protocol::CompanionSecureMessage> messages;
    for (const auto& entry : sent) {
      if (entry.sessionID == session->id) messages.push_back(entry.message);
    }
    return messages;
  }

  std::vector<Sent> sent;
  // Runs as each message is recorded, to look at what was true when it went.
  std::function<void(const Sent&)> onSend;
  std::vector<base::Uuid> closed;
  std::vector<base::Uuid> resumed;
  bool accessibilityTrusted = true;

  // CompanionSessionHost interface.
  base::Executor& mainExecutor() override { return main_; }
  std::weak_ptr<CompanionSessionHost> weakHost() override { return weak_from_this(); }
  const Sessions& sessions() const override { return table_; }
  SessionPointer sessionFor(const base::Uuid& id) const override {
    auto found = table_.find(id);
    return found == table_.end() ? nullptr : found->second;
  }
  bool isCurrent(const Session& session) const override {
    auto found = table_.find(session.id);
    return found != table_.end() && found->second.get() == &session;
  }
  bool send(protocol::CompanionSecureMessage message, const SessionPointer& session,
            Completion completion) override {
    sent.push_back({session->id, std::move(message)});
    if (onSend) onSend(sent.back());
    if (completion) completion();
    return true;
  }
  void closeSession(const SessionPointer& session) override {
    closed.push_back(session->id);
    forget(session);
  }
  void failSession(const SessionPointer& session, const std::string&) override { closeSession(session); }
  void resumeHeldInbound(const SessionPointer& session) override { resumed.push_back(session->id); }
  bool isAccessibilityTrusted() const override { return accessibilityTrusted; }

 private:
  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_;
  base::ManualExecutor::Scope onMain_{main_};  // the test body calls as the runtime's dispatch would
  Sessions table_;
};

}  // namespace tandrel::testing
