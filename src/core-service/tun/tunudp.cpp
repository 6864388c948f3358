/*
 * Carries UDP between programs writing to the device and the outbounds the broker picks. Each
 * datagram is routed, then queued on a conversation keyed by the program's source endpoint and the
 * outbound tag. run opens the outbound's packet connection, starts drain to send the queue, and
 * writes each reply back as an IP packet through the PacketWriter. forget takes a conversation out
 * of the table, expireLoop closes those idle too long, and close ends them all. Each coroutine
 * holds a shared pointer to the object.
 */
#include "core-service/tun/tunudp.h"

#include <deque>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/idleexpiry.h"
#include "core-service/outbound.h"
#include "core-service/tun/ippacket.h"

namespace norvane::coreservice::tun {

namespace {
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
} // namespace

struct TunUdp::Conversation
{
    udp::endpoint program;
    std::string outbound;
    PacketConnPtr conn;
    // Datagrams waiting to be sent, each with its own destination. The queue fills while the
    // connection is opening or drain is busy, up to m_limits.pending.
    std::deque<std::pair<Destination, std::vector<std::uint8_t>>> pending;
    // ready: conn is open and drain may run. sending: a drain coroutine owns the queue, so at most
    // one sends at a time and order is kept.
    bool ready = false;
    bool sending = false;
    Clock::time_point lastActive = Clock::now();
};

TunUdp::TunUdp(asio::any_io_executor executor, std::shared_ptr<PacketBroker> broker, std::string inboundTag,
               PacketWriter write, Limits limits)
    : m_executor(executor)
    , m_broker(std::move(broker))
    , m_inboundTag(std::move(inboundTag))
    , m_write(std::move(write))
    , m_limits(limits)
    , m_expiry(executor)
    , m_counters(m_broker->counters())
{
}

void TunUdp::start()
{
    asio::co_spawn(
        m_executor, [self = shared_from_this()]() { return self->expireLoop(); }, asio::detached);
}

void TunUdp::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_expiry.cancel();
    // The table is moved out before any connection is closed, so runs that end afterwards find
    // nothing to erase in forget.
    auto nat = std::move(m_nat);
    m_nat.clear();
    m_count = 0;
    for (auto &[source, conversations] : nat)
        for (auto &[tag, conversation] : conversations)
            if (conversation->conn)
                conversation->conn->close();
}

void TunUdp::forget(const std::shared_ptr<Conversation> &conversation)
{
    const auto source = m_nat.find(conversation->program);
    if (source == m_nat.end())
        return;
    const auto it = source->second.find(conversation->outbound);
    // Only this exact object is erased, so a newer conversation that took the same slot is left
    // alone, and m_count drops once per erase.
    if (it == source->second.end() || it->second != conversation)
        return;
    source->second.erase(it);
    --m_count;
    if (source->second.empty())
        m_nat.erase(source);
}

