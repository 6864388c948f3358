// The core controller with the Linux service manager and the fake service running as a real,
// detached process: starting it, falling back to the packaged copy, and getting the link back after
// the process is killed or frozen.
#include <algorithm>
#include <csignal>

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "core/libcore.h"
#include "core/linuxservicemanager.h"
#include "fakeservicepackage.h"
#include "logcapture.h"
#include "temphome.h"

using namespace testing_support;
using namespace std::chrono_literals;
using norvane::LibCore;
using norvane::LinuxServiceManager;

namespace {

// The real manager, counting the operations under way so that overlapping exclusive operations
// would show.
class WatchedManager : public LinuxServiceManager
{
public:
    using LinuxServiceManager::LinuxServiceManager;
    int maxConcurrent = 0;
    QStringList calls;

    QCoro::Task<bool> start() override
    {
        Scope s(*this, QStringLiteral("start"));
        co_return co_await LinuxServiceManager::start();
    }
    QCoro::Task<bool> startDirect() override
    {
        Scope s(*this, QStringLiteral("startDirect"));
        co_return co_await LinuxServiceManager::startDirect();
    }
    QCoro::Task<bool> stop() override
    {
        Scope s(*this, QStringLiteral("stop"));
        co_return co_await LinuxServiceManager::stop();
    }

private:
    struct Scope
    {
        Scope(WatchedManager &m, const QString &name)
            : manager(m)
        {
            manager.calls.append(name);
            manager.maxConcurrent = std::max(manager.maxConcurrent, ++manager.running);
        }
        ~Scope() { --manager.running; }
        WatchedManager &manager;
    };
    int running = 0;
};

QString summary(QList<qint64> ms)
{
    if (ms.isEmpty())
        return QStringLiteral("none");
    std::sort(ms.begin(), ms.end());
    return QStringLiteral("min %1 ms, median %2 ms, max %3 ms (n=%4)")
        .arg(ms.first())
        .arg(ms[ms.size() / 2])
        .arg(ms.last())
        .arg(ms.size());
}

} // namespace

class LibCoreServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LibCore::Settings settings;
        settings.homePath = home.path();
        settings.timings.heartbeatInterval = 100ms;
        settings.timings.heartbeatProbeLimit = 300ms;
        settings.timings.backoffBase = 10ms;
        settings.timings.backoffCap = 50ms;
        settings.timings.restartStopLimit = 500ms;
        settings.serviceManagerFactory = [this](const QString &homePath) {
            auto m = std::make_unique<WatchedManager>(homePath);
            package.configure(*m);
            manager = m.get();
            return std::unique_ptr<norvane::ServiceManager>(std::move(m));
        };
        lib = std::make_unique<LibCore>(std::move(settings));
        lib->setProcessReadyHook([this]() -> QCoro::Task<> {
            ++readyRuns;
            co_return;
        });
        lib->kernelState.observe(&context, [this](const QString &s) { states.append(s); });
    }

    void TearDown() override
    {
        if (lib) {
            try {
                run(lib->dispose(), 10s);
            } catch (...) {
            }
            EXPECT_TRUE(waitUntil([this] { return !lib->isBusy(); }, 10s));
            spin(30ms);
            lib.reset();
        }
        package.killAll();
    }

    void setTiming(std::chrono::milliseconds LibCore::Timings::*which, std::chrono::milliseconds value)
    {
        LibCore::Timings t = lib->timings();
        t.*which = value;
        lib->setTimings(t);
    }

    [[nodiscard]] bool logged(const QString &text) const
    {
        QStringList lines = log.lines();
        QFile f(home.file(QStringLiteral("norvane.log")));
        if (f.open(QIODevice::ReadOnly))
            lines += QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        return !lines.filter(text).isEmpty();
    }
    // The link works: a command goes through the bound worker.
    [[nodiscard]] bool linkUp()
    {
        try {
            return !run(lib->getVersion(), 2s).isEmpty();
        } catch (...) {
            return false;
        }
    }

    TempHome home;
    LogCapture log;
    FakeServicePackage package{home.path()};
    QObject context;
    std::unique_ptr<LibCore> lib;
    WatchedManager *manager = nullptr;
    int readyRuns = 0;
    QStringList states;
};

