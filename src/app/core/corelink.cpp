/*
 * Owns the link to the core service's IPC socket. At any time one IpcWorker is current, and its
 * signals are re-emitted as CoreLink's own only while it stays current. m_up is set by rebind()
 * and cleared by unbind(), and it gates both worker() and the heartbeat. m_closed stops the
 * heartbeat for good. The heartbeat pauses between ExclusiveOperations' began and ended signals
 * and skips probes while an operation is busy. connectWithRetry() retries the connection with
 * doubling waits until its attempts or deadline run out. A failed probe disconnects the worker and
 * emits linkLost.
 */
#include "core/corelink.h"

#include <algorithm>
#include <optional>

#include "core/exclusiveoperations.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

// Log category of the heartbeat messages.
const QString kIpc = QStringLiteral("ipc");

} // namespace

StateError coreNotInitialised()
{
    return StateError(QStringLiteral("Core controller not initialized: the core service link is not set up"));
}

CoreLink::CoreLink(const CoreTimings &timings, const ExclusiveOperations &operations, QObject &workerOwner,
                   QObject *parent)
    : QObject(parent)
    , m_timings(timings)
    , m_operations(operations)
    , m_workerOwner(workerOwner)
{
    m_heartbeatTimer.setSingleShot(false);
    // The probe's task is dropped; heartbeatProbe() guards itself against overlapping runs.
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, [this]() { auto probe = heartbeatProbe(); });
    // The heartbeat rests while an operation replaces or reconnects the service. It is restarted
    // before the next waiting operation begins, which stops it again.
    QObject::connect(&operations, &ExclusiveOperations::began, this, &CoreLink::stopHeartbeat);
    QObject::connect(&operations, &ExclusiveOperations::ended, this, &CoreLink::startHeartbeat);
}

CoreLink::~CoreLink()
{
    // With m_closed set, startHeartbeat() does nothing, and a probe still running emits no
    // linkLost.
    m_closed = true;
    m_heartbeatTimer.stop();
}

IpcWorker *CoreLink::worker() const
{
    // Throws until rebind() has set m_up, even when bind() has already made a worker.
    if (!m_up || !m_worker)
        throw coreNotInitialised();
    return m_worker.data();
}

void CoreLink::close()
{
    m_closed = true;
    stopHeartbeat();
}

template <typename... Args>
void CoreLink::relay(IpcWorker *worker, void (IpcWorker::*from)(Args...), void (CoreLink::*to)(Args...))
{
    QPointer<IpcWorker> guard(worker);
    QObject::connect(worker, from, this, [this, guard, to](Args... args) {
        // A worker replaced since relay() was called, or already deleted, has its signals dropped
        // here.
        if (guard && guard == m_worker)
            Q_EMIT(this->*to)(args...);
    });
}

IpcWorker *CoreLink::makeWorker(const QString &socketPath)
{
    // Parented to m_workerOwner, not to this link, so the link's destruction does not delete it.
    auto *w = new IpcWorker(socketPath, &m_workerOwner);
    relay(w, &IpcWorker::logReceived, &CoreLink::logReceived);
    relay(w, &IpcWorker::delayTested, &CoreLink::delayTested);
    relay(w, &IpcWorker::modeChanged, &CoreLink::modeChanged);
    relay(w, &IpcWorker::stateChanged, &CoreLink::stateChanged);
    relay(w, &IpcWorker::connectionOpened, &CoreLink::connectionOpened);
    relay(w, &IpcWorker::connectionClosed, &CoreLink::connectionClosed);
    relay(w, &IpcWorker::statsReported, &CoreLink::statsReported);
    relay(w, &IpcWorker::disconnected, &CoreLink::linkLost);
    return w;
}

// Makes the new worker but leaves m_up unchanged; rebind() is the caller that marks the link up.
QCoro::Task<> CoreLink::bind(QString socketPath)
{
    QPointer<CoreLink> self(this);
    // The old worker stays bound while it disconnects: a command meanwhile fails as unconnected.
    if (QPointer<IpcWorker> old = m_worker) {
        try {
            co_await old->disconnect();
        } catch (const std::exception &) {
        }
        // The link may have been destroyed during the await; the old worker is then left to its
        // owner.
        if (!self)
            co_return;
        if (old)
            old->deleteLater();
    }
    m_worker = makeWorker(socketPath);
}

