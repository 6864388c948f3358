/*
 * Dials TCP directly and runs the SOCKS5 and HTTP CONNECT handshakes over any AsyncStream, every
 * step bounded by the caller's one deadline. dialDirect resolves a host only when no IP is given,
 * then tries each endpoint in turn under a Watchdog that closes the socket when the deadline
 * passes; the last error decides the DialFailure kind. Each handshake builds a Guard first, so a
 * read or write still pending at the deadline is cut off and reported as a timeout, and any other
 * stream error becomes a DialFailure naming the step. socks5Connect and socks5UdpAssociate share
 * one SOCKS5 exchange and differ only in the command byte.
 */
#include "core-service/outbounddialer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/descriptors.h"
#include "core-service/proxyprotocol.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;
using Kind = DialFailure::Kind;

// Refused connections give refused, routing and name lookup errors give unreachable, and
// everything else gives failed.
Kind kindOf(const boost::system::error_code &ec)
{
    if (ec == asio::error::connection_refused)
        return Kind::refused;
    if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable
        || ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
        return Kind::unreachable;
    return Kind::failed;
}

[[noreturn]] void failTimeout(const std::string &what)
{
    throw DialFailure(Kind::timeout, what + " timed out");
}

// Runs one handshake step on stream under the deadline: the stream is closed when the deadline
// passes, and a stream failure becomes a DialFailure that names the step.
class Guard
{
public:
    // The watchdog lambda holds stream by reference and m_what refers to the caller's string, so
    // both must outlive the Guard; every caller keeps all three as locals of one coroutine.
    Guard(AsyncStream &stream, Deadline deadline, const std::string &what)
        : m_watchdog(stream.executor(), deadline, [&stream]() { stream.close(); })
        , m_what(what)
    {
    }
    // The watchdog is checked first: once it has closed the stream, the exception that follows
    // comes from the deadline, so it is reported as a timeout rather than as the stream error.
    [[noreturn]] void fail(const char *step, const std::exception &e) const
    {
        if (m_watchdog.expired())
            failTimeout(m_what);
        throw DialFailure(Kind::upstream, m_what + ": " + step + ": " + e.what());
    }
    [[nodiscard]] const std::string &what() const { return m_what; }

private:
    Watchdog m_watchdog;
    const std::string &m_what;
};

} // namespace

