#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>

struct xcb_connection_t;

namespace tandrel::platform::x11 {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using XcbReply = std::unique_ptr<Reply, FreeReply>;

// Waits for the reply to request `sequence` until `deadline`, polling the
// connection's descriptor, so a stopped or vanished server cannot hang the
// caller. None on an X error, a broken connection or when time runs out (the
// late reply is then discarded). Flushes first.
void* awaitXcbReply(xcb_connection_t* connection, unsigned int sequence,
                    std::chrono::steady_clock::time_point deadline);

template <class Reply>
XcbReply<Reply> awaitXcbReply(xcb_connection_t* connection, unsigned int sequence,
                              std::chrono::steady_clock::time_point deadline) {
  return XcbReply<Reply>(static_cast<Reply*>(awaitXcbReply(connection, sequence, deadline)));
}

}  // namespace tandrel::platform::x11
