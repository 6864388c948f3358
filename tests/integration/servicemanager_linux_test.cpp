// The Linux service manager against the fake service executable, started as real detached
// processes from a temporary package, with simulated elevation prompts. An accepted prompt runs the
// real privileged helper as root, as pkexec would; those cases need root and are skipped otherwise.
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "core/linuxservicemanager.h"
#include "fakecore.h"
#include "fakeservicepackage.h"
#include "logcapture.h"
#include "temphome.h"

using namespace testing_support;
using namespace std::chrono_literals;
using norvane::CommandLine;
using norvane::LinuxServiceManager;
using norvane::ProcessResult;
using norvane::ServiceManager;

namespace {

// A simulated prompt that the user refused or cancelled: /bin/sh runs script.
std::function<CommandLine(const QString &, const QString &)> prompt(const QString &script)
{
    return [script](const QString &, const QString &) {
        return CommandLine{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}};
    };
}

// An accepted prompt: what pkexec runs then, the helper as root with a clean environment that names
// the user who asked.
CommandLine accepted(const QString &helper, const QStringList &arguments)
{
    return CommandLine{QStringLiteral("/usr/bin/env"),
                       QStringList{QStringLiteral("-i"), QStringLiteral("PKEXEC_UID=%1").arg(::getuid()), helper}
                           + arguments};
}
std::function<CommandLine(const QString &, const QString &)> acceptedPrompt(const char *action)
{
    return [action](const QString &helper, const QString &home) {
        return accepted(helper, {QLatin1String(action), home});
    };
}

#define NEEDS_ROOT()                                                                                                   \
    if (::geteuid() != 0)                                                                                              \
    GTEST_SKIP() << "needs root to make a root-owned set-user-id copy"

bool hasSetUid(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_ISUID) != 0;
}

QString procLink(qint64 pid, int fd)
{
    return QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)).symLinkTarget();
}

} // namespace

class ServiceManagerLinuxTest : public ::testing::Test
{
protected:
    QString elevatedDir() const { return home.file(QStringLiteral("elevated")); }
    QString elevated() const { return home.file(QStringLiteral("elevated/norvane-core")); }
    QString legacy() const { return home.file(QStringLiteral("norvane-core")); }
    QString marker() const { return home.file(QStringLiteral("norvane-core.marker")); }

    // An elevated copy made by hand (as root): the packaged core in <home>/elevated, root-owned.
    void installCopy(bool setUid) const
    {
        QDir(elevatedDir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(elevatedDir()));
        ASSERT_EQ(::chmod(QFile::encodeName(elevatedDir()).constData(), 0755), 0);
        ASSERT_TRUE(QFile::copy(package.binaryPath(), elevated()));
        ASSERT_EQ(::chmod(QFile::encodeName(elevated()).constData(), setUid ? 04755 : 0755), 0);
    }
    void writeMarker(const QByteArray &content) const { home.write(QStringLiteral("norvane-core.marker"), content); }
    QByteArray currentStamp() const { return QByteArray::number(manager->packagedModifiedMs()); }

    TempHome home;
    LogCapture log;
    FakeServicePackage package{home.path()};
    std::unique_ptr<LinuxServiceManager> manager = package.makeManager();
};

