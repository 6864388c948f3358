#include "core-service/mixedinbound.h"

#include <sys/resource.h>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/descriptors.h"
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

// The next HTTP head from stream, read on from what data holds; the bytes after it stay in data.
asio::awaitable<std::string> nextHead(AsyncStream &stream, std::string &data)
{
    std::size_t scanned = 0;
    for (;;) {
        if (const auto end = data.find("\r\n\r\n", scanned); end != std::string::npos) {
            std::string head = data.substr(0, end + 4);
            data.erase(0, end + 4);
            co_return head;
        }
        if (data.size() > maxHttpHeadSize)
            throw ProtocolError("head too long");
        scanned = data.size() >= 3 ? data.size() - 3 : 0;
        char chunk[4096];
        const std::size_t n = co_await stream.readSome(asio::buffer(chunk));
        if (n == 0)
            throw StreamError("the connection ended inside a head");
        data.append(chunk, n);
    }
}

// Forwards one message body from `from` to `to`, starting with what data already holds; whatever
// arrives after the body stays in data.
asio::awaitable<void> forwardBody(AsyncStream &from, AsyncStream &to, std::string &data, HttpBodyFraming framing,
                                  std::atomic<std::uint64_t> &counter)
{
    using Kind = HttpBodyFraming::Kind;
    if (framing.kind == Kind::none)
        co_return;
    if (framing.kind == Kind::untilClose) {
        if (!data.empty()) {
            co_await to.write(asio::buffer(data));
            counter.fetch_add(data.size(), std::memory_order_relaxed);
            data.clear();
        }
        if (!co_await copyUntilEnd(from, to, counter))
            throw StreamError("the message was cut off");
        co_return;
    }
    std::uint64_t remaining = framing.length;
    ChunkedBodyScanner chunks;
    auto bodyPart = [&](std::string_view bytes) -> std::size_t {
        if (framing.kind == Kind::chunked)
            return chunks.consume(bytes);
        const auto n = std::size_t(std::min<std::uint64_t>(remaining, bytes.size()));
        remaining -= n;
        return n;
    };
    auto done = [&]() { return framing.kind == Kind::chunked ? chunks.done() : remaining == 0; };
    std::size_t part = bodyPart(data);
    if (part > 0) {
        co_await to.write(asio::buffer(data.data(), part));
        counter.fetch_add(part, std::memory_order_relaxed);
        data.erase(0, part);
    }
    std::vector<char> buffer;
    while (!done()) {
        buffer.resize(16 * 1024);
        const std::size_t n = co_await from.readSome(asio::buffer(buffer));
        if (n == 0)
            throw StreamError("the message ended inside its body");
        part = bodyPart(std::string_view(buffer.data(), n));
        co_await to.write(asio::buffer(buffer.data(), part));
        counter.fetch_add(part, std::memory_order_relaxed);
        data.append(buffer.data() + part, n - part);
    }
}

} // namespace

MixedInbound::MixedInbound(std::vector<asio::any_io_executor> executors, InboundSpec spec,
                           std::shared_ptr<ConnectionBroker> broker, LogFunction log)
    : m_executors(std::move(executors))
    , m_id(nextListenerId())
    , m_spec(std::move(spec))
    , m_broker(std::move(broker))
    , m_log(std::move(log))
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
    auto fail = [&](const char *step) {
        throw std::runtime_error(where + ": cannot " + step + " "
                                 + Destination::fromHost(m_spec.listen, m_spec.listenPort).toString() + ": "
                                 + ec.message());
    };
    // One listening socket per loop on the same port (SO_REUSEPORT): the kernel spreads new
    // connections over them, and each loop serves what it accepted without handing it to another
    // thread. The port must be free first: joining sockets another program of this user holds
    // would split its traffic with ours.
    if (m_spec.listenPort != 0) {
        tcp::acceptor probe(m_executors.front());
        probe.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
        closeOnExec(probe);
        if (!ec)
            probe.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            probe.bind(tcp::endpoint(address, m_spec.listenPort), ec);
        if (ec)
            fail("listen on");
    }
    std::uint16_t port = m_spec.listenPort;
    for (const asio::any_io_executor &executor : m_executors) {
        auto acceptor = std::make_unique<tcp::acceptor>(executor);
        acceptor->open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
        closeOnExec(*acceptor);
        if (ec)
            fail("listen on");
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        const int one = 1;
        if (m_executors.size() > 1
            && ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            fail("listen on");
        }
        // Accepted sockets inherit it: no call per connection.
        acceptor->set_option(tcp::no_delay(true), ec);
        acceptor->bind(tcp::endpoint(address, port), ec);
        if (ec)
            fail("listen on");
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            fail("listen on");
        port = acceptor->local_endpoint(ec).port(); // the port the first one got, when 0 was asked for
        m_acceptors.push_back(std::move(acceptor));
    }
    m_port = port;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        m_perClientLimit = std::max<std::size_t>(minPerClientLimit, std::size_t(limit.rlim_cur) / 3);
    for (std::size_t i = 0; i < m_acceptors.size(); ++i)
        asio::co_spawn(
            m_acceptors[i]->get_executor(), [self = shared_from_this(), i]() { return self->acceptLoop(i); },
            asio::detached);
}

