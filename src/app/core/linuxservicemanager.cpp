/*
 * Runs the core service of one home on Linux and keeps a root-owned, set-user-id copy of it for
 * TUN mode. start uses the copy under home/elevated only when the marker in the home matches the
 * packaged binary's modification time and elevatedCopyProblem returns nothing; otherwise it clears
 * what it may and runs the packaged binary. startDetached records the pid and program, which stop
 * and keptProcessIsOurs read later. stop also finds the service through the pid written in the
 * lock file, verifying every candidate through /proc before signalling it. setup and uninstall run
 * the helper through pkexec with runToCompletion, and after each await they stop if m_alive has
 * expired.
 */
#include "core/linuxservicemanager.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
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

// Text for an errno value. Callers pass errno at once, before another call can change it.
QString systemError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The four-entry command line that homeService later requires exactly: program, "ipc", "--home"
// and the home path.
QStringList serviceArguments(const QString &homePath)
{
    return {QStringLiteral("ipc"), QStringLiteral("--home"), homePath};
}

// Looked up beside the packaged binary by helperBinaryPath.
constexpr const char *helperName = "norvane-elevate";

// Owns one descriptor and closes it on scope exit. A negative value, as from a failed open, is
// held but never closed; copying is deleted so a descriptor is closed only once.
class UniqueFd
{
public:
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Whether the two open files hold the same bytes.
bool sameContent(int a, int b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    // Files of different sizes differ without any read.
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    // Each round reads up to 64 KiB of a, then exactly as many bytes of b at the same offset,
    // looping over short reads. For two 100 KiB files the rounds compare 65536 and then 36864
    // bytes. pread leaves both descriptors' offsets unchanged.
    constexpr std::size_t chunk = 1 << 16;
    std::unique_ptr<char[]> ba(new char[chunk]);
    std::unique_ptr<char[]> bb(new char[chunk]);
    off_t offset = 0;
    while (offset < sa.st_size) {
        const ssize_t na = ::pread(a, ba.get(), chunk, offset);
        // A read error or an early end of either file counts as a difference.
        if (na <= 0)
            return false;
        std::size_t got = 0;
        while (got < std::size_t(na)) {
            const ssize_t nb = ::pread(b, bb.get() + got, std::size_t(na) - got, offset + off_t(got));
            if (nb <= 0)
                return false;
            got += std::size_t(nb);
        }
        if (std::memcmp(ba.get(), bb.get(), std::size_t(na)) != 0)
            return false;
        offset += na;
    }
    return true;
}

// Removes path if it is there: a file or link as such, a directory with everything in it (links in
// it are removed, never followed). Throws IoError.
void removeEntry(const QString &path)
{
    struct stat st
    {
    };
    // lstat does not follow a final link, so a link is itself unlinked below; a path that is not
    // there is not an error.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw IoError(QStringLiteral("Cannot read %1: %2").arg(path, systemError(errno)));
    }
    const bool removed = S_ISDIR(st.st_mode) ? QDir(path).removeRecursively()
                                             : ::unlink(QFile::encodeName(path).constData()) == 0;
    if (!removed)
        throw IoError(QStringLiteral("Cannot remove %1: %2").arg(path, systemError(errno)));
}

} // namespace

LinuxServiceManager::LinuxServiceManager(QString homePath)
    : ServiceManager(std::move(homePath))
{
}

LinuxServiceManager::~LinuxServiceManager() = default;

QString LinuxServiceManager::elevatedDirPath() const
{
    // home/elevated holds the root-owned copy. The marker (elevatedMarkerPath) stays in the home
    // itself, outside that directory.
    return m_homePath + QStringLiteral("/elevated");
}

QString LinuxServiceManager::elevatedBinaryPath() const
{
    return elevatedDirPath() + QLatin1Char('/') + QLatin1String(binaryName);
}

QString LinuxServiceManager::elevatedMarkerPath() const
{
    return m_homePath + QStringLiteral("/norvane-core.marker");
}

QString LinuxServiceManager::legacyElevatedPath() const
{
    // A copy lying directly in the home; start counts it as a copy, and removeUnprivileged deletes
    // it.
    return m_homePath + QLatin1Char('/') + QLatin1String(binaryName);
}

QString LinuxServiceManager::helperBinaryPath() const
{
    return QFileInfo(packagedBinaryPath()).dir().filePath(QLatin1String(helperName));
}

