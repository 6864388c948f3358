/*
 * Forwards each DNS query read from the TUN device to one upstream server and hands back its
 * reply, or a SERVFAIL built from the query. readDnsSettings picks the first usable entry of
 * dns.servers once, through readServer and ipDestination. answer then dispatches each query by
 * that server's kind to viaUdp or viaTcp; "local" also goes to viaUdp, with the first nameserver
 * of /etc/resolv.conf. Both take a detour outbound when one is named and the routes in DnsRoutes
 * otherwise, and viaUdp falls back to a marked socket of its own when no packet conversation is
 * obtained. Every query runs against one deadline, queryLimit from its start, and any failure ends
 * in servfailFor.
 */
#include "core-service/tun/dnsforwarder.h"

#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/descriptors.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice::tun {

namespace {

using asio::use_awaitable;
using udp = asio::ip::udp;

std::optional<Destination> ipDestination(std::string host, std::uint16_t defaultPort)
{
    std::uint16_t port = defaultPort;
    // "1.1.1.1:53", "[2001:db8::1]:53"; a bare IPv6 address has colons but no brackets.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        // A closing bracket followed by anything other than ":port" is refused; "[::1]" alone
        // keeps defaultPort.
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return std::nullopt;
            port = std::uint16_t(std::stoul(host.substr(close + 2)));
        }
        host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        const auto colon = host.find(':');
        try {
            const unsigned long value = std::stoul(host.substr(colon + 1));
            if (value == 0 || value > 65535)
                return std::nullopt;
            port = std::uint16_t(value);
        } catch (const std::exception &) {
            return std::nullopt;
        }
        host = host.substr(0, colon);
    }
    Destination d = Destination::fromHost(host, port);
    // An empty ip is taken as a host name, which is not accepted as a server here.
    if (!d.ip)
        return std::nullopt;
    return d;
}

// One server entry: the server, or the reason it cannot be used.
std::variant<DnsServer, std::string> readServer(const boost::json::object &entry)
{
    // Fields that are absent or not strings read as empty, so a missing tag or detour is simply
    // empty.
    DnsServer server;
    auto text = [&](const char *key) -> std::string {
        const auto *v = entry.if_contains(key);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    server.tag = text("tag");
    server.detour = text("detour");
    std::string kind;
    std::string host;
    std::uint16_t port = 53;
    // A non-empty "type" selects the typed form and "address" is then ignored; server_port is used
    // only when it is an integer in 1..65535, else 53 stays.
    if (const std::string type = text("type"); !type.empty()) {
        kind = type;
        host = text("server");
        if (const auto *p = entry.if_contains("server_port");
            p && p->is_int64() && p->get_int64() > 0 && p->get_int64() <= 65535)
            port = std::uint16_t(p->get_int64());
    } else {
        const std::string address = text("address");
        if (address.empty())
            return std::string("it has no address");
        if (address == "local") {
            kind = "local";
        } else if (const auto scheme = address.find("://"); scheme != std::string::npos) {
            kind = address.substr(0, scheme);
            host = address.substr(scheme + 3);
            if (const auto slash = host.find('/'); slash != std::string::npos)
                host.resize(slash);
        } else {
            kind = "udp";
            host = address;
        }
    }
    // A local server needs no address; answer finds one from resolv.conf for each query.
    if (kind == "local") {
        server.kind = DnsServer::Kind::local;
        return server;
    }
    // Any other kind, such as tls or https, comes back as a reason string, which readDnsSettings
    // records in skipped before trying the next entry.
    if (kind != "udp" && kind != "tcp")
        return "servers of type " + kind + " are not supported by this core build";
    const auto destination = ipDestination(host, port);
    if (!destination)
        return "its address " + host + " is not an IP address";
    server.kind = kind == "udp" ? DnsServer::Kind::udp : DnsServer::Kind::tcp;
    server.address = *destination;
    return server;
}

std::string readWholeFile(const char *path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The 16-bit id a DNS message starts with, big-endian; a message shorter than two bytes reads as
// 0.
std::uint16_t queryId(const std::string &message)
{
    return message.size() >= 2 ? std::uint16_t((std::uint8_t(message[0]) << 8) | std::uint8_t(message[1])) : 0;
}

} // namespace

// With no dns object, no servers or an empty array, the default DnsServer is chosen, whose kind is
// local. Otherwise the first entry readServer accepts wins. The refused entries before it are
// recorded in skipped, and entries that are not objects are passed over without a note. If none is
// accepted, server stays empty and every query gets SERVFAIL.
DnsSettings readDnsSettings(const boost::json::object *dns)
{
    DnsSettings settings;
    const boost::json::value *servers = dns ? dns->if_contains("servers") : nullptr;
    if (!servers || !servers->is_array() || servers->get_array().empty()) {
        settings.server = DnsServer{};
        return settings;
    }
    for (const boost::json::value &v : servers->get_array()) {
        if (!v.is_object())
            continue;
        auto server = readServer(v.get_object());
        if (auto *usable = std::get_if<DnsServer>(&server)) {
            settings.server = std::move(*usable);
            return settings;
        }
        const auto *tag = v.get_object().if_contains("tag");
        settings.skipped.push_back("dns server " + (tag && tag->is_string() ? std::string(tag->get_string()) : "")
                                   + ": " + std::get<std::string>(server));
    }
    return settings;
}

// Lines are split on whitespace; a nameserver that is not an IP literal is passed over and the
// search goes on to the next line.
std::optional<Destination> firstNameserver(const std::string &resolvConf)
{
    std::istringstream lines(resolvConf);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string address;
        if (!(words >> keyword) || keyword != "nameserver" || !(words >> address))
            continue;
        // A link-local IPv6 server carries its interface ("fe80::1%eth0").
        if (const auto percent = address.find('%'); percent != std::string::npos)
            address.resize(percent);
        Destination d = Destination::fromHost(address, 53);
        if (d.ip)
            return d;
    }
    return std::nullopt;
}

