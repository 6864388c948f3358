/*
 * Holds the process-wide home directory in one file-local string; setHomeDir normalises and
 * creates it, and every path helper builds on homeDir(), which throws until it has been set.
 */
#include "domain/constants.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "util/errors.h"

namespace norvane::Constants {

namespace {
QString g_homeDir;
}

QString homeDir()
{
    if (g_homeDir.isEmpty())
        throw StateError(QStringLiteral("Constants.homeDir read before it was set"));
    return g_homeDir;
}

bool hasHomeDir()
{
    return !g_homeDir.isEmpty();
}

void setHomeDir(const QString &path)
{
    // Relative paths resolve against the working directory and "." or ".." parts are folded, so
    // every derived path is absolute.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (!QDir().exists(clean)) {
        QDir().mkpath(clean);
        // The owner-only mode is applied only to a directory made here; an existing one keeps its
        // permissions.
        QFile::setPermissions(clean, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    g_homeDir = clean;
}

QString platformHomeDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString homePath(const QString &name)
{
    return homeDir() + QLatin1Char('/') + name;
}

QString profilesDir()
{
    return homePath(QStringLiteral("profiles"));
}

} // namespace norvane::Constants
