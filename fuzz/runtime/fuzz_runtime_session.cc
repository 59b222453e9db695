// The runtime as a device reaches it: one authenticated session on an
// in-memory connection, every queue on virtual time, a fresh runtime per
// input, every neighbour a fake (the clipboard, input, capture, curtain,
// system commands, the wake relay's sender and interfaces). Above all the
// clipboard handlers on the in-memory clipboard; raw messages reach every
// other handler. A script of lines, each an operation and its argument:
//
//   t<text>                      clipboardSet with <text>
//   g / G                        clipboardGet / richClipboardGet
//   r<n> <kind> <type> <text>    richClipboardSet of change n (of four ids)
//   R<n> <kind> <type> <hex>     likewise with the payload in hex
//   c<type> <hex> / C<type> <hex>  another application copies a value of
//                                type p(ng), r(tf), u(rl) or s(tring) (C: as
//                                well as what is there)
//   2                            a second device's session starts
//   j<json>                      any secure message, sealed as it is
//
// Checked: every reply opens and reads; content the runtime
// sends passes validation; what it acknowledges as set is on the clipboard
// exactly (text repaired to valid UTF-8) and reaches the other session
// once; every clipboard access ran inside an expected-blocking bracket.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/script_lines.h"
#include "base/manual_executor.h"
#include "base/utf8.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/network/fake_secret_store.h"
#include "fakes/network/in_memory_connection.h"
#include "fakes/runtime/fake_curtain_backend.h"
#include "fakes/runtime/fake_pasteboard.h"
#include "fakes/runtime/fake_system_command_performer.h"
#include "fakes/runtime/fake_wake_relay_neighbours.h"
#include "network/pairing_metadata_store.h"
#include "network/secure_pairing_coordinator.h"
#include "platform/icu/localized_standard_order.h"
#include "protocol/companion_secure_frame_codec.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/companion_wake_relay_service.h"
#include "support/device_handshake.h"
#include "support/runtime_test_dependencies.h"

namespace {

using tandrel::base::Bytes;
using tandrel::base::Uuid;
using tandrel::protocol::CompanionClipboardContent;
using tandrel::protocol::CompanionSecureMessage;
using tandrel::runtime::PasteboardType;
using Kind = tandrel::protocol::CompanionSecureMessageKind;
using ContentKind = tandrel::protocol::CompanionClipboardContentKind;
namespace testing = tandrel::testing;
using tandrel::fuzz::check;
using tandrel::fuzz::fields;
using tandrel::fuzz::hexBytes;

constexpr std::size_t kMaximumLines = 24;

// An unknown letter gives nothing, and copyElsewhere then ignores the whole line.
std::optional<PasteboardType> pasteboardType(char letter) {
  switch (letter) {
    case 'p': return PasteboardType::png;
    case 'r': return PasteboardType::rtf;
    case 'u': return PasteboardType::url;
    case 's': return PasteboardType::string;
    default: return std::nullopt;
  }
}

// Tells richSet under which type an acknowledged change must lie on the clipboard. The switch has
// no default, so a compiler that warns about unhandled enumerators points here when a kind is
// added.
PasteboardType pasteboardTypeOf(ContentKind kind) {
  switch (kind) {
    case ContentKind::png: return PasteboardType::png;
    case ContentKind::rtf: return PasteboardType::rtf;
    case ContentKind::url: return PasteboardType::url;
    case ContentKind::plainText: return PasteboardType::string;
  }
  return PasteboardType::string;
}

// Queues belong to the scheduler.
std::shared_ptr<tandrel::base::Executor> unowned(tandrel::base::Executor& executor) {
  // The deleter does nothing: the scheduler keeps ownership, so the pointer must not be used after
  // the scheduler is gone.
  return {&executor, [](tandrel::base::Executor*) {}};
}

// One peer of the runtime. The connection keeps everything ever sent to it, and unitsRead marks
// how far this side has read, so each unit is handed out for opening once.
struct Device {
  std::shared_ptr<testing::InMemoryConnection> connection;
  testing::DeviceHandshake handshake;
  std::size_t unitsRead = 0;
};

class Run {
 public:
  // Builds the runtime in the order its parts depend on each other: pairing identity,
  // dependencies, runtime, a paired device, then that device's session. The scheduler runs until
  // idle between the stages, so work queued by one is finished before the next relies on it.
  Run()
      : main_(scheduler_.makeExecutor()),
        listener_(scheduler_.makeExecutor()),
        background_(scheduler_.makeExecutor()),
        secrets_(std::make_shared<testing::FakeSecretStore>()),
        defaults_(std::make_shared<testing::InMemoryUserDefaults>()),
        neighbours_(testing::makeRuntimeTestNeighbours()) {
    coordinator_ = tandrel::network::SecurePairingCoordinator::create(
        {secrets_, std::make_shared<tandrel::network::UserDefaultsPairingMetadataStore>(defaults_), &wallClock_,
         &main_, &background_, tandrel::platform::localizedStandardLess});
    coordinator_->loadIdentity();
    scheduler_.runUntilIdle();
    auto dependencies = testing::runtimeTestDependencies(neighbours_, defaults_);
    dependencies.mainExecutor = &main_;
    // The lambda keeps a reference to the scheduler, not to a local object. Each call makes
    // another executor on it, so all channel queues advance under the same runUntilIdle.
    tandrel::base::ManualScheduler& scheduler = scheduler_;
    dependencies.makeChannelQueue = [&scheduler] { return unowned(scheduler.makeExecutor()); };
    dependencies.clock = &scheduler_;
    dependencies.wallClock = &wallClock_;
    dependencies.pairing = coordinator_;
    dependencies.accessibilityTrusted = [] { return true; };
    dependencies.curtainBackend = std::make_shared<testing::FakeCurtainBackend>();
    dependencies.systemCommandPerformer = std::make_shared<testing::FakeSystemCommandPerformer>();
    dependencies.systemCommandQueue = unowned(scheduler_.makeExecutor());
    dependencies.wakeRelayService = tandrel::runtime::CompanionWakeRelayService::create(
        {unowned(scheduler_.makeExecutor()), std::make_shared<testing::FakeWakeDatagramSender>(),
         std::make_shared<testing::FakeWakeInterfaceSource>(
             std::vector<tandrel::runtime::AttachedIPv4Subnet>{{"eth0", {192, 168, 1, 20}, 24}})});
    runtime_ = tandrel::runtime::CompanionServerRuntime::create(std::move(dependencies));
    // Pairing has to come before startSession, which authenticates with the fingerprint and keys
    // stored here.
    keys_ = testing::addPairedDevice(*secrets_, *coordinator_);
    scheduler_.runUntilIdle();
    devices_.push_back(startSession());
    // The IDs start as all zeros and differ only in their last byte, 1 to 4. With so few of them,
    // a script easily repeats a change, which random IDs would almost never do.
    for (std::size_t i = 0; i < changeIDs_.size(); ++i) changeIDs_[i].bytes[15] = static_cast<std::uint8_t>(i + 1);
  }