// Keeps the 12-byte header and the first question, then turns the header into a response. The
// question is walked label by label up to its zero byte, then 4 bytes of type and class are added.
// A compression pointer (top bits set), a question running past the end, or a message shorter than
// a header gives an empty result.
std::string servfailFor(const std::string &query)
{
    if (query.size() < 12)
        return {};
    // Header, then the first question as it was asked (name, type, class).
    std::size_t end = 12;
    const std::uint16_t questions = std::uint16_t((std::uint8_t(query[4]) << 8) | std::uint8_t(query[5]));
    if (questions > 0) {
        while (end < query.size() && query[end] != 0) {
            const auto label = std::uint8_t(query[end]);
            if (label >= 0xc0)
                return {};
            end += 1 + label;
        }
        end += 1 + 4;
        if (end > query.size())
            return {};
    }
    std::string answer = query.substr(0, end);
    // 0x79 keeps the opcode bits (0x78) and RD (0x01) and clears AA and TC; 0x80 sets QR.
    answer[2] = char(0x80 | (std::uint8_t(query[2]) & 0x79)); // QR, opcode and RD kept
    answer[3] = char(0x80 | 0x02);                            // RA, SERVFAIL
    answer[4] = 0;
    // At most one question is echoed, and the answer, authority and additional counts are zeroed,
    // whatever the query held.
    answer[5] = char(questions > 0 ? 1 : 0);
    for (int i = 6; i < 12; ++i)
        answer[std::size_t(i)] = 0;
    return answer;
}

DnsForwarder::DnsForwarder(asio::any_io_executor executor, DnsSettings settings, DnsRoutes routes)
    : m_executor(std::move(executor))
    , m_settings(std::move(settings))
    , m_routes(std::move(routes))
{
}

// Outbound dials for a detour carry the query's deadline and the routes' directory, socket mark
// and log.
DialContext DnsForwarder::dialContext(Deadline deadline) const
{
    DialContext context;
    context.deadline = deadline;
    context.directory = m_routes.directory;
    context.socketMark = m_routes.socketMark;
    context.log = m_routes.log;
    return context;
}

asio::awaitable<std::string> DnsForwarder::answer(std::string query)
{
    // Keeps the forwarder alive across the suspensions below.
    auto self = shared_from_this();
    // One deadline spans the whole query, connecting included.
    const Deadline deadline = std::chrono::steady_clock::now() + queryLimit;
    std::string reason;
    try {
        if (!m_settings.server)
            throw std::runtime_error("no DNS server can be used");
        const DnsServer &server = *m_settings.server;
        std::string reply;
        if (server.kind == DnsServer::Kind::local) {
            // resolv.conf is read again for each local query, so a change to it applies to the
            // next one; its nameserver is reached with no detour.
            const auto nameserver = firstNameserver(readWholeFile("/etc/resolv.conf"));
            if (!nameserver)
                throw std::runtime_error("/etc/resolv.conf names no nameserver");
            reply = co_await viaUdp(query, *nameserver, {}, deadline);
        } else if (server.kind == DnsServer::Kind::udp) {
            reply = co_await viaUdp(query, server.address, server.detour, deadline);
        } else {
            reply = co_await viaTcp(query, server.address, server.detour, deadline);
        }
        // A success re-arms the warning, so the next failure is logged again.
        m_failureLogged = false;
        co_return reply;
    } catch (const std::exception &e) {
        // Every exception lands here, including those from a closed conn, socket or stream; this
        // catch is what keeps answer from throwing.
        reason = e.what();
    }
    // One line per run of failures, not one per query.
    if (!m_failureLogged && m_routes.log) {
        m_failureLogged = true;
        m_routes.log(LogLevel::warn, "DNS query from the TUN device not answered: " + reason);
    }
    co_return servfailFor(query);
}

