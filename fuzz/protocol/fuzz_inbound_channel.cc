// The inbound channel of one connection, driven on a manual executor by a
// script of lines, each an operation and its argument:
//
//   L<count> <bytes>  pending limits (first line only; the session's otherwise)
//   p<text>           a plain unit holding <text>
//   s<text>           <text> sealed as a JSON frame with the device's next sequence
//   v<hex>            <hex> sealed as a binary video frame (flags 0x03)
//   r<hex>            raw bytes, unframed (bad prefixes, partial units)
//   z<n>              n zero bytes (grows a unit announced by r)
//   q<n>              the device's next sequence becomes n
//   c<n>,<n>,...      receive sizes from now on, used in turn (none: all at once)
//   f / F             deliver the bytes so far: running the queue after each
//                     receive (f) or once after posting them all (F)
//   a                 activate the key now (the device restarts at sequence 0)
//   m                 toggle between completing each message at once and holding it
//   k / K             complete the oldest held message / call the last completion again
//   w                 ask for the finish handler
//   x                 close
//
// The application side acts as the runtime does: it activates the key while
// an authentication request is with it, before completing that request.
// Checked: one message at a time, nothing after a failure or close, one
// failure at most, each finish handler once and before the failure report,
// and every delivered message written and read back equal. Every other
// mutation changes the JSON of one plain or sealed line.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/manual_executor.h"
#include "json_mutator.h"
#include "message_checks.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_inbound_channel.h"

namespace {

using tandrel::base::Bytes;
using tandrel::fuzz::check;
using tandrel::fuzz::hexBytes;
using tandrel::fuzz::number;
using tandrel::protocol::CompanionDecodedInboundMessage;
using tandrel::protocol::CompanionSecureInboundChannel;
using Codec = tandrel::protocol::CompanionSecureFrameCodec;
using Kind = tandrel::protocol::CompanionSecureMessageKind;

// Units of a few MiB: large enough to pass the pending byte limits the
// script sets, small enough to keep each run fast. The unit size limit is
// reached by a length prefix alone.
constexpr std::size_t kMaximumStreamBytes = 2 * 1'048'576 + 64;
// Bounds the receives of one flush, so that one-byte receives of a large
// unit stay fast; the rest goes in one receive.
constexpr std::size_t kMaximumReceivesPerFlush = 4096;

const tandrel::base::crypto::Key32& sessionKey() {
  static const tandrel::base::crypto::Key32 key = [] {
    tandrel::base::crypto::Key32 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return bytes;
  }();
  return key;
}

class Script {
 public:
  void run(std::string_view input) {
    bool first = true;
    while (!input.empty()) {
      auto end = input.find('\n');
      std::string_view line = input.substr(0, end);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
      if (first && line.starts_with('L')) configureLimits(line.substr(1));
      first = false;
      if (!channel_) create();
      step(line);
    }
    if (!channel_) create();
    finish();
  }

 private:
  void configureLimits(std::string_view text) {
    auto space = text.find(' ');
    maximumCount_ = number(text.substr(0, space));
    if (space != std::string_view::npos) maximumBytes_ = number(text.substr(space + 1));
  }

  void create() {
    channel_ = CompanionSecureInboundChannel::create(
        queue_, [this](CompanionDecodedInboundMessage message, CompanionSecureInboundChannel::Completion completion) {
          onMessage(std::move(message), std::move(completion));
        },
        [this](const std::string& text) { onFailure(text); }, maximumCount_, maximumBytes_);
  }

  void step(std::string_view line) {
    if (line.empty()) return;
    std::string_view argument = line.substr(1);
    switch (line[0]) {
      case 'p':
        append(Codec::lengthPrefixed(tandrel::base::asBytes(argument)));
        break;
      case 's':
        seal(Codec::kJsonMessageFlags, tandrel::base::asBytes(argument));
        break;
      case 'v':
        seal(Codec::kBinaryVideoFrameFlags, hexBytes(argument));
        break;
      case 'r':
        appendBytes(hexBytes(argument));
        break;
      case 'z':
        appendBytes(Bytes(std::min<std::uint64_t>(number(argument), kMaximumStreamBytes), 0));
        break;
      case 'q':
        deviceSequence_ = number(argument);
        break;
      case 'c':
        receiveSizes(argument);
        break;
      case 'f':
        flush(true);
        break;
      case 'F':
        flush(false);
        break;
      case 'a':
        channel_->activate(sessionKey());
        deviceSequence_ = 0;
        queue_.runUntilIdle();
        break;
      case 'm':
        holdsMessages_ = !holdsMessages_;
        break;
      case 'k':
        completeOldest();
        break;
      case 'K':
        if (lastCompletion_) lastCompletion_();
        queue_.runUntilIdle();
        break;
      case 'w':
        requestFinish();
        break;
      case 'x':
        channel_->close();
        queue_.runUntilIdle();
        closed_ = true;
        checkLatestFinishRan();
        break;
      default:
        break;
    }
  }

  template <class Result>
  void append(const Result& unit) {
    if (unit) appendBytes(*unit);
  }

  void appendBytes(const Bytes& bytes) {
    if (stream_.size() + bytes.size() > kMaximumStreamBytes) return;
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  }

  void seal(std::uint8_t flags, tandrel::base::ByteView plaintext) {
    auto unit = Codec::sealUnit(sessionKey(), deviceSequence_, flags, plaintext);
    if (!unit) return;
    appendBytes(*unit);
    ++deviceSequence_;
  }

