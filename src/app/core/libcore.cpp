#include "core/libcore.h"

#include <algorithm>
#include <exception>
#include <type_traits>

#include "core/servicemanager.h"
#include "domain/constants.h"
#include "domain/logentry.h"
#include "i18n/tr.h"
#include "util/errors.h"
#include "util/logfeed.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

const QString kRunning = QStringLiteral("running");
const QString kDestroyed = QStringLiteral("destroyed");
const QString kInitialized = QStringLiteral("initialized");
const QString kIpc = QStringLiteral("ipc");

StateError notInitialised()
{
    return StateError(QStringLiteral("Core controller not initialized: the core service link is not set up"));
}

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

LibCore::LibCore(QObject *parent)
    : QObject(parent)
{
    m_heartbeatTimer.setSingleShot(false);
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, this, [this]() { auto probe = heartbeatProbe(); });
}

LibCore::~LibCore()
{
    // Coroutines still waiting on this controller check a QPointer after every suspension; the
    // workers (children) are deleted by QObject after that pointer has been cleared.
    m_disposed = true;
    m_heartbeatTimer.stop();
}

IpcWorker *LibCore::worker() const
{
    if (!m_initialized || !m_worker)
        throw notInitialised();
    return m_worker.data();
}

QString LibCore::homePath() const
{
    return homePathOverride.isEmpty() ? Constants::homeDir() : homePathOverride;
}

// ----- exclusive section -----

template <typename T> QCoro::Task<T> LibCore::exclusive(std::function<QCoro::Task<T>()> op)
{
    QPointer<LibCore> self(this);
    // Waiters resume in the order they arrived; the first one takes the slot before the next looks.
    while (m_exclusiveSlot) {
        const std::shared_ptr<Completion> running = m_exclusiveSlot;
        co_await *running;
        if (!self)
            throw controllerGone();
    }
    const auto slot = std::make_shared<Completion>();
    m_exclusiveSlot = slot;
    m_busy = true;
    cancelHeartbeat();

    std::exception_ptr error;
    auto finish = [&]() {
        if (self) {
            m_busy = false;
            if (m_exclusiveSlot == slot)
                m_exclusiveSlot.reset();
            // Restarted before the slot completes, so an operation that was waiting (and starts
            // inside complete()) finds the timer running and stops it again.
            if (!m_disposed)
                startHeartbeatTimer();
        }
        slot->complete();
    };

    if constexpr (std::is_void_v<T>) {
        try {
            co_await op();
        } catch (...) {
            error = std::current_exception();
        }
        finish();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await op());
        } catch (...) {
            error = std::current_exception();
        }
        finish();
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*result);
    }
}

// ----- initialisation and connecting -----

QCoro::Task<> LibCore::init()
{
    co_await exclusive<void>([this]() { return initStep(); });
}

QCoro::Task<> LibCore::initStep()
{
    if (m_initialized)
        co_return; // already bound; a second init has nothing to do
    QPointer<LibCore> self(this);
    m_homePath = homePath();
    m_serviceManager = serviceManagerFactory ? serviceManagerFactory(m_homePath) : ServiceManager::create(m_homePath);

    if (QPointer<IpcWorker> stale = std::exchange(m_worker, nullptr)) {
        // Left behind by an earlier init that failed.
        co_await stale->disconnect();
        if (!self)
            throw controllerGone();
        if (stale)
            stale->deleteLater();
    }
    m_worker = makeWorker(ServiceManager::defaultIpcPath(m_homePath));

    // A service from an earlier run of the app may still be listening.
    bool connected = co_await connectWithRetry(2);
    if (!self)
        throw controllerGone();
    if (!connected) {
        connected = co_await startAndConnectWithFallback();
        if (!self)
            throw controllerGone();
    }
    if (!connected) {
        // A fallback rebind marks the controller initialised; a failed init must leave it
        // uninitialised so that commands fail plainly and no heartbeat runs.
        m_initialized = false;
        if (QPointer<IpcWorker> w = std::exchange(m_worker, nullptr)) {
            co_await w->disconnect();
            if (w)
                w->deleteLater();
        }
        throw connectFailed();
    }
    m_initialized = true;
    co_await syncKernelState();
    if (!self)
        throw controllerGone();
    co_await LogFileWriter::init(m_homePath + QStringLiteral("/norvane.log"));
}

