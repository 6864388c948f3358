#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "core/coretimings.h"
#include "core/ipcworker.h"
#include "util/errors.h"

// The app's connection to the core service: one bound IpcWorker at a time, connecting with
// back-off, and a heartbeat that probes the service while no exclusive operation runs. Only the
// bound worker speaks for the core (a replaced one is being torn down): its events are passed on
// as this link's signals, and its lost connection, or a probe that goes unanswered, is reported
// once as linkLost. What to do about a lost link is the supervisor's business.
namespace norvane {

class ExclusiveOperations;

// The failure of a command while no link is up.
[[nodiscard]] StateError coreNotInitialised();

class CoreLink : public QObject
{
    Q_OBJECT
public:
    // timings and operations outlive the link. The workers are workerOwner's children: it is
    // destroyed after the link and everything that waits on the workers, so that the calls its
    // workers fail as they go resume coroutines whose guarded pointers are already cleared.
    CoreLink(const CoreTimings &timings, const ExclusiveOperations &operations, QObject &workerOwner,
             QObject *parent = nullptr);
    ~CoreLink() override;

    // The bound worker of a link that is up; throws the not-initialised error otherwise.
    [[nodiscard]] IpcWorker *worker() const;
    // Up: a worker is bound for commands (it may be disconnected at the moment).
    [[nodiscard]] bool isUp() const { return m_up; }
    void setUp(bool up) { m_up = up; }
    // Closed for app exit: no heartbeat and no lost-link reports any more.
    [[nodiscard]] bool isClosed() const { return m_closed; }
    void close();

    // Binds a fresh unconnected worker for socketPath; the one it replaces is disconnected first.
    QCoro::Task<> bind(QString socketPath);
    // The same, and the link is up.
    QCoro::Task<> rebind(QString socketPath);
    // Disconnects and drops the bound worker, and the link is down.
    QCoro::Task<> unbind();
    // Up to maxAttempts connects of the bound worker, with back-off between them, within the
    // connect deadline.
    QCoro::Task<bool> connectWithRetry(int maxAttempts);
    // Disconnects the bound worker; it stays bound and can connect again.
    QCoro::Task<> disconnect();

    // The heartbeat runs while the link is up and not closed.
    void startHeartbeat();
    void stopHeartbeat();

Q_SIGNALS:
    void logReceived(const norvane::LogEntry &entry);
    void delayTested();
    void modeChanged(const QString &mode);
    void stateChanged(const QString &state);
    void connectionOpened(qint64 id);
    void connectionClosed(qint64 id);
    void statsReported(const norvane::CoreStats &stats);
    void linkLost();

private:
    IpcWorker *makeWorker(const QString &socketPath);
    template <typename... Args>
    void relay(IpcWorker *worker, void (IpcWorker::*from)(Args...), void (CoreLink::*to)(Args...));
    QCoro::Task<> heartbeatProbe();

    const CoreTimings &m_timings;
    const ExclusiveOperations &m_operations;
    QObject &m_workerOwner;
    QPointer<IpcWorker> m_worker;
    bool m_up = false;
    bool m_closed = false;
    QTimer m_heartbeatTimer;
    bool m_probeInFlight = false;
};

} // namespace norvane
