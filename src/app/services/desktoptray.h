#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

#include "channels/methodchannel.h"

// The app's side of the tray: it sends the icon and the menu to the host over the channel
// "desktop_tray" and turns the host's events (presses on the icon, clicks on menu entries) into
// listener calls.
//
// The channel runs both ways: the app calls the host's methods ("setIcon", "setContextMenu", ...)
// and the host calls the app's ("onTrayIconMouseDown", "onTrayMenuItemClick", ...). A messenger
// routes a channel to one handler, so each direction has its own messenger: calls to the host go
// through the process's messenger, events to the app through eventMessenger().
namespace norvane {

// A radio entry is checkable like a checkbox, but drawn as one of a set of exclusive choices.
enum class TrayMenuItemType { normal, separator, checkbox, radio };

// "normal", "separator", "checkbox" or "radio": the name the menu description carries.
[[nodiscard]] QString name(TrayMenuItemType type);

// One entry of the tray menu. Every entry made takes the next id of one process-wide counter, so a
// click always names exactly one entry of one menu, even across rebuilds.
class TrayMenuItem
{
public:
    int id = 0;
    TrayMenuItemType type = TrayMenuItemType::normal;
    QString label;
    std::optional<QString> key; // the app's own action key; never sent to the host
    bool disabled = false;
    std::optional<bool> checked;

    [[nodiscard]] static TrayMenuItem make(TrayMenuItemType type, QString label,
                                           std::optional<QString> key = std::nullopt,
                                           std::optional<bool> checked = std::nullopt);
    [[nodiscard]] static TrayMenuItem separator();

    // {"id", "type", "label", "disabled"} and "checked" when it is set.
    [[nodiscard]] QVariantMap toJson() const;
};

class TrayMenu
{
public:
    QList<TrayMenuItem> items;

    // {"items": [...]}.
    [[nodiscard]] QVariantMap toJson() const;
    // The first entry with this id, or none.
    [[nodiscard]] const TrayMenuItem *find(int id) const;
};

// Receives the tray's events; every method does nothing unless overridden.
class DesktopTrayListener
{
public:
    virtual ~DesktopTrayListener() = default;
    virtual void onTrayIconMouseDown() {}
    virtual void onTrayIconMouseUp() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayIconRightMouseUp() {}
    virtual void onTrayMenuItemClick(const TrayMenuItem &item) { Q_UNUSED(item) }
};

class DesktopTray : public QObject
{
    Q_OBJECT
public:
    static constexpr auto channelName = "desktop_tray";
    // The app's icon, drawn by the host at tray size.
    static constexpr auto iconResource = ":/assets/logo_64.png";

    // `toHost` carries the app's calls, `fromHost` the host's events.
    DesktopTray(ChannelMessenger &toHost, ChannelMessenger &fromHost, QObject *parent = nullptr);
    ~DesktopTray() override;

    // The messenger that carries the host's tray events to the app.
    [[nodiscard]] static ChannelMessenger &eventMessenger();

    // Sends the app's icon as Base64 PNG. Fails with the host's error reply.
    QCoro::Task<> setIcon();
    QCoro::Task<> setIcon(QByteArray png, QString iconPath);
    // Remembers the menu (clicks are resolved against it), then sends it.
    QCoro::Task<> setContextMenu(TrayMenu menu);
    // Opens the menu under the icon.
    QCoro::Task<> popUpContextMenu();
    // The text shown when the pointer rests on the icon.
    QCoro::Task<> setToolTip(QString toolTip);

    // Listeners are called in the order they were added; they must outlive the tray or be removed.
    void addListener(DesktopTrayListener *listener);
    void removeListener(DesktopTrayListener *listener);

    // The menu most recently sent.
    [[nodiscard]] const std::optional<TrayMenu> &menu() const { return m_menu; }

    // Answers one event from the host (always with an empty result).
    MethodResult handleMethodCall(const QString &method, const QVariant &arguments);

private:
    MethodChannel m_calls;
    MethodChannel m_events;
    QList<DesktopTrayListener *> m_listeners;
    std::optional<TrayMenu> m_menu;
};

} // namespace norvane
