#include "ui/screenbindings.h"

#include "core/libcore.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/coreswitches.h"
#include "services/subscriptionservice.h"
#include "ui/homeviewmodel.h"
#include "ui/profilesmodel.h"
#include "ui/proxiesviewmodel.h"

namespace norvane {

void bindScreensToApp()
{
    LibCore &core = LibCore::instance();
    AppState &app = AppState::instance();
    HomeViewModel::instance().bind(&core, &app, &CoreConfig::instance(), &CoreSwitches::instance());
    ProxiesViewModel::instance().bind(&core);
    ProfilesModel::instance().bind(&app, &SubscriptionService::instance(), &core);
}

} // namespace norvane