QCoro::Task<> LibCore::initCore()
{
    (void)worker();
    co_return;
}

QCoro::Task<bool> LibCore::connectWithRetry(int maxAttempts)
{
    using Clock = std::chrono::steady_clock;
    QPointer<LibCore> self(this);
    const Clock::time_point deadline = Clock::now() + timings.connectDeadline;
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
        if (i + 1 < maxAttempts && Clock::now() <= deadline) {
            // 5, 10, 20, ..., 1280, 2560, 3000, 3000, ... ms with the default timings, until the
            // deadline.
            const std::chrono::milliseconds doubled(timings.backoffBase.count() << std::min(i, 30));
            const auto wait = std::min(std::max(doubled, timings.backoffBase), timings.backoffCap);
            co_await sleepFor(wait);
            if (!self)
                co_return false;
        }
    }
    co_return false;
}

QCoro::Task<bool> LibCore::startAndConnect()
{
    QPointer<LibCore> self(this);
    const bool started = co_await m_serviceManager->start();
    if (!self || !started)
        co_return false;
    co_return co_await connectWithRetry(20);
}

QCoro::Task<bool> LibCore::startAndConnectWithFallback()
{
    QPointer<LibCore> self(this);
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
    co_await rebindIpcWorker(manager->ipcPath());
    if (!self)
        co_return false;
    if (!co_await connectWithRetry(20))
        co_return false;
    if (!self)
        co_return false;
    appLog(kIpc, QStringLiteral("Fallback: started with built-in core (TUN unavailable)"), LogLevel::info);
    co_return true;
}

IpcWorker *LibCore::makeWorker(const QString &socketPath)
{
    auto *w = new IpcWorker(socketPath, this);
    QPointer<IpcWorker> guard(w);
    // Only the bound worker speaks for the core; a replaced one is being torn down.
    const auto bound = [this, guard]() { return guard && guard == m_worker; };
    QObject::connect(w, &IpcWorker::logReceived, this, [bound](const LogEntry &entry) {
        if (bound())
            routeCoreLog(entry);
    });
    QObject::connect(w, &IpcWorker::delayTested, this, [this, bound]() {
        if (bound()) {
            auto query = queryAndUpdate();
        }
    });
    QObject::connect(w, &IpcWorker::modeChanged, this, [this, bound](const QString &name) {
        if (bound())
            mode.set(name.toLower());
    });
    QObject::connect(w, &IpcWorker::stateChanged, this, [this, bound](const QString &state) {
        if (bound())
            applyStateEvent(state);
    });
    QObject::connect(w, &IpcWorker::connectionOpened, this, [this, bound](qint64 id) {
        if (bound())
            Q_EMIT connectionOpened(id);
    });
    QObject::connect(w, &IpcWorker::connectionClosed, this, [this, bound](qint64 id) {
        if (bound())
            Q_EMIT connectionClosed(id);
    });
    QObject::connect(w, &IpcWorker::statsReported, this, [this, bound](const CoreStats &reported) {
        if (bound())
            applyStats(reported);
    });
    QObject::connect(w, &IpcWorker::disconnected, this, [this, bound]() {
        if (bound())
            onIpcDisconnected();
    });
    return w;
}

QCoro::Task<> LibCore::rebindIpcWorker(QString socketPath)
{
    QPointer<LibCore> self(this);
    QPointer<IpcWorker> old = m_worker;
    if (old) {
        try {
            co_await old->disconnect();
        } catch (const std::exception &) {
        }
        if (!self)
            co_return;
        if (old)
            old->deleteLater();
    }
    m_worker = makeWorker(socketPath);
    m_initialized = true;
}

