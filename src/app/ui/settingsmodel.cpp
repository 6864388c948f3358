/*
 * Backs the Settings screen. Getters read the bound CoreConfig and AppState, or private unbound
 * defaults while nothing is bound. Core options are set by sending CoreSwitches::Update records,
 * while app preferences are written straight into the app state's observables. bind() replaces an
 * Effect that reads every observable the properties depend on, so a change to any of them emits
 * the single changed() signal, and QML then re-reads all properties. Launch at login goes through
 * setAutoStartFn as a coroutine, and autoStart is updated only when that call succeeds.
 */
#include "ui/settingsmodel.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "channels/methodchannel.h"
#include "domain/enums.h"
#include "i18n/localesettings.h"
#include "i18n/tr.h"
#include "services/defaults.h"
#include "ui/messagebar.h"
#include "ui/screenmodels.h"
#include "util/errors.h"
#include "util/logfilewriter.h"
#include "util/observable.h"

namespace norvane {

// The unbound app state takes the unbound config by reference; the config is declared first among
// the members, so it is constructed first.
SettingsModel::SettingsModel(QObject *parent)
    : QObject(parent)
    , m_unboundConfig(std::make_unique<CoreConfig>())
    , m_unboundApp(std::make_unique<AppState>(*m_unboundConfig))
{
    // Labels are texts of the current language.
    connect(&LocaleSettings::instance(), &LocaleSettings::localeChanged, this, &SettingsModel::changed);
    // Binding to nothing creates the effect here, so even an unbound model reacts to changes in
    // its defaults.
    bind(nullptr, nullptr, nullptr);
}

const SingboxConfig &SettingsModel::config() const
{
    // Getters read with peek(); the reads that decide when changed() fires are made by the effect
    // in bind().
    return coreConfig().coreConfig.peek();
}

CoreConfig &SettingsModel::coreConfig() const
{
    // m_config is a QPointer, so a bound config that is destroyed falls back to the unbound one.
    return m_config ? *m_config : *m_unboundConfig;
}

AppState &SettingsModel::app() const
{
    return m_app ? *m_app : *m_unboundApp;
}

void SettingsModel::update(const CoreSwitches::Update &u)
{
    // With no switches bound, core edits are dropped.
    if (m_switches)
        m_switches->updateCoreConfig(u);
}

SettingsModel::~SettingsModel()
{
    if (m_effect)
        m_effect->dispose();
}

SettingsModel *SettingsModel::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::settings);
}

void SettingsModel::bind(AppState *app, CoreConfig *config, CoreSwitches *switches)
{
    m_app = app;
    m_config = config;
    m_switches = switches;
    // The previous effect is disposed before a new one is made, so rebinding leaves only one
    // effect emitting changed().
    if (m_effect)
        m_effect->dispose();
    // Shared: the effect runs a copy of its function each time.
    auto first = std::make_shared<bool>(true);
    // The effect runs its function once on creation to learn what it reads; the shared flag keeps
    // that first run silent, and bind() emits once itself afterwards.
    m_effect = new Effect(
        [this, first]() {
            // Going through app() and coreConfig() inside the effect means the unbound defaults
            // are the ones tracked while nothing is bound.
            AppState &a = this->app();
            CoreConfig &c = coreConfig();
            (void)c.coreConfig.get();
            (void)c.themeMode.get();
            (void)a.delayTestUrl.get();
            (void)a.ruleSetProxy.get();
            (void)a.subUA.get();
            (void)a.autoStart.get();
            (void)a.autoCheckUpdate.get();
            (void)a.tunStack.get();
            (void)a.appLocale.get();
            (void)a.localeVersion.get();
            // Example: bind() emits once on its own; a later setThemeMode("dark") reruns the
            // effect, and because the flag is now false, changed() fires.
            if (!*first)
                Q_EMIT changed();
            *first = false;
        },
        this);
    // Emitted on every bind(), so the screen re-reads every property against the new services.
    Q_EMIT changed();
}

bool SettingsModel::portEnabled() const
{
    return config().portEnabled.value_or(false);
}

bool SettingsModel::systemProxy() const
{
    return config().systemProxy.value_or(false);
}

bool SettingsModel::allowLan() const
{
    return config().allowLan.value_or(false);
}

bool SettingsModel::hasMixedPort() const
{
    return config().mixedPort.has_value();
}

