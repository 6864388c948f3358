/*
 * Serves the tray channel: the app's calls arrive as method names with variant arguments, handle
 * passes each to a setter, and tray clicks and menu choices go back as events on a second channel
 * of the same name. The icon and the menu are owned here and made lazily, the icon by the first
 * valid setIcon and the menu by each setContextMenu, and whichever comes second is attached to the
 * other. Menu entries report their integer id through a callback that checks the plugin still
 * exists, so a menu that outlives it sends nothing. destroy removes both, after which a new icon
 * needs a new menu too.
 */
#include "desktoptrayplugin.h"

#include <QActionGroup>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

namespace norvane {

namespace {

// Only integer types count as an id; a double such as 3.0 or the string "3" gives id 0 in
// buildMenu.
bool isIntegral(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong: return true;
    default: return false;
    }
}

// QMenu has no third check state; a short dash where the check mark goes stands for "mixed".
QIcon mixedStateIcon()
{
    // A 16 by 16 transparent picture with a grey, round-capped stroke 2 pixels wide from x 4 to x
    // 12 across the middle row.
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x61, 0x61, 0x61), 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(4, 8), QPointF(12, 8));
    return QIcon(pixmap);
}

} // namespace

// Both channels carry the same name and differ only in the messenger, one receiving the app's
// calls and one sending events.
DesktopTrayPlugin::DesktopTrayPlugin(ChannelMessenger &calls, ChannelMessenger &events, QObject *parent)
    : QObject(parent)
    , m_calls(QString::fromLatin1(channelName), calls)
    , m_events(QString::fromLatin1(channelName), events)
{
}

DesktopTrayPlugin::~DesktopTrayPlugin()
{
    destroyIcon();
}

void DesktopTrayPlugin::serve()
{
    // The handler is a coroutine only to fit the channel's interface; every call is answered at
    // once by handle.
    m_calls.setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<MethodResult> {
        co_return handle(method, arguments);
    });
}

MethodResult DesktopTrayPlugin::handle(const QString &method, const QVariant &arguments)
{
    if (method == QLatin1String("setIcon"))
        return setIcon(arguments);
    // Reports success even when the arguments are not a map, the tool tip is not a string or no
    // icon exists yet; in those cases nothing changes and the text is not kept for later.
    if (method == QLatin1String("setToolTip")) {
        const QVariant tip = arguments.typeId() == QMetaType::QVariantMap
            ? arguments.toMap().value(QStringLiteral("toolTip"))
            : QVariant();
        if (tip.typeId() == QMetaType::QString && m_trayIcon)
            m_trayIcon->setToolTip(tip.toString());
        return MethodResult::success(true);
    }
    if (method == QLatin1String("setContextMenu"))
        return setContextMenu(arguments);
    if (method == QLatin1String("popUpContextMenu")) {
        popUp();
        return MethodResult::success(true);
    }
    if (method == QLatin1String("destroy")) {
        destroyIcon();
        return MethodResult::success(true);
    }
    // Unknown method names get the channel's "not implemented" answer rather than an error.
    return MethodResult::notImplemented();
}

