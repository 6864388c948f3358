// Renders the app's screens to PNG: the splash, then every location of the shell (and the error
// page) in English and Chinese, light and dark, plus the reconnect and error dialogs.
//   norvane-render-screens <output directory>

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "i18n/localesettings.h"
#include "ui/appstatebridge.h"
#include "ui/appview.h"
#include "ui/corestatus.h"
#include "ui/dialogs.h"
#include "ui/router.h"
#include "ui/screenmodels.h"
#include "ui/theme.h"
#include "ui/windowmanager.h"

using namespace norvane;

namespace {

// Runs a local event loop for `ms` milliseconds so that queued events, bindings and layout changes
// are processed; with zero-length animations this is what lets a page switch show fully in the
// next grab.
void settle(int ms = 400)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Settles, then renders the window's scene to an image and writes it to `path`, with the format
// taken from the file suffix; it logs and returns false when the grab is empty or the write fails,
// so the caller can fold the result into the exit status.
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

// The first visible item with this name.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    // Depth-first, parents before children; an invisible item is not returned, but its children
    // are still searched, so a visible child of a hidden parent can be found.
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *hit = findItem(child, name))
            return hit;
    }
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // Without an output directory the program exits with status 2, apart from the status 1 used
    // for render failures.
    if (argc < 2) {
        qCritical("usage: norvane-render-screens <output directory>");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    ScreenModels models;
    // Zero-length animations make page and theme transitions finish at once, so the settle in save
    // shows the final state.
    models.theme.setAnimationDuration(0);
    LocaleSettings::instance().setLocale(AppLocale::en);
    // No core is attached, so the state shown comes from this fallback value.
    models.coreStatus.fallbackKernelState.set(QStringLiteral("running"));

    AppView view;
    view.setScreenModels(&models);
    if (!view.load())
        return 1;
    QQuickWindow *window = view.window();
    models.window.applyOptions();
    window->show();

    bool ok = true;
    // This runs before fallbackAppReady is set below, and it writes splash-light.png and
    // splash-dark.png.
    for (const bool dark : {false, true}) {
        models.theme.setSystemDarkOverride(dark);
        ok &= save(window, out + QStringLiteral("/splash-%1.png").arg(dark ? u"dark" : u"light"));
    }
    // The override is set back to light before the shell pages are rendered.
    models.theme.setSystemDarkOverride(false);

    models.bridge.fallbackAppReady.set(true);
    const struct
    {
        const char *name;
        const char *location;
    } screens[] = {
        {"home", "/home"},         {"proxies", "/proxies"},      {"profiles", "/profiles"},
        {"settings", "/settings"}, {"about", "/settings/about"}, {"error", "/nowhere"},
    };
    // Two locales, two themes and six locations give 24 images named location-tag-theme, such as
    // about-<tag>-dark.png for "/settings/about"; "/nowhere" is the entry that stands for the
    // error page.
    for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
        LocaleSettings::instance().setLocale(locale);
        for (const char *theme : {"light", "dark"}) {
            models.bridge.fallbackThemeMode.set(QString::fromLatin1(theme));
            for (const auto &screen : screens) {
                models.router.go(QString::fromLatin1(screen.location));
                // `ok &=` keeps going after a failed image, so one bad grab does not stop the
                // rest, yet the exit status still reports it.
                ok &= save(window,
                           out
                               + QStringLiteral("/%1-%2-%3.png")
                                     .arg(QLatin1String(screen.name), languageTag(locale), QLatin1String(theme)));
            }
        }
    }

    // The dialogs, in English and light, and in Chinese and dark.
    for (const auto &[locale, theme] : {std::pair{AppLocale::en, "light"}, std::pair{AppLocale::zh, "dark"}}) {
        LocaleSettings::instance().setLocale(locale);
        models.bridge.fallbackThemeMode.set(QString::fromLatin1(theme));
        const QString suffix = QStringLiteral("%1-%2").arg(languageTag(locale), QLatin1String(theme));
        models.router.go(QStringLiteral("/home"));
        // The init error is set before the indicator is searched, and the settle gives the screen
        // time to react to it.
        models.bridge.setInitError(QStringLiteral("Core connection failed: Failed to connect to service process"));
        settle();
        QQuickItem *indicator = findItem(window->contentItem(), QStringLiteral("kernelStateIcon"));
        // The reconnect dialog is looked up as a child object of the indicator; if either is
        // absent the program stops at once with status 1 and skips the remaining dialogs.
        QObject *dialog = indicator ? indicator->findChild<QObject *>(QStringLiteral("reconnectDialog")) : nullptr;
        if (!dialog) {
            qCritical("the core-state indicator is missing");
            return 1;
        }
        // The indicator's clicked is invoked directly, with no mouse event, and the reconnect
        // image is taken right after.
        QMetaObject::invokeMethod(indicator, "clicked");
        ok &= save(window, out + QStringLiteral("/dialog-reconnect-%1.png").arg(suffix));
        QMetaObject::invokeMethod(dialog, "close");
        // Clearing the error with nullopt before the next dialog keeps the reconnect state out of
        // the later images.
        models.bridge.setInitError(std::nullopt);
        settle();
        [[maybe_unused]] auto error = models.dialogs.showErrorDialog(
            QStringLiteral("Update failed: HTTP 404 from https://example.com/sub"));
        ok &= save(window, out + QStringLiteral("/dialog-error-%1.png").arg(suffix));
        QObject *open = nullptr;
        // Among the direct children of the item named mainRouter, the last one named errorDialog
        // is the one closed.
        for (QObject *o : findItem(window->contentItem(), QStringLiteral("mainRouter"))->children())
            if (o->objectName() == QLatin1String("errorDialog"))
                open = o;
        if (open)
            QMetaObject::invokeMethod(open, "close");
        settle();
        [[maybe_unused]] auto ask = models.dialogs.ask(
            QStringLiteral("Update Available"), QStringLiteral("Current: 0.1.0\nLatest: 0.2.0"),
            {QStringLiteral("Ignore This Version"), QStringLiteral("Remind Later"), QStringLiteral("Download")});
        ok &= save(window, out + QStringLiteral("/dialog-ask-%1.png").arg(suffix));
        // Here every askDialog among those children is closed, not just one.
        for (QObject *o : findItem(window->contentItem(), QStringLiteral("mainRouter"))->children())
            if (o->objectName() == QLatin1String("askDialog"))
                QMetaObject::invokeMethod(o, "close");
        settle();
    }
    // 0 when every image was written, 1 otherwise.
    return ok ? 0 : 1;
}
