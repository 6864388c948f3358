#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// Moves bytes both ways between a client and its upstream until both directions have ended. Each
// direction splices through a kernel pipe (no copy into this process) and falls back to a buffer
// when no pipe can be had. A direction that ends cleanly half-closes the other side; one that fails
// closes both sockets, which ends the other direction too.
namespace norvane::coreservice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TrafficCounters
{
    std::uint64_t up = 0;   // client to upstream
    std::uint64_t down = 0; // upstream to client
};

// pendingToUpstream and pendingToClient are bytes already read during the handshakes.
asio::awaitable<void> relay(tcp::socket &client, tcp::socket &upstream, std::string pendingToUpstream,
                            std::string pendingToClient, std::shared_ptr<TrafficCounters> counters);

} // namespace norvane::coreservice
