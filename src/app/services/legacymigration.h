#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "domain/profile.h"
#include "domain/singboxconfig.h"

// The one-time move from the predecessor's files in the same home directory: its core settings in
// config.yaml become config.json, and its Clash-style YAML profiles become sing-box JSON profiles
// (converted by the core). config.yaml is the marker: it is deleted only when everything
// succeeded. What failed is remembered with a fingerprint of its file (legacy-migration.json), so
// later starts try again only a file that has changed since, and the user hears of a failure once.
namespace norvane {

class LibCore;

class LegacyMigration
{
public:
    // Converts a profile text (YAML) into a sing-box JSON text.
    using Conversion = std::function<QCoro::Task<QString>(QString)>;

    // core: the controller whose converter and checker are used (not null).
    explicit LegacyMigration(LibCore *core);

    // Does nothing without config.yaml. Never fails: every problem is a warning in the log. Gives
    // the profiles that newly failed to convert, one "name: reason" line each, for the user.
    QCoro::Task<QStringList> migrateLegacy();

    // config.yaml read into core settings; nullopt (and a warning) when it cannot be read or is not
    // a mapping. A key of an unexpected type is skipped with a warning; the others still count.
    [[nodiscard]] static std::optional<SingboxConfig> loadLegacyConfig();
    // Parses the text of config.yaml. Throws Error when it is not a YAML mapping; keys of an
    // unexpected type are left out and named in *skipped.
    [[nodiscard]] static SingboxConfig parseLegacyConfig(const QByteArray &yaml, QStringList *skipped = nullptr);

    // Converts one YAML profile of directory into a new, validated JSON profile file.
    QCoro::Task<Profile> convertLocalFile(Conversion convert, QString directory, Profile profile);

private:
    [[nodiscard]] LibCore &core() const;
    LibCore *m_core;
};

} // namespace norvane
