#include <cstdio>

#include <QApplication>
#include <QIcon>

#include "desktoptrayplugin.h"
#include "hostlifecycle.h"
#include "launchatstartup.h"
#include "singleinstance.h"
#include "services/appstate.h"
#include "services/desktoptray.h"
#include "services/importlinkreceiver.h"
#include "ui/appbindings.h"
#include "ui/appview.h"
#include "ui/methodchannel.h"
#include "ui/windowmanager.h"

using namespace norvane;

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

    const QStringList arguments = QApplication::arguments().mid(1);

    // One instance per user: a later start hands its arguments (an import link, say) to this one.
    SingleInstance instance(SingleInstance::defaultSocketPath());
    switch (instance.start(arguments)) {
    case SingleInstance::Outcome::handedOver:
        return 0;
    case SingleInstance::Outcome::unresponsive:
        std::fprintf(stderr, "norvane: another instance is running but does not respond\n");
        return 1;
    case SingleInstance::Outcome::standalone:
        std::fprintf(stderr, "norvane: cannot watch for later starts; running without hand-over\n");
        break;
    case SingleInstance::Outcome::primary:
        break;
    }

    // The app's view, its window loaded hidden, showing the app's own values.
    bindUiToApp();
    AppView view;
    if (!view.load())
        return 1;
    WindowManager &window = WindowManager::instance();
    window.applyOptions();

    // Host channels.
    HostLifecycle lifecycle(ChannelMessenger::instance(), [] { QCoreApplication::exit(0); });
    lifecycle.attachChannel();
    lifecycle.installSignalHandlers();
    window.quitHandler = [&lifecycle] { lifecycle.requestQuit(); };
    LaunchAtStartup launchAtStartup(LaunchAtStartup::userAutostartDir(), QCoreApplication::applicationFilePath());
    launchAtStartup.serve(ChannelMessenger::instance());
    // The tray: the app's calls arrive on the process's messenger, its events go the other way.
    DesktopTrayPlugin tray(ChannelMessenger::instance(), DesktopTray::eventMessenger());
    tray.serve();

    // Import links: the one the program was started with, and those of later starts.
    ImportLinkReceiver::instance().setLaunchArguments(arguments);
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &ImportLinkReceiver::instance(),
                     [](const QStringList &later) { ImportLinkReceiver::instance().deliverArguments(later); });

    QObject::connect(&instance, &SingleInstance::argumentsReceived, &window, [&window](const QStringList &) { window.show(); });

    // The app's entry (the start-up sequence) takes over from here: it shows the window unless
    // started with "--autostart", connects the core, loads the settings and sets appReady. Until it
    // is wired in, the host shows the shell at once.
    AppState::instance().appReady.set(true);
    if (!arguments.contains(QStringLiteral("--autostart")))
        window.show();

    return QApplication::exec();
}
