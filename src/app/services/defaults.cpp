#include "services/defaults.h"

#include <QCoreApplication>

namespace norvane {

namespace {
QString g_version;
}

void Defaults::init()
{
    // The application object's version when the host set one, else the version this library was
    // built as.
    const QString appVersion = QCoreApplication::instance() ? QCoreApplication::applicationVersion() : QString();
    g_version = appVersion.isEmpty() ? QStringLiteral(NORVANE_VERSION) : appVersion;
}

QString Defaults::version()
{
    if (g_version.isEmpty())
        init();
    return g_version;
}

QString Defaults::userAgent()
{
    return QStringLiteral("norvane/") + version() + QStringLiteral(" clash-meta");
}

} // namespace norvane
