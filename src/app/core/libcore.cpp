/*
 * Gives the app one object through which every request to the core service goes. Commands are sent
 * through whichever worker the link holds at the moment of the call. Bringing up, restarting,
 * elevating, uninstalling and recovering the service run through m_operations. Results that change
 * what the screens show are written into m_state after the call returns, guarded by a QPointer
 * because this object may be destroyed while a call is awaited.
 */
#include "core/libcore.h"

#include "domain/logentry.h"
#include "i18n/tr.h"
#include "util/errors.h"
#include "util/logfeed.h"
#include "util/logfilewriter.h"

namespace norvane {

// The members are built in their declaration order (timings, operations, link, state, supervisor),
// so each part receives references only to parts already constructed; reordering the members in
// the header would hand out references to unbuilt objects.
LibCore::LibCore(Settings settings, QObject *parent)
    : QObject(parent)
    , m_timings(settings.timings)
    , m_link(m_timings, m_operations, *this)
    , m_state(m_link)
    , m_supervisor(std::move(settings.homePath), std::move(settings.serviceManagerFactory), m_timings, m_link, m_state)
{
    // Log entries from the link go through routeCoreLog; the connection events and kernelRunning
    // are re-emitted unchanged as this object's signals.
    QObject::connect(&m_link, &CoreLink::logReceived, this, &LibCore::routeCoreLog);
    QObject::connect(&m_link, &CoreLink::connectionOpened, this, &LibCore::connectionOpened);
    QObject::connect(&m_link, &CoreLink::connectionClosed, this, &LibCore::connectionClosed);
    QObject::connect(&m_link, &CoreLink::linkLost, this, &LibCore::onLinkLost);
    QObject::connect(&m_state, &CoreRuntimeState::kernelRunning, this, &LibCore::kernelRunning);
}

LibCore::~LibCore()
{
    // The parts go first; the workers (this object's children) are deleted by QObject after them,
    // when every guarded pointer to the parts and to this object has been cleared: the coroutines
    // that the workers' failing calls resume stop there.
    m_link.close();
}

void LibCore::routeCoreLog(const LogEntry &entry)
{
    // Every entry is handed to the file writer when one exists. The live feed gets an entry only
    // when there is no writer or the entry's level is at least the writer's level; an entry below
    // that level reaches writeAll alone.
    LogFileWriter *writer = LogFileWriter::instance();
    if (writer)
        writer->writeAll({entry});
    if (!writer || entry.level >= writer->logLevel())
        LogFeed::instance().publish(entry, LogFeed::Source::core);
}

void LibCore::onLinkLost()
{
    // A closed link means the object is being disposed or destroyed, and a busy lock means an
    // operation under way deals with the link itself; in neither case does a recovery start.
    if (m_link.isClosed() || m_operations.isBusy())
        return;
    m_state.markDestroyed();
    if (m_link.isClosed() || m_operations.isBusy())
        return; // an observer of the state began an operation of its own
    // Recovery runs under the same lock as restart, elevateService and uninstallServiceAndRestart.
    auto recovery = m_operations.run<void>([this]() { return m_supervisor.recover(); });
}

// ----- bringing the link up -----

QCoro::Task<> LibCore::init()
{
    // Bring-up holds the lock, so a link lost meanwhile finds isBusy true in onLinkLost and is
    // left to bring-up.
    co_await m_operations.run<void>([this]() { return m_supervisor.bringUp(); });
}

// The worker is fetched and dropped; the call is there only for what worker() does when init has
// bound none.
QCoro::Task<> LibCore::initCore()
{
    (void)m_link.worker();
    co_return;
}

void LibCore::startHeartbeat()
{
    m_link.startHeartbeat();
}

QCoro::Task<> LibCore::syncKernelState()
{
    co_await m_state.sync();
}

// ----- commands -----

QCoro::Task<QString> LibCore::getVersion()
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->getVersion();
}

QCoro::Task<> LibCore::startCoreWithContent(QString content, QString ruleSetProxy)
{
    IpcWorker *w = m_link.worker();
    // If this object is destroyed while the core reloads, m_state is gone with it and the refresh
    // is skipped.
    QPointer<LibCore> self(this);
    co_await w->startCoreWithContent(std::move(content), std::move(ruleSetProxy));
    if (self)
        m_state.refreshAfterReload();
}

QCoro::Task<QString> LibCore::checkConfig(QString content)
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->checkConfig(std::move(content));
}

QCoro::Task<QString> LibCore::convert(QString content)
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->convertRpc(std::move(content));
}

QCoro::Task<ConvertedProfile> LibCore::convertProfile(QString content, bool homeFiles)
{
    IpcWorker *w = m_link.worker();
    // The core's message is copied out of the handler and the translated Error is thrown after it;
    // exceptions other than JsonRpcException pass through unchanged.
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
    IpcWorker *w = m_link.worker();
    co_await w->setMode(std::move(mode));
}

QCoro::Task<> LibCore::selectProxy(QString group, QString member)
{
    IpcWorker *w = m_link.worker();
    QPointer<LibCore> self(this);
    // group and member are copied, not moved, because recordSelection needs them once the core has
    // accepted the selection.
    co_await w->selectProxy(group, member);
    if (self)
        m_state.recordSelection(group, member);
}

QCoro::Task<qint64> LibCore::testDelay(QString tag, QString url)
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->testDelay(std::move(tag), std::move(url));
}

QCoro::Task<IpcWorker::DelayResult> LibCore::testDelayWithReason(QString tag, QString url)
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->testDelayWithReason(std::move(tag), std::move(url));
}

QCoro::Task<DelayMap> LibCore::testGroupDelay(QString group, QString url)
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->testGroupDelay(std::move(group), std::move(url));
}

QCoro::Task<QList<ConnectionInfo>> LibCore::queryConnections()
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->queryConnections();
}

QCoro::Task<qint64> LibCore::closeConnection(std::optional<qint64> id)
{
    IpcWorker *w = m_link.worker();
    co_return co_await w->closeConnection(id);
}

QCoro::Task<> LibCore::stopCore()
{
    IpcWorker *w = m_link.worker();
    // The state is marked before the request is sent, so it stays marked even when the stop call
    // throws.
    m_state.markStopping();
    co_await w->stopCore();
}

// ----- exclusive operations -----

QCoro::Task<> LibCore::restart()
{
    co_await m_operations.run<void>([this]() { return m_supervisor.restart(); });
}

QCoro::Task<bool> LibCore::elevateService()
{
    co_return co_await m_operations.run<bool>([this]() { return m_supervisor.elevate(); });
}

QCoro::Task<> LibCore::uninstallServiceAndRestart()
{
    co_await m_operations.run<void>([this]() { return m_supervisor.uninstallAndRestart(); });
}

QCoro::Task<> LibCore::dispose()
{
    QPointer<LibCore> self(this);
    // Closing first makes onLinkLost ignore a link drop caused by stopping the core, so disposal
    // never starts a recovery.
    m_link.close();
    try {
        co_await stopCore();
    } catch (const std::exception &) {
        // the service keeps running for the next start; nothing to do about a refused stop
    }
    // The stop may resume after this object was destroyed; disconnecting is then skipped.
    if (!self)
        co_return;
    co_await m_link.disconnect();
}

} // namespace norvane
