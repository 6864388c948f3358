/*
 * Drives the service's life cycle as a chain of awaited steps on the link, the runtime state and
 * the service manager. Every coroutine keeps a QPointer to the supervisor and checks it after each
 * await: the public operations then throw controllerGone, the private helpers return false, and
 * recover just returns. bringUp creates the service manager; restart, elevate and
 * uninstallAndRestart throw the not-initialised error until it has. Starting goes through
 * startAndConnectWithFallback, which tries the preferred service first and otherwise stops it and
 * runs the direct copy on the manager's own IPC path.
 */
#include "core/coresupervisor.h"

#include <optional>

#include <QPointer>

#include "core/corelink.h"
#include "core/coreruntimestate.h"
#include "core/servicemanager.h"
#include "domain/constants.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

const QString kIpc = QStringLiteral("ipc");

StateError connectFailed()
{
    return StateError(QStringLiteral("Failed to connect to service process"));
}

// Thrown into coroutines that resume after the controller is gone; nobody observes it.
StateError controllerGone()
{
    return StateError(QStringLiteral("Core controller destroyed"));
}

} // namespace

CoreSupervisor::CoreSupervisor(QString homePath, ServiceManagerFactory factory, const CoreTimings &timings,
                               CoreLink &link, CoreRuntimeState &state, QObject *parent)
    : QObject(parent)
    , m_homePath(std::move(homePath))
    , m_factory(std::move(factory))
    , m_timings(timings)
    , m_link(link)
    , m_state(state)
{
}

CoreSupervisor::~CoreSupervisor() = default;

QString CoreSupervisor::defaultIpcPath() const
{
    return ServiceManager::defaultIpcPath(m_homePath);
}

QCoro::Task<> CoreSupervisor::bringUp()
{
    if (m_link.isUp())
        co_return; // already bound; a second init has nothing to do
    QPointer<CoreSupervisor> self(this);
    // The app's home is read when the link first comes up, not when the app's objects are made.
    if (m_homePath.isEmpty())
        m_homePath = Constants::homeDir();
    // A factory given at construction wins; otherwise the platform's manager is made. Each bringUp
    // that gets past the isUp check makes a new manager.
    m_serviceManager = m_factory ? m_factory(m_homePath) : ServiceManager::create(m_homePath);

    // Binding only prepares an unconnected worker; the link is marked up only after a connection
    // succeeds below.
    co_await m_link.bind(defaultIpcPath());
    if (!self)
        throw controllerGone();

    // A service from an earlier run of the app may still be listening.
    bool connected = co_await m_link.connectWithRetry(2);
    if (!self)
        throw controllerGone();
    // Two quick attempts found no listening service, so one is started, with the unprivileged
    // fallback.
    if (!connected) {
        connected = co_await startAndConnectWithFallback();
        if (!self)
            throw controllerGone();
    }
    if (!connected) {
        // A fallback rebind marks the link up; a failed init must leave it down so that commands
        // fail plainly and no heartbeat runs.
        co_await m_link.unbind();
        throw connectFailed();
    }
    m_link.setUp(true);
    // sync does not throw on a failed state query; it leaves "initialized" and bringUp still
    // succeeds.
    co_await m_state.sync();
    if (!self)
        throw controllerGone();
    // The log file goes into the home directory fixed above.
    co_await LogFileWriter::init(m_homePath + QStringLiteral("/norvane.log"));
}

QCoro::Task<bool> CoreSupervisor::startAndConnect()
{
    QPointer<CoreSupervisor> self(this);
    const bool started = co_await m_serviceManager->start();
    if (!self || !started)
        co_return false;
    // Twenty attempts here against two for an already listening service, because a freshly started
    // process needs time before it listens.
    co_return co_await m_link.connectWithRetry(20);
}

QCoro::Task<bool> CoreSupervisor::startAndConnectWithFallback()
{
    QPointer<CoreSupervisor> self(this);
    if (co_await startAndConnect())
        co_return true;
    if (!self)
        co_return false;
    // The preferred copy did not come up: end whatever runs and try the unprivileged copy.
    ServiceManager *manager = m_serviceManager.get();
    co_await manager->stop();
    if (!self)
        co_return false;
    const bool started = co_await manager->startDirect();
    if (!self || !started)
        co_return false;
    // The direct copy listens on the manager's own path, so the link rebinds to that path rather
    // than the default one; rebind also marks the link up.
    co_await m_link.rebind(manager->ipcPath());
    if (!self)
        co_return false;
    if (!co_await m_link.connectWithRetry(20))
        co_return false;
    if (!self)
        co_return false;
    appLog(kIpc, QStringLiteral("Fallback: started with built-in core (TUN unavailable)"), LogLevel::info);
    co_return true;
}

QCoro::Task<> CoreSupervisor::stopCoreQuietly()
{
    try {
        IpcWorker *w = m_link.worker();
        // The not-initialised error from worker() and any failure of the stop call are swallowed
        // alike.
        co_await w->stopCore();
    } catch (const std::exception &) {
    }
}

