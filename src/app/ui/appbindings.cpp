/*
 * Points the bridge and the core status at the live app's observables, mapping an unset theme to
 * the system theme.
 */
#include "ui/appbindings.h"

#include "core/libcore.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "ui/appstatebridge.h"
#include "ui/corestatus.h"

namespace norvane {

void bindUiToApp(LibCore &core, AppState &app, CoreConfig &config)
{
    AppStateBridge &bridge = AppStateBridge::instance();
    bridge.bindAppReady(app.appReady);
    bridge.bindInitError(app.initError);
    bridge.bindThemeMode(config.themeMode,
                         [](const std::optional<ThemeMode> &mode) { return name(mode.value_or(ThemeMode::system)); });

    // core is captured by reference, so it must outlive CoreStatus's use of this restart.
    CoreStatus::instance().bind(core.kernelState, [&core]() { return core.restart(); });
}

} // namespace norvane
