// The core controller against the in-process fake core and a scripted service manager: bringing the
// link up, following the core's state and traffic, the heartbeat, reconnection and the exclusive
// operations.
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "core/libcore.h"
#include "fakecore.h"
#include "fakeservicemanager.h"
#include "logcapture.h"
#include "temphome.h"
#include "util/logfilewriter.h"

using namespace testing_support;
using namespace std::chrono_literals;
using norvane::LibCore;

namespace {

json::object traffic(qint64 up, qint64 down, qint64 conns = 1)
{
    json::object o;
    o["up"] = up;
    o["down"] = down;
    o["memory"] = 1024;
    o["connections"] = conns;
    return o;
}

json::object stateEvent(const QString &state)
{
    json::object o;
    o["state"] = json::fromQString(state);
    return o;
}

} // namespace

class LibCoreLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LibCore::Settings settings;
        settings.homePath = home.path();
        // Fast schedules; a test that wants the heartbeat shortens its interval.
        settings.timings.heartbeatInterval = 60s;
        settings.timings.heartbeatProbeLimit = 150ms;
        settings.timings.connectDeadline = 2s;
        settings.timings.backoffBase = 5ms;
        settings.timings.backoffCap = 20ms;
        settings.timings.restartStopLimit = 500ms;
        settings.serviceManagerFactory = [this](const QString &homePath) {
            auto m = std::make_unique<FakeServiceManager>(homePath, &core);
            manager = m.get();
            if (configure)
                configure(*m);
            return std::unique_ptr<norvane::ServiceManager>(std::move(m));
        };
        lib = std::make_unique<LibCore>(std::move(settings));
        core.proxies = json::array{FakeCore::group(QStringLiteral("select"), QStringLiteral("selector"),
                                                   {QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("b"))};
    }

    void TearDown() override
    {
        if (lib) {
            // The tests' hooks count into the test bodies' locals, which are gone now.
            lib->setProcessReadyHook({});
            try {
                run(lib->dispose(), 5s);
            } catch (...) {
            }
            EXPECT_TRUE(waitUntil([this] { return !lib->isBusy(); }, 5s));
            spin(30ms);
            lib.reset();
        }
        spin(10ms);
    }

    void setTiming(std::chrono::milliseconds LibCore::Timings::*which, std::chrono::milliseconds value)
    {
        LibCore::Timings t = lib->timings();
        t.*which = value;
        lib->setTimings(t);
    }

    QString socketPath() const { return home.file(QStringLiteral("command.sock")); }

    // Starts the fake core and brings the controller up against it.
    void initAgainstRunningCore(const QString &state = QStringLiteral("running"))
    {
        core.state = state;
        ASSERT_TRUE(core.listen(socketPath()));
        run(lib->init());
        ASSERT_TRUE(lib->isInitialized());
    }

    // Lines of the capture (before init) and of the home's log (after init opened it).
    QStringList logLines() const
    {
        QStringList lines = log.lines();
        QFile f(home.file(QStringLiteral("norvane.log")));
        if (f.open(QIODevice::ReadOnly))
            lines += QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines;
    }
    bool logged(const QString &text) const { return !logLines().filter(text).isEmpty(); }

    TempHome home;
    LogCapture log;
    FakeCore core;
    std::function<void(FakeServiceManager &)> configure;
    FakeServiceManager *manager = nullptr;
    std::unique_ptr<LibCore> lib;
};

// ----- bringing the link up -----

TEST_F(LibCoreLinkTest, InitConnectsToARunningServiceAndStartsNothing)
{
    int hookRuns = 0;
    QObject hooks;
    QObject::connect(lib.get(), &LibCore::kernelRunning, &hooks, [&] { ++hookRuns; });
    initAgainstRunningCore();

    EXPECT_TRUE(manager->calls.isEmpty()) << manager->calls.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("running"));
    EXPECT_TRUE(lib->kernelReady.peek());
    EXPECT_EQ(hookRuns, 1);
    // The running hook queries groups and modes.
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 1; }));
    EXPECT_EQ(lib->selectedProxies.peek().value(QStringLiteral("select")), QStringLiteral("b"));
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.queryMode")) == 1; }));
    EXPECT_EQ(lib->availableModes.peek(), (QStringList{"rule", "global", "direct"}));
    // The log file is opened at the end of a successful init.
    ASSERT_NE(norvane::LogFileWriter::instance(), nullptr);
    EXPECT_EQ(norvane::LogFileWriter::instance()->path(), home.file(QStringLiteral("norvane.log")));
    EXPECT_NO_THROW(run(lib->initCore()));
}

