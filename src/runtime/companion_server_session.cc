#include "runtime/companion_server_session.h"

#include <utility>

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureInboundChannel;
using protocol::CompanionSecureOutboundChannel;

// A channel refers to its queue by reference and may outlive the session
// (its own posted work holds it), so the queue is kept by the channel's
// failure handler and lives exactly as long as the channel.
CompanionSecureInboundChannel::FailureHandler keepingQueue(std::shared_ptr<base::Executor> queue,
                                                           std::function<void(const std::string&)> failure) {
  return [queue = std::move(queue), failure = std::move(failure)](const std::string& text) { failure(text); };
}

std::shared_ptr<CompanionSecureInboundChannel> makeInbound(const ChannelExecutorFactory& makeQueue,
                                                           const CompanionServerSession::ChannelHandlers& handlers) {
  std::shared_ptr<base::Executor> queue = makeQueue();
  base::Executor& reference = *queue;
  return CompanionSecureInboundChannel::create(reference, handlers.message,
                                               keepingQueue(std::move(queue), handlers.failure));
}

std::shared_ptr<CompanionSecureOutboundChannel> makeOutbound(const ChannelExecutorFactory& makeQueue,
                                                             const CompanionServerSession::ChannelHandlers& handlers,
                                                             const std::shared_ptr<network::Connection>& connection) {
  std::shared_ptr<base::Executor> queue = makeQueue();
  base::Executor& reference = *queue;
  // The connection's write queue keeps units whole and in order; its
  // completion reports the error's text, which the channel turns into its
  // failure.
  auto send = [connection](base::Bytes unit, CompanionSecureOutboundChannel::SendCompletion completion) {
    connection->send(std::move(unit), std::move(completion));
  };
  return CompanionSecureOutboundChannel::create(reference, std::move(send),
                                                keepingQueue(std::move(queue), handlers.failure));
}

}  // namespace

CompanionServerSession::CompanionServerSession(base::Uuid id_, std::shared_ptr<network::Connection> connection_,
                                               const ChannelExecutorFactory& makeQueue, ChannelHandlers handlers,
                                               CompanionLivenessMonitor::Instant now)
    : id(id_),
      connection(std::move(connection_)),
      inbound(makeInbound(makeQueue, handlers)),
      outbound(makeOutbound(makeQueue, handlers, connection)),
      liveness(CompanionLivenessMonitor::startingAt(now)) {}

CompanionServerSession::~CompanionServerSession() {
  resetAuthentication();
  inbound->close();
  outbound->close();
}

void CompanionServerSession::resetAuthentication() {
  isAuthenticated = false;
  negotiatedCapabilities.clear();
  wakeRelaySessionLease->end();
  wakeRelayAllowlist = {};
  isOpen->store(false);  // a system command still queued is dropped
}

}  // namespace tandrel::runtime
