#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "capture/display_source.h"
#include "network/companion_connection_runtime.h"
#include "network/companion_server_handshake_progress.h"
#include "network/connection.h"
#include "network/secure_pairing_coordinator.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_inbound_channel.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_clipboard_service.h"
#include "runtime/companion_configuration_reader.h"
#include "runtime/companion_curtain_service.h"
#include "runtime/companion_display_catalog_service.h"
#include "runtime/companion_file_request_service.h"
#include "runtime/companion_file_server.h"
#include "runtime/companion_input_backend.h"
#include "runtime/companion_input_service.h"
#include "runtime/companion_keyboard_layout_keys.h"
#include "runtime/companion_server_session.h"
#include "runtime/companion_session_host.h"
#include "runtime/companion_stream_activity_store.h"
#include "runtime/companion_stream_lease.h"
#include "runtime/companion_stream_service.h"
#include "runtime/companion_system_command_performing.h"
#include "runtime/companion_system_command_service.h"
#include "runtime/companion_wake_relay_request_service.h"
#include "runtime/companion_wake_relay_service.h"
#include "runtime/curtain_backend.h"
#include "runtime/pasteboard.h"
#include "runtime/screen_capture_pipeline.h"
#include "runtime/session_lock_monitor.h"

namespace tandrel::runtime {

// Owns every client session: takes over each connection the listener
// admitted, runs its handshake, hands each decoded message to its handler,
// sends replies and closes the session when the device goes away, breaks a
// rule, a channel fails or the listener stops.
//
// Lives on the main executor: every public method is called there and all
// session state is touched only there. Connection reports arrive on the
// listener's queue and channel reports on each channel's queue; they only
// hop to the main executor, holding the runtime weakly and naming the
// session by id (or weakly), and act only while that session is current.
//
// Each feature's messages go to a service of its own (input, stream and
// video route, curtain, display catalog, files, system commands, wake relay,
// clipboard), which reaches the sessions through this runtime as its
// CompanionSessionHost; the dispatch table in companion_secure_dispatch.cc
// says which service handles each kind. The runtime itself keeps the
// sessions, routing and its holds, sending, closing, the handshake and
// liveness.
class CompanionServerRuntime final : public network::CompanionConnectionRuntime,
                                     private CompanionSessionHost,
                                     public std::enable_shared_from_this<CompanionServerRuntime> {
 public:
  using HandshakeProgressHandler =
      std::function<void(const base::Uuid& connectionID, network::CompanionServerHandshakeProgress progress)>;

  struct Dependencies {
    // Must outlive the runtime, every connection handed to it and the
    // channels of its sessions.
    base::Executor* mainExecutor = nullptr;
    ChannelExecutorFactory makeChannelQueue;
    const base::Clock* clock = nullptr;          // the continuous clock; must outlive the runtime
    const base::WallClock* wallClock = nullptr;  // for invitation expiry; likewise
    std::shared_ptr<network::SecurePairingCoordinator> pairing;
    std::shared_ptr<ScreenCapturePipeline> capture;
    std::shared_ptr<CompanionConfigurationReader> configurationStore;
    std::shared_ptr<CompanionStreamActivityStore> streamActivity;
    std::shared_ptr<CompanionFileServer> fileServer;
    std::shared_ptr<SessionLockMonitor> sessionLockMonitor;
    std::shared_ptr<Pasteboard> pasteboard;
    // Reports to the listener's admission; none drops the reports.
    HandshakeProgressHandler handshakeProgressHandler;
    // Asked whenever capabilities are advertised; none counts as not trusted.
    std::function<bool()> accessibilityTrusted;
    // The server nonces; none: the system's secure random generator.
    std::function<protocol::CompanionSecureFrameCodec::Result<base::Bytes>(std::size_t)> randomBytes;
    // Blanks the screens for the curtain; none: no physical display.
    std::shared_ptr<CurtainBackend> curtainBackend;
    // Where input is posted; none answers every input event as untrusted.
    std::shared_ptr<CompanionInputBackend> inputBackend;
    // The layout tables key events are typed with; needed with a backend.
    std::shared_ptr<CompanionKeyboardLayoutCache> keyboardLayout;
    // The input queue; none makes one with makeChannelQueue.
    std::shared_ptr<base::Executor> inputQueue;
    // The monitors' changes and the focused window; none: no pushes after
    // changes and no focused window.
    std::shared_ptr<capture::DisplaySource> displaySource;
    // Lock, log out and sleep block, so they run on their own queue and
    // never on the main executor; without a performer they are unavailable.
    std::shared_ptr<CompanionSystemCommandPerforming> systemCommandPerformer;
    std::shared_ptr<base::Executor> systemCommandQueue;
    // Without it every wake relay is refused.
    std::shared_ptr<CompanionWakeRelayService> wakeRelayService;
  };

  static std::shared_ptr<CompanionServerRuntime> create(Dependencies dependencies);
  CompanionServerRuntime(const CompanionServerRuntime&) = delete;
  CompanionServerRuntime& operator=(const CompanionServerRuntime&) = delete;
  ~CompanionServerRuntime() override;

  // CompanionConnectionRuntime interface.
  // An id already registered is ignored and its connection left alone.
  void acceptConnection(const base::Uuid& connectionID, std::shared_ptr<network::Connection> connection) override;
  // Closes the session without cancelling the connection.
  void connectionDidClose(const base::Uuid& connectionID) override;
  // Drops every session (the listener cancels the connections) and returns
  // the stream and the curtain to rest.
  void stop() override;

  // Closes every session of a forgotten device, silently.
  void closeSessions(std::string_view clientFingerprint);
  // Devices (by fingerprint) with an authenticated, streaming session.
  std::size_t streamingClientCount() const;
  // Tells every authenticated session that negotiated the lock state.
  void broadcastSessionLockState(bool isLocked);

  std::size_t sessionCount() const { return sessions_.size(); }

  // Who holds the video stream; anything but idle counts as a device
  // holding it.
  const CompanionStreamLease& streamLease() const { return stream_.streamLease(); }
  // The monitors changed: a catalog is pushed once they settle.
  void screenParametersDidChange() { displayCatalog_.screenParametersDidChange(); }
  static constexpr base::Executor::Duration kDisplayCatalogPushDelay =
      CompanionDisplayCatalogService::kDisplayCatalogPushDelay;
  bool isLivenessMonitoring() const { return livenessTask_.has_value(); }

 private:
  using Session = CompanionServerSession;
  using SessionPointer = std::shared_ptr<Session>;
  using Completion = protocol::CompanionSecureInboundChannel::Completion;

  explicit CompanionServerRuntime(Dependencies dependencies);

  // CompanionSessionHost interface, for the services.
  base::Executor& mainExecutor() override { return main_; }
  std::weak_ptr<CompanionSessionHost> weakHost() override;
  const Sessions& sessions() const override { return sessions_; }

  // ---- Sessions, receiving, routing, sending, closing ----
  Session::ChannelHandlers channelHandlers(const base::Uuid& id);
  void armReceive(const SessionPointer& session);
  static void handleReceive(const std::weak_ptr<CompanionServerRuntime>& weakRuntime,
                            const std::weak_ptr<Session>& weakSession, base::Executor& main,
                            network::ConnectionReceiveResult result);
  void routeInboundMessage(const base::Uuid& id, protocol::CompanionDecodedInboundMessage message,
                           Completion completion);
  SessionPointer sessionFor(const base::Uuid& id) const override;
  bool isCurrent(const Session& session) const override;
  bool send(protocol::CompanionSecureMessage message, const SessionPointer& session,
            Completion completion = {}) override;
  void closeSession(const SessionPointer& session) override { close(session, true); }
  void failSession(const SessionPointer& session, const std::string& text) override;
  void close(const SessionPointer& session, bool cancelConnection);
  void reportProgress(const base::Uuid& id, network::CompanionServerHandshakeProgress progress);

  // ---- Handshake ----
  // Takes `completion` (leaving it empty) when the message continues later.
  void handlePlainMessage(const protocol::CompanionPlainMessage& message, const SessionPointer& session,
                          Completion& completion);
  void handlePairingRequest(const protocol::CompanionPairingRequest& request, const SessionPointer& session);
  void handlePairingCompletion(const protocol::CompanionPairingCompletion& completion,
                               const SessionPointer& session, Completion& resume);
  void finishPairingCompletion(const base::Expected<network::PairedClient, network::PairingFailure>& client,
                               const SessionPointer& session);
  void handleAuthenticationRequest(const protocol::CompanionAuthenticationRequest& request,
                                   const SessionPointer& session, Completion& resume);
  void finishAuthentication(const protocol::CompanionAuthenticationRequest& request,
                            const network::SecurePairingCoordinator::SharedKeyResult& sharedKey,
                            const SessionPointer& session);
  void finishHandshake(const protocol::CompanionSecureMessage& message, const SessionPointer& session);
  void replyPlain(const protocol::CompanionPlainMessage& message, const SessionPointer& session);
  void reject(std::string reason, const SessionPointer& session);
  void sendPlainFrame(base::Bytes unit, const Session& session);
  bool isAccessibilityTrusted() const override;

  // ---- Dispatch ----
  // By value: a file command's record moves on without a copy.
  void handleSecureMessage(protocol::CompanionSecureMessage message, const SessionPointer& session);

  // ---- Holds ----
  // True (the message and completion kept, the message not dispatched)
  // when `message` is a file request while the session has its most file
  // requests outstanding: it waits for one of them, moved into the session.
  bool holdsInboundForFiles(protocol::CompanionSecureMessage& message, const SessionPointer& session,
                            Completion& completion);
  // True (and the completion kept) while the session's system command runs.
  bool holdsInboundForCommand(const SessionPointer& session, Completion& completion);
  // Dispatches a held message and hands the held completion back once
  // nothing holds the session any more.
  void resumeHeldInbound(const SessionPointer& session) override;

  // ---- Liveness ----
  void startLivenessMonitoring(base::Executor::Duration interval);
  void scheduleLivenessTick(base::Executor::Duration interval);
  void livenessTick(CompanionLivenessMonitor::Instant now);

  Dependencies dependencies_;
  base::Executor& main_;
  const base::Clock& clock_;
  std::map<base::Uuid, SessionPointer> sessions_;
  std::optional<base::DelayedTask> livenessTask_;  // present while the liveness loop runs
  CompanionInputService input_;
  CompanionStreamService stream_;
  CompanionCurtainService curtain_;
  CompanionDisplayCatalogService displayCatalog_;
  CompanionFileRequestService files_;
  CompanionSystemCommandService systemCommands_;
  CompanionWakeRelayRequestService wakeRelay_;
  CompanionClipboardService clipboard_;
};

}  // namespace tandrel::runtime
