#pragma once

#include <functional>
#include <optional>

#include <QObject>

#include "domain/singboxconfig.h"
#include "services/thememode.h"
#include "util/observable.h"

// The live core settings (`coreConfig`) and the chosen theme. The settings start at the defaults,
// are loaded from config.json at start-up, and are saved on every change with the TUN and
// system-proxy switches off (both live only in memory). There are two ways to change them: the
// internal update, made by whoever starts the reload it needs (or needs none), and an edit, which
// announces itself with edited() so that CoreSwitches schedules the reload.
namespace norvane {

class CoreConfig : public QObject
{
    Q_OBJECT
public:
    explicit CoreConfig(QObject *parent = nullptr);
    ~CoreConfig() override;

    Observable<SingboxConfig> coreConfig{SingboxConfig::defaults()};
    Observable<std::optional<ThemeMode>> themeMode;

    // Loads config.json (when it exists) and sets the app log's threshold. A file that could not be
    // read is set aside, and `notice` (the error the screens show) says so unless it says something
    // already.
    void initCoreConfig(Observable<std::optional<QString>> &notice);

    // The internal update: replaces coreConfig with change(current), then saves. Asks for no reload.
    void updateConfig(const std::function<SingboxConfig(const SingboxConfig &)> &change);
    // An edit of the settings a running configuration is made from: replaces coreConfig and emits
    // edited(). Saving is the editor's business.
    void edit(SingboxConfig next);
    // Writes coreConfig to config.json with TUN off and system proxy off. Failures are logged.
    void saveToDisk();
    // Makes exactly one of the two switches match the chosen proxy method, without a reload.
    void ensureProxyMode(bool tun);

    [[nodiscard]] ThemeMode resolvedThemeMode() const { return themeMode.peek().value_or(ThemeMode::system); }

Q_SIGNALS:
    // The settings were edited (not changed by the internal update): the profile must run with them.
    void edited();
};

} // namespace norvane
