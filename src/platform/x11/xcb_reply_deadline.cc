#include "platform/x11/xcb_reply_deadline.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>

namespace tandrel::platform::x11 {
namespace {

// Another thread sharing the connection may read our reply off the socket;
// waking up this often finds it in XCB's queue.
constexpr std::chrono::milliseconds kPollSlice{20};

}  // namespace

void* awaitXcbReply(xcb_connection_t* connection, unsigned int sequence,
                    std::chrono::steady_clock::time_point deadline) {
  xcb_flush(connection);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    if (xcb_connection_has_error(connection) != 0) return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      xcb_discard_reply(connection, sequence);
      return nullptr;
    }
    pollfd entry{xcb_get_file_descriptor(connection), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(std::min(left, kPollSlice).count()) + 1);
  }
}

}  // namespace tandrel::platform::x11
