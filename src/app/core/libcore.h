#pragma once

#include <optional>

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "core/corelink.h"
#include "core/coreruntimestate.h"
#include "core/coresupervisor.h"
#include "core/coretimings.h"
#include "core/exclusiveoperations.h"
#include "core/ipcworker.h"

// The app's one handle on the core service. It puts together the link (CoreLink), the supervisor
// that keeps a service running behind it (CoreSupervisor), the operation lock (ExclusiveOperations)
// and the values the screens read (CoreRuntimeState), and offers the core's commands. The app makes
// one (App) and hands it to everything that reaches the core.
namespace norvane {

class ServiceManager;

class LibCore : public QObject
{
    Q_OBJECT
public:
    using Timings = CoreTimings;
    using ServiceManagerFactory = CoreSupervisor::ServiceManagerFactory;
    using ProcessReadyHook = CoreSupervisor::ProcessReadyHook;

    // What a LibCore is made with; the defaults are the app's.
    struct Settings
    {
        QString homePath;                            // empty: Constants::homeDir(), read by init
        ServiceManagerFactory serviceManagerFactory; // empty: the platform's service manager
        Timings timings;
    };

    explicit LibCore(Settings settings = {}, QObject *parent = nullptr);
    ~LibCore() override;

private:
    // The parts come first: the observable values below are references into the runtime state.
    Timings m_timings;
    ExclusiveOperations m_operations;
    CoreLink m_link;
    CoreRuntimeState m_state;
    CoreSupervisor m_supervisor;

public:
    // Observable values (CoreRuntimeState's).
    Observable<QString> &kernelState = m_state.kernelState;
    Observable<std::optional<CoreStats>> &stats = m_state.stats;
    Observable<qint64> &connections = m_state.connections;
    Observable<QList<ProxyGroup>> &proxyGroups = m_state.proxyGroups;
    Observable<QHash<QString, QString>> &selectedProxies = m_state.selectedProxies; // group tag -> member tag
    Observable<DelayMap> &proxyDelays = m_state.proxyDelays;                        // member tag -> delay in ms
    Observable<QString> &mode = m_state.mode;
    Observable<QStringList> &availableModes = m_state.availableModes;
    Observable<bool> &kernelReady = m_state.kernelReady;

    // Awaited after the service process was (re)started and connected: the app brings its
    // configuration back through it (the composition root sets it). Its failure is restart's failure.
    void setProcessReadyHook(ProcessReadyHook hook) { m_supervisor.setProcessReadyHook(std::move(hook)); }
    // The schedules of the link from the next use on.
    [[nodiscard]] const Timings &timings() const { return m_timings; }
    void setTimings(const Timings &timings) { m_timings = timings; }

    // Finds or starts the service and connects. Throws StateError("Failed to connect to service process").
    QCoro::Task<> init();
    // Completes at once when init bound a worker; throws the not-initialised error otherwise.
    QCoro::Task<> initCore();
    void startHeartbeat();
    QCoro::Task<> syncKernelState();

    // Commands, through whatever worker is bound at the moment of the call.
    QCoro::Task<QString> getVersion();
    QCoro::Task<> startCoreWithContent(QString content, QString ruleSetProxy);
    QCoro::Task<QString> checkConfig(QString content); // "" means valid
    QCoro::Task<QString> convert(QString content);
    // A profile converted for import, with what the conversion left out. A profile the core cannot
    // convert fails with the core's reason in a translated sentence (no internal names in it).
    QCoro::Task<ConvertedProfile> convertProfile(QString content, bool homeFiles = false);
    QCoro::Task<> setMode(QString mode);                      // the core's name: "Rule", "Global", "Direct"
    QCoro::Task<> selectProxy(QString group, QString member); // then records it in selectedProxies
    // url: what the test fetches (the Delay Test URL setting); empty: the core's own choice.
    QCoro::Task<qint64> testDelay(QString tag, QString url = {});
    // The same with the core's reason for a failed test.
    QCoro::Task<IpcWorker::DelayResult> testDelayWithReason(QString tag, QString url = {});
    QCoro::Task<DelayMap> testGroupDelay(QString group, QString url = {});
    void updateProxyDelay(const QString &tag, qint64 delay) { m_state.updateProxyDelay(tag, delay); }
    void updateProxyDelays(const DelayMap &delays) { m_state.updateProxyDelays(delays); }
    void clearStats() { m_state.clearStats(); }
    QCoro::Task<> stopCore();
    // The open connections, and closing one (or, with no id, all of them).
    QCoro::Task<QList<ConnectionInfo>> queryConnections();
    QCoro::Task<qint64> closeConnection(std::optional<qint64> id);

    // Exclusive operations.
    QCoro::Task<> restart();
    QCoro::Task<bool> elevateService();
    QCoro::Task<> uninstallServiceAndRestart();
    // For app exit: stops the configuration and disconnects; the service keeps running.
    QCoro::Task<> dispose();

    [[nodiscard]] ServiceManager *serviceManager() const { return m_supervisor.serviceManager(); }
    [[nodiscard]] bool isInitialized() const { return m_link.isUp(); }
    [[nodiscard]] bool isBusy() const { return m_operations.isBusy(); }
    [[nodiscard]] bool isDisposed() const { return m_link.isClosed(); }

Q_SIGNALS:
    // The core reported a connection opened or ended.
    void connectionOpened(qint64 id);
    void connectionClosed(qint64 id);
    // The core entered "running".
    void kernelRunning();

private:
    // A lost link is recovered under the operation lock, unless an operation already handles it.
    void onLinkLost();
    static void routeCoreLog(const LogEntry &entry);
};

} // namespace norvane
