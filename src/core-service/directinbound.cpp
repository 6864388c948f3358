/*
 * Forwards a listening port to one destination. TCP connections are accepted on the first executor
 * and handed round-robin to the executors; serve then routes and relays each one through the
 * broker. All UDP datagrams pass through one socket on the first executor. receiveLoop keys a
 * conversation on each client endpoint in m_nat; run dials its outbound, drains the datagrams
 * queued meanwhile and sends replies back; expireLoop closes idle ones. The UDP state, the sockets
 * and closeOnLoop all run on the first executor, which is why stop posts there and waits.
 */
#include "core-service/directinbound.h"

#include <deque>
#include <future>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/descriptors.h"
#include "core-service/idleexpiry.h"
#include "core-service/outbound.h"
#include "core-service/relay.h"
#include "core-service/udpassociation.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

} // namespace

// Per-client UDP state shared by receiveLoop, run and the idle sweep. Whoever ends a conversation
// sets closed, and run checks it after every wait; lastActive drives both eviction and idleness.
struct DirectInbound::Conversation
{
    udp::endpoint client;
    Destination destination;
    std::string outbound;
    PacketConnPtr conn;
    // Datagrams that arrived while the outbound dialed, sent once it has.
    std::deque<std::vector<std::uint8_t>> pending;
    // False until run has dialed and sent the pending datagrams. Until then receiveLoop queues
    // instead of sending, which keeps the client's datagrams in order.
    bool ready = false;
    bool closed = false;
    Clock::time_point lastActive = Clock::now();
};

// Needs at least one executor: the expiry timer, the sockets and the UDP loops all use the first.
DirectInbound::DirectInbound(std::vector<asio::any_io_executor> executors, InboundSpec spec,
                             std::shared_ptr<ConnectionBroker> broker, LogFunction log, Limits limits)
    : m_executors(std::move(executors))
    , m_id(nextListenerId())
    , m_spec(std::move(spec))
    , m_broker(std::move(broker))
    , m_log(std::move(log))
    , m_limits(limits)
    , m_expiry(m_executors.front())
{
}

DirectInbound::~DirectInbound() = default;

bool DirectInbound::receives(bool udp) const
{
    // An empty network means both TCP and UDP.
    return m_spec.network.empty() || m_spec.network == (udp ? "udp" : "tcp");
}

std::string DirectInbound::name() const
{
    return "inbound \"" + (m_spec.tag.empty() ? m_spec.type : m_spec.tag) + "\"";
}

// With listenPort 0, the TCP bind takes a free port, and the UDP socket is then bound to that same
// port, so both share it. m_port is whatever the last bound socket reports.
void DirectInbound::start()
{
    boost::system::error_code ec;
    m_address = asio::ip::make_address(m_spec.listen, ec);
    if (ec)
        throw std::runtime_error(name() + ": listen \"" + m_spec.listen + "\" is not an IP address");
    // ec is captured by reference, so the message names the step that failed. closeOnLoop releases
    // what was already opened, such as the acceptor when the UDP bind fails, before the throw.
    auto fail = [&](const char *what, std::uint16_t port) {
        const std::string message = name() + ": cannot listen on " + std::string(what) + " "
            + Destination::fromHost(m_spec.listen, port).toString() + ": " + ec.message();
        closeOnLoop();
        throw std::runtime_error(message);
    };
    const bool wantTcp = receives(false);
    const bool wantUdp = receives(true);
    std::uint16_t port = m_spec.listenPort;
    if (wantTcp) {
        m_acceptor = std::make_unique<tcp::acceptor>(m_executors.front());
        m_acceptor->open(m_address.is_v6() ? tcp::v6() : tcp::v4(), ec);
        closeOnExec(*m_acceptor);
        if (!ec)
            m_acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            m_acceptor->bind(tcp::endpoint(m_address, port), ec);
        if (!ec)
            m_acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            fail("TCP", port);
        port = m_acceptor->local_endpoint().port();
    }
    if (wantUdp) {
        m_socket = std::make_unique<udp::socket>(m_executors.front());
        m_socket->open(m_address.is_v6() ? udp::v6() : udp::v4(), ec);
        closeOnExec(*m_socket);
        if (!ec)
            m_socket->bind(udp::endpoint(m_address, port), ec);
        // Replies go out without waiting: a client that does not read loses datagrams, as on the
        // network, instead of holding up the other conversations.
        if (!ec)
            m_socket->non_blocking(true, ec);
        if (ec)
            fail("UDP", port);
        port = m_socket->local_endpoint().port();
    }
    m_port = port;
    // Each loop holds self, so the inbound lives until every loop has returned.
    auto self = shared_from_this();
    if (m_acceptor)
        asio::co_spawn(
            m_acceptor->get_executor(), [self]() { return self->acceptLoop(); }, asio::detached);
    if (m_socket) {
        asio::co_spawn(
            m_executors.front(), [self]() { return self->receiveLoop(); }, asio::detached);
        asio::co_spawn(
            m_executors.front(), [self]() { return self->expireLoop(); }, asio::detached);
    }
}

