/*
 * Notes the IDs of accepted and closed connections in two histories and keeps the open connections
 * in a map by ID. It never starts, reads or cancels a connection itself.
 */
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "network/companion_connection_runtime.h"

namespace tandrel::testing {

// Records what the listener hands the runtime, in call order.
class FakeConnectionRuntime final : public network::CompanionConnectionRuntime {
 public:
  void acceptConnection(const base::Uuid& connectionID, std::shared_ptr<network::Connection> connection) override {
    // An ID accepted twice appears twice here, while the map keeps only the later connection.
    accepted_.push_back(connectionID);
    sessions_[connectionID] = std::move(connection);
  }
  void connectionDidClose(const base::Uuid& connectionID) override {
    // Noted even for an unknown ID, so a test can spot a repeated close.
    closed_.push_back(connectionID);
    sessions_.erase(connectionID);
  }
  // Drops the open connections but keeps both histories for the test to check.
  void stop() override {
    ++stopCount_;
    sessions_.clear();
  }

  const std::vector<base::Uuid>& accepted() const { return accepted_; }
  const std::vector<base::Uuid>& closed() const { return closed_; }
  const std::map<base::Uuid, std::shared_ptr<network::Connection>>& sessions() const { return sessions_; }
  int stopCount() const { return stopCount_; }

 private:
  std::vector<base::Uuid> accepted_;
  std::vector<base::Uuid> closed_;
  std::map<base::Uuid, std::shared_ptr<network::Connection>> sessions_;
  int stopCount_ = 0;
};

}  // namespace tandrel::testing
