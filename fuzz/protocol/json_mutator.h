#pragma once

// A mutation step that knows JSON: it parses a message, changes one value
// the way a confused or hostile device might (an enumeration text or key of
// the protocol's dictionary put in, a key removed, a number pushed to an
// edge, a value copied from elsewhere) and writes it again. Byte-level
// mutations rarely keep JSON valid and almost never add a whole key with a
// value, so combinations of fields that no seed holds stay out of reach
// without it. A text that is an enumeration case mostly becomes another
// case of the same enumeration (from the protocol's own name tables); other
// words come from the dictionary the fuzz stage passes with -dict
// (TANDREL_FUZZ_DICTIONARY, set by CMake).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/companion_plain_message.h"
#include "protocol/companion_rich_clipboard.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::fuzz {

class JsonMutator {
 public:
  static const JsonMutator& instance() {
    static const JsonMutator mutator(TANDREL_FUZZ_DICTIONARY);
    return mutator;
  }

  // One mutation of `text`, or none when it is not JSON or nothing applies.
  // Each kind of change picks among the values it fits, so that a text
  // stays a text and a number a number, and the message mostly still reads.
  std::optional<std::string> mutate(std::string_view text, std::uint32_t seed) const {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    std::minstd_rand random(seed);
    std::vector<nlohmann::json*> nodes;
    collect(json, nodes);
    auto pickWhere = [&](auto fits) -> nlohmann::json* {
      std::vector<nlohmann::json*> fitting;
      for (auto* node : nodes) {
        if (fits(*node)) fitting.push_back(node);
      }
      return fitting.empty() ? nullptr : fitting[pick(random, fitting.size())];
    };
    switch (pick(random, 6)) {
      case 0: {  // a text becomes another case of its enumeration, or a dictionary text
        auto* node = pickWhere([](const nlohmann::json& n) { return n.is_string(); });
        if (!node || texts_.empty()) return std::nullopt;
        const auto* family = familyOf(node->get_ref<const std::string&>());
        if (family && pick(random, 4) != 0) {
          *node = (*family)[pick(random, family->size())];
        } else {
          *node = texts_[pick(random, texts_.size())];
        }
        break;
      }
      case 1: {  // an object gains a key of the protocol
        auto* node = pickWhere([](const nlohmann::json& n) { return n.is_object(); });
        if (!node || keys_.empty()) return std::nullopt;
        (*node)[keys_[pick(random, keys_.size())]] = someValue(random, *nodes[pick(random, nodes.size())]);
        break;
      }
      case 2: {  // an object loses a key
        auto* node = pickWhere([](const nlohmann::json& n) { return n.is_object() && !n.empty(); });
        if (!node) return std::nullopt;
        auto it = node->begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(random, node->size())));
        node->erase(it);
        break;
      }
      case 3: {  // a number moves to an edge
        auto* node = pickWhere([](const nlohmann::json& n) { return n.is_number(); });
        if (!node) return std::nullopt;
        *node = edgeNumber(random);
        break;
      }
      case 4: {  // a Boolean flips
        auto* node = pickWhere([](const nlohmann::json& n) { return n.is_boolean(); });
        if (!node) return std::nullopt;
        *node = !node->get<bool>();
        break;
      }
      default: {  // any value becomes another value of the same message
        auto* node = nodes[pick(random, nodes.size())];
        *node = nlohmann::json(*nodes[pick(random, nodes.size())]);
        break;
      }
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  explicit JsonMutator(const char* dictionaryPath) {
    addFamily(protocol::kCompanionSecureMessageKindNames);
    addFamily(protocol::CompanionPlainMessage::kKindNames);
    addFamily(protocol::kCompanionCapabilityNames);
    addFamily(protocol::kCompanionInputKindNames);
    addFamily(protocol::kCompanionPointerButtonNames);
    addFamily(protocol::kCompanionVideoTierCapNames);
    addFamily(protocol::kCompanionRemoteFileKindNames);
    addFamily(protocol::kCompanionFileOperationNames);
    addFamily(protocol::kCompanionSystemActionNames);
    addFamily(protocol::kCompanionClipboardContentKindNames);
    std::vector<std::string> identifiers;
    for (auto kind : protocol::kAllCompanionClipboardContentKinds) {
      for (auto identifier : protocol::allowedTypeIdentifiers(kind)) identifiers.emplace_back(identifier);
    }
    families_.push_back(std::move(identifiers));
    std::ifstream file(dictionaryPath);
    std::string line;
    while (std::getline(file, line)) {
      auto word = dictionaryWord(line);
      if (!word || word->size() < 3 || word->front() != '"') continue;
      if (word->ends_with("\":")) {
        keys_.push_back(word->substr(1, word->size() - 3));
      } else if (word->back() == '"') {
        texts_.push_back(word->substr(1, word->size() - 2));
      }
    }
  }

  // The value of a line name="value" with its \" \\ and \xNN escapes.
  static std::optional<std::string> dictionaryWord(std::string_view line) {
    auto open = line.find('"');
    auto close = line.rfind('"');
    if (line.starts_with('#') || open == std::string_view::npos || close <= open) return std::nullopt;
    std::string word;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        word += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        word += static_cast<char>(std::stoi(std::string(line.substr(i + 2, 2)), nullptr, 16));
        i += 3;
      } else {
        word += line[++i];
      }
    }
    return word;
  }

  template <class Table>
  void addFamily(const Table& table) {
    std::vector<std::string> names;
    for (const auto& row : table) names.emplace_back(row.name);
    families_.push_back(std::move(names));
  }

  const std::vector<std::string>* familyOf(const std::string& text) const {
    for (const auto& family : families_) {
      if (std::find(family.begin(), family.end(), text) != family.end()) return &family;
    }
    return nullptr;
  }

  static std::size_t pick(std::minstd_rand& random, std::size_t count) { return random() % count; }

  static void collect(nlohmann::json& node, std::vector<nlohmann::json*>& out) {
    out.push_back(&node);
    if (node.is_structured()) {
      for (auto& child : node) collect(child, out);
    }
  }

  nlohmann::json someValue(std::minstd_rand& random, const nlohmann::json& elsewhere) const {
    switch (pick(random, 5)) {
      case 0:
        return texts_.empty() ? nlohmann::json("") : nlohmann::json(texts_[pick(random, texts_.size())]);
      case 1:
        return edgeNumber(random);
      case 2:
        return pick(random, 2) == 0;
      case 3:
        return static_cast<std::int64_t>(pick(random, 300));
      default:
        return elsewhere;
    }
  }

  static nlohmann::json edgeNumber(std::minstd_rand& random) {
    switch (pick(random, 9)) {
      case 0:
        return 0;
      case 1:
        return -1;
      case 2:
        return std::numeric_limits<std::uint16_t>::max() + 1;
      case 3:
        return std::numeric_limits<std::uint32_t>::max();
      case 4:
        return std::numeric_limits<std::int64_t>::min();
      case 5:
        return std::numeric_limits<std::uint64_t>::max();
      case 6:
        return 0.5;
      case 7:
        return 1e300;
      default:
        return static_cast<std::int64_t>(random() % 70000);
    }
  }

  std::vector<std::string> keys_;
  std::vector<std::string> texts_;
  std::vector<std::vector<std::string>> families_;  // the cases of each enumeration
};

}  // namespace tandrel::fuzz
