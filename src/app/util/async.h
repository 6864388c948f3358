#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>

#include "util/errors.h"

// Small building blocks for coroutines on the one event loop (QCoro 0.8 has no timeouts on tasks,
// no cancellation and no whenAny).
namespace norvane {

inline QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    if (duration.count() <= 0) {
        // Still yield to the event loop once, like a zero timer.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        co_await timer;
        co_return;
    }
    co_await QCoro::sleepFor(duration);
}

namespace detail {
template <typename T> struct TimeoutState
{
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
    std::unique_ptr<QTimer> timer;
};
template <> struct TimeoutState<void>
{
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
    std::unique_ptr<QTimer> timer;
};

template <typename T> QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<TimeoutState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            state->value.emplace(co_await task);
    } catch (...) {
        state->error = std::current_exception();
    }
    if (state->done)
        co_return; // the limit passed first; the late result is dropped
    state->done = true;
    state->timer.reset();
    if (auto w = std::exchange(state->waiter, nullptr))
        w.resume();
}

template <typename T> struct TimeoutAwaiter
{
    std::shared_ptr<TimeoutState<T>> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    T await_resume()
    {
        if (state->error)
            std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*state->value);
    }
};
} // namespace detail

// Waits for task at most `limit`; then fails with TimeoutError(message). The task itself keeps running
// (nothing can cancel it) and its late result is dropped.
template <typename T> QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString message)
{
    auto state = std::make_shared<detail::TimeoutState<T>>();
    state->timer = std::make_unique<QTimer>();
    state->timer->setSingleShot(true);
    QObject::connect(state->timer.get(), &QTimer::timeout, state->timer.get(),
                     [weak = std::weak_ptr(state), message, limit]() {
                         auto s = weak.lock();
                         if (!s || s->done)
                             return;
                         s->done = true;
                         s->error = std::make_exception_ptr(TimeoutError(message, limit));
                         auto w = std::exchange(s->waiter, nullptr);
                         // Destroy the timer after its signal has returned.
                         s->timer.release()->deleteLater();
                         if (w)
                             w.resume();
                     });
    state->timer->start(limit);
    detail::runInto<T>(std::move(task), state);
    // A named awaiter: GCC 12 destroys some temporaries of a co_await expression twice.
    detail::TimeoutAwaiter<T> awaiter{std::move(state)};
    if constexpr (std::is_void_v<T>) {
        co_await awaiter;
    } else {
        co_return co_await awaiter;
    }
}

// A one-shot signal that any number of coroutines can wait for.
class Completion
{
public:
    struct State
    {
        bool completed = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

    [[nodiscard]] bool isCompleted() const { return m_state->completed; }
    void complete()
    {
        if (m_state->completed)
            return;
        m_state->completed = true;
        auto waiters = std::move(m_state->waiters);
        m_state->waiters.clear();
        for (auto h : waiters)
            h.resume();
    }

    struct Awaiter
    {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept {}
    };
    [[nodiscard]] Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

inline bool Completion::Awaiter::await_ready() const noexcept
{
    return state->completed;
}
inline void Completion::Awaiter::await_suspend(std::coroutine_handle<> h)
{
    state->waiters.push_back(h);
}

} // namespace norvane