TEST_F(LibCoreLinkTest, InitStartsTheServiceWhenNothingListens)
{
    core.state = QStringLiteral("created");
    run(lib->init());
    EXPECT_EQ(manager->calls, QStringList{QStringLiteral("start")});
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("created"));
    EXPECT_FALSE(lib->kernelReady.peek());
    EXPECT_FALSE(logged(QStringLiteral("Fallback")));
}

TEST_F(LibCoreLinkTest, InitFallsBackToThePackagedCopyAndLogsIt)
{
    configure = [](FakeServiceManager &m) { m.startListens = false; }; // the preferred copy never listens
    run(lib->init());
    EXPECT_EQ(manager->calls, (QStringList{"start", "stop", "startDirect"}));
    EXPECT_TRUE(lib->isInitialized());
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("created"));
    const QStringList lines = logLines().filter(
        QStringLiteral("Fallback: started with built-in core (TUN unavailable)"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("[INFO] [ipc] Fallback")));
}

TEST_F(LibCoreLinkTest, InitFailsCleanlyWhenNoCopyComesUp)
{
    configure = [](FakeServiceManager &m) {
        m.startListens = false;
        m.startDirectListens = false;
    };
    setTiming(&LibCore::Timings::heartbeatInterval, 20ms);
    EXPECT_EQ(failureOf(lib->init()), "Failed to connect to service process");
    EXPECT_EQ(manager->calls, (QStringList{"start", "stop", "startDirect"}));
    EXPECT_FALSE(lib->isInitialized());
    EXPECT_FALSE(logged(QStringLiteral("Fallback")));
    EXPECT_FALSE(home.exists(QStringLiteral("norvane.log")));

    // Uninitialised: commands fail plainly and no heartbeat runs.
    const std::string notInitialised = failureOf(lib->initCore());
    EXPECT_NE(notInitialised.find("not initialized"), std::string::npos) << notInitialised;
    EXPECT_EQ(failureOf(lib->getVersion()), notInitialised);
    ASSERT_TRUE(core.listen(socketPath()));
    spin(100ms);
    EXPECT_EQ(core.connectionsAccepted(), 0);
    EXPECT_EQ(manager->calls.size(), 3);
}

TEST_F(LibCoreLinkTest, CommandsBeforeInitFailWithTheNotInitialisedError)
{
    const std::string expected = failureOf(lib->initCore());
    EXPECT_FALSE(expected.empty());
    const std::vector<std::pair<const char *, std::function<std::string()>>> commands = {
        {"getVersion", [&] { return failureOf(lib->getVersion()); }},
        {"startCoreWithContent", [&] { return failureOf(lib->startCoreWithContent("{}", "")); }},
        {"checkConfig", [&] { return failureOf(lib->checkConfig("{}")); }},
        {"convert", [&] { return failureOf(lib->convert("{}")); }},
        {"setMode", [&] { return failureOf(lib->setMode("Global")); }},
        {"selectProxy", [&] { return failureOf(lib->selectProxy("g", "m")); }},
        {"testDelay", [&] { return failureOf(lib->testDelay("m")); }},
        {"testGroupDelay", [&] { return failureOf(lib->testGroupDelay("g")); }},
        {"stopCore", [&] { return failureOf(lib->stopCore()); }},
        {"restart", [&] { return failureOf(lib->restart()); }},
        {"elevateService", [&] { return failureOf(lib->elevateService()); }},
        {"uninstallServiceAndRestart", [&] { return failureOf(lib->uninstallServiceAndRestart()); }},
    };
    for (const auto &[name, call] : commands)
        EXPECT_EQ(call(), expected) << name;
    EXPECT_FALSE(lib->isBusy());
}

