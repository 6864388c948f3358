// Renders the Settings and About screens, their dialogs, the update and import-link dialogs and the
// tray menu to PNG, in English and Chinese, light and dark.
//   norvane-render-settings-about <output directory>
// scripts/render-settings-about.sh runs it under Xvfb, where Material's shadows and knobs are drawn.

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "channels/methodchannel.h"
#include "core/libcore.h"
#include "desktoptrayplugin.h"
#include "i18n/localesettings.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/coreswitches.h"
#include "services/desktoptray.h"
#include "services/traymenuservice.h"
#include "ui/aboutcontroller.h"
#include "ui/appstatebridge.h"
#include "ui/appview.h"
#include "ui/corestatus.h"
#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/router.h"
#include "ui/screenmodels.h"
#include "ui/settingsmodel.h"
#include "ui/theme.h"
#include "ui/windowmanager.h"

using namespace norvane;

namespace {

// A local event loop runs for `ms` so that bindings and layout catch up; the default here is 450
// ms.
void settle(int ms = 450)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Settles, grabs the scene and writes it, and it logs and returns false when either step fails, so
// the failure counts against the exit status.
bool save(QQuickWindow *window, const QString &path)
{
    settle();
    const QImage image = window->grabWindow();
    if (image.isNull() || !image.save(path)) {
        qCritical("cannot render %s", qPrintable(path));
        return false;
    }
    qInfo("%s", qPrintable(path));
    return true;
}

QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    // Visibility only filters the returned item; the children of a hidden item are still searched.
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *hit = findItem(child, name))
            return hit;
    }
    return nullptr;
}

// Walks the whole QObject tree with no visibility check, so it reaches objects outside the visual
// item tree, such as the edit dialog looked up from the window.
QObject *findObject(QObject *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QObject *child : root->children()) {
        if (QObject *hit = findObject(child, name))
            return hit;
    }
    return nullptr;
}

void clickItem(QQuickItem *item)
{
    // A null item, such as a tile that is not found, does nothing, and the following save then
    // shows the screen without a dialog.
    if (item)
        QMetaObject::invokeMethod(item, "clicked");
}

void closeDialogs(QQuickWindow *window)
{
    // Every open popup closes (dialogs destroy themselves on close).
    QQuickItem *overlay = window->contentItem()->parentItem() ? window->contentItem()->parentItem()
                                                              : window->contentItem();
    for (QObject *o : overlay->findChildren<QObject *>()) {
        // Matched by class name, so plain popups and dialogs both get close.
        if (o->inherits("QQuickDialog") || o->inherits("QQuickPopup"))
            QMetaObject::invokeMethod(o, "close");
    }
    // A second pass over the window's object tree catches dialogs that are not under that item; a
    // dialog found by both passes is asked to close twice.
    for (QObject *o : window->findChildren<QObject *>()) {
        if (o->inherits("QQuickDialog"))
            QMetaObject::invokeMethod(o, "close");
    }
    // Waits so the closes finish before the next click or image.
    settle(300);
}

} // namespace

