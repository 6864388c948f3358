#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "domain/enums.h"
#include "domain/profile.h"
#include "storage/appstoredconfig.h"
#include "util/observable.h"

// The app-wide state that is not the core settings: the profile list and the selection, the app's
// preferences, the two error texts the screens show, and the last configuration the core accepted.
// Filled from settings.json at start-up; afterwards every change of a stored value is written back
// one second after the last change. Also owns the hourly subscription check.
namespace norvane {

class CoreConfig;

class AppState : public QObject
{
    Q_OBJECT
public:
    struct Timings
    {
        std::chrono::milliseconds saveDebounce{1000};
        std::chrono::milliseconds subUpdateInterval{std::chrono::hours(1)};
    };

    // The theme is held by `config` and stored here.
    explicit AppState(CoreConfig &config, QObject *parent = nullptr);
    ~AppState() override;

    // Stored in settings.json (the theme is held by CoreConfig and stored here too).
    Observable<std::optional<QString>> selectedFile; // a profile's file, or an absolute path
    Observable<QList<Profile>> profiles;
    Observable<QString> delayTestUrl{AppStoredConfig::defaultDelayTestUrl};
    Observable<std::optional<bool>> tunIf; // true: TUN, false: system proxy
    Observable<QString> subUA;             // "" = the built-in User-Agent
    Observable<QString> ruleSetProxy{AppStoredConfig::defaultRuleSetProxy};
    Observable<bool> autoCheckUpdate{true};
    Observable<bool> autoStart{false};
    Observable<TunStack> tunStack{TunStack::mixed};
    Observable<std::optional<QString>> appLocale; // absent: the device's languages decide

    // Not stored.
    Observable<std::optional<QString>> profileError;     // shown as an error dialog, cleared by the screen
    Observable<std::optional<QString>> initError;        // start-up failure shown by the shell
    Observable<int> localeVersion{0};                    // bumped on every change of appLocale
    Observable<std::optional<QString>> lastMergedConfig; // last configuration the core accepted
    Observable<bool> appReady{false};                    // the shell switches from the splash when true

    // The profiles directory in the home directory.
    [[nodiscard]] static QString profilesFullPath();
    // subUA, or the built-in User-Agent when it is empty.
    [[nodiscard]] QString resolvedSubUA() const;

    // Loads settings.json into the values and starts auto-save and the subscription timer. Throws
    // TypeError when settings.json has a member of the wrong type.
    void initAppConfig();
    // Cancels a pending auto-save and saves now. Returns false (and logs) when the save failed. Before
    // the settings were loaded it saves nothing.
    bool flushAppConfig();

    // Filtering and selection rules used at start-up.
    [[nodiscard]] static QList<Profile> filterExistingProfiles(const QList<Profile> &stored);
    [[nodiscard]] static std::optional<QString> resolveSelected(const std::optional<QString> &stored,
                                                                const QList<Profile> &list);

    // Injection points (tests, start-up wiring).
    Timings timings;
    // Run by the hourly timer: the automatic subscription refresh (none: the timer does nothing).
    std::function<void()> onSubUpdateTick;
    // Switches the translation tables to a stored language code (LocaleSettings by default).
    std::function<void(const QString &)> applyLocale;

private:
    void startAutoSave();
    void startSubUpdateTimer();
    void save();

    CoreConfig &m_config;
    QPointer<Effect> m_autoSave;
    QTimer m_saveTimer;
    QTimer m_subUpdateTimer;
    bool m_localeSubscribed = false;
    // settings.json was read into the values. Until then the values are defaults, and writing them
    // back would replace the user's file (one that failed to load, say) with them.
    bool m_loaded = false;
};

} // namespace norvane