asio::awaitable<tcp::socket> dialDirect(Destination destination, Deadline deadline, std::uint32_t socketMark)
{
    const auto executor = co_await asio::this_coro::executor;
    // A lambda, so the message is only built when an error needs it.
    auto what = [&destination]() { return "connect to " + destination.toString(); };
    std::vector<tcp::endpoint> endpoints;
    if (destination.ip) {
        endpoints.emplace_back(*destination.ip, destination.port);
    } else {
        tcp::resolver resolver(executor);
        Watchdog watchdog(executor, deadline, [&resolver]() { resolver.cancel(); });
        boost::system::error_code ec;
        const auto results = co_await resolver.async_resolve(destination.host, std::to_string(destination.port),
                                                             asio::redirect_error(use_awaitable, ec));
        // Expiry is checked before ec, because a cancelled resolve also sets ec and must read as a
        // timeout, not as unreachable.
        if (watchdog.expired())
            failTimeout("resolving " + destination.host);
        if (ec)
            throw DialFailure(Kind::unreachable, "cannot resolve " + destination.host + ": " + ec.message());
        for (const auto &entry : results)
            endpoints.push_back(entry.endpoint());
    }
    // Stays host_not_found only when there is no endpoint to try, which kindOf reports as
    // unreachable.
    boost::system::error_code last = asio::error::host_not_found;
    for (const tcp::endpoint &endpoint : endpoints) {
        tcp::socket socket(executor);
        boost::system::error_code ec;
        // Opened close-on-exec, rather than flagged afterwards: one system call less per connection.
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            last = boost::system::error_code(errno, boost::system::system_category());
            continue;
        }
        // When assign fails, the descriptor is closed here so that it does not leak.
        socket.assign(endpoint.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            last = ec;
            continue;
        }
        // Setting the mark is best effort: if setsockopt fails, the error is ignored and the
        // connect goes ahead unmarked.
        if (socketMark != 0) {
            const int mark = int(socketMark);
            (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        }
        // Each endpoint gets a new watchdog, but all of them share one deadline, so a slow first
        // address can use up the time left for the ones after it.
        Watchdog watchdog(executor, deadline, [&socket]() {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        co_await socket.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
        // Expiry ends the whole dial instead of moving on to the next endpoint, because no time is
        // left for it.
        if (watchdog.expired())
            failTimeout(what());
        if (!ec) {
            // If no_delay fails, only ec is set; the connected socket is returned anyway.
            socket.set_option(tcp::no_delay(true), ec);
            co_return socket;
        }
        last = ec;
    }
    // Only the last endpoint's error is kept. For example, a refused IPv6 attempt followed by an
    // IPv4 attempt that times out inside connect reports the IPv4 error.
    throw DialFailure(kindOf(last), what() + ": " + last.message());
}

asio::awaitable<std::string> readHttpHead(AsyncStream &stream, std::string &rest)
{
    std::string data;
    std::array<char, 4096> chunk{};
    // The search for the blank line starts from here, so bytes already searched are not searched
    // again.
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t n = co_await stream.readSome(asio::buffer(chunk));
        if (n == 0)
            throw StreamError("the connection closed before a response");
        data.append(chunk.data(), n);
        const std::size_t end = data.find("\r\n\r\n", scanned);
        if (end != std::string::npos) {
            // Bytes read past the blank line go to the caller, for example the first bytes a
            // server sends right after a CONNECT reply.
            rest = data.substr(end + 4);
            data.resize(end + 4);
            co_return data;
        }
        // The limit is only checked when no terminator was found, so a head that ends inside the
        // chunk that crosses the limit is still accepted.
        if (data.size() > maxHttpHeadSize)
            throw ProtocolError("the response head is too long");
        // The next search starts three bytes back, so a terminator split across two reads is still
        // found. For example, after 10 bytes the next search starts at offset 7.
        scanned = data.size() >= 3 ? data.size() - 3 : 0;
    }
}

namespace {

// The SOCKS5 exchange up to the server's reply to one request (command 1 CONNECT, 3 UDP ASSOCIATE);
// gives the address the server bound for it.
asio::awaitable<Destination> socks5Request(AsyncStream &stream, std::uint8_t command, const Destination &destination,
                                           const ProxyCredentials &credentials, Deadline deadline,
                                           const std::string &what)
{
    Guard guard(stream, deadline, what);
    const bool withPassword = !credentials.empty();
    // Each value is sent after a one-byte length, so 255 is the longest either can be.
    if (withPassword && (credentials.username.size() > 255 || credentials.password.size() > 255))
        throw DialFailure(Kind::upstream, what + ": username or password too long");
    // Greeting: version 5, the number of methods, then the methods: no authentication (0), plus
    // username/password (2) only when credentials are set.
    const std::vector<std::uint8_t> out = withPassword ? std::vector<std::uint8_t>{5, 2, 0, 2}
                                                       : std::vector<std::uint8_t>{5, 1, 0};
    std::uint8_t choice[2] = {};
    try {
        co_await stream.write(asio::buffer(out));
        co_await readExactly(stream, asio::buffer(choice));
    } catch (const std::exception &e) {
        guard.fail("greeting", e);
    }
    if (choice[0] != 5)
        throw DialFailure(Kind::upstream, what + ": the server does not speak SOCKS5");
    // Method 2 is only followed when it was offered. Method 0 needs nothing more, and any other
    // choice fails, with a message that depends on whether a password was offered.
    if (choice[1] == 2 && withPassword) {
        // Sub-negotiation: version 1, then the username and the password, each after its one-byte
        // length.
        std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(credentials.username.size())};
        auth.insert(auth.end(), credentials.username.begin(), credentials.username.end());
        auth.push_back(static_cast<std::uint8_t>(credentials.password.size()));
        auth.insert(auth.end(), credentials.password.begin(), credentials.password.end());
        std::uint8_t status[2] = {};
        try {
            co_await stream.write(asio::buffer(auth));
            co_await readExactly(stream, asio::buffer(status));
        } catch (const std::exception &e) {
            guard.fail("authentication", e);
        }
        // Only the result byte is checked; any value other than 0 means rejection.
        if (status[1] != 0)
            throw DialFailure(Kind::upstream, what + ": the server rejected the username or password");
    } else if (choice[1] != 0) {
        throw DialFailure(Kind::upstream,
                          what
                              + (withPassword ? ": the server accepts no offered authentication"
                                              : ": the server requires authentication"));
    }
    // Request: version, command, a reserved zero, then the destination in SOCKS address form.
    std::vector<std::uint8_t> request{5, command, 0};
    const std::vector<std::uint8_t> address = encodeSocksAddress(destination);
    request.insert(request.end(), address.begin(), address.end());
    // The reply's first five bytes: version, reply code, reserved, address type, and the first
    // address byte. For a domain name that first byte is its length, which sets how much more must
    // be read.
    std::uint8_t head[5] = {};
    try {
        co_await stream.write(asio::buffer(request));
        co_await readExactly(stream, asio::buffer(head));
    } catch (const std::exception &e) {
        guard.fail("request", e);
    }
    if (head[0] != 5)
        throw DialFailure(Kind::upstream, what + ": malformed reply");
    if (head[1] != 0) {
        static const char *const reasons[] = {
            "succeeded",           "general failure",       "connection not allowed",
            "network unreachable", "host unreachable",      "connection refused",
            "TTL expired",         "command not supported", "address type not supported"};
        // Codes 0 to 8 are named from the table; for example code 12 gives "error 12".
        const std::string reason = head[1] < 9 ? reasons[head[1]] : "error " + std::to_string(head[1]);
        // Code 5 becomes refused, 3 and 4 become unreachable, and every other code, including 2
        // (not allowed), becomes upstream.
        const Kind kind = head[1] == 5       ? Kind::refused
            : (head[1] == 3 || head[1] == 4) ? Kind::unreachable
                                             : Kind::upstream;
        throw DialFailure(kind, what + ": " + reason);
    }
    // The bound address: its length depends on its type (head[3]); head[4] is its first byte.
    std::size_t remaining = 0;
    // Counts the bytes still unread: the address less the one byte already read, plus the two-byte
    // port. IPv4 gives 4 - 1 + 2 = 5; a 10-byte domain gives 10 + 2 = 12, because head[4] was its
    // length byte.
    if (head[3] == 1)
        remaining = 4 - 1 + 2;
    else if (head[3] == 4)
        remaining = 16 - 1 + 2;
    else if (head[3] == 3)
        remaining = std::size_t(head[4]) + 2;
    else
        throw DialFailure(Kind::upstream, what + ": malformed reply");
    std::vector<std::uint8_t> bound(remaining);
    try {
        co_await readExactly(stream, asio::buffer(bound));
    } catch (const std::exception &e) {
        guard.fail("reply", e);
    }
    // Puts the type byte and the first address byte back in front, so the parser sees the whole
    // address field as the server sent it.
    bound.insert(bound.begin(), head + 3, head + 5);
    std::optional<SocksAddress> boundAddress;
    // A ProtocolError leaves boundAddress empty, so it ends in the same malformed-reply failure as
    // a reply that cannot be parsed.
    try {
        boundAddress = parseSocksAddress(bound.data(), bound.size());
    } catch (const ProtocolError &) {
    }
    if (!boundAddress)
        throw DialFailure(Kind::upstream, what + ": malformed reply");
    co_return boundAddress->destination;
}

} // namespace

