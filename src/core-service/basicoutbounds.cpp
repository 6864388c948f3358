/*
 * Implements the direct, block, socks and http outbounds and a placeholder for types this build
 * lacks, each a subclass of Outbound made by a make* factory from a JSON options object and a tag.
 * The socks and http factories read server, credentials and detour through
 * ProxyServerOptions::read, and http also builds its transport layers from the same options. Dials
 * return a stream or packet connection, or throw DialFailure whose text names the outbound through
 * outboundName.
 */
#include "core-service/basicoutbounds.h"

#include <boost/asio/this_coro.hpp>

#include "core-service/configreader.h"
#include "core-service/outbounddialer.h"
#include "core-service/streamlayers.h"
#include "core-service/udpoutbounds.h"

namespace norvane::coreservice {

namespace {

using Kind = DialFailure::Kind;

class DirectOutbound final : public Outbound
{
public:
    using Outbound::Outbound;

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override
    {
        // Connects to the destination itself within the context's deadline, applying the context's
        // socket mark.
        tcp::socket socket = co_await dialDirect(std::move(destination), context.deadline, context.socketMark);
        co_return std::make_unique<TcpStream>(std::move(socket));
    }
    asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context) override
    {
        (void)destination; // every datagram names its own
        co_return co_await dialDirectPacket(context);
    }
    [[nodiscard]] bool supportsUdp() const override { return true; }
};

class BlockOutbound final : public Outbound
{
public:
    using Outbound::Outbound;

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override
    {
        (void)destination;
        (void)context;
        // The unreachable co_return makes this a coroutine, so the failure is thrown when the
        // caller awaits the dial rather than when it calls it.
        throw DialFailure(Kind::blocked, "blocked by " + outboundName(tag()));
        co_return nullptr;
    }
    asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context) override
    {
        (void)destination;
        (void)context;
        throw DialFailure(Kind::blocked, "blocked by " + outboundName(tag()));
        co_return nullptr;
    }
};

// What socks and http have in common: a server, optional credentials, an optional detour.
struct ProxyServerOptions
{
    Destination server;
    ProxyCredentials credentials;
    std::string detour;

    static ProxyServerOptions read(const ConfigReader &r)
    {
        ProxyServerOptions o;
        const auto server = r.string("server");
        // An absent or empty server, or an absent or zero port, is reported through r.fail.
        if (!server || server->empty())
            r.fail("server is required");
        const auto port = r.port("server_port");
        if (!port || *port == 0)
            r.fail("server_port is required");
        o.server = Destination::fromHost(*server, *port);
        // Missing username, password and detour become empty strings.
        o.credentials.username = r.string("username").value_or("");
        o.credentials.password = r.string("password").value_or("");
        o.detour = r.string("detour").value_or("");
        return o;
    }
};

class SocksOutbound final : public Outbound
{
public:
    // m_what is built once here so every error of this outbound carries the same prefix.
    SocksOutbound(const std::string &tag, ProxyServerOptions options)
        : Outbound(tag, "socks")
        , m_options(std::move(options))
        , m_what("socks " + outboundName(tag))
    {
    }

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override
    {
        // Reaches the proxy server, through the detour when one is named, then asks it over SOCKS5
        // to connect to the destination; the same stream then carries the traffic.
        StreamPtr stream = co_await dialServer(m_options.server, m_options.detour, context);
        co_await socks5Connect(*stream, destination, m_options.credentials, context.deadline, m_what);
        co_return stream;
    }
    asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context) override
    {
        (void)destination; // every datagram names its own
        // UDP also goes through the proxy server, with the same credentials and detour.
        co_return co_await dialSocksPacket(m_options.server, m_options.credentials, m_options.detour, context, m_what);
    }
    [[nodiscard]] bool supportsUdp() const override { return true; }
    [[nodiscard]] std::string_view detour() const override { return m_options.detour; }

private:
    ProxyServerOptions m_options;
    std::string m_what;
};

// HTTP CONNECT, over TLS when "tls" is enabled (an https proxy).
class HttpOutbound final : public Outbound
{
public:
    HttpOutbound(const std::string &tag, ProxyServerOptions options, StreamLayersPtr layers)
        : Outbound(tag, "http")
        , m_options(std::move(options))
        , m_layers(std::move(layers))
        , m_what("http " + outboundName(tag))
    {
    }

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override
    {
        StreamPtr stream;
        try {
            // The layers reach the proxy server, with TLS when configured; a failure keeps its
            // kind but gains this outbound's name.
            stream = co_await m_layers->dial(context);
        } catch (const DialFailure &e) {
            throw DialFailure(e.kind(), m_what + ": " + e.what());
        }
        std::string rest = co_await httpConnect(*stream, destination, m_options.credentials, context.deadline, m_what);
        // Whatever httpConnect hands back beyond the proxy's reply is put ahead of the stream, so
        // the caller reads those bytes before anything else from the connection.
        if (rest.empty())
            co_return stream;
        co_return std::make_unique<PrefixedStream>(std::move(rest), std::move(stream));
    }
    [[nodiscard]] std::string_view detour() const override { return m_options.detour; }

private:
    ProxyServerOptions m_options;
    StreamLayersPtr m_layers;
    std::string m_what;
};

class UnsupportedOutbound final : public Outbound
{
public:
    UnsupportedOutbound(const std::string &tag, const std::string &type, std::string reason)
        : Outbound(tag, type)
        , m_reason(std::move(reason))
    {
    }

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override
    {
        (void)destination;
        (void)context;
        // Every stream dial fails with the stored reason, which unavailableReason also reports.
        throw DialFailure(Kind::unsupported, outboundName(tag()) + ": " + m_reason);
        co_return nullptr;
    }
    [[nodiscard]] std::string_view unavailableReason() const override { return m_reason; }

private:
    std::string m_reason;
};

} // namespace

std::string outboundName(const std::string &tag)
{
    // For the tag proxy-a this gives: outbound "proxy-a".
    return "outbound \"" + tag + "\"";
}

OutboundPtr makeDirectOutbound(const boost::json::object &options, const std::string &tag)
{
    (void)options;
    return std::make_shared<DirectOutbound>(tag, "direct");
}

OutboundPtr makeBlockOutbound(const boost::json::object &options, const std::string &tag)
{
    (void)options;
    return std::make_shared<BlockOutbound>(tag, "block");
}

OutboundPtr makeSocksOutbound(const boost::json::object &options, const std::string &tag)
{
    const ConfigReader r(options, outboundName(tag));
    return std::make_shared<SocksOutbound>(tag, ProxyServerOptions::read(r));
}

OutboundPtr makeHttpOutbound(const boost::json::object &options, const std::string &tag)
{
    const ConfigReader r(options, outboundName(tag));
    ProxyServerOptions proxy = ProxyServerOptions::read(r);
    // The same options object is read twice: once for server, credentials and detour, and once for
    // the stream layers.
    return std::make_shared<HttpOutbound>(tag, std::move(proxy), StreamLayers::fromOptions(options, outboundName(tag)));
}

OutboundPtr makeUnsupportedOutbound(const std::string &tag, const std::string &type, std::string reason)
{
    return std::make_shared<UnsupportedOutbound>(tag, type, std::move(reason));
}

} // namespace norvane::coreservice
