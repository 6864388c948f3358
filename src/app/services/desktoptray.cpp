/*
 * Lets the app drive a tray icon that a host process draws, over two method channels that share
 * one name. Calls to the host (icon, tool tip, menu, pop-up) go out on m_calls, and events from
 * the host come in on m_events, whose handler dispatches them to the registered listeners. Menu
 * entries take ids from a file-level counter. setContextMenu stores the menu before sending it, so
 * a click's id is looked up in the stored copy and handed to listeners as a full entry. Unknown
 * event names, and click ids not found in the stored menu, are answered with success and reach no
 * listener.
 */
#include "services/desktoptray.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace norvane {

namespace {
// Starts at 1 and only grows, so entries built by make get ids apart from the default 0 of a plain
// TrayMenuItem.
int g_nextItemId = 1;
}

QString name(TrayMenuItemType type)
{
    switch (type) {
    case TrayMenuItemType::normal: return QStringLiteral("normal");
    case TrayMenuItemType::separator: return QStringLiteral("separator");
    case TrayMenuItemType::checkbox: return QStringLiteral("checkbox");
    case TrayMenuItemType::radio: return QStringLiteral("radio");
    }
    // Reached only by a value outside the four enumerators, for example one cast from an int; such
    // an entry is described as "normal".
    return QStringLiteral("normal");
}

TrayMenuItem TrayMenuItem::make(TrayMenuItemType type, QString label, std::optional<QString> key,
                                std::optional<bool> checked)
{
    TrayMenuItem item;
    // Post-increment: the first entry made gets 1, the next 2, and separators use up ids too.
    item.id = g_nextItemId++;
    item.type = type;
    item.label = std::move(label);
    item.key = std::move(key);
    item.checked = checked;
    return item;
}

TrayMenuItem TrayMenuItem::separator()
{
    // Empty label, no key and no checked state, yet it still takes a fresh id from the counter.
    return make(TrayMenuItemType::separator, QString());
}

QVariantMap TrayMenuItem::toJson() const
{
    QVariantMap map{
        {QStringLiteral("id"), id},
        {QStringLiteral("type"), name(type)},
        {QStringLiteral("label"), label},
        {QStringLiteral("disabled"), disabled},
    };
    // An unset optional leaves the field out entirely, so a plain entry sends no "checked", while
    // an unchecked checkbox sends false.
    if (checked)
        map.insert(QStringLiteral("checked"), *checked);
    return map;
}

QVariantMap TrayMenu::toJson() const
{
    QVariantList list;
    list.reserve(items.size());
    for (const TrayMenuItem &item : items)
        list.append(item.toJson());
    // Items keep menu order: entries with ids 4 and 5 become {"items": [{"id": 4, ...}, {"id": 5,
    // ...}]}.
    return {{QStringLiteral("items"), list}};
}

// The pointer aims into items, so it is valid only while that list is unchanged and the menu is
// not replaced.
const TrayMenuItem *TrayMenu::find(int id) const
{
    for (const TrayMenuItem &item : items) {
        if (item.id == id)
            return &item;
    }
    return nullptr;
}

DesktopTray::DesktopTray(ChannelMessenger &toHost, ChannelMessenger &fromHost, QObject *parent)
    : QObject(parent)
    , m_calls(QString::fromLatin1(channelName), toHost)
    , m_events(QString::fromLatin1(channelName), fromHost)
{
    // The coroutine only wraps the synchronous handleMethodCall into the Task the channel expects;
    // it returns without suspending.
    m_events.setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<MethodResult> {
        co_return handleMethodCall(method, arguments);
    });
}

DesktopTray::~DesktopTray() = default;

ChannelMessenger &DesktopTray::eventMessenger()
{
    // Built on the first call and reused after that, with the application instance that exists
    // then as its parent.
    static ChannelMessenger *messenger = new ChannelMessenger(QCoreApplication::instance());
    return *messenger;
}

