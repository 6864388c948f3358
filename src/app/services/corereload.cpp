#include "services/corereload.h"

#include <algorithm>

#include <QFile>
#include <QFileInfo>

#include "core/libcore.h"
#include "domain/constants.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/profilemerge.h"
#include "storage/atomicfile.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

const QString kCategory = QStringLiteral("profile");

void logProfile(const QString &message, LogLevel level)
{
    appLog(kCategory, message, level);
}

// What the user is shown when the core refuses to start: the reasons a TUN device cannot be made are
// told in the user's language (the core's own text, in English, stays in the log); anything else as
// the core said it.
QString shownStartError(const QString &error)
{
    if (error.contains(QLatin1String("TUN mode needs administrator rights")))
        return norvane::tr("core.tunNeedsElevation");
    if (error.contains(QLatin1String("this system has no TUN device")))
        return norvane::tr("core.noTunDevice");
    if (error.contains(QLatin1String("lets only root open /dev/net/tun")))
        return norvane::tr("core.tunDeviceRootOnly");
    return error;
}

} // namespace

CoreReload::CoreReload(LibCore &core, AppState &app, CoreConfig &config, QObject *parent)
    : QObject(parent)
    , m_core(core)
    , m_app(app)
    , m_config(config)
{
}

CoreReload::~CoreReload()
{
    if (m_selectionWatcher)
        m_selectionWatcher->dispose();
}

QString CoreReload::resolveSelectedPath(const QString &selection)
{
    if (QFileInfo(selection).isAbsolute())
        return selection;
    return Constants::profilesDir() + QLatin1Char('/') + selection;
}

void CoreReload::recordMergedConfig(const QString &text)
{
    m_app.lastMergedConfig.set(text);
}

void CoreReload::writeTunConfigCache(const QString &text)
{
    try {
        // Replaced in one step so an outside reader never sees half a configuration.
        AtomicFile::write(Constants::homePath(QStringLiteral("cache-tun.json")), text.toUtf8(), QStringLiteral(".tmp"),
                          AtomicFile::Durability::replaceOnly);
    } catch (const std::exception &e) {
        logProfile(QStringLiteral("write cache-tun.json failed: ") + errorText(e), LogLevel::warning);
    }
}

QCoro::Task<bool> CoreReload::asyncProfile()
{
    const std::optional<QString> selection = m_app.selectedFile.peek();
    if (!selection)
        co_return true;
    co_return co_await activateProfile(resolveSelectedPath(*selection));
}

QCoro::Task<> CoreReload::settled()
{
    // The newest activation waits for the ones before it; another may have been queued meanwhile.
    while (const std::shared_ptr<Completion> last = m_inFlight)
        co_await *last;
}

QCoro::Task<bool> CoreReload::activateProfile(QString path)
{
    // Activations are started and forgotten (by the selection watcher, the settings debounce), so
    // one may still wait when the app goes: after every suspension it goes on only while this
    // service is there.
    QPointer<CoreReload> self(this);
    // Each activation waits for the one before it, whatever that one's outcome; the newest is the
    // one in flight, so requests run in the order they were made and none is skipped.
    std::shared_ptr<Completion> previous = m_inFlight;
    auto mine = std::make_shared<Completion>();
    m_inFlight = mine;
    if (previous)
        co_await *previous;

    bool result = false;
    if (self) {
        try {
            result = co_await doActivateProfile(std::move(path));
        } catch (const std::exception &e) {
            // doActivateProfile reports its own failures; this is a last guard so the chain never breaks.
            if (self)
                m_app.profileError.set(userErrorText(e));
            logProfile(QStringLiteral("_activateProfile: unexpected error: ") + errorText(e), LogLevel::error);
        }
    }
    if (self && m_inFlight == mine)
        m_inFlight.reset();
    mine->complete();
    co_return result;
}

