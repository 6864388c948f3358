#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

#include "services/desktoptray.h"
#include "util/observable.h"

// What the tray menu holds and what its entries do. The menu is "Show Window", then (once start-up
// has finished) the proxy switch, labelled by the chosen proxy method, and the outbound modes the
// core offers, then "Exit". It is rebuilt whenever something it shows changes: start-up finishing,
// the proxy method, the core settings, the modes, the current mode or the language.
//
// A left press on the icon shows the window, a right press opens the menu.
namespace norvane {

class AppState;
class CoreConfig;
class LibCore;
class UserPrompts;

class TrayMenuService : public QObject
{
    Q_OBJECT
public:
    TrayMenuService(LibCore &core, AppState &app, CoreConfig &config, DesktopTray &tray, QObject *parent = nullptr);
    ~TrayMenuService() override;

    // Sends the icon, listens to the tray and registers the two effects that keep the menu current.
    // Fails when the host refuses the icon.
    QCoro::Task<> initTray();

    // Whether the switch of the chosen proxy method is on: the TUN record's flag when TUN is the
    // method, else the system-proxy flag.
    [[nodiscard]] bool proxyEnabled() const;

    // The icon's tooltip: the app's name, whether the chosen proxy method is on, and the mode.
    [[nodiscard]] QString toolTip(bool proxyEnabled, const QString &currentMode) const;
    // The tray icon as PNG: the app's icon, with a green dot at its lower right while the proxy is
    // on, so the state shows without opening the menu.
    [[nodiscard]] static QByteArray iconPng(bool proxyEnabled);
    // The menu for these values and the current start-up flag, proxy method and language.
    [[nodiscard]] TrayMenu buildMenu(bool proxyEnabled, const QStringList &modes, const QString &currentMode) const;
    // Builds the menu and sends it.
    QCoro::Task<> rebuildMenu(bool proxyEnabled, QStringList modes, QString currentMode);
    // The same from the current values.
    QCoro::Task<> rebuildFromCurrent();

    // What the entries do, by the entry's key; the tray listener calls it.
    QCoro::Task<> handleClick(TrayMenuItem item);

    // The window and the dialogs the menu's entries use; none: those entries do nothing visible.
    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }
    // What the switch and the mode entries do (the core switches', set by whoever makes this
    // object): turns the chosen proxy method on or off, failing with the reason; switches the mode.
    std::function<QCoro::Task<>(bool tun, bool on)> toggleProxy;
    std::function<void(const QString &mode)> changeMode;
    // Seams for tests and the host. Each has a working default.
    std::function<void()> showWindow;
    // Quits through the host's quit path.
    std::function<void()> quitApp;
    std::function<QCoro::Task<>(QString message)> showError;
    std::function<QCoro::Task<>()> disposeCore;
    std::function<QCoro::Task<>()> closeLog;

private:
    class Handler;

    QCoro::Task<> rebuildLogged(bool proxyEnabled, QStringList modes, QString currentMode);
    QCoro::Task<> exitApp();

    LibCore &m_core;
    AppState &m_app;
    CoreConfig &m_config;
    DesktopTray &m_tray;
    UserPrompts *m_prompts = nullptr; // outlives this object
    std::unique_ptr<Handler> m_handler;
    QPointer<Effect> m_effectA;
    QPointer<Effect> m_effectB;
    // What the host shows now, so that only changes are sent.
    std::optional<bool> m_iconOn;
    QString m_toolTip;
};

} // namespace norvane