CommandLine LinuxServiceManager::defaultElevationCommand(const QString &helperPath, const QString &homePath)
{
    // pkexec runs the helper as root with "install" and the home; setup interprets its exit code.
    return CommandLine{QStringLiteral("pkexec"), {helperPath, QStringLiteral("install"), homePath}};
}

CommandLine LinuxServiceManager::defaultRemovalCommand(const QString &helperPath, const QString &homePath)
{
    return CommandLine{QStringLiteral("pkexec"), {helperPath, QStringLiteral("remove"), homePath}};
}

QString LinuxServiceManager::elevatedCopyProblem() const
{
    // Everything is checked on descriptors opened without following links, so what is checked is
    // what is compared.
    const QString dirPath = elevatedDirPath();
    // Fails if the path is a link or not a directory.
    const UniqueFd dir(::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return QStringLiteral("cannot open %1: %2").arg(dirPath, systemError(errno));
    struct stat st
    {
    };
    // Root-owned and not writable by group or others, so no other user can swap entries inside it.
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("%1 is not a directory that only root can change").arg(dirPath);
    const QString path = elevatedBinaryPath();
    // Opened relative to the checked directory descriptor, so the file examined is the one inside
    // that directory even if the path is replaced meanwhile.
    const UniqueFd copy(::openat(dir.get(), binaryName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy.valid())
        return QStringLiteral("cannot open %1: %2").arg(path, systemError(errno));
    if (::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return QStringLiteral("%1 is not a regular file").arg(path);
    if (st.st_uid != 0)
        return QStringLiteral("%1 is not owned by root").arg(path);
    if ((st.st_mode & S_ISUID) == 0)
        return QStringLiteral("%1 is not set-user-id").arg(path);
    // Group and others may not write it, and others must be able to execute it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & S_IXOTH) == 0)
        return QStringLiteral("%1 has the wrong mode").arg(path);
    const QString packagedPath = packagedBinaryPath();
    // The packaged binary is opened normally; only its bytes matter here.
    const UniqueFd packaged(::open(QFile::encodeName(packagedPath).constData(), O_RDONLY | O_CLOEXEC));
    if (!packaged.valid())
        return QStringLiteral("cannot open %1: %2").arg(packagedPath, systemError(errno));
    if (!sameContent(copy.get(), packaged.get()))
        return QStringLiteral("%1 differs from %2").arg(path, packagedPath);
    return {};
}

// Returns true only when a root-owned elevated directory is still there afterwards. The marker and
// the legacy copy go first, with IoError thrown on failure; a missing or unreadable directory
// gives false.
bool LinuxServiceManager::removeUnprivileged()
{
    removeEntry(elevatedMarkerPath());
    removeEntry(legacyElevatedPath());
    const QString dirPath = elevatedDirPath();
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(dirPath).constData(), &st) != 0)
        return false;
    // A non-directory at that path, or a directory owned by this process's effective user, is
    // removed as a whole.
    if (!S_ISDIR(st.st_mode) || st.st_uid == ::geteuid()) {
        removeEntry(dirPath); // the user's own, whatever it holds
        return false;
    }
    // Root's directory: only root can empty it (which this process may be).
    for (const char *name : {binaryName, "norvane-core.partial"})
        (void)::unlink(QFile::encodeName(dirPath + QLatin1Char('/') + QLatin1String(name)).constData());
    (void)::rmdir(QFile::encodeName(dirPath).constData());
    // As an ordinary user the unlinks fail and the directory stays, so the result is true; when
    // running as root, the directory can be emptied and removed, and the result is then false.
    return ::lstat(QFile::encodeName(dirPath).constData(), &st) == 0;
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

// Up to date means the marker holds exactly the decimal millisecond mtime the packaged binary has
// now, so a packaged binary with a new mtime makes the marker stale. A missing, unreadable or
// empty marker, or an unreadable packaged binary, gives false.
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

void LinuxServiceManager::startDetached(const QString &path, const QString &workingDirectory)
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
    // With no working directory given, the child inherits the app's.
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw IoError(QStringLiteral("Cannot run %1: %2").arg(path, process.errorString()));
    // Replaced on every start; stop reads and clears them.
    m_pid = pid;
    m_pidProgram = path;
}

// The pid may have been reused since the service exited, so argv[0] in /proc must equal the path
// that was started. For "<path>\0ipc\0--home\0<home>\0" the part before the first NUL is "<path>".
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
        // Any of the three paths existing means a copy was installed at some point and may need
        // clearing.
        const bool anyCopy = QFileInfo::exists(elevatedBinaryPath()) || QFileInfo::exists(elevatedDirPath())
            || QFileInfo::exists(legacyElevatedPath());
        if (anyCopy && elevatedUpToDate() && elevatedCopyProblem().isEmpty()) {
            // A set-user-id program is given a working directory it cannot be tricked by.
            startDetached(elevatedBinaryPath(), m_homePath);
            co_return true;
        }
        if (anyCopy) {
            // A copy from an older app package (or one not to trust): removed as far as this process
            // may, without asking for a password; a root-owned one is merely no longer used, and the
            // next elevation replaces it.
            try {
                // True means root's directory remains and only a new elevation replaces it.
                if (removeUnprivileged())
                    logMsg(QStringLiteral("The elevated core is out of date; it stays unused until TUN mode "
                                          "elevates the core again"),
                           LogLevel::info);
            } catch (const std::exception &e) {
                logMsg(QStringLiteral("uninstall failed: ") + errorText(e), LogLevel::warning);
            }
        }
        // Reached on every path that does not use the elevated copy.
        startDetached(packagedBinaryPath());
        co_return true;
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("start failed: ") + errorText(e), LogLevel::error);
        co_return false;
    }
}

