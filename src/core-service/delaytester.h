#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core-service/outbounddialer.h"

// Latency of an outbound: the time from starting to connect until the response head of an HTTP GET
// of the test URL has arrived, through that outbound.
namespace norvane::coreservice {

using OpenThrough = std::function<asio::awaitable<Upstream>(Destination, Deadline)>;

// Milliseconds, at least 1. Throws DialFailure or std::runtime_error with the reason.
asio::awaitable<std::int64_t> measureDelay(OpenThrough open, std::string url, std::chrono::milliseconds limit);

} // namespace norvane::coreservice