void TunUdp::fromProgram(const udp::endpoint &source, const udp::endpoint &destination,
                         std::span<const std::uint8_t> payload)
{
    if (m_closed)
        return;
    const Destination peer = Destination::fromHost(destination.address().to_string(), destination.port());
    std::string outbound;
    try {
        outbound = m_broker->routePacket(peer, m_inboundTag);
    } catch (const DialFailure &) {
        return; // rejected, or an outbound without UDP: the datagram is dropped
    }
    // operator[] creates the source's map and an empty slot when they are absent; the refusal
    // branch below erases them again so no empty entries stay.
    std::shared_ptr<Conversation> &slot = m_nat[source][outbound];
    if (!slot) {
        // Over the limit, the datagram is dropped rather than evicting another conversation.
        if (m_count >= m_limits.conversations) {
            auto &conversations = m_nat[source];
            conversations.erase(outbound);
            if (conversations.empty())
                m_nat.erase(source);
            return;
        }
        slot = std::make_shared<Conversation>();
        slot->program = source;
        slot->outbound = outbound;
        ++m_count;
        asio::co_spawn(
            m_executor,
            [self = shared_from_this(), conversation = slot, peer]() { return self->run(conversation, peer); },
            asio::detached);
    }
    const std::shared_ptr<Conversation> conversation = slot;
    conversation->lastActive = Clock::now();
    if (conversation->pending.size() >= m_limits.pending)
        return; // as a full queue on the network would
    conversation->pending.emplace_back(peer, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    // While the connection is opening, datagrams only queue; run starts the first drain once it is
    // open.
    if (conversation->ready && !conversation->sending) {
        conversation->sending = true;
        asio::co_spawn(
            m_executor, [self = shared_from_this(), conversation]() { return self->drain(conversation); },
            asio::detached);
    }
}

asio::awaitable<void> TunUdp::drain(std::shared_ptr<Conversation> conversation)
{
    auto self = shared_from_this();
    try {
        // Stops at an empty queue; a datagram added later starts a new drain, because sending is
        // cleared at the end.
        while (!conversation->pending.empty() && !m_closed) {
            auto [peer, data] = std::move(conversation->pending.front());
            conversation->pending.pop_front();
            co_await conversation->conn->sendTo(asio::buffer(data), peer);
            m_counters->up.fetch_add(data.size(), std::memory_order_relaxed);
        }
    } catch (const std::exception &) {
        // A failed send closes the connection and removes the conversation, so the next datagram
        // from that source opens a new one.
        conversation->conn->close();
        forget(conversation);
    }
    conversation->sending = false;
}

asio::awaitable<void> TunUdp::run(std::shared_ptr<Conversation> conversation, Destination first)
{
    auto self = shared_from_this();
    try {
        conversation->conn = co_await m_broker->openPacket(conversation->outbound, first);
    } catch (const std::exception &) {
        forget(conversation); // the next datagram tries again
        co_return;
    }
    // close may have run while the connection was opening; the new connection is closed, and the
    // conversation is already out of the table.
    if (m_closed) {
        conversation->conn->close();
        co_return;
    }
    conversation->ready = true;
    // sending is set before the spawn, so a datagram that arrives meanwhile does not start a
    // second drain.
    conversation->sending = true;
    asio::co_spawn(m_executor, drain(conversation), asio::detached);
    std::vector<std::uint8_t> buffer(maxDatagramSize);
    std::vector<std::uint8_t> packet;
    const bool v6 = conversation->program.address().is_v6();
    try {
        for (;;) {
            const Datagram datagram = co_await conversation->conn->receiveFrom(asio::buffer(buffer));
            if (m_closed)
                break;
            conversation->lastActive = Clock::now();
            // Only a peer of the program's own family can be written back as an IP packet.
            if (!datagram.peer.ip)
                continue;
            ip::address from = plainAddress(*datagram.peer.ip);
            if (from.is_v6() != v6)
                continue;
            const std::size_t size = udpPacketSize(v6, datagram.size);
            // A packet longer than 65535 bytes cannot be written as one IP packet, so that reply
            // is dropped.
            if (size > 65535)
                continue;
            packet.resize(size);
            buildUdpPacket(packet, from, datagram.peer.port, conversation->program.address(),
                           conversation->program.port(), std::span<const std::uint8_t>(buffer.data(), datagram.size));
            m_write(packet.data(), packet.size());
            m_counters->down.fetch_add(datagram.size, std::memory_order_relaxed);
        }
    } catch (const std::exception &) {
        // The conversation ended (closed for idleness, or its outbound failed).
    }
    conversation->conn->close();
    forget(conversation);
}

asio::awaitable<void> TunUdp::expireLoop()
{
    auto self = shared_from_this();
    co_await sweepIdleConversations(
        m_expiry, m_limits.idle, [this] { return m_closed; },
        [this](Clock::time_point before) {
            // Idle conversations are gathered first because forget erases from m_nat during the
            // walk. Conversations still opening are not ready and have no connection, so they are
            // never expired here.
            std::vector<std::shared_ptr<Conversation>> idle;
            for (const auto &[source, conversations] : m_nat)
                for (const auto &[tag, conversation] : conversations)
                    if (conversation->ready && conversation->lastActive < before)
                        idle.push_back(conversation);
            for (const auto &conversation : idle) {
                conversation->conn->close();
                forget(conversation);
            }
        });
}

} // namespace norvane::coreservice::tun
