/*
 * Holds the live core settings and keeps config.json in step with them. Loading at start-up goes
 * through updateConfig, so the file is written back in its normal form, and then the log threshold
 * is set from the loaded level. updateConfig and ensureProxyMode save at once, while edit only
 * replaces the value and signals. saveToDisk writes a copy with TUN and system proxy off, so the
 * file holds both switches off whenever this code writes it.
 */
#include "services/coreconfig.h"

#include "i18n/tr.h"
#include "storage/coreconfigstorage.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

CoreConfig::CoreConfig(QObject *parent)
    : QObject(parent)
{
}

CoreConfig::~CoreConfig() = default;

void CoreConfig::initCoreConfig(Observable<std::optional<QString>> &notice)
{
    // Without the file the defaults stay and nothing is written, but the log threshold below is
    // still set.
    if (CoreConfigStorage::exists()) {
        // Through the internal update, which also writes the file back in its normal form.
        std::optional<CoreConfigStorage::SetAside> setAside;
        updateConfig([&setAside](const SingboxConfig &) { return CoreConfigStorage::load(&setAside); });
        // The user learns that their settings are back to the defaults, and where the old file is.
        if (setAside && !notice.peek()) {
            notice.set(setAside->backupPath.isEmpty() ? norvane::tr(
                           "core.configUnreadable", {{"file", CoreConfigStorage::path()}, {"error", setAside->error}})
                                                      : norvane::tr("core.configSetAside",
                                                                    {{"file", CoreConfigStorage::path()},
                                                                     {"error", setAside->error},
                                                                     {"backup", setAside->backupPath}}));
        }
    }
    // Falls back to info when the settings have no log level; without a log writer nothing is set.
    if (auto *log = LogFileWriter::instance())
        log->setLogLevel(coreConfig.peek().logLevel.value_or(LogLevel::info));
}

void CoreConfig::updateConfig(const std::function<SingboxConfig(const SingboxConfig &)> &change)
{
    // The result of change replaces the value, and the save follows even when nothing differs.
    coreConfig.set(change(coreConfig.peek()));
    saveToDisk();
}

void CoreConfig::edit(SingboxConfig next)
{
    coreConfig.set(std::move(next));
    Q_EMIT edited();
}

void CoreConfig::saveToDisk()
{
    try {
        // Only the copy gets the switches off; coreConfig in memory keeps them. A failure is
        // logged, not thrown, so callers go on.
        SingboxConfig::Changes switchesOff;
        switchesOff.tun = TunConfig{false};
        switchesOff.systemProxy = false;
        CoreConfigStorage::save(coreConfig.peek().copyWith(switchesOff));
    } catch (const std::exception &e) {
        appLog(QStringLiteral("core_config"), QStringLiteral("save core config failed: ") + errorText(e),
               LogLevel::warning);
    }
}

void CoreConfig::ensureProxyMode(bool tun)
{
    const SingboxConfig &c = coreConfig.peek();
    // An unset systemProxy counts as off. Example: tun true with TUN on and systemProxy unset
    // returns early; tun false with TUN off and systemProxy unset updates it to true.
    if (c.tunOn() == tun && c.systemProxy.value_or(false) == !tun)
        return;
    updateConfig([tun](const SingboxConfig &current) {
        SingboxConfig::Changes ch;
        ch.tun = TunConfig{tun};
        ch.systemProxy = !tun;
        return current.copyWith(ch);
    });
}

} // namespace norvane
