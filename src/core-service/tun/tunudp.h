#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core-service/destination.h"
#include "core-service/packetconn.h"
#include "core-service/relay.h"
#include "core-service/udpassociation.h"

// The UDP that programs send into the TUN device (DNS aside): each datagram is routed by its
// destination, and a table keyed by the program's source (address and port) holds, per outbound the
// routes lead to, one datagram conversation (the outbound's dialPacket). Replies are handed back as
// packets from the peer that sent them to the program's source. A conversation idle for the idle limit
// is closed; beyond the conversation limit new sources are dropped until one closes.
namespace norvane::coreservice::tun {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class TunUdp : public std::enable_shared_from_this<TunUdp>
{
public:
    struct Limits
    {
        std::chrono::milliseconds idle = std::chrono::minutes(5);
        std::size_t conversations = 4096;
        // Datagrams queued for one conversation while its outbound dials or sends.
        std::size_t pending = 64;
    };

    // Writes one packet into the device.
    using PacketWriter = std::function<void(const std::uint8_t *data, std::size_t size)>;

    TunUdp(asio::any_io_executor executor, std::shared_ptr<PacketBroker> broker, std::string inboundTag,
           PacketWriter write, Limits limits);

    void start();
    void close();

    // A datagram from a program, to be sent on to destination.
    void fromProgram(const udp::endpoint &source, const udp::endpoint &destination,
                     std::span<const std::uint8_t> payload);

    [[nodiscard]] std::size_t conversations() const { return m_count; }

private:
    struct Conversation;

    asio::awaitable<void> run(std::shared_ptr<Conversation> conversation, Destination first);
    asio::awaitable<void> drain(std::shared_ptr<Conversation> conversation);
    asio::awaitable<void> expireLoop();
    void forget(const std::shared_ptr<Conversation> &conversation);

    asio::any_io_executor m_executor;
    std::shared_ptr<PacketBroker> m_broker;
    std::string m_inboundTag;
    PacketWriter m_write;
    Limits m_limits;
    asio::steady_timer m_expiry;
    std::shared_ptr<TrafficCounters> m_counters;
    std::map<udp::endpoint, std::map<std::string, std::shared_ptr<Conversation>>> m_nat;
    std::atomic<std::size_t> m_count{0};
    bool m_closed = false;
};

} // namespace norvane::coreservice::tun
