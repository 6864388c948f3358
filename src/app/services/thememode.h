#pragma once

#include <optional>

#include <QString>

// The chosen appearance. Absent means "follow the system".
namespace norvane {

enum class ThemeMode { light, dark, system };

[[nodiscard]] inline QString name(ThemeMode m)
{
    switch (m) {
    case ThemeMode::light: return QStringLiteral("light");
    case ThemeMode::dark: return QStringLiteral("dark");
    case ThemeMode::system: return QStringLiteral("system");
    }
    return QStringLiteral("system");
}

// Exactly "light", "dark" or "system"; anything else gives nullopt.
[[nodiscard]] inline std::optional<ThemeMode> themeModeFromName(const QString &n)
{
    if (n == QLatin1String("light"))
        return ThemeMode::light;
    if (n == QLatin1String("dark"))
        return ThemeMode::dark;
    if (n == QLatin1String("system"))
        return ThemeMode::system;
    return std::nullopt;
}

} // namespace norvane
