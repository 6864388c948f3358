/*
 * Turns the user's setting changes into core activations. Edits from CoreConfig and changes of the
 * TUN stack restart one single-shot timer, so a burst of them ends in one save and one
 * asyncProfile call. A mode change goes straight to the running core and reaches the stored config
 * only after the core accepted it. The system-proxy and TUN switches rewrite the config through
 * updateConfig and then activate the profile themselves. Enabling TUN first makes sure the
 * privileged service is ready, letting running activations settle before the elevation prompt.
 */
#include "services/coreswitches.h"

#include "core/libcore.h"
#include "core/servicemanager.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

// Boolean text for log lines, in the same words argText uses beside "null".
QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Formats an optional setting for a log line: a present value through `format`, an absent one as
// "null", so an unset port logs "port=null".
template <typename T, typename F> QString argText(const std::optional<T> &v, F &&format)
{
    return v ? format(*v) : QStringLiteral("null");
}

// What the user is told when the elevated core could not be installed.
QString elevationFailureText(ServiceManager::ElevationFailure failure)
{
    // Cancelled, NotAuthorized and NoPrompt each get their own message; None and Failed fall
    // through to the generic failure text below.
    switch (failure) {
    case ServiceManager::ElevationFailure::Cancelled: return norvane::tr("core.elevationCancelled");
    case ServiceManager::ElevationFailure::NotAuthorized: return norvane::tr("core.elevationNotAuthorized");
    case ServiceManager::ElevationFailure::NoPrompt: return norvane::tr("core.elevationNoPkexec");
    case ServiceManager::ElevationFailure::None:
    case ServiceManager::ElevationFailure::Failed: break;
    }
    return norvane::tr("core.elevationFailed");
}

} // namespace

