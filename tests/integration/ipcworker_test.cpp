/*
 * Tests IpcWorker against FakeCore, a scripted service that listens on a socket in a temporary
 * directory. The fixture connects one worker and records each of its signals as a "signal:
 * arguments" line. Tests then set a reply per method with core.on, drive commands with run or
 * failureOf, and push notifications with core.notify. They check the decoded results, the raw
 * request lines and the order of events. Decoding of LogEntry, and a worker that has no service to
 * talk to, are covered on their own.
 */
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
    // The order matters. The core must listen before the worker connects, and record runs before
    // connect so that no early signal is missed. The wait for clientCount() == 1 makes sure the
    // fake has accepted the connection before a test sends its first notification.
    void SetUp() override
    {
        ASSERT_TRUE(core.listen(dir.filePath(QStringLiteral("command.sock"))));
        worker = std::make_unique<IpcWorker>(core.path());
        record(*worker);
        run(worker->connect());
        ASSERT_TRUE(waitUntil([this] { return core.clientCount() == 1; }));
    }

    // This helper only shortens the many inline JSON literals. A malformed literal would be a
    // fault in the test itself.
    json::value parse(const char *text) { return json::parse(text); }

    // Every typed event of the worker, written down as "signal: arguments".
    void record(IpcWorker &w)
    {
        // Each connection below uses the worker as its context object, so Qt drops them when that
        // worker is destroyed.
        const auto add = [this](QString line) { events.append(std::move(line)); };
        QObject::connect(&w, &IpcWorker::logReceived, &w,
                         [add](const LogEntry &e) { add(QStringLiteral("log: %1 %2").arg(name(e.level), e.message)); });
        QObject::connect(&w, &IpcWorker::delayTested, &w, [add] { add(QStringLiteral("delayTested")); });
        QObject::connect(&w, &IpcWorker::modeChanged, &w,
                         [add](const QString &m) { add(QStringLiteral("mode: ") + m); });
        QObject::connect(&w, &IpcWorker::stateChanged, &w,
                         [add](const QString &s) { add(QStringLiteral("state: ") + s); });
        QObject::connect(&w, &IpcWorker::connectionOpened, &w,
                         [add](qint64 id) { add(QStringLiteral("opened: %1").arg(id)); });
        QObject::connect(&w, &IpcWorker::connectionClosed, &w,
                         [add](qint64 id) { add(QStringLiteral("closed: %1").arg(id)); });
        QObject::connect(&w, &IpcWorker::statsReported, &w, [add](const CoreStats &s) {
            add(QStringLiteral("stats: up %1 down %2 memory %3 connections %4")
                    .arg(s.up)
                    .arg(s.down)
                    .arg(s.memory)
                    .arg(s.connections));
        });
        QObject::connect(&w, &IpcWorker::disconnected, &w, [add] { add(QStringLiteral("disconnected")); });
    }

    LogCapture log;
    QTemporaryDir dir;
    FakeCore core;
    std::unique_ptr<IpcWorker> worker;
    QStringList events;
};

} // namespace

