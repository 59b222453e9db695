#pragma once

#include <string>
#include <vector>

#include "network/pairing_metadata_store.h"
#include "network/secret_store.h"

namespace tandrel::network {

// Deletes the shared keys of devices not in `keep`. A pairing that ended
// between its key write and its list save (a crash, a failed save) leaves
// such a key, and nothing else would ever remove it; authentication already
// refuses it, so all that stays behind is a secret. Only accounts of the
// shared-key form are touched, never the identity.
//
// Blocks on the secret store, which may prompt: call it off the main
// thread, and only while no pairing can write a key. Each deletion is
// logged by fingerprint, as is a listing that fails (then nothing is
// deleted). Returns the fingerprints whose keys were deleted.
std::vector<std::string> deleteOrphanedPairingKeys(SecretStore& store, const FingerprintSet& keep);

}  // namespace tandrel::network