QCoro::Task<> LibCore::disconnectWorker()
{
    QPointer<IpcWorker> w = m_worker;
    if (!w)
        co_return;
    try {
        co_await w->disconnect();
    } catch (const std::exception &) {
    }
}

QCoro::Task<> LibCore::syncKernelState()
{
    QPointer<LibCore> self(this);
    try {
        co_await applyQueriedState();
    } catch (const std::exception &) {
        if (self)
            kernelState.set(kInitialized);
    }
}

QCoro::Task<> LibCore::applyQueriedState()
{
    QPointer<LibCore> self(this);
    IpcWorker *w = worker();
    const QString state = co_await w->queryState();
    if (!self)
        co_return;
    kernelState.set(state);
    if (state == kRunning) {
        kernelReady.set(true);
        onKernelRunningEntered();
    }
}

// ----- commands -----

QCoro::Task<QString> LibCore::getVersion()
{
    IpcWorker *w = worker();
    co_return co_await w->getVersion();
}

QCoro::Task<> LibCore::startCoreWithContent(QString content, QString ruleSetProxy)
{
    IpcWorker *w = worker();
    QPointer<LibCore> self(this);
    co_await w->startCoreWithContent(std::move(content), std::move(ruleSetProxy));
    if (!self)
        co_return;
    // A running core applies a new configuration in place and stays "running", so no state event
    // announces its groups and modes: they are read here. (A core that went through "starting" was
    // read on entering "running"; reading again costs one query.)
    if (kernelState.peek() == kRunning) {
        auto proxies = queryAndUpdate();
        auto modes = fetchAvailableModes();
    }
}

QCoro::Task<QString> LibCore::checkConfig(QString content)
{
    IpcWorker *w = worker();
    co_return co_await w->checkConfig(std::move(content));
}

QCoro::Task<QString> LibCore::convert(QString content)
{
    IpcWorker *w = worker();
    co_return co_await w->convertRpc(std::move(content));
}

QCoro::Task<ConvertedProfile> LibCore::convertProfile(QString content, bool homeFiles)
{
    IpcWorker *w = worker();
    std::optional<QString> refused;
    try {
        co_return co_await w->convertProfileRpc(std::move(content), homeFiles);
    } catch (const JsonRpcException &e) {
        refused = e.error().message;
    }
    throw Error(norvane::tr("profiles.convertFailed", {{"reason", *refused}}));
}

QCoro::Task<> LibCore::setMode(QString mode)
{
    IpcWorker *w = worker();
    co_await w->setMode(std::move(mode));
}

QCoro::Task<> LibCore::selectProxy(QString group, QString member)
{
    IpcWorker *w = worker();
    QPointer<LibCore> self(this);
    co_await w->selectProxy(group, member);
    if (!self)
        co_return;
    QHash<QString, QString> selected = selectedProxies.peek();
    selected.insert(group, member);
    selectedProxies.set(std::move(selected));
}

QCoro::Task<qint64> LibCore::testDelay(QString tag, QString url)
{
    IpcWorker *w = worker();
    co_return co_await w->testDelay(std::move(tag), std::move(url));
}

QCoro::Task<IpcWorker::DelayResult> LibCore::testDelayWithReason(QString tag, QString url)
{
    IpcWorker *w = worker();
    co_return co_await w->testDelayWithReason(std::move(tag), std::move(url));
}

QCoro::Task<DelayMap> LibCore::testGroupDelay(QString group, QString url)
{
    IpcWorker *w = worker();
    co_return co_await w->testGroupDelay(std::move(group), std::move(url));
}

void LibCore::updateProxyDelay(const QString &tag, qint64 delay)
{
    DelayMap delays = proxyDelays.peek();
    delays.insert(tag, delay);
    proxyDelays.set(std::move(delays));
}