// A null queryState result reads as "created", while a number is refused as a type error. Request
// ids count every request on the connection, including those that failed.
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
    // This is the fourth request: two queryState calls, then two testDelay calls, hence "id":4.
    // Without a URL the params carry only the tag and the default timeout_ms of 3000.
    EXPECT_EQ(
        core.rawLines.last(),
        QByteArray(R"({"jsonrpc":"2.0","method":"core.testDelay","params":{"tag":"a","timeout_ms":3000},"id":4})"));
    // The test URL goes along when there is one; a core that ignores it still answers.
    EXPECT_EQ(run(worker->testDelay(QStringLiteral("a"), QStringLiteral("https://t.example/204"))), 153);
    // With a URL the same params gain a "url" key, and the id moves on to 5.
    EXPECT_EQ(core.rawLines.last(),
              QByteArray(R"({"jsonrpc":"2.0","method":"core.testDelay","params":{"tag":"a","timeout_ms":3000,)"
                         R"("url":"https://t.example/204"},"id":5})"));

    struct CheckCase
    {
        Reply reply;
        QString expected;
    };
    // checkConfig returns the problem as text, taken either from an "error" field in the result or
    // from an RPC error's message. An empty object or true gives an empty QString, meaning the
    // config passed.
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

    // An empty "json" string counts as no result and fails with that exact message.
    core.on(QStringLiteral("core.convert"), Reply::ok(parse(R"({"json":""})")));
    EXPECT_EQ(failureOf(worker->convertRpc(QStringLiteral("x"))), "core.convert returned no json result");
    core.on(QStringLiteral("core.convert"), Reply::ok(parse(R"({"json":"{\"outbounds\":[]}"})")));
    EXPECT_EQ(run(worker->convertRpc(QStringLiteral("x"))), QStringLiteral("{\"outbounds\":[]}"));

    struct VersionCase
    {
        json::value answer;
        QString expected;
    };
    // getVersion accepts a string whose text is itself JSON with "version", a plain string, or an
    // object with "version". An object without "version" comes back as its compact JSON text, and
    // null gives an empty string.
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

    struct ModesCase
    {
        json::value answer;
        std::optional<QStringList> expected;
    };
    // queryModes gives nullopt unless "modes" is an array. An empty array gives an empty list, and
    // a non-string element below makes the whole call fail.
    const ModesCase modes[] = {
        {json::value(nullptr), std::nullopt},
        {parse(R"({"mode":"Rule"})"), std::nullopt},
        {parse(R"({"modes":"Rule"})"), std::nullopt},
        {parse(R"({"modes":[]})"), QStringList{}},
        {parse(R"({"modes":["Rule","Global"],"mode":"Rule"})"), QStringList{"Rule", "Global"}},
    };
    for (const auto &m : modes) {
        core.on(QStringLiteral("core.queryMode"), Reply::ok(m.answer));
        EXPECT_EQ(run(worker->queryModes()), m.expected) << json::toCompact(m.answer);
    }
    core.on(QStringLiteral("core.queryMode"), Reply::ok(parse(R"({"modes":["Rule",3]})")));
    EXPECT_FALSE(failureOf(worker->queryModes()).empty());
}

TEST_F(IpcWorkerTest, ProxiesAndGroupDelays)
{
    // The reply holds three groups: a selector, a urltest group and a bare group with no items.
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
    // A group without "selectable" defaults to false, and a missing "items" gives an empty list.
    EXPECT_FALSE(groups[2].selectable);
    EXPECT_TRUE(groups[2].items.isEmpty());
    // Delays are gathered across all groups by tag. b has no delay, so it is absent. a appears
    // twice, and its later 80.7, truncated to 80, replaces 120. c keeps its -1.
    EXPECT_EQ(delays.size(), 2); // b has none; a's later value wins
    EXPECT_EQ(delays.value(QStringLiteral("a")), 80);
    EXPECT_EQ(delays.value(QStringLiteral("c")), -1);

    // An object where an array is expected yields no groups, but an array holding a non-object
    // fails.
    core.on(QStringLiteral("core.queryProxies"), Reply::ok(json::object{}));
    EXPECT_TRUE(run(worker->queryProxies()).first.isEmpty());
    core.on(QStringLiteral("core.queryProxies"), Reply::ok(parse("[1]")));
    EXPECT_FALSE(failureOf(worker->queryProxies()).empty());

    // Group delays are truncated to whole numbers: 10.9 becomes 10. A string delay fails the whole
    // call.
    core.on(QStringLiteral("core.testGroupDelay"), Reply::ok(parse(R"({"a":10.9,"b":0})")));
    const DelayMap map = run(worker->testGroupDelay(QStringLiteral("g")));
    EXPECT_EQ(map.value(QStringLiteral("a")), 10);
    EXPECT_EQ(map.value(QStringLiteral("b")), 0);
    core.on(QStringLiteral("core.testGroupDelay"), Reply::ok(parse(R"({"a":"fast"})")));
    EXPECT_FALSE(failureOf(worker->testGroupDelay(QStringLiteral("g"))).empty());
}

TEST_F(IpcWorkerTest, EachEventIsDecodedOnceIntoItsSignal)
{
    // In the order sent; a notification of the wrong shape emits nothing.
    struct Case
    {
        const char *method;
        json::value params;
        const char *expected; // nullptr: nothing
    };
    // The table shows several rules. Colour escape sequences are stripped from log messages. Any
    // params on event.urlTest fire delayTested. The id 9007199254740993 (2^53 + 1) must come
    // through exact, so it is not read as a double. A stateUpdate with null params gives an empty
    // state. A traffic array reads as all zeros, while a field of the wrong type emits nothing.
    const Case cases[] = {
        {"event.log", parse(R"({"level":5,"message":"\u001b[36mhello\u001b[0m world"})"), "log: debug hello world"},
        {"event.log", parse(R"({"level":3,"message":"careful"})"), "log: warning careful"},
        {"event.log", json::value("not an object"), nullptr},
        {"event.urlTest", parse(R"({"group":"g"})"), "delayTested"},
        {"event.urlTest", nullptr, "delayTested"},
        {"event.modeUpdate", parse(R"({"mode":"Global"})"), "mode: Global"},
        {"event.modeUpdate", parse(R"({"mode":7})"), nullptr},
        {"event.modeUpdate", parse("[1]"), nullptr},
        {"event.connEvent", parse(R"({"id":1,"type":"open"})"), "opened: 1"},
        {"event.connEvent", parse(R"({"id":9007199254740993,"type":"close"})"), "closed: 9007199254740993"},
        {"event.connEvent", parse(R"({"id":1})"), nullptr},
        {"event.connEvent", parse(R"({"id":"1","type":"close"})"), nullptr},
        {"event.connEvent", parse(R"({"id":2,"type":"reset"})"), nullptr},
        {"event.connEvent", parse("[]"), nullptr},
        {"event.stateUpdate", nullptr, "state: "},
        {"event.stateUpdate", parse(R"({"state":"running"})"), "state: running"},
        {"event.stateUpdate", parse(R"({"state":["running"]})"), nullptr},
        {"event.trafficUpdate", parse(R"({"up":1,"down":2,"memory":3,"connections":4})"),
         "stats: up 1 down 2 memory 3 connections 4"},
        {"event.trafficUpdate", parse("[]"), "stats: up 0 down 0 memory 0 connections 0"},
        {"event.trafficUpdate", parse(R"({"up":"lots"})"), nullptr},
        {"event.unknown", parse("{}"), nullptr},
    };
    QStringList expected;
    for (const Case &c : cases) {
        core.notify(QString::fromLatin1(c.method), c.params);
        if (c.expected)
            expected.append(QString::fromUtf8(c.expected));
    }
    // A marker after the cases: once it is there, everything before it was handled.
    core.notify(QStringLiteral("event.stateUpdate"), parse(R"({"state":"end"})"));
    expected.append(QStringLiteral("state: end"));
    ASSERT_TRUE(waitUntil([this] { return events.contains(QStringLiteral("state: end")); }));
    EXPECT_EQ(events, expected);
    // Traffic that cannot be decoded is logged.
    EXPECT_FALSE(log.lines().filter(QStringLiteral("[WARNING] [traffic]")).isEmpty())
        << log.lines().join(QLatin1Char('\n')).toStdString();

    // After disconnect() nothing arrives, and it is not a lost connection.
    events.clear();
    // After an explicit disconnect(), later notifications produce no events, not even
    // "disconnected", and commands fail as if the worker had never connected.
    run(worker->disconnect());
    core.notify(QStringLiteral("event.stateUpdate"), parse(R"({"state":"stopping"})"));
    spin(50ms);
    EXPECT_TRUE(events.isEmpty()) << events.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(failureOf(worker->queryState()), "IPC not connected");
}

TEST_F(IpcWorkerTest, ALostConnectionIsReportedOnce)
{
    // The fake closes its side. The extra 50 ms spin gives any duplicate "disconnected" time to
    // show up before the exact comparison.
    core.dropClients();
    ASSERT_TRUE(waitUntil([this] { return events.contains(QStringLiteral("disconnected")); }));
    spin(50ms);
    EXPECT_EQ(events, QStringList{QStringLiteral("disconnected")});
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

// Without a listener every command fails with "IPC not connected". A failed connect() still leaves
// a client object in place, and a later connect() on the same socketPath() succeeds once a service
// listens there.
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