MethodResult DesktopTrayPlugin::setIcon(const QVariant &arguments)
{
    const auto invalid = [] {
        return MethodResult::error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing or invalid base64Icon"));
    };
    if (arguments.typeId() != QMetaType::QVariantMap)
        return invalid();
    const QVariant text = arguments.toMap().value(QStringLiteral("base64Icon"));
    if (text.typeId() != QMetaType::QString)
        return invalid();
    // Characters outside the Base64 alphabet (line breaks, say) are skipped.
    const QByteArray bytes = QByteArray::fromBase64(text.toString().toLatin1());
    // An empty decode, undecodable bytes and a null image all give the same invalid-argument
    // error, and any current icon stays as it was.
    QImage image;
    if (bytes.isEmpty() || !image.loadFromData(bytes) || image.isNull())
        return invalid();

    QIcon icon;
    // Two pixmaps, 18 and 36 pixels for scales 1 and 2, let the icon offer a sharper picture on
    // high-density screens; the aspect is kept, so a 64 by 32 image becomes 18 by 9 and 36 by 18.
    for (const int scale : {1, 2}) {
        icon.addPixmap(QPixmap::fromImage(
            image.scaled(iconSize * scale, iconSize * scale, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    // The icon exists only from the first valid setIcon on; a menu sent earlier is attached now,
    // and later calls just change the picture.
    if (!m_trayIcon) {
        m_trayIcon = std::make_unique<QSystemTrayIcon>();
        connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, &DesktopTrayPlugin::onActivated);
        if (m_trayMenu)
            m_trayIcon->setContextMenu(m_trayMenu.get());
    }
    m_trayIcon->setIcon(icon);
    m_trayIcon->show();
    return MethodResult::success(true);
}

MethodResult DesktopTrayPlugin::setContextMenu(const QVariant &arguments)
{
    const QVariant menu = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap().value(QStringLiteral("menu"))
                                                                       : QVariant();
    if (menu.typeId() != QMetaType::QVariantMap)
        return MethodResult::error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing menu data"));

    // The click callback may outlive this plugin, since an old menu is only deleted later from the
    // event loop; the guarded pointer turns such late clicks into nothing.
    QPointer<DesktopTrayPlugin> self(this);
    std::unique_ptr<QMenu> built = buildMenu(menu.toMap(), [self](int id) {
        if (self)
            self->sendEvent(QStringLiteral("onTrayMenuItemClick"), QVariantMap{{QStringLiteral("id"), id}});
    });
    // The new menu is attached before the old one is released, so the icon never points to a menu
    // that is already gone.
    if (m_trayIcon)
        m_trayIcon->setContextMenu(built.get());
    // The old menu may be open, or be the sender of the click that led here: it goes from the loop.
    if (m_trayMenu)
        m_trayMenu.release()->deleteLater();
    m_trayMenu = std::move(built);
    return MethodResult::success(true);
}

std::unique_ptr<QMenu> DesktopTrayPlugin::buildMenu(const QVariantMap &description,
                                                    const std::function<void(int)> &onClick)
{
    auto menu = std::make_unique<QMenu>();
    // Radio entries of one menu are one exclusive choice (the outbound modes).
    QActionGroup *radios = nullptr;
    const QVariant items = description.value(QStringLiteral("items"));
    // A missing or non-list "items" gives an empty menu, not an error, and setContextMenu still
    // reports success.
    if (items.typeId() != QMetaType::QVariantList)
        return menu;
    const QVariantList list = items.toList();
    // A first pass checks every entry before any is added, so a list such as a map followed by the
    // number 5 leaves the menu without entries rather than half built.
    for (const QVariant &entry : list) {
        if (entry.typeId() != QMetaType::QVariantMap)
            return menu; // not a list of maps: the menu stays empty
    }

    for (const QVariant &entry : list) {
        const QVariantMap map = entry.toMap();
        const QVariant idValue = map.value(QStringLiteral("id"));
        const int id = isIntegral(idValue) ? idValue.toInt() : 0;
        const QVariant typeValue = map.value(QStringLiteral("type"));
        // A missing or non-string type makes a plain entry, as does any type name not handled
        // below.
        const QString type = typeValue.typeId() == QMetaType::QString ? typeValue.toString() : QStringLiteral("normal");
        const QVariant labelValue = map.value(QStringLiteral("label"));
        const QString label = labelValue.typeId() == QMetaType::QString ? labelValue.toString() : QString();
        const QVariant disabledValue = map.value(QStringLiteral("disabled"));
        const bool disabled = disabledValue.typeId() == QMetaType::Bool && disabledValue.toBool();
        const QVariant checked = map.value(QStringLiteral("checked"));

        QAction *action = nullptr;
        if (type == QLatin1String("separator")) {
            action = menu->addSeparator();
        } else {
            // Labels are plain text; "&" would otherwise mark a mnemonic and vanish.
            QString text = label;
            // For example "Save & quit" becomes "Save && quit", which the menu shows with a single
            // ampersand.
            text.replace(QLatin1Char('&'), QStringLiteral("&&"));
            action = menu->addAction(text);
            action->setEnabled(!disabled);
            if (type == QLatin1String("radio")) {
                // The group is made on the first radio entry and parented to this menu, so it goes
                // with it; a submenu builds its own, so radios on different levels are not
                // exclusive with each other.
                if (!radios) {
                    radios = new QActionGroup(menu.get());
                    radios->setExclusive(true);
                }
                action->setCheckable(true);
                action->setActionGroup(radios);
                // A radio entry without a bool "checked" is simply unchecked; only checkbox
                // entries have the mixed state.
                action->setChecked(checked.typeId() == QMetaType::Bool && checked.toBool());
            } else if (type == QLatin1String("checkbox")) {
                if (checked.typeId() == QMetaType::Bool) {
                    action->setCheckable(true);
                    action->setChecked(checked.toBool());
                } else {
                    action->setIcon(mixedStateIcon());
                    action->setProperty(mixedStateProperty, true);
                }
            } else if (type == QLatin1String("submenu")) {
                const QVariant nested = map.value(QStringLiteral("submenu"));
                // When "submenu" is not a map, the entry stays a plain clickable one that reports
                // its own id.
                if (nested.typeId() == QMetaType::QVariantMap) {
                    // The nested menu belongs to this one and reports its own entries' ids.
                    std::unique_ptr<QMenu> sub = buildMenu(nested.toMap(), onClick);
                    sub->setTitle(text);
                    QMenu *raw = sub.release();
                    // Passing the menu's own window flags keeps it a popup window; the
                    // one-argument setParent would drop its window type. The parent menu now owns
                    // and deletes it.
                    raw->setParent(menu.get(), raw->windowFlags());
                    action->setMenu(raw);
                }
            }
            // An entry that opens a submenu reports no click of its own; every other non-separator
            // entry, checkable ones included, reports its id. The action is the connection's
            // context, so the connection ends with it.
            if (!action->menu()) {
                QObject::connect(action, &QAction::triggered, action, [onClick, id] {
                    if (onClick)
                        onClick(id);
                });
            }
        }
        // Separators get the property too, with the id they were given or 0.
        action->setProperty(idProperty, id);
    }
    return menu;
}

void DesktopTrayPlugin::popUp()
{
    // Does nothing without both an icon and a menu, and a request while the menu is open neither
    // moves nor reopens it.
    if (!m_trayMenu || !m_trayIcon || m_trayMenu->isVisible())
        return;
    // Under the icon where the tray tells where it is, else at the pointer (which is on the icon).
    const QRect icon = m_trayIcon->geometry();
    m_trayMenu->popup(icon.isValid() && !icon.isEmpty() ? icon.bottomLeft() : QCursor::pos());
}

void DesktopTrayPlugin::destroyIcon()
{
    // The menu is detached before the icon is deleted, then both go; a later setIcon makes a fresh
    // icon without a menu until setContextMenu is called again.
    if (m_trayIcon) {
        m_trayIcon->hide();
        m_trayIcon->setContextMenu(nullptr);
        m_trayIcon.reset();
    }
    m_trayMenu.reset();
}

void DesktopTrayPlugin::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    // A left click becomes a press then a release, in that order; double and middle clicks and
    // unknown reasons send nothing.
    case QSystemTrayIcon::Trigger:
        sendEvent(QStringLiteral("onTrayIconMouseDown"));
        sendEvent(QStringLiteral("onTrayIconMouseUp"));
        break;
    case QSystemTrayIcon::Context:
        sendEvent(QStringLiteral("onTrayIconRightMouseDown"));
        sendEvent(QStringLiteral("onTrayIconRightMouseUp"));
        break;
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown: break;
    }
}

void DesktopTrayPlugin::sendEvent(const QString &method, const QVariant &arguments)
{
    // Fire and forget: the app's answer carries nothing.
    m_events.invokeMethod(method, arguments, this, [](const MethodResult &) {});
}

} // namespace norvane