CoreSwitches::CoreSwitches(LibCore &core, AppState &app, CoreConfig &config, CoreReload &reload, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_app(app)
    , m_config(config)
    , m_reload(reload)
{
    // Single shot, and start() on an active timer restarts it, so only the last change of a burst
    // fires.
    m_reloadTimer.setSingleShot(true);
    connect(&m_reloadTimer, &QTimer::timeout, this, &CoreSwitches::fireReload);
    connect(&m_config, &CoreConfig::edited, this, &CoreSwitches::scheduleReload);
    connect(&m_app.tunStack, &ObservableBase::changed, this, &CoreSwitches::scheduleReload);
}

CoreSwitches::~CoreSwitches() = default;

bool CoreSwitches::tunOn() const
{
    // Reads the stored core settings, not the state of the running core.
    return m_config.coreConfig.peek().tunOn();
}

void CoreSwitches::scheduleReload()
{
    const std::optional<QString> selection = m_app.selectedFile.peek();
    // Without a selected profile there is nothing to re-activate, so no timer starts.
    if (!selection)
        return;
    appLog(QStringLiteral("tun"),
           QStringLiteral("_scheduleReload: scheduled (file=") + *selection + QStringLiteral(", tun=")
               + boolText(tunOn()) + QStringLiteral(", state=") + m_core.kernelState.peek() + QLatin1Char(')'),
           LogLevel::info);
    // With the default 1000 ms debounce, edits at 0 ms and 600 ms fire once, at 1600 ms.
    m_reloadTimer.start(timings.reloadDebounce);
}

void CoreSwitches::fireReload()
{
    // Saved first, so the files hold the settings the activation is about to use.
    m_config.saveToDisk();
    appLog(QStringLiteral("tun"),
           QStringLiteral("_scheduleReload: firing asyncProfile (tun=") + boolText(tunOn()) + QLatin1Char(')'),
           LogLevel::info);
    // Not awaited: a failure reaches the user through profileError, which asyncProfile sets.
    auto activation = m_reload.asyncProfile();
}

void CoreSwitches::updateCoreConfig(const Update &u)
{
    auto num = [](int v) { return QString::number(v); };
    auto text = [](const QString &v) { return v; };
    auto boolean = [](bool v) { return boolText(v); };
    appLog(QStringLiteral("core_config"),
           QStringLiteral("updateCoreConfig: port=") + argText(u.mixedPort, num) + QStringLiteral(" allowLan=")
               + argText(u.allowLan, boolean) + QStringLiteral(" mode=")
               + argText(u.mode, [](Mode m) { return name(m); }) + QStringLiteral(" logLevel=")
               + argText(u.logLevel, [](LogLevel l) { return name(l); }) + QStringLiteral(" ipv6=")
               + argText(u.ipv6, boolean) + QStringLiteral(" api=") + argText(u.externalController, boolean)
               + QStringLiteral(" apiAddr=") + argText(u.externalControllerAddr, text) + QStringLiteral(" portEnabled=")
               + argText(u.portEnabled, boolean) + QStringLiteral(" systemProxy=") + argText(u.systemProxy, boolean),
           LogLevel::info);

    // Only the members the caller set are copied; an absent one stays absent, so copyWith keeps
    // that setting.
    SingboxConfig::Changes ch;
    ch.mixedPort = u.mixedPort;
    ch.allowLan = u.allowLan;
    ch.mode = u.mode;
    ch.logLevel = u.logLevel;
    ch.ipv6 = u.ipv6;
    ch.externalController = u.externalController;
    ch.externalControllerAddr = u.externalControllerAddr;
    ch.portEnabled = u.portEnabled;
    ch.systemProxy = u.systemProxy;
    CoreConfig &config = m_config;
    // An edit, not the internal update: the re-activation is scheduled for it.
    config.edit(config.coreConfig.peek().copyWith(ch));
    // A new log level applies to the app's log file at once, not only after the re-activation.
    if (u.logLevel) {
        if (auto *log = LogFileWriter::instance())
            log->setLogLevel(*u.logLevel);
    }
    // Saved now; fireReload saves again when the timer fires.
    config.saveToDisk();
}

QCoro::Task<> CoreSwitches::changeModeStr(QString modeName)
{
    const std::optional<Mode> mode = modeFromName(modeName);
    // An unknown mode name is ignored without a message.
    if (!mode)
        co_return;
    co_await changeMode(*mode);
}

QCoro::Task<> CoreSwitches::changeMode(Mode mode)
{
    // Outside "running" nothing changes, neither the stored config nor the shown mode.
    if (m_core.kernelState.peek() != QLatin1String("running"))
        co_return;
    co_await syncModeToCore(mode);
}

QCoro::Task<> CoreSwitches::syncModeToCore(Mode mode)
{
    // The failure is kept and handled after the try block, so callers never see an exception: it
    // is logged and shown in profileError.
    std::exception_ptr failure;
    try {
        co_await m_core.setMode(singboxName(mode));
        // Config and shown mode change only after setMode returned; when it throws, both keep
        // their old values.
        m_config.updateConfig([mode](const SingboxConfig &c) {
            SingboxConfig::Changes ch;
            ch.mode = mode;
            return c.copyWith(ch);
        });
        m_core.mode.set(name(mode));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString error = errorText(failure);
        appLog(QStringLiteral("core_config"), QStringLiteral("setMode failed: ") + error, LogLevel::error);
        m_app.profileError.set(norvane::tr("core.modeSwitchFailed", {{"error", userErrorText(failure)}}));
    }
}

QCoro::Task<bool> CoreSwitches::toggleSystemProxy(bool on)
{
    // Gives the result of the activation that follows the switch.
    co_return on ? co_await enableSystemProxy() : co_await disableSystemProxy();
}

QCoro::Task<bool> CoreSwitches::enableSystemProxy()
{
    m_config.updateConfig([](const SingboxConfig &c) {
        SingboxConfig::Changes ch;
        ch.systemProxy = true;
        // System proxy and TUN exclude each other: the proxy on turns TUN off.
        ch.tun = TunConfig{false};
        return c.copyWith(ch);
    });
    co_return co_await m_reload.asyncProfile();
}

QCoro::Task<bool> CoreSwitches::disableSystemProxy()
{
    // Turning the proxy off leaves TUN as it is.
    m_config.updateConfig([](const SingboxConfig &c) {
        SingboxConfig::Changes ch;
        ch.systemProxy = false;
        return c.copyWith(ch);
    });
    co_return co_await m_reload.asyncProfile();
}

void CoreSwitches::applyTunConfig(bool on)
{
    m_config.updateConfig([on](const SingboxConfig &c) {
        SingboxConfig::Changes ch;
        ch.tun = TunConfig{on};
        // TUN on turns the proxy off; TUN off leaves the proxy setting unchanged.
        if (on)
            ch.systemProxy = false;
        return c.copyWith(ch);
    });
}

QCoro::Task<> CoreSwitches::toggleTun(bool on)
{
    if (on)
        co_await enableTun();
    else
        co_await disableTun();
}

QCoro::Task<> CoreSwitches::disableTun()
{
    applyTunConfig(false);
    const QString state = m_core.kernelState.peek();
    // In any other state only the stored setting changes; no activation is started.
    if (state == QLatin1String("starting") || state == QLatin1String("running"))
        auto activation = m_reload.asyncProfile();
    co_return;
}

QCoro::Task<> CoreSwitches::enableTun()
{
    LibCore &lib = m_core;
    // Without a service manager TUN is switched on directly, with no elevation step.
    if (ServiceManager *manager = lib.serviceManager()) {
        // Nothing to ask the administrator for: the core could not make the device anyway.
        if (!manager->tunDeviceAvailable())
            throw TunElevationException(norvane::tr("core.noTunDevice"));
        // A ready service skips elevation and goes straight to applying TUN below.
        if (!co_await manager->isReady()) {
            // Elevation takes the link to the core down while the prompt is shown: an activation
            // still waiting for the core's answer (the system proxy switched on a moment ago) would
            // fail and be rolled back.
            co_await m_reload.settled();
            const bool elevated = co_await lib.elevateService();
            if (!elevated) {
                // The message comes from the manager's last elevation failure, or is the generic
                // one when no manager is left.
                const ServiceManager *after = lib.serviceManager();
                throw TunElevationException(elevationFailureText(after ? after->lastElevationFailure()
                                                                       : ServiceManager::ElevationFailure::Failed));
            }
            // The restart ends in the start-up's process-ready callback, which sets the switches from
            // the stored proxy method and activates the profile.
            std::optional<QString> stateFailure;
            try {
                co_await lib.restart();
            } catch (const StateError &e) {
                stateFailure = e.message();
            }
            // A StateError from the restart reaches the caller as a TunElevationException with the
            // same message; the TUN setting itself is not changed on this path.
            if (stateFailure)
                throw TunElevationException(*stateFailure);
            co_return;
        }
    }
    // The service was ready or absent: store TUN on (proxy off) and activate; the result is not
    // awaited.
    applyTunConfig(true);
    auto activation = m_reload.asyncProfile();
}

} // namespace norvane