// A slow test with the real durations: 12 attempts at about 0, 0.005, 0.015, 0.035, 0.075, 0.155,
// 0.315, 0.635, 1.275, 2.555, 5.115 and 8.115 s after the start, then false at about 11.1 s (the 10 s
// deadline stops a thirteenth attempt).
TEST_F(LibCoreLinkTest, ConnectBackoffScheduleWithTheRealDurations)
{
    lib->setTimings(LibCore::Timings{});
    configure = [](FakeServiceManager &m) {
        m.startListens = false;
        m.startDirectGives = false;
    };
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureOf(lib->init(), 30s), "Failed to connect to service process");
    const qint64 total = clock.elapsed();

    // The client logs every failed connect with its time; the first two are init's quick attempts.
    QList<QDateTime> attempts;
    for (const QString &line : logLines().filter(QStringLiteral("IPC connect failed"))) {
        attempts.append(
            QDateTime::fromString(QStringLiteral("2026-") + line.left(18), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    }
    ASSERT_EQ(attempts.size(), 2 + 12);
    EXPECT_NEAR(attempts[0].msecsTo(attempts[1]), 5, 60);
    // Each wait runs from the end of the attempt before, and a line is logged when its attempt has
    // failed, so a busy machine that is slow to report one failure makes one gap longer and the next
    // one shorter: the gaps are checked, each with some room.
    const qint64 waits[] = {5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3000};
    for (int i = 0; i < 11; ++i)
        EXPECT_NEAR(attempts[2 + i].msecsTo(attempts[3 + i]), waits[i], 100 + waits[i] / 10)
            << "wait before attempt " << i + 1;
    // False after the last 3 s wait, with nothing attempted after the deadline.
    EXPECT_NEAR(total, 5 + 11115, 700);
    EXPECT_EQ(manager->calls, (QStringList{"start", "stop", "startDirect"}));
}

// ----- the core's state and traffic -----

TEST_F(LibCoreLinkTest, SpeedsAreDerivedFromTotals)
{
    initAgainstRunningCore();
    struct Step
    {
        qint64 up, down;
        qint64 upSpeed, downSpeed;
    };
    // The first update after a reset reports the total; a total that went backwards gives 0.
    const Step steps[] = {{1000, 10, 1000, 10}, {1500, 30, 500, 20}, {200, 5, 0, 0}, {450, 5, 250, 0}};
    int changes = 0;
    QObject ctx;
    lib->stats.observe(&ctx, [&](const auto &) { ++changes; });
    for (const Step &s : steps) {
        const int before = changes;
        core.notify(QStringLiteral("event.trafficUpdate"), traffic(s.up, s.down, 3));
        ASSERT_TRUE(waitUntil([&] { return changes > before; }));
        const auto &st = lib->stats.peek();
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->upSpeed, s.upSpeed) << "total " << s.up;
        EXPECT_EQ(st->downSpeed, s.downSpeed) << "total " << s.down;
        EXPECT_EQ(st->up, s.up);
    }
    EXPECT_EQ(lib->connections.peek(), 3);

    // Leaving "running" resets the last totals: the next update reports its total again.
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("stopping")));
    ASSERT_TRUE(waitUntil([&] { return !lib->stats.peek().has_value(); }));
    core.notify(QStringLiteral("event.trafficUpdate"), traffic(700, 80));
    ASSERT_TRUE(waitUntil([&] { return lib->stats.peek().has_value(); }));
    EXPECT_EQ(lib->stats.peek()->upSpeed, 700);
    EXPECT_EQ(lib->stats.peek()->downSpeed, 80);

    // A traffic payload that cannot be decoded is logged under "traffic" and changes nothing.
    core.notify(QStringLiteral("event.trafficUpdate"), json::object{{"up", "lots"}});
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("[WARNING] [traffic]")); }));
    EXPECT_EQ(lib->stats.peek()->up, 700);
}

