#include "core-service/outbounddialer.h"

#include <memory>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/proxyprotocol.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;
using Kind = DialFailure::Kind;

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

// Reads an HTTP response head; bytes after it are returned in rest.
asio::awaitable<std::string> readHead(tcp::socket &socket, std::string &rest, const Watchdog &watchdog,
                                      const std::string &what)
{
    asio::streambuf buffer(maxHttpHeadSize);
    boost::system::error_code ec;
    const std::size_t n = co_await asio::async_read_until(socket, buffer, "\r\n\r\n",
                                                          asio::redirect_error(use_awaitable, ec));
    if (watchdog.expired())
        failTimeout(what);
    if (ec)
        throw DialFailure(Kind::upstream, what + ": " + ec.message());
    const auto data = buffer.data();
    std::string all(asio::buffers_begin(data), asio::buffers_end(data));
    rest = all.substr(n);
    all.resize(n);
    co_return all;
}

asio::awaitable<void> socksHandshake(tcp::socket &socket, const OutboundSpec &o, const Destination &destination,
                                     const Watchdog &watchdog)
{
    const std::string what = "socks outbound \"" + o.tag + "\"";
    boost::system::error_code ec;
    auto check = [&](const char *step) {
        if (watchdog.expired())
            failTimeout(what);
        if (ec)
            throw DialFailure(Kind::upstream, what + ": " + step + ": " + ec.message());
    };
    const bool withPassword = !o.username.empty() || !o.password.empty();
    std::vector<std::uint8_t> greeting = withPassword ? std::vector<std::uint8_t>{5, 2, 0, 2}
                                                      : std::vector<std::uint8_t>{5, 1, 0};
    co_await asio::async_write(socket, asio::buffer(greeting), asio::redirect_error(use_awaitable, ec));
    check("greeting");
    std::uint8_t choice[2];
    co_await asio::async_read(socket, asio::buffer(choice), asio::redirect_error(use_awaitable, ec));
    check("greeting");
    if (choice[0] != 5)
        throw DialFailure(Kind::upstream, what + ": the server does not speak SOCKS5");
    if (choice[1] == 2 && withPassword) {
        if (o.username.size() > 255 || o.password.size() > 255)
            throw DialFailure(Kind::upstream, what + ": username or password too long");
        std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(o.username.size())};
        auth.insert(auth.end(), o.username.begin(), o.username.end());
        auth.push_back(static_cast<std::uint8_t>(o.password.size()));
        auth.insert(auth.end(), o.password.begin(), o.password.end());
        co_await asio::async_write(socket, asio::buffer(auth), asio::redirect_error(use_awaitable, ec));
        check("authentication");
        std::uint8_t status[2];
        co_await asio::async_read(socket, asio::buffer(status), asio::redirect_error(use_awaitable, ec));
        check("authentication");
        if (status[1] != 0)
            throw DialFailure(Kind::upstream, what + ": the server rejected the username or password");
    } else if (choice[1] != 0) {
        throw DialFailure(Kind::upstream,
                          what
                              + (withPassword ? ": the server accepts no offered authentication"
                                              : ": the server requires authentication"));
    }
    std::vector<std::uint8_t> request{5, 1, 0};
    const std::vector<std::uint8_t> address = encodeSocksAddress(destination);
    request.insert(request.end(), address.begin(), address.end());
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
    check("request");
    std::uint8_t head[5];
    co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
    check("reply");
    if (head[0] != 5)
        throw DialFailure(Kind::upstream, what + ": malformed reply");
    if (head[1] != 0) {
        static const char *const reasons[] = {
            "succeeded",           "general failure",       "connection not allowed",
            "network unreachable", "host unreachable",      "connection refused",
            "TTL expired",         "command not supported", "address type not supported"};
        const std::string reason = head[1] < 9 ? reasons[head[1]] : "error " + std::to_string(head[1]);
        const Kind kind = head[1] == 5       ? Kind::refused
            : (head[1] == 3 || head[1] == 4) ? Kind::unreachable
                                             : Kind::upstream;
        throw DialFailure(kind, what + ": " + reason);
    }
    // The bound address: its length depends on its type (head[3]); head[4] is its first byte.
    std::size_t remaining = 0;
    if (head[3] == 1)
        remaining = 4 - 1 + 2;
    else if (head[3] == 4)
        remaining = 16 - 1 + 2;
    else if (head[3] == 3)
        remaining = std::size_t(head[4]) + 2;
    else
        throw DialFailure(Kind::upstream, what + ": malformed reply");
    std::vector<std::uint8_t> bound(remaining);
    co_await asio::async_read(socket, asio::buffer(bound), asio::redirect_error(use_awaitable, ec));
    check("reply");
}