asio::awaitable<void> socks5Connect(AsyncStream &stream, const Destination &destination,
                                    const ProxyCredentials &credentials, Deadline deadline, const std::string &what)
{
    // Command 1 (CONNECT); the bound address from the reply is discarded.
    co_await socks5Request(stream, 1, destination, credentials, deadline, what);
}

asio::awaitable<Destination> socks5UdpAssociate(AsyncStream &stream, const Destination &source,
                                                const ProxyCredentials &credentials, Deadline deadline,
                                                const std::string &what)
{
    // Command 3 (UDP ASSOCIATE): source takes the place of the request's destination, and the
    // bound address in the reply is where datagrams go.
    co_return co_await socks5Request(stream, 3, source, credentials, deadline, what);
}

asio::awaitable<std::string> httpConnect(AsyncStream &stream, const Destination &destination,
                                         const ProxyCredentials &credentials, Deadline deadline,
                                         const std::string &what)
{
    Guard guard(stream, deadline, what);
    const std::string authority = destination.toString();
    // The same authority is both the request target and the Host header.
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!credentials.empty())
        request += "Proxy-Authorization: Basic " + base64Encode(credentials.username + ":" + credentials.password)
            + "\r\n";
    request += "\r\n";
    std::string rest;
    std::string head;
    try {
        co_await stream.write(asio::buffer(request));
        head = co_await readHttpHead(stream, rest);
    } catch (const std::exception &e) {
        guard.fail("CONNECT", e);
    }
    int status = 0;
    try {
        status = parseHttpStatus(head);
    } catch (const ProtocolError &e) {
        // A head without a valid status line becomes an upstream failure carrying the parser's
        // message.
        throw DialFailure(Kind::upstream, what + ": " + e.what());
    }
    // 407 is checked before the 2xx test so that it gets its own message. Then 403 becomes blocked
    // and every other non-2xx status becomes upstream; for example 502 reads "the server answered
    // 502".
    if (status == 407)
        throw DialFailure(Kind::upstream, what + ": the server requires proxy authentication");
    if (status / 100 != 2)
        throw DialFailure(status == 403 ? Kind::blocked : Kind::upstream,
                          what + ": the server answered " + std::to_string(status));
    co_return rest;
}

} // namespace norvane::coreservice
