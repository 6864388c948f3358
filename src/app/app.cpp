/*
 * Builds all of the app's services inside one heap-allocated Parts object, then wires them
 * together by assigning std::function members. Each service calls another through these callbacks
 * rather than by holding it. Every callback captures a reference to Parts, so the wiring is valid
 * only while the App owns it. The about screen's hooks are the exception: they are installed
 * through AboutController's static accessor, which is why the destructor clears them. start() adds
 * the one callback that needs the host's view, then runs AppEntry::main.
 */
#include "app.h"

#include <QNetworkAccessManager>

#include "channels/methodchannel.h"
#include "core/libcore.h"
#include "services/appentry.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/coreswitches.h"
#include "services/deeplinks.h"
#include "services/desktoptray.h"
#include "services/importlinkreceiver.h"
#include "services/startupchecks.h"
#include "services/subscriptionservice.h"
#include "services/traymenuservice.h"
#include "services/updatechecker.h"
#include "ui/aboutcontroller.h"
#include "ui/appview.h"
#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/router.h"
#include "ui/screenmodels.h"
#include "ui/uiprompts.h"
#include "ui/windowmanager.h"

namespace norvane {

// Declared in the order of their dependencies: each is made after, and destroyed before, what it
// uses.
struct App::Parts
{
    LibCore core;
    CoreConfig config;
    AppState state{config};
    CoreReload reload{core, state, config};
    CoreSwitches switches{core, state, config, reload};
    // The one network access manager of the app's downloads.
    QNetworkAccessManager network;
    SubscriptionService subscriptions{core, state, network};
    UpdateChecker updates{network};
    StartupChecks checks{state};
    ImportLinkReceiver links;
    DeepLinks deepLinks{links};
    // The tray talks through the process-wide messenger, not through a member of Parts.
    DesktopTray tray{ChannelMessenger::instance(), DesktopTray::eventMessenger()};
    TrayMenuService trayMenu{core, state, config, tray};
    AppEntry entry{core, state, config, reload, switches};

    // The screens' models, which the view's QML singletons stand for.
    ScreenModels screens;
    // Takes members of screens, so it must stay declared below screens.
    UiPrompts prompts{screens.dialogs, screens.messages, screens.router, screens.window};
};

App::App()
    : m(std::make_unique<Parts>())
{
    // Parts is never moved after make_unique, so the reference that every lambda below captures
    // stays valid until ~App.
    Parts &p = *m;
    // The timer tick starts a check and does not wait for it; the returned task is dropped.
    p.state.onSubUpdateTick = [&p] { [[maybe_unused]] auto check = p.subscriptions.checkSubUpdates(); };

    // Unlike the tick, the startup checks get the task itself and can await the download check.
    p.checks.checkSubUpdates = [&p]() -> QCoro::Task<> { co_await p.subscriptions.checkSubUpdates(); };
    p.checks.checkForUpdate = [&p]() -> QCoro::Task<std::optional<QString>> {
        co_return co_await p.updates.checkForUpdate();
    };
    p.deepLinks.importSubscription = [&p](QString url,
                                          std::optional<QString> name) -> QCoro::Task<QList<ConversionWarning>> {
        co_return co_await p.subscriptions.importSubscription(std::move(url), std::move(name));
    };
    // One flag picks the switch: tun true goes to toggleTun, false to toggleSystemProxy, and `on`
    // is passed through either way.
    p.trayMenu.toggleProxy = [&p](bool tun, bool on) -> QCoro::Task<> {
        if (tun)
            co_await p.switches.toggleTun(on);
        else
            co_await p.switches.toggleSystemProxy(on);
    };
    p.trayMenu.changeMode = [&p](const QString &mode) { [[maybe_unused]] auto t = p.switches.changeModeStr(mode); };

    // After the core's process comes back, AppEntry restores the previous state; the hook returns
    // whatever that call returns.
    p.core.setProcessReadyHook([&p]() { return p.entry.restoreAfterServiceRestart(); });
    p.entry.startTray = [&p] { return p.trayMenu.initTray(); };
    p.entry.startStartupChecks = [&p] { [[maybe_unused]] auto checks = p.checks.runStartupChecks(); };
    p.entry.startDeepLinks = [&p] { p.deepLinks.initDeepLinks(); };

    // All four services share the one UserPrompts in Parts, so these pointers last exactly as long
    // as the App.
    p.entry.setPrompts(&p.prompts);
    p.deepLinks.setPrompts(&p.prompts);
    p.checks.setPrompts(&p.prompts);
    p.trayMenu.setPrompts(&p.prompts);

    AboutController::Services &about = AboutController::services();
    about.checkForUpdate = [&p]() -> QCoro::Task<std::optional<QString>> {
        co_return co_await p.updates.checkForUpdate();
    };
    about.getVersion = [&p]() -> QCoro::Task<QString> { co_return co_await p.core.getVersion(); };
    about.uninstallService = [&p]() -> QCoro::Task<> { co_await p.core.uninstallServiceAndRestart(); };
    p.screens.settings.setAutoStartFn = [&p](bool on) { return p.entry.setAutoStart(on); };
}

App::~App()
{
    // The about screen's controller outlives the app's objects: it shows defaults from here on.
    AboutController::resetServices();
}

UserPrompts &App::prompts()
{
    return m->prompts;
}

WindowManager &App::window()
{
    return m->screens.window;
}

ImportLinkReceiver &App::importLinks()
{
    return m->links;
}

SubscriptionService &App::subscriptions()
{
    return m->subscriptions;
}

QCoro::Task<> App::start(QStringList arguments, AppView &view)
{
    Parts &p = *m;
    // Assigned here rather than in the constructor because it needs the host's view. It captures
    // the view by reference, so the view must outlive the start task.
    p.entry.loadWindow = [&view, &p] {
        // The models are bound before the view loads, so the QML that loads sees bound models.
        p.screens.bind(p.core, p.state, p.config, p.switches, p.subscriptions);
        view.setScreenModels(&p.screens);
        // A failed load returns false before the window options are applied.
        if (!view.load())
            return false;
        p.screens.window.applyOptions();
        return true;
    };
    co_await p.entry.main(std::move(arguments));
}

} // namespace norvane
