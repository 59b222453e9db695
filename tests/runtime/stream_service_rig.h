#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/base/fake_wall_clock.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "fakes/runtime/recording_session_host.h"
#include "runtime/companion_input_service.h"
#include "runtime/companion_stream_service.h"

namespace tandrel::testing {

// The stream service alone over the recording host and a fake capture, for
// its own tests and those of the services that restart it.
struct StreamServiceRig {
  using SessionPointer = RecordingSessionHost::SessionPointer;
  using Message = protocol::CompanionSecureMessage;
  using Kind = protocol::CompanionSecureMessageKind;

  StreamServiceRig() {
    capture->setDisplays({{1, "Display 1", 1000, 500, true, 0, 0}, {2, "Display 2", 1000, 500, false, 1000, 0}});
  }

  static Message ack(const protocol::CompanionRequestID& id, std::optional<std::string> error = std::nullopt) {
    return Message::make<Kind::acknowledgement>({id, std::move(error)});
  }
  // A stream the device asked for with its own settings, running once the
  // capture started.
  protocol::CompanionStreamRequest streamRequest(std::uint32_t displayID) const {
    protocol::CompanionStreamRequest request;
    request.requestID = protocol::CompanionRequestID::random();
    request.displayID = displayID;
    request.framesPerSecond = 24;
    request.bitrate = 3'000'000;
    request.maximumWidth = 1200;
    return request;
  }
  // What capture restarts with on `displayID` for a stream of startStream.
  static runtime::ScreenCaptureStartRequest ownSettingsOn(std::uint32_t displayID) {
    return {displayID, 24, 3'000'000, 1200, std::nullopt};
  }
  void startStream(const SessionPointer& session, std::uint32_t displayID = 1) {
    stream.startStream(streamRequest(displayID), session);
    host->run();
  }
  std::vector<Message> sentTo(const SessionPointer& session) const { return host->sentTo(session); }

  std::shared_ptr<RecordingSessionHost> host = std::make_shared<RecordingSessionHost>();
  std::shared_ptr<FakeScreenCapturePipeline> capture = std::make_shared<FakeScreenCapturePipeline>();
  FakeWallClock wallClock;
  runtime::CompanionInputService input{*host, nullptr, capture};
  runtime::CompanionStreamService stream{
      *host,
      {capture, nullptr, nullptr, &wallClock, {&host->mainExecutor(), [](base::Executor*) {}}},
      input};
};

}  // namespace tandrel::testing
