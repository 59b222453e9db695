/*
 * Implements the store as a locked map with scripted errors. Reads, writes and deletes each count
 * the call, then check for their error, and only then touch the map, so a refused call is counted
 * but changes nothing. The test's own put(), stored() and itemCount() skip both the errors and the
 * counters.
 */
#include "fakes/network/fake_secret_store.h"

namespace tandrel::testing {

using network::KeychainSecretStoreError;

base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError> FakeSecretStore::read(
    std::string_view account) const {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (readError_) return base::unexpected(*readError_);
  auto found = items_.find(account);
  // A missing account is a success holding an empty optional, not an error.
  if (found == items_.end()) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(found->second);
}

base::Expected<void, KeychainSecretStoreError> FakeSecretStore::write(base::ByteView data,
                                                                      std::string_view account) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (writeError_) return base::unexpected(*writeError_);
  // Replaces any earlier value. The bytes are copied, so the caller's view need not outlive the
  // call.
  items_.insert_or_assign(std::string(account), base::Bytes(data.begin(), data.end()));
  return {};
}

base::Expected<void, KeychainSecretStoreError> FakeSecretStore::deleteItem(std::string_view account) {
  std::lock_guard lock(mutex_);
  ++deletes_;
  if (deleteError_) return base::unexpected(*deleteError_);
  // Deleting an account that is not there succeeds, and still counts as a delete.
  if (auto found = items_.find(account); found != items_.end()) items_.erase(found);
  return {};
}

// Names come out in the map's sorted order, not in the order written. Listings have no counter.
base::Expected<std::vector<std::string>, KeychainSecretStoreError> FakeSecretStore::accounts() const {
  std::lock_guard lock(mutex_);
  if (listingError_) return base::unexpected(*listingError_);
  std::vector<std::string> names;
  for (const auto& [account, value] : items_) names.push_back(account);
  return names;
}

void FakeSecretStore::put(std::string account, base::Bytes value) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::move(account), std::move(value));
}

// Works while failReads() is in force, so a test can check what is stored without lifting the
// error.
std::optional<base::Bytes> FakeSecretStore::stored(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::size_t FakeSecretStore::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// The error stays for every later read until nullopt is passed; it is not used up by one call. The
// three setters below work the same way.
void FakeSecretStore::failReads(std::optional<KeychainSecretStoreError> error) {
  std::lock_guard lock(mutex_);
  readError_ = error;
}
void FakeSecretStore::failWrites(std::optional<KeychainSecretStoreError> error) {
  std::lock_guard lock(mutex_);
  writeError_ = error;
}
void FakeSecretStore::failDeletes(std::optional<KeychainSecretStoreError> error) {
  std::lock_guard lock(mutex_);
  deleteError_ = error;
}
void FakeSecretStore::failListing(std::optional<KeychainSecretStoreError> error) {
  std::lock_guard lock(mutex_);
  listingError_ = error;
}
// Includes reads that were refused or found nothing.
int FakeSecretStore::readCount() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
int FakeSecretStore::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
int FakeSecretStore::deleteCount() const {
  std::lock_guard lock(mutex_);
  return deletes_;
}

}  // namespace tandrel::testing
