#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include "util/async.h"
#include "util/errors.h"

// The operation lock of the core link. Operations that start, replace or reconnect the service run
// one at a time, in the order they were asked for; the link's heartbeat rests while one runs (it
// follows began and ended).
namespace norvane {

class ExclusiveOperations : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Runs op after every earlier operation has ended, and passes on its result or failure. An
    // operation still waiting when the lock is destroyed fails with a StateError nobody observes.
    template <typename T> QCoro::Task<T> run(std::function<QCoro::Task<T>()> op);

    [[nodiscard]] bool isBusy() const { return m_slot != nullptr; }

Q_SIGNALS:
    void began();
    // Emitted before the next waiting operation begins, so that what listeners do about the end
    // comes before that operation's began.
    void ended();

private:
    // Set while an operation runs; completes when it ends.
    std::shared_ptr<Completion> m_slot;
};

template <typename T> QCoro::Task<T> ExclusiveOperations::run(std::function<QCoro::Task<T>()> op)
{
    QPointer<ExclusiveOperations> self(this);
    // Waiters resume in the order they arrived; the first one takes the slot before the next looks.
    while (m_slot) {
        const std::shared_ptr<Completion> running = m_slot;
        co_await *running;
        if (!self)
            throw StateError(QStringLiteral("Core controller destroyed"));
    }
    const auto slot = std::make_shared<Completion>();
    m_slot = slot;
    Q_EMIT began();

    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await op();
            result.emplace(true);
        } else {
            result.emplace(co_await op());
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (self) {
        m_slot.reset();
        Q_EMIT ended();
    }
    slot->complete();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result);
}

} // namespace norvane
