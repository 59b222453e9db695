#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11_clipboard/selection_source.h"

namespace tandrel::testing {

// A selection the test scripts: its holder, the forms it offers with their
// values (in the order TARGETS lists them) and whether it answers.
// Records every target asked for, TARGETS included.
class FakeSelectionSource final : public platform::x11::SelectionSource {
 public:
  struct Form {
    std::string target;
    std::string value;
    bool refused = false;
  };

  std::optional<Owner> owner() override { return holder; }
  Targets targets() override {
    ask("TARGETS");
    if (!answers) return {true, {}};
    Targets targets;
    for (const auto& form : forms) targets.names.push_back(form.target);
    return targets;
  }
  Transfer transfer(const std::string& target, std::size_t limit) override {
    ask(target);
    if (!answers) return {Transfer::Status::gaveUp, {}, {}, 0};
    for (const auto& form : forms) {
      if (form.target != target || form.refused) continue;
      if (form.value.size() > limit) return {Transfer::Status::oversized, {}, {}, form.value.size()};
      return {Transfer::Status::converted, form.target, base::toBytes(form.value), form.value.size()};
    }
    return {Transfer::Status::refused, {}, {}, 0};
  }

  // A new copy: another holder, or the same window taking it again.
  void copy(std::vector<Form> newForms) {
    forms = std::move(newForms);
    holder = Owner{holder ? holder->window : 0x200001, holder ? holder->changes + 1 : 1};
  }

  std::optional<Owner> holder = Owner{0x200001, 1};
  std::vector<Form> forms;
  bool answers = true;
  std::vector<std::string> asked;
  // Runs as each target is asked for, before it is answered.
  std::function<void(const std::string&)> onAsk;

 private:
  void ask(const std::string& target) {
    asked.push_back(target);
    if (onAsk) onAsk(target);
  }
};

}  // namespace tandrel::testing
