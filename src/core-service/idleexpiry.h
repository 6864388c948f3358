#pragma once

#include <algorithm>
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::coreservice {

// The sweep of a UDP NAT table: every quarter of `idle` (at least 10 ms) it asks `endIdle` to end
// the conversations whose last datagram is older than the time point it is given, until `closed()`
// says the table's owner stopped (and cancelled the timer). The owner keeps itself alive while this
// runs.
template <typename Closed, typename EndIdle>
boost::asio::awaitable<void> sweepIdleConversations(boost::asio::steady_timer &timer,
                                                    std::chrono::steady_clock::duration idle, Closed closed,
                                                    EndIdle endIdle)
{
    const auto period = std::max<std::chrono::steady_clock::duration>(idle / 4, std::chrono::milliseconds(10));
    while (!closed()) {
        timer.expires_after(period);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (closed())
            break;
        endIdle(std::chrono::steady_clock::now() - idle);
    }
}

} // namespace norvane::coreservice
