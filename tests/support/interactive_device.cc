/*
 * Runs the Python peer as a child process and speaks to it in JSON lines: the constructor starts
 * it and keeps its first line, exchange() sends one command and takes the next line as the reply,
 * and close() ends its input. The free functions only build commands for exchange(). Calls on one
 * device must follow one another, because replies are matched by position in the output.
 */
#include "support/interactive_device.h"

#include <vector>

#include "base/uuid.h"
#include "support/test_environment.h"

namespace tandrel::testing {

std::string interactiveDevicePeerScript() { return (sourceDir() / "tests/e2e/interactive_device_peer.py").string(); }

base::Json newRequestID() { return {{"rawValue", base::Uuid::random().text()}}; }

base::Json untilCommand(const std::string& type, std::optional<base::Json> message, std::optional<base::Json> payload) {
  base::Json command{{"command", "until"}, {"type", type}};
  // Absent parts leave their keys out altogether, so the peer can tell them from null values.
  if (message) command["send"] = *message;
  if (payload) command["payload"] = *payload;
  return command;
}

base::Json acknowledgedCommand(const std::string& type, const base::Json& payload) {
  return untilCommand("acknowledgement", base::Json{{"type", type}, {"payload", payload}});
}

InteractiveDevice::InteractiveDevice(const std::string& ns, const std::string& host, std::uint16_t port,
                                     const std::string& code, const std::filesystem::path& pairing,
                                     const std::filesystem::path& log, bool lockState) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns, "/usr/bin/python3", interactiveDevicePeerScript(), host,
                                std::to_string(port), code, "--pairing", pairing.string()};
  if (lockState) argv.push_back("--lock-state");
  process_ = std::make_unique<ChildProcess>(argv, ChildProcess::Options{true, log.string()});
  // Any line counts as the opening one; after 30 seconds without one, opened_ is built from JSON
  // null instead.
  auto line = process_->waitFor([](const std::string&) { return true; }, std::chrono::seconds(30));
  auto json = line ? base::parseJson(*line) : base::parseJson("null");
  opened_ = json ? *json : base::Json();
}

base::Json InteractiveDevice::exchange(const base::Json& line, std::chrono::seconds limit) {
  // Counted before sending, so that a reply arriving at once still lies past the mark: with 3
  // lines seen, the wait begins behind those 3.
  const std::size_t seen = process_->lines().size();
  process_->send(line.dump());
  auto reply = process_->waitFor([](const std::string&) { return true; }, limit, seen);
  auto json = reply ? base::parseJson(*reply) : base::parseJson("null");
  return json ? *json : base::Json();
}

// The end of input tells the peer to finish; the wait is limited to 20 seconds.
void InteractiveDevice::close() {
  process_->closeInput();
  process_->waitForExit(std::chrono::seconds(20));
}

}  // namespace tandrel::testing
