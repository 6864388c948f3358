#pragma once

#include <functional>
#include <memory>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/coretimings.h"

// Keeps a core service running and linked. It owns the platform's service manager, finds a service
// that is already listening or starts one (falling back to the unprivileged copy), and restarts,
// elevates or uninstalls it; when the link is lost it brings it back, restarting the service if it
// is gone. After a service was (re)started it runs the process-ready hook, through which the app
// brings its configuration back. Each step expects the caller to hold the operation lock.
namespace norvane {

class CoreLink;
class CoreRuntimeState;
class ServiceManager;

class CoreSupervisor : public QObject
{
    Q_OBJECT
public:
    // Makes the service manager for a home directory.
    using ServiceManagerFactory = std::function<std::unique_ptr<ServiceManager>(const QString &homePath)>;
    using ProcessReadyHook = std::function<QCoro::Task<>()>;

    // homePath: empty for the app's home. factory: empty for the platform's service manager.
    // timings, link and state outlive the supervisor.
    CoreSupervisor(QString homePath, ServiceManagerFactory factory, const CoreTimings &timings, CoreLink &link,
                   CoreRuntimeState &state, QObject *parent = nullptr);
    ~CoreSupervisor() override;

    [[nodiscard]] ServiceManager *serviceManager() const { return m_serviceManager.get(); }
    void setProcessReadyHook(ProcessReadyHook hook) { m_processReady = std::move(hook); }

    // Connects to a service that already listens, or starts one; then reads the core's state and
    // opens the log file. Throws StateError("Failed to connect to service process").
    QCoro::Task<> bringUp();
    // After a lost link: connects again, or replaces a service that is gone or does not answer.
    // Failures are logged; the next heartbeat tries again.
    QCoro::Task<> recover();
    // Stops the core and replaces its service; throws when the new one does not come up or the
    // process-ready hook fails.
    QCoro::Task<> restart();
    // Installs the privileged service (the user is asked). False when that was refused: the
    // disconnected worker stays bound and the heartbeat restores the link. True: a fresh unconnected
    // worker waits for the caller's restart.
    QCoro::Task<bool> elevate();
    // Removes the privileged service and runs the unprivileged copy.
    QCoro::Task<> uninstallAndRestart();

private:
    QCoro::Task<bool> startAndConnect();
    QCoro::Task<bool> startAndConnectWithFallback();
    // Asks the core to stop its configuration; a refusal or a lost link changes nothing.
    QCoro::Task<> stopCoreQuietly();
    QCoro::Task<> runProcessReady();
    [[nodiscard]] QString defaultIpcPath() const;

    QString m_homePath;
    ServiceManagerFactory m_factory;
    const CoreTimings &m_timings;
    CoreLink &m_link;
    CoreRuntimeState &m_state;
    std::unique_ptr<ServiceManager> m_serviceManager;
    ProcessReadyHook m_processReady;
};

} // namespace norvane