  // A handshake that brought no challenge leaves the first device without a session key; this is
  // where that shows.
  bool ready() const { return !devices_.empty() && devices_[0]->handshake.hasSessionKey(); }

  void line(std::string_view text) {
    if (text.empty()) return;
    const std::string_view argument = text.substr(1);
    switch (text[0]) {
      case 't': {
        const std::string value = tandrel::base::toValidUtf8(argument);
        auto answers = exchange(CompanionSecureMessage::make<Kind::clipboardSet>({requestID(), value}));
        // A refusal is allowed and checks nothing. After an acknowledgement the clipboard must
        // hold one string value and nothing else, so types left from an earlier copy must be gone.
        if (acknowledged(answers)) {
          const auto& values = pasteboard().values();
          check(values.size() == 1 && values.count(PasteboardType::string) == 1 &&
                values.at(PasteboardType::string) == asBytes(value));
        }
        break;
      }
      case 'g': exchange(CompanionSecureMessage::make<Kind::clipboardGet>({requestID(), std::nullopt})); break;
      case 'G': exchange(CompanionSecureMessage::make<Kind::richClipboardGet>({requestID(), std::nullopt})); break;
      case 'r':
      case 'R': richSet(fields(argument, 4), text[0] == 'R'); break;
      case 'c':
      case 'C': copyElsewhere(fields(argument, 2), text[0] == 'C'); break;
      case '2':
        // Two sessions at most. The second never sends clipboard lines; it is there so that
        // richSet can see what the runtime forwards. Further lines of this kind do nothing.
        if (devices_.size() < 2) devices_.push_back(startSession());
        break;
      case 'j':
        // Text that does not decode as a secure message is skipped, as there would be nothing to
        // seal.
        if (auto message = CompanionSecureMessage::decode(argument)) exchange(*message);
        break;
      default: break;
    }
    // Runs after every non-empty line, even one that was ignored, so a failure points at the line
    // that caused it.
    check(pasteboard().unbracketedAccessCount() == 0);
  }