TEST(ServiceManagerPaths, DerivedFromTheHomeAndTheHostDirectory)
{
    LinuxServiceManager m(QStringLiteral("/home/u/.local/share/norvane"));
    EXPECT_EQ(m.ipcPath(), QStringLiteral("/home/u/.local/share/norvane/command.sock"));
    EXPECT_EQ(ServiceManager::defaultIpcPath(QStringLiteral("/h")), QStringLiteral("/h/command.sock"));
    EXPECT_EQ(m.elevatedBinaryPath(), QStringLiteral("/home/u/.local/share/norvane/elevated/norvane-core"));
    EXPECT_EQ(m.elevatedMarkerPath(), QStringLiteral("/home/u/.local/share/norvane/norvane-core.marker"));
    EXPECT_EQ(m.helperBinaryPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/norvane-elevate"));
    EXPECT_EQ(m.packagedBinaryPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/norvane-core"));
    m.hostDir = QStringLiteral("/opt/norvane/bin");
    EXPECT_EQ(m.packagedBinaryPath(), QStringLiteral("/opt/norvane/bin/norvane-core"));
    EXPECT_NE(dynamic_cast<LinuxServiceManager *>(ServiceManager::create(QStringLiteral("/h")).get()), nullptr);
}

TEST(ServiceManagerProcSummary, PrefersErrorOutputAndCutsAt300Characters)
{
    const QString x300(300, QLatin1Char('x'));
    const struct
    {
        ProcessResult result;
        QString expected;
    } cases[] = {
        {{1, {}, {}}, QStringLiteral("exit=1")},
        {{0, QStringLiteral("  \n"), QStringLiteral(" \t")}, QStringLiteral("exit=0")},
        {{0, QStringLiteral(" done \n"), {}}, QStringLiteral("exit=0 done")},
        {{126, QStringLiteral("out"), QStringLiteral("\nRequest dismissed\n")},
         QStringLiteral("exit=126 Request dismissed")},
        {{2, {}, x300}, QStringLiteral("exit=2 ") + x300},
        {{2, {}, x300 + QLatin1Char('y')}, QStringLiteral("exit=2 ") + x300 + QStringLiteral("...")},
        // Characters, not UTF-16 units: a cut never splits a character outside the BMP.
        {{3, QString(299, QLatin1Char('a')) + QStringLiteral("\U0001F600\U0001F600"), {}},
         QStringLiteral("exit=3 ") + QString(299, QLatin1Char('a')) + QStringLiteral("\U0001F600...")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ServiceManager::procSummary(c.result), c.expected) << c.expected.left(40).toStdString();
}

TEST_F(ServiceManagerLinuxTest, StartRunsThePackagedCopyDetachedAndStopEndsIt)
{
    ASSERT_TRUE(run(manager->start()));
    ASSERT_TRUE(waitUntil([&] { return run(manager->isRunning()); }));
    const auto started = package.started();
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0].argv, (QStringList{package.binaryPath(), "ipc", "--home", home.path()}));
    EXPECT_EQ(started[0].pid, manager->processId());
    // No standard streams of the app reach the service.
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(procLink(started[0].pid, fd), QStringLiteral("/dev/null")) << "fd " << fd;

    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(run(manager->stop()));
    EXPECT_LT(clock.elapsed(), scaled(2000ms).count());
    EXPECT_FALSE(run(manager->isRunning()));
    EXPECT_TRUE(package.waitGone(started[0].pid));
    EXPECT_EQ(manager->processId(), 0);
    EXPECT_TRUE(log.matching(QStringLiteral("pkill")).isEmpty());
}

TEST_F(ServiceManagerLinuxTest, StartPrefersAnUpToDateElevatedCopyAndRemovesAStaleOne)
{
    NEEDS_ROOT();
    installCopy(true);
    writeMarker(currentStamp());
    ASSERT_TRUE(run(manager->start()));
    ASSERT_TRUE(waitUntil([&] { return package.started().size() == 1; }));
    EXPECT_EQ(package.started()[0].argv.value(0), elevated());
    // Started in the home, never in whatever directory the app happens to be in.
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(package.started()[0].pid)).symLinkTarget(), home.path());
    EXPECT_TRUE(run(manager->stop()));

    // After an app update the marker names an older packaged executable.
    writeMarker(QByteArray::number(manager->packagedModifiedMs() - 1000));
    EXPECT_FALSE(run(manager->isReady()));
    ASSERT_TRUE(run(manager->start()));
    ASSERT_TRUE(waitUntil([&] { return package.started().size() == 2; }));
    EXPECT_EQ(package.started()[1].argv.value(0), package.binaryPath());
    EXPECT_FALSE(QFile::exists(elevated()));
    EXPECT_FALSE(QFile::exists(marker()));
    EXPECT_TRUE(run(manager->stop()));
}