TEST_F(LibCoreLinkTest, StateEventsFollowTheCore)
{
    int hookRuns = 0;
    QObject hooks;
    QObject::connect(lib.get(), &LibCore::kernelRunning, &hooks, [&] { ++hookRuns; });
    initAgainstRunningCore(QStringLiteral("created"));
    EXPECT_FALSE(lib->kernelReady.peek());

    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("starting")));
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("running")));
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("running"); }));
    EXPECT_TRUE(lib->kernelReady.peek());
    EXPECT_EQ(hookRuns, 1);
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.queryProxies")) == 1; }));

    // The same state again changes nothing: no second running signal, no second query.
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("running")));
    spin(80ms);
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(core.count(QStringLiteral("core.queryProxies")), 1);

    // Leaving "running" and entering it again signals again.
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("created")));
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("running")));
    ASSERT_TRUE(waitUntil([&] { return hookRuns == 2; }));

    // kernelReady is never set back; other names are stored as they are.
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("paused")));
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("paused"); }));
    EXPECT_TRUE(lib->kernelReady.peek());
}

TEST_F(LibCoreLinkTest, StoppingClearsStatsGroupsAndDelaysButKeepsSelectionAndMode)
{
    initAgainstRunningCore();
    ASSERT_TRUE(waitUntil([&] { return !lib->proxyGroups.peek().isEmpty(); }));
    core.notify(QStringLiteral("event.modeUpdate"), json::object{{"mode", "Global"}});
    core.notify(QStringLiteral("event.trafficUpdate"), traffic(100, 100, 4));
    ASSERT_TRUE(
        waitUntil([&] { return lib->mode.peek() == QLatin1String("global") && lib->stats.peek().has_value(); }));
    lib->updateProxyDelay(QStringLiteral("a"), 42);
    const auto selected = lib->selectedProxies.peek();
    const auto modes = lib->availableModes.peek();
    ASSERT_FALSE(selected.isEmpty());

    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("stopping")));
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("stopping"); }));
    EXPECT_FALSE(lib->stats.peek().has_value());
    EXPECT_EQ(lib->connections.peek(), 0);
    EXPECT_TRUE(lib->proxyGroups.peek().isEmpty());
    EXPECT_TRUE(lib->proxyDelays.peek().isEmpty());
    EXPECT_EQ(lib->selectedProxies.peek(), selected);
    EXPECT_EQ(lib->mode.peek(), QStringLiteral("global"));
    EXPECT_EQ(lib->availableModes.peek(), modes);
    EXPECT_TRUE(lib->kernelReady.peek());
}

TEST_F(LibCoreLinkTest, OnlyTheNewestProxyQueryIsApplied)
{
    initAgainstRunningCore(QStringLiteral("created"));
    const json::array first{FakeCore::group(QStringLiteral("old"), QStringLiteral("selector"), {QStringLiteral("x")})};
    const json::array second{FakeCore::group(QStringLiteral("new"), QStringLiteral("selector"), {QStringLiteral("y")})};
    // Shared with the handler, which the fake core keeps after this body ends.
    const auto calls = std::make_shared<int>(0);
    core.on(QStringLiteral("core.queryProxies"), [calls, first, second](const json::value &) {
        ++*calls;
        return *calls == 1 ? FakeCore::Reply::ok(first).after(200ms) : FakeCore::Reply::ok(second);
    });
    // Two latency-test events start two queries; the first is answered last.
    core.notify(QStringLiteral("event.urlTest"), json::object{});
    ASSERT_TRUE(waitUntil([&] { return *calls == 1; }));
    core.notify(QStringLiteral("event.urlTest"), json::object{});
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 1; }));
    spin(300ms);
    ASSERT_EQ(lib->proxyGroups.peek().size(), 1);
    EXPECT_EQ(lib->proxyGroups.peek().first().tag, QStringLiteral("new"));
    EXPECT_EQ(lib->selectedProxies.peek().keys(), QStringList{QStringLiteral("new")});

    // A query under way when the core stops does not bring its groups back afterwards.
    *calls = 0;
    core.notify(QStringLiteral("event.urlTest"), json::object{});
    ASSERT_TRUE(waitUntil([&] { return *calls == 1; }));
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("stopping")));
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().isEmpty(); }));
    spin(300ms);
    EXPECT_TRUE(lib->proxyGroups.peek().isEmpty());
}

