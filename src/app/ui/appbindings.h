#pragma once

// Points the interface's shared singletons at the live application: the start-up flag, the start-up
// error and the theme of the app state, and the core controller's state and restart (the screens'
// models are ScreenModels, which the composition root binds itself). The root calls it once before
// the view loads; tests that drive the view models themselves do not.
namespace norvane {

class AppState;
class CoreConfig;
class LibCore;

void bindUiToApp(LibCore &core, AppState &app, CoreConfig &config);

} // namespace norvane