// Never looks at the elevated copy.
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

// Returns the pid with its start time only for a live, non-zombie service of this home whose real
// user is this process's real user. signalService uses the start time to tell a reused pid apart.
std::optional<LinuxServiceManager::HomeService> LinuxServiceManager::homeService(qint64 pid) const
{
    if (pid <= 0)
        return std::nullopt;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QFile cmdline(proc + QStringLiteral("cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return std::nullopt;
    QList<QByteArray> args = cmdline.readAll().split('\0');
    // cmdline ends with a NUL, so the split leaves an empty last entry.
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
            // The Uid line holds real, effective, saved and filesystem ids; only the first, the
            // real one, is compared.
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
    // The last ')' is used, so a ')' inside the command name cannot cut the text short.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // close + 2 skips ") ". For "42 (a b) S 1 ..." the fields begin "S", "1", so index 19 is field
    // 22.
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
    // An empty, unreadable or non-numeric lock yields nothing.
    const qint64 pid = lock.read(32).trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return homeService(pid);
}

// Signals only if that pid is still this home's service with the same start time, so a pid reused
// since it was found is never signalled.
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
    // The lock's service is added unless it is the kept one, so no process is signalled twice.
    if (const auto locked = lockedService(); locked && (targets.isEmpty() || targets[0].pid != locked->pid))
        targets << *locked;
    for (const HomeService &service : std::as_const(targets))
        signalService(service, SIGTERM);

    // Once the endpoint is gone, or m_alive has expired during the wait, no member is touched and
    // stop returns.
    const bool gone = co_await waitForIpcGone();
    if (alive.expired() || gone)
        co_return true;
    QStringList killed;
    // The SIGKILL round again goes only to targets whose start time still matches.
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

// True only when the copy exists, the marker is current and the checks pass; a failed check is
// logged so the fallback to the packaged binary is visible.
QCoro::Task<bool> LinuxServiceManager::isReady()
{
    try {
        if (!QFileInfo::exists(elevatedBinaryPath()))
            co_return false;
        if (!elevatedUpToDate())
            co_return false;
        const QString problem = elevatedCopyProblem();
        if (!problem.isEmpty())
            logMsg(QStringLiteral("The elevated core is not used: ") + problem, LogLevel::warning);
        co_return problem.isEmpty();
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("isReady failed: ") + errorText(e), LogLevel::warning);
        co_return false;
    }
}

bool LinuxServiceManager::tunDeviceAvailable() const
{
    // Checks only that tunDevicePath exists.
    return QFileInfo::exists(tunDevicePath);
}

QCoro::Task<bool> LinuxServiceManager::setup()
{
    std::weak_ptr<int> alive = m_alive;
    // Every early return and every throw leaves Failed; None is set only after the marker is
    // written.
    m_elevationFailure = ElevationFailure::Failed;
    try {
        if (!QDir().mkpath(m_homePath))
            throw IoError(QStringLiteral("Cannot create %1").arg(m_homePath));
        // The marker goes with the copy it describes: a copy that fails to elevate below must not
        // pass as up to date on the strength of an earlier marker. What the user's own processes put
        // where the copy goes is cleared away; root's directory is left to the helper.
        (void)removeUnprivileged();
        const QString helper = helperBinaryPath();
        // Checked before pkexec is run, so a missing helper fails without a prompt.
        if (!QFileInfo(helper).isExecutable())
            throw IoError(QStringLiteral("%1 is missing").arg(helper));
        const CommandLine command = elevationCommand(helper, m_homePath);
        const ProcessResult elevation = co_await runToCompletion(command);
        // m_elevationFailure and the marker are members, so nothing more runs once m_alive has
        // expired.
        if (alive.expired())
            co_return false;
        if (elevation.exitCode != 0) {
            logMsg(QStringLiteral("setuid failed: ") + procSummary(elevation), LogLevel::error);
            // runToCompletion reports an unstartable program as -1 with text beginning "Cannot run
            // ", so this case means pkexec itself could not run. promptDismissed and notAuthorized
            // map to their own values, and any other code stays Failed.
            if (elevation.exitCode == -1 && elevation.standardError.startsWith(QStringLiteral("Cannot run ")))
                m_elevationFailure = ElevationFailure::NoPrompt;
            else if (elevation.exitCode == promptDismissed)
                m_elevationFailure = ElevationFailure::Cancelled;
            else if (elevation.exitCode == notAuthorized)
                m_elevationFailure = ElevationFailure::NotAuthorized;
            co_return false;
        }
        // The copy is verified before the marker is written, so a marker only ever describes a
        // checked copy.
        const QString problem = elevatedCopyProblem();
        if (!problem.isEmpty())
            throw IoError(problem);
        QFile marker(elevatedMarkerPath());
        if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw IoError(QStringLiteral("Cannot write %1: %2").arg(marker.fileName(), marker.errorString()));
        // The stamp is what elevatedUpToDate compares with later.
        const QByteArray stamp = QByteArray::number(packagedModifiedMs());
        if (marker.write(stamp) != stamp.size() || !marker.flush())
            throw IoError(QStringLiteral("Cannot write %1: %2").arg(marker.fileName(), marker.errorString()));
        m_elevationFailure = ElevationFailure::None;
        co_return true;
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("setup failed: ") + errorText(e), LogLevel::error);
        co_return false;
    }
}

