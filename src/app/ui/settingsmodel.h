#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/coreswitches.h"

class QQmlEngine;
class QJSEngine;

// What the Settings screen shows and changes: the core settings (through the core switches, which
// apply them to the running core a second later), the app's preferences (saved by the app state's
// auto-save), launch at login (through the host), the theme and the language. Every change takes
// effect at once; the screen has no save button.
namespace norvane {

class Effect;
class MessageBar;

class SettingsModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Core.
    Q_PROPERTY(bool portEnabled READ portEnabled NOTIFY changed)
    Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY changed)
    Q_PROPERTY(bool allowLan READ allowLan NOTIFY changed)
    Q_PROPERTY(bool hasMixedPort READ hasMixedPort NOTIFY changed)
    Q_PROPERTY(int mixedPort READ mixedPort NOTIFY changed)
    Q_PROPERTY(bool ipv6 READ ipv6 NOTIFY changed)
    Q_PROPERTY(QString tunStack READ tunStack NOTIFY changed)
    Q_PROPERTY(bool externalController READ externalController NOTIFY changed)
    Q_PROPERTY(QString externalControllerAddr READ externalControllerAddr NOTIFY changed)
    Q_PROPERTY(QString logLevel READ logLevel NOTIFY changed)
    // General.
    Q_PROPERTY(bool autoStart READ autoStart NOTIFY changed)
    Q_PROPERTY(QString subUA READ subUA NOTIFY changed)
    Q_PROPERTY(bool subUaIsDefault READ subUaIsDefault NOTIFY changed)
    Q_PROPERTY(QString delayTestUrl READ delayTestUrl NOTIFY changed)
    Q_PROPERTY(QString ruleSetProxy READ ruleSetProxy NOTIFY changed)
    Q_PROPERTY(bool autoCheckUpdate READ autoCheckUpdate NOTIFY changed)
    // Appearance.
    Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
    Q_PROPERTY(QString language READ language NOTIFY changed)
    // The current values' labels in the current language.
    Q_PROPERTY(QString tunStackLabelText READ tunStackLabelText NOTIFY changed)
    Q_PROPERTY(QString logLevelLabelText READ logLevelLabelText NOTIFY changed)
    Q_PROPERTY(QString themeModeLabelText READ themeModeLabelText NOTIFY changed)
    Q_PROPERTY(QString languageLabelText READ languageLabelText NOTIFY changed)
    // The user-agent picker.
    Q_PROPERTY(QString defaultUserAgent READ defaultUserAgent CONSTANT)
    Q_PROPERTY(QStringList userAgentPresets READ userAgentPresets CONSTANT)
public:
    explicit SettingsModel(QObject *parent);
    ~SettingsModel() override;

    // The model of the screen models given to the engine (ScreenModels).
    static SettingsModel *create(QQmlEngine *engine, QJSEngine *);

    // The services it shows and edits (the app's, or a test's); until they are set, and after they
    // are gone, it shows defaults and its edits go nowhere.
    void bind(AppState *app, CoreConfig *config, CoreSwitches *switches);
    // Where a failure to change launch at login is posted; none: it is only logged.
    void useMessageBar(MessageBar *messages) { m_messages = messages; }

    [[nodiscard]] bool portEnabled() const;
    [[nodiscard]] bool systemProxy() const;
    [[nodiscard]] bool allowLan() const;
    [[nodiscard]] bool hasMixedPort() const;
    [[nodiscard]] int mixedPort() const;
    [[nodiscard]] bool ipv6() const;
    [[nodiscard]] QString tunStack() const;
    [[nodiscard]] bool externalController() const;
    [[nodiscard]] QString externalControllerAddr() const;
    [[nodiscard]] QString logLevel() const;
    [[nodiscard]] bool autoStart() const;
    [[nodiscard]] QString subUA() const;
    [[nodiscard]] bool subUaIsDefault() const;
    [[nodiscard]] QString delayTestUrl() const;
    [[nodiscard]] QString ruleSetProxy() const;
    [[nodiscard]] bool autoCheckUpdate() const;
    [[nodiscard]] QString themeMode() const;
    [[nodiscard]] QString language() const;
    [[nodiscard]] QString defaultUserAgent() const;
    [[nodiscard]] QStringList userAgentPresets() const;

    [[nodiscard]] QString tunStackLabelText() const { return tunStackLabel(tunStack()); }
    [[nodiscard]] QString logLevelLabelText() const { return logLevelLabel(logLevel()); }
    [[nodiscard]] QString themeModeLabelText() const { return themeModeLabel(themeMode()); }
    [[nodiscard]] QString languageLabelText() const { return localeLabel(language()); }

    // Labels of the choice tiles.
    Q_INVOKABLE QString themeModeLabel(const QString &mode) const;
    Q_INVOKABLE QString localeLabel(const QString &locale) const;
    Q_INVOKABLE QString logLevelLabel(const QString &level) const;
    Q_INVOKABLE QString tunStackLabel(const QString &stack) const;

    // The port editor's check: "" when the text is a port from 1 to 65535 (white space around it
    // and a sign allowed), else the message to show under the field.
    Q_INVOKABLE QString validatePort(const QString &text) const;
    [[nodiscard]] static std::optional<int> parsePort(const QString &text);

    Q_INVOKABLE void setPortEnabled(bool on);
    Q_INVOKABLE void setAllowLan(bool on);
    // A text the port editor accepted.
    Q_INVOKABLE void setMixedPort(const QString &text);
    Q_INVOKABLE void setIpv6(bool on);
    Q_INVOKABLE void setTunStack(const QString &stack);
    Q_INVOKABLE void setExternalController(bool on);
    // Ignored when empty.
    Q_INVOKABLE void setExternalControllerAddr(const QString &addr);
    Q_INVOKABLE void setLogLevel(const QString &level);
    // Asks the host; the switch follows only when that worked. A failure is logged and, while
    // `screen` is on show, reported in a message bar.
    Q_INVOKABLE void setAutoStart(bool on, QObject *screen = nullptr);
    QCoro::Task<> changeAutoStart(bool on, QPointer<QObject> screen);
    // The user-agent picker's confirmed text: trimmed; empty changes nothing; the built-in user
    // agent is stored as "" (meaning "use the built-in one").
    Q_INVOKABLE void setSubUA(const QString &text);
    // Ignored when empty; stored as typed.
    Q_INVOKABLE void setDelayTestUrl(const QString &url);
    // Stored as typed; empty clears it.
    Q_INVOKABLE void setRuleSetProxy(const QString &proxy);
    Q_INVOKABLE void setAutoCheckUpdate(bool on);
    Q_INVOKABLE void setThemeMode(const QString &mode);
    // "system" follows the device's language; "zh" or "en" fixes it.
    Q_INVOKABLE void setLanguage(const QString &language);

    // How launch at login is changed (the entry's call on the host's "launch_at_startup" channel);
    // not set: it fails.
    std::function<QCoro::Task<>(bool)> setAutoStartFn;

Q_SIGNALS:
    void changed();

private:
    [[nodiscard]] const SingboxConfig &config() const;
    [[nodiscard]] AppState &app() const;
    [[nodiscard]] CoreConfig &coreConfig() const;
    void update(const CoreSwitches::Update &u);

    QPointer<AppState> m_app;
    QPointer<CoreConfig> m_config;
    QPointer<CoreSwitches> m_switches;
    QPointer<MessageBar> m_messages;
    // What is shown while nothing is bound.
    std::unique_ptr<CoreConfig> m_unboundConfig;
    std::unique_ptr<AppState> m_unboundApp;
    QPointer<Effect> m_effect;
};

} // namespace norvane
