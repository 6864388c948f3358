#include "ui/screenbindings.h"

#include "core/libcore.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/coreswitches.h"
#include "services/subscriptionservice.h"
#include "ui/connectionsmodel.h"
#include "ui/homeviewmodel.h"
#include "ui/logviewmodel.h"
#include "ui/profilesmodel.h"
#include "ui/proxiesviewmodel.h"
#include "ui/settingsmodel.h"

namespace norvane {

void bindScreensToApp(LibCore &core, AppState &app, CoreConfig &config, CoreSwitches &switches,
                      SubscriptionService &subscriptions)
{
    HomeViewModel::instance().bind(&core, &app, &config, &switches);
    ProxiesViewModel::instance().bind(&core, &app);
    ProfilesModel::instance().bind(&app, &subscriptions);
    SettingsModel::instance().bind(&app, &config, &switches);
    ConnectionsModel::instance().bind(&core);
    // The log view keeps the lines from the start, not only from when it is first opened.
    (void)LogViewModel::instance();
}

} // namespace norvane
