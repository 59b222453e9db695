#include "pipelined_transfer_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "bench_failure.h"
#include "base/crypto.h"
#include "cpu_time.h"
#include "files/transfer_identifiers.h"
#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::bench {
namespace {

using protocol::CompanionFileOperation;
using protocol::CompanionSecureFrameCodec;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

constexpr std::chrono::milliseconds kReplyLimit{60'000};

CompanionSecureMessage fileCommand(CompanionFileOperation operation, base::Bytes payload) {
  protocol::CompanionFileCommand command;
  command.requestID = protocol::CompanionRequestID{base::Uuid::random()};
  command.operation = operation;
  command.payload = std::move(payload);
  return CompanionSecureMessage::make<Kind::fileCommand>(command);
}

std::string encoded(const CompanionSecureMessage& message) {
  auto json = message.encode();
  if (!json) fail("message encoding");
  return std::move(*json);
}

// Runs `body` on `count` threads and waits for them.
template <class Body>
void onThreads(unsigned count, Body body) {
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(body);
  for (auto& thread : threads) thread.join();
}

}  // namespace

PipelinedTransferDevice::PipelinedTransferDevice(testing::DeviceClient& client, unsigned workers)
    : client_(client), workers_(workers) {}

void PipelinedTransferDevice::takeSequences() {
  outboundSequence_ = client_.handshake().nextOutboundSequence();
  inboundSequence_ = client_.handshake().nextInboundSequence();
}

void PipelinedTransferDevice::handBackSequences() {
  client_.handshake().continueAt(outboundSequence_, inboundSequence_);
}

double PipelinedTransferDevice::cpuSeconds() {
  std::lock_guard lock(cpuMutex_);
  return cpuSeconds_;
}

void PipelinedTransferDevice::addThreadCpu() {
  const double used = bench::cpuSeconds(RUSAGE_THREAD);
  std::lock_guard lock(cpuMutex_);
  cpuSeconds_ += used;
}

void PipelinedTransferDevice::sendEncoded(base::ByteView json) {
  std::lock_guard lock(sendMutex_);
  auto unit = CompanionSecureFrameCodec::sealUnit(client_.handshake().sessionKey(), outboundSequence_++,
                                                  CompanionSecureFrameCodec::kJsonMessageFlags, json);
  if (!unit || !client_.sendBytes(*unit)) fail("send");
}

void PipelinedTransferDevice::send(const CompanionSecureMessage& message) {
  sendEncoded(base::asBytes(encoded(message)));
}

void PipelinedTransferDevice::upload(const files::WireManifest& manifest, const files::WireItem& item,
                                     const std::filesystem::path& source, std::size_t window) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + source.string());
  takeSequences();
  const std::int64_t chunk = manifest.chunkByteCount;
  const std::int64_t count = (item.byteCount + chunk - 1) / chunk;
  // Encoded messages by chunk index, at most `lookahead` ahead of the sender.
  const std::int64_t lookahead = static_cast<std::int64_t>(window + workers_);
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::int64_t, std::string> ready;
  std::int64_t nextToEncode = 0, sent = 0, receipts = 0;

  std::thread sender([&] {
    for (std::int64_t index = 0; index < count; ++index) {
      std::string json;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready.count(index) && sent - receipts < static_cast<std::int64_t>(window); });
        json = std::move(ready[index]);
        ready.erase(index);
      }
      sendEncoded(base::asBytes(json));
      std::lock_guard lock(mutex);
      ++sent;
      changed.notify_all();
    }
    addThreadCpu();
  });
  std::thread reader([&] {
    for (std::int64_t done = 0; done < count;) {
      auto body = client_.readUnitBody(kReplyLimit);
      if (!body) fail("read: " + body.error());
      auto message =
          CompanionSecureFrameCodec::openInPlace(std::move(*body), client_.handshake().sessionKey(), inboundSequence_++);
      if (!message) fail("open: " + message.error().errorDescription());
      if (const auto* ping = message->payloadOf<Kind::ping>()) {
        send(CompanionSecureMessage::pong(*ping));
        continue;
      }
      const auto* response = message->payloadOf<Kind::fileResponse>();
      if (!response) continue;
      if (response->errorMessage) fail("upload: " + *response->errorMessage);
      ++done;
      std::lock_guard lock(mutex);
      ++receipts;
      changed.notify_all();
    }
    addThreadCpu();
  });
  onThreads(workers_, [&] {
    base::Bytes data;
    for (;;) {
      std::int64_t index = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return nextToEncode >= count || nextToEncode < sent + lookahead; });
        if (nextToEncode >= count) break;
        index = nextToEncode++;
      }
      files::WireChunk record{manifest.transferID, item.id, item.relativePath, index * chunk, {}, {}};
      record.data.resize(static_cast<std::size_t>(std::min(chunk, item.byteCount - record.offset)));
      if (::pread(fd, record.data.data(), record.data.size(), record.offset) != static_cast<ssize_t>(record.data.size())) {
        fail("read source");
      }
      record.sha256 = files::hexDigest(base::crypto::sha256(record.data));
      std::string json = encoded(fileCommand(CompanionFileOperation::sendChunk, files::encodeWireReply(record)));
      std::lock_guard lock(mutex);
      ready[index] = std::move(json);
      changed.notify_all();
    }
    addThreadCpu();
  });
  sender.join();
  reader.join();
  handBackSequences();
  ::close(fd);
}

