#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core-service/coreconfig.h"
#include "core-service/destination.h"
#include "core-service/inboundlistener.h"
#include "core-service/mixedinbound.h"

// A port forward: whatever reaches the listening port (TCP connections, UDP datagrams or both) is
// sent on to one fixed destination, override_address:override_port, through the outbound the route
// chooses for that destination (the route sees the inbound's tag, and the network). A missing
// override_address means the address the client connected to, a missing override_port the port it
// connected to; the check refuses an inbound with neither, which would forward to itself.
//
// TCP connections are listed and closed like those of any inbound. UDP keeps one datagram
// conversation per client source (address and port); the destination's replies go back to that
// source. A conversation idle for the idle limit is closed, and past the limit of conversations the
// least recently used one makes room.
namespace norvane::coreservice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

class DirectInbound : public InboundListener, public std::enable_shared_from_this<DirectInbound>
{
public:
    struct Limits
    {
        std::chrono::milliseconds idle = std::chrono::minutes(2);
        std::size_t conversations = 1024;
        // Datagrams held for a conversation while its outbound dials.
        std::size_t pending = 32;
    };

    // Connections are served on the executors in turn; the UDP socket lives on the first.
    DirectInbound(std::vector<asio::any_io_executor> executors, InboundSpec spec,
                  std::shared_ptr<ConnectionBroker> broker, LogFunction log, Limits limits);
    DirectInbound(std::vector<asio::any_io_executor> executors, InboundSpec spec,
                  std::shared_ptr<ConnectionBroker> broker, LogFunction log)
        : DirectInbound(std::move(executors), std::move(spec), std::move(broker), std::move(log), Limits{})
    {
    }
    ~DirectInbound();

    // Binds (TCP and UDP on the same port, as network asks) and starts. Throws std::runtime_error
    // naming the inbound and the address.
    void start() override;
    // Stops accepting and receiving and closes every UDP conversation; TCP connections are closed by
    // the broker.
    void stop() override;

    [[nodiscard]] const InboundSpec &spec() const override { return m_spec; }
    [[nodiscard]] std::uint16_t port() const override { return m_port; }
    [[nodiscard]] tcp::endpoint endpoint() const override { return {m_address, m_port}; }
    [[nodiscard]] bool receives(bool udp) const override;
    [[nodiscard]] std::uint64_t id() const override { return m_id; }
    // Open UDP conversations (readable from any thread).
    [[nodiscard]] std::size_t conversations() const { return m_count; }

private:
    struct Conversation;

    [[nodiscard]] Destination destinationFor(const asio::ip::address &localAddress, std::uint16_t localPort) const;
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(std::shared_ptr<ProxiedConnection> connection);
    asio::awaitable<void> receiveLoop();
    asio::awaitable<void> run(std::shared_ptr<Conversation> conversation);
    asio::awaitable<void> expireLoop();
    void forget(const std::shared_ptr<Conversation> &conversation);
    void closeOnLoop();
    [[nodiscard]] std::string name() const;

    std::vector<asio::any_io_executor> m_executors;
    const std::uint64_t m_id;
    InboundSpec m_spec;
    std::shared_ptr<ConnectionBroker> m_broker;
    LogFunction m_log;
    Limits m_limits;
    asio::ip::address m_address;
    std::uint16_t m_port = 0;
    std::unique_ptr<tcp::acceptor> m_acceptor;
    std::unique_ptr<udp::socket> m_socket;
    asio::steady_timer m_expiry;
    std::size_t m_nextExecutor = 0;
    std::map<udp::endpoint, std::shared_ptr<Conversation>> m_nat;
    std::atomic<std::size_t> m_count{0};
    std::atomic<bool> m_closed{false};
    bool m_routeFailureLogged = false;
};

} // namespace norvane::coreservice