asio::awaitable<std::string> httpConnectHandshake(tcp::socket &socket, const OutboundSpec &o,
                                                  const Destination &destination, const Watchdog &watchdog)
{
    const std::string what = "http outbound \"" + o.tag + "\"";
    const std::string authority = destination.toString();
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!o.username.empty() || !o.password.empty())
        request += "Proxy-Authorization: Basic " + base64Encode(o.username + ":" + o.password) + "\r\n";
    request += "\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
    if (watchdog.expired())
        failTimeout(what);
    if (ec)
        throw DialFailure(Kind::upstream, what + ": " + ec.message());
    std::string rest;
    const std::string head = co_await readHead(socket, rest, watchdog, what);
    int status = 0;
    try {
        status = parseHttpStatus(head);
    } catch (const ProtocolError &e) {
        throw DialFailure(Kind::upstream, what + ": " + e.what());
    }
    if (status == 407)
        throw DialFailure(Kind::upstream, what + ": the server requires proxy authentication");
    if (status / 100 != 2)
        throw DialFailure(status == 403 ? Kind::blocked : Kind::upstream,
                          what + ": the server answered " + std::to_string(status));
    co_return rest;
}

} // namespace

asio::awaitable<tcp::socket> dialDirect(Destination destination, Deadline deadline)
{
    const auto executor = co_await asio::this_coro::executor;
    const std::string what = "connect to " + destination.toString();
    std::vector<tcp::endpoint> endpoints;
    if (destination.ip) {
        endpoints.emplace_back(*destination.ip, destination.port);
    } else {
        tcp::resolver resolver(executor);
        Watchdog watchdog(executor, deadline, [&resolver]() { resolver.cancel(); });
        boost::system::error_code ec;
        const auto results = co_await resolver.async_resolve(destination.host, std::to_string(destination.port),
                                                             asio::redirect_error(use_awaitable, ec));
        if (watchdog.expired())
            failTimeout("resolving " + destination.host);
        if (ec)
            throw DialFailure(Kind::unreachable, "cannot resolve " + destination.host + ": " + ec.message());
        for (const auto &entry : results)
            endpoints.push_back(entry.endpoint());
    }
    boost::system::error_code last = asio::error::host_not_found;
    for (const tcp::endpoint &endpoint : endpoints) {
        tcp::socket socket(executor);
        Watchdog watchdog(executor, deadline, [&socket]() {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        boost::system::error_code ec;
        co_await socket.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
        if (watchdog.expired())
            failTimeout(what);
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
            co_return socket;
        }
        last = ec;
    }
    throw DialFailure(kindOf(last), what + ": " + last.message());
}

asio::awaitable<Upstream> dialThrough(const OutboundSpec &outbound, Destination destination, Deadline deadline)
{
    const auto executor = co_await asio::this_coro::executor;
    if (outbound.type == "direct")
        co_return Upstream{co_await dialDirect(std::move(destination), deadline), {}};
    if (outbound.type == "block")
        throw DialFailure(Kind::blocked, "blocked by outbound \"" + outbound.tag + "\"");
    if (outbound.type == "socks" && outbound.socksVersion != "5")
        throw DialFailure(Kind::unsupported,
                          "outbound \"" + outbound.tag + "\": SOCKS version " + outbound.socksVersion
                              + " is not supported by this core build");
    if (outbound.type == "http" && outbound.tls)
        throw DialFailure(Kind::unsupported,
                          "outbound \"" + outbound.tag + "\": http with TLS is not supported by this core build");
    if (outbound.type != "socks" && outbound.type != "http")
        throw DialFailure(Kind::unsupported,
                          "outbound \"" + outbound.tag + "\": type \"" + outbound.type
                              + "\" is not supported by this core build");

    tcp::socket socket = co_await dialDirect(Destination::fromHost(outbound.server, outbound.serverPort), deadline);
    Watchdog watchdog(executor, deadline, [&socket]() {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    std::string pending;
    if (outbound.type == "socks")
        co_await socksHandshake(socket, outbound, destination, watchdog);
    else
        pending = co_await httpConnectHandshake(socket, outbound, destination, watchdog);
    co_return Upstream{std::move(socket), std::move(pending)};
}

} // namespace norvane::coreservice
