#include "app.h"

#include "services/appentry.h"
#include "services/deeplinks.h"
#include "services/importlinkreceiver.h"
#include "services/startupchecks.h"
#include "services/traymenuservice.h"
#include "ui/appbindings.h"
#include "ui/appview.h"
#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/router.h"
#include "ui/uiprompts.h"
#include "ui/windowmanager.h"

namespace norvane {

struct App::Parts
{
    UiPrompts prompts{Dialogs::instance(), MessageBar::instance(), Router::instance(), WindowManager::instance()};
};

App::App()
    : m(std::make_unique<Parts>())
{
    AppEntry::instance().setPrompts(&m->prompts);
    DeepLinks::instance().setPrompts(&m->prompts);
    StartupChecks::instance().setPrompts(&m->prompts);
    TrayMenuService::instance().setPrompts(&m->prompts);
}

App::~App()
{
    AppEntry::instance().setPrompts(nullptr);
    DeepLinks::instance().setPrompts(nullptr);
    StartupChecks::instance().setPrompts(nullptr);
    TrayMenuService::instance().setPrompts(nullptr);
}

UserPrompts &App::prompts()
{
    return m->prompts;
}

QCoro::Task<> App::start(QStringList arguments, AppView &view)
{
    AppEntry &entry = AppEntry::instance();
    entry.loadWindow = [&view] {
        bindUiToApp();
        if (!view.load())
            return false;
        WindowManager::instance().applyOptions();
        return true;
    };
    co_await entry.main(std::move(arguments));
}

} // namespace norvane
