/*
 * Runs the start-up sequence: the subscription refresh is awaited first, then the update check,
 * and then the dialog is started without being awaited. A QPointer guards each resumption, because
 * this object may be destroyed while a check is suspended. The checks and the URL opener are
 * std::function members, so tests can replace them.
 */
#include "services/startupchecks.h"

#include <QDesktopServices>

#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/defaults.h"
#include "services/updatechecker.h"
#include "services/userprompts.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

StartupChecks::StartupChecks(AppState &app, QObject *parent)
    : QObject(parent)
    , m_app(app)
{
    // These are the defaults for the two test seams; tests overwrite them after construction.
    openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    currentVersion = [] { return Defaults::version(); };
}

StartupChecks::~StartupChecks() = default;

QCoro::Task<> StartupChecks::runStartupChecks()
{
    QPointer<StartupChecks> self(this);
    try {
        if (checkSubUpdates)
            co_await checkSubUpdates();
    } catch (const std::exception &e) {
        appLog(QStringLiteral("startup-checks"), QStringLiteral("启动检查订阅更新失败: ") + errorText(e),
               LogLevel::warning);
    }

    // The update check runs only if the object survived the first await, the user enabled
    // automatic checks and a checker was set.
    if (!self || !m_app.autoCheckUpdate.peek() || !checkForUpdate)
        co_return;
    std::optional<QString> latest;
    try {
        latest = co_await checkForUpdate();
        // No release found, or a release the user chose to ignore, ends start-up quietly.
        if (!self || !latest || UpdateChecker::isVersionIgnored(*latest))
            co_return;
        // At most one version is remembered: a newer release makes the old choice moot.
        UpdateChecker::clearIgnoredVersion();
    } catch (const std::exception &) {
        co_return; // the update check has logged it; start-up shows nothing
    }
    [[maybe_unused]] auto dialog = showUpdateDialog(*latest);
}

QCoro::Task<> StartupChecks::showUpdateDialog(QString latest)
{
    if (!m_prompts || !m_prompts->canAsk())
        co_return;
    QPointer<StartupChecks> self(this);
    const int choice = co_await m_prompts->ask(
        norvane::tr("startup.newVersionFound"),
        norvane::tr("startup.currentAndLatest", {{"current", currentVersion()}, {"latest", latest}}),
        {norvane::tr("startup.ignoreThisVersion"), norvane::tr("startup.remindLater"),
         norvane::tr("startup.goDownload")});
    if (!self)
        co_return;
    // The choice is the index of the pressed button in the list above: 0 ignores the version and 2
    // opens the release page. Any other value does nothing.
    switch (choice) {
    case 0: try { UpdateChecker::ignoreVersion(latest);
        } catch (const std::exception &e) {
            appLog(QStringLiteral("update"), QStringLiteral("ignore version failed: ") + errorText(e),
                   LogLevel::warning);
        }
        break;
    case 2:
        if (openUrl)
            openUrl(QUrl(QString::fromLatin1(ProjectLinks::latestReleasePage)));
        break;
    default: break; // "Remind Later", or dismissed
    }
}

} // namespace norvane
