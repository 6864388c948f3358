#pragma once

#include <QString>

// Process-wide constants from which every path of the app is derived.
namespace norvane::Constants {

// The app's home directory (the per-user data directory). Set once at start-up; reading it before
// that is a programming error and throws StateError.
[[nodiscard]] QString homeDir();
[[nodiscard]] bool hasHomeDir();
// Sets the home directory to the given path (start-up and tests), creating it with mode 0700.
void setHomeDir(const QString &path);
// The platform's per-user application data directory for this app.
[[nodiscard]] QString platformHomeDir();
// True on desktop platforms; this build has no other.
[[nodiscard]] constexpr bool isDesktop()
{
    return true;
}

// Paths inside the home directory.
[[nodiscard]] QString homePath(const QString &name);
[[nodiscard]] QString profilesDir();

} // namespace norvane::Constants