int SettingsModel::mixedPort() const
{
    // An unset port reads 0; hasMixedPort tells that apart from a real port, and parsePort never
    // accepts 0.
    return config().mixedPort.value_or(0);
}

bool SettingsModel::ipv6() const
{
    return config().ipv6.value_or(false);
}

QString SettingsModel::tunStack() const
{
    return name(app().tunStack.peek());
}

bool SettingsModel::externalController() const
{
    return config().externalController.value_or(false);
}

QString SettingsModel::externalControllerAddr() const
{
    // A config without an address shows the default address from SingboxConfig.
    return config().externalControllerAddr.value_or(SingboxConfig::defaultControllerAddr);
}

QString SettingsModel::logLevel() const
{
    return name(config().logLevel.value_or(LogLevel::info));
}

bool SettingsModel::autoStart() const
{
    return app().autoStart.peek();
}

QString SettingsModel::subUA() const
{
    return app().subUA.peek();
}

bool SettingsModel::subUaIsDefault() const
{
    const QString ua = app().subUA.peek();
    // An empty stored agent means the built-in one, matching how setSubUA stores it.
    return ua.isEmpty() || ua == Defaults::userAgent();
}

QString SettingsModel::delayTestUrl() const
{
    return app().delayTestUrl.peek();
}

QString SettingsModel::ruleSetProxy() const
{
    return app().ruleSetProxy.peek();
}

bool SettingsModel::autoCheckUpdate() const
{
    return app().autoCheckUpdate.peek();
}

QString SettingsModel::themeMode() const
{
    return name(coreConfig().resolvedThemeMode());
}

QString SettingsModel::language() const
{
    // With no stored locale, the value is "system", which is also the value setLanguage takes to
    // follow the device.
    return app().appLocale.peek().value_or(QStringLiteral("system"));
}

QString SettingsModel::defaultUserAgent() const
{
    return Defaults::userAgent();
}

QStringList SettingsModel::userAgentPresets() const
{
    return {QStringLiteral("ClashforWindows/0.20.39"), QStringLiteral("clash-verge/v2.5.8"),
            QStringLiteral("clash-meta"), QStringLiteral("sing-box/1.14.3")};
}

QString SettingsModel::themeModeLabel(const QString &mode) const
{
    if (mode == QLatin1String("light"))
        return norvane::tr("settings.themeLight");
    if (mode == QLatin1String("dark"))
        return norvane::tr("settings.themeDark");
    // Any other value, including "system" or an unknown string, gets the system label.
    return norvane::tr("settings.themeSystem");
}

QString SettingsModel::localeLabel(const QString &locale) const
{
    if (locale == QLatin1String("zh"))
        return QStringLiteral("中文");
    if (locale == QLatin1String("en"))
        return QStringLiteral("English");
    return norvane::tr("settings.languageSystem");
}

QString SettingsModel::logLevelLabel(const QString &level) const
{
    if (level == QLatin1String("debug"))
        return norvane::tr("settings.logDebug");
    if (level == QLatin1String("warning"))
        return norvane::tr("settings.logWarning");
    if (level == QLatin1String("error"))
        return norvane::tr("settings.logError");
    // Any other value, including "info" or an unknown string, gets the info label.
    return norvane::tr("settings.logInfo");
}

QString SettingsModel::tunStackLabel(const QString &stack) const
{
    if (stack == QLatin1String("gvisor"))
        return norvane::tr("settings.tunStackGvisor");
    if (stack == QLatin1String("system"))
        return norvane::tr("settings.tunStackSystem");
    // Any other value falls back to the mixed label.
    return norvane::tr("settings.tunStackMixed");
}

std::optional<int> SettingsModel::parsePort(const QString &text)
{
    QString t = text.trimmed();
    // Only one leading '+' is removed, so "++80" still fails to parse.
    if (t.startsWith(QLatin1Char('+')))
        t.remove(0, 1);
    bool ok = false;
    // Decimal only; QString::toLongLong with base 10 also refuses inner white space and letters.
    const qlonglong value = t.toLongLong(&ok, 10);
    // Example: " +8080 " becomes "8080", which gives 8080; "0", "65536" and "80a" all give
    // nullopt.
    if (!ok || value < 1 || value > 65535)
        return std::nullopt;
    return int(value);
}

QString SettingsModel::validatePort(const QString &text) const
{
    return parsePort(text) ? QString() : norvane::tr("settings.portValidationError");
}