void DirectInbound::stop()
{
    // The sockets belong to the first loop; they are closed there, and this waits, so that a
    // configuration replacing this one can listen on the same port at once.
    const auto *loop = m_executors.front().target<asio::io_context::executor_type>();
    // Runs directly when already on the first loop, where waiting for a posted task would never
    // return. It also runs directly when that executor is not an io_context's, since then there is
    // no thread to check.
    if (!loop || loop->running_in_this_thread()) {
        closeOnLoop();
        return;
    }
    std::promise<void> done;
    asio::post(m_executors.front(), [this, &done]() {
        closeOnLoop();
        done.set_value();
    });
    done.get_future().wait();
}

// m_nat is moved out and cleared before the conversations are closed. The forget calls their run
// coroutines make later then find nothing, and m_count, reset here, stays at zero.
void DirectInbound::closeOnLoop()
{
    m_closed = true;
    boost::system::error_code ignored;
    if (m_acceptor)
        m_acceptor->close(ignored);
    if (m_socket)
        m_socket->close(ignored);
    m_expiry.cancel();
    auto nat = std::move(m_nat);
    m_nat.clear();
    m_count = 0;
    for (auto &[source, conversation] : nat) {
        conversation->closed = true;
        if (conversation->conn)
            conversation->conn->close();
    }
}

Destination DirectInbound::destinationFor(const asio::ip::address &localAddress, std::uint16_t localPort) const
{
    const std::uint16_t port = m_spec.overridePort != 0 ? m_spec.overridePort : localPort;
    if (!m_spec.overrideAddress.empty())
        return Destination::fromHost(m_spec.overrideAddress, port);
    asio::ip::address address = plainAddress(localAddress);
    // A UDP socket on every address does not say which one a datagram came to: this machine's own.
    if (address.is_unspecified())
        address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                  : asio::ip::address(asio::ip::address_v4::loopback());
    return Destination::fromHost(address.to_string(), port);
}

