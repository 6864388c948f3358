#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core-service/outbound.h"
#include "core-service/stream.h"

// Latency of an outbound: the time from starting to connect until the response head of an HTTP GET
// of the test URL has arrived through that outbound (for https, the TLS handshake with the test
// server included).
namespace norvane::coreservice {

// Opens a stream to a destination through the outbound under test.
using DialThrough = std::function<asio::awaitable<StreamPtr>(Destination, Deadline)>;

// Turns a connected stream into a TLS client stream to serverName, verified against the system trust
// store. Without one, https test URLs fail with a clear reason.
using TlsClientWrap = std::function<asio::awaitable<StreamPtr>(StreamPtr inner, std::string serverName, Deadline)>;

// The wrap the runtime uses for https test URLs: the core's own TLS client (connectTls).
[[nodiscard]] TlsClientWrap tlsClientForDelayTests();

// Milliseconds, at least 1. Throws DialFailure or std::runtime_error with the reason.
asio::awaitable<std::int64_t> measureDelay(DialThrough dial, std::string url, std::chrono::milliseconds limit,
                                           TlsClientWrap tls = {});

} // namespace norvane::coreservice
