/*
 * Makes a device with random keys look already paired by writing the two places that describe it:
 * the secret store and the paired list. The fingerprint, derived from the public key, ties the two
 * together.
 */
#include "support/paired_device_fixture.h"

#include <chrono>
#include <memory>

#include "base/crypto.h"
#include "network/companion_identity.h"
#include "network/pairing_metadata_store.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/filestore/file_secret_store.h"

namespace tandrel::testing {

PairedDeviceFixture writePairedDeviceFixture(const std::filesystem::path& secretsFolder,
                                             const std::filesystem::path& defaultsFile, const std::string& name,
                                             bool& written) {
  PairedDeviceFixture device;
  device.devicePublicKey = base::crypto::randomBytes(32).value();
  device.sharedKey = base::crypto::randomBytes(32).value();
  device.fingerprint = network::CompanionIdentity::fingerprint(device.devicePublicKey);
  platform::FileSecretStore secrets(secretsFolder);
  auto defaults = std::make_shared<platform::JsonFileUserDefaults>(defaultsFile);
  network::UserDefaultsPairingMetadataStore paired(defaults);
  // Loading first keeps devices that are already listed, so several fixtures can share one
  // defaults file.
  auto list = paired.load();
  list.push_back({name, device.fingerprint, device.devicePublicKey, std::chrono::system_clock::now()});
  // The key goes first: if that write fails, && skips the save and no device is listed without its
  // key.
  written = static_cast<bool>(secrets.write(device.sharedKey, "pairing.shared-key." + device.fingerprint)) &&
            static_cast<bool>(paired.save(list));
  return device;
}

}  // namespace tandrel::testing
