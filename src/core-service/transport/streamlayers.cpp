/*
 * Builds, from an outbound's options, the layers a connection to its server passes through, and
 * dials them in order: the server connection, optional TLS, then at most one of WebSocket, HTTP
 * upgrade or gRPC. fromOptions validates the JSON once and fills a Layers object that is only read
 * after that. dial runs each handshake through bounded, so every handshake shares the dial's
 * deadline and each failure becomes a DialFailure of a given kind. A transport type that is named
 * but not built in is stored as a reason and reported when dial is called, rather than failing
 * fromOptions.
 */
#include "core-service/streamlayers.h"

#include <functional>

#include "core-service/serviceerrors.h"
#include "core-service/transport/grpc.h"
#include "core-service/transport/httpupgrade.h"
#include "core-service/transport/optionreader.h"
#include "core-service/transport/tlsclient.h"
#include "core-service/transport/websocket.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace {

using Kind = DialFailure::Kind;

// Transport types of the format, or of the profiles converted to it (mKCP, XHTTP), that this build
// does not carry.
bool knownUnsupportedTransport(std::string_view type)
{
    return type == "http" || type == "quic" || type == "kcp" || type == "mkcp" || type == "xhttp"
        || type == "splithttp";
}

std::optional<std::string> transportUnsupportedReason(const json::object &outbound)
{
    // A transport that is missing or not an object gives no reason here; fromOptions reports the
    // wrong kind itself.
    const json::value *transport = outbound.if_contains("transport");
    if (!transport || !transport->is_object())
        return std::nullopt;
    const json::value *type = transport->get_object().if_contains("type");
    if (type && type->is_string() && knownUnsupportedTransport(type->get_string()))
        return "transport \"" + std::string(type->get_string()) + "\" is not supported by this core build";
    return std::nullopt;
}

// "host" or "host:port" as a Host header or :authority names a server: the port only when it is not
// the scheme's default.
std::string authorityOf(std::string host, std::uint16_t port, bool tls)
{
    // A colon marks an IPv6 literal, which needs brackets before a port: "::1" on port 8443
    // without TLS gives "[::1]:8443", while "example.org" on 443 with TLS stays "example.org".
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    if (port != (tls ? 443 : 80))
        host += ":" + std::to_string(port);
    return host;
}

// Splits "Host" off a header list: it is sent in its own place.
std::string takeHost(std::vector<std::pair<std::string, std::string>> &headers)
{
    std::string host;
    // Removes every Host header whatever its case and keeps the first non-empty value.
    std::erase_if(headers, [&host](const auto &header) {
        if (!equalsIgnoringCase(header.first, "host"))
            return false;
        if (host.empty())
            host = header.second;
        return true;
    });
    return host;
}

class Layers final : public StreamLayers
{
public:
    asio::awaitable<StreamPtr> dial(const DialContext &context, std::string *earlyData) const override
    {
        // This check comes before any connection is opened, so an unsupported node fails without
        // network traffic.
        if (!m_unsupported.empty())
            throw DialFailure(Kind::unsupported, m_unsupported);
        StreamPtr stream = co_await dialServer(m_server, m_detour, context);
        if (m_tls) {
            // The lambda holds its own reference to the TLS configuration for the handshake's
            // lifetime.
            auto tls = m_tls;
            stream = co_await bounded(std::move(stream), context.deadline, "TLS handshake with " + m_server.toString(),
                                      [tls](StreamPtr lower) { return tls->connect(std::move(lower)); });
        }
        if (m_transportType == "ws") {
            websocket::HandshakeOptions options = m_ws;
            // Up to m_maxEarlyData bytes of the caller's pending data ride in the handshake and
            // are erased from earlyData, leaving the rest to the caller. With a limit of 2048 and
            // 5000 bytes pending, 2048 go in the handshake and 2952 remain.
            if (m_maxEarlyData > 0 && earlyData && !earlyData->empty()) {
                const std::size_t n = std::min(m_maxEarlyData, earlyData->size());
                options.earlyData = earlyData->substr(0, n);
                earlyData->erase(0, n);
            }
            stream = co_await bounded(std::move(stream), context.deadline, "WebSocket handshake",
                                      [options = std::move(options)](StreamPtr lower) {
                                          return websocket::connect(std::move(lower), options);
                                      });
        } else if (m_transportType == "httpupgrade") {
            auto options = m_httpUpgrade;
            stream = co_await bounded(std::move(stream), context.deadline, "HTTP upgrade", [options](StreamPtr lower) {
                return httpupgrade::connect(std::move(lower), options);
            });
        } else if (m_transportType == "grpc") {
            auto options = m_grpc;
            stream = co_await bounded(std::move(stream), context.deadline, "gRPC stream",
                                      [options](StreamPtr lower) { return grpc::connect(std::move(lower), options); });
        }
        // With no transport type, the result is the TLS stream or the bare server connection.
        co_return stream;
    }

