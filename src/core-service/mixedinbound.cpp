#include "core-service/mixedinbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/outbounddialer.h"
#include "core-service/proxyprotocol.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;

// A client that opens a connection must finish its request within this time.
constexpr auto handshakeLimit = std::chrono::seconds(30);

std::uint8_t socksReplyCode(DialFailure::Kind kind)
{
    switch (kind) {
    case DialFailure::Kind::blocked: return 0x02;
    case DialFailure::Kind::unreachable: return 0x04;
    case DialFailure::Kind::refused: return 0x05;
    case DialFailure::Kind::timeout: return 0x06;
    default: return 0x01;
    }
}

const char *httpFailure(DialFailure::Kind kind)
{
    switch (kind) {
    case DialFailure::Kind::blocked: return "403 Forbidden";
    case DialFailure::Kind::timeout: return "504 Gateway Timeout";
    default: return "502 Bad Gateway";
    }
}

} // namespace

MixedInbound::MixedInbound(asio::any_io_executor executor, InboundSpec spec, std::shared_ptr<ConnectionBroker> broker)
    : m_spec(std::move(spec))
    , m_broker(std::move(broker))
    , m_acceptor(executor)
{
    if (m_spec.type == "http")
        m_protocols = Protocols::httpOnly;
    else if (m_spec.type == "socks")
        m_protocols = Protocols::socksOnly;
}

void MixedInbound::start()
{
    const std::string where = "inbound \"" + (m_spec.tag.empty() ? m_spec.type : m_spec.tag) + "\"";
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(m_spec.listen, ec);
    if (ec)
        throw std::runtime_error(where + ": listen \"" + m_spec.listen + "\" is not an IP address");
    const tcp::endpoint endpoint(address, m_spec.listenPort);
    auto fail = [&](const char *step) {
        throw std::runtime_error(where + ": cannot " + step + " "
                                 + Destination::fromHost(m_spec.listen, m_spec.listenPort).toString() + ": "
                                 + ec.message());
    };
    m_acceptor.open(endpoint.protocol(), ec);
    if (ec)
        fail("listen on");
    m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    m_acceptor.bind(endpoint, ec);
    if (ec)
        fail("listen on");
    m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        fail("listen on");
    m_port = m_acceptor.local_endpoint(ec).port();
    asio::co_spawn(
        m_acceptor.get_executor(), [self = shared_from_this()]() { return self->acceptLoop(); }, asio::detached);
}

void MixedInbound::stop()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

asio::awaitable<void> MixedInbound::acceptLoop()
{
    asio::steady_timer backoff(m_acceptor.get_executor());
    while (m_acceptor.is_open()) {
        boost::system::error_code ec;
        tcp::socket socket = co_await m_acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors or similar: wait a little instead of spinning.
            backoff.expires_after(std::chrono::milliseconds(50));
            co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<ProxiedConnection>(std::move(socket));
        asio::co_spawn(
            m_acceptor.get_executor(), [self = shared_from_this(), connection]() { return self->serve(connection); },
            asio::detached);
    }
}

asio::awaitable<void> MixedInbound::serve(std::shared_ptr<ProxiedConnection> connection)
{
    // The handshake has a time limit; the relay afterwards has none.
    connection->handshakeTimer = std::make_shared<asio::steady_timer>(connection->client.executor(), handshakeLimit);
    connection->handshakeTimer->async_wait(
        [weak = std::weak_ptr<ProxiedConnection>(connection)](const boost::system::error_code &ec) {
            if (auto c = weak.lock(); c && !ec)
                c->close();
        });
    m_broker->connectionOpened(connection);
    try {
        std::uint8_t first = 0;
        boost::system::error_code ec;
        co_await asio::async_read(connection->client.socket(), asio::buffer(&first, 1),
                                  asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            if (first == 0x05 && m_protocols != Protocols::httpOnly)
                co_await serveSocks(connection);
            else if (first >= 'A' && first <= 'Z' && m_protocols != Protocols::socksOnly)
                co_await serveHttp(connection, first);
        }
    } catch (const std::exception &) {
        // Client protocol errors end only this connection.
    }
    connection->handshakeTimer->cancel();
    connection->close();
    m_broker->connectionClosed(connection);
}