TEST_F(LibCoreLinkTest, ProxyQueriesMergeDelaysAndAnEmptyDelayMapKeepsThem)
{
    initAgainstRunningCore(QStringLiteral("created"));
    lib->updateProxyDelays({{QStringLiteral("a"), 50}, {QStringLiteral("b"), 60}});
    int queries = 0;
    QObject ctx;
    lib->proxyGroups.observe(&ctx, [&](const auto &) { ++queries; });

    // Groups without delays: the measured delays stay.
    core.notify(QStringLiteral("event.urlTest"), json::object{});
    ASSERT_TRUE(waitUntil([&] { return queries == 1; }));
    EXPECT_EQ(lib->proxyDelays.peek(), (norvane::DelayMap{{"a", 50}, {"b", 60}}));

    // Delays in the answer are added, overwriting equal tags.
    json::object g = FakeCore::group(QStringLiteral("select"), QStringLiteral("selector"),
                                     {QStringLiteral("a"), QStringLiteral("c")});
    g["items"].get_array()[0].get_object()["delay"] = 70;
    g["items"].get_array()[1].get_object()["delay"] = 80;
    core.proxies = json::array{g};
    core.notify(QStringLiteral("event.urlTest"), json::object{});
    ASSERT_TRUE(waitUntil([&] { return queries == 2; }));
    EXPECT_EQ(lib->proxyDelays.peek(), (norvane::DelayMap{{"a", 70}, {"b", 60}, {"c", 80}}));

    // A failed query is logged under "proxies" and keeps everything.
    core.on(QStringLiteral("core.queryProxies"), FakeCore::Reply::error(-32000, QStringLiteral("no outbounds")));
    core.notify(QStringLiteral("event.urlTest"), json::object{});
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("[WARNING] [proxies]")); }));
    EXPECT_EQ(lib->proxyGroups.peek().size(), 1);
}

TEST_F(LibCoreLinkTest, ModesAndCommandsThatRecordTheirResult)
{
    core.on(QStringLiteral("core.queryMode"),
            FakeCore::Reply::ok(json::object{{"modes", json::array{"Rule", "Global"}}, {"mode", "Rule"}}));
    initAgainstRunningCore();
    ASSERT_TRUE(waitUntil([&] { return lib->availableModes.peek() == QStringList({"rule", "global"}); }));
    EXPECT_EQ(lib->mode.peek(), QStringLiteral("rule")); // not taken from the query

    // setMode does not change mode itself; the core's event does.
    core.on(QStringLiteral("core.setMode"), FakeCore::Reply::ok());
    run(lib->setMode(QStringLiteral("Direct")));
    EXPECT_EQ(lib->mode.peek(), QStringLiteral("rule"));
    core.notify(QStringLiteral("event.modeUpdate"), json::object{{"mode", "Direct"}});
    ASSERT_TRUE(waitUntil([&] { return lib->mode.peek() == QLatin1String("direct"); }));

    run(lib->selectProxy(QStringLiteral("select"), QStringLiteral("a")));
    EXPECT_EQ(lib->selectedProxies.peek().value(QStringLiteral("select")), QStringLiteral("a"));
    EXPECT_EQ(run(lib->testDelay(QStringLiteral("a"))), 100);
    EXPECT_TRUE(lib->proxyDelays.peek().isEmpty()); // delay tests do not store their results
    lib->clearStats();
    EXPECT_FALSE(lib->stats.peek().has_value());

    // A core failure passes through unchanged.
    core.on(QStringLiteral("core.selectProxy"), FakeCore::Reply::error(-32000, QStringLiteral("unknown group")));
    EXPECT_NE(failureOf(lib->selectProxy(QStringLiteral("nope"), QStringLiteral("a"))).find("unknown group"),
              std::string::npos);
    EXPECT_EQ(lib->selectedProxies.peek().value(QStringLiteral("select")), QStringLiteral("a"));

    // stopCore marks a running core as stopping before it asks.
    run(lib->stopCore());
    EXPECT_EQ(core.count(QStringLiteral("core.stop")), 1);
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("created"); }));

    // A modes answer that is not an array of texts changes nothing and logs under "modes".
    core.on(QStringLiteral("core.queryMode"), FakeCore::Reply::ok(json::object{{"modes", json::array{"Rule", 3}}}));
    core.notify(QStringLiteral("event.stateUpdate"), stateEvent(QStringLiteral("running")));
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("[WARNING] [modes]")); }));
    EXPECT_EQ(lib->availableModes.peek(), (QStringList{"rule", "global"}));
}