    [[nodiscard]] const Destination &server() const override { return m_server; }
    [[nodiscard]] bool tlsEnabled() const override { return m_tls != nullptr; }
    [[nodiscard]] std::string_view transportType() const override { return m_transportType; }
    [[nodiscard]] std::string_view detour() const override { return m_detour; }

    Destination m_server;
    std::string m_detour;
    TlsClientConfigPtr m_tls;
    std::string m_transportType;
    websocket::HandshakeOptions m_ws;
    std::size_t m_maxEarlyData = 0;
    httpupgrade::Options m_httpUpgrade;
    grpc::Options m_grpc;
    std::string m_unsupported;

private:
    // One layer's handshake under the dial's deadline: the stream below is closed when it passes,
    // which ends whatever the handshake waits for.
    asio::awaitable<StreamPtr> bounded(StreamPtr lower, Deadline deadline, std::string what,
                                       std::function<asio::awaitable<StreamPtr>(StreamPtr)> step) const
    {
        // The raw pointer is taken before lower is moved into step, so the watchdog can still
        // close the stream once the handshake owns it.
        AsyncStream *raw = lower.get();
        Watchdog watchdog(lower->executor(), deadline, [raw]() { raw->close(); });
        try {
            co_return co_await step(std::move(lower));
        } catch (const StreamError &e) {
            // When the deadline passes, the watchdog's close makes the handshake fail with
            // StreamError; expired tells a timeout apart from a failure reported by the server.
            if (watchdog.expired())
                throw DialFailure(Kind::timeout, what + " timed out");
            throw DialFailure(Kind::upstream, what + " failed: " + e.what());
        }
    }
};

} // namespace

