/*
 * Keeps one XDG autostart entry file in a given directory in step with a yes-or-no setting.
 * isEnabled reads the file, and setEnabled writes it whole through a save file or deletes it.
 * desktopEntry builds the file's text, quoting the program path with quoteExecArgument. handle
 * maps the two channel methods onto these calls and turns a thrown error into an error result, and
 * serve installs handle on a channel the object owns.
 */
#include "launchatstartup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "util/errors.h"

namespace norvane {

LaunchAtStartup::LaunchAtStartup(QString autostartDir, QString executable, QObject *parent)
    : QObject(parent)
    , m_dir(std::move(autostartDir))
    , m_executable(std::move(executable))
{
}

QString LaunchAtStartup::userAutostartDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString LaunchAtStartup::entryPath() const
{
    return m_dir + QStringLiteral("/norvane.desktop");
}

bool LaunchAtStartup::isEnabled() const
{
    QFile file(entryPath());
    // No file, or one that cannot be opened, counts as off.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // An entry the user switched off in the desktop's settings stays but says so.
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Trimmed so surrounding spaces cannot hide a switch-off key; any other file at this path
        // counts as on.
        const QByteArray l = line.trimmed();
        if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

QString LaunchAtStartup::quoteExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString arg = argument;
    // Doubled before the quoting test, so "50%" becomes "50%%" and, with no reserved character in
    // it, comes back without quotes.
    arg.replace(QLatin1Char('%'), QStringLiteral("%%")); // field codes start with '%'
    const bool needsQuotes = arg.isEmpty()
        || std::any_of(arg.cbegin(), arg.cend(), [](QChar c) { return reserved.contains(c); });
    if (!needsQuotes)
        return arg;
    QString quoted;
    for (QChar c : arg) {
        // Inside quotes only these four take a backslash; a path with a space, such as /opt/my
        // app/norvane, comes back wrapped in double quotes and otherwise unchanged.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray LaunchAtStartup::desktopEntry(const QString &executable)
{
    // Checked before anything is built, so setEnabled throws before it touches the entry file.
    if (std::any_of(executable.cbegin(), executable.cend(),
                    [](QChar c) { return c.category() == QChar::Other_Control; }))
        throw IoError(QStringLiteral("The program path contains control characters: %1").arg(executable));
    // The Exec value is itself a string value of the file, whose own escape for a backslash is "\\".
    QString exec = quoteExecArgument(executable) + QStringLiteral(" --autostart");
    // Applied after quoting: a path a\b is quoted to "a\\b" and then written as "a\\\\b", so each
    // backslash of the path ends up as four.
    exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    QByteArray entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Norvane\n";
    entry += "Comment=Start Norvane in the background at login\n";
    entry += "Exec=" + exec.toUtf8() + "\n";
    entry += "Icon=norvane\n";
    entry += "Terminal=false\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

void LaunchAtStartup::setEnabled(bool enabled)
{
    const QString path = entryPath();
    if (!enabled) {
        // exists() follows links and is false for a link whose target is gone, so the link test
        // lets such an entry be removed too; with neither, turning off does nothing.
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            QFile file(path);
            if (!file.remove())
                throw IoError(QStringLiteral("Cannot remove %1: %2").arg(path, file.errorString()));
        }
        return;
    }
    if (!QDir().mkpath(m_dir))
        throw IoError(QStringLiteral("Cannot create the directory %1").arg(m_dir));
    const QByteArray entry = desktopEntry(m_executable);
    // The save file replaces the target only on commit, so a failed write leaves the previous
    // entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw IoError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    file.write(entry);
    if (!file.commit())
        throw IoError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

MethodResult LaunchAtStartup::handle(const QString &method, const QVariant &arguments)
{
    if (method == QLatin1String("launchAtStartupIsEnabled"))
        return MethodResult::success(isEnabled());
    if (method == QLatin1String("launchAtStartupSetEnabled")) {
        // Anything but a map holding a real boolean, such as a string "true", gets BAD_ARGS and
        // leaves the file alone.
        const QVariant value = arguments.typeId() == QMetaType::QVariantMap
            ? arguments.toMap().value(QStringLiteral("setEnabledValue"))
            : QVariant();
        if (value.typeId() != QMetaType::Bool)
            return MethodResult::error(QStringLiteral("BAD_ARGS"),
                                       QStringLiteral("setEnabledValue (Bool) is required"));
        // Any std::exception from setEnabled becomes LAUNCH_AT_STARTUP_FAILED with its text.
        try {
            setEnabled(value.toBool());
        } catch (const std::exception &e) {
            return MethodResult::error(QStringLiteral("LAUNCH_AT_STARTUP_FAILED"), errorText(e));
        }
        return MethodResult::success();
    }
    return MethodResult::notImplemented();
}

void LaunchAtStartup::serve(ChannelMessenger &messenger)
{
    // A second call replaces the earlier channel; the handler uses this, and the channel goes away
    // with this object.
    m_channel = std::make_unique<MethodChannel>(QString::fromLatin1(channelName), messenger);
    m_channel->setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<MethodResult> {
        co_return handle(method, arguments);
    });
}

} // namespace norvane