TEST_F(LibCoreLinkTest, CoreLogLinesGoToTheLogFile)
{
    initAgainstRunningCore(QStringLiteral("created"));
    core.notify(QStringLiteral("event.log"), json::object{{"level", 2}, {"message", "\x1b[31mdial failed\x1b[0m"}});
    core.notify(QStringLiteral("event.log"), json::value("not an object"));
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("[ERROR] dial failed")); }));
}

// ----- heartbeat and reconnection -----

TEST_F(LibCoreLinkTest, HeartbeatDetectsAStalledServiceAndReconnects)
{
    int readyRuns = 0;
    lib->setProcessReadyHook([&]() -> QCoro::Task<> {
        ++readyRuns;
        co_return;
    });
    setTiming(&LibCore::Timings::heartbeatInterval, 40ms);
    initAgainstRunningCore(QStringLiteral("created"));
    lib->startHeartbeat();
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.queryState")) >= 3; }));

    // One probe goes unanswered. The handler shares its flag: probes still arrive while the fixture
    // tears down, after this body's locals are gone (and the fake core calls copies of the handler).
    core.on(QStringLiteral("core.queryState"), [this, stall = std::make_shared<bool>(true)](const json::value &) {
        if (std::exchange(*stall, false))
            return FakeCore::Reply::never();
        return FakeCore::Reply::ok(json::valueOf(core.state));
    });
    QStringList states;
    QObject ctx;
    lib->kernelState.observe(&ctx, [&](const QString &s) { states.append(s); });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return states.contains(QStringLiteral("destroyed")); }));
    // Detected within one interval plus the probe limit (with slack for a loaded machine).
    EXPECT_LT(clock.elapsed(), scaled(40ms + 150ms + 400ms).count());
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("created"); }));
    EXPECT_TRUE(logged(
        QStringLiteral("[WARNING] [ipc] IPC heartbeat failed: IPC heartbeat timed out after 150 ms, reconnecting")));
    // The service was still there: the link came back without a restart.
    EXPECT_TRUE(manager->calls.isEmpty()) << manager->calls.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(readyRuns, 0);
    EXPECT_NO_THROW(run(lib->getVersion()));
}

TEST_F(LibCoreLinkTest, ALostServiceIsRestartedWithOnProcessReadyRunOnce)
{
    int readyRuns = 0;
    lib->setProcessReadyHook([&]() -> QCoro::Task<> {
        ++readyRuns;
        co_return;
    });
    setTiming(&LibCore::Timings::heartbeatInterval, 40ms);
    initAgainstRunningCore();
    lib->startHeartbeat();
    QStringList states;
    QObject ctx;
    lib->kernelState.observe(&ctx, [&](const QString &s) { states.append(s); });
    ASSERT_TRUE(waitUntil([&] { return !lib->proxyGroups.peek().isEmpty(); }));

    core.stopListening(); // the service died: its socket is gone
    ASSERT_TRUE(waitUntil([&] { return readyRuns == 1 && !lib->isBusy(); }));
    EXPECT_EQ(states.first(), QStringLiteral("destroyed"));
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("running"));
    EXPECT_EQ(manager->calls, (QStringList{"stop", "start"}));
    spin(200ms); // several heartbeats: the link is healthy, nothing more happens
    EXPECT_EQ(readyRuns, 1);
    EXPECT_EQ(manager->calls.size(), 2);
    EXPECT_EQ(manager->maxConcurrent, 1);
}

