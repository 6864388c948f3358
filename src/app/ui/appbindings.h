#pragma once

// Points the interface's view models at the live application: the start-up flag, the start-up
// error and the theme of the app state, and the core controller's state and restart. The entry
// calls it once before the view loads; tests that drive the view models themselves do not.
namespace norvane {

void bindUiToApp();

} // namespace norvane
