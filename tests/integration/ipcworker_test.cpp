#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "asynctest.h"
#include "core/ipcworker.h"
#include "domain/logentry.h"
#include "fakecore.h"
#include "logcapture.h"

using namespace norvane;
using namespace testing_support;
using namespace std::chrono_literals;
using Reply = FakeCore::Reply;

namespace {

class IpcWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.listen(dir.filePath(QStringLiteral("command.sock"))));
        worker = std::make_unique<IpcWorker>(core.path());
        worker->onEvent = [this](int code, const QString &payload) { events.append({code, payload}); };
        run(worker->connect());
        ASSERT_TRUE(waitUntil([this] { return core.clientCount() == 1; }));
    }

    json::value parse(const char *text) { return json::parse(text); }

    LogCapture log;
    QTemporaryDir dir;
    FakeCore core;
    std::unique_ptr<IpcWorker> worker;
    QList<QPair<int, QString>> events;
};

} // namespace

TEST_F(IpcWorkerTest, ResultHandlingOfTheCommands)
{
    core.on(QStringLiteral("core.queryState"), Reply::ok(nullptr));
    EXPECT_EQ(run(worker->queryState()), QStringLiteral("created"));
    core.on(QStringLiteral("core.queryState"), Reply::ok(7));
    EXPECT_FALSE(failureOf(worker->queryState()).empty()); // not text: a type error

    core.on(QStringLiteral("core.testDelay"), Reply::ok(json::object{}));
    EXPECT_EQ(run(worker->testDelay(QStringLiteral("a"))), -1);
    core.on(QStringLiteral("core.testDelay"), Reply::ok(parse(R"({"delay":153})")));
    EXPECT_EQ(run(worker->testDelay(QStringLiteral("a"))), 153);
    EXPECT_EQ(
        core.rawLines.last(),
        QByteArray(R"({"jsonrpc":"2.0","method":"core.testDelay","params":{"tag":"a","timeout_ms":3000},"id":4})"));
    // The test URL goes along when there is one; a core that ignores it still answers.
    EXPECT_EQ(run(worker->testDelay(QStringLiteral("a"), QStringLiteral("https://t.example/204"))), 153);
    EXPECT_EQ(core.rawLines.last(),
              QByteArray(R"({"jsonrpc":"2.0","method":"core.testDelay","params":{"tag":"a","timeout_ms":3000,)"
                         R"("url":"https://t.example/204"},"id":5})"));

    struct CheckCase
    {
        Reply reply;
        QString expected;
    };
    const CheckCase checks[] = {
        {Reply::ok(parse(R"({"error":"outbound \"x\" not found"})")), QStringLiteral("outbound \"x\" not found")},
        {Reply::ok(json::object{}), QString()},
        {Reply::ok(true), QString()},
        {Reply::error(1, QStringLiteral("invalid config")), QStringLiteral("invalid config")},
    };
    for (const auto &c : checks) {
        core.on(QStringLiteral("core.checkConfig"), c.reply);
        EXPECT_EQ(run(worker->checkConfig(QStringLiteral("{}"))), c.expected);
    }

    core.on(QStringLiteral("core.convert"), Reply::ok(parse(R"({"json":""})")));
    EXPECT_EQ(failureOf(worker->convertRpc(QStringLiteral("x"))), "core.convert returned no json result");
    core.on(QStringLiteral("core.convert"), Reply::ok(parse(R"({"json":"{\"outbounds\":[]}"})")));
    EXPECT_EQ(run(worker->convertRpc(QStringLiteral("x"))), QStringLiteral("{\"outbounds\":[]}"));

    struct VersionCase
    {
        json::value answer;
        QString expected;
    };
    const VersionCase versions[] = {
        {json::value(R"({"version":"1.9.3"})"), QStringLiteral("1.9.3")},
        {json::value("sing-box 1.9"), QStringLiteral("sing-box 1.9")},
        {parse(R"({"version":"2.0"})"), QStringLiteral("2.0")},
        {parse(R"({"v":1})"), QStringLiteral(R"({"v":1})")},
        {json::value(nullptr), QString()},
    };
    for (const auto &v : versions) {
        core.on(QStringLiteral("core.getVersion"), Reply::ok(v.answer));
        EXPECT_EQ(run(worker->getVersion()), v.expected);
    }

    core.on(QStringLiteral("core.queryMode"), Reply::ok(nullptr));
    EXPECT_EQ(run(worker->queryMode()), QStringLiteral("{}"));
}

TEST_F(IpcWorkerTest, ProxiesAndGroupDelays)
{
    core.on(QStringLiteral("core.queryProxies"), Reply::ok(parse(R"([
        {"tag":"选择","type":"selector","selectable":true,"selected":"b",
         "items":[{"tag":"a","type":"socks","delay":120},{"tag":"b","type":"http"},{"tag":"c","type":"vmess","delay":-1}]},
        {"tag":"auto","type":"urltest","items":[{"tag":"a","type":"socks","delay":80.7}]},
        {"tag":"empty"}])")));
    const auto [groups, delays] = run(worker->queryProxies());
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].tag, QStringLiteral("选择"));
    EXPECT_TRUE(groups[0].selectable);
    EXPECT_EQ(groups[0].selected, QStringLiteral("b"));
    EXPECT_EQ(groups[0].items.size(), 3);
    EXPECT_FALSE(groups[2].selectable);
    EXPECT_TRUE(groups[2].items.isEmpty());
    EXPECT_EQ(delays.size(), 2); // b has none; a's later value wins
    EXPECT_EQ(delays.value(QStringLiteral("a")), 80);
    EXPECT_EQ(delays.value(QStringLiteral("c")), -1);

    core.on(QStringLiteral("core.queryProxies"), Reply::ok(json::object{}));
    EXPECT_TRUE(run(worker->queryProxies()).first.isEmpty());
    core.on(QStringLiteral("core.queryProxies"), Reply::ok(parse("[1]")));
    EXPECT_FALSE(failureOf(worker->queryProxies()).empty());

    core.on(QStringLiteral("core.testGroupDelay"), Reply::ok(parse(R"({"a":10.9,"b":0})")));
    const DelayMap map = run(worker->testGroupDelay(QStringLiteral("g")));
    EXPECT_EQ(map.value(QStringLiteral("a")), 10);
    EXPECT_EQ(map.value(QStringLiteral("b")), 0);
    core.on(QStringLiteral("core.testGroupDelay"), Reply::ok(parse(R"({"a":"fast"})")));
    EXPECT_FALSE(failureOf(worker->testGroupDelay(QStringLiteral("g"))).empty());
}

TEST_F(IpcWorkerTest, EventsArriveWithTheirCodesAndPayloads)
{
    core.notify(QStringLiteral("event.log"), parse(R"({"level":5,"message":"\u001b[36mhello\u001b[0m world"})"));
    core.notify(QStringLiteral("event.urlTest"), parse(R"({"group":"g"})"));
    core.notify(QStringLiteral("event.modeUpdate"), parse(R"({"mode":"Global"})"));
    core.notify(QStringLiteral("event.modeUpdate"), parse(R"({"mode":7})")); // wrong shape: no effect
    core.notify(QStringLiteral("event.connEvent"), parse(R"({"id":1})"));
    core.notify(QStringLiteral("event.stateUpdate"), nullptr);
    core.notify(QStringLiteral("event.stateUpdate"), parse(R"({"state":"running"})"));
    core.notify(QStringLiteral("event.trafficUpdate"), parse(R"({"up":1,"down":2})"));
    ASSERT_TRUE(waitUntil([this] { return events.size() == 7; }));
    const QList<QPair<int, QString>> expected = {
        {0, QStringLiteral(R"({"level":5,"message":"\u001b[36mhello\u001b[0m world"})")},
        {1, QString()},
        {2, QStringLiteral("Global")},
        {3, QStringLiteral(R"({"id":1})")},
        {4, QString()},
        {4, QStringLiteral("running")},
        {5, QStringLiteral(R"({"up":1,"down":2})")},
    };
    EXPECT_EQ(events, expected);

    const LogEntry entry = LogEntry::fromJson(json::parse(events[0].second.toStdString()).as_object());
    EXPECT_EQ(entry.level, LogLevel::debug);
    EXPECT_EQ(entry.message, QStringLiteral("hello world"));

    run(worker->disconnect());
    core.notify(QStringLiteral("event.stateUpdate"), parse(R"({"state":"stopping"})"));
    spin(50ms);
    EXPECT_EQ(events.size(), 7);
    EXPECT_EQ(failureOf(worker->queryState()), "IPC not connected");
}

TEST(LogEntry, LevelsAndColourSequences)
{
    struct Case
    {
        const char *payload;
        LogLevel level;
        const char *message;
    };
    const Case cases[] = {
        {R"({"level":0,"message":"a"})", LogLevel::error, "a"},
        {R"({"level":2})", LogLevel::error, ""},
        {R"({"level":3,"message":"\u001b[1;31mred\u001b[0m and \u001b[mplain"})", LogLevel::warning, "red and plain"},
        {R"({"message":"no level"})", LogLevel::info, "no level"},
        {R"({"level":4.8})", LogLevel::info, ""},
        {R"({"level":6})", LogLevel::debug, ""},
        {R"({"level":-1})", LogLevel::debug, ""},
    };
    for (const auto &c : cases) {
        const LogEntry e = LogEntry::fromJson(json::parse(c.payload).as_object());
        EXPECT_EQ(e.level, c.level) << c.payload;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message)) << c.payload;
    }
}

TEST(IpcWorker, CommandsFailWithoutAConnectionAndAFailedConnectStaysInPlace)
{
    QTemporaryDir dir;
    IpcWorker worker(dir.filePath(QStringLiteral("command.sock")));
    EXPECT_EQ(failureOf(worker.queryState()), "IPC not connected");
    EXPECT_FALSE(failureOf(worker.connect()).empty());
    EXPECT_NE(worker.client(), nullptr);
    EXPECT_EQ(failureOf(worker.stopCore()), "IPC not connected");

    // Once a service listens, the next connect works.
    FakeCore core;
    ASSERT_TRUE(core.listen(worker.socketPath()));
    run(worker.connect());
    EXPECT_EQ(run(worker.queryState()), QStringLiteral("created"));
}
