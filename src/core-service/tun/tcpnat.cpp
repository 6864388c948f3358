/*
 * Keeps TCP translations in a 65536-slot vector indexed by port, each slot holding a state, a flow
 * and a timestamp, plus a hash map from flow to port. A slot goes from free to pending on a
 * program's SYN, to open in accepted(), to closed in closed(), and back to free through sweep() or
 * a new SYN; every public method holds the one mutex.
 */
#include "core-service/tun/tcpnat.h"

#include <functional>

#include "core-service/tun/ippacket.h"

namespace norvane::coreservice::tun {

namespace {
// Ports below this are never handed out: a connection from F to A's privileged ports would look odd
// in any tool that lists sockets.
constexpr std::uint16_t firstPort = 1024;
} // namespace

// Mixes the two address hashes with multiplier 31 and packs both ports into one value, source port
// above destination port.
std::size_t FlowHash::operator()(const Flow &f) const noexcept
{
    std::size_t h = std::hash<ip::address>{}(f.source);
    h = h * 31 + std::hash<ip::address>{}(f.destination);
    h = h * 31 + (std::size_t(f.sourcePort) << 16 | f.destinationPort);
    return h;
}

TcpNat::TcpNat()
    : TcpNat(Limits{})
{
}

TcpNat::TcpNat(Limits limits)
    : m_limits(limits)
    , m_slots(65536)
    , m_next(firstPort)
{
}

void TcpNat::release(std::uint16_t port)
{
    Slot &slot = m_slots[port];
    // The flow's entry is erased only while it still points at this port, so releasing a stale
    // slot never drops a newer mapping.
    if (const auto it = m_byFlow.find(slot.flow); it != m_byFlow.end() && it->second == port)
        m_byFlow.erase(it);
    slot = Slot{};
}

std::optional<std::uint16_t> TcpNat::fromProgram(const Flow &flow, std::uint8_t tcpFlags, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    // SYN without ACK: a SYN-ACK never opens a mapping.
    const bool syn = (tcpFlags & (tcpSyn | tcpAck)) == tcpSyn;
    if (const auto it = m_byFlow.find(flow); it != m_byFlow.end()) {
        const std::uint16_t port = it->second;
        // A SYN for a connection that has closed starts a new one on a fresh port: the old port's
        // socket may still wait out its last packets.
        if (!(syn && m_slots[port].state == State::closed))
            return port;
        release(port);
    }
    if (!syn)
        return std::nullopt;
    for (std::size_t tries = 0; tries < m_slots.size(); ++tries) {
        const std::uint16_t port = m_next;
        // Round robin from m_next: after 65535 the search wraps to 1024, and up to 65536 tries
        // give every port a chance before giving up.
        m_next = m_next == 65535 ? firstPort : std::uint16_t(m_next + 1);
        if (port < firstPort || m_slots[port].state != State::free)
            continue;
        m_slots[port] = Slot{State::pending, flow, now};
        m_byFlow[flow] = port;
        return port;
    }
    return std::nullopt;
}

std::optional<Flow> TcpNat::toProgram(std::uint16_t port) const
{
    std::lock_guard lock(m_mutex);
    const Slot &slot = m_slots[port];
    // Pending and closed slots still translate, so replies to an unaccepted SYN and a closed
    // connection's last packets pass.
    if (slot.state == State::free)
        return std::nullopt;
    return slot.flow;
}

std::optional<Flow> TcpNat::accepted(std::uint16_t port)
{
    std::lock_guard lock(m_mutex);
    Slot &slot = m_slots[port];
    // Only a pending slot opens; a second accept of the same port yields nullopt.
    if (slot.state != State::pending)
        return std::nullopt;
    slot.state = State::open;
    return slot.flow;
}

void TcpNat::closed(std::uint16_t port, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    Slot &slot = m_slots[port];
    // A pending slot stays pending, so the unaccepted limit still removes it.
    if (slot.state == State::open) {
        slot.state = State::closed;
        slot.since = now;
    }
}

std::size_t TcpNat::sweep(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::uint16_t> expired;
    for (const auto &[flow, port] : m_byFlow) {
        const Slot &slot = m_slots[port];
        if ((slot.state == State::pending && now - slot.since > m_limits.unaccepted)
            || (slot.state == State::closed && now - slot.since > m_limits.afterClose))
            expired.push_back(port);
    }
    // Released after the loop because release() erases from m_byFlow, which the loop iterates;
    // open slots never expire.
    for (const std::uint16_t port : expired)
        release(port);
    return expired.size();
}

std::size_t TcpNat::size() const
{
    std::lock_guard lock(m_mutex);
    return m_byFlow.size();
}

} // namespace norvane::coreservice::tun