asio::awaitable<void> MixedInbound::serveSocks(std::shared_ptr<ProxiedConnection> connection)
{
    tcp::socket &client = connection->client.socket();
    boost::system::error_code ec;
    std::uint8_t count = 0;
    co_await asio::async_read(client, asio::buffer(&count, 1), asio::redirect_error(use_awaitable, ec));
    if (ec || count == 0)
        co_return;
    std::vector<std::uint8_t> methods(count);
    co_await asio::async_read(client, asio::buffer(methods), asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
        const std::uint8_t refuse[2] = {5, 0xFF};
        co_await asio::async_write(client, asio::buffer(refuse), asio::redirect_error(use_awaitable, ec));
        co_return;
    }
    const std::uint8_t accept[2] = {5, 0};
    co_await asio::async_write(client, asio::buffer(accept), asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;

    std::vector<std::uint8_t> request(4);
    co_await asio::async_read(client, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    auto reply = [&](std::uint8_t code) -> asio::awaitable<void> {
        const std::uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        boost::system::error_code ignored;
        co_await asio::async_write(client, asio::buffer(r), asio::redirect_error(use_awaitable, ignored));
    };
    if (request[0] != 5) {
        co_await reply(0x01);
        co_return;
    }
    // The address: its type byte is request[3]; read what it needs.
    std::vector<std::uint8_t> address{request[3]};
    std::optional<SocksAddress> parsed;
    bool badAddress = false;
    try {
        while (!(parsed = parseSocksAddress(address.data(), address.size()))) {
            std::uint8_t more[256];
            std::size_t need = 0;
            if (request[3] == 1)
                need = 1 + 4 + 2 - address.size();
            else if (request[3] == 4)
                need = 1 + 16 + 2 - address.size();
            else if (address.size() < 2)
                need = 1;
            else
                need = 2 + std::size_t(address[1]) + 2 - address.size();
            co_await asio::async_read(client, asio::buffer(more, need), asio::redirect_error(use_awaitable, ec));
            if (ec)
                co_return;
            address.insert(address.end(), more, more + need);
        }
    } catch (const ProtocolError &) {
        badAddress = true;
    }
    if (badAddress) {
        co_await reply(0x08);
        co_return;
    }
    if (request[1] != 0x01) { // only CONNECT
        co_await reply(0x07);
        co_return;
    }
    StreamPtr upstream;
    std::optional<DialFailure::Kind> failed;
    try {
        upstream = co_await m_broker->open(parsed->destination, m_spec.tag);
    } catch (const DialFailure &failure) {
        failed = failure.kind();
    }
    if (failed) {
        co_await reply(socksReplyCode(*failed));
        co_return;
    }
    const std::uint8_t ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(ok), asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return;
    co_await relayOpened(connection, std::move(upstream), {});
}

asio::awaitable<void> MixedInbound::serveHttp(std::shared_ptr<ProxiedConnection> connection, std::uint8_t first)
{
    tcp::socket &client = connection->client.socket();
    boost::system::error_code ec;
    asio::streambuf buffer(maxHttpHeadSize);
    {
        auto out = buffer.prepare(1);
        *static_cast<std::uint8_t *>(out.data()) = first;
        buffer.commit(1);
    }
    const std::size_t headSize = co_await asio::async_read_until(client, buffer, "\r\n\r\n",
                                                                 asio::redirect_error(use_awaitable, ec));
    auto respond = [&](std::string status) -> asio::awaitable<void> {
        const std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::system::error_code ignored;
        co_await asio::async_write(client, asio::buffer(text), asio::redirect_error(use_awaitable, ignored));
    };
    if (ec == asio::error::not_found) {
        co_await respond("431 Request Header Fields Too Large");
        co_return;
    }
    if (ec)
        co_return;
    const auto data = buffer.data();
    const std::string all(asio::buffers_begin(data), asio::buffers_end(data));
    HttpProxyRequest request;
    bool malformed = false;
    try {
        request = parseHttpProxyRequest(std::string_view(all).substr(0, headSize));
    } catch (const ProtocolError &) {
        malformed = true;
    }
    if (malformed) {
        co_await respond("400 Bad Request");
        co_return;
    }
    std::string rest = all.substr(headSize);
    StreamPtr upstream;
    std::optional<DialFailure::Kind> failed;
    try {
        upstream = co_await m_broker->open(request.destination, m_spec.tag);
    } catch (const DialFailure &failure) {
        failed = failure.kind();
    }
    if (failed) {
        co_await respond(httpFailure(*failed));
        co_return;
    }
    if (request.isConnect) {
        static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(established), asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
        co_await relayOpened(connection, std::move(upstream), std::move(rest));
    } else {
        co_await forwardRequest(connection, std::move(upstream), std::move(request.forwardHead), std::move(rest),
                                request.body);
    }
}

asio::awaitable<void> MixedInbound::relayOpened(std::shared_ptr<ProxiedConnection> connection, StreamPtr upstream,
                                                std::string pendingToUpstream)
{
    if (connection->closed())
        co_return; // the configuration stopped meanwhile
    connection->handshakeTimer->cancel();
    connection->upstream = std::move(upstream);
    co_await relay(connection->client, *connection->upstream, std::move(pendingToUpstream), m_broker->counters());
}

asio::awaitable<void> MixedInbound::forwardRequest(std::shared_ptr<ProxiedConnection> connection, StreamPtr upstream,
                                                   std::string head, std::string received, HttpBodyFraming body)
{
    if (connection->closed())
        co_return;
    connection->handshakeTimer->cancel();
    connection->upstream = std::move(upstream);
    AsyncStream &client = connection->client;
    AsyncStream &server = *connection->upstream;
    const std::shared_ptr<TrafficCounters> counters = m_broker->counters();

    auto sendRequest = [&]() -> asio::awaitable<void> {
        std::uint64_t remaining = body.kind == HttpBodyFraming::Kind::length ? body.length : 0;
        ChunkedBodyScanner chunks;
        // How much of what arrived belongs to the body; the rest is the client's next request.
        auto bodyPart = [&](std::string_view data) -> std::size_t {
            if (body.kind == HttpBodyFraming::Kind::chunked)
                return chunks.consume(data);
            const auto n = std::size_t(std::min<std::uint64_t>(remaining, data.size()));
            remaining -= n;
            return n;
        };
        auto bodyDone = [&]() { return body.kind == HttpBodyFraming::Kind::chunked ? chunks.done() : remaining == 0; };
        head.append(received, 0, bodyPart(received));
        co_await server.write(asio::buffer(head));
        counters->up.fetch_add(head.size(), std::memory_order_relaxed);
        if (body.kind == HttpBodyFraming::Kind::none)
            co_return;
        std::vector<char> buffer;
        while (!bodyDone()) {
            buffer.resize(16 * 1024);
            const std::size_t n = co_await client.readSome(asio::buffer(buffer));
            if (n == 0)
                throw StreamError("the client ended its request body early");
            const std::size_t part = bodyPart(std::string_view(buffer.data(), n));
            co_await server.write(asio::buffer(buffer.data(), part));
            counters->up.fetch_add(part, std::memory_order_relaxed);
        }
    };
    auto relayResponse = [&]() -> asio::awaitable<void> {
        std::string after;
        const std::string responseHead = co_await readHttpHead(server, after);
        const std::string out = closingResponseHead(responseHead) + after;
        co_await client.write(asio::buffer(out));
        counters->down.fetch_add(out.size(), std::memory_order_relaxed);
        if (!co_await copyUntilEnd(server, client, counters->down))
            throw StreamError("the response was cut off");
    };
    bool complete = false;
    try {
        using namespace asio::experimental::awaitable_operators;
        co_await (sendRequest() && relayResponse());
        complete = true;
    } catch (const std::exception &) {
        // Either side failed: both are closed below.
    }
    connection->upstream->close();
    if (!complete)
        co_return;
    // A lingering close: end our side, then read what the client still sends for a moment, so that
    // closing with unread data does not reset the connection before the client read the response.
    try {
        co_await client.shutdownWrite();
        Watchdog watchdog(client.executor(), std::chrono::steady_clock::now() + std::chrono::seconds(2),
                          [&client]() { client.close(); });
        char sink[4096];
        while (co_await client.readSome(asio::buffer(sink)) > 0) {
        }
    } catch (const std::exception &) {
    }
}

} // namespace norvane::coreservice