void PipelinedTransferDevice::download(const files::WireManifest& manifest, const files::WireItem& item,
                                       const std::filesystem::path& target, std::size_t window) {
  std::filesystem::create_directories(target.parent_path());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + target.string());
  takeSequences();
  const std::int64_t chunk = manifest.chunkByteCount;
  const std::int64_t count = (item.byteCount + chunk - 1) / chunk;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<base::Bytes, std::uint64_t>> bodies;  // with their sequence
  std::int64_t requested = 0, written = 0, units = 0, classified = 0, pings = 0;
  bool readerDone = false;

  std::thread sender([&] {
    for (std::int64_t index = 0; index < count; ++index) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return requested - written < static_cast<std::int64_t>(window); });
        ++requested;
      }
      base::Json request{{"transferID", manifest.transferID.text()}, {"itemID", item.id.text()},
                         {"relativePath", item.relativePath}, {"offset", index * chunk},
                         {"maximumByteCount", chunk}};
      send(fileCommand(CompanionFileOperation::receiveChunk, base::toBytes(request.dump())));
    }
    addThreadCpu();
  });
  // Reads bodies only; opening and everything after it is the workers'.
  // It stops once every unit read is classified and the responses are all in.
  std::thread reader([&] {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return units < count + pings || classified == units; });
        if (units == count + pings && classified == units) break;
      }
      auto body = client_.readUnitBody(kReplyLimit);
      if (!body) fail("read: " + body.error());
      std::lock_guard lock(mutex);
      bodies.emplace_back(std::move(*body), inboundSequence_++);
      ++units;
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    readerDone = true;
    changed.notify_all();
    addThreadCpu();
  });
  onThreads(workers_, [&] {
    for (;;) {
      std::pair<base::Bytes, std::uint64_t> next;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !bodies.empty() || readerDone; });
        if (bodies.empty()) break;
        next = std::move(bodies.front());
        bodies.pop_front();
      }
      auto message =
          CompanionSecureFrameCodec::openInPlace(std::move(next.first), client_.handshake().sessionKey(), next.second);
      if (!message) fail("open: " + message.error().errorDescription());
      if (const auto* ping = message->payloadOf<Kind::ping>()) {
        send(CompanionSecureMessage::pong(*ping));
        std::lock_guard lock(mutex);
        ++pings;
        ++classified;
        changed.notify_all();
        continue;
      }
      const auto* response = message->payloadOf<Kind::fileResponse>();
      if (!response) fail("unexpected " + std::string(message->type()));
      if (response->errorMessage) fail("download: " + *response->errorMessage);
      auto record = files::decodeWireRequest<files::WireChunk>(*response->payload);
      if (!record) fail("chunk record: " + record.error());
      if (files::hexDigest(base::crypto::sha256(record->data)) != record->sha256) fail("chunk digest");
      if (::pwrite(fd, record->data.data(), record->data.size(), record->offset) !=
          static_cast<ssize_t>(record->data.size())) {
        fail("write target");
      }
      std::lock_guard lock(mutex);
      ++written;
      ++classified;
      changed.notify_all();
    }
    addThreadCpu();
  });
  sender.join();
  reader.join();
  handBackSequences();
  if (::fdatasync(fd) != 0) fail("sync target");
  ::close(fd);
}

}  // namespace tandrel::bench
