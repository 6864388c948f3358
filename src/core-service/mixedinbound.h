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
#include "core-service/inboundlistener.h"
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

// Where the core sent a connection, fixed once it is routed: what the connection list shows and what a
// reload checks to decide whether the connection may stay open.
struct ConnectionRoute
{
    std::uint64_t id = 0;
    std::string inbound; // the inbound's tag
    Destination destination;
    // The outbound the route chose, then the member each group on the way uses, down to the node
    // that carries the connection (one element when the route chose a node).
    std::vector<std::string> chain;
    // "route.rules[N]" for the rule that matched, "final" otherwise.
    std::string rule;
    std::int64_t startedAtMs = 0; // since the epoch
};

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
    // Ends the connection with a reset, so that the client sees it cut rather than finished: a
    // download that ends here must never look complete. Runs on the connection's executor.
    void abort()
    {
        boost::system::error_code ignored;
        client.socket().set_option(asio::socket_base::linger(true, 0), ignored);
        if (handshakeTimer)
            handshakeTimer->cancel();
        close();
    }
    [[nodiscard]] bool closed() { return !client.socket().is_open(); }
    TcpStream client;
    asio::ip::address peer;
    std::uint16_t peerPort = 0;
    // The listener that accepted it (an identity only; 0 for an inbound that has none).
    std::uint64_t listener = 0;
    // Set once the broker has dialed.
    StreamPtr upstream;
    // Closes the connection when the client does not finish its request in time; cancelled once the
    // relay starts.
    std::shared_ptr<asio::steady_timer> handshakeTimer;
    // This connection's bytes; the traffic totals add them up.
    TrafficCounters counters;
    // Set when it is routed, under the lock of the table that lists it (ConnectionTable).
    std::shared_ptr<const ConnectionRoute> route;
};

// Routes and dials for an inbound: streams here, datagrams through PacketBroker (udpassociation.h).
class ConnectionBroker : public PacketBroker
{
public:
    // Routes and connects; throws DialFailure.
    virtual asio::awaitable<StreamPtr> open(ConnectionMetadata connection) = 0;
    // The same for a connection the broker lists (see connectionOpened): its route is recorded on it,
    // so that it can be listed, closed by its id, and kept or cut by a reload.
    virtual asio::awaitable<StreamPtr> openFor(std::shared_ptr<ProxiedConnection> connection,
                                               ConnectionMetadata metadata)
    {
        (void)connection;
        co_return co_await open(std::move(metadata));
    }
    // Called when a client connects and when its connection ends.
    virtual void connectionOpened(const std::shared_ptr<ProxiedConnection> &connection) = 0;
    virtual void connectionClosed(const std::shared_ptr<ProxiedConnection> &connection) = 0;
};

class MixedInbound : public InboundListener, public std::enable_shared_from_this<MixedInbound>
{
public:
    enum class Protocols { both, httpOnly, socksOnly };

    // Every executor accepts on the same port and serves what it accepted.
    MixedInbound(std::vector<asio::any_io_executor> executors, InboundSpec spec,
                 std::shared_ptr<ConnectionBroker> broker, LogFunction log);

    // Binds and starts accepting. Throws std::runtime_error naming the inbound and the address.
    void start() override;
    // Stops accepting; connections are closed by the broker.
    void stop() override;
    [[nodiscard]] std::uint16_t port() const override { return m_port; }
    [[nodiscard]] const InboundSpec &spec() const override { return m_spec; }
    [[nodiscard]] tcp::endpoint endpoint() const override;
    // Its UDP associations have ports of their own.
    [[nodiscard]] bool receives(bool udp) const override { return !udp; }
    [[nodiscard]] std::uint64_t id() const override { return m_id; }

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
    const std::uint64_t m_id;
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
