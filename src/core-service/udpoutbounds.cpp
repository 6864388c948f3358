/*
 * Builds the packet connections that outbounds hand out: a socket that sends anywhere, a socket
 * connected to one UDP server, and a SOCKS5 relay wrapped around another packet connection. The
 * dial functions open and configure sockets (close-on-exec, SO_MARK), resolve server names under
 * the dial deadline and throw DialFailure when they cannot go on. Socket errors meaning the socket
 * is closed or invalid become StreamError, which ends the caller's conversation; any other error
 * loses one datagram. writeSocksUdpHeader and parseSocksUdpHeader build and read the header both
 * on relays here and on the association's client side.
 */
#include "core-service/udpoutbounds.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/descriptors.h"
#include "core-service/proxyprotocol.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;
using udp = asio::ip::udp;
using Kind = DialFailure::Kind;

// How long a name resolved for a direct datagram is reused: a conversation sends many datagrams to
// the same name, and resolving each would cost more than sending it.
constexpr auto resolvedLifetime = std::chrono::seconds(60);
// When the cache holds this many names it is emptied whole before the next one is added.
constexpr std::size_t resolvedLimit = 64;

void markSocket(udp::socket &socket, std::uint32_t mark)
{
    // A mark of 0 means no mark. The setsockopt result is ignored, so a socket that cannot be
    // marked is used unmarked.
    if (mark == 0)
        return;
    const int value = int(mark);
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &value, sizeof value);
}

// The failures that end a conversation; anything else loses one datagram, as on the network.
bool fatal(const boost::system::error_code &ec)
{
    // These come from a socket that close() has shut or that is not usable at all.
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::not_socket;
}

Destination peerOf(const udp::endpoint &endpoint)
{
    return Destination::fromHost(endpoint.address().to_string(), endpoint.port());
}

// A UDP socket of its own, dual-stack where the system has IPv6, sending anywhere.
class DirectPacketConn final : public PacketConn
{
public:
    // The resolver runs on the socket's executor, so close can cancel a resolve that sendTo is
    // waiting on.
    DirectPacketConn(udp::socket socket, bool dualStack)
        : m_socket(std::move(socket))
        , m_dualStack(dualStack)
        , m_resolver(m_socket.get_executor())
    {
    }

    asio::awaitable<void> sendTo(asio::const_buffer data, Destination peer) override
    {
        std::optional<udp::endpoint> endpoint = co_await resolve(peer);
        if (!endpoint)
            co_return; // a name that does not resolve: the datagram is lost
        if (m_dualStack && endpoint->address().is_v4())
            endpoint = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint->address().to_v4()),
                                     endpoint->port());
        else if (!m_dualStack && endpoint->address().is_v6())
            co_return; // no IPv6 here
        boost::system::error_code ec;
        co_await m_socket.async_send_to(data, *endpoint, asio::redirect_error(use_awaitable, ec));
        // Any non-fatal send error loses just this datagram.
        if (fatal(ec))
            throw StreamError(ec.message());
    }

    asio::awaitable<Datagram> receiveFrom(asio::mutable_buffer buffer) override
    {
        for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = co_await m_socket.async_receive_from(buffer, from,
                                                                       asio::redirect_error(use_awaitable, ec));
            if (ec && fatal(ec))
                throw StreamError(ec.message());
            if (ec)
                continue; // an ICMP error for an earlier datagram
            // The reply's sender becomes the peer, so replies from any address come back, not only
            // from those sent to.
            co_return Datagram{n, peerOf(from)};
        }
    }

    void close() override
    {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        // Cancelling ends a resolve pending in sendTo, so the conversation does not wait on it
        // after closing.
        m_resolver.cancel();
    }

    [[nodiscard]] asio::any_io_executor executor() override { return m_socket.get_executor(); }

private:
    asio::awaitable<std::optional<udp::endpoint>> resolve(const Destination &peer)
    {
        // A literal address needs neither cache nor resolver.
        if (peer.ip)
            co_return udp::endpoint(*peer.ip, peer.port);
        const auto now = std::chrono::steady_clock::now();
        // Keyed by name only; the port comes from each peer. An entry past its lifetime is
        // resolved again and overwritten.
        if (const auto it = m_resolved.find(peer.host); it != m_resolved.end() && it->second.second > now)
            co_return udp::endpoint(it->second.first, peer.port);
        boost::system::error_code ec;
        const auto results = co_await m_resolver.async_resolve(peer.host, std::to_string(peer.port),
                                                               asio::redirect_error(use_awaitable, ec));
        if (ec || results.empty())
            co_return std::nullopt;
        // The first address of the family this socket can reach.
        std::optional<udp::endpoint> chosen;
        for (const auto &entry : results) {
            // A dual-stack socket takes the first result of any family; an IPv4-only one skips
            // IPv6 results.
            if (m_dualStack || entry.endpoint().address().is_v4()) {
                chosen = entry.endpoint();
                break;
            }
        }
        if (!chosen)
            co_return std::nullopt;
        // Clearing everything instead of evicting one entry keeps the cache bounded at
        // resolvedLimit names at the cost of re-resolving.
        if (m_resolved.size() >= resolvedLimit)
            m_resolved.clear();
        m_resolved[peer.host] = {chosen->address(), now + resolvedLifetime};
        co_return chosen;
    }

    udp::socket m_socket;
    bool m_dualStack;
    udp::resolver m_resolver;
    std::unordered_map<std::string, std::pair<asio::ip::address, std::chrono::steady_clock::time_point>> m_resolved;
};