 private:
  static Bytes asBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
  testing::FakePasteboard& pasteboard() { return *neighbours_.pasteboard; }
  tandrel::protocol::CompanionRequestID requestID() { return tandrel::protocol::CompanionRequestID::random(); }

  // Takes a new connection through the whole handshake: plain authentication request, challenge,
  // then the first sealed message. The order is fixed, since sealing needs the session key that
  // accepting the challenge provides.
  std::unique_ptr<Device> startSession() {
    auto device = std::make_unique<Device>();
    device->connection = testing::InMemoryConnection::create();
    device->connection->start(listener_, [](const tandrel::network::ConnectionEvent&) {});
    runtime_->acceptConnection(Uuid::random(), device->connection);
    scheduler_.runUntilIdle();
    auto unit = tandrel::protocol::encodePlainMessage(device->handshake.authenticationRequest(keys_.fingerprint));
    check(unit.hasValue());
    send(*device, *unit);
    // Bodies are still plain at this stage, and each must be a challenge that the device accepts.
    // If none arrives the loop simply does not run.
    for (const auto& body : newBodies(*device)) {
      auto plain = tandrel::protocol::CompanionPlainMessage::decode(tandrel::base::asText(body));
      check(plain.hasValue());
      const auto* challenge = plain->payloadIf<tandrel::protocol::CompanionAuthenticationChallenge>();
      check(challenge != nullptr && device->handshake.acceptChallenge(*challenge, keys_).hasValue());
    }
    // Whatever the runtime answers to the ready message is read and dropped here, so the first
    // script line does not take it for its own reply.
    send(*device, device->handshake.sealedUnit(CompanionSecureMessage::sessionReadyWithCapabilityExtensions()));
    (void)replies(*device);
    return device;
  }

  // Running until idle makes the exchange synchronous: on return the runtime has handled the unit
  // and its answers are already on the connection.
  void send(Device& device, const Bytes& unit) {
    device.connection->peerSend(unit);
    scheduler_.runUntilIdle();
  }

  // Returns the units sent since the last call, without their length prefix, and moves the mark
  // past them. With unitsRead at 3 and five units sent, it returns units 3 and 4 and leaves the
  // mark at 5. Every unit must be at least as long as the prefix.
  std::vector<Bytes> newBodies(Device& device) {
    std::vector<Bytes> bodies;
    const auto sent = device.connection->sentMessages();
    for (; device.unitsRead < sent.size(); ++device.unitsRead) {
      const Bytes& unit = sent[device.unitsRead];
      bodies.emplace_back(unit.begin() + tandrel::protocol::CompanionSecureFrameCodec::kLengthPrefixSize, unit.end());
    }
    return bodies;
  }

  // What came back, each opened and, with content, valid.
  std::vector<CompanionSecureMessage> replies(Device& device) {
    std::vector<CompanionSecureMessage> out;
    for (const auto& body : newBodies(device)) {
      // Bodies are opened in the order they were sent, and one that does not open aborts the run.
      auto message = device.handshake.open(body);
      check(message.hasValue());
      if (const auto* rich = message->payloadIf<tandrel::protocol::CompanionRichClipboardCommand>()) {
        if (rich->content) check(rich->content->validate().hasValue());
      }
      out.push_back(std::move(*message));
    }
    return out;
  }

  // Sends from the first device and returns only what came back to that device; messages to the
  // second stay unread until richSet collects them.
  std::vector<CompanionSecureMessage> exchange(const CompanionSecureMessage& message) {
    Device& device = *devices_[0];
    send(device, device.handshake.sealedUnit(message));
    return replies(device);
  }

  // One acknowledgement without an error message is enough. Request IDs are not compared; the
  // batch holds only what arrived since the device was last read.
  static bool acknowledged(const std::vector<CompanionSecureMessage>& messages) {
    for (const auto& message : messages) {
      const auto* ack = message.payloadIf<tandrel::protocol::CompanionCommandAcknowledgement>();
      if (ack && !ack->errorMessage) return true;
    }
    return false;
  }

