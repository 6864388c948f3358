#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>

#ifdef NORVANE_AUTOMATION
#include "automation.h"
#endif
#include "app.h"
#include "channels/methodchannel.h"
#include "desktoptrayplugin.h"
#include "hostlifecycle.h"
#include "launchatstartup.h"
#include "services/desktoptray.h"
#include "services/importlinkreceiver.h"
#include "services/subscriptionservice.h"
#include "singleinstance.h"
#include "ui/appview.h"
#include "ui/windowmanager.h"

using namespace norvane;

namespace {

// An import link carries a subscription URL, often with a password or token in it, and the process
// list shows every process's command line to every user of the machine for as long as it runs. Once
// the arguments are read, the memory the process list reads them from is overwritten.
void clearLinksFromCommandLine(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::strstr(argv[i], "://"))
            std::memset(argv[i], 0, std::strlen(argv[i]));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // A widgets application: the tray menu is a QMenu.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("norvane"));
    // No organisation name: the home directory is ~/.local/share/norvane, not .../norvane/norvane.
    QApplication::setApplicationDisplayName(QStringLiteral("Norvane"));
    QApplication::setDesktopFileName(QStringLiteral("norvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/logo.svg")));
    // Closing the window hides it; the app lives on behind its tray icon until asked to quit.
    QApplication::setQuitOnLastWindowClosed(false);

    QStringList arguments = QApplication::arguments().mid(1);
    clearLinksFromCommandLine(argc, argv);
#ifdef NORVANE_AUTOMATION
    // End-to-end tests and benchmarks drive the app over a local socket; only this option turns it on.
    const std::optional<QString> automationSocket = Automation::takeOption(arguments);
#endif

    // One instance per user: a later start hands its arguments (an import link, say) to this one.
    SingleInstance instance(SingleInstance::defaultSocketPath());
    switch (instance.start(arguments)) {
    case SingleInstance::Outcome::handedOver: return 0;
    case SingleInstance::Outcome::unresponsive:
        std::fprintf(stderr, "norvane: another instance is running but does not respond\n");
        return 1;
    case SingleInstance::Outcome::standalone:
        std::fprintf(stderr, "norvane: cannot watch for later starts; running without hand-over\n");
        break;
    case SingleInstance::Outcome::primary: break;
    }

    // Host channels first: the app's entry talks to them while it starts.
    HostLifecycle lifecycle(ChannelMessenger::instance(), [] { QCoreApplication::exit(0); });
    lifecycle.attachChannel();
    lifecycle.installSignalHandlers();
    LaunchAtStartup launchAtStartup(LaunchAtStartup::userAutostartDir(), QCoreApplication::applicationFilePath());
    launchAtStartup.serve(ChannelMessenger::instance());
    // The tray: the app's calls arrive on the process's messenger, its events go the other way.
    DesktopTrayPlugin tray(ChannelMessenger::instance(), DesktopTray::eventMessenger());
    tray.serve();

    // The app's objects, made before anything can deliver to them; the view comes after, so that it
    // goes first at exit.
    App norvaneApp;

    WindowManager &window = norvaneApp.window();
#ifdef NORVANE_AUTOMATION
    std::unique_ptr<Automation> automation;
    if (automationSocket) {
        automation = std::make_unique<Automation>(
            *automationSocket,
            Automation::Hooks{[&window] { return window.window(); }, [&tray] { return tray.trayMenu(); },
                              [&tray] { tray.onActivated(QSystemTrayIcon::Context); }});
        QString error;
        if (!automation->listen(&error)) {
            std::fprintf(stderr, "norvane: cannot listen on %s: %s\n", qPrintable(*automationSocket),
                         qPrintable(error));
            return 1;
        }
        // A test of the download time limit need not wait out the real three minutes.
        bool ok = false;
        const int limitMs = qEnvironmentVariableIntValue("NORVANE_AUTOMATION_DOWNLOAD_LIMIT_MS", &ok);
        if (ok && limitMs > 0)
            norvaneApp.subscriptions().timings.bodyTimeout = std::chrono::milliseconds(limitMs);
    }
#endif
    window.quitHandler = [&lifecycle] { lifecycle.requestQuit(); };
    window.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

    // Import links: the one the program was started with, and those of later starts.
    ImportLinkReceiver &links = norvaneApp.importLinks();
    links.setLaunchArguments(arguments);
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &links,
                     [&links](const QStringList &later) { links.deliverArguments(later); });
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &window,
                     [&window](const QStringList &) { window.show(); });

    // The app's view, which the app loads with the window hidden before it runs the start-up
    // sequence on the event loop.
    AppView view;
    auto start = [&arguments, &view, &norvaneApp]() -> QCoro::Task<> {
        try {
            co_await norvaneApp.start(arguments, view);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "norvane: start-up failed: %s\n", e.what());
            QCoreApplication::exit(1);
        }
    };
    auto started = start();
#ifdef NORVANE_AUTOMATION
    if (automation)
        automation->watchWindow(window.window());
#endif

    return QApplication::exec();
}
