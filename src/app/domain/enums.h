#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// The enumerations of the core settings and profiles, with the names the core and the files use.
namespace norvane {

enum class Mode { rule, global, direct };
enum class LogLevel { debug, info, warning, error };
enum class TunStack { gvisor, mixed, system };
enum class ProfileType { url, file };
enum class SortType { defaults, name, delay };

// The identifier as written in code: "rule", "warning", "gvisor", "url", "defaults".
[[nodiscard]] QString name(Mode m);
[[nodiscard]] QString name(LogLevel l);
[[nodiscard]] QString name(TunStack s);
[[nodiscard]] QString name(ProfileType t);
[[nodiscard]] QString name(SortType t);

// Names toward the core: Mode "Rule"/"Global"/"Direct"; LogLevel "warn" for warning.
[[nodiscard]] QString singboxName(Mode m);
[[nodiscard]] QString singboxName(LogLevel l);

// Exact, case-sensitive look-up by identifier; nullopt when nothing matches.
[[nodiscard]] std::optional<Mode> modeFromName(const QString &n);
[[nodiscard]] std::optional<LogLevel> logLevelFromName(const QString &n);
[[nodiscard]] std::optional<TunStack> tunStackFromName(const QString &n);
[[nodiscard]] std::optional<ProfileType> profileTypeFromName(const QString &n);

[[nodiscard]] const QStringList &modeNames();

} // namespace norvane
