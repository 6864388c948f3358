#include "core/linuxservicemanager.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "util/async.h"
#include "util/errors.h"

namespace norvane {

namespace {

// Deletes a QObject on a later turn, so a coroutine resumed from one of its signals may drop it.
struct DeleteLater
{
    void operator()(QObject *o) const
    {
        if (o)
            o->deleteLater();
    }
};

QString systemError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QStringList serviceArguments(const QString &homePath)
{
    return {QStringLiteral("ipc"), QStringLiteral("--home"), homePath};
}

} // namespace

LinuxServiceManager::LinuxServiceManager(QString homePath)
    : ServiceManager(std::move(homePath))
{
}

LinuxServiceManager::~LinuxServiceManager() = default;

QString LinuxServiceManager::elevatedBinaryPath() const
{
    return m_homePath + QLatin1Char('/') + QLatin1String(binaryName);
}

QString LinuxServiceManager::elevatedMarkerPath() const
{
    return m_homePath + QStringLiteral("/norvane-core.marker");
}

CommandLine LinuxServiceManager::defaultElevationCommand(const QString &elevatedPath)
{
    return CommandLine{QStringLiteral("pkexec"),
                       {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("chown root:root \"$1\" && chmod u+s \"$1\""), QStringLiteral("sh"),
                        elevatedPath}};
}

qint64 LinuxServiceManager::packagedModifiedMs() const
{
    const QString path = packagedBinaryPath();
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw IoError(QStringLiteral("Cannot read %1: %2").arg(path, systemError(errno)));
    // tv_nsec is never negative, so this is the floor even before 1970.
    return qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1000000;
}

bool LinuxServiceManager::elevatedUpToDate() const
{
    try {
        QFile marker(elevatedMarkerPath());
        if (!marker.exists() || !marker.open(QIODevice::ReadOnly))
            return false;
        const QString recorded = QString::fromUtf8(marker.readAll()).trimmed();
        return !recorded.isEmpty() && recorded == QString::number(packagedModifiedMs());
    } catch (const std::exception &) {
        return false;
    }
}

void LinuxServiceManager::startDetached(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw IoError(QStringLiteral("%1 does not exist").arg(path));
    if (!info.isFile() || !info.isExecutable())
        throw IoError(QStringLiteral("%1 is not an executable file").arg(path));
    QProcess process;
    process.setProgram(path);
    process.setArguments(serviceArguments(m_homePath));
    // No standard streams: the service must not hold the app's terminal or pipes, and it outlives
    // the app.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw IoError(QStringLiteral("Cannot run %1: %2").arg(path, process.errorString()));
    m_pid = pid;
    m_pidProgram = path;
}

bool LinuxServiceManager::keptProcessIsOurs() const
{
    if (m_pid <= 0)
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(m_pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = cmdline.readAll();
    const QByteArray argv0 = bytes.left(bytes.indexOf('\0'));
    return !argv0.isEmpty() && argv0 == QFile::encodeName(m_pidProgram);
}

QCoro::Task<bool> LinuxServiceManager::start()
{
    try {
        QString chosen = packagedBinaryPath();
        if (QFileInfo::exists(elevatedBinaryPath())) {
            if (elevatedUpToDate()) {
                chosen = elevatedBinaryPath();
            } else {
                // A copy from an older app package: remove it and run the packaged one.
                std::weak_ptr<int> alive = m_alive;
                co_await uninstall();
                if (alive.expired())
                    co_return false;
            }
        }
        startDetached(chosen);
        co_return true;
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("start failed: ") + errorText(e), LogLevel::error);
        co_return false;
    }
}

QCoro::Task<bool> LinuxServiceManager::startDirect()
{
    try {
        startDetached(packagedBinaryPath());
        co_return true;
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("startDirect failed: ") + errorText(e), LogLevel::error);
        co_return false;
    }
}

QString LinuxServiceManager::lockPath() const
{
    return ipcPath() + QStringLiteral(".lock");
}

