#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <gtest/gtest.h>

// Runs coroutines and waits for conditions in tests, always under a watchdog so that a hang fails
// the test instead of blocking the run.
//
// Every deadline here is multiplied by NORVANE_TEST_TIME_FACTOR (a number, 1 when unset or not
// above 1): a slow or busy machine gets longer deadlines without any test changing. A deadline is
// only ever the point where a test gives up on a condition, never a time it waits out.
namespace testing_support {

using namespace std::chrono_literals;

inline double timeFactor()
{
    static const double factor = [] {
        bool ok = false;
        const double f = qEnvironmentVariable("NORVANE_TEST_TIME_FACTOR").toDouble(&ok);
        return ok && f > 1 ? f : 1.0;
    }();
    return factor;
}

// A deadline stretched by the machine's time factor.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit)
{
    return std::chrono::milliseconds(qint64(double(limit.count()) * timeFactor()));
}

struct WatchdogExpired : std::runtime_error
{
    WatchdogExpired()
        : std::runtime_error("watchdog expired: the coroutine did not finish in time")
    {
    }
};

// Runs the event loop until task finishes; returns its value or rethrows its exception.
template <typename T> T run(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 15s)
{
    QEventLoop loop;
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            value.emplace(co_await t);
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto w = wrapper(std::move(task));
    if (!finished) {
        QTimer::singleShot(scaled(watchdog), &loop, [&loop]() { loop.exit(1); });
        loop.exec();
    }
    if (!finished)
        throw WatchdogExpired();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void run(QCoro::Task<> task, std::chrono::milliseconds watchdog = 15s)
{
    QEventLoop loop;
    bool finished = false;
    std::exception_ptr error;
    auto wrapper = [&](QCoro::Task<> t) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto w = wrapper(std::move(task));
    if (!finished) {
        QTimer::singleShot(scaled(watchdog), &loop, [&loop]() { loop.exit(1); });
        loop.exec();
    }
    if (!finished)
        throw WatchdogExpired();
    if (error)
        std::rethrow_exception(error);
}

// Processes events until predicate holds or the (scaled) limit passes; returns whether it held.
inline bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds limit = 5s)
{
    const qint64 deadline = scaled(limit).count();
    QElapsedTimer timer;
    timer.start();
    while (!predicate()) {
        if (timer.elapsed() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Lets the event loop run for a while, to show that something does not happen (never to wait for
// something that does: that is waitUntil's job).
inline void spin(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The exception text of a task that must fail; fails the test when it succeeds.
template <typename T> std::string failureOf(QCoro::Task<T> task, std::chrono::milliseconds watchdog = 15s)
{
    try {
        run(std::move(task), watchdog);
    } catch (const WatchdogExpired &) {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    }
    ADD_FAILURE() << "expected the task to fail";
    return {};
}

} // namespace testing_support
