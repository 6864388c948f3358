/*
 * Loads the app's stored settings into observable values at start-up and writes them back after
 * changes. initAppConfig reads settings.json, keeps only the profiles whose files are in the
 * profiles directory, and picks a selection that can be activated. It then marks the state loaded
 * and starts an effect that reads every stored value, so any later change restarts a single-shot
 * debounce timer whose timeout saves. flushAppConfig cancels that timer and saves at once, but
 * only once loading has happened.
 */
#include "services/appstate.h"

#include <filesystem>
#include <system_error>

#include <QFile>
#include <QSet>

#include "domain/constants.h"
#include "i18n/localesettings.h"
#include "services/coreconfig.h"
#include "services/defaults.h"
#include "storage/appsettingsstorage.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

AppState::AppState(CoreConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    // Single-shot, and restarted on every change, so a burst of changes ends in one save after the
    // last of them.
    m_saveTimer.setSingleShot(true);
    connect(&m_saveTimer, &QTimer::timeout, this, [this]() {
        try {
            save();
        } catch (const std::exception &e) {
            // Nothing is lost: the values stay in memory and the next change saves again.
            appLog(QStringLiteral("settings"), QStringLiteral("save settings failed: ") + errorText(e),
                   LogLevel::warning);
        }
    });
    applyLocale = [](const QString &tag) { LocaleSettings::instance().setLocaleRaw(tag); };
    connect(&m_subUpdateTimer, &QTimer::timeout, this, [this]() {
        if (onSubUpdateTick)
            onSubUpdateTick();
    });
}

AppState::~AppState()
{
    if (m_autoSave)
        m_autoSave->dispose();
}

QString AppState::profilesFullPath()
{
    return Constants::profilesDir();
}

QString AppState::resolvedSubUA() const
{
    const QString ua = subUA.peek();
    return ua.isEmpty() ? Defaults::userAgent() : ua;
}

QList<Profile> AppState::filterExistingProfiles(const QList<Profile> &stored)
{
    namespace fs = std::filesystem;
    // The name is encoded with the file system's encoding so that names outside ASCII are listed
    // and compared as QFile sees them.
    const fs::path dir(QFile::encodeName(profilesFullPath()).toStdString());
    std::error_code ec;
    // A missing directory, or an error while checking it, keeps the whole stored list rather than
    // dropping every profile.
    if (!fs::exists(dir, ec))
        return stored;
    QSet<QString> names;
    // The error-code overloads throw nothing: the loop stops at the first error, and ec then holds
    // it for the check below.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(QFile::decodeName(QByteArray::fromStdString(it->path().filename().string())));
    if (ec) {
        appLog(QStringLiteral("settings"),
               QStringLiteral("list profiles dir failed, keeping stored list: ") + QString::fromStdString(ec.message()),
               LogLevel::warning);
        return stored;
    }
    QList<Profile> kept;
    kept.reserve(stored.size());
    // Example: stored [a.json, b.json] with a.json and c.json on disk keeps [a.json]; files on
    // disk that are not in the list are never added.
    for (const Profile &p : stored) {
        if (names.contains(p.file))
            kept.append(p);
    }
    return kept;
}

std::optional<QString> AppState::resolveSelected(const std::optional<QString> &stored, const QList<Profile> &list)
{
    // A stored value is kept only when a listed profile has exactly that file. Example: stored
    // "b.json" with list [a.yaml, c.json] falls through and returns "c.json"; an empty list
    // returns nullopt.
    if (stored) {
        for (const Profile &p : list) {
            if (p.file == *stored)
                return stored;
        }
    }
    // The fallback is the first profile that can be activated: one the predecessor left in YAML
    // (its conversion failed) cannot.
    for (const Profile &p : list) {
        if (!p.file.endsWith(QLatin1String(".yaml")) && !p.file.endsWith(QLatin1String(".yml")))
            return p.file;
    }
    return std::nullopt;
}