void SettingsModel::setPortEnabled(bool on)
{
    CoreSwitches::Update u;
    u.portEnabled = on;
    update(u);
}

void SettingsModel::setAllowLan(bool on)
{
    CoreSwitches::Update u;
    u.allowLan = on;
    update(u);
}

void SettingsModel::setMixedPort(const QString &text)
{
    const std::optional<int> port = parsePort(text);
    // A text that does not parse is ignored; it does not clear the port.
    if (!port)
        return;
    CoreSwitches::Update u;
    u.mixedPort = *port;
    update(u);
}

void SettingsModel::setIpv6(bool on)
{
    CoreSwitches::Update u;
    u.ipv6 = on;
    update(u);
}

void SettingsModel::setTunStack(const QString &stack)
{
    // An unknown name is ignored. The tun stack is an app preference, so it is set directly rather
    // than through the core switches.
    if (const auto s = tunStackFromName(stack))
        app().tunStack.set(*s);
}

void SettingsModel::setExternalController(bool on)
{
    CoreSwitches::Update u;
    u.externalController = on;
    update(u);
}

void SettingsModel::setExternalControllerAddr(const QString &addr)
{
    if (addr.isEmpty())
        return;
    CoreSwitches::Update u;
    u.externalControllerAddr = addr;
    update(u);
}

void SettingsModel::setLogLevel(const QString &level)
{
    const auto l = logLevelFromName(level);
    if (!l)
        return;
    CoreSwitches::Update u;
    u.logLevel = *l;
    update(u);
}

void SettingsModel::setAutoStart(bool on, QObject *screen)
{
    // The task is not awaited: the coroutine runs on its own and reports back through changed()
    // and the message bar.
    [[maybe_unused]] auto t = changeAutoStart(on, QPointer<QObject>(screen));
}

QCoro::Task<> SettingsModel::changeAutoStart(bool on, QPointer<QObject> screen)
{
    // Recorded before the first suspension, to tell a call that gave no screen apart from one
    // whose screen was destroyed while waiting.
    const bool hadScreen = !screen.isNull();
    QString failure;
    try {
        // A missing host function is raised as an error so that it follows the same logging and
        // message path as a failed call.
        if (!setAutoStartFn)
            throw StateError(QStringLiteral("launch at login cannot be changed here"));
        co_await setAutoStartFn(on);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure.isEmpty()) {
        app().autoStart.set(on);
        co_return;
    }
    appLog(QStringLiteral("settings"),
           QStringLiteral("setAutoStart(") + (on ? QStringLiteral("true") : QStringLiteral("false"))
               + QStringLiteral(") failed: ") + failure,
           LogLevel::warning);
    // The switch springs back: it shows autoStart, which did not change.
    Q_EMIT changed();
    // Example: a call with no screen posts the message; a call whose screen closed while waiting
    // leaves the QPointer null, so the failure is only logged.
    if ((!hadScreen || screen) && m_messages)
        m_messages->replace(failure);
}

void SettingsModel::setSubUA(const QString &text)
{
    const QString ua = text.trimmed();
    if (ua.isEmpty())
        return;
    // Example: entering the built-in agent stores "", so the stored value keeps meaning whatever
    // the built-in agent is.
    app().subUA.set(ua == Defaults::userAgent() ? QString() : ua);
}

void SettingsModel::setDelayTestUrl(const QString &url)
{
    if (!url.isEmpty())
        app().delayTestUrl.set(url);
}

void SettingsModel::setRuleSetProxy(const QString &proxy)
{
    app().ruleSetProxy.set(proxy);
}

void SettingsModel::setAutoCheckUpdate(bool on)
{
    app().autoCheckUpdate.set(on);
}

void SettingsModel::setThemeMode(const QString &mode)
{
    // An unknown mode name is ignored.
    if (const auto m = themeModeFromName(mode))
        coreConfig().themeMode.set(*m);
}

void SettingsModel::setLanguage(const QString &language)
{
    // Only "zh" and "en" fix the language; any other value, including "system", clears the stored
    // locale and follows the device.
    if (language == QLatin1String("zh") || language == QLatin1String("en")) {
        LocaleSettings::instance().setLocaleRaw(language);
        app().appLocale.set(language);
    } else {
        LocaleSettings::instance().useDeviceLocale();
        app().appLocale.set(std::nullopt);
    }
}

} // namespace norvane
