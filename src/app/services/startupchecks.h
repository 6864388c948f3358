#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

// The checks that run once after start-up: refresh the subscriptions that are due, then, when the
// user wants it, look for a newer release and offer it in a dialog with three answers: ignore this
// version (remembered, so the next start stays quiet until a newer one appears), remind me later,
// and download (opens the release page). Nothing here ever fails: every failure is logged.
namespace norvane {

class AppState;
class UserPrompts;

class StartupChecks : public QObject
{
    Q_OBJECT
public:
    explicit StartupChecks(AppState &app, QObject *parent = nullptr);
    ~StartupChecks() override;

    QCoro::Task<> runStartupChecks();

    // Offers `latest` in the update dialog; completes when the dialog has closed (at once when no
    // dialog can be shown, as while the splash is up). Start-up does not wait for it.
    QCoro::Task<> showUpdateDialog(QString latest);

    // Where the update dialog goes; none: no dialog.
    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }

    // The two checks (the subscription service's and the update checker's, set by whoever makes this
    // object); one that is not set is skipped.
    std::function<QCoro::Task<>()> checkSubUpdates;
    std::function<QCoro::Task<std::optional<QString>>()> checkForUpdate;
    // Seams for tests; each has a working default.
    std::function<void(const QUrl &)> openUrl;
    std::function<QString()> currentVersion;

private:
    AppState &m_app;
    UserPrompts *m_prompts = nullptr; // outlives this object
};

} // namespace norvane
