#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core-service/stream.h"

// Moves bytes both ways between a client and its upstream until both directions have ended. When both
// ends are plain sockets a direction splices through a kernel pipe (no copy into this process);
// otherwise it copies through a buffer of at most bufferSize, taken from a per-thread pool only while
// data flows, so an idle connection holds neither pipe nor buffer. A write finishes before the next
// read starts (back-pressure). A direction that ends cleanly half-closes the other side; one that
// fails closes both ends (with a reset where an end is a socket), which ends the other direction too.
namespace norvane::coreservice {

namespace asio = boost::asio;

struct TrafficCounters
{
    std::atomic<std::uint64_t> up{0};   // client to upstream
    std::atomic<std::uint64_t> down{0}; // upstream to client
};

// pendingToUpstream is what the client sent during its handshake that belongs to the upstream.
asio::awaitable<void> relay(AsyncStream &client, AsyncStream &upstream, std::string pendingToUpstream,
                            std::shared_ptr<TrafficCounters> counters);

// Copies from one stream to the other until from ends (true) or either fails (false), counting what
// was written; the same buffer economy as relay.
asio::awaitable<bool> copyUntilEnd(AsyncStream &from, AsyncStream &to, std::atomic<std::uint64_t> &counter);

namespace relaylimits {
// The most one direction holds in this process when it copies.
inline constexpr std::size_t bufferSize = 64 * 1024;
} // namespace relaylimits

// Buffers the relays of this thread hold or keep for reuse: for tests and the memory figures.
struct RelayBufferStats
{
    std::size_t inUse = 0;
    std::size_t pooled = 0;
};
[[nodiscard]] RelayBufferStats relayBufferStats();

} // namespace norvane::coreservice
