#pragma once

// Points the view models of the Home, Proxies and Profiles screens at the live application: the core
// controller, the app state, the core settings and switches, and the subscription service. The
// entry calls it (through bindUiToApp) once before the view loads; tests bind the view models to
// their own instances instead.
namespace norvane {

void bindScreensToApp();

} // namespace norvane