TEST_F(ServiceManagerLinuxTest, StartFailuresAreReportedByResultAndLogLine)
{
    manager->hostDir = home.file(QStringLiteral("no-such-package"));
    EXPECT_FALSE(run(manager->start()));
    EXPECT_FALSE(run(manager->startDirect()));
    ASSERT_EQ(log.matching(QStringLiteral("[ERROR] [service] start failed: ")).size(), 1);
    ASSERT_EQ(log.matching(QStringLiteral("[ERROR] [service] startDirect failed: ")).size(), 1);
    EXPECT_TRUE(
        log.matching(QStringLiteral("start failed"))[0].contains(QStringLiteral("no-such-package/norvane-core")));
    EXPECT_EQ(manager->processId(), 0);
    EXPECT_TRUE(package.started().isEmpty());
}

TEST_F(ServiceManagerLinuxTest, IsReadyNeedsAnUpToDateRootOwnedSetUserIdCopyOfThePackagedCore)
{
    NEEDS_ROOT();
    const QByteArray stamp = currentStamp();
    const QByteArray dir = QFile::encodeName(elevatedDir());
    const QByteArray copy = QFile::encodeName(elevated());
    const struct
    {
        const char *name;
        bool copy, setUid;
        std::optional<QByteArray> markerContent;
        std::function<void()> spoil;
        bool ready;
    } cases[] = {
        {"no copy", false, false, stamp, {}, false},
        {"up to date", true, true, stamp, {}, true},
        {"marker with a trailing newline", true, true, stamp + "\n", {}, true},
        {"marker with surrounding blanks", true, true, " " + stamp + " \r\n", {}, true},
        {"stale marker", true, true, QByteArray::number(stamp.toLongLong() - 1), {}, false},
        {"no marker", true, true, std::nullopt, {}, false},
        {"empty marker", true, true, QByteArray(), {}, false},
        {"copy without set-user-id", true, false, stamp, {}, false},
        {"content other than the packaged core", true, true, stamp,
         [&] {
             QFile f(elevated());
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("x");
             f.close();
             ::chmod(copy.constData(), 04755);
         },
         false},
        {"copy owned by another user", true, true, stamp,
         [&] {
             ASSERT_EQ(::chown(copy.constData(), 65534, 65534), 0);
             ::chmod(copy.constData(), 04755);
         },
         false},
        {"directory owned by another user", true, true, stamp,
         [&] { ASSERT_EQ(::chown(dir.constData(), 65534, 65534), 0); }, false},
        {"directory others can write to", true, true, stamp, [&] { ASSERT_EQ(::chmod(dir.constData(), 0777), 0); },
         false},
        {"a symbolic link in place of the copy", true, true, stamp,
         [&] {
             const QByteArray real = QFile::encodeName(elevatedDir() + QStringLiteral("/real"));
             ASSERT_EQ(::rename(copy.constData(), real.constData()), 0);
             ASSERT_EQ(::symlink(real.constData(), copy.constData()), 0);
         },
         false},
        {"the directory is a symbolic link", true, true, stamp,
         [&] {
             const QByteArray moved = QFile::encodeName(home.file(QStringLiteral("moved")));
             QDir(home.file(QStringLiteral("moved"))).removeRecursively();
             ASSERT_EQ(::rename(dir.constData(), moved.constData()), 0);
             ASSERT_EQ(::symlink(moved.constData(), dir.constData()), 0);
         },
         false},
    };
    for (const auto &c : cases) {
        QFile::remove(elevatedDir()); // a symbolic link left by the case before
        QDir(elevatedDir()).removeRecursively();
        QFile::remove(marker());
        if (c.copy)
            installCopy(c.setUid);
        if (c.markerContent)
            writeMarker(*c.markerContent);
        if (c.spoil)
            c.spoil();
        EXPECT_EQ(run(manager->isReady()), c.ready) << c.name;
    }
}

