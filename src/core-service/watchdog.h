#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

// Runs onExpire when a deadline passes while the watchdog still exists: the way a coroutine bounds a
// socket operation (onExpire closes the socket, the pending operation fails). The timer's handler may
// run after the watchdog is gone, so it only acts while the shared flag says the guarded objects live.
namespace norvane::coreservice {

class Watchdog
{
public:
    Watchdog(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline,
             std::function<void()> onExpire)
        : m_timer(executor, deadline)
        , m_state(std::make_shared<State>())
    {
        m_state->onExpire = std::move(onExpire);
        m_timer.async_wait([state = m_state](const boost::system::error_code &ec) {
            if (ec || !state->alive)
                return;
            state->expired = true;
            state->onExpire();
        });
    }
    ~Watchdog()
    {
        m_state->alive = false;
        m_timer.cancel();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    [[nodiscard]] bool expired() const { return m_state->expired; }

private:
    struct State
    {
        bool alive = true;
        bool expired = false;
        std::function<void()> onExpire;
    };
    boost::asio::steady_timer m_timer;
    std::shared_ptr<State> m_state;
};

} // namespace norvane::coreservice
