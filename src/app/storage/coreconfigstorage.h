#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "domain/singboxconfig.h"
#include "util/json.h"

// Keeps the app's core settings in config.json in the home directory. The file is shaped like a
// fragment of a sing-box configuration (log level, the mixed inbound, the Clash API, the DNS
// strategy) plus two flat switches of the app's own. The TUN switch is never stored, and the
// system-proxy switch is stored only by the migration (the live settings clear it before saving).
// Stateless: every call works on the file directly.
namespace norvane {

class CoreConfigStorage
{
public:
    [[nodiscard]] static QString path();
    [[nodiscard]] static bool exists();

    // What load() did with a file it could not read.
    struct SetAside
    {
        QString error;      // why it could not be read
        QString backupPath; // where it was moved (config.json.bak); empty when it could not be moved
    };

    // Reads the file. Never fails: a missing file gives every field absent; an unreadable or invalid
    // file logs "Failed to load core config, using defaults: ...", is moved to config.json.bak (as a
    // damaged settings.json is), so that the next save cannot destroy what the user may still want
    // from it, and gives every field absent. `setAside`, when given, says what happened then.
    [[nodiscard]] static SingboxConfig load(std::optional<SetAside> *setAside = nullptr);
    // Writes the file whole. Throws IoError.
    static void save(const SingboxConfig &config);
    // Writes the defaults when neither config.json nor the predecessor's config.yaml exists.
    // File-system errors are ignored (the app then keeps the defaults in memory).
    static void createDefault();

    // The file's JSON object for a config, keys in the file's order.
    [[nodiscard]] static json::object encode(const SingboxConfig &config);
    // Decodes the file's text. Throws TypeError when it is not JSON, not an object, or a member has
    // the wrong type.
    [[nodiscard]] static SingboxConfig decode(const QByteArray &text);
};

} // namespace norvane