QCoro::Task<> CoreLink::rebind(QString socketPath)
{
    QPointer<CoreLink> self(this);
    co_await bind(std::move(socketPath));
    if (self)
        m_up = true;
}

QCoro::Task<> CoreLink::unbind()
{
    // Cleared before the await, so worker() and the heartbeat stop at once.
    m_up = false;
    if (QPointer<IpcWorker> w = std::exchange(m_worker, nullptr)) {
        // Unlike bind() and disconnect(), this lets a disconnect failure propagate to the caller.
        co_await w->disconnect();
        if (w)
            w->deleteLater();
    }
}

QCoro::Task<bool> CoreLink::connectWithRetry(int maxAttempts)
{
    using Clock = std::chrono::steady_clock;
    QPointer<CoreLink> self(this);
    // Both the attempt count and this wall-clock deadline bound the loop, whichever runs out
    // first.
    const Clock::time_point deadline = Clock::now() + m_timings.connectDeadline;
    for (int i = 0; i < maxAttempts; ++i) {
        if (Clock::now() > deadline)
            co_return false;
        QPointer<IpcWorker> w = m_worker;
        if (!w)
            co_return false;
        bool connected = false;
        try {
            co_await w->connect();
            connected = true;
        } catch (const std::exception &) {
            // the client has logged why; try again below
        }
        if (!self)
            co_return false;
        if (connected)
            co_return true;
        // No wait follows the last attempt or an attempt made after the deadline.
        if (i + 1 < maxAttempts && Clock::now() <= deadline) {
            // 5, 10, 20, ..., 1280, 2560, 3000, 3000, ... ms with the default timings, until the
            // deadline.
            const std::chrono::milliseconds doubled(m_timings.backoffBase.count() << std::min(i, 30));
            // Kept between backoffBase and backoffCap, so a shift that overflows to zero or below
            // still waits backoffBase.
            const auto wait = std::min(std::max(doubled, m_timings.backoffBase), m_timings.backoffCap);
            co_await sleepFor(wait);
            if (!self)
                co_return false;
        }
    }
    co_return false;
}

QCoro::Task<> CoreLink::disconnect()
{
    QPointer<IpcWorker> w = m_worker;
    if (!w)
        co_return;
    try {
        co_await w->disconnect();
    } catch (const std::exception &) {
    }
}

void CoreLink::startHeartbeat()
{
    if (!m_up || m_closed)
        return;
    // Restarting an active timer resets its interval, so repeated ended signals do not stack
    // ticks.
    m_heartbeatTimer.start(m_timings.heartbeatInterval);
}

void CoreLink::stopHeartbeat()
{
    m_heartbeatTimer.stop();
}

QCoro::Task<> CoreLink::heartbeatProbe()
{
    // m_probeInFlight keeps a probe slower than the interval from overlapping the next tick.
    if (!m_up || m_closed || m_operations.isBusy() || m_probeInFlight)
        co_return;
    QPointer<CoreLink> self(this);
    m_probeInFlight = true;
    // The worker is captured here so that a rebind during the probe shows up as a mismatch below.
    const QPointer<IpcWorker> probed = m_worker;
    const std::chrono::milliseconds limit = m_timings.heartbeatProbeLimit;
    std::optional<QString> failure;
    try {
        if (!probed)
            throw StateError(QStringLiteral("IPC not connected"));
        // The answer itself is not used; only that one arrives in time.
        (void)co_await withTimeout(probed->queryState(), limit,
                                   QStringLiteral("IPC heartbeat timed out after %1 ms").arg(limit.count()));
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    // A failure is ignored if the link was closed, an operation began, or the worker was replaced
    // meanwhile, because the lost link is then no longer current.
    if (failure && !(m_closed || m_operations.isBusy() || probed != m_worker)) {
        appLog(kIpc, QStringLiteral("IPC heartbeat failed: ") + *failure + QStringLiteral(", reconnecting"),
               LogLevel::warning);
        // The heartbeat stays stopped until startHeartbeat() runs again, as it does on the next
        // ended signal.
        stopHeartbeat();
        if (probed) {
            try {
                co_await probed->disconnect();
            } catch (const std::exception &) {
            }
        }
        // The link may have been destroyed during the disconnect, so the check is repeated before
        // emitting.
        if (self)
            Q_EMIT linkLost();
    }
    if (self)
        m_probeInFlight = false;
}

} // namespace norvane
