#include "platform/keyring/keychain_secret_store.h"

// The paths-only search (part of libsecret's API marked unstable) names
// locked items without building item objects for them.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>

#include "base/expected_blocking.h"

namespace tandrel::platform {

namespace {

using network::KeychainSecretStoreError;

const SecretSchema* schema() {
  // Matched by attributes alone, like a generic-password query of service and
  // account; items written by other Secret Service tools are found as well.
  static const SecretSchema kSchema = {
      "com.quillfen.tandrel.companion.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes serviceQuery(const std::string& service) {
  Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(service.c_str()));
  return attributes;
}

Attributes baseQuery(const std::string& service, const std::string& account) {
  Attributes attributes = serviceQuery(service);
  g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(account.c_str()));
  return attributes;
}

// Takes the error's code and frees it. The message is not kept: it may
// name the item, and the status is all that leaves this store.
KeychainSecretStoreError failure(GError* error) {
  const auto status = static_cast<std::int32_t>(error->code);
  g_error_free(error);
  return KeychainSecretStoreError::operationFailed(status);
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A lookup or clear that finds nothing to return says so without an error
// also when the item exists in a locked collection whose unlock prompt was
// dismissed or could not be shown. Tells the two apart without unlocking:
// an item still found is locked, not missing.
base::Expected<void, KeychainSecretStoreError> checkNoneLeft(GHashTable* attributes) {
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  base::expectingBlocking([&] {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return;
    secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked, &locked, &error);
    g_object_unref(service);
  });
  const bool found = (unlocked && unlocked[0]) || (locked && locked[0]);
  g_strfreev(unlocked);
  g_strfreev(locked);
  if (error) return base::unexpected(failure(error));
  if (found) return base::unexpected(KeychainSecretStoreError::operationFailed(SECRET_ERROR_IS_LOCKED));
  return {};
}

}  // namespace

std::string KeychainSecretStore::defaultService(std::string_view bundleIdentifier) {
  return network::defaultSecretStoreService(bundleIdentifier);
}

base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError> KeychainSecretStore::read(
    std::string_view account) const {
  if (hasNul(account)) return base::unexpected(KeychainSecretStoreError::operationFailed(G_IO_ERROR_INVALID_ARGUMENT));
  auto attributes = baseQuery(service_, std::string(account));
  GError* error = nullptr;
  SecretValue* value = base::expectingBlocking(
      [&] { return secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, &error); });
  if (error) {
    if (value) secret_value_unref(value);
    return base::unexpected(failure(error));
  }
  if (!value) {
    auto none = checkNoneLeft(attributes.get());
    if (!none) return base::unexpected(none.error());
    return std::optional<base::Bytes>();
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (!bytes) {
    secret_value_unref(value);
    return base::unexpected(KeychainSecretStoreError::invalidStoredValue());
  }
  base::Bytes result(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);  // libsecret wipes the secret memory it owns
  if (!network::isPlausibleStoredValue(account, result.size())) {
    return base::unexpected(KeychainSecretStoreError::invalidStoredValue());
  }
  return std::optional<base::Bytes>(std::move(result));
}

base::Expected<void, KeychainSecretStoreError> KeychainSecretStore::write(base::ByteView data,
                                                                          std::string_view account) {
  if (hasNul(account)) return base::unexpected(KeychainSecretStoreError::operationFailed(G_IO_ERROR_INVALID_ARGUMENT));
  auto attributes = baseQuery(service_, std::string(account));
  // The store replaces the value of an item with the same attributes.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                        "application/octet-stream");
  const std::string label = "Tandrel Companion: " + std::string(account);
  GError* error = nullptr;
  gboolean stored = base::expectingBlocking([&] {
    return secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                              value, nullptr, &error);
  });
  secret_value_unref(value);
  if (error) return base::unexpected(failure(error));
  if (!stored) return base::unexpected(KeychainSecretStoreError::operationFailed(-1));
  return {};
}

base::Expected<void, KeychainSecretStoreError> KeychainSecretStore::deleteItem(std::string_view account) {
  if (hasNul(account)) return base::unexpected(KeychainSecretStoreError::operationFailed(G_IO_ERROR_INVALID_ARGUMENT));
  auto attributes = baseQuery(service_, std::string(account));
  GError* error = nullptr;
  gboolean deleted = base::expectingBlocking(
      [&] { return secret_password_clearv_sync(schema(), attributes.get(), nullptr, &error); });
  if (error) return base::unexpected(failure(error));
  // FALSE without an error: nothing was deleted, which is success only when
  // there was nothing to delete.
  if (!deleted) return checkNoneLeft(attributes.get());
  return {};
}

// Every item of the service, in any collection; locked ones are unlocked
// first (which may prompt), and one that stays locked fails the listing.
base::Expected<std::vector<std::string>, KeychainSecretStoreError> KeychainSecretStore::accounts() const {
  auto attributes = serviceQuery(service_);
  GError* error = nullptr;
  GList* items = base::expectingBlocking([&]() -> GList* {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return nullptr;
    GList* found = secret_service_search_sync(service, schema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &error);
    g_object_unref(service);
    return found;
  });
  std::unique_ptr<GList, void (*)(GList*)> owned(items, [](GList* list) { g_list_free_full(list, g_object_unref); });
  if (error) return base::unexpected(failure(error));
  std::vector<std::string> names;
  for (GList* entry = items; entry; entry = entry->next) {
    auto* item = static_cast<SecretItem*>(entry->data);
    if (secret_item_get_locked(item)) {
      return base::unexpected(KeychainSecretStoreError::operationFailed(SECRET_ERROR_IS_LOCKED));
    }
    Attributes itemAttributes(secret_item_get_attributes(item));
    const auto* account = static_cast<const gchar*>(g_hash_table_lookup(itemAttributes.get(), "account"));
    if (account) names.emplace_back(account);
  }
  return names;
}

}  // namespace tandrel::platform
