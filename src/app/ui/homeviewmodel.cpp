/*
 * Every value is read on demand through QPointers to the core, the app state, the core settings
 * and the switches. bind() drops the previous connections, ties each observable's `changed` to the
 * property signals that depend on it, and then emits all of them so QML rereads everything.
 * Actions start immediately invoked coroutines that take QPointers as parameters, so a source that
 * goes away during an await is caught afterwards.
 */
#include "ui/homeviewmodel.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "core/libcore.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/coreswitches.h"
#include "ui/appstatebridge.h"
#include "ui/dialogs.h"
#include "ui/screenmodels.h"
#include "util/displaytext.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

HomeViewModel::HomeViewModel(QObject *parent)
    : QObject(parent)
{
}

HomeViewModel *HomeViewModel::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::home);
}

void HomeViewModel::follow(ObservableBase *source, void (HomeViewModel::*signal)())
{
    // Kept so that the next bind() can cut this connection.
    m_connections << connect(source, &ObservableBase::changed, this, signal);
}

void HomeViewModel::bind(LibCore *core, AppState *app, CoreConfig *config, CoreSwitches *switches)
{
    // Old sources must no longer raise this model's signals after a rebind.
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_core = core;
    m_app = app;
    m_config = config;
    m_switches = switches;

    if (core) {
        follow(&core->stats, &HomeViewModel::statsChanged);
        follow(&core->connections, &HomeViewModel::connectionsChanged);
        follow(&core->kernelState, &HomeViewModel::kernelStateChanged);
        follow(&core->kernelReady, &HomeViewModel::kernelReadyChanged);
        follow(&core->mode, &HomeViewModel::modeChanged);
        follow(&core->availableModes, &HomeViewModel::availableModesChanged);
    }
    if (app) {
        follow(&app->tunIf, &HomeViewModel::tunIfChanged);
        // proxyOn() picks its setting by tunIf, so a change of method can change proxyOn without
        // any change to the settings.
        follow(&app->tunIf, &HomeViewModel::proxyOnChanged);
        follow(&app->selectedFile, &HomeViewModel::hasProfileChanged);
        follow(&app->profileError, &HomeViewModel::profileErrorChanged);
    }
    if (config)
        follow(&config->coreConfig, &HomeViewModel::proxyOnChanged);
    // The status line reads the profile list and selection, the core settings and the core state.
    if (app) {
        follow(&app->profiles, &HomeViewModel::statusLineChanged);
        follow(&app->selectedFile, &HomeViewModel::statusLineChanged);
        follow(&app->tunIf, &HomeViewModel::statusLineChanged);
    }
    if (config)
        follow(&config->coreConfig, &HomeViewModel::statusLineChanged);
    if (core)
        follow(&core->kernelState, &HomeViewModel::statusLineChanged);
    // A source that goes away (a test's) reads as empty from then on.
    for (QObject *source : std::initializer_list<QObject *>{core, app, config, switches}) {
        if (source)
            m_connections << connect(source, &QObject::destroyed, this, &HomeViewModel::emitAll, Qt::QueuedConnection);
    }
    // Also covers a bind() with all nulls: QML rereads the empty values.
    emitAll();
}

void HomeViewModel::emitAll()
{
    Q_EMIT statsChanged();
    Q_EMIT connectionsChanged();
    Q_EMIT kernelStateChanged();
    Q_EMIT kernelReadyChanged();
    Q_EMIT modeChanged();
    Q_EMIT availableModesChanged();
    Q_EMIT tunIfChanged();
    Q_EMIT hasProfileChanged();
    Q_EMIT proxyOnChanged();
    Q_EMIT profileErrorChanged();
    Q_EMIT statusLineChanged();
}

double HomeViewModel::upSpeed() const
{
    // stats stays empty until the core reports, and each figure reads 0 until then.
    return m_core && m_core->stats.peek() ? static_cast<double>(m_core->stats.peek()->upSpeed) : 0;
}

