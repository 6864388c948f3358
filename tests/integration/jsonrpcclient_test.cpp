/*
 * Drives JsonRpcClient against a FakeCore that listens on a socket file in a temporary directory,
 * checking the exact request lines the client writes, how responses find their callers by id, and
 * how errors, split or malformed input, timeouts, closes and notifications are handled. The
 * fixture connects in SetUp and waits until the fake core counts one client, so each TEST_F starts
 * connected and its first request gets id 1. The async helpers run, waitUntil, spin and failureOf
 * turn the event loop, and LogCapture counts log lines. The last two tests build their own client
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "asynctest.h"
#include "core/ipc/jsonrpcclient.h"
#include "fakecore.h"
#include "logcapture.h"

using namespace norvane;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class JsonRpcClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The core must be listening before the client is built and connected, because the connect
        // is awaited right away.
        ASSERT_TRUE(core.listen(dir.filePath(QStringLiteral("command.sock"))));
        client = std::make_unique<JsonRpcClient>(core.path());
        run(client->connect());
        // Waiting for the core's side of the connection means core-initiated actions such as
        // sendRaw or dropClients always have a client to reach.
        ASSERT_TRUE(waitUntil([this] { return core.clientCount() == 1; }));
    }

    // Builds one newline-terminated success line with resultJson spliced in unquoted, so callers
    // pass encoded JSON: response(2, "\"ok\"") gives {"jsonrpc":"2.0","result":"ok","id":2} and a
    // newline.
    QByteArray response(qint64 id, const char *resultJson)
    {
        return QByteArray("{\"jsonrpc\":\"2.0\",\"result\":") + resultJson + ",\"id\":" + QByteArray::number(id)
            + "}\n";
    }

    // Members are destroyed in reverse order, so the client goes first, then the core, then the
    // directory holding the socket file; log is built first so it also sees the connect in SetUp.
    LogCapture log;
    QTemporaryDir dir;
    FakeCore core;
    std::unique_ptr<JsonRpcClient> client;
};

} // namespace

TEST_F(JsonRpcClientTest, RequestLinesAndResults)
{
    // No handler is registered here, yet core.queryState answers "created" and takes id 1.
    EXPECT_EQ(run(client->call(QStringLiteral("core.queryState"))), json::value("created"));
    json::object params;
    params["group_tag"] = "节点";
    params["timeout_ms"] = 3000;
    run(client->call(QStringLiteral("core.testGroupDelay"), params));
    // rawLines keep each received line without its newline, which is why the expected bytes below
    // end at the closing brace.
    ASSERT_EQ(core.rawLines.size(), 2);
    // Serialization is compact with keys in jsonrpc, method, params, id order, and params is left
    // out when the call passes none.
    EXPECT_EQ(core.rawLines[0], QByteArray(R"({"jsonrpc":"2.0","method":"core.queryState","id":1})"));
    EXPECT_EQ(
        core.rawLines[1],
        QByteArray(
            R"({"jsonrpc":"2.0","method":"core.testGroupDelay","params":{"group_tag":"节点","timeout_ms":3000},"id":2})"));
    // Exactly one connect message, from SetUp.
    EXPECT_EQ(log.matching(QStringLiteral("IPC connected: ")).size(), 1);
}

TEST_F(JsonRpcClientTest, ResponsesInAnyOrderReachTheirCallers)
{
    // Reply::never leaves both requests pending, so only the sendRaw below answers them.
    core.on(QStringLiteral("a"), FakeCore::Reply::never());
    core.on(QStringLiteral("b"), FakeCore::Reply::never());
    auto first = client->call(QStringLiteral("a"));
    auto second = client->call(QStringLiteral("b"));
    // Both request lines must have reached the core before it answers, or the responses could name
    // ids the client has not registered yet.
    ASSERT_TRUE(waitUntil([&] { return core.requests.size() == 2; }));
    EXPECT_EQ(core.requests[0].id, json::value(1));
    EXPECT_EQ(core.requests[1].id, json::value(2));
    // Answer the second first; the first with a fractional id that still names request 1.
    core.sendRaw(response(2, "\"second\"") + "{\"jsonrpc\":\"2.0\",\"result\":\"first\",\"id\":1.0}\n");
    // Awaiting second before first shows the ids, not the arrival order, route each result.
    EXPECT_EQ(run(std::move(second)), json::value("second"));
    EXPECT_EQ(run(std::move(first)), json::value("first"));
}

TEST_F(JsonRpcClientTest, ErrorResponsesBecomeJsonRpcException)
{
    // The message holds quotes so the tests can see that escaping survives the round trip into the
    // exception.
    core.on(QStringLiteral("core.checkConfig"), FakeCore::Reply::error(-32000, QStringLiteral("bad outbound \"x\"")));
    try {
        run(client->call(QStringLiteral("core.checkConfig")));
        // Reached only if the call resolves instead of throwing.
        FAIL() << "expected an error";
    } catch (const JsonRpcException &e) {
        EXPECT_EQ(e.error().code, -32000);
        EXPECT_EQ(e.error().message, QStringLiteral("bad outbound \"x\""));
        // what() prefixes "JsonRpcException: " while toString() renders "RpcError(code): message".
        EXPECT_STREQ(e.what(), "JsonRpcException: bad outbound \"x\"");
        EXPECT_EQ(e.error().toString(), QStringLiteral("RpcError(-32000): bad outbound \"x\""));
    }
}

TEST_F(JsonRpcClientTest, LinesSplitAcrossChunksAndCharacters)
{
    // Every 3 bytes on their own turn: boundaries fall inside multi-byte characters.
    core.chunkSize = 3;
    core.on(QStringLiteral("core.getVersion"), FakeCore::Reply::ok(json::value("版本 ✓ 1.0")));
    // Three-byte chunks split the multi-byte characters, so a matching result shows bytes are
    // buffered up to the newline before decoding.
    EXPECT_EQ(run(client->call(QStringLiteral("core.getVersion"))), json::value("版本 ✓ 1.0"));

    // One and a half messages, then the rest.
    core.chunkSize = 0;
    core.on(QStringLiteral("x"), FakeCore::Reply::never());
    auto a = client->call(QStringLiteral("x"));
    auto b = client->call(QStringLiteral("x"));
    // getVersion already used id 1, so these two calls hold ids 2 and 3.
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("x")) == 2; }));
    const QByteArray both = response(2, "1") + response(3, "2");
    // The cut lands 10 bytes past the first newline: the chunk carries all of the id 2 line plus
    // {"jsonrpc" of the id 3 line.
    const qsizetype cut = both.indexOf('\n') + 10;
    core.sendRaw(both.left(cut));
    EXPECT_EQ(run(std::move(a)), json::value(1));
    // After 20 ms the partial line must still sit in the buffer, neither dropped nor parsed, so id
    // 3 alone stays pending.
    spin(20ms);
    EXPECT_EQ(client->pendingCountForTesting(), 1);
    core.sendRaw(both.mid(cut));
    EXPECT_EQ(run(std::move(b)), json::value(2));
}

TEST_F(JsonRpcClientTest, MalformedLinesAreLoggedOnceEachAndSkipped)
{
    core.on(QStringLiteral("x"), FakeCore::Reply::never());
    // Shortened so the request whose only answer is malformed fails soon.
    client->defaultTimeout = 300ms;
    auto lateByBadCode = client->call(QStringLiteral("x")); // id 1: its only answer is malformed
    auto good = client->call(QStringLiteral("x"));          // id 2
    ASSERT_TRUE(waitUntil([&] { return core.requests.size() == 2; }));

    // The first entry carries id 2 yet must not resolve good; good must take "ok" from the final
    // line instead.
    const QList<QByteArray> bad = {
        "{\"result\":\"\xff\xfe\",\"id\":2}",                                        // invalid UTF-8
        "this is not json",                                                          // text
        "[1,2,3]",                                                                   // not an object
        QByteArray(100000, '[') + QByteArray(100000, ']'),                           // far too deep
        "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":123456789012345678901234567890}",  // integer over 64 bits
        "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1.5,\"message\":\"m\"},\"id\":1}", // code not an integer
        "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":\"2\"}",                           // id not a number
        "{\"jsonrpc\":\"2.0\",\"method\":7}",                                        // method not text
    };
    QByteArray stream;
    for (const QByteArray &line : bad)
        stream += line + "\n\n";                                 // empty lines in between are skipped silently
    stream += "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":999}\n"; // nobody waits for 999: ignored
    stream += response(2, "\"ok\"");
    core.sendRaw(stream);

    EXPECT_EQ(run(std::move(good)), json::value("ok"));
    // One log line per bad entry, eight in all; the blank lines and the unclaimed id 999 add none.
    EXPECT_EQ(log.matching(QStringLiteral("[ipc] IPC malformed JSON: ")).size(), bad.size());
    // The request whose answer was malformed learns of it through its timeout.
    EXPECT_EQ(failureOf(std::move(lateByBadCode)), "Request x timed out");
}

TEST_F(JsonRpcClientTest, TimeoutsDependOnTheMethodAndLateAnswersLeaveNoTrace)
{
    // Shrunk timeouts keep the test quick while keeping the short and long cases far apart.
    client->defaultTimeout = 80ms;
    client->longTimeout = 400ms;
    for (const char *m : {"core.queryState", "core.testDelay"})
        core.on(QString::fromLatin1(m), FakeCore::Reply::never());

    QElapsedTimer t;
    t.start();
    // core.queryState is not long-running, so it gives up after defaultTimeout.
    EXPECT_EQ(failureOf(client->call(QStringLiteral("core.queryState"))), "Request core.queryState timed out");
    const qint64 shortWait = t.elapsed();
    t.restart();
    EXPECT_EQ(failureOf(client->call(QStringLiteral("core.testDelay"))), "Request core.testDelay timed out");
    const qint64 longWait = t.elapsed();
    EXPECT_GE(shortWait, 80);
    // The upper bound shows the short call did not wait for longTimeout.
    EXPECT_LT(shortWait, scaled(300ms).count());
    EXPECT_GE(longWait, 400);

    for (const char *m : {"core.startWithContent", "core.stop", "core.testDelay", "core.testGroupDelay"})
        EXPECT_TRUE(JsonRpcClient::isLongRunning(QString::fromLatin1(m))) << m;
    EXPECT_FALSE(JsonRpcClient::isLongRunning(QStringLiteral("core.queryProxies")));

    // Ids 1 and 2 belong to the two requests that already timed out, so these answers arrive after
    // their entries are gone.
    core.sendRaw(response(1, "\"late\"") + response(2, "\"late\""));
    spin(30ms);
    // The late answers must create no pending entries and log nothing as malformed.
    EXPECT_EQ(client->pendingCountForTesting(), 0);
    EXPECT_TRUE(log.matching(QStringLiteral("malformed")).isEmpty());
    // The connection still works afterwards; this call takes id 3.
    EXPECT_EQ(run(client->call(QStringLiteral("core.getVersion"))).as_object().at("version"),
              json::value("1.0.0-fake"));
}

TEST_F(JsonRpcClientTest, PeerCloseFailsPendingAndReportsOnce)
{
    int disconnects = 0;
    // Counts how often the client reports a disconnect.
    client->onDisconnected = [&] { ++disconnects; };
    core.on(QStringLiteral("x"), FakeCore::Reply::never());
    auto a = client->call(QStringLiteral("x"));
    auto b = client->call(QStringLiteral("x"));
    ASSERT_TRUE(waitUntil([&] { return core.requests.size() == 2; }));
    // Closes the connection from the core's side while two requests wait.
    core.dropClients();
    EXPECT_EQ(failureOf(std::move(a)), "Connection closed");
    EXPECT_EQ(failureOf(std::move(b)), "Connection closed");
    spin(30ms);
    // Two pending failures still yield a single onDisconnected call.
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(log.matching(QStringLiteral("IPC connection closed unexpectedly: ") + core.path()).size(), 1);
    // Once closed, calls fail at once instead of being queued.
    EXPECT_EQ(failureOf(client->call(QStringLiteral("x"))), "Not connected");
}

TEST_F(JsonRpcClientTest, LocalDisconnectFailsPendingSilently)
{
    int disconnects = 0;
    client->onDisconnected = [&] { ++disconnects; };
    core.on(QStringLiteral("x"), FakeCore::Reply::never());
    auto a = client->call(QStringLiteral("x"));
    // A close started by the client fails pending calls with "Disconnected" rather than
    // "Connection closed".
    run(client->disconnect());
    EXPECT_EQ(failureOf(std::move(a)), "Disconnected");
    spin(30ms);
    // No onDisconnected call and no unexpected-close log for a local disconnect.
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(log.matching(QStringLiteral("closed unexpectedly")).isEmpty());
    EXPECT_EQ(failureOf(client->call(QStringLiteral("x"))), "Not connected");
}

TEST_F(JsonRpcClientTest, NotificationsReachEveryCurrentListenerOnALaterTurn)
{
    QList<json::value> first, second, cancelled;
    // Three listeners on one method; the third is cancelled before anything arrives, so cancelled
    // must stay empty.
    auto s1 = client->notifications(QStringLiteral("event.stateUpdate"))->listen([&](const RpcNotification &n) {
        first.append(n.params);
    });
    auto s2 = client->notifications(QStringLiteral("event.stateUpdate"))->listen([&](const RpcNotification &n) {
        second.append(n.params);
    });
    auto s3 = client->notifications(QStringLiteral("event.stateUpdate"))->listen([&](const RpcNotification &n) {
        cancelled.append(n.params);
    });
    s3.cancel();
    bool done = false;
    // The second callback runs when the stream ends, which dispose triggers below.
    auto s4 = client->notifications(QStringLiteral("event.log"))
                  ->listen([](const RpcNotification &) {}, [&] { done = true; });

    json::object params;
    params["state"] = "running";
    core.notify(QStringLiteral("event.stateUpdate"), params);
    core.notify(QStringLiteral("event.trafficUpdate"), params);                        // nobody asked for it: dropped
    core.sendRaw("{\"jsonrpc\":\"2.0\",\"method\":\"event.stateUpdate\",\"id\":5}\n"); // id and method: a notification
    // Two stateUpdate lines reach both live listeners: one with params, one without.
    ASSERT_TRUE(waitUntil([&] { return second.size() == 2; })) << first.size() << " " << second.size();
    EXPECT_EQ(first.size(), 2);
    EXPECT_EQ(first[0], json::value(params));
    // The line without params delivers a null value.
    EXPECT_TRUE(first[1].is_null());
    EXPECT_TRUE(cancelled.isEmpty());

    client->dispose();
    // dispose ends each notification stream, so the event.log completion has already run by now.
    EXPECT_TRUE(done);
}

TEST(JsonRpcClient, NotificationsNeverRunInsideTheReadPath)
{
    JsonRpcClient client(QStringLiteral("/nonexistent"));
    // Lets handleIncoming be fed bytes directly without a socket.
    client.attachWithoutSocketForTesting();
    int seen = 0;
    auto s = client.notifications(QStringLiteral("event.log"))->listen([&](const RpcNotification &) { ++seen; });
    const QByteArray line = "{\"jsonrpc\":\"2.0\",\"method\":\"event.log\",\"params\":{\"message\":\"m\"}}\n";
    client.handleIncoming(line.constData(), line.size());
    // Nothing has run when handleIncoming returns; delivery waits for a later event-loop turn,
    // which waitUntil then provides.
    EXPECT_EQ(seen, 0);
    ASSERT_TRUE(waitUntil([&] { return seen == 1; }));
}

TEST(JsonRpcClient, ConnectFailsAtOnceWhenNothingListens)
{
    LogCapture log;
    QTemporaryDir dir;
    // Nothing listens on this path.
    JsonRpcClient client(dir.filePath(QStringLiteral("command.sock")));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(failureOf(client.connect()).empty());
    // The connect must fail promptly rather than wait or retry.
    EXPECT_LT(t.elapsed(), scaled(1000ms).count());
    EXPECT_FALSE(client.isConnected());
    // One failure line naming the socket path.
    EXPECT_EQ(log.matching(QStringLiteral("[ipc] IPC connect failed: ") + client.socketPath()).size(), 1);
    EXPECT_EQ(failureOf(client.call(QStringLiteral("core.queryState"))), "Not connected");
}