QCoro::Task<> LinuxServiceManager::uninstall()
{
    std::weak_ptr<int> alive = m_alive;
    try {
        // Only a root-owned directory left behind needs the helper and its prompt. Every failure,
        // including IoError from removeUnprivileged, is logged as a warning and never reaches the
        // caller.
        if (!removeUnprivileged())
            co_return;
        // A root-owned copy is removed by the helper, behind the same prompt that made it.
        const ProcessResult removal = co_await runToCompletion(removalCommand(helperBinaryPath(), m_homePath));
        if (alive.expired())
            co_return;
        if (removal.exitCode != 0)
            throw IoError(QStringLiteral("the elevated copy was not removed: ") + procSummary(removal));
    } catch (const std::exception &e) {
        logMsg(QStringLiteral("uninstall failed: ") + errorText(e), LogLevel::warning);
    }
}

QCoro::Task<ProcessResult> LinuxServiceManager::runToCompletion(CommandLine command)
{
    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    // Completed by finished, or by errorOccurred only for FailedToStart; other errors, such as a
    // crash, are followed by finished anyway.
    Completion done;
    QObject::connect(process.get(), &QProcess::finished, process.get(), [done]() mutable { done.complete(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [done](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart)
                             done.complete();
                     });
    process->start();
    // start may already have reported a failure before returning, so the completion is awaited
    // only when it is not yet done.
    if (!done.isCompleted())
        co_await done;

    ProcessResult result;
    // setup reads the -1 with this "Cannot run " text as the prompt program being unavailable.
    if (process->error() == QProcess::FailedToStart) {
        result.exitCode = -1;
        result.standardError = QStringLiteral("Cannot run %1: %2").arg(command.program, process->errorString());
        co_return result;
    }
    // A crash also yields -1, but with the process's own error output instead of the "Cannot run "
    // text.
    result.exitCode = process->exitStatus() == QProcess::CrashExit ? -1 : process->exitCode();
    result.standardOutput = QString::fromLocal8Bit(process->readAllStandardOutput());
    result.standardError = QString::fromLocal8Bit(process->readAllStandardError());
    co_return result;
}

} // namespace norvane