QCoro::Task<> CoreSupervisor::runProcessReady()
{
    if (m_processReady) {
        // Copied before the await so the hook stays alive for the whole call even if
        // setProcessReadyHook replaces it meanwhile.
        const ProcessReadyHook ready = m_processReady;
        co_await ready();
    }
}

QCoro::Task<> CoreSupervisor::recover()
{
    QPointer<CoreSupervisor> self(this);
    // The service may still be there and only the connection lost. A service that accepts the
    // connection but cannot answer the state query is treated as gone and replaced below.
    bool linked = false;
    // A single attempt only; a failure goes straight to replacing the service.
    if (co_await m_link.connectWithRetry(1)) {
        if (!self)
            co_return;
        try {
            // A connection alone is not enough: the core must also answer the state query, and a
            // failure here leads to the replacement below.
            co_await m_state.applyQueriedState();
            linked = true;
        } catch (const std::exception &) {
        }
    }
    if (!self || linked)
        co_return;
    try {
        ServiceManager *manager = m_serviceManager.get();
        // Without bringUp there is no manager; the error is caught and logged below like any other
        // failure.
        if (!manager)
            throw coreNotInitialised();
        co_await manager->stop();
        if (!self)
            co_return;
        const bool up = co_await startAndConnectWithFallback();
        if (!self)
            co_return;
        if (up) {
            co_await m_state.sync();
            if (!self)
                co_return;
            std::optional<QString> failure;
            try {
                // A failing hook is only logged, because the link is already restored; recover
                // itself does not throw.
                co_await runProcessReady();
            } catch (const std::exception &e) {
                failure = errorText(e);
            }
            if (failure && self)
                appLog(kIpc, QStringLiteral("onProcessReady failed: ") + *failure, LogLevel::warning);
        } else {
            appLog(kIpc, QStringLiteral("IPC reconnect failed, will retry on next heartbeat"), LogLevel::error);
        }
    } catch (const std::exception &e) {
        if (self)
            appLog(kIpc, QStringLiteral("IPC reconnect failed: ") + errorText(e), LogLevel::error);
    }
}

QCoro::Task<> CoreSupervisor::restart()
{
    if (!m_serviceManager)
        throw coreNotInitialised();
    QPointer<CoreSupervisor> self(this);
    // The runtime state is cleared before the stop, so nothing of the old core stays shown while
    // it is replaced.
    m_state.markDestroyed();
    try {
        // Bounded by restartStopLimit; a timeout is ignored like a refusal.
        co_await withTimeout(stopCoreQuietly(), m_timings.restartStopLimit, QStringLiteral("core.stop timed out"));
    } catch (const std::exception &) {
        // the service is replaced below whatever the core said
    }
    if (!self)
        throw controllerGone();
    co_await m_link.disconnect();
    if (!self)
        throw controllerGone();
    co_await m_serviceManager->stop();
    if (!self)
        throw controllerGone();
    // A fresh worker on the default path, since the bound one may point at the direct copy's path
    // from an earlier fallback.
    co_await m_link.rebind(defaultIpcPath());
    if (!self)
        throw controllerGone();
    if (!co_await startAndConnectWithFallback())
        throw connectFailed();
    if (!self)
        throw controllerGone();
    co_await m_state.sync();
    if (!self)
        throw controllerGone();
    // Unlike recover, a failing hook propagates to the caller.
    co_await runProcessReady();
}

QCoro::Task<bool> CoreSupervisor::elevate()
{
    if (!m_serviceManager)
        throw coreNotInitialised();
    QPointer<CoreSupervisor> self(this);
    co_await m_link.disconnect();
    if (!self)
        throw controllerGone();
    // A refused setup returns false without throwing and leaves the disconnected worker bound.
    if (!co_await m_serviceManager->setup())
        co_return false;
    if (!self)
        throw controllerGone();
    // No connect here: the caller's restart starts the service and connects.
    co_await m_link.rebind(defaultIpcPath());
    co_return true;
}

QCoro::Task<> CoreSupervisor::uninstallAndRestart()
{
    if (!m_serviceManager)
        throw coreNotInitialised();
    QPointer<CoreSupervisor> self(this);
    m_state.markDestroyed();
    // Unlike restart, this stop has no time limit.
    co_await stopCoreQuietly();
    if (!self)
        throw controllerGone();
    co_await m_link.disconnect();
    if (!self)
        throw controllerGone();
    ServiceManager *manager = m_serviceManager.get();
    co_await manager->stop();
    if (!self)
        throw controllerGone();
    co_await manager->uninstall();
    if (!self)
        throw controllerGone();
    // The default path is used here, not manager->ipcPath() as in the fallback.
    co_await m_link.rebind(defaultIpcPath());
    if (!self)
        throw controllerGone();
    // Only the direct copy is tried, since the privileged service was just removed; there is no
    // fallback.
    if (!co_await manager->startDirect())
        throw StateError(QStringLiteral("Failed to start direct process"));
    if (!self)
        throw controllerGone();
    if (!co_await m_link.connectWithRetry(20))
        throw connectFailed();
    if (!self)
        throw controllerGone();
    co_await m_state.sync();
    if (!self)
        throw controllerGone();
    co_await runProcessReady();
}

} // namespace norvane
