#pragma once

// Points the interface's view models at the live application: the start-up flag, the start-up
// error and the theme of the app state, the core controller's state and restart, and the screens'
// models. The composition root calls it once before the view loads; tests that drive the view
// models themselves do not.
namespace norvane {

class AppState;
class CoreConfig;
class CoreSwitches;
class LibCore;
class SubscriptionService;

void bindUiToApp(LibCore &core, AppState &app, CoreConfig &config, CoreSwitches &switches,
                 SubscriptionService &subscriptions);

} // namespace norvane