  void receiveSizes(std::string_view text) {
    sizes_.clear();
    while (!text.empty()) {
      auto comma = text.find(',');
      if (auto size = number(text.substr(0, comma)); size > 0) sizes_.push_back(size);
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
  }

  void flush(bool runEach) {
    std::size_t offset = 0;
    for (std::size_t receives = 0; offset < stream_.size(); ++receives) {
      std::size_t size = stream_.size() - offset;
      if (!sizes_.empty() && receives + 1 < kMaximumReceivesPerFlush) {
        size = std::min<std::size_t>(size, sizes_[nextSize_++ % sizes_.size()]);
      }
      channel_->receive(Bytes(stream_.begin() + static_cast<std::ptrdiff_t>(offset),
                              stream_.begin() + static_cast<std::ptrdiff_t>(offset + size)));
      offset += size;
      if (runEach) queue_.runUntilIdle();
    }
    stream_.clear();
    queue_.runUntilIdle();
  }

  void completeOldest() {
    if (!held_.empty()) {
      auto completion = std::move(held_.front());
      held_.pop_front();
      complete(std::move(completion));
    }
    queue_.runUntilIdle();
  }

  void complete(CompanionSecureInboundChannel::Completion completion) {
    ++completed_;
    completion();
    lastCompletion_ = std::move(completion);
  }

  void requestFinish() {
    std::size_t id = finishRan_.size();
    finishRan_.push_back(false);
    latestFinish_ = id;
    channel_->finishWhenDrained([this, id] {
      check(!finishRan_[id]);
      finishRan_[id] = true;
    });
    queue_.runUntilIdle();
  }

  void checkLatestFinishRan() {
    if (latestFinish_) check(finishRan_[*latestFinish_]);
  }

  void onMessage(CompanionDecodedInboundMessage message, CompanionSecureInboundChannel::Completion completion) {
    check(!failed_ && !closed_);
    // The previous message's completion was called before this one came.
    check(completed_ == delivered_);
    ++delivered_;
    inspect(message);
    if (holdsMessages_) {
      held_.push_back(std::move(completion));
    } else {
      complete(std::move(completion));
    }
  }

  void inspect(const CompanionDecodedInboundMessage& message) {
    if (const auto* plain = message.plainMessage()) {
      tandrel::fuzz::checkRoundTrip(*plain);
      if (plain->payloadIf<tandrel::protocol::CompanionAuthenticationRequest>()) channel_->activate(sessionKey());
      return;
    }
    const auto& secure = *message.secureMessage();
    tandrel::fuzz::checkRoundTrip(secure);
    // The runtime checks every content it is handed before it uses it.
    const tandrel::protocol::CompanionRichClipboardCommand* command = secure.payloadOf<Kind::richClipboardSet>();
    if (!command) command = secure.payloadOf<Kind::richClipboardUpdate>();
    if (command && command->content) (void)command->content->validate();
  }

  void onFailure(const std::string& text) {
    check(!failed_ && !closed_);
    check(!text.empty());
    failed_ = true;
    checkLatestFinishRan();
  }

  void finish() {
    flush(true);
    holdsMessages_ = false;
    while (!held_.empty()) completeOldest();
    requestFinish();
    checkLatestFinishRan();
    if (!failed_ && !closed_) check(completed_ == delivered_);
    channel_->close();
    queue_.runUntilIdle();
  }

  tandrel::base::ManualExecutor queue_;
  std::size_t maximumCount_ = CompanionSecureInboundChannel::kSessionMaximumPendingPayloadCount;
  std::size_t maximumBytes_ = CompanionSecureInboundChannel::kSessionMaximumPendingPayloadByteCount;
  std::shared_ptr<CompanionSecureInboundChannel> channel_;

  Bytes stream_;  // sent by the device, not yet received
  std::vector<std::size_t> sizes_;
  std::size_t nextSize_ = 0;
  std::uint64_t deviceSequence_ = 0;

  bool holdsMessages_ = false;
  std::deque<CompanionSecureInboundChannel::Completion> held_;
  CompanionSecureInboundChannel::Completion lastCompletion_;
  std::size_t delivered_ = 0;
  std::size_t completed_ = 0;  // completions called, first calls only
  bool failed_ = false;
  bool closed_ = false;
  std::vector<bool> finishRan_;
  std::optional<std::size_t> latestFinish_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script().run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                                unsigned int seed) {
  if (seed % 2 == 0) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    std::vector<std::size_t> messages;  // lines whose text is a message
    while (!input.empty()) {
      auto end = input.find('\n');
      std::string_view line = input.substr(0, end);
      if (line.starts_with('p') || line.starts_with('s')) messages.push_back(lines.size());
      lines.push_back(line);
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    if (!messages.empty()) {
      std::size_t chosen = messages[(seed / 2) % messages.size()];
      if (auto text = tandrel::fuzz::JsonMutator::instance().mutate(lines[chosen].substr(1), seed / 2)) {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) out += '\n';
          out += i == chosen ? lines[i].substr(0, 1) : lines[i];
          if (i == chosen) out += *text;
        }
        if (out.size() <= maxSize) {
          std::memcpy(data, out.data(), out.size());
          return out.size();
        }
      }
    }
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}