  void richSet(const std::vector<std::string_view>& values, bool hex) {
    if (values.size() < 4) return;
    // A kind name that the protocol does not know ends the line before anything is sent.
    auto kind = tandrel::base::JsonCodec<ContentKind>::fromName(values[1]);
    if (!kind) return;
    // The first character of the field picks the change ID by its character code modulo four: '0'
    // is 48 and picks index 0, '5' is 53 and picks index 1. The type identifier comes from the
    // script too, so it need not suit the kind.
    CompanionClipboardContent content{changeIDs_[static_cast<std::size_t>(values[0][0]) % changeIDs_.size()],
                                      originID_, *kind, tandrel::base::toValidUtf8(values[2]),
                                      hex ? hexBytes(values[3]) : asBytes(values[3])};
    // Looked up before the exchange, because an acknowledged change is recorded further down and
    // would otherwise count as its own repeat.
    const bool seen = seen_.count(content.changeID) != 0;
    // Empties the second device's backlog first, so that the replies read after the exchange can
    // only stem from this change.
    if (devices_.size() > 1) (void)replies(*devices_[1]);
    const std::size_t othersBefore = devices_.size() > 1 ? devices_[1]->connection->sentMessages().size() : 0;
    auto answers = exchange(CompanionSecureMessage::make<Kind::richClipboardSet>({requestID(), content}));
    // A repeat of an acknowledged change is not checked, as neither a new clipboard value nor
    // another forward is expected of it. A refused change is not recorded, so a later attempt with
    // the same ID is still checked in full.
    if (!acknowledged(answers) || seen) return;
    seen_[content.changeID] = true;
    const PasteboardType type = pasteboardTypeOf(content.kind);
    check(pasteboard().values().size() == 1 && pasteboard().values().count(type) == 1);
    Bytes expected = content.payload;
    // Text and URLs are compared after repair to valid UTF-8; PNG and RTF payloads must match byte
    // for byte.
    if (type == PasteboardType::string || type == PasteboardType::url) {
      expected = asBytes(tandrel::base::toValidUtf8(tandrel::base::asText(content.payload)));
    }
    check(pasteboard().values().at(type) == expected);
    if (devices_.size() > 1) {
      Device& other = *devices_[1];
      // The raw unit count must rise by exactly one, so a duplicate forward fails as surely as a
      // lost one.
      check(other.connection->sentMessages().size() == othersBefore + 1);
      auto forwarded = replies(other);
      check(forwarded.size() == 1);
      const auto* rich = forwarded[0].payloadIf<tandrel::protocol::CompanionRichClipboardCommand>();
      // The forwarded content is compared with what was sent, not with the repaired text expected
      // on the clipboard.
      check(forwarded[0].kind() == Kind::richClipboardUpdate && rich && rich->content && *rich->content == content);
    }
  }

  void copyElsewhere(const std::vector<std::string_view>& values, bool add) {
    if (values.size() < 2 || values[0].empty()) return;
    auto type = pasteboardType(values[0][0]);
    if (!type) return;
    // Adding starts from the present values and replaces only the given type; otherwise the copy
    // starts empty. After a plain copy of p, adding s leaves both PNG and string, while a plain
    // copy of s leaves the string alone.
    std::map<PasteboardType, Bytes> copied = add ? pasteboard().values() : std::map<PasteboardType, Bytes>{};
    copied[*type] = hexBytes(values[1]);
    pasteboard().copyFromElsewhere(std::move(copied));
  }

  // Declared first, and so destroyed last: the executors below are references into it, and the
  // runtime and its queues use them until they are gone.
  tandrel::base::ManualScheduler scheduler_;
  tandrel::base::ManualExecutor& main_;
  tandrel::base::ManualExecutor& listener_;
  tandrel::base::ManualExecutor& background_;
  // The run calls the runtime as its main queue would.
  tandrel::base::ManualExecutor::Scope onMain_{main_};
  // The coordinator and the runtime hold plain pointers to this clock, so it has to stay declared
  // before both.
  testing::FakeWallClock wallClock_;
  std::shared_ptr<testing::FakeSecretStore> secrets_;
  std::shared_ptr<testing::InMemoryUserDefaults> defaults_;
  testing::RuntimeTestNeighbours neighbours_;
  std::shared_ptr<tandrel::network::SecurePairingCoordinator> coordinator_;
  std::shared_ptr<tandrel::runtime::CompanionServerRuntime> runtime_;
  testing::PairedDeviceKeys keys_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::array<Uuid, 4> changeIDs_{};
  const Uuid originID_ = Uuid::random();
  // Changes acknowledged so far. Only the presence of an ID counts; the Boolean is never read.
  std::map<Uuid, bool> seen_;
};

}  // namespace

// Each input gets its own Run, so no clipboard value, session or change carries over and a failure
// can be replayed from its input alone. The session is checked before the first line because
// exchange seals with its key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;
  check(run.ready());
  tandrel::fuzz::forEachLine(data, size, kMaximumLines, [&run](std::string_view line) { run.line(line); });
  return 0;
}
