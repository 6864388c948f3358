#pragma once

#include <functional>
#include <optional>

#include <QObject>

#include "domain/singboxconfig.h"
#include "services/processinstance.h"
#include "services/thememode.h"
#include "util/observable.h"

// The live core settings (`coreConfig`) and the chosen theme. The settings start at the defaults,
// are loaded from config.json at start-up, and are saved on every change with the TUN and
// system-proxy switches off (both live only in memory). The internal update changes the settings
// without asking for a reload; the user-facing switches that do reload are in CoreSwitches.
namespace norvane {

class CoreConfig : public QObject, public ProcessInstance<CoreConfig>
{
    Q_OBJECT
public:
    explicit CoreConfig(QObject *parent = nullptr);
    ~CoreConfig() override;

    Observable<SingboxConfig> coreConfig{SingboxConfig::defaults()};
    Observable<std::optional<ThemeMode>> themeMode;

    // Loads config.json (when it exists), sets the app log's threshold, and registers the reload
    // effect of the core switches (CoreSwitches::instance()).
    void initCoreConfig();

    // Replaces coreConfig with change(current) without scheduling a reload, then saves.
    void updateConfig(const std::function<SingboxConfig(const SingboxConfig &)> &change);
    // Writes coreConfig to config.json with TUN off and system proxy off. Failures are logged.
    void saveToDisk();
    // Makes exactly one of the two switches match the chosen proxy method, without a reload.
    void ensureProxyMode(bool tun);

    [[nodiscard]] ThemeMode resolvedThemeMode() const { return themeMode.peek().value_or(ThemeMode::system); }

    // Set while the internal update replaces coreConfig; the reload effect reads and clears it.
    [[nodiscard]] bool suppressNextReload() const { return m_suppressNextReload; }
    void clearSuppressNextReload() { m_suppressNextReload = false; }

private:
    bool m_suppressNextReload = false;
};

} // namespace norvane
