#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/unique_fd.h"
#include "network/secret_store.h"

namespace tandrel::platform {

// Secrets as files in one private folder, for machines without a Secret
// Service; used only when chosen explicitly, because the values are only as
// safe as the folder's permissions. The folder is 0700 and each item a 0600
// file named by its account, written atomically (temporary file, fsync,
// rename). Only the known account forms are accepted, so device text never
// becomes a path. Any thread; failures carry the errno value as status.
class FileSecretStore final : public network::SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  base::Expected<std::optional<base::Bytes>, network::KeychainSecretStoreError> read(
      std::string_view account) const override;
  base::Expected<void, network::KeychainSecretStoreError> write(base::ByteView data,
                                                                std::string_view account) override;
  base::Expected<void, network::KeychainSecretStoreError> deleteItem(std::string_view account) override;
  base::Expected<std::vector<std::string>, network::KeychainSecretStoreError> accounts() const override;
  // Temporaries of the form a write makes, a minute old or more.
  void removeInterruptedWrites() override;

  // A write takes milliseconds; a temporary this old has no writer left.
  static constexpr std::chrono::seconds kInterruptedWriteAge{60};

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Opens the folder, creating it when missing; refuses one that is not a
  // real directory of ours and narrows its mode to 0700.
  base::Expected<int, network::KeychainSecretStoreError> openFolder(bool create) const;
  // The folder, or an invalid descriptor when there is none (so nothing is stored).
  base::Expected<base::UniqueFd, network::KeychainSecretStoreError> existingFolder() const;

  std::filesystem::path folder_;
};

}  // namespace tandrel::platform