TEST_F(ServiceManagerLinuxTest, SetupRunsTheHelperAndRecordsACopyOnlyWhenItIsOneToTrust)
{
    NEEDS_ROOT();
    // Leftovers the user's own processes could have put in the way are cleared first: a copy in the
    // old place and a directory of the user's where root's goes.
    ASSERT_TRUE(QFile::copy(package.binaryPath(), legacy()));
    ASSERT_EQ(::chmod(QFile::encodeName(legacy()).constData(), 04755), 0);
    ASSERT_TRUE(QDir().mkpath(elevatedDir()));
    ASSERT_EQ(::chown(QFile::encodeName(elevatedDir()).constData(), 65534, 65534), 0);

    // Accepted: the helper makes the copy, and the manager records it.
    manager->elevationCommand = acceptedPrompt("install");
    ASSERT_TRUE(run(manager->setup()));
    EXPECT_TRUE(hasSetUid(elevated()));
    EXPECT_EQ(manager->elevatedCopyProblem(), QString());
    EXPECT_FALSE(QFile::exists(legacy()));
    EXPECT_EQ(home.read(QStringLiteral("norvane-core.marker")), currentStamp()); // no line break
    EXPECT_TRUE(run(manager->isReady()));

    EXPECT_EQ(manager->lastElevationFailure(), ServiceManager::ElevationFailure::None);

    using Failure = ServiceManager::ElevationFailure;
    const struct
    {
        const char *name;
        QString script;
        QString logLine;
        Failure failure;
    } refusals[] = {
        {"refused", QStringLiteral("echo 'Error executing command as another user: Not authorized' >&2; exit 127"),
         QStringLiteral(
             "[ERROR] [service] setuid failed: exit=127 Error executing command as another user: Not authorized"),
         Failure::NotAuthorized},
        {"cancelled", QStringLiteral("exit 126"), QStringLiteral("[ERROR] [service] setuid failed: exit=126"),
         Failure::Cancelled},
        {"helper failed", QStringLiteral("exit 1"), QStringLiteral("[ERROR] [service] setuid failed: exit=1"),
         Failure::Failed},
    };
    for (const auto &r : refusals) {
        manager->elevationCommand = prompt(r.script);
        EXPECT_FALSE(run(manager->setup())) << r.name;
        EXPECT_EQ(manager->lastElevationFailure(), r.failure) << r.name;
        ASSERT_FALSE(log.lines().isEmpty());
        EXPECT_TRUE(log.lines().last().endsWith(r.logLine)) << log.lines().last().toStdString();
        // The earlier copy is gone (this process is root), and no marker vouches for anything.
        EXPECT_FALSE(QFile::exists(elevated())) << r.name;
        EXPECT_FALSE(QFile::exists(marker())) << r.name;
        EXPECT_FALSE(run(manager->isReady())) << r.name;
    }

    // A prompt that reports success without making a trustworthy copy gets no marker.
    manager->elevationCommand = [this](const QString &, const QString &) {
        return CommandLine{QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"), QStringLiteral("mkdir -p \"$1\" && cp \"$2\" \"$1\"/norvane-core"),
                            QStringLiteral("sh"), elevatedDir(), package.binaryPath()}};
    };
    EXPECT_FALSE(run(manager->setup()));
    EXPECT_TRUE(log.lines().last().contains(QStringLiteral("setup failed: ")));
    EXPECT_TRUE(log.lines().last().contains(QStringLiteral("is not set-user-id")));
    EXPECT_FALSE(QFile::exists(marker()));

    // A prompt program that cannot even start.
    manager->elevationCommand = [](const QString &helper, const QString &) {
        return CommandLine{QStringLiteral("/nonexistent/pkexec"), {helper}};
    };
    EXPECT_FALSE(run(manager->setup()));
    EXPECT_TRUE(log.lines().last().contains(QStringLiteral("setuid failed: exit=-1 Cannot run /nonexistent/pkexec")));
    EXPECT_EQ(manager->lastElevationFailure(), Failure::NoPrompt);

    // No helper in the package.
    manager->hostDir = home.file(QStringLiteral("missing"));
    EXPECT_FALSE(run(manager->setup()));
    EXPECT_TRUE(log.lines().last().contains(QStringLiteral("[ERROR] [service] setup failed: ")));
    EXPECT_TRUE(log.lines().last().contains(QStringLiteral("norvane-elevate is missing")));
    EXPECT_EQ(manager->lastElevationFailure(), Failure::Failed);
}