TEST_F(LibCoreLinkTest, AFailedReconnectionIsRetriedOnTheNextHeartbeat)
{
    setTiming(&LibCore::Timings::heartbeatInterval, 40ms);
    initAgainstRunningCore(QStringLiteral("created"));
    lib->startHeartbeat();
    manager->startListens = false;
    manager->startDirectListens = false;
    setTiming(&LibCore::Timings::connectDeadline, 50ms);

    core.stopListening();
    ASSERT_TRUE(waitUntil(
        [&] { return logged(QStringLiteral("[ERROR] [ipc] IPC reconnect failed, will retry on next heartbeat")); }));
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("destroyed"));
    // The next heartbeat tries again, and once the service can come up the link is back.
    manager->startListens = true;
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("created"); }));
    EXPECT_GE(manager->calls.count(QStringLiteral("start")), 2);
    EXPECT_TRUE(logged(QStringLiteral("[WARNING] [ipc] IPC heartbeat failed: IPC not connected, reconnecting")));
    EXPECT_EQ(manager->maxConcurrent, 1);
}

TEST_F(LibCoreLinkTest, OnProcessReadyFailureIsLoggedDuringReconnection)
{
    lib->setProcessReadyHook([]() -> QCoro::Task<> {
        co_await norvane::sleepFor(1ms);
        throw norvane::StateError(QStringLiteral("profile missing"));
    });
    initAgainstRunningCore(QStringLiteral("created"));
    core.stopListening();
    ASSERT_TRUE(
        waitUntil([&] { return logged(QStringLiteral("[WARNING] [ipc] onProcessReady failed: profile missing")); }));
    EXPECT_TRUE(waitUntil([&] { return !lib->isBusy(); }));
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("created"));
}

// ----- exclusive operations -----

TEST_F(LibCoreLinkTest, RestartReplacesTheServiceAndAwaitsOnProcessReady)
{
    int readyRuns = 0;
    lib->setProcessReadyHook([&]() -> QCoro::Task<> {
        co_await norvane::sleepFor(5ms);
        ++readyRuns;
    });
    initAgainstRunningCore();
    QStringList states;
    QObject ctx;
    lib->kernelState.observe(&ctx, [&](const QString &s) { states.append(s); });

    run(lib->restart());
    EXPECT_EQ(readyRuns, 1);
    EXPECT_EQ(core.count(QStringLiteral("core.stop")), 1);
    EXPECT_EQ(manager->calls, (QStringList{"stop", "start"}));
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first(), QStringLiteral("destroyed"));
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("created")); // the fake core was stopped by core.stop
    EXPECT_NO_THROW(run(lib->getVersion()));

    // A failing onProcessReady is restart's failure; a service that does not come up is too.
    lib->setProcessReadyHook([]() -> QCoro::Task<> {
        throw norvane::StateError(QStringLiteral("activation failed"));
        co_return;
    });
    EXPECT_EQ(failureOf(lib->restart()), "activation failed");
    manager->startListens = false;
    manager->startDirectListens = false;
    EXPECT_EQ(failureOf(lib->restart()), "Failed to connect to service process");
    EXPECT_FALSE(lib->isBusy());
}

TEST_F(LibCoreLinkTest, ADroppedConnectionDuringRestartStartsNoSecondReconnection)
{
    setTiming(&LibCore::Timings::heartbeatInterval, 60s);
    initAgainstRunningCore(QStringLiteral("created"));
    lib->setProcessReadyHook([&]() -> QCoro::Task<> {
        core.dropClients(); // the link breaks while restart still runs
        co_await norvane::sleepFor(50ms);
    });
    run(lib->restart());
    spin(150ms);
    EXPECT_EQ(manager->calls, (QStringList{"stop", "start"}));
    EXPECT_NE(lib->kernelState.peek(), QStringLiteral("destroyed"));
    EXPECT_FALSE(lib->isBusy());
}