int main(int argc, char *argv[])
{
    // QApplication rather than QGuiApplication, because the tray menu at the end is a widget.
    QApplication app(argc, argv);
    if (argc < 2) {
        qCritical("usage: norvane-render-settings-about <output directory>");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    ScreenModels models;
    models.theme.setAnimationDuration(0);
    LocaleSettings::instance().setLocale(AppLocale::en);
    models.coreStatus.fallbackKernelState.set(QStringLiteral("running"));
    // Both About services return fixed values from coroutines, so the About screen gets a version
    // and a newer one without a core or network.
    AboutController::services().getVersion = []() -> QCoro::Task<QString> {
        co_return QStringLiteral("sing-box 1.14.3");
    };
    AboutController::services().checkForUpdate = []() -> QCoro::Task<std::optional<QString>> {
        co_return QStringLiteral("1.5.0");
    };

    // Some values off their defaults so that every kind of tile shows something.
    LibCore core;
    CoreConfig config;
    AppState state{config};
    CoreReload reload{core, state, config};
    CoreSwitches switches{core, state, config, reload};
    // Three switches are turned on so that their tiles show a state off the defaults.
    config.coreConfig.set(
        config.coreConfig.peek().copyWith({.allowLan = true, .externalController = true, .portEnabled = true}));
    state.subUA.set(QStringLiteral("clash-verge/v2.5.8"));
    // The Settings model works on these local services.
    models.settings.bind(&state, &config, &switches);

    AppView view;
    view.setScreenModels(&models);
    if (!view.load())
        return 1;
    QQuickWindow *window = view.window();
    models.window.applyOptions();
    window->show();
    // The app is marked ready before any image is taken.
    models.bridge.fallbackAppReady.set(true);

    bool ok = true;
    // Each of the four locale and theme passes writes up to nine images whose names end in
    // <tag>-<theme>.
    for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
        LocaleSettings::instance().setLocale(locale);
        const QString lang = languageTag(locale);
        for (const char *theme : {"light", "dark"}) {
            models.bridge.fallbackThemeMode.set(QString::fromLatin1(theme));
            const QString suffix = QStringLiteral("%1-%2").arg(lang, QLatin1String(theme));

            models.router.go(QStringLiteral("/settings"));
            ok &= save(window, out + QStringLiteral("/settings-%1.png").arg(suffix));
            if (QQuickItem *list = findItem(window->contentItem(), QStringLiteral("settingsList"))) {
                // Scrolls the list to its end: with contentHeight 1500 and height 700, contentY
                // becomes 800. It is put back to 0 so the next pass starts at the top; without the
                // list the bottom image is skipped and ok is unaffected.
                list->setProperty("contentY", list->property("contentHeight").toReal() - list->height());
                ok &= save(window, out + QStringLiteral("/settings-bottom-%1.png").arg(suffix));
                list->setProperty("contentY", 0);
            }

            // The dialogs of the Settings screen.
            clickItem(findItem(window->contentItem(), QStringLiteral("tilePort")));
            // Gives the dialog time to be created before findObject looks for it.
            settle(200);
            if (QObject *dialog = findObject(window, QStringLiteral("settingsEditDialog"))) {
                if (QObject *field = findObject(dialog, QStringLiteral("editField")))
                    field->setProperty("text", QStringLiteral("70000"));
                QMetaObject::invokeMethod(dialog, "confirm");
            }
            ok &= save(window, out + QStringLiteral("/dialog-port-%1.png").arg(suffix));
            closeDialogs(window);
            clickItem(findItem(window->contentItem(), QStringLiteral("tileTunStack")));
            // The dialog-choice image shows whatever the tun-stack tile's click brings up.
            ok &= save(window, out + QStringLiteral("/dialog-choice-%1.png").arg(suffix));
            closeDialogs(window);
            clickItem(findItem(window->contentItem(), QStringLiteral("tileUserAgent")));
            ok &= save(window, out + QStringLiteral("/dialog-useragent-%1.png").arg(suffix));
            closeDialogs(window);

            models.router.go(QStringLiteral("/settings/about"));
            // An extra wait after the switch, on top of save's own settle, before the About image.
            settle(300);
            ok &= save(window, out + QStringLiteral("/about-%1.png").arg(suffix));

            // The update dialog (About's), and the start-up one with three answers.
            [[maybe_unused]] auto startup = models.dialogs.ask(
                norvane::tr("startup.newVersionFound"),
                norvane::tr("startup.currentAndLatest",
                            {{"current", QStringLiteral("1.4.2")}, {"latest", QStringLiteral("1.5.0")}}),
                {norvane::tr("startup.ignoreThisVersion"), norvane::tr("startup.remindLater"),
                 norvane::tr("startup.goDownload")});
            ok &= save(window, out + QStringLiteral("/dialog-update-%1.png").arg(suffix));
            closeDialogs(window);

            // The import-link dialog, and the message after an import.
            [[maybe_unused]] auto importAsk = models.dialogs.ask(
                norvane::tr("deepLink.importSubscription"),
                norvane::tr("deepLink.confirmImport", {{"name", QStringLiteral("My Airport")}}) + QLatin1Char('\n')
                    + norvane::tr("deepLink.importFrom",
                                  {{"address", QStringLiteral("https://sub.example.com/***?***")}}),
                {norvane::tr("dialogs.cancel"), norvane::tr("dialogs.import")});
            ok &= save(window, out + QStringLiteral("/dialog-import-%1.png").arg(suffix));
            closeDialogs(window);
            // The message is shown, the Profiles screen is opened beneath it for the image, and it
            // is cleared so it does not carry into the next pass.
            models.messages.replace(norvane::tr("deepLink.importSuccess"));
            models.router.go(QStringLiteral("/profiles"));
            ok &= save(window, out + QStringLiteral("/message-import-%1.png").arg(suffix));
            models.messages.clear();
        }
    }

    // The tray menu, as the host builds it from the app's description.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    state.appReady.set(true);
    DesktopTray desktopTray{ChannelMessenger::instance(), DesktopTray::eventMessenger()};
    TrayMenuService tray{core, state, config, desktopTray};
    for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
        LocaleSettings::instance().setLocale(locale);
        for (const bool dark : {false, true}) {
            // Each pass starts from the style's standard palette, and the dark pass overrides six
            // roles with fixed colours.
            QPalette palette = QApplication::style()->standardPalette();
            if (dark) {
                palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
                palette.setColor(QPalette::WindowText, Qt::white);
                palette.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
                palette.setColor(QPalette::Text, Qt::white);
                palette.setColor(QPalette::ButtonText, Qt::white);
                palette.setColor(QPalette::Highlight, QColor(0x21, 0x96, 0xF3));
            }
            QApplication::setPalette(palette);
            // The description is serialised to JSON and built into a QMenu by the plugin; with no
            // parent, the unique_ptr owns it.
            const TrayMenu menu = tray.buildMenu(
                true, {QStringLiteral("rule"), QStringLiteral("global"), QStringLiteral("direct")},
                QStringLiteral("rule"));
            std::unique_ptr<QMenu> built = DesktopTrayPlugin::buildMenu(menu.toJson(), nullptr);
            // Sizes the menu to its contents before it is shown at (100, 100).
            built->adjustSize();
            built->popup(QPoint(100, 100));
            settle(300);
            const QString path = out
                + QStringLiteral("/tray-menu-%1-%2.png").arg(languageTag(locale), dark ? u"dark" : u"light");
            // The widget itself is grabbed, not the screen; the path is logged whether or not the
            // write succeeded.
            ok &= built->grab().save(path);
            qInfo("%s", qPrintable(path));
            // Closed here and deleted when `built` leaves scope at the end of the iteration.
            built->close();
        }
    }
    // 0 when every image was written, 1 otherwise.
    return ok ? 0 : 1;
}