asio::awaitable<void> DirectInbound::acceptLoop()
{
    auto self = shared_from_this();
    asio::steady_timer backoff(m_acceptor->get_executor());
    auto pause = std::chrono::milliseconds(0);
    // Across consecutive accept errors, pause goes 0, then 20, 40, 80 ms and so on, up to 1000 ms.
    // It falls back to 0 after the next success.
    while (!m_closed) {
        boost::system::error_code ec;
        // Connections are spread over the loops: the socket is made on the one that will serve it.
        const asio::any_io_executor serving = m_executors[m_nextExecutor++ % m_executors.size()];
        tcp::endpoint peer;
        tcp::socket socket = co_await m_acceptor->async_accept(serving, peer, asio::redirect_error(use_awaitable, ec));
        // Closing the acceptor ends the loop with operation_aborted.
        if (m_closed || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors or similar: wait, longer each time, instead of spinning.
            pause = std::clamp(pause * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
            backoff.expires_after(pause);
            co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        closeOnExec(socket);
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<ProxiedConnection>(std::move(socket));
        connection->peer = peer.address();
        connection->peerPort = peer.port();
        connection->listener = m_id;
        asio::co_spawn(
            serving, [self, connection]() { return self->serve(connection); }, asio::detached);
    }
}

asio::awaitable<void> DirectInbound::serve(std::shared_ptr<ProxiedConnection> connection)
{
    // connectionClosed always follows connectionOpened, also when routing or dialing throws.
    m_broker->connectionOpened(connection);
    ConnectionMetadata metadata;
    metadata.inboundTag = m_spec.tag;
    metadata.source = tcp::endpoint(connection->peer, connection->peerPort);
    boost::system::error_code ec;
    tcp::endpoint local = connection->client.socket().local_endpoint(ec);
    // If the socket cannot report its local endpoint, the listening address and port are used
    // instead.
    if (ec)
        local = tcp::endpoint(m_address, m_port);
    metadata.local = local;
    metadata.destination = destinationFor(local.address(), local.port());
    try {
        // Routed and listed like any inbound's connection; there is no handshake to wait for.
        StreamPtr upstream = co_await m_broker->openFor(connection, std::move(metadata));
        // If the connection was closed while its upstream was being opened, the upstream is
        // neither attached nor relayed.
        if (!connection->closed()) {
            connection->upstream = std::move(upstream);
            // Counted as this connection's bytes; they join the totals when it ends.
            co_await relay(connection->client, *connection->upstream, {},
                           std::shared_ptr<TrafficCounters>(connection, &connection->counters));
        }
    } catch (const std::exception &) {
        // Refused or unreachable: the client sees its connection closed; the broker logged why.
    }
    connection->close();
    m_broker->connectionClosed(connection);
}

asio::awaitable<void> DirectInbound::receiveLoop()
{
    auto self = shared_from_this();
    const std::shared_ptr<TrafficCounters> counters = m_broker->counters();
    std::vector<std::uint8_t> buffer(maxDatagramSize);
    boost::system::error_code ec;
    // The local endpoint is read once; with a wildcard bind it is unspecified, and destinationFor
    // turns that into loopback. Receive errors other than those of a closed socket skip the
    // datagram and keep the loop going.
    const udp::endpoint local = m_socket->local_endpoint(ec);
    while (!m_closed) {
        udp::endpoint from;
        const std::size_t n = co_await m_socket->async_receive_from(asio::buffer(buffer), from,
                                                                    asio::redirect_error(use_awaitable, ec));
        if (m_closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            break;
        if (ec)
            continue;
        // operator[] inserts an empty slot for a new source, and a route failure erases it again,
        // so no null entry outlives this block. Erasing the evicted entry below leaves slot valid,
        // because std::map erase invalidates only the erased element.
        std::shared_ptr<Conversation> &slot = m_nat[from];
        if (!slot) {
            const Destination destination = destinationFor(local.address(), local.port());
            std::string outbound;
            try {
                outbound = m_broker->routePacket(destination, m_spec.tag);
            } catch (const DialFailure &failure) {
                // Rejected, or an outbound without UDP: the datagram is dropped, and said once.
                m_nat.erase(from);
                // Only the first route failure of this inbound is logged; later drops are silent.
                if (!m_routeFailureLogged) {
                    m_routeFailureLogged = true;
                    m_log(LogLevel::warn,
                          name() + ": datagrams to " + destination.toString() + " are dropped: " + failure.what());
                }
                continue;
            }
            if (m_count >= m_limits.conversations) {
                // The least recently used conversation makes room (slot itself is still empty).
                std::shared_ptr<Conversation> oldest;
                // Finding the oldest is a scan over every entry of m_nat.
                for (const auto &[source, conversation] : m_nat) {
                    if (conversation && (!oldest || conversation->lastActive < oldest->lastActive))
                        oldest = conversation;
                }
                if (oldest) {
                    oldest->closed = true;
                    if (oldest->conn)
                        oldest->conn->close();
                    forget(oldest);
                }
            }
            slot = std::make_shared<Conversation>();
            slot->client = from;
            slot->destination = destination;
            slot->outbound = std::move(outbound);
            ++m_count;
            // run starts on the same executor as this loop.
            asio::co_spawn(
                m_executors.front(), [self, conversation = slot]() { return self->run(conversation); }, asio::detached);
        }
        const std::shared_ptr<Conversation> conversation = slot;
        conversation->lastActive = Clock::now();
        if (!conversation->ready) {
            // At most m_limits.pending datagrams (32 by default) are held; later ones are dropped
            // until the dial finishes.
            if (conversation->pending.size() < m_limits.pending)
                conversation->pending.emplace_back(buffer.begin(), buffer.begin() + std::ptrdiff_t(n));
            continue;
        }
        try {
            // A failed send ends the conversation; the client's next datagram starts a new one
            // with a fresh route.
            co_await conversation->conn->sendTo(asio::buffer(buffer.data(), n), conversation->destination);
            counters->up.fetch_add(n, std::memory_order_relaxed);
        } catch (const std::exception &) {
            conversation->closed = true;
            conversation->conn->close();
            forget(conversation);
        }
    }
}

asio::awaitable<void> DirectInbound::run(std::shared_ptr<Conversation> conversation)
{
    auto self = shared_from_this();
    const std::shared_ptr<TrafficCounters> counters = m_broker->counters();
    try {
        conversation->conn = co_await m_broker->openPacket(conversation->outbound, conversation->destination);
    } catch (const std::exception &failure) {
        m_log(LogLevel::info, name() + ": " + failure.what());
        // A failed dial forgets the conversation, and with it any queued datagrams.
        forget(conversation); // the next datagram tries again
        co_return;
    }
    // Evicted or stopped during the dial: the new connection is closed at once.
    if (conversation->closed || m_closed) {
        conversation->conn->close();
        co_return;
    }
    std::vector<std::uint8_t> buffer(maxDatagramSize);
    try {
        // What arrived meanwhile goes first; while it is sent, newer datagrams still queue behind it.
        while (!conversation->pending.empty() && !conversation->closed) {
            const std::vector<std::uint8_t> data = std::move(conversation->pending.front());
            conversation->pending.pop_front();
            co_await conversation->conn->sendTo(asio::buffer(data), conversation->destination);
            counters->up.fetch_add(data.size(), std::memory_order_relaxed);
        }
        // From here receiveLoop sends directly. pending was empty when the loop above ended and
        // nothing is awaited in between, so no queued datagram is left behind.
        conversation->ready = true;
        while (!conversation->closed) {
            const Datagram datagram = co_await conversation->conn->receiveFrom(asio::buffer(buffer));
            if (conversation->closed || m_closed)
                break;
            conversation->lastActive = Clock::now();
            boost::system::error_code ec;
            // The socket is non-blocking, so a reply that cannot be sent at once is dropped and
            // not counted in down.
            m_socket->send_to(asio::buffer(buffer.data(), datagram.size), conversation->client, 0, ec);
            if (!ec)
                counters->down.fetch_add(datagram.size, std::memory_order_relaxed);
        }
    } catch (const std::exception &) {
        // The conversation ended (closed for idleness, or its outbound failed).
    }
    conversation->conn->close();
    forget(conversation);
}

asio::awaitable<void> DirectInbound::expireLoop()
{
    auto self = shared_from_this();
    co_await sweepIdleConversations(
        m_expiry, m_limits.idle, [this] { return m_closed.load(); },
        [this](Clock::time_point before) {
            // Only ready conversations are swept, so one still dialing, whose conn may be empty,
            // is left alone. The idle ones are collected before any is forgotten, because forget
            // erases from the m_nat being iterated.
            std::vector<std::shared_ptr<Conversation>> idle;
            for (const auto &[source, conversation] : m_nat) {
                if (conversation->ready && conversation->lastActive < before)
                    idle.push_back(conversation);
            }
            for (const auto &conversation : idle) {
                conversation->closed = true;
                conversation->conn->close();
                forget(conversation);
            }
        });
}

void DirectInbound::forget(const std::shared_ptr<Conversation> &conversation)
{
    const auto it = m_nat.find(conversation->client);
    // The identity check stops a stale conversation, such as one evicted while its run was still
    // dialing, from removing the newer conversation that now holds the same client endpoint. It
    // also keeps m_count from being decremented twice.
    if (it == m_nat.end() || it->second != conversation)
        return;
    m_nat.erase(it);
    --m_count;
}

} // namespace norvane::coreservice