void LibCore::updateProxyDelays(const DelayMap &delays)
{
    DelayMap merged = proxyDelays.peek();
    for (auto it = delays.cbegin(); it != delays.cend(); ++it)
        merged.insert(it.key(), it.value());
    proxyDelays.set(std::move(merged));
}

void LibCore::clearStats()
{
    stats.set(std::nullopt);
}

QCoro::Task<QList<ConnectionInfo>> LibCore::queryConnections()
{
    IpcWorker *w = worker();
    co_return co_await w->queryConnections();
}

QCoro::Task<qint64> LibCore::closeConnection(std::optional<qint64> id)
{
    IpcWorker *w = worker();
    co_return co_await w->closeConnection(id);
}

QCoro::Task<> LibCore::stopCore()
{
    IpcWorker *w = worker();
    if (kernelState.peek() == kRunning)
        kernelState.set(QStringLiteral("stopping"));
    co_await w->stopCore();
}

// ----- core events and runtime values -----

void LibCore::routeCoreLog(const LogEntry &entry)
{
    LogFileWriter *writer = LogFileWriter::instance();
    if (writer)
        writer->writeAll({entry});
    if (!writer || entry.level >= writer->logLevel())
        LogFeed::instance().publish(entry, LogFeed::Source::core);
}

void LibCore::applyStateEvent(const QString &state)
{
    if (state == kernelState.peek())
        return;
    kernelState.set(state);
    if (state == kRunning) {
        kernelReady.set(true);
        onKernelRunningEntered();
    } else {
        clearRuntimeState();
    }
}

void LibCore::applyStats(const CoreStats &decoded)
{
    // Bytes since the previous update. A total that went backwards (the core restarted its
    // configuration) gives 0; the first update after a reset gives the total itself.
    const qint64 upSpeed = std::max<qint64>(0, std::min(decoded.up - m_lastUp, decoded.up));
    const qint64 downSpeed = std::max<qint64>(0, std::min(decoded.down - m_lastDown, decoded.down));
    m_lastUp = decoded.up;
    m_lastDown = decoded.down;
    stats.set(decoded.withSpeed(upSpeed, downSpeed));
    connections.set(decoded.connections);
}

void LibCore::onKernelRunningEntered()
{
    // Not awaited, so the state event is handled at once.
    auto proxies = queryAndUpdate();
    auto modes = fetchAvailableModes();
    if (onKernelRunning) {
        const auto hook = onKernelRunning;
        try {
            hook();
        } catch (const std::exception &e) {
            appLog(QStringLiteral("core"), QStringLiteral("onKernelRunning failed: ") + errorText(e),
                   LogLevel::warning);
        }
    }
}

QCoro::Task<> LibCore::queryAndUpdate()
{
    QPointer<LibCore> self(this);
    const quint64 generation = ++m_queryGeneration;
    try {
        IpcWorker *w = worker();
        auto [groups, delays] = co_await w->queryProxies();
        if (!self || generation != m_queryGeneration)
            co_return; // a newer query (or a cleared runtime state) wins
        QHash<QString, QString> selected;
        for (const ProxyGroup &g : groups) {
            if (!g.selected.isEmpty())
                selected.insert(g.tag, g.selected);
        }
        proxyGroups.set(std::move(groups));
        selectedProxies.set(std::move(selected));
        if (!delays.isEmpty()) {
            DelayMap merged = proxyDelays.peek();
            for (auto it = delays.cbegin(); it != delays.cend(); ++it)
                merged.insert(it.key(), it.value());
            proxyDelays.set(std::move(merged));
        }
    } catch (const std::exception &e) {
        if (self)
            appLog(QStringLiteral("proxies"), errorText(e), LogLevel::warning);
    }
}

