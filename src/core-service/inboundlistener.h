#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core-service/coreconfig.h"

// What a running configuration holds of each of its listening inbounds, whatever they speak: it starts
// and stops them, hands them over to a configuration that keeps them, and knows where they listen so
// that the core never dials itself.
namespace norvane::coreservice {

class InboundListener
{
public:
    virtual ~InboundListener() = default;

    // Binds and starts. Throws std::runtime_error naming the inbound and the address.
    virtual void start() = 0;
    // Stops listening; the connections it accepted are closed by the broker.
    virtual void stop() = 0;

    [[nodiscard]] virtual const InboundSpec &spec() const = 0;
    // The port it listens on (the one it got when the configuration asked for 0).
    [[nodiscard]] virtual std::uint16_t port() const = 0;
    // The address it listens on (as configured) and its port.
    [[nodiscard]] virtual boost::asio::ip::tcp::endpoint endpoint() const = 0;
    // Whether it takes TCP connections (udp false) or UDP datagrams (udp true) on that port.
    [[nodiscard]] virtual bool receives(bool udp) const = 0;
    // Tells this listener's connections apart from those of others (ProxiedConnection::listener).
    [[nodiscard]] virtual std::uint64_t id() const = 0;
};

// A listener identity never given before in this process.
inline std::uint64_t nextListenerId()
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace norvane::coreservice