QCoro::Task<bool> CoreReload::doActivateProfile(QString path)
{
    AppState &app = m_app;
    LibCore &lib = m_core;
    // The controller's pending calls fail while it is destroyed, which resumes this in the middle of
    // its destructor: nothing may be asked of it then, nor of this service once it is gone.
    QPointer<CoreReload> self(this);
    QPointer<LibCore> core(&lib);
    const auto abandoned = [&self, &core] {
        if (self && core)
            return false;
        logProfile(QStringLiteral("_activateProfile: abandoned, the app is closing"), LogLevel::debug);
        return true;
    };
    const InEffect attempt{m_config.coreConfig.peek(), app.selectedFile.peek()};

    QString merged;
    std::exception_ptr failure;
    try {
        // Steps 1 to 4: read, merge, and decide whether to defer or adopt.
        const QByteArray profile = AtomicFile::read(path);
        const std::string text = mergeProfileConfig(std::string_view(profile.constData(), std::size_t(profile.size())),
                                                    m_config.coreConfig.peek(), m_app.tunStack.peek());
        merged = QString::fromUtf8(text.data(), qsizetype(text.size()));

        const QString state = lib.kernelState.peek();
        if (state == QLatin1String("starting")) {
            m_pendingReload = path;
            logProfile(QStringLiteral("_activateProfile: core is starting, deferring reload"), LogLevel::debug);
            co_return true;
        }
        if (!app.lastMergedConfig.peek() && state == QLatin1String("running")) {
            // The core already ran before the app started: adopt it instead of restarting it.
            recordMergedConfig(merged);
            m_inEffect = attempt;
            if (m_config.coreConfig.peek().tunOn())
                writeTunConfigCache(merged);
            co_return true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString error = errorText(failure);
        app.profileError.set(userErrorText(failure));
        logProfile(QStringLiteral("_activateProfile: unexpected error: ") + error, LogLevel::error);
        restoreInEffect(attempt);
        co_return false;
    }

    // The statistics are left alone: a running core applies the new configuration in place and its
    // totals go on, so Home's counters must not drop to nothing and back. A core that really restarts
    // says so with its state events, which clear them.

    QString checkError;
    try {
        checkError = co_await lib.checkConfig(merged);
    } catch (const std::exception &e) {
        // The check is advisory: when it cannot run, the start itself will tell.
        logProfile(QStringLiteral("checkConfig failed: ") + errorText(e), LogLevel::warning);
    }
    if (abandoned())
        co_return false;
    if (!checkError.isEmpty()) {
        app.profileError.set(checkError);
        restoreInEffect(attempt);
        co_return false;
    }

    try {
        co_await lib.startCoreWithContent(merged, app.ruleSetProxy.peek());
    } catch (...) {
        failure = std::current_exception();
    }
    if (abandoned())
        co_return false;
    if (failure) {
        const QString error = errorText(failure);
        app.profileError.set(shownStartError(error));
        logProfile(QStringLiteral("_activateProfile: startCoreWithContent failed: ") + error, LogLevel::error);
        co_await rollBack(merged);
        if (abandoned())
            co_return false;
        restoreInEffect(attempt);
        co_return false;
    }

    recordMergedConfig(merged);
    m_inEffect = attempt;
    if (m_config.coreConfig.peek().tunOn())
        writeTunConfigCache(merged);
    app.profileError.set(std::nullopt);
    co_return true;
}

QCoro::Task<> CoreReload::rollBack(QString failedConfig)
{
    const std::optional<QString> previous = m_app.lastMergedConfig.peek();
    if (!previous || *previous == failedConfig)
        co_return;
    std::exception_ptr failure;
    try {
        co_await m_core.startCoreWithContent(*previous, m_app.ruleSetProxy.peek());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        logProfile(QStringLiteral("_activateProfile: rollback failed: ") + errorText(failure), LogLevel::error);
    else
        logProfile(QStringLiteral("_activateProfile: rolled back to previous config"), LogLevel::warning);
}

void CoreReload::restoreInEffect(const InEffect &attempt)
{
    if (!m_inEffect)
        return; // nothing was in effect: the failed settings are all there is to show
    const InEffect &effect = *m_inEffect;
    CoreConfig &config = m_config;
    AppState &app = m_app;

    // The mode is sent to the running core directly, never through an activation, so the core runs
    // whatever mode was chosen last and it is never put back.
    const SingboxConfig &current = config.coreConfig.peek();
    SingboxConfig restored = current;
    bool changed = false;
    auto restore = [&](auto SingboxConfig::*field) {
        if (current.*field == attempt.settings.*field && attempt.settings.*field != effect.settings.*field) {
            restored.*field = effect.settings.*field;
            changed = true;
        }
    };
    restore(&SingboxConfig::mixedPort);
    restore(&SingboxConfig::allowLan);
    restore(&SingboxConfig::logLevel);
    restore(&SingboxConfig::ipv6);
    restore(&SingboxConfig::tun);
    restore(&SingboxConfig::externalController);
    restore(&SingboxConfig::externalControllerAddr);
    restore(&SingboxConfig::portEnabled);
    restore(&SingboxConfig::systemProxy);
    if (changed) {
        logProfile(QStringLiteral("_activateProfile: settings restored to the ones in effect (port=")
                       + QString::number(restored.effectiveMixedPort()) + QLatin1Char(')'),
                   LogLevel::warning);
        // The internal update: no reload, and config.json is written with the restored values.
        config.updateConfig([&restored](const SingboxConfig &) { return restored; });
        if (restored.logLevel != current.logLevel) {
            if (auto *log = LogFileWriter::instance())
                log->setLogLevel(restored.logLevel.value_or(LogLevel::info));
        }
    }

    // The selection goes back only to a profile that is still listed (a refreshed subscription
    // gets a new file, a removed one is gone).
    const std::optional<QString> &previous = effect.selection;
    if (app.selectedFile.peek() != attempt.selection || attempt.selection == previous)
        return;
    const bool listed = !previous
        || std::any_of(app.profiles.peek().cbegin(), app.profiles.peek().cend(),
                       [&previous](const Profile &p) { return p.file == *previous; })
        || (QFileInfo(*previous).isAbsolute() && QFileInfo::exists(*previous));
    if (!listed)
        return;
    logProfile(QStringLiteral("_activateProfile: selection restored to ") + previous.value_or(QStringLiteral("none")),
               LogLevel::warning);
    m_restoringSelection = true;
    app.selectedFile.set(previous);
    m_restoringSelection = false;
}

void CoreReload::flushPendingReload()
{
    if (!m_pendingReload)
        return;
    const QString path = *std::exchange(m_pendingReload, std::nullopt);
    logProfile(QStringLiteral("flushPendingReload: replaying deferred reload"), LogLevel::info);
    auto activation = activateProfile(path);
}

void CoreReload::startWatchingSelectedFile()
{
    QObject::connect(&m_core, &LibCore::kernelRunning, this, &CoreReload::flushPendingReload, Qt::UniqueConnection);
    if (m_selectionWatcher)
        m_selectionWatcher->dispose();
    m_selectionWatcher = new Effect(
        [this]() {
            const std::optional<QString> selection = m_app.selectedFile.get();
            // Everything below must not become a dependency: only the selection re-runs this.
            Effect::untracked([this, &selection]() {
                if (!selection || m_restoringSelection)
                    return;
                const QString path = resolveSelectedPath(*selection);
                if (!QFileInfo::exists(path))
                    return;
                logProfile(QStringLiteral("startWatchingSelectedFile: activating profile ") + *selection
                               + QStringLiteral(" (state=") + m_core.kernelState.peek() + QLatin1Char(')'),
                           LogLevel::info);
                m_app.profileError.set(std::nullopt);
                auto activation = activateProfile(path);
            });
        },
        this);
}

} // namespace norvane
