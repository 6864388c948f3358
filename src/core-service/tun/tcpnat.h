#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

// The address translation that hands TCP connections entering the TUN device to the kernel's own TCP:
// a program's packet for D:d from S:s is sent back into the device as from F:p to A:L, where A is the
// device's address, L the port of the inbound's listener there, F a second address inside the
// device's block and p a port this table hands out per connection. The listener accepts F:p; the
// table tells which D:d that connection was for. The kernel's replies (A:L to F:p) come out of the
// device and are sent back as from D:d to S:s.
//
// One table per address family. A mapping is made by a program's SYN, kept while the connection the
// listener accepted lives, and for a while after it closed (so the last FIN and ACK packets still pass);
// one whose SYN never reached the listener goes after a while too. Safe to use from several threads.
namespace norvane::coreservice::tun {

namespace ip = boost::asio::ip;

struct Flow
{
    ip::address source;
    std::uint16_t sourcePort = 0;
    ip::address destination;
    std::uint16_t destinationPort = 0;

    bool operator==(const Flow &) const = default;
};

struct FlowHash
{
    std::size_t operator()(const Flow &f) const noexcept;
};

class TcpNat
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits
    {
        // A SYN the listener has not accepted within this time is given up.
        Clock::duration unaccepted = std::chrono::seconds(30);
        // How long a closed connection's mapping stays for its last packets.
        Clock::duration afterClose = std::chrono::seconds(60);
    };

    TcpNat();
    explicit TcpNat(Limits limits);

    // The port of F that a program's packet goes out as; a SYN (without ACK) makes the mapping when
    // there is none, or a new one when the old connection has closed. nullopt: no mapping (drop), or
    // every port is taken.
    std::optional<std::uint16_t> fromProgram(const Flow &flow, std::uint8_t tcpFlags, Clock::time_point now);
    // The program's flow behind a port, for the kernel's reply packets.
    [[nodiscard]] std::optional<Flow> toProgram(std::uint16_t port) const;
    // The listener accepted the connection from F:port: its flow, which now lives until closed().
    std::optional<Flow> accepted(std::uint16_t port);
    void closed(std::uint16_t port, Clock::time_point now);
    // Forgets the mappings whose time is up; gives how many.
    std::size_t sweep(Clock::time_point now);

    [[nodiscard]] std::size_t size() const;

private:
    enum class State : std::uint8_t { free, pending, open, closed };
    struct Slot
    {
        State state = State::free;
        Flow flow;
        Clock::time_point since;
    };

    void release(std::uint16_t port);

    Limits m_limits;
    mutable std::mutex m_mutex;
    std::vector<Slot> m_slots; // by port
    std::unordered_map<Flow, std::uint16_t, FlowHash> m_byFlow;
    std::uint16_t m_next = 0;
};

} // namespace norvane::coreservice::tun
