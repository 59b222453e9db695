/*
 * Builds the settings and the secrets of one machine in memory, so that both describe the same two
 * paired devices. A constant table gives each device one key byte, and its public key, fingerprint
 * and shared key all derive from that byte. This is what makes a client record in the settings
 * match a pairing key in the secret store. The settings are filled through the app's own
 * configuration and pairing stores and accept later writes, while the secret store works out its
 * answer on each read and keeps nothing.
 */
#include "shell/gallery/gallery_identity.h"

#include <map>
#include <optional>
#include <utility>

#include "app/companion_configuration.h"
#include "app/companion_configuration_store.h"
#include "network/companion_identity.h"
#include "network/paired_client.h"
#include "network/pairing_metadata_store.h"

namespace tandrel::ui {
namespace {

struct GalleryDevice {
  const char* name;
  std::uint8_t keyByte;  // fills the device's public key
  int daysAgo;           // when it paired
};
// Each device needs its own key byte: two with the same byte would share a fingerprint, and so one
// account in the secret store.
constexpr GalleryDevice kDevices[] = {{"Anna\u2019s iPad Pro", 0x41, 12}, {"Studio iPhone", 0x52, 3}};
constexpr std::uint8_t kIdentityKeyByte = 0x17;

// Repeats one byte 32 times; public, shared and identity keys all have this length here.
base::Bytes filled(std::uint8_t byte) { return base::Bytes(32, byte); }

std::string deviceFingerprint(const GalleryDevice& device) {
  return network::CompanionIdentity::fingerprint(filled(device.keyByte));
}

class MemoryUserDefaults final : public base::UserDefaults {
 public:
  std::optional<base::DefaultsValue> value(std::string_view key) const override {
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  base::Expected<void, base::UserDefaultsError> setValue(std::string_view key, base::DefaultsValue value) override {
    values_.insert_or_assign(std::string(key), std::move(value));
    return {};
  }
  base::Expected<void, base::UserDefaultsError> removeValue(std::string_view key) override {
    // Removing a key that is not there succeeds too.
    if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
    return {};
  }
  bool holdsStoredValues() const override { return true; }
  // Success with an empty optional inside: nothing was set aside, which is not an error.
  base::Expected<std::optional<std::string>, base::UserDefaultsError> setAsideContent() const override {
    return std::optional<std::string>();
  }

 private:
  // The transparent std::less<> lets find() take a string_view without building a std::string
  // first.
  std::map<std::string, base::DefaultsValue, std::less<>> values_;
};

class GallerySecretStore final : public network::SecretStore {
 public:
  base::Expected<std::optional<base::Bytes>, network::KeychainSecretStoreError> read(
      std::string_view account) const override {
    if (account == network::kIdentityAccount) return std::optional<base::Bytes>(filled(kIdentityKeyByte));
    for (const GalleryDevice& device : kDevices) {
      // The shared key is the key byte plus one, repeated: 0x41 gives 32 bytes of 0x42. The cast
      // turns the int sum back into a byte.
      if (account == std::string(network::kPairingKeyPrefix) + deviceFingerprint(device))
        return std::optional<base::Bytes>(filled(static_cast<std::uint8_t>(device.keyByte + 1)));
    }
    // An unknown account is a successful read that found nothing, not a failure.
    return std::optional<base::Bytes>();
  }
  base::Expected<void, network::KeychainSecretStoreError> write(base::ByteView, std::string_view) override {
    return {};
  }
  base::Expected<void, network::KeychainSecretStoreError> deleteItem(std::string_view) override { return {}; }
  // Lists just the names that read() answers with a key: the identity and one per device, three in
  // all.
  base::Expected<std::vector<std::string>, network::KeychainSecretStoreError> accounts() const override {
    std::vector<std::string> names{std::string(network::kIdentityAccount)};
    for (const GalleryDevice& device : kDevices)
      names.push_back(std::string(network::kPairingKeyPrefix) + deviceFingerprint(device));
    return names;
  }
};

}  // namespace

std::vector<network::LocalTailnetAddress> galleryTailnetAddresses() {
  return {{"100.101.102.103", "tailscale0"}, {"fd7a:115c:a1e0:ab12:4843:cd96:6258:b240", "tailscale0"}};
}

std::shared_ptr<base::UserDefaults> makeGalleryDefaults(std::chrono::system_clock::time_point now) {
  auto defaults = std::make_shared<MemoryUserDefaults>();
  // Stored through the app's own stores, as a running copy would have.
  app::CompanionConfiguration configuration = app::CompanionConfiguration::makeDefaults(kGalleryMachineName);
  configuration.listenPort = kGalleryPort;
  (void)app::CompanionConfigurationStore(defaults).publishAndStore(configuration);
  std::vector<network::PairedClient> clients;
  // Pairing times count back from `now`, so the first device paired 24 * 12 = 288 hours before it,
  // whatever the real date.
  for (const GalleryDevice& device : kDevices)
    clients.push_back({device.name, deviceFingerprint(device), filled(device.keyByte),
                       now - std::chrono::hours(24 * device.daysAgo)});
  (void)network::UserDefaultsPairingMetadataStore(defaults).save(clients);
  return defaults;
}

std::shared_ptr<network::SecretStore> makeGallerySecretStore() { return std::make_shared<GallerySecretStore>(); }

}  // namespace tandrel::ui
