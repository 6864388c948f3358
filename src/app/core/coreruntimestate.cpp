/*
 * Keeps the observable picture of the core current from two sources: the link's events, connected
 * in the constructor, and queries sent through the link's bound worker. A state event or state
 * query that reports "running" sets kernelReady, starts the proxy and mode queries without
 * awaiting them, and emits kernelRunning; any other new state from an event clears the runtime
 * values. Each proxy query takes a generation number, and both clearRuntimeState and every newer
 * query bump it, so only the latest answer is applied and none from before a clearing. Every
 * coroutine holds a QPointer to this object and checks it after each await, because the object may
 * be destroyed while a query is pending.
 */
#include "core/coreruntimestate.h"

#include <algorithm>

#include <QPointer>

#include "core/corelink.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

const QString kRunning = QStringLiteral("running");

} // namespace

CoreRuntimeState::CoreRuntimeState(CoreLink &link, QObject *parent)
    : QObject(parent)
    , m_link(link)
{
    QObject::connect(&link, &CoreLink::stateChanged, this, &CoreRuntimeState::applyStateEvent);
    QObject::connect(&link, &CoreLink::statsReported, this, &CoreRuntimeState::applyStats);
    QObject::connect(&link, &CoreLink::modeChanged, this, [this](const QString &name) { mode.set(name.toLower()); });
    // A delay test is followed by a fresh proxy query, which also brings the delays back; the
    // query is started and not awaited.
    QObject::connect(&link, &CoreLink::delayTested, this, [this]() { auto query = queryAndUpdate(); });
}

QCoro::Task<> CoreRuntimeState::sync()
{
    QPointer<CoreRuntimeState> self(this);
    try {
        // Any failure falls back to "initialized", including the not-initialised error that
        // worker() throws when no link is up.
        co_await applyQueriedState();
    } catch (const std::exception &) {
        // The fallback is skipped when this object was destroyed while the query was pending.
        if (self)
            kernelState.set(QStringLiteral("initialized"));
    }
}

QCoro::Task<> CoreRuntimeState::applyQueriedState()
{
    QPointer<CoreRuntimeState> self(this);
    // worker() throws when the link is down, so no query is sent and the caller gets the
    // not-initialised error.
    IpcWorker *w = m_link.worker();
    const QString state = co_await w->queryState();
    if (!self)
        co_return;
    kernelState.set(state);
    // Only "running" starts the follow-up queries; any other answer is stored as it is, without
    // the clearing that applyStateEvent does.
    if (state == kRunning) {
        kernelReady.set(true);
        enterRunning();
    }
}

void CoreRuntimeState::markDestroyed()
{
    kernelState.set(QStringLiteral("destroyed"));
    clearRuntimeState();
}

void CoreRuntimeState::markStopping()
{
    // From any state other than "running" this does nothing.
    if (kernelState.peek() == kRunning)
        kernelState.set(QStringLiteral("stopping"));
}

void CoreRuntimeState::refreshAfterReload()
{
    // A core that went through "starting" was read on entering "running"; reading again costs one
    // query.
    if (kernelState.peek() == kRunning) {
        auto proxies = queryAndUpdate();
        auto modes = fetchAvailableModes();
    }
}

void CoreRuntimeState::recordSelection(const QString &group, const QString &member)
{
    // The observable gets a new map rather than an in-place edit; a group already present has its
    // member replaced.
    QHash<QString, QString> selected = selectedProxies.peek();
    selected.insert(group, member);
    selectedProxies.set(std::move(selected));
}

void CoreRuntimeState::updateProxyDelay(const QString &tag, qint64 delay)
{
    DelayMap delays = proxyDelays.peek();
    delays.insert(tag, delay);
    proxyDelays.set(std::move(delays));
}