// The default elevation runs pkexec with the helper, "install" and the home as separate arguments.
// With a stand-in pkexec on PATH that runs them as pkexec would, a home whose name holds quotes and
// command substitutions gets its copy and runs nothing.
TEST_F(ServiceManagerLinuxTest, TheDefaultElevationPassesTheHomeAsOneArgument)
{
    const QString weirdHome = home.file(QStringLiteral("we\"ird 'name' $(touch PWNED) `touch PWNED2`; x"));
    ASSERT_TRUE(QDir().mkpath(weirdHome));
    ASSERT_EQ(::chmod(QFile::encodeName(weirdHome).constData(), 0700), 0);
    LinuxServiceManager m(weirdHome);
    package.configure(m);

    const CommandLine c = LinuxServiceManager::defaultElevationCommand(m.helperBinaryPath(), weirdHome);
    EXPECT_EQ(c.program, QStringLiteral("pkexec"));
    EXPECT_EQ(c.arguments, (QStringList{package.helperPath(), QStringLiteral("install"), weirdHome}));
    const CommandLine removal = LinuxServiceManager::defaultRemovalCommand(m.helperBinaryPath(), weirdHome);
    EXPECT_EQ(removal.arguments, (QStringList{package.helperPath(), QStringLiteral("remove"), weirdHome}));
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rest needs root";

    QTemporaryDir bin;
    QFile stand(bin.filePath(QStringLiteral("pkexec")));
    ASSERT_TRUE(stand.open(QIODevice::WriteOnly));
    stand.write("#!/bin/sh\nexec /usr/bin/env -i PKEXEC_UID=\"$(id -u)\" \"$@\"\n");
    stand.close();
    stand.setPermissions(stand.permissions() | QFile::ExeOwner);
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + oldPath);
    const bool ok = run(m.setup());
    qputenv("PATH", oldPath);

    EXPECT_TRUE(ok);
    EXPECT_EQ(m.elevatedCopyProblem(), QString());
    EXPECT_TRUE(run(m.isReady()));
    for (const QString &dir : {home.path(), weirdHome, QDir::currentPath(), bin.path(), QStringLiteral("/")}) {
        EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/PWNED"))) << dir.toStdString();
        EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/PWNED2"))) << dir.toStdString();
    }
}

TEST_F(ServiceManagerLinuxTest, UninstallRemovesTheCopyItsDirectoryAndItsMarker)
{
    NEEDS_ROOT();
    manager->elevationCommand = acceptedPrompt("install");
    ASSERT_TRUE(run(manager->setup()));
    ASSERT_TRUE(QFile::copy(package.binaryPath(), legacy()));
    // Root may remove root's copy itself; a user's app asks the helper behind the prompt.
    manager->removalCommand = acceptedPrompt("remove");
    run(manager->uninstall());
    EXPECT_FALSE(QFileInfo::exists(elevatedDir()));
    EXPECT_FALSE(QFile::exists(legacy()));
    EXPECT_FALSE(QFile::exists(marker()));
    run(manager->uninstall()); // nothing there: nothing to report
    EXPECT_TRUE(log.matching(QStringLiteral("uninstall failed")).isEmpty());
}

