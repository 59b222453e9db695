#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "files/transfer_wire_records.h"
#include "protocol/companion_secure_message.h"
#include "support/device_client.h"

namespace tandrel::bench {

// A device that moves one file with its work spread over several threads:
// chunks are read, hashed and encoded (or decoded, checked and written) by
// a pool while one thread seals and sends and one reads and opens, so the
// companion and not this peer sets the pace. Any failure ends the process.
class PipelinedTransferDevice {
 public:
  PipelinedTransferDevice(testing::DeviceClient& client, unsigned workers);

  void upload(const files::WireManifest& manifest, const files::WireItem& item, const std::filesystem::path& source,
              std::size_t window);
  // Writes the file at `target` and syncs it, as a copy would.
  void download(const files::WireManifest& manifest, const files::WireItem& item,
                const std::filesystem::path& target, std::size_t window);

  // CPU time of every thread this device ran, so far.
  double cpuSeconds();

 private:
  void send(const protocol::CompanionSecureMessage& message);
  void sendEncoded(base::ByteView json);
  void addThreadCpu();
  // The session's sequences are taken from the client before each file
  // and handed back after it, so the client's own calls continue them.
  void takeSequences();
  void handBackSequences();

  testing::DeviceClient& client_;
  const unsigned workers_;
  std::mutex sendMutex_;
  std::uint64_t outboundSequence_ = 0;
  std::uint64_t inboundSequence_ = 0;
  std::mutex cpuMutex_;
  double cpuSeconds_ = 0;
};

}  // namespace tandrel::bench