std::shared_ptr<const StreamLayers> StreamLayers::fromOptions(const boost::json::object &outbound,
                                                              const std::string &where)
{
    // An empty prefix makes errors name top-level keys bare, such as "server_port".
    const OptionReader r(outbound, where, "");
    auto layers = std::make_shared<Layers>();
    const auto server = r.string("server");
    if (!server || server->empty())
        r.fail("server", "is required");
    const auto port = r.integer("server_port");
    if (!port)
        r.fail("server_port", "is required");
    // The range is checked before the cast to uint16_t, so 70000 is refused instead of wrapping to
    // 4464.
    if (*port < 1 || *port > 65535)
        r.fail("server_port", std::to_string(*port) + " is out of range (1-65535)");
    layers->m_server = Destination::fromHost(*server, std::uint16_t(*port));
    layers->m_detour = r.string("detour").value_or("");

    // The reason is stored, not thrown, so the outbound still loads and fails only when dialled.
    if (const auto reason = streamLayersUnsupportedReason(outbound))
        layers->m_unsupported = *reason;

    std::vector<std::string> defaultAlpn;
    std::vector<std::string> forcedAlpn;
    // defaultAlpn is used only when tls.alpn is empty, while forcedAlpn always replaces it; gRPC
    // is forced to h2.
    if (const json::object *transport = r.object("transport")) {
        const OptionReader t(*transport, where, "transport.");
        const auto type = t.string("type");
        if (!type || type->empty())
            t.fail("type", "is required");
        if (*type == "ws") {
            layers->m_ws.path = t.string("path").value_or("/");
            layers->m_ws.headers = t.headers("headers");
            // A Host header becomes the handshake's host; when there is none, host stays empty and
            // is filled with the authority further down.
            const std::string host = takeHost(layers->m_ws.headers);
            layers->m_ws.host = host;
            const auto maxEarlyData = t.integer("max_early_data").value_or(0);
            if (maxEarlyData < 0 || maxEarlyData > 64 * 1024)
                t.fail("max_early_data", "is out of range (0-65536)");
            layers->m_maxEarlyData = std::size_t(maxEarlyData);
            layers->m_ws.earlyDataHeader = t.string("early_data_header_name").value_or("");
            // A colon, CR, LF or space in the name is refused.
            if (layers->m_ws.earlyDataHeader.find_first_of(":\r\n ") != std::string::npos)
                t.fail("early_data_header_name", "is not a header name");
            defaultAlpn = {"http/1.1"};
        } else if (*type == "httpupgrade") {
            layers->m_httpUpgrade.path = t.string("path").value_or("/");
            layers->m_httpUpgrade.headers = t.headers("headers");
            const std::string headerHost = takeHost(layers->m_httpUpgrade.headers);
            // An explicit transport.host wins over a Host header; the header's value is used only
            // when host is absent or empty.
            layers->m_httpUpgrade.host = t.string("host").value_or("");
            if (layers->m_httpUpgrade.host.empty())
                layers->m_httpUpgrade.host = headerHost;
            if (layers->m_httpUpgrade.host.find_first_of("\r\n") != std::string::npos)
                t.fail("host", "holds a line break");
            defaultAlpn = {"http/1.1"};
        } else if (*type == "grpc") {
            layers->m_grpc.serviceName = t.string("service_name").value_or("");
            forcedAlpn = {"h2"};
        } else if (!knownUnsupportedTransport(*type)) {
            t.fail("type", "\"" + *type + "\" is not a known transport");
        }
        // Known-unsupported types leave m_transportType empty, and dial throws on m_unsupported
        // before any transport would run.
        if (!knownUnsupportedTransport(*type))
            layers->m_transportType = *type;
    }

    if (const json::object *tls = r.object("tls")) {
        const OptionReader t(*tls, where, "tls.");
        // A tls object without enabled set to true leaves TLS off, and its other keys are not
        // read.
        if (t.boolean("enabled").value_or(false))
            layers->m_tls = TlsClientConfig::fromOptions(*tls, layers->m_server.host, where, defaultAlpn, forcedAlpn);
    }

    // What the server is called in the transport's own handshake, unless a Host header says: the TLS
    // name when there is one (a node behind a CDN is reached by address but known by that name), else
    // the address.
    const bool tls = layers->m_tls != nullptr;
    // With TLS the authority is built from serverName, which the TLS configuration keeps without
    // brackets; authorityOf brackets it again if it is an IPv6 literal.
    const std::string authority = authorityOf(tls ? layers->m_tls->serverName() : layers->m_server.host,
                                              layers->m_server.port, tls);
    if (layers->m_ws.host.empty())
        layers->m_ws.host = authority;
    if (layers->m_httpUpgrade.host.empty())
        layers->m_httpUpgrade.host = authority;
    // gRPC takes the authority as it is; its headers have no Host override.
    layers->m_grpc.authority = authority;
    layers->m_grpc.tls = tls;
    return layers;
}

std::optional<std::string> streamLayersUnsupportedReason(const boost::json::object &outbound)
{
    // TLS reasons are checked first, so an outbound that has both REALITY and an unsupported
    // transport reports REALITY.
    if (auto reason = tlsUnsupportedReason(outbound))
        return reason;
    return transportUnsupportedReason(outbound);
}

} // namespace norvane::coreservice
