#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/user_defaults.h"
#include "network/paired_client.h"
#include "network/secure_pairing_error.h"

namespace tandrel::network {

using FingerprintSet = std::set<std::string, std::less<>>;

// Keeps the paired-device list.
class PairingMetadataStoring {
 public:
  virtual ~PairingMetadataStoring() = default;
  // The stored list; empty when nothing readable is stored. Never fails.
  virtual std::vector<PairedClient> load() const = 0;
  // Replaces the stored list.
  virtual base::Expected<void, PairingMetadataStoreError> save(const std::vector<PairedClient>& clients) = 0;
  // The devices whose shared keys must stay when keys without a device are
  // removed: those of the list and those named by any copy kept of an
  // unreadable list (putting it back needs their keys). Nothing, so that no
  // key may go, when the list cannot be read or the store only reads.
  virtual std::optional<FingerprintSet> fingerprintsWithKeys() const = 0;
};

inline constexpr std::string_view kPairedClientsDefaultsKey = "TandrelCompanion.paired-clients.v1";

// The key under which the `copy`-th unreadable list is kept: key +
// ".unreadable", then ".unreadable-2" and so on.
std::string unreadableCopyKey(std::string_view key, int copy);

// What a load does with an unreadable list: the running app keeps a copy
// before its next save replaces it; a reader that never saves (the command
// line) writes nothing, and lets no key be removed for its reading.
enum class UnreadableList { keepCopy, onlyLog };

// The list as a data value holding the UTF-8 JSON array under one key. An
// unreadable value loads as empty, is logged (with keepCopy also copied to
// unreadableCopyKey), and stays in place until the next save replaces it.
class UserDefaultsPairingMetadataStore final : public PairingMetadataStoring {
 public:
  explicit UserDefaultsPairingMetadataStore(std::shared_ptr<base::UserDefaults> defaults,
                                            UnreadableList unreadable = UnreadableList::keepCopy,
                                            std::string key = std::string(kPairedClientsDefaultsKey))
      : defaults_(std::move(defaults)), unreadable_(unreadable), key_(std::move(key)) {}

  std::vector<PairedClient> load() const override;
  base::Expected<void, PairingMetadataStoreError> save(const std::vector<PairedClient>& clients) override;
  // Reads without logging. A kept copy, or a settings file set aside whole,
  // names its devices wherever fingerprint text stands in it, so damage
  // elsewhere in it hides none of them.
  std::optional<FingerprintSet> fingerprintsWithKeys() const override;

 private:
  void keepUnreadableValue(const base::DefaultsValue& value) const;

  std::shared_ptr<base::UserDefaults> defaults_;
  UnreadableList unreadable_;
  std::string key_;
};

}  // namespace tandrel::network
