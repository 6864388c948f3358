/*
 * Loads and saves the app's core settings as a JSON object in the home directory. encode turns a
 * SingboxConfig into the file's nested sections plus two flat switches, and decode reads them
 * back. save writes encode's pretty-printed text through AtomicFile. load decodes
 * AtomicFile::read's bytes and moves a file that fails aside to a .bak copy. Fields the file does
 * not mention stay absent in the decoded config, except LAN access and the system proxy, which
 * decode always sets.
 */
#include "storage/coreconfigstorage.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <QFile>

#include "domain/constants.h"
#include "storage/atomicfile.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

const QString kFileName = QStringLiteral("config.json");
const QString kLegacyFileName = QStringLiteral("config.yaml");

// Narrows a 64-bit JSON integer by saturating instead of wrapping: 3000000000 becomes INT_MAX and
// -3000000000 becomes INT_MIN.
int clampToInt(qint64 v)
{
    return int(std::clamp<qint64>(v, INT_MIN, INT_MAX));
}

} // namespace

QString CoreConfigStorage::path()
{
    return Constants::homePath(kFileName);
}

bool CoreConfigStorage::exists()
{
    return QFile::exists(path());
}

json::object CoreConfigStorage::encode(const SingboxConfig &config)
{
    json::object o;
    if (config.logLevel) {
        json::object log;
        log["level"] = json::fromQString(singboxName(*config.logLevel));
        o["log"] = std::move(log);
    }
    // The mixed inbound is written when a port is set or the system proxy is on. With neither, the
    // section is left out, and decode then reads LAN access and the system proxy as off.
    if (config.mixedPort || config.systemProxy.value_or(false)) {
        json::array inbounds;
        inbounds.emplace_back(config.toMixedInbound());
        o["inbounds"] = std::move(inbounds);
    }
    // The mode and the controller address are stored only inside this section. With the controller
    // off they are not written, and decode leaves them absent.
    if (config.externalController.value_or(false)) {
        json::object clashApi;
        if (config.mode)
            clashApi["default_mode"] = json::fromQString(singboxName(*config.mode));
        clashApi["external_controller"] = json::fromQString(
            config.externalControllerAddr.value_or(SingboxConfig::defaultControllerAddr));
        json::object experimental;
        experimental["clash_api"] = std::move(clashApi);
        o["experimental"] = std::move(experimental);
    }
    if (config.ipv6) {
        json::object dns;
        dns["strategy"] = *config.ipv6 ? "prefer_ipv6" : "ipv4_only";
        o["dns"] = std::move(dns);
    }
    // The two flat switches are always written, with absent values written as false.
    o["port_enabled"] = config.portEnabled.value_or(false);
    o["api_enabled"] = config.externalController.value_or(false);
    return o;
}

SingboxConfig CoreConfigStorage::decode(const QByteArray &text)
{
    json::ParseOptions options;
    options.allowBom = true; // people edit this file by hand
    const json::value root = json::parse(text, options);
    const json::object &o = json::asObject(root, "config.json");

    const json::object *mixed = nullptr;
    // Only the first inbound whose type is the string "mixed" is used; entries that are not
    // objects, or that have another type, are skipped.
    if (const json::array *inbounds = json::optArray(o, "inbounds")) {
        for (const json::value &e : *inbounds) {
            if (!e.is_object())
                continue;
            const json::value *type = e.get_object().if_contains("type");
            if (type && type->is_string() && type->get_string() == "mixed") {
                mixed = &e.get_object();
                break;
            }
        }
    }
    const json::object *experimental = json::optObject(o, "experimental");
    const json::object *clashApi = experimental ? json::optObject(*experimental, "clash_api") : nullptr;
    const json::object *dns = json::optObject(o, "dns");
    const json::object *log = json::optObject(o, "log");

    SingboxConfig c;
    if (mixed) {
        if (const auto port = json::optInteger(*mixed, "listen_port"))
            c.mixedPort = clampToInt(*port);
        const json::value *listen = mixed->if_contains("listen");
        c.allowLan = !(listen && listen->is_string() && listen->get_string() == "127.0.0.1");
        c.systemProxy = json::optBool(*mixed, "set_system_proxy").value_or(false);
    } else {
        c.allowLan = false;
        c.systemProxy = false;
    }
    if (clashApi) {
        if (const auto m = json::optString(*clashApi, "default_mode"))
            c.mode = modeFromName(m->toLower());
        c.externalControllerAddr = json::optString(*clashApi, "external_controller");
    }
    if (log) {
        if (const auto level = json::optString(*log, "level"))
            c.logLevel = *level == QLatin1String("warn") ? std::optional(LogLevel::warning) : logLevelFromName(*level);
    }
    if (dns) {
        if (const auto strategy = json::optString(*dns, "strategy"))
            c.ipv6 = *strategy == QLatin1String("prefer_ipv6");
    }
    // The controller switch comes from api_enabled, not from whether the API section exists.
    c.externalController = json::optBool(o, "api_enabled");
    c.portEnabled = json::optBool(o, "port_enabled");
    return c;
}

SingboxConfig CoreConfigStorage::load(std::optional<SetAside> *setAside)
{
    const QString file = path();
    // A missing file is not an error: every field stays absent, and nothing is logged or moved.
    if (!QFile::exists(file))
        return {};
    try {
        return decode(AtomicFile::read(file));
    } catch (const std::exception &e) {
        appLog(QStringLiteral("settings"),
               QStringLiteral("Failed to load core config, using defaults: ") + errorText(e), LogLevel::warning);
        // rename(2) replaces an earlier backup in one step; a failure leaves the file where it is.
        const QString backup = file + QStringLiteral(".bak");
        // std::rename takes local 8-bit file names, hence encodeName. Its result only decides
        // whether setAside names the backup.
        const bool moved = std::rename(QFile::encodeName(file).constData(), QFile::encodeName(backup).constData()) == 0;
        if (setAside)
            *setAside = SetAside{errorText(e), moved ? backup : QString()};
        return {};
    }
}

void CoreConfigStorage::save(const SingboxConfig &config)
{
    const std::string text = json::toPretty(encode(config));
    // Written through a synced temporary file: a crash mid-write must not cost the user their
    // settings (a truncated file would load as all defaults).
    AtomicFile::write(path(), QByteArray(text.data(), qsizetype(text.size())));
}

void CoreConfigStorage::createDefault()
{
    // An existing config.yaml also blocks the write, so defaults never appear beside the
    // predecessor's file.
    if (exists() || QFile::exists(Constants::homePath(kLegacyFileName)))
        return;
    try {
        // Only IoError is swallowed; any other exception from encoding or writing reaches the
        // caller.
        save(SingboxConfig::defaults());
    } catch (const IoError &) {
        // The app keeps the defaults in memory and tries again at the next save.
    }
}

} // namespace norvane
