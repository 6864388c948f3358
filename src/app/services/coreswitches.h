#pragma once

#include <chrono>
#include <optional>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "domain/enums.h"
#include "services/tunelevationexception.h"
#include "util/observable.h"

// Every change of the core settings the user asks for, and how it reaches the running core: the
// settings screen's edits (re-activated once, a second after the last edit), the outbound mode
// (sent to the running core), and the system-proxy and TUN switches (TUN asks for elevation first
// when the privileged core is not installed).
namespace norvane {

class AppState;
class CoreConfig;
class CoreReload;
class LibCore;

class CoreSwitches : public QObject
{
    Q_OBJECT
public:
    struct Timings
    {
        std::chrono::milliseconds reloadDebounce{1000};
    };

    // The persistent settings the settings screen edits; an absent member is left as it is.
    struct Update
    {
        std::optional<int> mixedPort;
        std::optional<bool> allowLan;
        std::optional<Mode> mode;
        std::optional<LogLevel> logLevel;
        std::optional<bool> ipv6;
        std::optional<bool> externalController;
        std::optional<QString> externalControllerAddr;
        std::optional<bool> portEnabled;
        std::optional<bool> systemProxy;
    };

    // From the start it schedules a reload for every edit of the core settings and every change of
    // the TUN stack (both are part of the merged configuration); internal updates schedule none.
    CoreSwitches(LibCore &core, AppState &app, CoreConfig &config, CoreReload &reload, QObject *parent = nullptr);
    ~CoreSwitches() override;

    // Changes persistent settings; the selected profile is re-activated a second later.
    void updateCoreConfig(const Update &update);

    // Switches the outbound mode on the running core; ignored while the core does not run.
    QCoro::Task<> changeModeStr(QString modeName);
    QCoro::Task<> changeMode(Mode mode);

    // System proxy on (and TUN off) or off, then re-activates the profile. Gives its result.
    QCoro::Task<bool> toggleSystemProxy(bool on);
    QCoro::Task<bool> enableSystemProxy();
    QCoro::Task<bool> disableSystemProxy();

    // TUN on or off. Enabling throws TunElevationException when the privileged core could not be
    // installed or started.
    QCoro::Task<> toggleTun(bool on);
    QCoro::Task<> enableTun();
    QCoro::Task<> disableTun();

    [[nodiscard]] bool reloadPending() const { return m_reloadTimer.isActive(); }

    Timings timings;

private:
    [[nodiscard]] bool tunOn() const;
    void scheduleReload();
    void fireReload();
    void applyTunConfig(bool on);
    QCoro::Task<> syncModeToCore(Mode mode);

    LibCore &m_core;
    AppState &m_app;
    CoreConfig &m_config;
    CoreReload &m_reload;
    QTimer m_reloadTimer;
};

} // namespace norvane
