#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "core-service/destination.h"
#include "core-service/loglevel.h"
#include "core-service/outbound.h"
#include "core-service/stream.h"

// Answers the DNS queries that programs send into the TUN device: each query is passed as it is to
// one upstream server, the first usable one of the configuration's dns.servers, and its answer handed
// back. A query that cannot be answered gets SERVFAIL, so the program asking fails at once instead of
// waiting for its own time-out.
namespace norvane::coreservice::tun {

namespace asio = boost::asio;

struct DnsServer
{
    enum class Kind { udp, tcp, local };
    Kind kind = Kind::local;
    std::string tag;
    // udp and tcp: an IP address and port.
    Destination address;
    // The outbound the queries travel through; empty: as the route sends the server's address.
    std::string detour;
};

struct DnsSettings
{
    std::optional<DnsServer> server;
    // Servers before the chosen one that this build cannot use, each with the reason, for the log.
    std::vector<std::string> skipped;
};

// Reads "dns" (absent: the system's resolver). Both forms of a server are read: the older "address"
// ("local", "udp://1.1.1.1", "tcp://1.1.1.1:53", "8.8.8.8") and the typed one ("type": "udp", "tcp",
// "local" with "server" and "server_port"). DNS over TLS, HTTPS or QUIC, DHCP, fake IP, rcode servers
// and servers named by a domain are skipped.
[[nodiscard]] DnsSettings readDnsSettings(const boost::json::object *dns);

// The first "nameserver" of a resolv.conf text; nullopt when there is none.
[[nodiscard]] std::optional<Destination> firstNameserver(const std::string &resolvConf);

// A SERVFAIL answer to query (its id and question kept); empty when query is not a DNS message.
[[nodiscard]] std::string servfailFor(const std::string &query);

// How the forwarder reaches the network: the route for a destination, and the outbounds by tag.
struct DnsRoutes
{
    // A stream to the server as the route decides (counts as a connection of the inbound).
    std::function<asio::awaitable<StreamPtr>(Destination)> openStream;
    // A datagram conversation to the server as the route decides; empty: straight from a socket of
    // the core's own (carrying the bypass mark).
    std::function<asio::awaitable<PacketConnPtr>(Destination)> openPacket;
    const OutboundDirectory *directory = nullptr;
    std::uint32_t socketMark = 0;
    LogFunction log;
};

class DnsForwarder : public std::enable_shared_from_this<DnsForwarder>
{
public:
    DnsForwarder(asio::any_io_executor executor, DnsSettings settings, DnsRoutes routes);

    // The answer to one query (a DNS message without the TCP length prefix); never throws.
    asio::awaitable<std::string> answer(std::string query);

    static constexpr auto queryLimit = std::chrono::seconds(5);

private:
    asio::awaitable<std::string> viaUdp(const std::string &query, Destination server, const std::string &detour,
                                        Deadline deadline);
    asio::awaitable<std::string> viaTcp(const std::string &query, Destination server, const std::string &detour,
                                        Deadline deadline);
    [[nodiscard]] DialContext dialContext(Deadline deadline) const;

    asio::any_io_executor m_executor;
    DnsSettings m_settings;
    DnsRoutes m_routes;
    std::atomic<bool> m_failureLogged{false};
};

} // namespace norvane::coreservice::tun