// A connected UDP socket to one server.
class UdpServerConn final : public PacketConn
{
public:
    UdpServerConn(udp::socket socket, Destination server)
        : m_socket(std::move(socket))
        , m_server(std::move(server))
    {
    }

    // The destination is ignored: the socket is connected and can send only to the server.
    asio::awaitable<void> sendTo(asio::const_buffer data, Destination) override
    {
        boost::system::error_code ec;
        co_await m_socket.async_send(data, asio::redirect_error(use_awaitable, ec));
        if (fatal(ec))
            throw StreamError(ec.message());
    }

    asio::awaitable<Datagram> receiveFrom(asio::mutable_buffer buffer) override
    {
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await m_socket.async_receive(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec && fatal(ec))
                throw StreamError(ec.message());
            if (ec)
                continue; // an ICMP error for an earlier datagram; the conversation goes on
            // A connected UDP socket receives only from its server, so every reply is reported as
            // coming from it.
            co_return Datagram{n, m_server};
        }
    }

    void close() override
    {
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }

    [[nodiscard]] asio::any_io_executor executor() override { return m_socket.get_executor(); }

private:
    udp::socket m_socket;
    Destination m_server;
};

// Datagrams through a SOCKS5 server's UDP relay. The association lives as long as the server
// connection: a watcher reads it, and when it ends the relay socket closes, which ends the
// conversation.
class SocksPacketConn final : public PacketConn
{
public:
    // The state is shared with the watcher coroutine, so control and relay outlive this object
    // until the watcher ends.
    SocksPacketConn(StreamPtr control, PacketConnPtr relay, Destination relayAddress)
        : m_state(std::make_shared<State>(std::move(control), std::move(relay)))
        , m_relayAddress(std::move(relayAddress))
    {
        asio::co_spawn(
            m_state->relay->executor(),
            [state = m_state]() -> asio::awaitable<void> {
                char buffer[512];
                try {
                    // The data read is thrown away; only the end of the stream, or an error on it,
                    // matters.
                    while (co_await state->control->readSome(asio::buffer(buffer)) > 0) {
                    }
                } catch (const std::exception &) {
                }
                state->relay->close();
            },
            asio::detached);
    }
    // Closing control here ends the watcher's read, so it finishes once the connection goes away.
    ~SocksPacketConn() override { close(); }

    asio::awaitable<void> sendTo(asio::const_buffer data, Destination peer) override
    {
        // m_out is reused across sends; the header is written first and the payload appended
        // behind it.
        m_out.clear();
        try {
            writeSocksUdpHeader(peer, m_out);
        } catch (const ProtocolError &) {
            co_return; // a name too long for the header: lost
        }
        const auto *p = static_cast<const std::uint8_t *>(data.data());
        m_out.insert(m_out.end(), p, p + data.size());
        // Every datagram goes to the relay whatever its peer; the peer travels in the header.
        co_await m_state->relay->sendTo(asio::buffer(m_out), m_relayAddress);
    }

    asio::awaitable<Datagram> receiveFrom(asio::mutable_buffer buffer) override
    {
        m_in.resize(maxDatagramSize);
        for (;;) {
            const Datagram datagram = co_await m_state->relay->receiveFrom(asio::buffer(m_in));
            const auto header = parseSocksUdpHeader(m_in.data(), datagram.size);
            // Datagrams from the relay without a valid header, including fragments, are skipped.
            if (!header)
                continue;
            // The payload is cut to the caller's buffer: a 1200-byte datagram with a 10-byte
            // header into a 1000-byte buffer gives 1000 bytes, and the last 190 are lost.
            const std::size_t n = std::min(buffer.size(), datagram.size - header->length);
            std::memcpy(buffer.data(), m_in.data() + header->length, n);
            co_return Datagram{n, header->peer};
        }
    }

    void close() override
    {
        m_state->control->close();
        m_state->relay->close();
    }

    [[nodiscard]] asio::any_io_executor executor() override { return m_state->relay->executor(); }

private:
    struct State
    {
        State(StreamPtr c, PacketConnPtr r)
            : control(std::move(c))
            , relay(std::move(r))
        {
        }
        StreamPtr control;
        PacketConnPtr relay;
    };
    std::shared_ptr<State> m_state;
    Destination m_relayAddress;
    std::vector<std::uint8_t> m_out;
    std::vector<std::uint8_t> m_in;
};

} // namespace