// A service started by an earlier app instance (this manager holds no handle) is found by the id it
// wrote into its lock; the service of another home, the same executable, keeps running.
TEST_F(ServiceManagerLinuxTest, StopWithoutAHandleEndsOnlyThisHomesService)
{
    QTemporaryDir otherHome;
    FakeServicePackage otherPackage(otherHome.path());
    auto other = otherPackage.makeManager();
    auto earlier = package.makeManager();
    ASSERT_TRUE(run(other->start()));
    ASSERT_TRUE(run(earlier->start()));
    ASSERT_TRUE(waitUntil([&] { return run(manager->isRunning()) && run(other->isRunning()); }));
    const qint64 pid = package.started().value(0).pid;
    const qint64 otherPid = otherPackage.started().value(0).pid;
    EXPECT_EQ(home.read(QStringLiteral("command.sock.lock")), QByteArray::number(pid) + '\n');
    ASSERT_TRUE(manager->lockedService().has_value());
    EXPECT_EQ(manager->lockedService()->pid, pid);

    EXPECT_TRUE(run(manager->stop()));
    EXPECT_TRUE(package.waitGone(pid));
    EXPECT_FALSE(run(manager->isRunning()));
    EXPECT_TRUE(otherPackage.isOurLiveService(otherPid));
    EXPECT_TRUE(run(other->isRunning()));
    // SIGTERM was enough.
    EXPECT_TRUE(log.matching(QStringLiteral("[WARNING] [service]")).isEmpty());
    EXPECT_TRUE(run(other->stop()));
    EXPECT_TRUE(otherPackage.waitGone(otherPid));
}

// A lock that names anything but a service of this home (another home's service, an unrelated
// process, no number) gets nobody signalled; stop waits out the socket, says so and still gives true.
TEST_F(ServiceManagerLinuxTest, StopSignalsNothingTheLockNamesWrongly)
{
    QTemporaryDir otherHome;
    FakeServicePackage otherPackage(otherHome.path());
    auto other = otherPackage.makeManager();
    ASSERT_TRUE(run(other->start()));
    ASSERT_TRUE(waitUntil([&] { return run(other->isRunning()); }));
    const qint64 otherPid = otherPackage.started().value(0).pid;
    // An unrelated process whose command line even looks like a service of this home, but is not
    // the service executable.
    QProcess lookalike;
    lookalike.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("sleep 60"), QStringLiteral("ipc"), QStringLiteral("--home"),
                     home.path()});
    ASSERT_TRUE(lookalike.waitForStarted());

    FakeCore stubborn;
    ASSERT_TRUE(stubborn.listen(manager->ipcPath()));
    manager->timings.pollInterval = 5ms;
    const struct
    {
        const char *what;
        QByteArray lock;
    } cases[] = {
        {"another home's service", QByteArray::number(otherPid) + '\n'},
        {"an unrelated process", QByteArray::number(lookalike.processId())},
        {"the test itself", QByteArray::number(QCoreApplication::applicationPid())},
        {"no number", "core\n"},
        {"empty", ""},
    };
    const QString warning = QStringLiteral(
        "[WARNING] [service] Service still listening, and no process of this home to end");
    for (const auto &c : cases) {
        home.write(QStringLiteral("command.sock.lock"), c.lock);
        EXPECT_FALSE(manager->lockedService().has_value()) << c.what;
        const qsizetype before = log.matching(warning).size();
        EXPECT_TRUE(run(manager->stop())) << c.what;
        EXPECT_EQ(log.matching(warning).size(), before + 1) << c.what;
        EXPECT_TRUE(otherPackage.isOurLiveService(otherPid)) << c.what;
        EXPECT_EQ(lookalike.state(), QProcess::Running) << c.what;
    }
    lookalike.kill();
    lookalike.waitForFinished();
    EXPECT_TRUE(run(other->stop()));
}

