/*
 * Ties the JSON names of a paired client to its members in one table that serves the codec;
 * changing a name here changes the stored form.
 */
#include "network/paired_client.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using network::PairedClient;
constexpr auto kPairedClient = recordFields<PairedClient>(
    "paired client", required("name", &PairedClient::name), required("fingerprint", &PairedClient::fingerprint),
    required("publicKey", &PairedClient::publicKey), required("pairedAt", &PairedClient::pairedAt));

TANDREL_JSON_RECORD_CODEC(PairedClient, kPairedClient)

}  // namespace tandrel::base