tcp::endpoint MixedInbound::endpoint() const
{
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(m_spec.listen, ec);
    return {ec ? asio::ip::address() : address, m_port};
}

ConnectionMetadata MixedInbound::metadata(ProxiedConnection &connection, Destination destination) const
{
    ConnectionMetadata m;
    m.destination = std::move(destination);
    m.inboundTag = m_spec.tag;
    boost::system::error_code ec;
    if (const auto remote = connection.client.socket().remote_endpoint(ec); !ec)
        m.source = remote;
    if (const auto local = connection.client.socket().local_endpoint(ec); !ec)
        m.local = local;
    return m;
}

void MixedInbound::stop()
{
    // Each acceptor belongs to the loop that accepts on it; it is closed there, and this waits for
    // all of them, so that a configuration replacing this one can listen on the same port at once.
    std::vector<std::future<void>> closed;
    for (auto &acceptor : m_acceptors) {
        const auto *loop = acceptor->get_executor().target<asio::io_context::executor_type>();
        if (!loop || loop->running_in_this_thread()) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            continue;
        }
        auto done = std::make_shared<std::promise<void>>();
        closed.push_back(done->get_future());
        asio::post(acceptor->get_executor(), [acceptor = acceptor.get(), done]() {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            done->set_value();
        });
    }
    for (auto &f : closed)
        f.wait();
}