double HomeViewModel::downSpeed() const
{
    return m_core && m_core->stats.peek() ? static_cast<double>(m_core->stats.peek()->downSpeed) : 0;
}

double HomeViewModel::upTotal() const
{
    return m_core && m_core->stats.peek() ? static_cast<double>(m_core->stats.peek()->up) : 0;
}

double HomeViewModel::downTotal() const
{
    return m_core && m_core->stats.peek() ? static_cast<double>(m_core->stats.peek()->down) : 0;
}

double HomeViewModel::memory() const
{
    return m_core && m_core->stats.peek() ? static_cast<double>(m_core->stats.peek()->memory) : 0;
}

double HomeViewModel::startedAt() const
{
    return m_core && m_core->stats.peek() ? static_cast<double>(m_core->stats.peek()->startedAt) : 0;
}

double HomeViewModel::connections() const
{
    return m_core ? static_cast<double>(m_core->connections.peek()) : 0;
}

QString HomeViewModel::kernelState() const
{
    // Matches CoreStatus' fallback state, so both read the same before the core exists.
    return m_core ? m_core->kernelState.peek() : QStringLiteral("created");
}

bool HomeViewModel::kernelReady() const
{
    return m_core && m_core->kernelReady.peek();
}

QString HomeViewModel::mode() const
{
    return m_core ? m_core->mode.peek() : QStringLiteral("rule");
}

QStringList HomeViewModel::availableModes() const
{
    return m_core ? m_core->availableModes.peek() : QStringList();
}

bool HomeViewModel::tunIf() const
{
    // An unset choice reads false, so the button then drives the system proxy.
    return m_app && m_app->tunIf.peek().value_or(false);
}

void HomeViewModel::setTunIf(bool tun)
{
    // Only picks what the button drives; neither method is turned on or off here.
    if (m_app)
        m_app->tunIf.set(tun);
}

bool HomeViewModel::hasProfile() const
{
    return m_app && m_app->selectedFile.peek().has_value();
}

bool HomeViewModel::proxyOn() const
{
    if (!m_config)
        return false;
    const SingboxConfig &config = m_config->coreConfig.peek();
    // For example, with tunIf true this reads the TUN setting, and otherMethodOn() reads
    // systemProxy instead; the two always look at opposite settings.
    return tunIf() ? config.tunOn() : config.systemProxy.value_or(false);
}

bool HomeViewModel::otherMethodOn() const
{
    if (!m_config)
        return false;
    const SingboxConfig &config = m_config->coreConfig.peek();
    return tunIf() ? config.systemProxy.value_or(false) : config.tunOn();
}

QString HomeViewModel::statusLine() const
{
    if (!m_app || !m_config || !m_core)
        return {};
    QStringList parts;
    const std::optional<QString> selected = m_app->selectedFile.peek();
    QString profile;
    if (selected) {
        // There is no break, so if two profiles share the file the last one gives the name.
        for (const Profile &p : m_app->profiles.peek()) {
            if (p.file == *selected)
                profile = shownText(p.name);
        }
    }
    // This covers both no selection and a selected file missing from the list; either way the line
    // shows only the no-profile text.
    if (profile.isEmpty())
        return norvane::tr("home.statusNoProfile");
    parts << profile;
    // A stopped core gives just "profile · stopped": no address and no method.
    if (m_core->kernelState.peek() != QLatin1String("running")) {
        parts << norvane::tr("home.statusCoreStopped");
        return parts.join(QStringLiteral(" · "));
    }
    const SingboxConfig &config = m_config->coreConfig.peek();
    // The mixed port runs while the proxy service or the system proxy asks for it; it listens on
    // every address when the LAN may use it, else on loopback only.
    if (config.portEnabled.value_or(false) || config.systemProxy.value_or(false)) {
        const QString address = config.allowLan.value_or(false) ? QStringLiteral("0.0.0.0")
                                                                : QStringLiteral("127.0.0.1");
        parts << address + QLatin1Char(':') + QString::number(config.effectiveMixedPort());
    }
    // Exactly one method word is added, in the order TUN, system proxy, port only, off.
    if (config.tunOn())
        parts << norvane::tr("home.statusTun");
    else if (config.systemProxy.value_or(false))
        parts << norvane::tr("home.statusSystemProxy");
    else if (config.portEnabled.value_or(false))
        parts << norvane::tr("home.statusPortOnly");
    else
        parts << norvane::tr("home.statusProxyOff");
    return parts.join(QStringLiteral(" · "));
}

