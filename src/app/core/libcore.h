#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "core/coredecoders.h"
#include "core/ipcworker.h"
#include "domain/corestats.h"
#include "domain/proxygroup.h"
#include "util/async.h"
#include "util/observable.h"

// The single owner of the app's link to the core service. It finds or starts the service, keeps one
// IpcWorker connected, follows the core's state, watches the link with a heartbeat, reconnects or
// restarts, and publishes what the screens need as observable values. The app makes one (App) and
// hands it to everything that reaches the core.
namespace norvane {

class ServiceManager;

class LibCore : public QObject
{
    Q_OBJECT
public:
    // Durations of the link's schedules; tests shorten them.
    struct Timings
    {
        std::chrono::milliseconds heartbeatInterval{10000};
        std::chrono::milliseconds heartbeatProbeLimit{3000};
        std::chrono::milliseconds connectDeadline{10000};
        // A core that was just launched listens within milliseconds: the first retries come soon,
        // and the gaps double up to the cap.
        std::chrono::milliseconds backoffBase{5};
        std::chrono::milliseconds backoffCap{3000};
        std::chrono::milliseconds restartStopLimit{5000};
    };
    // Makes the service manager for a home directory (the platform's manager unless a test replaces it).
    using ServiceManagerFactory = std::function<std::unique_ptr<ServiceManager>(const QString &homePath)>;

    explicit LibCore(QObject *parent = nullptr);
    ~LibCore() override;

    // Observable values.
    Observable<QString> kernelState{QStringLiteral("created")};
    Observable<std::optional<CoreStats>> stats;
    Observable<qint64> connections{0};
    Observable<QList<ProxyGroup>> proxyGroups;
    Observable<QHash<QString, QString>> selectedProxies; // group tag -> member tag
    Observable<DelayMap> proxyDelays;                    // member tag -> delay in ms
    Observable<QString> mode{QStringLiteral("rule")};
    Observable<QStringList> availableModes{
        QStringList{QStringLiteral("rule"), QStringLiteral("global"), QStringLiteral("direct")}};
    Observable<bool> kernelReady{false};

    // Run after the service process was (re)started and connected (set by start-up).
    std::function<QCoro::Task<>()> onProcessReady;
    // Run each time the core enters "running" (set by profile reload).
    std::function<void()> onKernelRunning;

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
    void updateProxyDelay(const QString &tag, qint64 delay);
    void updateProxyDelays(const DelayMap &delays);
    void clearStats();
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

    [[nodiscard]] ServiceManager *serviceManager() const { return m_serviceManager.get(); }
    [[nodiscard]] bool isInitialized() const { return m_initialized; }
    [[nodiscard]] bool isBusy() const { return m_busy; }
    [[nodiscard]] bool isDisposed() const { return m_disposed; }

    // Injection points for tests; set before init.
    Timings timings;
    ServiceManagerFactory serviceManagerFactory;
    QString homePathOverride; // empty: Constants::homeDir()

    // Decoders of core results.
    static QString parseVersionJson(const json::value &v) { return norvane::parseVersionJson(v); }
    static CoreStats parseStatsJson(const json::value &v) { return norvane::parseStatsJson(v); }
    static std::pair<QList<ProxyGroup>, DelayMap> parseProxiesJson(const json::value &v)
    {
        return norvane::parseProxiesJson(v);
    }
    static DelayMap parseGroupDelayJson(const json::value &v) { return norvane::parseGroupDelayJson(v); }

Q_SIGNALS:
    // The core reported a connection opened or ended ("event.connEvent").
    void connectionOpened(qint64 id);
    void connectionClosed(qint64 id);

private:
    // The bound worker; throws the not-initialised error when there is none.
    IpcWorker *worker() const;
    [[nodiscard]] QString homePath() const;

    // Runs op after every earlier exclusive operation has ended, with the heartbeat stopped.
    template <typename T> QCoro::Task<T> exclusive(std::function<QCoro::Task<T>()> op);

    QCoro::Task<> initStep();
    QCoro::Task<bool> connectWithRetry(int maxAttempts);
    QCoro::Task<bool> startAndConnect();
    QCoro::Task<bool> startAndConnectWithFallback();
    QCoro::Task<> rebindIpcWorker(QString socketPath);
    IpcWorker *makeWorker(const QString &socketPath);
    QCoro::Task<> disconnectWorker();
    QCoro::Task<> restartStep();
    QCoro::Task<bool> elevateStep();
    QCoro::Task<> uninstallStep();
    QCoro::Task<> reconnectStep();
    // syncKernelState without its fallback: a failed state query throws.
    QCoro::Task<> applyQueriedState();
    QCoro::Task<> runProcessReady();

    static void routeCoreLog(const LogEntry &entry);
    void applyStateEvent(const QString &state);
    void applyStats(const CoreStats &decoded);
    void onKernelRunningEntered();
    QCoro::Task<> queryAndUpdate();
    QCoro::Task<> fetchAvailableModes();
    void clearRuntimeState();

    void startHeartbeatTimer();
    void cancelHeartbeat();
    QCoro::Task<> heartbeatProbe();
    void onIpcDisconnected();
    void attemptReconnect();

    std::unique_ptr<ServiceManager> m_serviceManager;
    QPointer<IpcWorker> m_worker;
    bool m_initialized = false;
    bool m_busy = false;
    bool m_disposed = false;
    // Set while an exclusive operation runs; completes when it ends.
    std::shared_ptr<Completion> m_exclusiveSlot;
    QTimer m_heartbeatTimer;
    bool m_probeInFlight = false;
    qint64 m_lastUp = 0;
    qint64 m_lastDown = 0;
    quint64 m_queryGeneration = 0;
    QString m_homePath;
};

} // namespace norvane
