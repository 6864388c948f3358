#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core-service/coreconfig.h"
#include "core-service/destination.h"
#include "core-service/outbound.h"
#include "core-service/proxyprotocol.h"
#include "core-service/relay.h"
#include "core-service/router.h"
#include "core-service/stream.h"
#include "core-service/udpassociation.h"

// The local listening port: HTTP/1.1 proxying (CONNECT and absolute-form requests) and SOCKS5 (no
// authentication, CONNECT and UDP ASSOCIATE) on one port, told apart by the first byte. Routing and dialing belong to
// the broker; the inbound speaks the client's protocol and relays.
namespace norvane::coreservice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One proxied connection, reachable by the broker so that stopping a configuration can close it.
struct ProxiedConnection
{
    explicit ProxiedConnection(tcp::socket clientSocket)
        : client(std::move(clientSocket))
    {
    }
    void close()
    {
        client.close();
        if (upstream)
            upstream->close();
    }
    [[nodiscard]] bool closed() { return !client.socket().is_open(); }
    TcpStream client;
    asio::ip::address peer;
    // Set once the broker has dialed.
    StreamPtr upstream;
    // Closes the connection when the client does not finish its request in time; cancelled once the
    // relay starts.
    std::shared_ptr<asio::steady_timer> handshakeTimer;
};

// Routes and dials for an inbound: streams here, datagrams through PacketBroker (udpassociation.h).
class ConnectionBroker : public PacketBroker
{
public:
    // Routes and connects; throws DialFailure.
    virtual asio::awaitable<StreamPtr> open(ConnectionMetadata connection) = 0;
    // Called when a client connects and when its connection ends.
    virtual void connectionOpened(const std::shared_ptr<ProxiedConnection> &connection) = 0;
    virtual void connectionClosed(const std::shared_ptr<ProxiedConnection> &connection) = 0;
};

class MixedInbound : public std::enable_shared_from_this<MixedInbound>
{
public:
    enum class Protocols { both, httpOnly, socksOnly };

    using LogFunction = std::function<void(int level, const std::string &message)>;

    // Every executor accepts on the same port and serves what it accepted.
    MixedInbound(std::vector<asio::any_io_executor> executors, InboundSpec spec,
                 std::shared_ptr<ConnectionBroker> broker, LogFunction log);

    // Binds and starts accepting. Throws std::runtime_error naming the inbound and the address.
    void start();
    // Stops accepting; connections are closed by the broker.
    void stop();
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] const InboundSpec &spec() const { return m_spec; }
    // The address the inbound listens on (as configured) and its port.
    [[nodiscard]] tcp::endpoint endpoint() const;

    // Open connections allowed from one client address: a third of the descriptor limit (each takes two
    // descriptors or more), at least this. A single address can then never take them all.
    static constexpr std::size_t minPerClientLimit = 32;

private:
    asio::awaitable<void> acceptLoop(std::size_t index);
    asio::awaitable<void> serve(std::shared_ptr<ProxiedConnection> connection);
    // received: what the client sent so far.
    asio::awaitable<void> serveSocks(std::shared_ptr<ProxiedConnection> connection, std::string received);
    // A SOCKS5 UDP association, for as long as the client keeps its connection.
    asio::awaitable<void> serveUdpAssociation(std::shared_ptr<ProxiedConnection> connection);
    asio::awaitable<void> serveHttp(std::shared_ptr<ProxiedConnection> connection, std::string received);
    // What the router learns about a connection: where it goes, from where, through which inbound.
    [[nodiscard]] ConnectionMetadata metadata(ProxiedConnection &connection, Destination destination) const;
    asio::awaitable<void> relayOpened(std::shared_ptr<ProxiedConnection> connection, StreamPtr upstream,
                                      std::string pendingToUpstream);
    // An absolute-form request: its head and body go to the origin, its response back to the client,
    // and then the connection closes; nothing the client sent after the body reaches this origin.
    asio::awaitable<void> forwardRequest(std::shared_ptr<ProxiedConnection> connection, StreamPtr upstream,
                                         std::string head, std::string received, HttpProxyRequest request);

    std::vector<asio::any_io_executor> m_executors;
    InboundSpec m_spec;
    Protocols m_protocols = Protocols::both;
    std::shared_ptr<ConnectionBroker> m_broker;
    LogFunction m_log;
    // One per executor, all on the same port.
    std::vector<std::unique_ptr<tcp::acceptor>> m_acceptors;
    std::uint16_t m_port = 0;
    std::size_t m_perClientLimit = 4096;
    std::mutex m_clientsMutex;
    std::unordered_map<asio::ip::address, std::size_t> m_clients;
    std::atomic<bool> m_clientLimitLogged{false};
};

} // namespace norvane::coreservice