TEST_F(LibCoreLinkTest, ExclusiveOperationsRunOneAfterAnother)
{
    initAgainstRunningCore(QStringLiteral("created"));
    QStringList finished;
    auto track = [&](QCoro::Task<> t, QString name) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (...) {
        }
        finished.append(name);
    };
    auto trackBool = [&](QCoro::Task<bool> t, QString name) -> QCoro::Task<> {
        co_await t;
        finished.append(name);
    };
    auto a = track(lib->restart(), QStringLiteral("restart"));
    auto b = trackBool(lib->elevateService(), QStringLiteral("elevate"));
    auto c = track(lib->uninstallServiceAndRestart(), QStringLiteral("uninstall"));
    EXPECT_TRUE(lib->isBusy());
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 3; }));
    EXPECT_EQ(finished, (QStringList{"restart", "elevate", "uninstall"}));
    EXPECT_EQ(manager->calls, (QStringList{"stop", "start", "setup", "stop", "uninstall", "startDirect"}));
    EXPECT_EQ(manager->maxConcurrent, 1);
    EXPECT_FALSE(lib->isBusy());
    EXPECT_NO_THROW(run(lib->getVersion()));
}

TEST_F(LibCoreLinkTest, ElevateServiceBindsAFreshWorkerOrLeavesTheHeartbeatToRecover)
{
    setTiming(&LibCore::Timings::heartbeatInterval, 40ms);
    initAgainstRunningCore(QStringLiteral("created"));

    // Refused prompt: false; the disconnected worker stays bound and the heartbeat restores the link.
    manager->setupGives = false;
    EXPECT_FALSE(run(lib->elevateService()));
    EXPECT_TRUE(waitUntil([&] { return logged(QStringLiteral("IPC heartbeat failed")); }));
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QLatin1String("created") && !lib->isBusy(); }));
    EXPECT_NO_THROW(run(lib->getVersion()));

    // Accepted: true, and a fresh unconnected worker waits for the caller's restart.
    manager->setupGives = true;
    setTiming(&LibCore::Timings::heartbeatInterval, 60s);
    EXPECT_TRUE(run(lib->elevateService()));
    EXPECT_NE(failureOf(lib->getVersion()).find("IPC not connected"), std::string::npos);
    run(lib->restart());
    EXPECT_NO_THROW(run(lib->getVersion()));
}

TEST_F(LibCoreLinkTest, UninstallServiceAndRestartRunsThePackagedCopy)
{
    int readyRuns = 0;
    lib->setProcessReadyHook([&]() -> QCoro::Task<> {
        ++readyRuns;
        co_return;
    });
    initAgainstRunningCore();
    run(lib->uninstallServiceAndRestart());
    EXPECT_EQ(manager->calls, (QStringList{"stop", "uninstall", "startDirect"}));
    EXPECT_EQ(core.count(QStringLiteral("core.stop")), 1);
    EXPECT_EQ(readyRuns, 1);
    EXPECT_NO_THROW(run(lib->getVersion()));

    manager->startDirectGives = false;
    EXPECT_EQ(failureOf(lib->uninstallServiceAndRestart()), "Failed to start direct process");
    manager->startDirectGives = true;
    manager->startDirectListens = false;
    EXPECT_EQ(failureOf(lib->uninstallServiceAndRestart()), "Failed to connect to service process");
}

TEST_F(LibCoreLinkTest, NothingRunsAfterDispose)
{
    setTiming(&LibCore::Timings::heartbeatInterval, 20ms);
    initAgainstRunningCore();
    lib->startHeartbeat();
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.queryState")) >= 3; }));

    run(lib->dispose());
    EXPECT_TRUE(lib->isDisposed());
    EXPECT_EQ(core.count(QStringLiteral("core.stop")), 1);
    const int probes = core.count(QStringLiteral("core.queryState"));
    const QString state = lib->kernelState.peek();
    core.dropClients();
    lib->startHeartbeat();
    spin(150ms);
    EXPECT_EQ(core.count(QStringLiteral("core.queryState")), probes);
    EXPECT_EQ(lib->kernelState.peek(), state);
    EXPECT_TRUE(manager->calls.isEmpty());
    EXPECT_FALSE(lib->isBusy());
}
