#pragma once

// Points the view models of the Home, Proxies, Profiles and Settings screens at the live
// application: the core controller, the app state, the core settings and switches, and the
// subscription service. The composition root calls it (through bindUiToApp) once before the view
// loads; tests bind the view models to their own instances instead.
namespace norvane {

class AppState;
class CoreConfig;
class CoreSwitches;
class LibCore;
class SubscriptionService;

void bindScreensToApp(LibCore &core, AppState &app, CoreConfig &config, CoreSwitches &switches,
                      SubscriptionService &subscriptions);

} // namespace norvane
