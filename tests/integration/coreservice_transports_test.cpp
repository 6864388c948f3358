// The core's transports against servers written for the test from other people's libraries: a
// WebSocket server on Boost.Beast (pings, a close, early data in the path or a header), a small HTTP
// upgrade server, and a gRPC tunnel server on nghttp2's server API with its own message framing,
// over h2c and over TLS. No Debian server speaks the HTTP upgrade or the gRPC tunnel.

#include <nghttp2/nghttp2.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core-service/streamlayers.h"
#include "integration/coreservice_layers.h"

namespace {

using namespace layers_test;
namespace beast = boost::beast;

// Builds a vless outbound aimed at the local test server, with the transport object under
// "transport"; "tls" is added only for a non-empty object, so h2c outbounds carry no tls key at
// all.
json::object outboundTo(std::uint16_t port, json::object transport, json::object tls = {})
{
    json::object o{{"type", "vless"}, {"tag", "node"}, {"server", "127.0.0.1"}, {"server_port", port}};
    o["transport"] = std::move(transport);
    if (!tls.empty())
        o["tls"] = std::move(tls);
    return o;
}

StreamLayersPtr layersOf(const json::object &outbound)
{
    return StreamLayers::fromOptions(outbound, "outbound \"node\"");
}

// Base64url without padding, as early data travels.
std::string decodeBase64Url(std::string_view text)
{
    // Takes six bits per character and emits a byte whenever eight or more are pending. Four
    // characters give 24 bits and three bytes; two characters give 12 bits, one byte and four
    // leftover bits that are dropped, which is how unpadded input ends.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t value = alphabet.find(c);
        // Any character outside the alphabet, '=' padding included, makes the whole result empty
        // rather than partial.
        if (value == std::string_view::npos)
            return {};
        // Older high bits shift out of the unsigned value, which wraps with defined behaviour;
        // only the low count + 8 bits are ever read back, and count stays below 14.
        bits = (bits << 6) | unsigned(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char((bits >> count) & 0xFF));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// WebSocket

struct WebSocketServerSeen
{
    // The request target as received, so early data sent in the path shows up appended after
    // "/ws".
    std::string target;
    std::string host;
    // The raw Sec-WebSocket-Protocol value, empty when the client sent none; it also decides where
    // early data is looked for.
    std::string protocolHeader;
    // Pong payloads, filled by the control callback while a read or close is in progress.
    std::vector<std::string> pongs;
    // Set only when the server's own close completed without error.
    bool closedCleanly = false;
};

// Beast's WebSocket server: accepts the upgrade, optionally pings, sends back any early data it
// finds (after "/ws" in the path, or in Sec-WebSocket-Protocol), echoes each message, and after
// closeAfter echoed messages closes the connection.
class BeastWebSocketServer
{
public:
    struct Options
    {
        bool ping = false;
        // -1 never equals an echo count, so by default the server echoes until the client goes
        // away.
        int closeAfter = -1;
        bool refuse = false; // answer 404
    };

    // m_listener is declared last, so it is constructed after the m_options and m_seen that
    // serve() uses, and destroyed before them.
    BeastWebSocketServer(asio::io_context &io, Options options)
        : m_options(options)
        , m_listener(io, [this](tcp::socket socket) { return serve(std::move(socket)); })
    {
    }
    [[nodiscard]] std::uint16_t port() const { return m_listener.port(); }
    [[nodiscard]] const WebSocketServerSeen &seen() const { return m_seen; }

private:
    asio::awaitable<void> serve(tcp::socket socket)
    {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        boost::system::error_code ec;
        // Reads the upgrade request by hand rather than inside the WebSocket accept, so its target
        // and headers can be recorded and a refusal answered in plain HTTP.
        co_await beast::http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        m_seen.target = std::string(request.target());
        m_seen.host = std::string(request[beast::http::field::host]);
        m_seen.protocolHeader = std::string(request[beast::http::field::sec_websocket_protocol]);
        // Writes a bare 404 and returns, which closes the socket; the client sees its upgrade
        // answered with a non-101 status.
        if (m_options.refuse) {
            const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }
        std::string early;
        // The header takes precedence, so with both present only the header is decoded; a target
        // of exactly "/ws" yields no early data.
        if (!m_seen.protocolHeader.empty())
            early = decodeBase64Url(m_seen.protocolHeader);
        else if (m_seen.target.starts_with("/ws") && m_seen.target.size() > 3)
            early = decodeBase64Url(std::string_view(m_seen.target).substr(3));

        beast::websocket::stream<tcp::socket> ws(std::move(socket));
        const std::string protocol = m_seen.protocolHeader;
        // Answers with the same Sec-WebSocket-Protocol value the client offered; when none was
        // offered, the response carries none.
        ws.set_option(beast::websocket::stream_base::decorator([protocol](beast::websocket::response_type &response) {
            if (!protocol.empty())
                response.set(beast::http::field::sec_websocket_protocol, protocol);
        }));
        // Only pongs are recorded; Beast answers the client's pings on its own and reports them
        // here as well.
        ws.control_callback([this](beast::websocket::frame_type kind, beast::string_view payload) {
            if (kind == beast::websocket::frame_type::pong)
                m_seen.pongs.emplace_back(payload);
        });
        // Completes the handshake from the request already parsed above instead of reading it
        // again.
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        // Binary frames, so echoed random bytes are not held to the UTF-8 rules of text frames.
        ws.binary(true);
        if (m_options.ping)
            co_await ws.async_ping("are you there", asio::redirect_error(asio::use_awaitable, ec));
        if (!early.empty())
            co_await ws.async_write(asio::buffer(early), asio::redirect_error(asio::use_awaitable, ec));
        // echoed counts completed echoes. With closeAfter = 1, the first message is echoed and the
        // next turn closes instead of reading.
        for (int echoed = 0; !ec; ++echoed) {
            if (echoed == m_options.closeAfter) {
                co_await ws.async_close(beast::websocket::close_code::normal,
                                        asio::redirect_error(asio::use_awaitable, ec));
                // Completes once the client's own close frame came back.
                m_seen.closedCleanly = !ec;
                co_return;
            }
            beast::flat_buffer message;
            co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            // Writes each message back whole, so a client write that arrived as several messages
            // is echoed as several.
            co_await ws.async_write(message.data(), asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    Options m_options;
    WebSocketServerSeen m_seen;
    TestListener m_listener;
};

class Transports : public ::testing::Test
{
protected:
    // Every test runs its clients and servers on this single io_context.
    asio::io_context io;
};

TEST_F(Transports, WebSocketEchoesLargeWritesAndAnswersPings)
{
    BeastWebSocketServer server(io, {.ping = true});
    const auto layers = layersOf(outboundTo(server.port(), {{"type", "ws"}, {"path", "/tunnel"}}));
    const std::string data = randomBytes(300 * 1024 + 5); // several messages
    const std::string back = runOn(io, [](StreamLayersPtr l, std::string data) -> asio::awaitable<std::string> {
        StreamPtr stream = co_await l->dial(dialContext());
        co_return co_await exchange(*stream, data, data.size());
    }(layers, data));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(server.seen().target, "/tunnel");
    // Without configured headers, the Host header is the dialed address and port.
    EXPECT_EQ(server.seen().host, "127.0.0.1:" + std::to_string(server.port()));
    // The pong can be recorded after the exchange returned, so the context keeps running until one
    // arrives.
    ASSERT_TRUE(runUntil(io, [&]() { return !server.seen().pongs.empty(); }));
    EXPECT_EQ(server.seen().pongs.front(), "are you there");
}

TEST_F(Transports, WebSocketEarlyDataRidesInThePathOrAHeader)
{
    // An empty name sends early data in the path; the other name sends it in that header.
    for (const char *headerName : {"", "Sec-WebSocket-Protocol"}) {
        SCOPED_TRACE(headerName);
        BeastWebSocketServer server(io, {});
        const auto layers = layersOf(outboundTo(server.port(),
                                                {{"type", "ws"},
                                                 {"path", "/ws"},
                                                 {"max_early_data", 8},
                                                 {"early_data_header_name", headerName},
                                                 {"headers", {{"Host", "cdn.example"}}}}));
        std::string left;
        const std::string back = runOn(io, [](StreamLayersPtr l, std::string &left) -> asio::awaitable<std::string> {
            std::string early = "0123456789ABCDEF";
            // dial takes at most max_early_data bytes, eight here, out of early and leaves the
            // rest in it.
            StreamPtr stream = co_await l->dial(dialContext(), &early);
            left = early;
            // What did not fit is the caller's to write.
            co_return co_await exchange(*stream, early, 16);
        }(layers, left));
        // Sixteen bytes were offered: eight went with the handshake and eight were left to write.
        EXPECT_EQ(left, "89ABCDEF");
        // The server first sends back the early part, then echoes the remaining eight written
        // through the stream.
        EXPECT_EQ(back, "0123456789ABCDEF");
        // The configured Host header replaces the dialed address.
        EXPECT_EQ(server.seen().host, "cdn.example");
        if (*headerName) {
            EXPECT_EQ(server.seen().target, "/ws");
            EXPECT_EQ(server.seen().protocolHeader, "MDEyMzQ1Njc");
        } else {
            // In path mode, the encoded bytes follow the configured path directly, with no
            // separator.
            EXPECT_EQ(server.seen().target, "/wsMDEyMzQ1Njc");
        }
    }
}

TEST_F(Transports, WebSocketCloseFromTheServerEndsTheData)
{
    // closeAfter = 1: one echo, then the server closes.
    BeastWebSocketServer server(io, {.closeAfter = 1});
    const auto layers = layersOf(outboundTo(server.port(), {{"type", "ws"}}));
    const std::string back = runOn(io, [](StreamLayersPtr l) -> asio::awaitable<std::string> {
        StreamPtr stream = co_await l->dial(dialContext());
        // Reads until the end: the echo, then the close.
        co_return co_await exchange(*stream, "last words", SIZE_MAX);
    }(layers));
    EXPECT_EQ(back, "last words");
    // closedCleanly becomes true only once the client's close frame has come back, which can be
    // after exchange returned.
    EXPECT_TRUE(runUntil(io, [&]() { return server.seen().closedCleanly; }));

    // A second server in the same test answers every upgrade with 404.
    BeastWebSocketServer refusing(io, {.refuse = true});
    const std::string error = failureOf(io, [](StreamLayersPtr l) -> asio::awaitable<void> {
        (void)co_await l->dial(dialContext());
    }(layersOf(outboundTo(refusing.port(), {{"type", "ws"}, {"path", "/nope"}}))));
    EXPECT_EQ(error,
              "WebSocket handshake failed: the server answered the WebSocket upgrade "
              "with HTTP status 404");
}

// ---------------------------------------------------------------------------------------------
// HTTP upgrade

TEST_F(Transports, HttpUpgradeCarriesRawBytesIncludingThoseAfterTheAnswer)
{
    // Both are captured by reference: the listener's coroutine writes seenHead, and the test
    // changes status before the second dial.
    std::string seenHead;
    int status = 101;
    TestListener server(io, [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string head;
        char c = 0;
        boost::system::error_code ec;
        // Byte by byte, so nothing after the head is taken from the stream.
        while (!head.ends_with("\r\n\r\n") && !ec) {
            co_await asio::async_read(socket, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
            head.push_back(c);
        }
        seenHead = head;
        // The greeting goes in the same write as the head, so the client may get it in the same
        // read and must hand those bytes on to the stream.
        const std::string answer = "HTTP/1.1 " + std::to_string(status)
            + " Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhello from the server;";
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        // After the greeting, everything the client writes comes straight back.
        co_await echo(socket);
    });
    const auto layers = layersOf(outboundTo(
        server.port(),
        {{"type", "httpupgrade"}, {"host", "up.example"}, {"path", "/up"}, {"headers", {{"X-Token", "t"}}}}));
    const std::string data = randomBytes(200 * 1024);
    const std::string greeting = "hello from the server;";
    // The expected size is the greeting plus the echoed data, since the greeting arrives first.
    const std::string back = runOn(
        io, [](StreamLayersPtr l, std::string data, std::size_t expect) -> asio::awaitable<std::string> {
            StreamPtr stream = co_await l->dial(dialContext());
            co_return co_await exchange(*stream, data, expect);
        }(layers, data, greeting.size() + data.size()));
    EXPECT_TRUE(back == greeting + data);
    // The request line comes first, then the configured host, in that order.
    EXPECT_TRUE(seenHead.starts_with("GET /up HTTP/1.1\r\nHost: up.example\r\n")) << seenHead;
    EXPECT_NE(seenHead.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << seenHead;
    EXPECT_NE(seenHead.find("\r\nX-Token: t\r\n"), std::string::npos) << seenHead;

    // The same layers against the same listener are now answered with 200, whose reason text still
    // says Switching Protocols; only the status decides that the dial fails.
    status = 200;
    const std::string error = failureOf(
        io, [](StreamLayersPtr l) -> asio::awaitable<void> { (void)co_await l->dial(dialContext()); }(layers));
    EXPECT_EQ(error, "HTTP upgrade failed: the server answered the HTTP upgrade with status 200");
}

// ---------------------------------------------------------------------------------------------
// gRPC

// The tunnel's message framing as the server writes it, independently of the core's.
std::string gunFrame(std::string_view data)
{
    std::string varint;
    std::size_t n = data.size();
    // Seven bits per byte, low bits first, with the high bit set while more follow. For 300 data
    // bytes: 0xAC (44 plus the continuation bit), then 0x02; length is 1 + 2 + 300 = 303.
    do {
        varint.push_back(char((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
        n >>= 7;
    } while (n);
    const std::size_t length = 1 + varint.size() + data.size();
    std::string out{'\0', char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    // A zero flag byte and a big-endian length of the rest, then 0x0A, the protobuf tag for field
    // 1 as a length-delimited value, then the varint size and the data.
    return out + '\x0A' + varint + std::string(data);
}

struct GrpcServerSeen
{
    std::string path;
    std::string authority;
    std::string contentType;
    std::string te;
    // Set when the request's HEADERS or DATA carried END_STREAM.
    bool requestEnded = false;
};

// A gRPC tunnel server on nghttp2's server API: echoes the data of each request's messages as
// messages of its response and, once the request ended, sends trailers with grpcStatus. With
// httpStatus other than 200 it answers that instead.
class GrpcTunnelServer
{
public:
    struct Options
    {
        int httpStatus = 200;
        // Sent as the grpc-status trailer; any value other than "0" also adds grpc-message
        // "denied".
        std::string grpcStatus = "0";
        // Not owned; when set, the server speaks TLS with this certificate and key, and otherwise
        // h2c.
        const TestCertificate *tls = nullptr;
    };

    // m_tls is constructed even for h2c; m_listener comes last, after the m_options and m_tls that
    // serve() reads.
    GrpcTunnelServer(asio::io_context &io, Options options)
        : m_options(std::move(options))
        , m_tls(asio::ssl::context::tls_server)
        , m_listener(io, [this](tcp::socket socket) { return serve(std::move(socket)); })
    {
        if (m_options.tls) {
            m_tls.use_certificate_chain(asio::buffer(m_options.tls->certificatePem));
            m_tls.use_private_key(asio::buffer(m_options.tls->keyPem), asio::ssl::context::pem);
            // Chooses h2 from the client's ALPN list through nghttp2; when h2 is not offered it
            // answers NOACK, and the handshake goes on without a selected protocol.
            SSL_CTX_set_alpn_select_cb(
                m_tls.native_handle(),
                [](SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                   unsigned int inLength, void *) {
                    return nghttp2_select_next_protocol(const_cast<unsigned char **>(out), outLength, in, inLength) == 1
                        ? SSL_TLSEXT_ERR_OK
                        : SSL_TLSEXT_ERR_NOACK;
                },
                nullptr);
        }
    }
    [[nodiscard]] std::uint16_t port() const { return m_listener.port(); }
    [[nodiscard]] const GrpcServerSeen &seen() const { return m_seen; }

private:
    // Per-connection state handed to nghttp2 as user data. It lives in run()'s frame, and
    // callbacks reach it only from inside mem_recv or mem_send.
    struct Connection
    {
        GrpcTunnelServer *server = nullptr;
        nghttp2_session *session = nullptr;
        // The connection's request stream; a later request's headers would overwrite it.
        std::int32_t stream = 0;
        std::string inbound;  // request body bytes not yet parsed into messages
        std::string outbound; // response messages not yet sent
        // Set once the request ended, so readResponse can finish with trailers instead of
        // deferring.
        bool ended = false;
    };

    asio::awaitable<void> serve(tcp::socket socket)
    {
        // After a failed handshake, the connection is dropped without any HTTP/2.
        if (m_options.tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), m_tls);
            boost::system::error_code ec;
            co_await stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
            if (!ec)
                co_await run(stream);
        } else {
            co_await run(socket);
        }
    }

    // Drives one nghttp2 server session by hand: send everything queued, read once, feed the bytes
    // in, and repeat. Callbacks fire inside the feed and queue frames for the next send pass.
    template <typename Stream> asio::awaitable<void> run(Stream &stream)
    {
        Connection c;
        c.server = this;
        nghttp2_session_callbacks *callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &GrpcTunnelServer::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &GrpcTunnelServer::onFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &GrpcTunnelServer::onData);
        // &c becomes the session's user data, which every callback casts back to Connection.
        nghttp2_session_server_new(&c.session, callbacks, &c);
        nghttp2_session_callbacks_del(callbacks);
        // Freed also when the io_context is destroyed with this coroutine suspended.
        const std::unique_ptr<nghttp2_session, void (*)(nghttp2_session *)> owner(c.session, nghttp2_session_del);
        // The server's SETTINGS is queued first and goes out in the loop's first send pass.
        nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
        boost::system::error_code ec;
        char buffer[16384];
        for (;;) {
            const uint8_t *data = nullptr;
            ssize_t n = 0;
            // Drains everything queued before reading again: responses, DATA and window updates.
            // mem_send returns 0 when nothing is pending and a negative code on error.
            while ((n = nghttp2_session_mem_send(c.session, &data)) > 0) {
                co_await asio::async_write(stream, asio::buffer(data, std::size_t(n)),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
            }
            // Stops on a write error, a session error, or once nghttp2 wants neither to read nor
            // to write.
            if (ec || n < 0 || (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)))
                break;
            const std::size_t got = co_await stream.async_read_some(asio::buffer(buffer),
                                                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec || got == 0)
                break;
            // A negative result is a protocol error from the client's bytes; the loop ends and the
            // session is freed.
            if (nghttp2_session_mem_recv(c.session, reinterpret_cast<const uint8_t *>(buffer), got) < 0)
                break;
        }
    }

    // Records the request headers the tests check and fixes which stream the connection tracks; it
    // runs for each header before onFrame sees the completed HEADERS frame.
    static int onHeader(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t nameLength,
                        const uint8_t *value, size_t valueLength, uint8_t, void *user)
    {
        auto *c = static_cast<Connection *>(user);
        if (frame->hd.type != NGHTTP2_HEADERS)
            return 0;
        c->stream = frame->hd.stream_id;
        const std::string_view n(reinterpret_cast<const char *>(name), nameLength);
        const std::string v(reinterpret_cast<const char *>(value), valueLength);
        GrpcServerSeen &seen = c->server->m_seen;
        if (n == ":path")
            seen.path = v;
        else if (n == ":authority")
            seen.authority = v;
        else if (n == "content-type")
            seen.contentType = v;
        else if (n == "te")
            seen.te = v;
        return 0;
    }

    // The response's data source. It feeds echoed messages from outbound and ends the response
    // with trailers once the request has ended.
    static ssize_t readResponse(nghttp2_session *session, int32_t stream, uint8_t *buffer, size_t length,
                                uint32_t *flags, nghttp2_data_source *source, void *)
    {
        auto *c = static_cast<Connection *>(source->ptr);
        // With nothing buffered and the request still open, DEFERRED parks the stream until onData
        // or onFrame resumes it. Once the request ended, EOF with NO_END_STREAM closes the DATA
        // without END_STREAM, so the trailers submitted next end the stream.
        if (c->outbound.empty()) {
            if (!c->ended)
                return NGHTTP2_ERR_DEFERRED;
            *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
            const std::string status = c->server->m_options.grpcStatus;
            const nghttp2_nv trailers[] = {
                {(uint8_t *)"grpc-status", (uint8_t *)status.data(), 11, status.size(), NGHTTP2_NV_FLAG_NONE},
                {(uint8_t *)"grpc-message", (uint8_t *)"denied", 12, 6, NGHTTP2_NV_FLAG_NONE}};
            // With status "0" only the first entry, grpc-status, is sent; otherwise grpc-message
            // goes too.
            nghttp2_submit_trailer(session, stream, trailers, status == "0" ? 1 : 2);
            return 0;
        }
        // Copies as much as this frame allows; the rest stays for the next call.
        const std::size_t n = std::min(length, c->outbound.size());
        std::memcpy(buffer, c->outbound.data(), n);
        c->outbound.erase(0, n);
        return ssize_t(n);
    }

    static int onFrame(nghttp2_session *session, const nghttp2_frame *frame, void *user)
    {
        auto *c = static_cast<Connection *>(user);
        // Only frames of the tracked request stream count; stream 0 carries connection-level
        // frames such as SETTINGS.
        if (frame->hd.stream_id != c->stream || frame->hd.stream_id == 0)
            return 0;
        // The response goes out as soon as the request headers arrive, before any message, with a
        // provider that defers until there is data.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            const std::string status = std::to_string(c->server->m_options.httpStatus);
            const nghttp2_nv headers[] = {
                {(uint8_t *)":status", (uint8_t *)status.data(), 7, status.size(), NGHTTP2_NV_FLAG_NONE},
                {(uint8_t *)"content-type", (uint8_t *)"application/grpc", 12, 16, NGHTTP2_NV_FLAG_NONE}};
            // A non-200 status is answered with headers alone, which nghttp2 sends with
            // END_STREAM, so no trailers follow.
            if (status != "200") {
                nghttp2_submit_response(session, c->stream, headers, 2, nullptr);
                return 0;
            }
            nghttp2_data_provider provider{};
            provider.source.ptr = c;
            provider.read_callback = &GrpcTunnelServer::readResponse;
            nghttp2_submit_response(session, c->stream, headers, 2, &provider);
        }
        // END_STREAM can come on HEADERS or on the last DATA frame. For DATA, onData has already
        // run for its chunks, so outbound holds the last echo before ended is set.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            c->ended = true;
            c->server->m_seen.requestEnded = true;
            // Wakes the deferred provider so it flushes what is left and then submits the
            // trailers.
            nghttp2_session_resume_data(session, c->stream);
        }
        return 0;
    }

    static int onData(nghttp2_session *session, uint8_t, int32_t stream, const uint8_t *data, size_t length, void *user)
    {
        auto *c = static_cast<Connection *>(user);
        c->inbound.append(reinterpret_cast<const char *>(data), length);
        // Whole messages only: prefix, 0x0A, varint length, data.
        for (;;) {
            // Needs the five-byte prefix first: a zero flag byte, then a big-endian length.
            if (c->inbound.size() < 5)
                break;
            const std::size_t messageLength = (std::size_t(std::uint8_t(c->inbound[1])) << 24)
                | (std::size_t(std::uint8_t(c->inbound[2])) << 16) | (std::size_t(std::uint8_t(c->inbound[3])) << 8)
                | std::uint8_t(c->inbound[4]);
            // Waits for the whole message, since DATA chunks can split it anywhere.
            if (c->inbound.size() < 5 + messageLength)
                break;
            std::size_t at = 6; // past the prefix and the field tag
            std::size_t size = 0;
            // Reads the varint seven bits at a time until a byte without the high bit: 0xAC then
            // 0x02 gives 44 + (2 << 7) = 300.
            for (unsigned shift = 0;; shift += 7) {
                const auto byte = std::uint8_t(c->inbound[at++]);
                size |= std::size_t(byte & 0x7F) << shift;
                if (!(byte & 0x80))
                    break;
            }
            // The echo is re-framed with gunFrame rather than copied, so the response framing is
            // this server's own.
            c->outbound += gunFrame(std::string_view(c->inbound).substr(at, size));
            // Drops exactly the prefix plus the message; bytes of a following message stay for the
            // next turn.
            c->inbound.erase(0, 5 + messageLength);
        }
        // Resumes the response after every chunk, even one that completed no message; readResponse
        // defers again while outbound is empty.
        nghttp2_session_resume_data(session, stream);
        return 0;
    }

    Options m_options;
    asio::ssl::context m_tls;
    GrpcServerSeen m_seen;
    TestListener m_listener;
};

TEST_F(Transports, GrpcTunnelOverH2cAndOverTls)
{
    // One certificate serves both rounds; the h2c round leaves it unused.
    const TestCertificate certificate = TestCertificate::localhost();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "h2c");
        GrpcTunnelServer server(io, {.tls = tls ? &certificate : nullptr});
        json::object tlsOptions;
        // server_name "localhost" matches the test certificate, and the client's certificate
        // option is set to the same PEM.
        if (tls)
            tlsOptions = {{"enabled", true}, {"server_name", "localhost"}, {"certificate", certificate.certificatePem}};
        const auto layers = layersOf(
            outboundTo(server.port(), {{"type", "grpc"}, {"service_name", "Gun Service"}}, tlsOptions));
        // More than the receive window, so the window has to open as the data is read.
        const std::string data = randomBytes(1024 * 1024 + 3);
        const std::string back = runOn(io, [](StreamLayersPtr l, std::string data) -> asio::awaitable<std::string> {
            StreamPtr stream = co_await l->dial(dialContext());
            // Ends the request once written; the server's trailers (status 0) end the response.
            co_return co_await exchange(*stream, data, SIZE_MAX, true);
        }(layers, data));
        EXPECT_EQ(back.size(), data.size());
        EXPECT_TRUE(back == data);
        // The service name is percent-encoded in the path and followed by "/Tun".
        EXPECT_EQ(server.seen().path, "/Gun%20Service/Tun");
        // Under TLS, the authority uses server_name; over h2c, it is the dialed address.
        EXPECT_EQ(server.seen().authority,
                  tls ? "localhost:" + std::to_string(server.port()) : "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(server.seen().contentType, "application/grpc");
        EXPECT_EQ(server.seen().te, "trailers");
        // The client ended its request after writing, which is what lets the server send its
        // trailers.
        EXPECT_TRUE(server.seen().requestEnded);
    }
}

TEST_F(Transports, GrpcErrorsFromTheServerEndTheStreamSayingSo)
{
    struct Case
    {
        const char *name;
        GrpcTunnelServer::Options options;
        std::string error;
    };
    // Each case makes the server fail in its own way, and the error raised from the dial or
    // exchange must name it; "denied" comes from the grpc-message trailer.
    const std::vector<Case> cases = {
        {"grpc-status", {.grpcStatus = "7"}, "gRPC: the server ended the stream with grpc-status 7 (denied)"},
        {"http status", {.httpStatus = 503}, "gRPC: the server answered HTTP status 503"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GrpcTunnelServer server(io, c.options);
        const auto layers = layersOf(outboundTo(server.port(), {{"type", "grpc"}, {"service_name", "svc"}}));
        const std::string error = failureOf(io, [](StreamLayersPtr l) -> asio::awaitable<void> {
            StreamPtr stream = co_await l->dial(dialContext());
            (void)co_await exchange(*stream, "data", SIZE_MAX, true);
        }(layers));
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
