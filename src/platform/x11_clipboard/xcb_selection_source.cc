/*
 * Fetches a selection's value from the client that holds it. open() interns the atoms and sets up
 * the change watcher before the object is handed out. targets() and transfer() both go through
 * convert(), which asks on a fresh window, waits for the holder's notice and reads the property,
 * in one go or through readIncrementally(). Events are taken from the connection in awaitEvent(),
 * which counts owner changes and drops whatever its caller did not want, so two calls must not
 * overlap.
 */
#include "platform/x11_clipboard/xcb_selection_source.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/x11/xcb_reply_deadline.h"

namespace tandrel::platform::x11 {
namespace {

using Status = SelectionSource::Transfer::Status;
using Event = std::unique_ptr<xcb_generic_event_t, void (*)(void*)>;

// The server itself, not the holder, answers these; a stopped server is
// not waited for forever.
constexpr std::chrono::seconds kServerBound{5};
// A holder's TARGETS: a few dozen atoms.
constexpr std::size_t kTargetsLimit = 64 * 1024;
// One name serves every transfer, since each has a window of its own to carry the property.
constexpr char kPropertyName[] = "TANDREL_SELECTION";

// The top bit marks an event another client sent. A holder sends SelectionNotify (31) that way, so
// it arrives as 159 and would match nothing unmasked.
std::uint8_t eventType(const xcb_generic_event_t& event) { return event.response_type & 0x7f; }

SelectionSource::Transfer gaveUp() { return {Status::gaveUp, {}, {}, 0}; }
SelectionSource::Transfer refused() { return {Status::refused, {}, {}, 0}; }
SelectionSource::Transfer oversized(std::size_t size) { return {Status::oversized, {}, {}, size}; }

// The property's value in the reply, appended to `bytes`.
void append(const xcb_get_property_reply_t& reply, base::Bytes& bytes) {
  const auto* begin = static_cast<const std::uint8_t*>(xcb_get_property_value(&reply));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(&reply));
  bytes.insert(bytes.end(), begin, begin + length);
}

// Longs to ask for so that a value of `limit` bytes and one more is seen.
std::uint32_t longsFor(std::size_t limit) { return static_cast<std::uint32_t>(limit / 4 + 1); }

}  // namespace

// A requestor window of one transfer. A holder still sending INCR pieces
// for a transfer that was given up waits for a deletion on a window that
// is gone, and never writes into a later transfer.
struct XcbSelectionSource::Conversion {
  // Property changes are selected as the window is created, so no INCR piece can arrive
  // unreported. The window is never mapped; it only receives.
  Conversion(xcb_connection_t* connection, xcb_window_t root) : connection(connection) {
    window = xcb_generate_id(connection);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  }
  ~Conversion() {
    xcb_destroy_window(connection, window);
    // Without the flush the destruction could sit in the buffer until the next read.
    xcb_flush(connection);
  }
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  xcb_connection_t* connection;
  xcb_window_t window = 0;
};

base::Expected<std::unique_ptr<XcbSelectionSource>, std::string> XcbSelectionSource::open(
    const std::string& displayName, const std::string& selection) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return base::unexpected(connection.error());
  std::unique_ptr<XcbSelectionSource> source(new XcbSelectionSource(std::move(*connection)));
  if (!source->setUp(selection)) {
    return base::unexpected("the X server did not answer while the " + selection + " reader was set up");
  }
  return source;
}

XcbSelectionSource::XcbSelectionSource(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)) {}

XcbSelectionSource::~XcbSelectionSource() = default;

bool XcbSelectionSource::setUp(const std::string& selection) {
  xcb_connection_t* c = connection_->get();
  selection_ = atom(selection);
  property_ = atom(kPropertyName);
  incr_ = atom("INCR");
  targets_ = atom("TARGETS");
  if (selection_ == XCB_NONE || property_ == XCB_NONE || incr_ == XCB_NONE || targets_ == XCB_NONE) return false;

  const auto* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  // XFixes is optional: without it reads still work, but changes_ stays 0, so a window that takes
  // the selection again looks like the same owner.
  if (fixes == nullptr || fixes->present == 0) return true;
  // XFixes expects a client to state its version before its other requests.
  auto version = awaitXcbReply<xcb_xfixes_query_version_reply_t>(
      c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION).sequence,
      Clock::now() + kServerBound);
  if (!version) return true;
  watcher_ = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, watcher_, connection_->root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_xfixes_select_selection_input(c, watcher_, selection_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(c);
  fixesFirstEvent_ = fixes->first_event;
  // Set last, once fixesFirstEvent_ is known, because note() compares event types against it.
  hasFixes_ = true;
  return true;
}

