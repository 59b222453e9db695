/*
 * Moves one file up or down over a single connection, with separate threads for sending, reading
 * and the work on chunks, so that several chunks are under way at once. A transfer borrows the
 * sequence numbers from the client's handshake, counts them itself while its threads run, and
 * hands them back after joining them. The threads meet in counters and queues under one mutex and
 * one condition variable local to the call. In an upload the workers encode ahead of a sender that
 * keeps file order; in a download they open and check what the reader queues and feed a single
 * writer.
 */
#include "pipelined_transfer_device.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench_failure.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "cpu_time.h"
#include "downloaded_unit.h"
#include "files/transfer_identifiers.h"
#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::bench {
namespace {

using protocol::CompanionFileOperation;
using protocol::CompanionSecureFrameCodec;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

// Applies to each unit read, not to a whole transfer.
constexpr std::chrono::milliseconds kReplyLimit{60'000};

// The transfers below count responses and do not match them by this random request ID.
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

// As a profiler lists it.
void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Runs `body` on `count` threads and waits for them.
template <class Body>
void onThreads(unsigned count, Body body) {
  std::vector<std::thread> threads;
  // Each thread gets a copy of `body`, but a lambda that captures by reference still shares the
  // caller's state.
  for (unsigned i = 0; i < count; ++i) threads.emplace_back(body);
  for (auto& thread : threads) thread.join();
}

}  // namespace

// The client is held by reference and must outlive this object. At least one worker is needed,
// since the workers alone produce what the upload's sender and the download's writer wait for.
PipelinedTransferDevice::PipelinedTransferDevice(testing::DeviceClient& client, unsigned workers)
    : client_(client), workers_(workers) {}

// Must run before the transfer's threads start, because they read and advance these members.
void PipelinedTransferDevice::takeSequences() {
  outboundSequence_ = client_.handshake().nextOutboundSequence();
  inboundSequence_ = client_.handshake().nextInboundSequence();
}

// Must run after the threads are joined, when no more units can be numbered.
void PipelinedTransferDevice::handBackSequences() {
  client_.handshake().continueAt(outboundSequence_, inboundSequence_);
}

// The sum over transfer threads that have finished, across all transfers so far. Threads still
// running, and the thread that calls upload or download, are not in it.
double PipelinedTransferDevice::cpuSeconds() {
  std::lock_guard lock(cpuMutex_);
  return cpuSeconds_;
}

void PipelinedTransferDevice::addThreadCpu() {
  // The reading covers the thread's whole life, so a thread calls this once, as its last act; a
  // second call would count the earlier time again. The `bench::` is needed because the member of
  // the same name hides the free function.
  const double used = bench::cpuSeconds(RUSAGE_THREAD);
  std::lock_guard lock(cpuMutex_);
  cpuSeconds_ += used;
}

void PipelinedTransferDevice::sendEncoded(base::ByteView json) {
  // Numbering, sealing and sending share one lock, so units leave in the order of their sequence
  // numbers even when a pong from another thread falls between two commands.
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
  // Rounds up: 10 MiB in 4 MiB chunks makes 3. An empty file makes 0, and every loop below then
  // ends at once.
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
        // Waits for its own index and not for just any ready chunk, so chunks go out in file order
        // although workers finish in any order. The second condition keeps fewer than `window`
        // chunks unanswered before another is sent.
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
    // Only file responses advance `done`; pings and other messages are handled and the loop reads
    // on.
    for (std::int64_t done = 0; done < count;) {
      auto body = client_.readUnitBody(kReplyLimit);
      if (!body) fail("read: " + body.error());
      // This thread alone advances the inbound number during an upload, once per unit in order of
      // arrival.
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
        // Wakes a worker either to claim a chunk or, once all are claimed, to leave.
        changed.wait(lock, [&] { return nextToEncode >= count || nextToEncode < sent + lookahead; });
        if (nextToEncode >= count) break;
        // Claimed under the lock, so each index goes to exactly one worker.
        index = nextToEncode++;
      }
      files::WireChunk record{manifest.transferID, item.id, item.relativePath, index * chunk, {}, {}};
      // The last chunk may be short: for 10 MiB in 4 MiB chunks, index 2 starts at 8 MiB and takes
      // 2 MiB.
      record.data.resize(static_cast<std::size_t>(std::min(chunk, item.byteCount - record.offset)));
      // pread takes its offset as an argument and moves no file position, so the workers can share
      // one descriptor without a lock.
      if (::pread(fd, record.data.data(), record.data.size(), record.offset) != static_cast<ssize_t>(record.data.size())) {
        fail("read source");
      }
      record.sha256 = files::hexDigest(base::crypto::sha256(record.data));
      std::string json = encoded(fileCommand(CompanionFileOperation::sendChunk, files::encodeWireReply(record)));
      std::lock_guard lock(mutex);
      ready[index] = std::move(json);
      // Sender and workers wait on the same condition variable for different things, so waking
      // only one could wake the wrong one.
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
  // A request stops being in flight once its response is opened, so the
  // companion always has `window` to work on while this side decodes,
  // checks and writes; at most `workers_` more wait for the disk.
  const auto inFlightLimit = static_cast<std::int64_t>(window);
  // With a window of 4 and 2 workers, up to 4 requests may be unanswered and up to 6 chunks
  // requested but not yet written, which also bounds the buffers in use.
  const auto unwrittenLimit = static_cast<std::int64_t>(window + workers_);
  std::mutex mutex;
  std::condition_variable changed;
  // Workers open bodies in any order, so each one carries the number it arrived under.
  std::deque<std::pair<base::Bytes, std::uint64_t>> bodies;  // with their sequence
  std::deque<std::pair<base::Bytes, std::int64_t>> checked;  // data with its offset
  // Buffers keep their size from chunk to chunk, so none is cleared or
  // faulted in again; apart from the companion's pool, as on a device.
  std::vector<base::Bytes> spareBodies, spareData;
  // `units` counts bodies read, and `classified` those opened and known to be a ping or a file
  // response, so `classified` never exceeds `units`.
  std::int64_t requested = 0, answered = 0, written = 0, units = 0, classified = 0, pings = 0;
  bool readerDone = false;
  // Call with `mutex` held. An empty list yields an empty buffer, which whoever fills it has to
  // size.
  auto spare = [&](std::vector<base::Bytes>& list) {
    base::Bytes buffer;
    if (!list.empty()) {
      buffer = std::move(list.back());
      list.pop_back();
    }
    return buffer;
  };

  std::thread sender([&] {
    nameThread("device sender");
    for (std::int64_t index = 0; index < count; ++index) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return requested - answered < inFlightLimit && requested - written < unwrittenLimit; });
        // Counted before the request is sent, so its answer cannot be counted first.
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
    nameThread("device reader");
    for (;;) {
      base::Bytes body;
      {
        std::unique_lock lock(mutex);
        // The reader cannot tell a ping from a response, so it must not read past what is surely
        // coming. With 3 chunks it pauses after 3 units; if one proves to be a ping, the target
        // becomes 4 and it reads on. Reading further without that knowledge could wait for a unit
        // that never comes, until the time limit fails the transfer.
        changed.wait(lock, [&] { return units < count + pings || classified == units; });
        if (units == count + pings && classified == units) break;
        body = spare(spareBodies);
      }
      if (auto read = client_.readUnitBodyInto(body, kReplyLimit); !read) fail("read: " + read.error());
      std::lock_guard lock(mutex);
      // Number and queue position are assigned under one lock by the only thread that reads, so
      // the numbers follow arrival order.
      bodies.emplace_back(std::move(body), inboundSequence_++);
      ++units;
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    // Set only when every unit is classified, so the queue is empty by then and the workers can
    // leave.
    readerDone = true;
    changed.notify_all();
    addThreadCpu();
  });
  // One thread writes, in the order the chunks were checked: writers of one
  // file would only wait on each other in the kernel. Whole blocks go to the
  // disk directly from one aligned buffer, so no page of the file is
  // allocated and cleared in the page cache (which cost this side more than
  // anything but the cipher) while the disk takes them as fast; the rest of
  // a short last chunk goes through the cache.
  constexpr std::size_t kBlock = 4096;
  // O_DIRECT needs buffer, length and offset aligned. Requested offsets are multiples of the chunk
  // size, so a chunk size of whole blocks keeps them aligned. If the open fails, all data goes
  // through `fd`.
  const int direct = chunk % kBlock == 0 ? ::open(target.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC) : -1;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> aligned(
      direct >= 0 ? static_cast<std::uint8_t*>(std::aligned_alloc(kBlock, static_cast<std::size_t>(chunk))) : nullptr,
      &std::free);
  std::thread writer([&] {
    nameThread("device writer");
    for (std::int64_t done = 0; done < count; ++done) {
      std::pair<base::Bytes, std::int64_t> next;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !checked.empty(); });
        next = std::move(checked.front());
        checked.pop_front();
      }
      const auto& [data, offset] = next;
      // For 10000 bytes, 8192 go directly and the remaining 1808 follow through the cache at
      // offset + 8192. Without a direct descriptor or an aligned buffer this is 0 and everything
      // takes the second path.
      const std::size_t whole = direct >= 0 && aligned ? data.size() / kBlock * kBlock : 0;
      if (whole > 0) {
        std::memcpy(aligned.get(), data.data(), whole);
        if (::pwrite(direct, aligned.get(), whole, offset) != static_cast<ssize_t>(whole)) fail("write target");
      }
      const std::size_t rest = data.size() - whole;
      if (rest > 0 && ::pwrite(fd, data.data() + whole, rest, offset + static_cast<std::int64_t>(whole)) !=
                          static_cast<ssize_t>(rest)) {
        fail("write target");
      }
      std::lock_guard lock(mutex);
      spareData.push_back(std::move(next.first));
      ++written;
      changed.notify_all();
    }
    addThreadCpu();
  });
  onThreads(workers_, [&] {
    nameThread("device worker");
    // Kept across iterations, so each worker reuses its own decoding buffer.
    base::Bytes record;
    for (;;) {
      std::pair<base::Bytes, std::uint64_t> next;
      base::Bytes data;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !bodies.empty() || readerDone; });
        if (bodies.empty()) break;
        next = std::move(bodies.front());
        bodies.pop_front();
        data = spare(spareData);
      }
      // Opened outside the lock, so the workers can decrypt in parallel.
      auto unit = openDownloadedUnit(next.first, client_.handshake().sessionKey(), next.second);
      if (!unit) fail("open: " + unit.error());
      if (const auto* ping = unit->message.payloadOf<Kind::ping>()) {
        send(CompanionSecureMessage::pong(*ping));
        std::lock_guard lock(mutex);
        spareBodies.push_back(std::move(next.first));
        spareData.push_back(std::move(data));
        // Raised together with `classified` under one lock; otherwise the reader could see every
        // unit classified with the target not yet raised, and stop one response short.
        ++pings;
        ++classified;
        changed.notify_all();
        continue;
      }
      const auto* response = unit->message.payloadOf<Kind::fileResponse>();
      if (!response) fail("unexpected " + std::string(unit->message.type()));
      if (response->errorMessage) fail("download: " + *response->errorMessage);
      {
        std::lock_guard lock(mutex);
        // Frees a place in the request window now, while the chunk still counts as unwritten until
        // the writer is done with it.
        ++answered;
        ++classified;
        changed.notify_all();
      }
      if (!unit->recordBase64.empty()) {
        if (!base::base64DecodeInto(unit->recordBase64, record)) fail("chunk record Base64");
      } else if (response->payload) {
        record = *response->payload;
      } else {
        fail("file response without a record");
      }
      {
        std::lock_guard lock(mutex);
        // Returned only at this point because recordBase64 points into this buffer until it has
        // been decoded.
        spareBodies.push_back(std::move(next.first));
      }
      // The record's data is cut out too and decoded into a buffer that
      // goes on to the writer.
      auto cut = cutLongString(base::asText(record), R"({"data":")", "itemID");
      // After a cut the decoded chunk has empty data and the bytes come from `cut->contents`, a
      // view into `record`, so `record` must not change before they are decoded.
      auto decoded = files::decodeWireRequest<files::WireChunk>(cut ? base::asBytes(cut->rest) : base::ByteView(record));
      if (!decoded) fail("chunk record: " + decoded.error());
      if (!cut) {
        data = std::move(decoded->data);
      } else if (!base::base64DecodeInto(cut->contents, data)) {
        fail("chunk data Base64");
      }
      // The writer's aligned buffer holds exactly `chunk` bytes, so this has to be checked before
      // the data is queued.
      if (static_cast<std::int64_t>(data.size()) > chunk) fail("a chunk larger than asked for");
      if (files::hexDigest(base::crypto::sha256(data)) != decoded->sha256) fail("chunk digest");
      std::lock_guard lock(mutex);
      // The offset travels with the data, so chunks may be written in any order.
      checked.emplace_back(std::move(data), decoded->offset);
      changed.notify_all();
    }
    addThreadCpu();
  });
  sender.join();
  reader.join();
  writer.join();
  handBackSequences();
  // Both descriptors name the same file, so one sync covers the direct writes as well as the
  // cached ones.
  if (::fdatasync(fd) != 0) fail("sync target");
  if (direct >= 0) ::close(direct);
  ::close(fd);
}

}  // namespace tandrel::bench
