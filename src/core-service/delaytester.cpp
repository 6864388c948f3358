/*
 * Times one HTTP GET through an outbound. measureDelay dials the test URL's host through the given
 * DialThrough, wraps the stream in TLS for https, sends a minimal request, and stops the clock
 * once a parseable response head has arrived. One deadline bounds the dial, the handshake and the
 * exchange. A watchdog that closes the stream turns an overrun during the exchange into a timeout.
 */
#include "core-service/delaytester.h"

#include "core-service/outbounddialer.h"
#include "core-service/proxyprotocol.h"
#include "core-service/transport/tlsclient.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

TlsClientWrap tlsClientForDelayTests()
{
    return [](StreamPtr inner, std::string serverName, Deadline deadline) {
        return connectTls(std::move(inner), std::move(serverName), deadline);
    };
}

asio::awaitable<std::int64_t> measureDelay(DialThrough dial, std::string url, std::chrono::milliseconds limit,
                                           TlsClientWrap tls)
{
    const HttpUrl target = parseHttpUrl(url);
    if (target.tls && !tls)
        throw std::runtime_error("https test URLs are not supported by this core build");
    const auto started = std::chrono::steady_clock::now();
    const Deadline deadline = started + limit;
    const Destination destination = Destination::fromHost(target.host, target.port);
    StreamPtr stream = co_await dial(destination, deadline);
    if (target.tls)
        stream = co_await tls(std::move(stream), target.host, deadline);

    const std::uint16_t defaultPort = target.tls ? 443 : 80;
    const std::string host = target.port == defaultPort
        ? (destination.ip && destination.ip->is_v6() ? "[" + target.host + "]" : target.host)
        : destination.toString();
    const std::string request = "GET " + target.pathAndQuery + " HTTP/1.1\r\nHost: " + host
        + "\r\nUser-Agent: norvane-core\r\nAccept: */*\r\nConnection: close\r\n\r\n";

    // Closing the stream makes the pending write or read fail. After the catch, expired() tells
    // that case apart, so it is reported as a timeout rather than as the I/O error it caused.
    Watchdog watchdog(stream->executor(), deadline, [&stream]() { stream->close(); });
    std::string failure;
    try {
        co_await stream->write(asio::buffer(request));
        std::string rest;
        const std::string head = co_await readHttpHead(*stream, rest);
        (void)parseHttpStatus(head); // any HTTP answer counts; garbage does not
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                   - started);
        // Clamped so that a very fast answer still reads as 1 ms, never 0.
        co_return std::max<std::int64_t>(1, elapsed.count());
    } catch (const ProtocolError &) {
        throw;
    } catch (const std::exception &e) {
        failure = e.what();
    }
    if (watchdog.expired())
        throw DialFailure(DialFailure::Kind::timeout, "timed out");
    throw std::runtime_error(failure);
}

} // namespace norvane::coreservice