void AppState::initAppConfig()
{
    const AppStoredConfig stored = AppStoredConfig::fromJson(AppSettingsStorage::load());

    // The preferences go in before the selection: the TUN stack is watched by the reload effect,
    // which must not schedule a reload of the profile that start-up is about to activate anyway.
    delayTestUrl.set(stored.delayTestUrl);
    subUA.set(stored.subUA);
    ruleSetProxy.set(stored.ruleSetProxy);
    autoCheckUpdate.set(stored.autoCheckUpdate);
    autoStart.set(stored.autoStart);
    tunStack.set(stored.tunStack);
    tunIf.set(stored.tunIf.value_or(false));

    // The selection is resolved against the filtered list, so it never names a profile whose file
    // has gone.
    const QList<Profile> kept = filterExistingProfiles(stored.profiles);
    selectedFile.set(resolveSelected(stored.selectedFile, kept));
    profiles.set(kept);

    // An unknown theme name leaves themeMode as it was.
    if (stored.themeMode) {
        if (const auto mode = themeModeFromName(*stored.themeMode))
            m_config.themeMode.set(*mode);
    }
    if (stored.locale) {
        appLocale.set(*stored.locale);
        if (applyLocale)
            applyLocale(*stored.locale);
    }

    // Set only now, when the values hold the file's contents, so that from here on flushAppConfig
    // writes them.
    m_loaded = true;
    startAutoSave();
    startSubUpdateTimer();

    // The flag keeps a second call from adding a second observer; the bump here gives listeners
    // one change for the loaded language.
    if (!m_localeSubscribed) {
        m_localeSubscribed = true;
        localeVersion.set(localeVersion.peek() + 1);
        appLocale.observe(this,
                          [this](const std::optional<QString> &) { localeVersion.set(localeVersion.peek() + 1); });
    }
}

void AppState::startAutoSave()
{
    // Disposing the old effect keeps a second call from leaving two effects that both restart the
    // timer.
    if (m_autoSave)
        m_autoSave->dispose();
    // The effect reads every stored value, the theme from CoreConfig included, so that a change of
    // any of them runs it again and restarts the timer.
    m_autoSave = new Effect(
        [this]() {
            (void)selectedFile.get();
            (void)profiles.get();
            (void)delayTestUrl.get();
            (void)tunIf.get();
            (void)subUA.get();
            (void)ruleSetProxy.get();
            (void)m_config.themeMode.get();
            (void)autoCheckUpdate.get();
            (void)autoStart.get();
            (void)appLocale.get();
            (void)tunStack.get();
            // Example with the default 1000 ms: changes at 0 ms and at 600 ms produce a single
            // save at about 1600 ms.
            m_saveTimer.start(timings.saveDebounce);
        },
        this);
}

void AppState::startSubUpdateTimer()
{
    m_subUpdateTimer.stop();
    // Not single-shot, so it fires every interval (hourly by default) until it is restarted.
    m_subUpdateTimer.start(timings.subUpdateInterval);
}

bool AppState::flushAppConfig()
{
    // Stopped first so that a pending debounce does not save a second time after this save.
    m_saveTimer.stop();
    if (!m_loaded)
        return true; // nothing was loaded, so nothing changed; the file stays as the user left it
    try {
        save();
        return true;
    } catch (const std::exception &e) {
        appLog(QStringLiteral("settings"), QStringLiteral("save settings failed: ") + errorText(e), LogLevel::warning);
        return false;
    }
}

// Throws on failure. Both callers catch and log, and the values in memory are left as they were.
void AppState::save()
{
    // The ignored release version is kept in the file by the update check; carry it over as is.
    std::optional<QString> ignoredVersion;
    {
        const json::object current = AppSettingsStorage::load();
        // Only a string is carried over; when the member is absent or of another type, it is
        // dropped from the file.
        if (const json::value *v = current.if_contains("ignored-version"); v && v->is_string())
            ignoredVersion = json::toQString(v->get_string());
    }
    AppStoredConfig c;
    c.selectedFile = selectedFile.peek();
    c.profiles = profiles.peek();
    c.delayTestUrl = delayTestUrl.peek();
    c.tunIf = tunIf.peek();
    c.subUA = subUA.peek();
    if (const auto theme = m_config.themeMode.peek())
        c.themeMode = name(*theme);
    c.ignoredVersion = ignoredVersion;
    c.autoCheckUpdate = autoCheckUpdate.peek();
    c.locale = appLocale.peek();
    c.autoStart = autoStart.peek();
    c.tunStack = tunStack.peek();
    c.ruleSetProxy = ruleSetProxy.peek();
    AppSettingsStorage::save(c.toJson());
}

} // namespace norvane