QString HomeViewModel::profileError() const
{
    return m_app ? m_app->profileError.peek().value_or(QString()) : QString();
}

void HomeViewModel::changeMode(const QString &mode)
{
    // Arguments are passed as coroutine parameters, which are copied into the frame, rather than
    // captured, since the lambda object is gone once this statement ends. The returned task is
    // dropped and runs on its own.
    [](QPointer<CoreSwitches> switches, QString mode) -> QCoro::Task<> {
        if (!switches)
            co_return;
        try {
            // Failures of the switch itself are posted as the profile error by the switch.
            co_await switches->changeModeStr(mode);
        } catch (const std::exception &e) {
            // Only failures that reach this point are logged; the screen shows nothing for them.
            appLog(QStringLiteral("modes"), QStringLiteral("changeMode failed: ") + errorText(e), LogLevel::warning);
        }
    }(m_switches, mode);
}

void HomeViewModel::toggle(QObject *page)
{
    // Without a profile or a ready core, the button does nothing.
    if (!hasProfile() || !kernelReady())
        return;
    // Haptic ticks have no counterpart on the desktop, so the switch starts at once.
    [](QPointer<CoreSwitches> switches, QPointer<Dialogs> dialogs, QPointer<QObject> page, bool tun,
       bool on) -> QCoro::Task<> {
        std::optional<QString> failure;
        try {
            if (!switches)
                throw StateError(QStringLiteral("Not initialized"));
            // `tun` and `on` were taken at the click, so the switch goes the way the button showed
            // even if the settings change meanwhile.
            if (tun)
                co_await switches->toggleTun(!on);
            else
                co_await switches->toggleSystemProxy(!on);
        } catch (const std::exception &e) {
            failure = switchFailureText(e);
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        // Success shows nothing: the button follows the core settings. A screen that has gone
        // meanwhile has nobody to tell.
        if (!failure || !page || !dialogs)
            co_return;
        const QString text = *failure;
        // A failure whose text contains VPN_DENIED is replaced by the translated permission
        // message.
        co_await dialogs->showErrorDialog(
            text.contains(QLatin1String("VPN_DENIED")) ? norvane::tr("home.vpnPermissionDenied") : text);
    }(m_switches, m_dialogs, page, tunIf(), proxyOn());
}

void HomeViewModel::showProfileError()
{
    if (!m_app)
        return;
    const std::optional<QString> message = m_app->profileError.peek();
    if (!message)
        return;
    // Cleared at once, not when the dialog closes, so that it is shown exactly once.
    if (m_dialogs) {
        // Not awaited: the dialog stays open on its own while the error is cleared below.
        [[maybe_unused]] auto shown = m_dialogs->showErrorDialog(*message);
    }
    // Clearing raises profileErrorChanged through the connection made in bind(), so the banner
    // hides.
    m_app->profileError.set(std::nullopt);
}

void HomeViewModel::clearInitError()
{
    // Without a bridge, the banner's close does nothing.
    if (m_bridge)
        m_bridge->setInitError(std::nullopt);
}

void HomeViewModel::useDialogs(Dialogs *dialogs)
{
    // Only later actions see the new dialogs; a toggle already in progress keeps the ones it was
    // started with.
    m_dialogs = dialogs;
}

} // namespace norvane
