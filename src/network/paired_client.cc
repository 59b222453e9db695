#include "network/paired_client.h"

namespace tandrel::base {

network::PairedClient JsonCodec<network::PairedClient>::read(const Json& value) {
  ObjectReader reader(value, "paired client");
  return {reader.required<std::string>("name"), reader.required<std::string>("fingerprint"),
          reader.required<Bytes>("publicKey"), reader.required<Date>("pairedAt")};
}

Json JsonCodec<network::PairedClient>::write(const network::PairedClient& value) {
  return ObjectWriter()
      .set("name", value.name)
      .set("fingerprint", value.fingerprint)
      .set("publicKey", value.publicKey)
      .set("pairedAt", value.pairedAt)
      .take();
}

}  // namespace tandrel::base
