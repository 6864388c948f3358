#include "core-service/delaytester.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/proxyprotocol.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

asio::awaitable<std::int64_t> measureDelay(OpenThrough open, std::string url, std::chrono::milliseconds limit)
{
    using asio::use_awaitable;
    const HttpUrl target = parseHttpUrl(url);
    if (target.tls)
        throw std::runtime_error("https test URLs are not supported by this core build");
    const auto started = std::chrono::steady_clock::now();
    const Deadline deadline = started + limit;
    Upstream upstream = co_await open(Destination::fromHost(target.host, target.port), deadline);

    const Destination hostDestination = Destination::fromHost(target.host, target.port);
    const std::string host = target.port == 80
        ? (hostDestination.ip && hostDestination.ip->is_v6() ? "[" + target.host + "]" : target.host)
        : hostDestination.toString();
    const std::string request = "GET " + target.pathAndQuery + " HTTP/1.1\r\nHost: " + host
        + "\r\nUser-Agent: norvane-core\r\nAccept: */*\r\nConnection: close\r\n\r\n";

    Watchdog watchdog(upstream.socket.get_executor(), deadline, [&upstream]() {
        boost::system::error_code ignored;
        upstream.socket.close(ignored);
    });

    boost::system::error_code ec;
    co_await asio::async_write(upstream.socket, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
    if (!ec) {
        asio::streambuf buffer(maxHttpHeadSize);
        if (!upstream.pendingToClient.empty()) {
            auto out = buffer.prepare(upstream.pendingToClient.size());
            asio::buffer_copy(out, asio::buffer(upstream.pendingToClient));
            buffer.commit(upstream.pendingToClient.size());
        }
        const std::size_t n = co_await asio::async_read_until(upstream.socket, buffer, "\r\n\r\n",
                                                              asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            const auto data = buffer.data();
            const std::string head(asio::buffers_begin(data), asio::buffers_begin(data) + std::ptrdiff_t(n));
            (void)parseHttpStatus(head); // any HTTP answer counts; garbage does not
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                       - started);
            co_return std::max<std::int64_t>(1, elapsed.count());
        }
    }
    if (watchdog.expired())
        throw DialFailure(DialFailure::Kind::timeout, "timed out");
    throw std::runtime_error(ec == asio::error::eof ? std::string("the connection closed before a response")
                                                    : ec.message());
}

} // namespace norvane::coreservice