// Uses a datagram conversation when the detour or openPacket gives one, else a socket of the
// core's own. Either way, replies whose id differs from the query's are dropped and the wait goes
// on.
asio::awaitable<std::string> DnsForwarder::viaUdp(const std::string &query, Destination server,
                                                  const std::string &detour, Deadline deadline)
{
    PacketConnPtr conn;
    if (!detour.empty()) {
        // A named detour missing from the directory, or no directory at all, fails the query.
        OutboundPtr via = m_routes.directory ? m_routes.directory->leaf(detour) : nullptr;
        if (!via)
            throw std::runtime_error("detour \"" + detour + "\" does not exist");
        conn = co_await via->dialPacket(server, dialContext(deadline));
    } else if (m_routes.openPacket) {
        conn = co_await m_routes.openPacket(server);
    }
    // Sockets and timers of this query live on the loop it runs on.
    const auto executor = co_await asio::this_coro::executor;
    std::string reply(maxDatagramSize, '\0');
    if (conn) {
        // The watchdog holds the deadline and a callback that closes conn; the receive loop below
        // has no limit of its own.
        Watchdog watchdog(executor, deadline, [&conn]() { conn->close(); });
        co_await conn->sendTo(asio::buffer(query), server);
        for (;;) {
            const Datagram d = co_await conn->receiveFrom(asio::buffer(reply));
            if (d.size >= 2 && queryId(reply) == queryId(query)) {
                reply.resize(d.size);
                co_return reply;
            }
        }
    }
    // Straight from a socket of the core's own, marked so that it leaves by the machine's own routes.
    const udp::endpoint target(*server.ip, server.port);
    udp::socket socket(executor);
    socket.open(target.protocol());
    closeOnExec(socket);
    // A mark of 0 leaves the socket unmarked; a failing setsockopt is ignored.
    if (m_routes.socketMark != 0) {
        const int mark = int(m_routes.socketMark);
        (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    Watchdog watchdog(executor, deadline, [&socket]() {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    co_await socket.async_send_to(asio::buffer(query), target, use_awaitable);
    for (;;) {
        udp::endpoint from;
        const std::size_t n = co_await socket.async_receive_from(asio::buffer(reply), from, use_awaitable);
        // Besides a matching id, a reply must come from the server's own endpoint.
        if (from == target && n >= 2 && queryId(reply) == queryId(query)) {
            reply.resize(n);
            co_return reply;
        }
    }
}

// DNS over TCP: the query goes out behind a 2-byte big-endian length, and the reply is read by its
// own prefix. A 47-byte reply arrives as 0x00 0x2f and then the 47 bytes.
asio::awaitable<std::string> DnsForwarder::viaTcp(const std::string &query, Destination server,
                                                  const std::string &detour, Deadline deadline)
{
    StreamPtr stream;
    if (!detour.empty()) {
        OutboundPtr via = m_routes.directory ? m_routes.directory->leaf(detour) : nullptr;
        if (!via)
            throw std::runtime_error("detour \"" + detour + "\" does not exist");
        stream = co_await via->dialStream(server, dialContext(deadline));
    } else {
        stream = co_await m_routes.openStream(server);
    }
    Watchdog watchdog(co_await asio::this_coro::executor, deadline, [&stream]() { stream->close(); });
    std::string framed;
    framed.push_back(char(query.size() >> 8));
    framed.push_back(char(query.size() & 0xff));
    framed += query;
    co_await stream->write(asio::buffer(framed));
    std::uint8_t length[2];
    co_await readExactly(*stream, asio::buffer(length));
    std::string reply((std::size_t(length[0]) << 8) | length[1], '\0');
    co_await readExactly(*stream, asio::buffer(reply));
    // The stream serves this one query and is closed once the reply is read.
    stream->close();
    co_return reply;
}

} // namespace norvane::coreservice::tun
