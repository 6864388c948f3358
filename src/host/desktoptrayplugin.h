#pragma once

#include <functional>
#include <memory>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVariant>

#include "channels/methodchannel.h"

class QMenu;

// The host's side of the tray channel "desktop_tray": the app's icon in the desktop's system tray
// (a QSystemTrayIcon: StatusNotifier on current desktops, the XEmbed tray elsewhere) and the menu
// the app describes, built as a QMenu.
//
// Methods the app calls: "setIcon" (Base64 image), "setToolTip", "setContextMenu" (the menu
// description), "popUpContextMenu" and "destroy". Events sent to the app: "onTrayIconMouseDown",
// "onTrayIconMouseUp", "onTrayIconRightMouseDown", "onTrayIconRightMouseUp" and
// "onTrayMenuItemClick" with the entry's id, at any depth of submenus.
//
// Desktop trays report clicks, not separate presses and releases: a left click is sent as a left
// press and release (the app shows its window on the press), a right click as a right press and
// release (the app opens the menu). The menu is also attached to the icon, so that trays that open
// menus themselves (StatusNotifier hosts) show it on a right click; asking to open a menu that is
// already open does nothing.
namespace norvane {

class DesktopTrayPlugin : public QObject
{
    Q_OBJECT
public:
    static constexpr auto channelName = "desktop_tray";
    // The icon is drawn at 18 by 18 device-independent pixels, in its own colours.
    static constexpr int iconSize = 18;

    // Calls from the app arrive through `calls`; events go to the app through `events`.
    DesktopTrayPlugin(ChannelMessenger &calls, ChannelMessenger &events, QObject *parent = nullptr);
    ~DesktopTrayPlugin() override;

    // Handles the app's calls for as long as this object lives.
    void serve();

    // Answers one call of the app.
    [[nodiscard]] MethodResult handle(const QString &method, const QVariant &arguments);

    // What is on screen; none before the first "setIcon" / "setContextMenu" and after "destroy".
    [[nodiscard]] QSystemTrayIcon *trayIcon() const { return m_trayIcon.get(); }
    [[nodiscard]] QMenu *trayMenu() const { return m_trayMenu.get(); }

    // Builds a menu from its description; `onClick` gets the id of a chosen entry at any depth.
    // Entries: "id" (integer, 0 when missing), "type" ("separator", "checkbox", "submenu", anything
    // else a plain entry), "label", "disabled", "checked" (true on, false off, missing: mixed) and
    // "submenu" (a nested description).
    [[nodiscard]] static std::unique_ptr<QMenu> buildMenu(const QVariantMap &description,
                                                          const std::function<void(int)> &onClick);

    // How a checkbox entry without a bool "checked" shows: neither on nor off.
    static constexpr auto mixedStateProperty = "norvaneMixedState";
    // The id an entry reports.
    static constexpr auto idProperty = "norvaneId";

    // How the desktop's click reaches the app (see above); the tray calls it, tests too.
    void onActivated(QSystemTrayIcon::ActivationReason reason);

private:
    MethodResult setIcon(const QVariant &arguments);
    MethodResult setContextMenu(const QVariant &arguments);
    void popUp();
    void destroyIcon();
    void sendEvent(const QString &method, const QVariant &arguments = {});

    MethodChannel m_calls;
    MethodChannel m_events;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    std::unique_ptr<QMenu> m_trayMenu;
};

} // namespace norvane