// Server atoms keep their meaning while the server runs, so the cache never expires; it is filled
// in both directions for atomName(). A failed lookup is not stored and is tried again next time.
std::uint32_t XcbSelectionSource::atom(const std::string& name) {
  if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
  xcb_connection_t* c = connection_->get();
  auto reply = awaitXcbReply<xcb_intern_atom_reply_t>(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()).sequence,
      Clock::now() + kServerBound);
  if (!reply) return XCB_NONE;
  atoms_[name] = reply->atom;
  names_[reply->atom] = name;
  return reply->atom;
}

std::string XcbSelectionSource::atomName(std::uint32_t atom) {
  if (auto found = names_.find(atom); found != names_.end()) return found->second;
  xcb_connection_t* c = connection_->get();
  auto reply =
      awaitXcbReply<xcb_get_atom_name_reply_t>(c, xcb_get_atom_name(c, atom).sequence, Clock::now() + kServerBound);
  if (!reply) return {};
  std::string name(xcb_get_atom_name_name(reply.get()),
                   static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  names_[atom] = name;
  atoms_[name] = atom;
  return name;
}

// Extension events are numbered from a base the server assigns. A new owner, a destroyed owner
// window and a closed owner client all count as a change.
void XcbSelectionSource::note(std::uint8_t type) {
  if (hasFixes_ && type == fixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY) ++changes_;
}

// Gives the first event `wanted` accepts, or null at the deadline or when the connection fails.
// The queue is emptied before the deadline is checked, so a deadline of now still takes in
// everything that has arrived.
template <class Wanted>
auto XcbSelectionSource::awaitEvent(Wanted wanted, Clock::time_point deadline) {
  xcb_connection_t* c = connection_->get();
  xcb_flush(c);
  for (;;) {
    // xcb may have queued events while it waited for a reply; those no longer make the descriptor
    // readable, so the queue comes before poll.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      Event event(raw, std::free);
      note(eventType(*event));
      if (wanted(*event)) return event;
    }
    if (xcb_connection_has_error(c) != 0) return Event(nullptr, std::free);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Event(nullptr, std::free);
    // The cast rounds down: with 12.7 ms left it gives 12, and poll waits 13 instead of waking
    // early. Its result is not needed, as the loop checks queue, connection and deadline again.
    pollfd entry{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
  }
}

std::optional<SelectionSource::Owner> XcbSelectionSource::owner() {
  // Changes reported since the last read count before the holder is named.
  awaitEvent([](const xcb_generic_event_t&) { return false; }, Clock::now());
  xcb_connection_t* c = connection_->get();
  auto reply = awaitXcbReply<xcb_get_selection_owner_reply_t>(c, xcb_get_selection_owner(c, selection_).sequence,
                                                              Clock::now() + kServerBound);
  // A change the server reported before its answer came with it.
  awaitEvent([](const xcb_generic_event_t&) { return false; }, Clock::now());
  if (!reply || reply->owner == XCB_NONE) return std::nullopt;
  // The count is read after the second drain. If one window copies twice, the owners might carry 4
  // and 5 and so compare unequal.
  return Owner{reply->owner, changes_};
}

SelectionSource::Targets XcbSelectionSource::targets() {
  auto transfer = convert(targets_, kTargetsLimit);
  if (transfer.status == Status::gaveUp) return {true, {}};
  Targets targets;
  if (transfer.status != Status::converted) return targets;
  // Atoms are 4 bytes each; a tail too short for one is dropped, so 10 bytes give 2 atoms.
  std::vector<std::uint32_t> atoms(transfer.bytes.size() / 4);
  std::memcpy(atoms.data(), transfer.bytes.data(), atoms.size() * 4);
  // Names not seen before are asked for all at once, then collected.
  xcb_connection_t* c = connection_->get();
  std::vector<std::pair<std::uint32_t, unsigned int>> asked;
  for (auto atom : atoms) {
    // Only the request is sent here, so thirty new names cost about one round trip instead of
    // thirty.
    if (atom != XCB_NONE && !names_.contains(atom)) asked.emplace_back(atom, xcb_get_atom_name(c, atom).sequence);
  }
  // One deadline covers all the names, so a silent server costs one bound, not one for each name.
  const auto deadline = Clock::now() + kServerBound;
  for (auto [atom, sequence] : asked) {
    if (auto reply = awaitXcbReply<xcb_get_atom_name_reply_t>(c, sequence, deadline)) {
      std::string name(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
      names_[atom] = name;
      atoms_[name] = atom;
    }
  }
  // A second pass keeps the holder's order across cached and new names; an atom whose name never
  // came is left out.
  for (auto atom : atoms) {
    if (auto found = names_.find(atom); found != names_.end()) targets.names.push_back(found->second);
  }
  return targets;
}

SelectionSource::Transfer XcbSelectionSource::transfer(const std::string& target, std::size_t limit) {
  const std::uint32_t targetAtom = atom(target);
  // Reported as a refusal, not as giving up, so the caller may try another form and does not take
  // the holder for silent.
  if (targetAtom == XCB_NONE) return refused();
  return convert(targetAtom, limit);
}

SelectionSource::Transfer XcbSelectionSource::convert(std::uint32_t target, std::size_t limit) {
  xcb_connection_t* c = connection_->get();
  Conversion conversion(c, connection_->root());
  const xcb_window_t window = conversion.window;
  xcb_convert_selection(c, window, selection_, target, property_, XCB_CURRENT_TIME);
  auto notified = awaitEvent(
      [window](const xcb_generic_event_t& event) {
        // The requestor is compared because a late answer to an abandoned transfer names that
        // transfer's window and must not count here.
        return eventType(event) == XCB_SELECTION_NOTIFY &&
               reinterpret_cast<const xcb_selection_notify_event_t&>(event).requestor == window;
      },
      Clock::now() + kSilenceLimit);
  if (!notified) return gaveUp();
  if (reinterpret_cast<const xcb_selection_notify_event_t&>(*notified).property == XCB_NONE) return refused();

  // Each property is deleted only once it is taken: a deletion asks an
  // INCR holder for its next piece, and one that is left waiting never
  // writes to a window that is gone.
  auto reply = awaitXcbReply<xcb_get_property_reply_t>(
      c, xcb_get_property(c, 0, window, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, longsFor(limit)).sequence,
      Clock::now() + kServerBound);
  if (!reply) return gaveUp();
  if (reply->type == incr_) {
    std::uint32_t announced = 0;
    if (xcb_get_property_value_length(reply.get()) >= 4) {
      std::memcpy(&announced, xcb_get_property_value(reply.get()), sizeof announced);
    }
    // Returning before the deletion means the holder is never asked for the first piece. An INCR
    // property without a value announces 0, and the limit is then enforced piece by piece.
    if (announced > limit) return oversized(announced);
    xcb_delete_property(c, window, property_);
    return readIncrementally(window, limit);
  }
  Transfer result{Status::converted, atomName(reply->type), {}, 0};
  append(*reply, result.bytes);
  // bytes_after counts what lies past the part asked for. With a limit of 10, 3 longs (12 bytes)
  // are requested; a value of 20 gives 12 + 8 = 20 and is oversized.
  result.size = result.bytes.size() + reply->bytes_after;
  if (result.size > limit) return oversized(result.size);
  return result;
}

// The caller must have deleted the INCR property first, as that starts the holder sending. The
// bytes gathered never exceed `limit`, so the subtraction in the request below cannot wrap.
SelectionSource::Transfer XcbSelectionSource::readIncrementally(std::uint32_t window, std::size_t limit) {
  xcb_connection_t* c = connection_->get();
  Transfer result{Status::converted, {}, {}, 0};
  for (;;) {
    // Each piece restarts the holder's second: a large value that keeps
    // coming is read to its end.
    auto piece = awaitEvent(
        [this, window](const xcb_generic_event_t& event) {
          if (eventType(event) != XCB_PROPERTY_NOTIFY) return false;
          const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
          // Our own deletions are reported as well, with the deleted state, and must not pass for
          // a piece.
          return notify.window == window && notify.atom == property_ && notify.state == XCB_PROPERTY_NEW_VALUE;
        },
        Clock::now() + kSilenceLimit);
    if (!piece) return gaveUp();
    auto reply = awaitXcbReply<xcb_get_property_reply_t>(
        c,
        xcb_get_property(c, 0, window, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, longsFor(limit - result.bytes.size()))
            .sequence,
        Clock::now() + kServerBound);
    if (!reply) return gaveUp();
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    // An empty piece marks the end of an INCR transfer; deleting it completes the exchange with
    // the holder.
    if (length == 0) {
      xcb_delete_property(c, window, property_);
      result.type = atomName(reply->type);
      result.size = result.bytes.size();
      return result;
    }
    // Checked before the piece is appended. With a limit of 100 and 90 bytes held, a piece of 20
    // is read as 12 with 8 left over, and 90 + 12 + 8 = 110 is oversized.
    const std::size_t size = result.bytes.size() + length + reply->bytes_after;
    if (size > limit) return oversized(size);
    append(*reply, result.bytes);
    xcb_delete_property(c, window, property_);
  }
}

}  // namespace tandrel::platform::x11
