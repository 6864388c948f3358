#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>

// The app's entry: everything that happens, in a fixed order, between the host handing over and the
// screens going live. It reads the command line, brings up the window and the view, chooses the
// language, finds the home directory, starts the tray, connects to the core service, loads both
// settings files, applies a launch-at-login request, activates the selected profile and finally
// starts the background checks. It also answers the host's request to clean up before quitting.
namespace norvane {

class AppState;
class CoreConfig;
class CoreReload;
class CoreSwitches;
class LibCore;
class MethodChannel;
class UserPrompts;

class AppEntry : public QObject
{
    Q_OBJECT
public:
    AppEntry(LibCore &core, AppState &app, CoreConfig &config, CoreReload &reload, CoreSwitches &switches,
             QObject *parent = nullptr);
    ~AppEntry() override;

    // The start-up sequence. `view` is the host's app view; it is loaded (window hidden) here.
    QCoro::Task<> main(QStringList arguments);
    // Connects the core, migrates, loads the settings and activates the selected profile.
    QCoro::Task<> initApp();
    // Answers "prepareTermination" on the lifecycle channel: flush settings, dispose the controller,
    // close the log, then reply.
    void initTerminationHook();
    // After the core service was restarted or reconnected: the selected profile is activated again,
    // in the proxy mode the settings ask for. Does nothing until start-up has loaded the settings.
    QCoro::Task<> restoreAfterServiceRestart();
    // Registers or removes launch at login through the host; fails with the host's error.
    QCoro::Task<> setAutoStart(bool enabled);
    // Why the app cannot write to its home directory (creating it first when missing), or nullopt.
    [[nodiscard]] static std::optional<QString> homeNotWritable(const QString &home);

    bool autoStartFromArgs = false;        // "--autostart": the window stays hidden
    bool enableAutostartRequested = false; // "--enable-autostart"

    static constexpr const char *lifecycleChannel = "cn.quellbrook/norvane_lifecycle";
    static constexpr const char *launchAtStartupChannel = "launch_at_startup";

    // The steps that belong to other services (the tray, the background checks, import links), set
    // by whoever makes this object; one that is not set is skipped.
    std::function<QCoro::Task<>()> startTray;
    std::function<void()> startStartupChecks;
    std::function<void()> startDeepLinks;
    // Seams. Each has a working default.
    std::chrono::milliseconds initCoreLimit{10000};
    std::function<void()> showWindow;
    // Brings up the main window with its view, hidden; false when the view cannot be loaded. None
    // (tests of the sequence alone): there is no window.
    std::function<bool()> loadWindow;
    // Where dialogs go; none: nothing is asked.
    void setPrompts(UserPrompts *prompts) { m_prompts = prompts; }
    // Where the home directory is (the platform's per-user data directory by default).
    std::function<QString()> homeDirectory;
    // The controller's initialisation check (LibCore::initCore by default).
    std::function<QCoro::Task<>()> initCore;

private:
    void log(const QString &text) const;
    [[nodiscard]] QString kernelState() const;

    LibCore &m_core;
    AppState &m_app;
    CoreConfig &m_config;
    CoreReload &m_reload;
    CoreSwitches &m_switches;
    UserPrompts *m_prompts = nullptr; // outlives this object
    // Tells the user once which of the predecessor's profiles could not be converted, when the main
    // window can show it.
    QCoro::Task<> tellNotMigrated(QStringList lines);

    QElapsedTimer m_stopwatch;
    bool m_restoresAfterRestart = false;
    QStringList m_notMigrated;
    std::unique_ptr<MethodChannel> m_lifecycle;
};

} // namespace norvane
