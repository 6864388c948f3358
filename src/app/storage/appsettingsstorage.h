#pragma once

#include <QString>

#include "util/json.h"

// Keeps settings.json in the home directory: the app's preferences and the profile list (see
// AppStoredConfig). Reads and writes whole files, never caches. A damaged file is set aside as
// settings.json.bak; a save goes through settings.json.tmp, synced to disk and renamed, so a crash
// leaves the old or the new file. On every load the predecessor's vaskel.json is adopted when the
// app has no settings.json yet.
namespace norvane {

class AppSettingsStorage
{
public:
    [[nodiscard]] static QString path();

    // The stored JSON object; an empty object when there is no file or it is damaged (then it is
    // logged and moved to settings.json.bak).
    [[nodiscard]] static json::object load();
    // Writes the object with two-space indentation. Throws IoError.
    static void save(const json::object &settings);
};

} // namespace norvane
