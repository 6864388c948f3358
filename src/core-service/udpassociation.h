#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core-service/destination.h"
#include "core-service/packetconn.h"
#include "core-service/relay.h"

// One SOCKS5 UDP association on an inbound: a UDP socket of its own that the client sends its
// datagrams to, for as long as the client keeps the TCP connection that asked for it.
//
// Datagrams from any address but the client's are dropped, as are fragments and malformed headers.
// Each datagram is routed by its destination; a NAT table keyed by the client's source (address and
// port) holds, per outbound the routes lead to, one datagram conversation (the outbound's
// dialPacket), so that a client's datagrams to many destinations through one outbound share it, and
// replies reach the source that sent. A conversation idle for the idle limit is closed.
namespace norvane::coreservice {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// What an association needs from the running configuration.
class PacketBroker
{
public:
    virtual ~PacketBroker() = default;
    // The tag of the outbound that carries datagrams to destination. Throws DialFailure (blocked for
    // a destination the rules reject, unsupported for an outbound that carries no UDP).
    virtual std::string routePacket(const Destination &destination, const std::string &inboundTag) = 0;
    // Opens a datagram conversation through that outbound, first aimed at destination. Throws
    // DialFailure.
    virtual asio::awaitable<PacketConnPtr> openPacket(std::string outboundTag, Destination destination) = 0;
    virtual std::shared_ptr<TrafficCounters> counters() = 0;
};

class UdpAssociation : public std::enable_shared_from_this<UdpAssociation>
{
public:
    struct Limits
    {
        std::chrono::milliseconds idle = std::chrono::minutes(5);
        std::size_t conversations = 256;
        // Datagrams held for a conversation while its outbound dials.
        std::size_t pending = 32;
    };

    UdpAssociation(asio::any_io_executor executor, std::shared_ptr<PacketBroker> broker, std::string inboundTag,
                   asio::ip::address client, Limits limits);
    UdpAssociation(asio::any_io_executor executor, std::shared_ptr<PacketBroker> broker, std::string inboundTag,
                   asio::ip::address client)
        : UdpAssociation(std::move(executor), std::move(broker), std::move(inboundTag), client, Limits{})
    {
    }
    ~UdpAssociation();

    // Binds the association's socket to local (port 0) and gives its address. Throws
    // boost::system::system_error.
    udp::endpoint open(const asio::ip::address &local);
    // Starts relaying.
    void start();
    // Ends everything: the socket and every conversation.
    void close();

    // Open conversations, and datagrams dropped for coming from another address (readable from any
    // thread).
    [[nodiscard]] std::size_t conversations() const;
    [[nodiscard]] std::uint64_t foreignDropped() const { return m_foreignDropped; }

private:
    struct Conversation;

    asio::awaitable<void> receiveLoop();
    asio::awaitable<void> run(std::shared_ptr<Conversation> conversation, Destination first);
    asio::awaitable<void> expireLoop();
    void forget(const std::shared_ptr<Conversation> &conversation);

    asio::any_io_executor m_executor;
    std::shared_ptr<PacketBroker> m_broker;
    std::string m_inboundTag;
    asio::ip::address m_client;
    Limits m_limits;
    udp::socket m_socket;
    asio::steady_timer m_expiry;
    std::shared_ptr<TrafficCounters> m_counters;
    // client source -> outbound tag -> conversation
    std::map<udp::endpoint, std::map<std::string, std::shared_ptr<Conversation>>> m_nat;
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::uint64_t> m_foreignDropped{0};
    bool m_closed = false;
};

// An address as a socket reports it, with IPv4-mapped IPv6 addresses as plain IPv4.
[[nodiscard]] asio::ip::address plainAddress(const asio::ip::address &address);

} // namespace norvane::coreservice
