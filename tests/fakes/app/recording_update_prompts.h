#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/companion_update_services.h"

namespace tandrel::testing {

// The updater's windows as a record; the test answers the offer itself.
class RecordingUpdatePrompts final : public app::CompanionUpdatePrompting {
 public:
  struct Log {
    std::vector<app::CompanionUpdateOffer> offers;
    std::vector<std::string> messages;
    std::function<void(bool)> pendingAnswer;

    // Answers the open offer; false when none is open.
    bool answer(bool agreed) {
      if (!pendingAnswer) return false;
      auto pending = std::move(pendingAnswer);
      pendingAnswer = nullptr;
      pending(agreed);
      return true;
    }
  };

  explicit RecordingUpdatePrompts(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void offer(const app::CompanionUpdateOffer& offer, std::function<void(bool)> answer) override {
    log_->offers.push_back(offer);
    log_->pendingAnswer = std::move(answer);
  }
  void inform(const std::string& message) override { log_->messages.push_back(message); }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace tandrel::testing
