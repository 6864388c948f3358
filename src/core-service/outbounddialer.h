#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core-service/coreconfig.h"
#include "core-service/destination.h"
#include "core-service/outbound.h"

// Opens the upstream side of a proxied connection through one outbound that carries traffic itself:
// "direct" connects, "socks" speaks SOCKS5 to its server, "http" sends CONNECT to its server, "block"
// refuses. Group outbounds are resolved to such a leaf by the caller. Every step shares one deadline.
namespace norvane::coreservice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Upstream
{
    tcp::socket socket;
    // Bytes the upstream proxy sent after its handshake that belong to the client.
    std::string pendingToClient;
};

// Resolves and connects to destination directly. Throws DialFailure.
asio::awaitable<tcp::socket> dialDirect(Destination destination, Deadline deadline);

// Connects through one leaf outbound. Throws DialFailure.
asio::awaitable<Upstream> dialThrough(const OutboundSpec &outbound, Destination destination, Deadline deadline);

} // namespace norvane::coreservice
