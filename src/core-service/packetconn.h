#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "core-service/destination.h"

// A datagram conversation through one outbound: what a SOCKS5 UDP association or a TUN flow sends
// and receives. Each datagram names its peer; an outbound that can reach only one destination per
// connection (VMess, VLESS) sends every datagram to the destination it was opened for and reports
// replies as coming from it. Errors are thrown as StreamError (stream.h); close() ends a pending
// receive.
namespace norvane::coreservice {

namespace asio = boost::asio;

struct Datagram
{
    std::size_t size = 0;
    Destination peer; // where the datagram came from
};

class PacketConn
{
public:
    virtual ~PacketConn() = default;
    PacketConn() = default;
    PacketConn(const PacketConn &) = delete;
    PacketConn &operator=(const PacketConn &) = delete;

    // Sends one datagram. A datagram too large for the outbound is dropped, as the network would.
    virtual asio::awaitable<void> sendTo(asio::const_buffer data, Destination peer) = 0;
    // Receives one datagram into buffer; a longer one is cut to the buffer's size.
    virtual asio::awaitable<Datagram> receiveFrom(asio::mutable_buffer buffer) = 0;
    virtual void close() = 0;

    [[nodiscard]] virtual asio::any_io_executor executor() = 0;
};

using PacketConnPtr = std::unique_ptr<PacketConn>;

// The largest datagram any path carries.
inline constexpr std::size_t maxDatagramSize = 65535;

} // namespace norvane::coreservice
