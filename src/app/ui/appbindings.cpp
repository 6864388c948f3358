#include "ui/appbindings.h"

#include "core/libcore.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "ui/appstatebridge.h"
#include "ui/corestatus.h"
#include "ui/screenbindings.h"

namespace norvane {

void bindUiToApp()
{
    AppStateBridge &bridge = AppStateBridge::instance();
    AppState &state = AppState::instance();
    bridge.bindAppReady(state.appReady);
    bridge.bindInitError(state.initError);
    bridge.bindThemeMode(CoreConfig::instance().themeMode,
                         [](const std::optional<ThemeMode> &mode) { return name(mode.value_or(ThemeMode::system)); });

    LibCore &core = LibCore::instance();
    CoreStatus::instance().bind(core.kernelState, [&core]() { return core.restart(); });
    bindScreensToApp();
}

} // namespace norvane
