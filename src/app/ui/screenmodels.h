#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

#include "ui/appstatebridge.h"
#include "ui/connectionsmodel.h"
#include "ui/corestatus.h"
#include "ui/dialogs.h"
#include "ui/homeviewmodel.h"
#include "ui/logviewmodel.h"
#include "ui/messagebar.h"
#include "ui/profilesmodel.h"
#include "ui/proxiesviewmodel.h"
#include "ui/router.h"
#include "ui/settingsmodel.h"
#include "ui/theme.h"
#include "ui/windowmanager.h"

// The view models of the screens (Home, Proxies, Profiles, Settings, the open connections and the
// log lines) and what the shell reads (the app state's bridge, the core's status), one of each, made
// by the composition root or by a test and pointed at the app's objects. QML sees them as the singletons of its module:
// an engine is given a set before it loads anything, and each singleton's create() hands out that set's model. An
// engine that was given none gets models of its own that are bound to nothing and show nothing.
namespace norvane {

class AppState;
class CoreConfig;
class CoreSwitches;
class LibCore;
class SubscriptionService;

class ScreenModels : public QObject
{
    Q_OBJECT
public:
    // The log lines follow the app's log feed from here on, so the log view keeps them from the start.
    explicit ScreenModels(QObject *parent = nullptr);
    ~ScreenModels() override;

    // Points every model at the app's objects; the bridge at the app state's start-up flag and error
    // and at the chosen theme, the core status at the controller.
    void bind(LibCore &core, AppState &app, CoreConfig &config, CoreSwitches &switches,
              SubscriptionService &subscriptions);
    // Lets go of them: the models show defaults from here on.
    void unbind();

    // Makes these the models behind `engine`'s singletons; before the engine loads any QML.
    void provideTo(QQmlEngine &engine);
    // The set given to `engine`, if any (and still there).
    [[nodiscard]] static ScreenModels *of(const QQmlEngine *engine);

    // What a singleton's create() returns for `engine`: the model of the set it was given, else of a
    // set of the engine's own. The engine's JavaScript never takes ownership of a model.
    template <typename T> static T *singletonFor(QQmlEngine *engine, T ScreenModels::*member)
    {
        T *model = &(forEngine(*engine).*member);
        QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
        return model;
    }

    // The set given to `engine`, else one of the engine's own (made on first use, bound to nothing).
    [[nodiscard]] static ScreenModels &forEngine(QQmlEngine &engine);

    // The app-wide values the shell reads, and the core's state as the screens show it.
    AppStateBridge bridge{nullptr};
    // The colours, which follow the mode the bridge holds in a view (AppView).
    Theme theme{nullptr};
    // The main window as the shell handles it; a view hands it the window it loaded (AppView).
    WindowManager window{nullptr};
    // The short messages at the bottom of the window, which screens and services post.
    MessageBar messages{nullptr};
    // The error and question dialogs the shell presents over the window.
    Dialogs dialogs{nullptr};
    // Which screen the shell shows, and the way back.
    Router router{nullptr};
    CoreStatus coreStatus{bridge, nullptr};
    HomeViewModel home{nullptr};
    ProxiesViewModel proxies{nullptr};
    ProfilesModel profiles{nullptr};
    SettingsModel settings{nullptr};
    ConnectionsModel connections{nullptr};
    LogViewModel log{nullptr};
};

} // namespace norvane