std::optional<LinuxServiceManager::HomeService> LinuxServiceManager::homeService(qint64 pid) const
{
    if (pid <= 0)
        return std::nullopt;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QFile cmdline(proc + QStringLiteral("cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return std::nullopt;
    QList<QByteArray> args = cmdline.readAll().split('\0');
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    // A zombie has an empty command line and fails here too.
    if (args.size() != 4 || QFileInfo(QFile::decodeName(args[0])).fileName() != QLatin1String(binaryName)
        || args[1] != "ipc" || args[2] != "--home" || args[3] != QFile::encodeName(m_homePath))
        return std::nullopt;

    // The real user: an elevated copy runs with effective root but keeps the user who started it.
    QFile status(proc + QStringLiteral("status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool sameUser = false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
            sameUser = !ids.isEmpty() && ids[0].toULongLong() == ::getuid();
            break;
        }
    }
    if (!sameUser)
        return std::nullopt;

    // Field 22 of stat, counted after the command name in parentheses (which may hold spaces).
    QFile stat(proc + QStringLiteral("stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // fields[0] is field 3 (the state); the start time is field 22.
    if (fields.size() < 20 || fields[0] == "Z")
        return std::nullopt;
    bool ok = false;
    const quint64 startTime = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return HomeService{pid, startTime};
}

std::optional<LinuxServiceManager::HomeService> LinuxServiceManager::lockedService() const
{
    QFile lock(lockPath());
    if (!lock.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const qint64 pid = lock.read(32).trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return homeService(pid);
}

bool LinuxServiceManager::signalService(const HomeService &service, int signal) const
{
    const std::optional<HomeService> now = homeService(service.pid);
    if (!now || now->startTime != service.startTime)
        return false;
    return ::kill(pid_t(service.pid), signal) == 0;
}

QCoro::Task<bool> LinuxServiceManager::stop()
{
    std::weak_ptr<int> alive = m_alive;
    // Only ever the service of this home, found by the id this manager kept or by the id the
    // service wrote into its lock (a service from an earlier run of the app); never by name, since
    // other homes and other users run services of their own.
    QList<HomeService> targets;
    if (m_pid > 0) {
        if (keptProcessIsOurs()) {
            if (const auto kept = homeService(m_pid))
                targets << *kept;
            else
                ::kill(pid_t(m_pid), SIGTERM); // ours, but not (or no longer) in the shape checked above
        }
        m_pid = 0;
        m_pidProgram.clear();
    }
    if (const auto locked = lockedService(); locked && (targets.isEmpty() || targets[0].pid != locked->pid))
        targets << *locked;
    for (const HomeService &service : std::as_const(targets))
        signalService(service, SIGTERM);

    const bool gone = co_await waitForIpcGone();
    if (alive.expired() || gone)
        co_return true;
    QStringList killed;
    for (const HomeService &service : std::as_const(targets)) {
        if (signalService(service, SIGKILL))
            killed << QString::number(service.pid);
    }
    if (killed.isEmpty()) {
        logMsg(QStringLiteral("Service still listening, and no process of this home to end (") + lockPath()
                   + QStringLiteral(" names none)"),
               LogLevel::warning);
        co_return true;
    }
    logMsg(QStringLiteral("Process still alive after SIGTERM, sent SIGKILL to ") + killed.join(QStringLiteral(", ")),
           LogLevel::warning);
    (void)co_await waitForIpcGone();
    co_return true;
}

QCoro::Task<bool> LinuxServiceManager::isReady()
{
    try {
        const QString path = elevatedBinaryPath();
        if (!QFileInfo::exists(path))
            co_return false;
        if (!elevatedUpToDate())
            co_return false;
        struct stat st
        {
        };
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            throw IoError(QStringLiteral("Cannot read %1: %2").arg(path, systemError(errno)));
        co_return (st.st_mode & S_ISUID) != 0;
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("isReady failed: ") + errorText(e), LogLevel::warning);
        co_return false;
    }
}

QCoro::Task<bool> LinuxServiceManager::setup()
{
    std::weak_ptr<int> alive = m_alive;
    try {
        if (!QDir().mkpath(m_homePath))
            throw IoError(QStringLiteral("Cannot create %1").arg(m_homePath));
        const QString elevated = elevatedBinaryPath();
        // The marker goes with the copy it describes: a copy that fails to elevate below must not
        // pass as up to date on the strength of an earlier marker.
        for (const QString &path : {elevated, elevatedMarkerPath()}) {
            QFile file(path);
            if (file.exists() && !file.remove())
                throw IoError(QStringLiteral("Cannot remove %1: %2").arg(path, file.errorString()));
        }
        const QString packaged = packagedBinaryPath();
        QFile source(packaged);
        if (!source.copy(elevated))
            throw IoError(QStringLiteral("Cannot copy %1 to %2: %3").arg(packaged, elevated, source.errorString()));
        (void)co_await runToCompletion(CommandLine{QStringLiteral("chmod"), {QStringLiteral("+x"), elevated}});
        if (alive.expired())
            co_return false;
        const ProcessResult elevation = co_await runToCompletion(elevationCommand(elevated));
        if (alive.expired())
            co_return false;
        if (elevation.exitCode != 0) {
            logMsg(QStringLiteral("setuid failed: ") + procSummary(elevation), LogLevel::error);
            co_return false;
        }
        QFile marker(elevatedMarkerPath());
        if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw IoError(QStringLiteral("Cannot write %1: %2").arg(marker.fileName(), marker.errorString()));
        const QByteArray stamp = QByteArray::number(packagedModifiedMs());
        if (marker.write(stamp) != stamp.size() || !marker.flush())
            throw IoError(QStringLiteral("Cannot write %1: %2").arg(marker.fileName(), marker.errorString()));
        co_return true;
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("setup failed: ") + errorText(e), LogLevel::error);
        co_return false;
    }
}

QCoro::Task<> LinuxServiceManager::uninstall()
{
    try {
        for (const QString &path : {elevatedBinaryPath(), elevatedMarkerPath()}) {
            QFile file(path);
            if (file.exists() && !file.remove())
                throw IoError(QStringLiteral("Cannot remove %1: %2").arg(path, file.errorString()));
        }
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("uninstall failed: ") + errorText(e), LogLevel::warning);
    }
    co_return;
}

QCoro::Task<ProcessResult> LinuxServiceManager::runToCompletion(CommandLine command)
{
    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    Completion done;
    QObject::connect(process.get(), &QProcess::finished, process.get(), [done]() mutable { done.complete(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [done](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart)
                             done.complete();
                     });
    process->start();
    if (!done.isCompleted())
        co_await done;

    ProcessResult result;
    if (process->error() == QProcess::FailedToStart) {
        result.exitCode = -1;
        result.standardError = QStringLiteral("Cannot run %1: %2").arg(command.program, process->errorString());
        co_return result;
    }
    result.exitCode = process->exitStatus() == QProcess::CrashExit ? -1 : process->exitCode();
    result.standardOutput = QString::fromLocal8Bit(process->readAllStandardOutput());
    result.standardError = QString::fromLocal8Bit(process->readAllStandardError());
    co_return result;
}

} // namespace norvane