QCoro::Task<> LibCore::fetchAvailableModes()
{
    QPointer<LibCore> self(this);
    try {
        IpcWorker *w = worker();
        std::optional<QStringList> names = co_await w->queryModes();
        if (!self || !names)
            co_return;
        for (QString &name : *names)
            name = name.toLower();
        availableModes.set(std::move(*names));
    } catch (const std::exception &e) {
        if (self)
            appLog(QStringLiteral("modes"), errorText(e), LogLevel::warning);
    }
}

void LibCore::clearRuntimeState()
{
    stats.set(std::nullopt);
    connections.set(0);
    proxyGroups.set({});
    proxyDelays.set({});
    m_lastUp = 0;
    m_lastDown = 0;
    // A proxy query still under way describes the core before the clearing; its late answer must
    // not bring the groups back.
    ++m_queryGeneration;
}

// ----- heartbeat, disconnects and reconnection -----

void LibCore::startHeartbeat()
{
    startHeartbeatTimer();
}

void LibCore::startHeartbeatTimer()
{
    if (!m_initialized || m_disposed)
        return;
    m_heartbeatTimer.start(timings.heartbeatInterval);
}

void LibCore::cancelHeartbeat()
{
    m_heartbeatTimer.stop();
}

QCoro::Task<> LibCore::heartbeatProbe()
{
    if (!m_initialized || m_disposed || m_busy || m_exclusiveSlot || m_probeInFlight)
        co_return;
    QPointer<LibCore> self(this);
    m_probeInFlight = true;
    const QPointer<IpcWorker> probed = m_worker;
    std::optional<QString> failure;
    try {
        if (!probed)
            throw StateError(QStringLiteral("IPC not connected"));
        // The answer itself is not used; only that one arrives in time.
        (void)co_await withTimeout(
            probed->queryState(), timings.heartbeatProbeLimit,
            QStringLiteral("IPC heartbeat timed out after %1 ms").arg(timings.heartbeatProbeLimit.count()));
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (failure && !(m_disposed || m_busy || m_exclusiveSlot || probed != m_worker)) {
        appLog(kIpc, QStringLiteral("IPC heartbeat failed: ") + *failure + QStringLiteral(", reconnecting"),
               LogLevel::warning);
        cancelHeartbeat();
        if (probed) {
            try {
                co_await probed->disconnect();
            } catch (const std::exception &) {
            }
        }
        if (self)
            onIpcDisconnected();
    }
    if (self)
        m_probeInFlight = false;
}

void LibCore::onIpcDisconnected()
{
    if (m_disposed || m_busy)
        return;
    kernelState.set(kDestroyed);
    clearRuntimeState();
    attemptReconnect();
}

void LibCore::attemptReconnect()
{
    if (m_disposed || m_busy || m_exclusiveSlot)
        return;
    auto reconnect = exclusive<void>([this]() { return reconnectStep(); });
}

QCoro::Task<> LibCore::reconnectStep()
{
    QPointer<LibCore> self(this);
    // The service may still be there and only the connection lost. A service that accepts the
    // connection but cannot answer the state query is treated as gone and replaced below.
    bool linked = false;
    if (co_await connectWithRetry(1)) {
        if (!self)
            co_return;
        try {
            co_await applyQueriedState();
            linked = true;
        } catch (const std::exception &) {
        }
    }
    if (!self || linked)
        co_return;
    try {
        ServiceManager *manager = m_serviceManager.get();
        if (!manager)
            throw notInitialised();
        co_await manager->stop();
        if (!self)
            co_return;
        const bool up = co_await startAndConnectWithFallback();
        if (!self)
            co_return;
        if (up) {
            co_await syncKernelState();
            if (!self)
                co_return;
            if (onProcessReady) {
                const auto ready = onProcessReady;
                std::optional<QString> failure;
                try {
                    co_await ready();
                } catch (const std::exception &e) {
                    failure = errorText(e);
                }
                if (failure && self)
                    appLog(kIpc, QStringLiteral("onProcessReady failed: ") + *failure, LogLevel::warning);
            }
        } else {
            appLog(kIpc, QStringLiteral("IPC reconnect failed, will retry on next heartbeat"), LogLevel::error);
        }
    } catch (const std::exception &e) {
        if (self)
            appLog(kIpc, QStringLiteral("IPC reconnect failed: ") + errorText(e), LogLevel::error);
    }
}

QCoro::Task<> LibCore::runProcessReady()
{
    if (onProcessReady) {
        const auto ready = onProcessReady;
        co_await ready();
    }
}

// ----- exclusive operations -----

QCoro::Task<> LibCore::restart()
{
    co_await exclusive<void>([this]() { return restartStep(); });
}

QCoro::Task<> LibCore::restartStep()
{
    if (!m_serviceManager)
        throw notInitialised();
    QPointer<LibCore> self(this);
    kernelState.set(kDestroyed);
    clearRuntimeState();
    try {
        co_await withTimeout(stopCore(), timings.restartStopLimit, QStringLiteral("core.stop timed out"));
    } catch (const std::exception &) {
        // the service is replaced below whatever the core said
    }
    if (!self)
        throw controllerGone();
    co_await disconnectWorker();
    if (!self)
        throw controllerGone();
    co_await m_serviceManager->stop();
    if (!self)
        throw controllerGone();
    co_await rebindIpcWorker(ServiceManager::defaultIpcPath(m_homePath));
    if (!self)
        throw controllerGone();
    if (!co_await startAndConnectWithFallback())
        throw connectFailed();
    if (!self)
        throw controllerGone();
    co_await syncKernelState();
    if (!self)
        throw controllerGone();
    co_await runProcessReady();
}

QCoro::Task<bool> LibCore::elevateService()
{
    co_return co_await exclusive<bool>([this]() { return elevateStep(); });
}

QCoro::Task<bool> LibCore::elevateStep()
{
    if (!m_serviceManager)
        throw notInitialised();
    QPointer<LibCore> self(this);
    co_await disconnectWorker();
    if (!self)
        throw controllerGone();
    if (!co_await m_serviceManager->setup())
        co_return false; // the disconnected worker stays bound; the heartbeat restores the link
    if (!self)
        throw controllerGone();
    co_await rebindIpcWorker(ServiceManager::defaultIpcPath(m_homePath));
    co_return true;
}

QCoro::Task<> LibCore::uninstallServiceAndRestart()
{
    co_await exclusive<void>([this]() { return uninstallStep(); });
}

QCoro::Task<> LibCore::uninstallStep()
{
    if (!m_serviceManager)
        throw notInitialised();
    QPointer<LibCore> self(this);
    kernelState.set(kDestroyed);
    clearRuntimeState();
    try {
        co_await stopCore();
    } catch (const std::exception &) {
    }
    if (!self)
        throw controllerGone();
    co_await disconnectWorker();
    if (!self)
        throw controllerGone();
    ServiceManager *manager = m_serviceManager.get();
    co_await manager->stop();
    if (!self)
        throw controllerGone();
    co_await manager->uninstall();
    if (!self)
        throw controllerGone();
    co_await rebindIpcWorker(ServiceManager::defaultIpcPath(m_homePath));
    if (!self)
        throw controllerGone();
    if (!co_await manager->startDirect())
        throw StateError(QStringLiteral("Failed to start direct process"));
    if (!self)
        throw controllerGone();
    if (!co_await connectWithRetry(20))
        throw connectFailed();
    if (!self)
        throw controllerGone();
    co_await syncKernelState();
    if (!self)
        throw controllerGone();
    co_await runProcessReady();
}

QCoro::Task<> LibCore::dispose()
{
    QPointer<LibCore> self(this);
    m_disposed = true;
    cancelHeartbeat();
    try {
        co_await stopCore();
    } catch (const std::exception &) {
        // the service keeps running for the next start; nothing to do about a refused stop
    }
    if (!self)
        co_return;
    co_await disconnectWorker();
}

} // namespace norvane