TEST_F(LibCoreServiceTest, InitStartsTheServiceWhichOutlivesTheController)
{
    run(lib->init());
    ASSERT_EQ(package.started().size(), 1);
    EXPECT_EQ(package.started()[0].argv, (QStringList{package.binaryPath(), "ipc", "--home", home.path()}));
    EXPECT_EQ(manager->calls, QStringList{QStringLiteral("start")});
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("created"));
    EXPECT_TRUE(linkUp());

    run(lib->dispose());
    lib.reset();
    // The service keeps listening for the next app instance, which connects without starting one.
    const qint64 pid = package.started()[0].pid;
    EXPECT_TRUE(package.isOurLiveService(pid));
    SetUp();
    run(lib->init());
    EXPECT_TRUE(manager->calls.isEmpty());
    EXPECT_EQ(package.started().size(), 1);
    EXPECT_TRUE(linkUp());
}

TEST_F(LibCoreServiceTest, InitFallsBackWhenTheElevatedCopyCannotRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a root-owned set-user-id copy";
    // An up-to-date elevated copy that exits at once: the service never listens, so the packaged
    // copy is started instead.
    const QString elevated = home.file(QStringLiteral("elevated"));
    ASSERT_TRUE(QDir().mkpath(elevated));
    ASSERT_EQ(::chmod(QFile::encodeName(elevated).constData(), 0755), 0);
    ASSERT_TRUE(QFile::copy(package.binaryPath(), elevated + QStringLiteral("/norvane-core")));
    ASSERT_EQ(::chmod(QFile::encodeName(elevated + QStringLiteral("/norvane-core")).constData(), 04755), 0);
    home.write(QStringLiteral("fake-service.conf"), "refuse-elevated\n");
    home.write(QStringLiteral("norvane-core.marker"), QByteArray::number(package.makeManager()->packagedModifiedMs()));
    // Long enough for a sanitizer build of the fallback to come up on a busy machine.
    setTiming(&LibCore::Timings::connectDeadline, 5s);

    run(lib->init(), 20s);
    EXPECT_EQ(manager->calls, (QStringList{"start", "stop", "startDirect"}));
    // The elevated copy records its start before it refuses (unless it was stopped before it got that
    // far); the one that runs is the packaged copy.
    ASSERT_GE(package.started().size(), 1);
    ASSERT_LE(package.started().size(), 2);
    EXPECT_EQ(package.started().last().argv.value(0), package.binaryPath());
    EXPECT_TRUE(logged(QStringLiteral("[INFO] [ipc] Fallback: started with built-in core (TUN unavailable)")));
    EXPECT_TRUE(linkUp());
}

TEST_F(LibCoreServiceTest, InitFailsWhenTheServiceRefusesToRun)
{
    home.write(QStringLiteral("fake-service.conf"), "refuse\n");
    setTiming(&LibCore::Timings::connectDeadline, 500ms);
    EXPECT_EQ(failureOf(lib->init(), 20s), "Failed to connect to service process");
    // The preferred copy, then the fallback. (Counting the fakes' own records would not do: on a busy
    // machine the first copy can be stopped before it ever ran far enough to write one.)
    EXPECT_EQ(manager->calls, (QStringList{"start", "stop", "startDirect"}));
    EXPECT_FALSE(lib->isInitialized());
}

