/*
 * Runs the app's start-up sequence and registers its shutdown hook. main() reads the command-line
 * flags, sets the locale and loads the window, checks the home directory, starts the tray and the
 * termination channel, and then awaits initApp(). initApp() connects to the core library,
 * initialises the core, migrates legacy data, loads both configs and may connect at login.
 * Failures of the home check and of initApp are recorded in initError, after which appReady is
 * set. Hooks such as loadWindow, startTray and startDeepLinks are checked before use, so leaving
 * one empty skips that step.
 */
#include "services/appentry.h"

#include <utility>

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryFile>
#include <QVariantMap>

#include "channels/methodchannel.h"
#include "core/libcore.h"
#include "domain/constants.h"
#include "i18n/localesettings.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/coreswitches.h"
#include "services/defaults.h"
#include "services/legacymigration.h"
#include "services/userprompts.h"
#include "storage/coreconfigstorage.h"
#include "util/async.h"
#include "util/logfilewriter.h"

namespace norvane {

// Creates the directory if needed, then tests it by opening a uniquely named temporary file, which
// QTemporaryFile deletes when probe goes out of scope. Returns the reason on failure and nullopt
// on success.
std::optional<QString> AppEntry::homeNotWritable(const QString &home)
{
    if (!QDir().mkpath(home))
        return QStringLiteral("the directory cannot be created");
    QTemporaryFile probe(QDir(home).filePath(QStringLiteral(".write-test-XXXXXX")));
    if (!probe.open())
        return probe.errorString();
    return std::nullopt;
}

AppEntry::AppEntry(LibCore &core, AppState &app, CoreConfig &config, CoreReload &reload, CoreSwitches &switches,
                   QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_app(app)
    , m_config(config)
    , m_reload(reload)
    , m_switches(switches)
{
    // These default hooks capture this. showWindow does nothing while m_prompts is null.
    showWindow = [this] {
        if (m_prompts)
            m_prompts->showWindow();
    };
    initCore = [this] { return m_core.initCore(); };
    homeDirectory = [] { return Constants::platformHomeDir(); };
}

AppEntry::~AppEntry() = default;

void AppEntry::log(const QString &text) const
{
    appLog(QStringLiteral("startup"), text);
}

QString AppEntry::kernelState() const
{
    return m_core.kernelState.peek();
}

QCoro::Task<> AppEntry::main(QStringList arguments)
{
    // Flags are matched as whole arguments. --autostart marks a launch at login, which keeps the
    // window hidden and later connects the proxy.
    autoStartFromArgs = arguments.contains(QStringLiteral("--autostart"));
    enableAutostartRequested = arguments.contains(QStringLiteral("--enable-autostart"));

    Defaults::init();
    // The locale is set before the window loads, so the first texts looked up are already in the
    // device's language.
    LocaleSettings::instance().useDeviceLocale();

    // The window and the view come up together here: loading the app root creates the main window,
    // hidden, with the splash page. Then the window options, and the window is shown unless the app
    // was started at login.
    if (loadWindow) {
        if (!loadWindow())
            throw Error(QStringLiteral("the user interface could not be loaded"));
        if (!autoStartFromArgs && showWindow)
            showWindow();
    }

    Constants::setHomeDir(homeDirectory());
    // Everything below writes to the home (the core's socket, both settings files, the log); without
    // it the core cannot even start, and waiting for it took most of a minute to end in a generic
    // error. Said at once instead, naming the directory.
    if (const std::optional<QString> problem = homeNotWritable(Constants::homeDir())) {
        log(QStringLiteral("home directory not writable: %1: %2").arg(Constants::homeDir(), *problem));
        m_app.initError.set(
            norvane::tr("startup.homeNotWritable", {{"dir", Constants::homeDir()}, {"error", *problem}}));
        // Start-up ends here with the error recorded; co_return skips the tray, initApp, the
        // heartbeat and deep links.
        m_app.appReady.set(true);
        co_return;
    }
    CoreConfigStorage::createDefault();

    if (startTray) {
        try {
            co_await startTray();
        } catch (const std::exception &e) {
            // Without a tray the window is still there; start-up goes on.
            log(QStringLiteral("tray failed: %1").arg(errorText(e)));
        }
    }
    // Registered before initApp, so a termination request that arrives while the core is starting
    // still gets the flush-and-dispose sequence.
    initTerminationHook();

    try {
        co_await initApp();
    } catch (const std::exception &e) {
        log(QStringLiteral("_initApp failed: %1\n%2")
                .arg(errorText(e), QStringLiteral("(in the start-up sequence after \"%1\")").arg(kernelState())));
        // An error that initApp already recorded is kept instead of the exception's text.
        if (!m_app.initError.peek())
            m_app.initError.set(errorText(e));
    }
    m_app.appReady.set(true);
    // std::exchange hands the list over and empties the member. The task is not awaited, so main()
    // goes on without waiting for the dialog.
    if (!m_notMigrated.isEmpty()) {
        [[maybe_unused]] auto told = tellNotMigrated(std::exchange(m_notMigrated, {}));
    }
    m_core.startHeartbeat();
    if (startStartupChecks)
        startStartupChecks();
    if (startDeepLinks)
        startDeepLinks();
}

QCoro::Task<> AppEntry::initApp()
{
    m_stopwatch.start();
    auto elapsed = [this] { return m_stopwatch.elapsed(); };
    LibCore &lib = m_core;
    AppState &state = m_app;

    try {
        co_await lib.init();
    } catch (const std::exception &e) {
        log(QStringLiteral("LibCore.init failed: %1").arg(errorText(e)));
        state.initError.set(norvane::tr("core.connectionFailed", {{"error", errorText(e)}}));
    }
    log(QStringLiteral("LibCore.init: %1ms state=%2").arg(elapsed()).arg(kernelState()));
    // After a failed connection the core steps are skipped.
    if (state.initError.peek()) {
        state.appReady.set(true);
        co_return;
    }

    try {
        // A timeout and any other failure each get their own message, but start-up still goes on
        // to migration and the configs.
        co_await withTimeout(initCore(), initCoreLimit, QStringLiteral("initCore timed out"));
    } catch (const TimeoutError &) {
        state.initError.set(norvane::tr("core.initTimeout"));
    } catch (const std::exception &e) {
        state.initError.set(norvane::tr("core.initFailed", {{"error", errorText(e)}}));
    }
    log(QStringLiteral("initCore: %1ms state=%2").arg(elapsed()).arg(kernelState()));

    {
        // The block ends the migration object as soon as migrateLegacy returns; the profiles it
        // could not move are kept for main() to report.
        LegacyMigration migration(&lib);
        m_notMigrated = co_await migration.migrateLegacy();
    }
    log(QStringLiteral("migrateLegacy: %1ms").arg(elapsed()));

    m_config.initCoreConfig(state.profileError);
    log(QStringLiteral("initCoreConfig: %1ms").arg(elapsed()));

    state.initAppConfig();
    log(QStringLiteral("initAppConfig: %1ms").arg(elapsed()));

    // The autoStart state changes only after the platform call succeeds; a failure is only logged.
    if (enableAutostartRequested) {
        try {
            co_await setAutoStart(true);
            state.autoStart.set(true);
        } catch (const std::exception &e) {
            log(QStringLiteral("enable-autostart failed: %1").arg(errorText(e)));
        }
    }

    log(QStringLiteral("desktop state after syncKernelState: %1").arg(kernelState()));
    // When the core is already running, its proxy mode is made to match the saved TUN choice,
    // which counts as false when unset.
    if (kernelState() == QLatin1String("running"))
        m_config.ensureProxyMode(state.tunIf.peek().value_or(false));

    // From here on every restart or reconnection of the service brings the selected profile back.
    m_restoresAfterRestart = true;

    // At a login launch with a profile selected, connects through TUN or the system proxy
    // according to the saved choice. A failure is logged at error level and does not stop
    // start-up.
    if (autoStartFromArgs && state.selectedFile.peek()) {
        try {
            if (state.tunIf.peek().value_or(false))
                co_await m_switches.toggleTun(true);
            else
                co_await m_switches.toggleSystemProxy(true);
        } catch (const std::exception &e) {
            appLog(QStringLiteral("autostart"), QStringLiteral("开机自启连接代理失败: %1").arg(errorText(e)),
                   LogLevel::error);
        }
    }

    m_reload.startWatchingSelectedFile();
    log(QStringLiteral("startWatchingSelectedFile: %1ms file=%2 state=%3")
            .arg(elapsed())
            .arg(state.selectedFile.peek().value_or(QStringLiteral("null")), kernelState()));

    // When no profile is selected and the kernel is still "created", it is moved to "initialized";
    // with a profile selected the state is left as it is.
    if (!state.selectedFile.peek() && kernelState() == QLatin1String("created"))
        lib.kernelState.set(QStringLiteral("initialized"));
    log(QStringLiteral("done: %1ms finalState=%2").arg(elapsed()).arg(kernelState()));
}

QCoro::Task<> AppEntry::restoreAfterServiceRestart()
{
    // Does nothing before initApp has passed its restore point or when no profile is selected.
    // Otherwise it re-applies the proxy mode and reloads the profile.
    if (!m_restoresAfterRestart || !m_app.selectedFile.peek())
        co_return;
    m_config.ensureProxyMode(m_app.tunIf.peek().value_or(false));
    co_await m_reload.asyncProfile();
}

QCoro::Task<> AppEntry::tellNotMigrated(QStringList lines)
{
    // The main shell presents dialogs once it is on screen, shortly after start-up is ready.
    UserPrompts *prompts = m_prompts;
    // Waits up to ten seconds for the shell to accept dialogs; with no prompts object, or after a
    // timeout, the message is dropped.
    if (!prompts || !co_await prompts->untilCanAsk(std::chrono::seconds(10)))
        co_return; // no window to say it in; the log has every failure
    (void)co_await prompts->ask(norvane::tr("migrate.notMigratedTitle"),
                                norvane::tr("migrate.notMigrated", {{"profiles", lines.join(QLatin1Char('\n'))}}),
                                {norvane::tr("common.close")});
}

void AppEntry::initTerminationHook()
{
    m_lifecycle = std::make_unique<MethodChannel>(QString::fromLatin1(lifecycleChannel));
    m_lifecycle->setMethodCallHandler([this](QString method, QVariant) -> QCoro::Task<MethodResult> {
        // Other method names are answered with success and no action.
        if (method != QLatin1String("prepareTermination"))
            co_return MethodResult::success();
        // Each step is wrapped on its own, so a failure in one still lets the next run: the config
        // is flushed first, then the core is disposed, and the log file is closed last.
        try {
            m_app.flushAppConfig();
        } catch (...) {
        }
        try {
            co_await m_core.dispose();
        } catch (...) {
        }
        if (LogFileWriter *writer = LogFileWriter::instance()) {
            try {
                co_await writer->close();
            } catch (...) {
            }
        }
        co_return MethodResult::success();
    });
}

QCoro::Task<> AppEntry::setAutoStart(bool enabled)
{
    // The channel is local, so it exists only until this call completes.
    MethodChannel channel(QString::fromLatin1(launchAtStartupChannel));
    QVariantMap arguments;
    arguments.insert(QStringLiteral("setEnabledValue"), enabled);
    co_await channel.invokeMethod(QStringLiteral("launchAtStartupSetEnabled"), arguments);
}

} // namespace norvane