// The address is encoded before anything is appended, so when encodeSocksAddress throws
// ProtocolError, out is left unchanged.
void writeSocksUdpHeader(const Destination &peer, std::vector<std::uint8_t> &out)
{
    const std::vector<std::uint8_t> address = encodeSocksAddress(peer);
    // The third of these zero bytes is the one parseSocksUdpHeader requires at data[2].
    out.insert(out.end(), {0, 0, 0});
    out.insert(out.end(), address.begin(), address.end());
}

std::optional<SocksUdpHeader> parseSocksUdpHeader(const std::uint8_t *data, std::size_t size)
{
    // Fewer than 3 bytes, or a nonzero byte at data[2], marks a fragment or a malformed header.
    if (size < 3 || data[2] != 0)
        return std::nullopt;
    try {
        const auto address = parseSocksAddress(data + 3, size - 3);
        if (!address)
            return std::nullopt;
        // length is where the payload starts: the 3 leading bytes plus the encoded address.
        return SocksUdpHeader{address->destination, 3 + address->length};
    } catch (const ProtocolError &) {
        return std::nullopt;
    }
}

asio::awaitable<PacketConnPtr> dialUdpServer(Destination server, const DialContext &context)
{
    const auto executor = co_await asio::this_coro::executor;
    udp::endpoint endpoint;
    // A literal address is used as is; only names go through the resolver under the deadline.
    if (server.ip) {
        endpoint = udp::endpoint(*server.ip, server.port);
    } else {
        udp::resolver resolver(executor);
        Watchdog watchdog(executor, context.deadline, [&resolver]() { resolver.cancel(); });
        boost::system::error_code ec;
        const auto results = co_await resolver.async_resolve(server.host, std::to_string(server.port),
                                                             asio::redirect_error(use_awaitable, ec));
        // Checked before ec, because the watchdog's cancel also sets ec, and this case must be
        // reported as a timeout, not as unreachable.
        if (watchdog.expired())
            throw DialFailure(Kind::timeout, "resolving " + server.host + " timed out");
        if (ec || results.empty())
            throw DialFailure(Kind::unreachable, "cannot resolve " + server.host + ": " + ec.message());
        // The first result is taken whatever its family; the socket is then opened for that
        // family.
        endpoint = results.begin()->endpoint();
    }
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    closeOnExec(socket);
    if (!ec) {
        markSocket(socket, context.socketMark);
        // Connecting a UDP socket sends nothing; it fixes the peer for send and receive.
        socket.connect(endpoint, ec);
    }
    if (ec)
        throw DialFailure(Kind::failed, "UDP to " + server.toString() + ": " + ec.message());
    co_return std::make_unique<UdpServerConn>(std::move(socket), std::move(server));
}

asio::awaitable<PacketConnPtr> dialDirectPacket(const DialContext &context)
{
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code ec;
    bool dualStack = true;
    // An IPv6 socket with v6_only off carries both families; if either step fails, an IPv4 socket
    // is used instead.
    socket.open(udp::v6(), ec);
    if (!ec)
        socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        // No IPv6 on this system: IPv4 only.
        dualStack = false;
        boost::system::error_code ignored;
        socket.close(ignored);
        ec.clear();
        socket.open(udp::v4(), ec);
    }
    if (ec)
        throw DialFailure(Kind::failed, "cannot open a UDP socket: " + ec.message());
    closeOnExec(socket);
    markSocket(socket, context.socketMark);
    co_return std::make_unique<DirectPacketConn>(std::move(socket), dualStack);
}

asio::awaitable<PacketConnPtr> dialSocksPacket(const Destination &server, const ProxyCredentials &credentials,
                                               std::string_view detour, const DialContext &context,
                                               const std::string &what)
{
    StreamPtr control = co_await dialServer(server, detour, context);
    Destination relay = co_await socks5UdpAssociate(*control, Destination::fromHost("0.0.0.0", 0), credentials,
                                                    context.deadline, what);
    // A server that answers with no address means its own.
    if (relay.ip && relay.ip->is_unspecified())
        relay = Destination::fromHost(server.host, relay.port);
    PacketConnPtr transport;
    // With a detour the relay datagrams go through that detour's own dialPacket, and a detour
    // missing from the directory fails the dial.
    if (!detour.empty()) {
        OutboundPtr via = context.directory ? context.directory->leaf(detour) : nullptr;
        if (!via)
            throw DialFailure(Kind::failed, "detour \"" + std::string(detour) + "\" does not exist");
        transport = co_await via->dialPacket(relay, context);
    } else {
        transport = co_await dialUdpServer(relay, context);
    }
    // The relay address is kept so that every sendTo is aimed at it.
    co_return std::make_unique<SocksPacketConn>(std::move(control), std::move(transport), std::move(relay));
}

} // namespace norvane::coreservice