// The reliability figure: the service is killed 20 times in a row while the controller runs with a
// short heartbeat. Every time the link comes back, kernelState leaves "destroyed", onProcessReady
// runs once, and no two exclusive operations overlap.
TEST_F(LibCoreServiceTest, TwentyKillsInARowAreEachRecovered)
{
    home.write(QStringLiteral("fake-service.conf"), "state running\n");
    run(lib->init());
    lib->startHeartbeat();
    ASSERT_TRUE(linkUp());
    ASSERT_EQ(lib->kernelState.peek(), QStringLiteral("running"));

    QList<qint64> recovery;
    for (int i = 0; i < 20; ++i) {
        const qint64 pid = package.started().last().pid;
        states.clear();
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(package.signal(pid, SIGKILL)) << "round " << i;
        ASSERT_TRUE(waitUntil([&] { return readyRuns == i + 1 && !lib->isBusy(); }, 10s)) << "round " << i;
        recovery.append(clock.elapsed());
        ASSERT_FALSE(states.isEmpty());
        EXPECT_EQ(states.first(), QStringLiteral("destroyed")) << "round " << i;
        EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("running")) << "round " << i;
        EXPECT_TRUE(linkUp()) << "round " << i;
        EXPECT_EQ(package.started().size(), i + 2);
        EXPECT_NE(package.started().last().pid, pid);
    }
    EXPECT_EQ(readyRuns, 20);
    EXPECT_EQ(manager->maxConcurrent, 1);
    EXPECT_FALSE(logged(QStringLiteral("IPC reconnect failed")));
    std::printf("[ figure ] recovery after SIGKILL: %s\n", qPrintable(summary(recovery)));
}

// Frozen with SIGSTOP: the probe fails within its limit and recovery starts. Thawed within the
// request limit, the service answers on the new connection and the link stays; the first
// connection's late traffic reaches nothing.
TEST_F(LibCoreServiceTest, AFrozenServiceIsDetectedByTheHeartbeatAndRecoversWhenThawed)
{
    run(lib->init());
    lib->startHeartbeat();
    ASSERT_TRUE(linkUp());
    const qint64 pid = package.started().last().pid;
    states.clear();

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(package.signal(pid, SIGSTOP));
    ASSERT_TRUE(waitUntil([&] { return states.contains(QStringLiteral("destroyed")); }, 5s));
    const qint64 detected = clock.elapsed();
    EXPECT_LT(detected, scaled(100ms + 300ms + 500ms).count());
    EXPECT_TRUE(logged(
        QStringLiteral("[WARNING] [ipc] IPC heartbeat failed: IPC heartbeat timed out after 300 ms, reconnecting")));

    spin(300ms);
    clock.restart();
    ASSERT_TRUE(package.signal(pid, SIGCONT));
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("created") && !lib->isBusy(); }, 6s));
    const qint64 thawed = clock.elapsed();
    EXPECT_TRUE(linkUp());
    spin(500ms); // several heartbeats on the recovered link
    EXPECT_EQ(states.count(QStringLiteral("destroyed")), 1);
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("created"));
    EXPECT_EQ(package.started().size(), 1); // the same process; no restart was needed
    EXPECT_EQ(readyRuns, 0);
    std::printf("[ figure ] SIGSTOP detected after %lld ms; link back %lld ms after SIGCONT\n", detected, thawed);
}

// Frozen for good: the reconnection's state query runs into the request limit (5 s), the service is
// treated as gone and a new one is started. The frozen process cannot act on SIGTERM and keeps its
// socket until the new service binds the path, so the first connection after the start may still
// reach the frozen one; the next heartbeat cycle then settles on the new service.
TEST_F(LibCoreServiceTest, AServiceThatStaysFrozenIsReplaced)
{
    run(lib->init());
    lib->startHeartbeat();
    const qint64 pid = package.started().last().pid;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(package.signal(pid, SIGSTOP));
    ASSERT_TRUE(waitUntil([&] { return readyRuns >= 1; }, 20s));
    ASSERT_TRUE(waitUntil(
        [&] { return lib->kernelState.peek() == QLatin1String("created") && !lib->isBusy() && linkUp(); }, 20s));
    const qint64 replaced = clock.elapsed();
    EXPECT_EQ(package.started().size(), 2);
    EXPECT_EQ(readyRuns, 1);
    EXPECT_TRUE(package.isOurLiveService(package.started().last().pid));
    EXPECT_EQ(manager->maxConcurrent, 1);
    std::printf("[ figure ] service frozen for good: link on a new service after %lld ms\n", replaced);
}
