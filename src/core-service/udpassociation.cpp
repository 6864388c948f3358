/*
 * Relays one SOCKS5 UDP association. receiveLoop reads each client datagram, strips its SOCKS
 * header, asks the broker which outbound carries it, and finds or creates the conversation for
 * that client source and outbound in m_nat. A new conversation is spawned into run, which opens
 * the packet connection, sends what queued while it dialed, sets ready and then copies replies
 * back to the client. Until ready is set, receiveLoop queues instead of sending. receiveLoop,
 * every run and expireLoop share m_nat, m_count and m_closed, and forget is the one place that
 * removes an entry and decrements the count.
 */
#include "core-service/udpassociation.h"

#include <deque>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/descriptors.h"
#include "core-service/idleexpiry.h"
#include "core-service/outbound.h"
#include "core-service/proxyprotocol.h"
#include "core-service/udpoutbounds.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

} // namespace

asio::ip::address plainAddress(const asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

struct UdpAssociation::Conversation
{
    udp::endpoint client;
    std::string outbound;
    PacketConnPtr conn;
    // Datagrams that arrived while the outbound dialed, sent once it has.
    std::deque<std::pair<Destination, std::vector<std::uint8_t>>> pending;
    // Set by run only once the queue is empty; until then conn may still be null, so receiveLoop
    // and expireLoop test this before touching conn.
    bool ready = false;
    // Refreshed by every datagram in either direction; expireLoop compares it with its cutoff.
    Clock::time_point lastActive = Clock::now();
};

UdpAssociation::UdpAssociation(asio::any_io_executor executor, std::shared_ptr<PacketBroker> broker,
                               std::string inboundTag, asio::ip::address client, Limits limits)
    : m_executor(executor)
    , m_broker(std::move(broker))
    , m_inboundTag(std::move(inboundTag))
    , m_client(plainAddress(client))
    , m_limits(limits)
    , m_socket(executor)
    , m_expiry(executor)
    , m_counters(m_broker->counters())
{
}

UdpAssociation::~UdpAssociation() = default;

udp::endpoint UdpAssociation::open(const asio::ip::address &local)
{
    const udp::endpoint at(local, 0);
    // Port 0 lets the system choose the port; the returned local_endpoint carries the chosen one.
    m_socket.open(at.protocol());
    closeOnExec(m_socket);
    m_socket.bind(at);
    // Replies to the client are sent without waiting: a client that does not read loses datagrams, as
    // on the network, instead of holding up the other conversations.
    m_socket.non_blocking(true);
    return m_socket.local_endpoint();
}

void UdpAssociation::start()
{
    // self keeps the association alive while either coroutine runs, even after its owner lets go.
    auto self = shared_from_this();
    asio::co_spawn(
        m_executor, [self]() { return self->receiveLoop(); }, asio::detached);
    asio::co_spawn(
        m_executor, [self]() { return self->expireLoop(); }, asio::detached);
}

void UdpAssociation::close()
{
    // Repeated calls do nothing; m_closed is set first so loops that wake from the cancelled
    // operations see it and stop.
    if (m_closed)
        return;
    m_closed = true;
    boost::system::error_code ignored;
    m_socket.close(ignored);
    m_expiry.cancel();
    // The loop walks a local copy, so forget calls from conversations that wake later find an
    // empty table and change nothing.
    auto nat = std::move(m_nat);
    m_nat.clear();
    // Reset here because forget will not decrement for the conversations just dropped.
    m_count = 0;
    for (auto &[source, conversations] : nat) {
        for (auto &[tag, conversation] : conversations) {
            if (conversation->conn)
                conversation->conn->close();
        }
    }
}

std::size_t UdpAssociation::conversations() const
{
    return m_count;
}

void UdpAssociation::forget(const std::shared_ptr<Conversation> &conversation)
{
    const auto source = m_nat.find(conversation->client);
    if (source == m_nat.end())
        return;
    const auto it = source->second.find(conversation->outbound);
    // A conversation already removed, and perhaps replaced by a newer one under the same key, must
    // neither take its successor out nor decrement m_count a second time.
    if (it == source->second.end() || it->second != conversation)
        return;
    source->second.erase(it);
    --m_count;
    // Sources left with no conversation are erased so the table does not keep one entry per source
    // port ever seen.
    if (source->second.empty())
        m_nat.erase(source);
}

asio::awaitable<void> UdpAssociation::receiveLoop()
{
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(maxDatagramSize);
    while (!m_closed) {
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = co_await m_socket.async_receive_from(asio::buffer(buffer), from,
                                                                   asio::redirect_error(use_awaitable, ec));
        // These errors come from close() shutting the socket; any other error skips just this
        // read.
        if (m_closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            break;
        if (ec)
            continue;
        // Only the client that asked for the association may use it.
        if (plainAddress(from.address()) != m_client) {
            ++m_foreignDropped;
            continue;
        }
        const std::optional<SocksUdpHeader> header = parseSocksUdpHeader(buffer.data(), n);
        if (!header)
            continue;
        const std::uint8_t *payload = buffer.data() + header->length;
        // header->length counts the SOCKS header, so the payload is the rest of the n bytes.
        const std::size_t size = n - header->length;
        std::string outbound;
        try {
            outbound = m_broker->routePacket(header->peer, m_inboundTag);
        } catch (const DialFailure &) {
            continue; // rejected, or an outbound without UDP: the datagram is dropped
        }
        // operator[] creates empty entries; when the limit is reached they are erased again, so
        // with 256 conversations open a datagram for a new key leaves nothing behind.
        std::shared_ptr<Conversation> &slot = m_nat[from][outbound];
        if (!slot) {
            if (m_count >= m_limits.conversations) {
                auto &source = m_nat[from];
                source.erase(outbound);
                if (source.empty())
                    m_nat.erase(from);
                continue;
            }
            slot = std::make_shared<Conversation>();
            slot->client = from;
            slot->outbound = outbound;
            ++m_count;
            // The conversation is captured by shared pointer, so it outlives its removal from the
            // table.
            asio::co_spawn(
                m_executor,
                [self, conversation = slot, first = header->peer]() { return self->run(conversation, first); },
                asio::detached);
        }
        // Copied out because the table can change while this coroutine waits in sendTo, which
        // would leave the reference dangling.
        const std::shared_ptr<Conversation> conversation = slot;
        conversation->lastActive = Clock::now();
        if (!conversation->ready) {
            // Once the queue holds pending datagrams, further ones are dropped until the
            // conversation is ready.
            if (conversation->pending.size() < m_limits.pending)
                conversation->pending.emplace_back(header->peer, std::vector<std::uint8_t>(payload, payload + size));
            continue;
        }
        try {
            // Awaited here, so no other datagram of this association is read until the send
            // finishes.
            co_await conversation->conn->sendTo(asio::buffer(payload, size), header->peer);
            m_counters->up.fetch_add(size, std::memory_order_relaxed);
        } catch (const std::exception &) {
            // The next datagram for this source and outbound then creates and dials a fresh
            // conversation.
            conversation->conn->close();
            forget(conversation);
        }
    }
}

asio::awaitable<void> UdpAssociation::run(std::shared_ptr<Conversation> conversation, Destination first)
{
    auto self = shared_from_this();
    try {
        conversation->conn = co_await m_broker->openPacket(conversation->outbound, first);
    } catch (const std::exception &) {
        // Anything queued is dropped with the conversation.
        forget(conversation); // the next datagram tries again
        co_return;
    }
    std::vector<std::uint8_t> buffer(maxDatagramSize);
    std::vector<std::uint8_t> out;
    try {
        // What arrived meanwhile goes first; while it is sent, newer datagrams still queue behind it.
        while (!conversation->pending.empty() && !m_closed) {
            auto [peer, data] = std::move(conversation->pending.front());
            conversation->pending.pop_front();
            co_await conversation->conn->sendTo(asio::buffer(data), peer);
            m_counters->up.fetch_add(data.size(), std::memory_order_relaxed);
        }
        conversation->ready = true;
        // If close ran while openPacket was pending, conn was still null then and was not closed,
        // so it is closed here.
        if (m_closed) {
            conversation->conn->close();
            co_return;
        }
        for (;;) {
            const Datagram datagram = co_await conversation->conn->receiveFrom(asio::buffer(buffer));
            if (m_closed)
                break;
            conversation->lastActive = Clock::now();
            out.clear();
            try {
                writeSocksUdpHeader(datagram.peer, out);
            } catch (const ProtocolError &) {
                continue;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(datagram.size));
            boost::system::error_code ec;
            // The socket is non-blocking, so a full send buffer loses this reply; down counts only
            // replies sent.
            m_socket.send_to(asio::buffer(out), conversation->client, 0, ec);
            if (!ec)
                m_counters->down.fetch_add(datagram.size, std::memory_order_relaxed);
        }
    } catch (const std::exception &) {
        // The conversation ended (closed for idleness, or its outbound failed).
    }
    conversation->conn->close();
    // If the conversation was already removed, forget changes nothing.
    forget(conversation);
}

asio::awaitable<void> UdpAssociation::expireLoop()
{
    auto self = shared_from_this();
    co_await sweepIdleConversations(
        m_expiry, m_limits.idle, [this] { return m_closed; },
        [this](Clock::time_point before) {
            // Collected first and closed afterwards, because forget erases from m_nat and would
            // break the iteration.
            std::vector<std::shared_ptr<Conversation>> idle;
            for (const auto &[source, conversations] : m_nat) {
                for (const auto &[tag, conversation] : conversations) {
                    // Conversations still dialing are skipped; their conn may not exist yet.
                    if (conversation->ready && conversation->lastActive < before)
                        idle.push_back(conversation);
                }
            }
            for (const auto &conversation : idle) {
                conversation->conn->close();
                forget(conversation);
            }
        });
}

} // namespace norvane::coreservice
