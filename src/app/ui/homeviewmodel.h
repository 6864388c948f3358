#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// What the Home screen shows and does, seen from QML as the singleton "Home": the core's traffic
// figures, state and outbound modes, the chosen proxy method (TUN or system proxy) with whether it is
// on, and the actions of the screen (mode, proxy method, the on/off button, the profile error).
//
// Every value is read from its owner (the core controller, the app state, the core settings) and
// followed from then on; nothing is kept here.
namespace norvane {

class AppStateBridge;

class AppState;
class ObservableBase;
class CoreConfig;
class CoreSwitches;
class Dialogs;
class LibCore;

class HomeViewModel : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Home)
    QML_SINGLETON
    // Traffic, all 0 while the core reported nothing. Speeds are bytes per second.
    Q_PROPERTY(double upSpeed READ upSpeed NOTIFY statsChanged)
    Q_PROPERTY(double downSpeed READ downSpeed NOTIFY statsChanged)
    Q_PROPERTY(double upTotal READ upTotal NOTIFY statsChanged)
    Q_PROPERTY(double downTotal READ downTotal NOTIFY statsChanged)
    Q_PROPERTY(double memory READ memory NOTIFY statsChanged)
    // Start of the core in milliseconds since the epoch; 0 when unknown.
    Q_PROPERTY(double startedAt READ startedAt NOTIFY statsChanged)
    Q_PROPERTY(double connections READ connections NOTIFY connectionsChanged)
    Q_PROPERTY(QString kernelState READ kernelState NOTIFY kernelStateChanged)
    Q_PROPERTY(bool running READ running NOTIFY kernelStateChanged)
    Q_PROPERTY(bool kernelReady READ kernelReady NOTIFY kernelReadyChanged)
    Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(QStringList availableModes READ availableModes NOTIFY availableModesChanged)
    // true: the on/off button drives TUN; false: the system proxy.
    Q_PROPERTY(bool tunIf READ tunIf WRITE setTunIf NOTIFY tunIfChanged)
    Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY hasProfileChanged)
    // Whether the chosen proxy method is on in the core settings.
    Q_PROPERTY(bool proxyOn READ proxyOn NOTIFY proxyOnChanged)
    // Whether the method not chosen is on: traffic flows, though not through the chosen method.
    Q_PROPERTY(bool otherMethodOn READ otherMethodOn NOTIFY proxyOnChanged)
    // What is in effect, in one line: the running profile, where the core listens and how traffic
    // reaches it ("My Sub · 127.0.0.1:7890 · System proxy").
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)
    Q_PROPERTY(QString profileError READ profileError NOTIFY profileErrorChanged)
public:
    explicit HomeViewModel(QObject *parent);

    // The model of the screen models given to the engine (ScreenModels).
    static HomeViewModel *create(QQmlEngine *engine, QJSEngine *);

    // Points the screen at its sources; a null one reads as empty and its actions do nothing.
    void bind(LibCore *core, AppState *app, CoreConfig *config, CoreSwitches *switches);
    // Where a failed action is shown; none: it is not shown.
    void useDialogs(Dialogs *dialogs);
    // The bridge whose start-up error the screen's banner clears.
    void useBridge(AppStateBridge *bridge) { m_bridge = bridge; }

    [[nodiscard]] bool otherMethodOn() const;
    [[nodiscard]] QString statusLine() const;

    [[nodiscard]] double upSpeed() const;
    [[nodiscard]] double downSpeed() const;
    [[nodiscard]] double upTotal() const;
    [[nodiscard]] double downTotal() const;
    [[nodiscard]] double memory() const;
    [[nodiscard]] double startedAt() const;
    [[nodiscard]] double connections() const;
    [[nodiscard]] QString kernelState() const;
    [[nodiscard]] bool running() const { return kernelState() == QLatin1String("running"); }
    [[nodiscard]] bool kernelReady() const;
    [[nodiscard]] QString mode() const;
    [[nodiscard]] QStringList availableModes() const;
    [[nodiscard]] bool tunIf() const;
    void setTunIf(bool tun);
    [[nodiscard]] bool hasProfile() const;
    [[nodiscard]] bool proxyOn() const;
    [[nodiscard]] QString profileError() const;

    // Switches the core's outbound mode ("rule", "global", "direct"); other names change nothing.
    Q_INVOKABLE void changeMode(const QString &mode);
    // The on/off button: turns the chosen proxy method the other way. A failure is shown as an
    // error dialog, unless `page` has left the screen by then.
    Q_INVOKABLE void toggle(QObject *page);
    // Shows a pending profile error once: opens the error dialog and clears the error at once.
    Q_INVOKABLE void showProfileError();
    Q_INVOKABLE void clearInitError();

Q_SIGNALS:
    void statusLineChanged();
    void statsChanged();
    void connectionsChanged();
    void kernelStateChanged();
    void kernelReadyChanged();
    void modeChanged();
    void availableModesChanged();
    void tunIfChanged();
    void hasProfileChanged();
    void proxyOnChanged();
    void profileErrorChanged();

private:
    void follow(ObservableBase *source, void (HomeViewModel::*signal)());
    void emitAll();

    QPointer<LibCore> m_core;
    QPointer<Dialogs> m_dialogs;
    QPointer<AppState> m_app;
    QPointer<AppStateBridge> m_bridge;
    QPointer<CoreConfig> m_config;
    QPointer<CoreSwitches> m_switches;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace norvane