void CoreRuntimeState::updateProxyDelays(const DelayMap &delays)
{
    // Tags in delays overwrite their old values; tags absent from delays keep theirs.
    DelayMap merged = proxyDelays.peek();
    for (auto it = delays.cbegin(); it != delays.cend(); ++it)
        merged.insert(it.key(), it.value());
    proxyDelays.set(std::move(merged));
}

void CoreRuntimeState::clearStats()
{
    stats.set(std::nullopt);
}

void CoreRuntimeState::applyStateEvent(const QString &state)
{
    // A repeated event for the current state is ignored, so a second "running" does not start
    // another round of queries.
    if (state == kernelState.peek())
        return;
    kernelState.set(state);
    if (state == kRunning) {
        kernelReady.set(true);
        enterRunning();
    } else {
        // Any state other than "running" clears what described the running core; selections and
        // modes stay.
        clearRuntimeState();
    }
}

void CoreRuntimeState::applyStats(const CoreStats &decoded)
{
    // Bytes since the previous update. A total that went backwards (the core restarted its
    // configuration) gives 0; the first update after a reset gives the total itself.
    const qint64 upSpeed = std::max<qint64>(0, std::min(decoded.up - m_lastUp, decoded.up));
    // Example for either direction: with a previous total of 1000, a new total of 1500 gives
    // min(500, 1500) = 500; a total of 200 after a restart gives min(-800, 200), clamped to 0;
    // after a reset the previous total is 0, so 700 gives 700.
    const qint64 downSpeed = std::max<qint64>(0, std::min(decoded.down - m_lastDown, decoded.down));
    m_lastUp = decoded.up;
    m_lastDown = decoded.down;
    stats.set(decoded.withSpeed(upSpeed, downSpeed));
    connections.set(decoded.connections);
}

void CoreRuntimeState::enterRunning()
{
    // Not awaited, so the state event is handled at once.
    auto proxies = queryAndUpdate();
    auto modes = fetchAvailableModes();
    Q_EMIT kernelRunning();
}

QCoro::Task<> CoreRuntimeState::queryAndUpdate()
{
    QPointer<CoreRuntimeState> self(this);
    // Example: query A takes generation 5 and query B takes 6; when A's answer arrives the counter
    // is 6, so A's answer is dropped.
    const quint64 generation = ++m_queryGeneration;
    try {
        IpcWorker *w = m_link.worker();
        auto [groups, delays] = co_await w->queryProxies();
        if (!self || generation != m_queryGeneration)
            co_return; // a newer query (or a cleared runtime state) wins
        QHash<QString, QString> selected;
        // Groups with no selected member are left out, and this map replaces the previous
        // selections entirely.
        for (const ProxyGroup &g : groups) {
            if (!g.selected.isEmpty())
                selected.insert(g.tag, g.selected);
        }
        proxyGroups.set(std::move(groups));
        selectedProxies.set(std::move(selected));
        // An empty delay map leaves the known delays as they are; a non-empty one is merged.
        if (!delays.isEmpty())
            updateProxyDelays(delays);
    } catch (const std::exception &e) {
        if (self)
            appLog(QStringLiteral("proxies"), errorText(e), LogLevel::warning);
    }
}

QCoro::Task<> CoreRuntimeState::fetchAvailableModes()
{
    QPointer<CoreRuntimeState> self(this);
    try {
        IpcWorker *w = m_link.worker();
        std::optional<QStringList> names = co_await w->queryModes();
        // A missing list keeps the current modes; names are lower-cased, as the mode event handler
        // does for mode.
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

void CoreRuntimeState::clearRuntimeState()
{
    stats.set(std::nullopt);
    connections.set(0);
    proxyGroups.set({});
    proxyDelays.set({});
    // Zero baselines make the next stats update report its totals as the speed.
    m_lastUp = 0;
    m_lastDown = 0;
    // A proxy query still under way describes the core before the clearing; its late answer must
    // not bring the groups back.
    ++m_queryGeneration;
}

} // namespace norvane