// A service that ignores SIGTERM gets SIGKILL once the socket outlasts the wait, and only that one.
TEST_F(ServiceManagerLinuxTest, StopEndsAServiceThatIgnoresTheTerminationSignal)
{
    home.write(QStringLiteral("fake-service.conf"), "ignore-term\n");
    auto earlier = package.makeManager();
    ASSERT_TRUE(run(earlier->start()));
    ASSERT_TRUE(waitUntil([&] { return run(manager->isRunning()); }));
    const qint64 pid = package.started().value(0).pid;
    ASSERT_TRUE(waitUntil([&] { return manager->lockedService().has_value(); }));

    EXPECT_TRUE(run(manager->stop()));
    EXPECT_TRUE(package.waitGone(pid));
    EXPECT_FALSE(run(manager->isRunning()));
    EXPECT_EQ(log.matching(QStringLiteral("[WARNING] [service] Process still alive after SIGTERM, sent SIGKILL to ")
                           + QString::number(pid))
                  .size(),
              1);
}

// A service that never stops listening and names no process: stop polls the socket its 20 times
// and still reports true.
TEST_F(ServiceManagerLinuxTest, StopAgainstAServiceThatNeverStops)
{
    FakeCore stubborn;
    ASSERT_TRUE(stubborn.listen(manager->ipcPath()));
    manager->timings.pollInterval = 10ms;
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(run(manager->stop()));
    EXPECT_GE(clock.elapsed(), 19 * 10);
    // Every probe connected; the fake accepts the last one on its next turn.
    EXPECT_TRUE(waitUntil([&] { return stubborn.connectionsAccepted() == 20; }, 1s));
    spin(20ms);
    EXPECT_EQ(stubborn.connectionsAccepted(), 20);
    EXPECT_EQ(log.matching(QStringLiteral("no process of this home to end")).size(), 1);
}

#ifdef NORVANE_CORE_BINARY
// The real service: two homes, each with its own norvane-core; stopping one home's service from a
// manager that did not start it leaves the other running.
TEST(ServiceManagerRealCore, StoppingOneHomeLeavesTheOther)
{
    LogCapture log;
    QTemporaryDir homes[2];
    std::unique_ptr<LinuxServiceManager> starters[2];
    for (int i = 0; i < 2; ++i) {
        starters[i] = std::make_unique<LinuxServiceManager>(homes[i].path());
        starters[i]->hostDir = QFileInfo(QStringLiteral(NORVANE_CORE_BINARY)).absolutePath();
        starters[i]->timings.pollInterval = 20ms;
        ASSERT_TRUE(run(starters[i]->start()));
    }
    for (auto &m : starters)
        ASSERT_TRUE(waitUntil([&] { return run(m->isRunning()) && m->lockedService().has_value(); }, 30s));
    const qint64 pids[2] = {starters[0]->lockedService()->pid, starters[1]->lockedService()->pid};
    EXPECT_EQ(pids[0], starters[0]->processId());

    LinuxServiceManager adopter(homes[0].path());
    adopter.timings.pollInterval = 20ms;
    EXPECT_TRUE(run(adopter.stop(), 60s));
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pids[0]); }, 10s));
    EXPECT_FALSE(run(adopter.isRunning()));
    EXPECT_TRUE(processRuns(pids[1]));
    EXPECT_TRUE(run(starters[1]->isRunning()));
    EXPECT_TRUE(log.matching(QStringLiteral("[WARNING] [service]")).isEmpty());

    EXPECT_TRUE(run(starters[1]->stop(), 60s));
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pids[1]); }, 10s));
}
#endif

TEST_F(ServiceManagerLinuxTest, StopAfterTheServiceDiedReturnsAtOnce)
{
    // The kept id no longer runs the service (it was killed), so no signal is sent to whatever may
    // hold that id now, and the socket is already gone.
    ASSERT_TRUE(run(manager->start()));
    ASSERT_TRUE(waitUntil([&] { return run(manager->isRunning()); }));
    const qint64 pid = manager->processId();
    ASSERT_TRUE(package.signal(pid, SIGKILL));
    ASSERT_TRUE(package.waitGone(pid));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(run(manager->stop()));
    EXPECT_LT(clock.elapsed(), scaled(500ms).count());
    EXPECT_EQ(manager->processId(), 0);
    EXPECT_TRUE(log.matching(QStringLiteral("force pkill")).isEmpty());
}