QCoro::Task<> DesktopTray::setIcon()
{
    // A missing resource throws IoError before anything is sent to the host.
    QFile file(QString::fromLatin1(iconResource));
    if (!file.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("Cannot read the tray icon %1").arg(file.fileName()));
    const QByteArray png = file.readAll();
    // Where the same picture is installed; the host draws the bytes and ignores the path.
    const QString path = QDir(QCoreApplication::applicationDirPath())
                             .filePath(QStringLiteral("../share/icons/hicolor/64x64/apps/norvane.png"));
    co_await setIcon(png, QDir::cleanPath(path));
}

QCoro::Task<> DesktopTray::setIcon(QByteArray png, QString iconPath)
{
    const QVariantMap arguments{
        {QStringLiteral("iconPath"), iconPath},
        {QStringLiteral("base64Icon"), QString::fromLatin1(png.toBase64())},
    };
    co_await m_calls.invokeMethod(QStringLiteral("setIcon"), arguments);
}

QCoro::Task<> DesktopTray::setToolTip(QString toolTip)
{
    co_await m_calls.invokeMethod(QStringLiteral("setToolTip"), QVariantMap{{QStringLiteral("toolTip"), toolTip}});
}

QCoro::Task<> DesktopTray::setContextMenu(TrayMenu menu)
{
    // Serialised before the move on the next line empties menu. m_menu is replaced before the host
    // answers, so later clicks resolve against this menu even if the send fails.
    const QVariantMap arguments{{QStringLiteral("menu"), menu.toJson()}};
    m_menu = std::move(menu);
    co_await m_calls.invokeMethod(QStringLiteral("setContextMenu"), arguments);
}

QCoro::Task<> DesktopTray::popUpContextMenu()
{
    co_await m_calls.invokeMethod(QStringLiteral("popUpContextMenu"), QVariant());
}

void DesktopTray::addListener(DesktopTrayListener *listener)
{
    // Null is ignored. The same pointer added twice is called twice per event, and
    // removeListener's removeAll drops every copy.
    if (listener)
        m_listeners.append(listener);
}

void DesktopTray::removeListener(DesktopTrayListener *listener)
{
    m_listeners.removeAll(listener);
}

MethodResult DesktopTray::handleMethodCall(const QString &method, const QVariant &arguments)
{
    // Copies: a listener may add or remove listeners, or a rebuild replace the menu, while it runs.
    const QList<DesktopTrayListener *> listeners = m_listeners;
    if (method == QLatin1String("onTrayIconMouseDown")) {
        for (DesktopTrayListener *l : listeners)
            l->onTrayIconMouseDown();
    } else if (method == QLatin1String("onTrayIconMouseUp")) {
        for (DesktopTrayListener *l : listeners)
            l->onTrayIconMouseUp();
    } else if (method == QLatin1String("onTrayIconRightMouseDown")) {
        for (DesktopTrayListener *l : listeners)
            l->onTrayIconRightMouseDown();
    } else if (method == QLatin1String("onTrayIconRightMouseUp")) {
        for (DesktopTrayListener *l : listeners)
            l->onTrayIconRightMouseUp();
    } else if (method == QLatin1String("onTrayMenuItemClick")) {
        // A non-map argument or a missing "id" yields an invalid QVariant whose toInt fails:
        // {"id": 3} gives 3, while {"id": "x"} leaves isInt false and calls nobody.
        const QVariant id = arguments.toMap().value(QStringLiteral("id"));
        bool isInt = false;
        const int value = id.toInt(&isInt);
        if (m_menu && isInt) {
            if (const TrayMenuItem *found = m_menu->find(value)) {
                // found points into m_menu, and the copy keeps the listeners' argument valid if
                // one of them replaces the menu.
                const TrayMenuItem item = *found;
                for (DesktopTrayListener *l : listeners)
                    l->onTrayMenuItemClick(item);
            }
        }
    }
    // Every event, handled or not, gets success, so the host never receives an error reply on this
    // channel.
    return MethodResult::success();
}

} // namespace norvane