asio::awaitable<void> MixedInbound::acceptLoop(std::size_t index)
{
    tcp::acceptor &acceptor = *m_acceptors[index];
    const asio::any_io_executor serving = acceptor.get_executor();
    asio::steady_timer backoff(serving);
    auto pause = std::chrono::milliseconds(0);
    while (acceptor.is_open()) {
        boost::system::error_code ec;
        // The peer's address comes with the accept itself.
        tcp::endpoint peer;
        tcp::socket socket = co_await acceptor.async_accept(peer, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec) {
            // Out of descriptors or similar: wait, longer each time, instead of spinning.
            pause = std::clamp(pause * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
            backoff.expires_after(pause);
            co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        closeOnExec(socket);
        // One client address may hold only a share of the descriptors, so that no single client (nor
        // a loop through this port) can starve the others and the control socket.
        {
            std::lock_guard lock(m_clientsMutex);
            std::size_t &open = m_clients[peer.address()];
            if (open >= m_perClientLimit) {
                if (open == m_perClientLimit && !m_clientLimitLogged.exchange(true))
                    m_log(LogLevel::warn,
                          "refusing connections from " + peer.address().to_string() + ": it holds "
                              + std::to_string(open) + " already");
                if (open == 0)
                    m_clients.erase(peer.address());
                continue;
            }
            ++open;
        }
        auto connection = std::make_shared<ProxiedConnection>(std::move(socket));
        connection->peer = peer.address();
        connection->peerPort = peer.port();
        connection->listener = m_id;
        asio::co_spawn(
            serving, [self = shared_from_this(), connection]() { return self->serve(connection); }, asio::detached);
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
        // Whatever the client sent so far, in one read: the handshakes parse from this buffer rather
        // than reading byte by byte.
        char chunk[1024];
        boost::system::error_code ec;
        const std::size_t n = co_await connection->client.socket().async_read_some(
            asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        if (!ec && n > 0) {
            const auto first = std::uint8_t(chunk[0]);
            std::string received(chunk, n);
            if (first == 0x05 && m_protocols != Protocols::httpOnly)
                co_await serveSocks(connection, std::move(received));
            else if (first >= 'A' && first <= 'Z' && m_protocols != Protocols::socksOnly)
                co_await serveHttp(connection, std::move(received));
        }
    } catch (const std::exception &) {
        // Client protocol errors end only this connection.
    }
    connection->handshakeTimer->cancel();
    connection->close();
    m_broker->connectionClosed(connection);
    std::lock_guard lock(m_clientsMutex);
    if (const auto it = m_clients.find(connection->peer); it != m_clients.end() && --it->second == 0)
        m_clients.erase(it);
}

asio::awaitable<void> MixedInbound::serveSocks(std::shared_ptr<ProxiedConnection> connection, std::string received)
{
    tcp::socket &client = connection->client.socket();
    boost::system::error_code ec;
    // Reads until received holds at least size bytes.
    auto need = [&](std::size_t size) -> asio::awaitable<bool> {
        char chunk[512];
        while (received.size() < size) {
            const std::size_t n = co_await client.async_read_some(asio::buffer(chunk),
                                                                  asio::redirect_error(use_awaitable, ec));
            if (ec || n == 0)
                co_return false;
            received.append(chunk, n);
        }
        co_return true;
    };
    if (!co_await need(2) || received[1] == 0 || !co_await need(2 + std::size_t(std::uint8_t(received[1]))))
        co_return;
    const std::size_t count = std::uint8_t(received[1]);
    const bool noAuthentication = received.find('\0', 2) < 2 + count;
    received.erase(0, 2 + count);
    if (!noAuthentication) {
        const std::uint8_t refuse[2] = {5, 0xFF};
        co_await asio::async_write(client, asio::buffer(refuse), asio::redirect_error(use_awaitable, ec));
        co_return;
    }
    const std::uint8_t accept[2] = {5, 0};
    co_await asio::async_write(client, asio::buffer(accept), asio::redirect_error(use_awaitable, ec));
    if (ec || !co_await need(4))
        co_return;
    const std::uint8_t request[3] = {std::uint8_t(received[0]), std::uint8_t(received[1]), std::uint8_t(received[2])};
    auto reply = [&](std::uint8_t code) -> asio::awaitable<void> {
        const std::uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        boost::system::error_code ignored;
        co_await asio::async_write(client, asio::buffer(r), asio::redirect_error(use_awaitable, ignored));
    };
    if (request[0] != 5) {
        co_await reply(0x01);
        co_return;
    }
    // The address follows the three bytes of the request head.
    std::optional<SocksAddress> parsed;
    bool badAddress = false;
    try {
        while (!(parsed = parseSocksAddress(reinterpret_cast<const std::uint8_t *>(received.data()) + 3,
                                            received.size() - 3))) {
            if (!co_await need(received.size() + 1))
                co_return;
        }
    } catch (const ProtocolError &) {
        badAddress = true;
    }
    if (badAddress) {
        co_await reply(0x08);
        co_return;
    }
    if (request[1] == 0x03) {
        // The address is where the client will send from; every datagram's own address counts, and
        // the client is known by the address of this connection.
        co_await serveUdpAssociation(connection);
        co_return;
    }
    // A client that sends its first bytes without waiting for our reply: they go to the upstream.
    std::string early = received.substr(3 + parsed->length);
    if (request[1] != 0x01) { // CONNECT and UDP ASSOCIATE only
        co_await reply(0x07);
        co_return;
    }
    StreamPtr upstream;
    std::optional<DialFailure::Kind> failed;
    try {
        upstream = co_await m_broker->openFor(connection, metadata(*connection, parsed->destination));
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
    co_await relayOpened(connection, std::move(upstream), std::move(early));
}

asio::awaitable<void> MixedInbound::serveUdpAssociation(std::shared_ptr<ProxiedConnection> connection)
{
    tcp::socket &client = connection->client.socket();
    boost::system::error_code ec;
    const tcp::endpoint local = client.local_endpoint(ec);
    auto association = std::make_shared<UdpAssociation>(client.get_executor(), m_broker, m_spec.tag, connection->peer);
    udp::endpoint bound;
    bool opened = false;
    try {
        // The address the client reached this port on is one it can reach.
        if (ec)
            throw boost::system::system_error(ec);
        bound = association->open(plainAddress(local.address()));
        opened = true;
    } catch (const boost::system::system_error &e) {
        m_log(LogLevel::warn, "inbound " + m_spec.tag + ": cannot open a UDP association: " + e.what());
    }
    if (!opened) {
        const std::uint8_t failure[10] = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(client, asio::buffer(failure), asio::redirect_error(use_awaitable, ec));
        co_return;
    }
    std::vector<std::uint8_t> ok{5, 0, 0};
    const std::vector<std::uint8_t> address = encodeSocksAddress(
        Destination::fromHost(bound.address().to_string(), bound.port()));
    ok.insert(ok.end(), address.begin(), address.end());
    co_await asio::async_write(client, asio::buffer(ok), asio::redirect_error(use_awaitable, ec));
    if (ec) {
        association->close();
        co_return;
    }
    connection->handshakeTimer->cancel();
    association->start();
    // The association ends with this connection; whatever the client sends on it means nothing.
    char discard[256];
    for (;;) {
        co_await client.async_read_some(asio::buffer(discard), asio::redirect_error(use_awaitable, ec));
        if (ec)
            break;
    }
    association->close();
}

asio::awaitable<void> MixedInbound::serveHttp(std::shared_ptr<ProxiedConnection> connection, std::string received)
{
    tcp::socket &client = connection->client.socket();
    boost::system::error_code ec;
    asio::streambuf buffer(std::max(maxHttpHeadSize, received.size()));
    buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));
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
        upstream = co_await m_broker->openFor(connection, metadata(*connection, request.destination));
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
        std::string head = std::move(request.forwardHead);
        co_await forwardRequest(connection, std::move(upstream), std::move(head), std::move(rest), std::move(request));
    }
}

asio::awaitable<void> MixedInbound::relayOpened(std::shared_ptr<ProxiedConnection> connection, StreamPtr upstream,
                                                std::string pendingToUpstream)
{
    if (connection->closed())
        co_return; // the configuration stopped meanwhile
    connection->handshakeTimer->cancel();
    connection->upstream = std::move(upstream);
    // Counted as this connection's bytes; they join the totals when it ends.
    co_await relay(connection->client, *connection->upstream, std::move(pendingToUpstream),
                   std::shared_ptr<TrafficCounters>(connection, &connection->counters));
}

asio::awaitable<void> MixedInbound::forwardRequest(std::shared_ptr<ProxiedConnection> connection, StreamPtr upstream,
                                                   std::string head, std::string received, HttpProxyRequest request)
{
    if (connection->closed())
        co_return;
    connection->handshakeTimer->cancel();
    connection->upstream = std::move(upstream);
    AsyncStream &client = connection->client;
    AsyncStream &server = *connection->upstream;
    TrafficCounters *const counters = &connection->counters;

    auto sendRequest = [&]() -> asio::awaitable<void> {
        co_await server.write(asio::buffer(head));
        counters->up.fetch_add(head.size(), std::memory_order_relaxed);
        // What the client sent after the body is its next request, for another origin perhaps: it
        // stays behind in received and goes nowhere.
        co_await forwardBody(client, server, received, request.body, counters->up);
    };
    auto relayResponse = [&]() -> asio::awaitable<void> {
        std::string data;
        for (;;) {
            const std::string responseHead = co_await nextHead(server, data);
            const std::string out = closingResponseHead(responseHead);
            co_await client.write(asio::buffer(out));
            counters->down.fetch_add(out.size(), std::memory_order_relaxed);
            co_await forwardBody(server, client, data, responseBodyFraming(responseHead, request.headRequest),
                                 counters->down);
            const int status = parseHttpStatus(responseHead);
            if (status >= 200 || status == 101)
                co_return; // interim responses (100 Continue) come before the final one
        }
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
    if (!complete) {
        // A response cut short must not reach the client as a clean end: it could pass for a
        // complete body (one framed by the end of the connection always would).
        connection->abort();
        co_return;
    }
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
