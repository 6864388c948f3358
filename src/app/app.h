#pragma once

#include <memory>

#include <QStringList>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

// The composition root of the app library: it makes the app's objects in the order in which they
// depend on each other and hands each the references it uses; nothing below it reaches for another
// object by itself. The host makes one App and starts it with its view.
namespace norvane {

class AppView;
class ImportLinkReceiver;
class SubscriptionService;
class UserPrompts;
class WindowManager;

class App
{
public:
    App();
    ~App();
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    // The start-up sequence: binds the screens to the services, loads the host's view (the window
    // hidden, with the splash), shows the window unless started at login, connects the core and
    // loads the settings (AppEntry::main).
    QCoro::Task<> start(QStringList arguments, AppView &view);

    // The dialogs, notices and window the services use.
    [[nodiscard]] UserPrompts &prompts();
    // The main window as the shell handles it (the host installs its quit path and tray check).
    [[nodiscard]] WindowManager &window();
    // Where the host delivers the import links of this start and of later ones.
    [[nodiscard]] ImportLinkReceiver &importLinks();
    // The subscription downloads (the host's test mode shortens their time limit).
    [[nodiscard]] SubscriptionService &subscriptions();

private:
    struct Parts;
    std::unique_ptr<Parts> m;
};

} // namespace norvane
