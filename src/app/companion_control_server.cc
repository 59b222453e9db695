/*
 * Keeps the process's one control server and routes incoming identifiers to its handler. The
 * callback given to the transport holds no server; dispatch looks up the shared instance on each
 * call, so a request arriving after invalidate gets an empty reply. The shared reference keeps the
 * server alive until then, even when the caller of start drops its own.
 */
#include "app/companion_control_server.h"

#include <utility>

namespace tandrel::app {
namespace {

// Read and written only on the main executor.
std::shared_ptr<CompanionControlServer>& sharedInstance() {
  static std::shared_ptr<CompanionControlServer> instance;
  return instance;
}

}  // namespace

std::shared_ptr<CompanionControlServer> CompanionControlServer::start(CompanionControlTransport& transport,
                                                                      Handler handler) {
  if (auto existing = sharedInstance()) return existing;
  auto port = transport.open([](std::int32_t identifier) { return CompanionControlServer::dispatch(identifier); });
  // Nothing has been stored yet, so a later start can try to open the port again.
  if (!port) return nullptr;
  auto server = std::make_shared<CompanionControlServer>(std::move(port), std::move(handler));
  sharedInstance() = server;
  return server;
}

std::string CompanionControlServer::dispatch(std::int32_t identifier) {
  // This local reference keeps the server and its handler alive through the call, even if the
  // handler invalidates the server.
  auto server = sharedInstance();
  auto request = controlRequestFromIdentifier(identifier);
  if (!server || !request || !server->handler_) return {};
  return server->handler_(*request);
}

std::shared_ptr<CompanionControlServer> CompanionControlServer::shared() { return sharedInstance(); }

CompanionControlServer::CompanionControlServer(std::unique_ptr<CompanionControlPort> port, Handler handler)
    : port_(std::move(port)), handler_(std::move(handler)) {}

// After invalidate the pointer is empty, so the port is not closed a second time.
CompanionControlServer::~CompanionControlServer() {
  if (port_) port_->invalidate();
}

void CompanionControlServer::invalidate() {
  if (port_) {
    port_->invalidate();
    port_.reset();
  }
  // The shared reference may be the last one: release it after the work.
  std::shared_ptr<CompanionControlServer> released;
  if (sharedInstance().get() == this) released = std::move(sharedInstance());
}

}  // namespace tandrel::app
