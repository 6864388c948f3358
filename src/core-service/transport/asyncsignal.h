#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

// Wakes the coroutines of one executor that wait for a state to change (a flush to finish, data to
// arrive, flow-control credit). A waiter re-checks its condition after every wake-up: notify() wakes
// everyone, whatever they wait for.
namespace norvane::coreservice {

class AsyncSignal
{
public:
    explicit AsyncSignal(boost::asio::any_io_executor executor)
        : m_timer(std::move(executor), std::chrono::steady_clock::time_point::max())
    {
    }

    boost::asio::awaitable<void> wait()
    {
        boost::system::error_code ignored;
        co_await m_timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }

    void notify() { m_timer.cancel(); }

private:
    boost::asio::steady_timer m_timer;
};

} // namespace norvane::coreservice
