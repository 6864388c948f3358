// The control side of norvane-core end to end over its socket: methods, errors, states and events,
// pipelining, the socket's life cycle.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QFileInfo>

#include <functional>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

// One raw request line and the answer line, for shapes the app's client never sends.
class RawLine
{
public:
    explicit RawLine(const QString &socketPath)
    {
        m_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toUtf8();
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        connected = ::connect(m_fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        setTimeouts(m_fd.get(), 5s);
    }
    json::object exchange(const std::string &line)
    {
        sendAll(m_fd.get(), line + "\n");
        // Events may come first; the answer is the first line with an "id".
        for (;;) {
            std::string text;
            char c;
            while (::recv(m_fd.get(), &c, 1, 0) == 1 && c != '\n')
                text.push_back(c);
            if (text.empty())
                return {};
            json::value v = json::parse(text);
            if (v.as_object().contains("id"))
                return v.as_object();
        }
    }
    bool connected = false;

private:
    Fd m_fd;
};

class CoreServiceContract : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(core.start()); }
    CoreProcess core;
};

TEST_F(CoreServiceContract, AnswersVersionStateModeAndProxiesBeforeAnyConfiguration)
{
    Control control(core.socketPath());
    EXPECT_EQ(control.call("core.queryState"), json::value("created"));
    const json::value version = control.call("core.getVersion");
    EXPECT_FALSE(version.at("version").as_string().empty());
    const json::value modes = control.call("core.queryMode");
    EXPECT_EQ(json::toCompact(modes.at("modes")), R"(["Rule","Global","Direct"])");
    EXPECT_EQ(modes.at("mode"), json::value("Rule"));
    EXPECT_EQ(control.call("core.queryProxies"), json::value(json::array{}));
    EXPECT_EQ(control.call("core.checkConfig", {{"content", "{}"}}), json::value(json::object{}));
    // Stopping with nothing running is harmless.
    EXPECT_EQ(control.call("core.stop"), json::value(json::object{}));
}

TEST_F(CoreServiceContract, MalformedRequestsGetStandardErrorsAndTheConnectionStays)
{
    RawLine raw(core.socketPath());
    ASSERT_TRUE(raw.connected);
    struct Case
    {
        std::string line;
        std::int64_t code;
        json::value id;
    };
    const std::vector<Case> cases = {
        {"not json", -32700, nullptr},
        {"{\"jsonrpc\":\"2.0\",\"method\":", -32700, nullptr},
        {"[1,2]", -32600, nullptr},
        {"42", -32600, nullptr},
        {R"({"jsonrpc":"1.0","method":"core.queryState","id":3})", -32600, 3},
        {R"({"jsonrpc":"2.0","method":7,"id":4})", -32600, 4},
        {R"({"jsonrpc":"2.0","method":"core.queryState","params":"x","id":5})", -32600, 5},
        {R"({"jsonrpc":"2.0","method":"core.queryState","id":{"a":1}})", -32600, nullptr},
        // Beyond a double's range: the answer must still be JSON, so the id cannot be echoed.
        {R"({"jsonrpc":"2.0","method":"core.queryState","id":1e400})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","method":"core.nothing","id":-1e400})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","method":"core.nothing","id":"s"})", -32601, "s"},
        {R"({"jsonrpc":"2.0","method":"core.checkConfig","params":{},"id":8})", -32602, 8},
        {R"({"jsonrpc":"2.0","method":"core.checkConfig","params":{"content":5},"id":9})", -32602, 9},
        {R"({"jsonrpc":"2.0","method":"core.setMode","params":{"mode":"Sideways"},"id":10})", -32602, 10},
        {R"({"jsonrpc":"2.0","method":"core.selectProxy","params":{"group_tag":"g"},"id":11})", -32602, 11},
        {R"({"jsonrpc":"2.0","method":"core.testDelay","params":{"tag":"x","timeout_ms":"soon"},"id":12})", -32602, 12},
        {R"({"jsonrpc":"2.0","method":"core.queryState","params":[1],"id":13})", -32602, 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const json::object answer = raw.exchange(c.line);
        ASSERT_TRUE(answer.contains("error"));
        EXPECT_EQ(answer.at("error").at("code").as_int64(), c.code);
        EXPECT_FALSE(answer.at("error").at("message").as_string().empty());
        EXPECT_EQ(answer.at("id"), c.id);
    }
    // Still the same, working connection.
    const json::object ok = raw.exchange(R"({"jsonrpc":"2.0","method":"core.queryState","id":99})");
    EXPECT_EQ(ok.at("result"), json::value("created"));
}

TEST_F(CoreServiceContract, StartRunsThroughTheStatesAndStopReturnsToCreated)
{
    Control control(core.socketPath());
    Control second(core.socketPath()); // every client sees every event
    second.call("core.queryState");    // the service has taken the connection
    const std::uint16_t port = freePort();
    control.start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));
    EXPECT_EQ(control.call("core.queryState"), json::value("running"));
    ASSERT_TRUE(waitUntil([&]() { return second.states().size() >= 2; }));
    EXPECT_EQ(second.states(), (std::vector<std::string>{"starting", "running"}));

    // Traffic events arrive about once a second while running, with every field.
    ASSERT_TRUE(waitUntil([&]() { return control.of("event.trafficUpdate").size() >= 2; }, 4s));
    const json::object traffic = control.of("event.trafficUpdate").back().as_object();
    for (const char *key : {"up", "down", "memory", "connections", "started_at"})
        EXPECT_TRUE(traffic.contains(key)) << key;
    EXPECT_GT(traffic.at("memory").as_int64(), 0);
    EXPECT_GT(traffic.at("started_at").as_int64(), 1700000000000);

    // Replacing the running configuration is done in place: the core stays "running" throughout.
    control.start(mixedConfig(port, R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}])"));
    EXPECT_EQ(control.call("core.queryState"), json::value("running"));
    control.call("core.stop");
    ASSERT_TRUE(waitUntil([&]() { return control.states().size() >= 4; }));
    EXPECT_EQ(control.states(), (std::vector<std::string>{"starting", "running", "stopping", "created"}));
    EXPECT_EQ(control.call("core.queryState"), json::value("created"));
    // No traffic events once stopped.
    const auto count = control.of("event.trafficUpdate").size();
    testing_support::spin(1300ms);
    EXPECT_EQ(control.of("event.trafficUpdate").size(), count);
    // The port is free again.
    EXPECT_LT(connectLoopback(port), 0);
}

TEST_F(CoreServiceContract, FailedStartsAreRpcErrorsThatLeaveNothingRunning)
{
    Control control(core.socketPath());
    // A TUN device whose block has no room for the second address the TCP translation needs (the
    // TUN inbound itself is tested in namespaces of its own: coreservice_tun_test.cpp).
    const std::string tun = R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.18.0.1/32"]}]})";
    EXPECT_NE(control.call("core.checkConfig", {{"content", tun}}).at("error").as_string().find("too narrow"),
              json::string::npos);
    EXPECT_NE(control.failure("core.startWithContent", {{"content", tun}}).find("inbound \"tun-in\""),
              std::string::npos);

    EXPECT_NE(control.failure("core.startWithContent", {{"content", "{not json"}}).find("invalid JSON"),
              std::string::npos);

    // A port already taken.
    TcpTestServer taken([](int) {});
    const std::string clash = mixedConfig(taken.port(), R"([{"type":"direct","tag":"direct"}])");
    EXPECT_NE(control.failure("core.startWithContent", {{"content", clash}}).find("mixed-in"), std::string::npos);
    EXPECT_EQ(control.call("core.queryState"), json::value("created"));
}

TEST_F(CoreServiceContract, ModeFollowsTheConfigurationAndSetMode)
{
    Control control(core.socketPath());
    const std::uint16_t port = freePort();
    control.start(mixedConfig(
        port, R"([{"type":"direct","tag":"direct"}])", "{}",
        R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","default_mode":"Global"}})"));
    EXPECT_EQ(control.call("core.queryMode").at("mode"), json::value("Global"));
    control.call("core.setMode", {{"mode", "Direct"}});
    EXPECT_EQ(control.call("core.queryMode").at("mode"), json::value("Direct"));
    ASSERT_TRUE(waitUntil([&]() { return control.of("event.modeUpdate").size() >= 2; }));
    const auto modes = control.of("event.modeUpdate");
    EXPECT_EQ(modes[0].at("mode"), json::value("Global"));
    EXPECT_EQ(modes[1].at("mode"), json::value("Direct"));
    // Setting the mode it already has sends no event.
    control.call("core.setMode", {{"mode", "direct"}});
    testing_support::spin(200ms);
    EXPECT_EQ(control.of("event.modeUpdate").size(), 2u);
}

TEST_F(CoreServiceContract, ASlowDelayTestDoesNotHoldUpOtherRequestsOnTheSameConnection)
{
    Control control(core.socketPath());
    BlackHole hole;
    const std::uint16_t port = freePort();
    const std::string outbounds = R"([{"type":"selector","tag":"proxy","outbounds":["stuck"]},
        {"type":"http","tag":"stuck","server":"127.0.0.1","server_port":)"
        + std::to_string(hole.port()) + "}]";
    control.start(mixedConfig(port, outbounds));

    std::optional<json::value> delay;
    auto slow = [&]() -> QCoro::Task<> {
        delay = co_await control.client().call(QStringLiteral("core.testDelay"),
                                               json::object{{"tag", "stuck"}, {"timeout_ms", 2500}});
    };
    QElapsedTimer timer;
    timer.start();
    auto pending = slow();
    EXPECT_EQ(control.call("core.queryState"), json::value("running"));
    EXPECT_LT(timer.elapsed(), 1500);
    ASSERT_TRUE(waitUntil([&]() { return delay.has_value(); }, 10s));
    // The member that never answers has no delay.
    EXPECT_EQ(delay->at("delay").as_int64(), 0);
    EXPECT_GE(timer.elapsed(), 2400);
}

// A check keeps what it read for a start of the same text; a start of any other text, or one after
// a stop or a failed check, reads its own. Which configuration runs shows in the port it listens on.
TEST_F(CoreServiceContract, AStartRunsTheTextItWasGivenWhateverWasCheckedBefore)
{
    Control control(core.socketPath());
    const std::uint16_t portA = freePort();
    const std::uint16_t portB = freePort();
    const std::string a = mixedConfig(portA, R"([{"type":"direct","tag":"direct"}])");
    const std::string b = mixedConfig(portB, R"([{"type":"direct","tag":"direct"}])");
    const std::string broken = mixedConfig(portA, R"([{"type":"direct"}])");
    auto check = [&](const std::string &text) {
        return control.call("core.checkConfig", {{"content", text}}).as_object();
    };
    auto listening = [](std::uint16_t port) {
        const int fd = connectLoopback(port);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    };
    struct Step
    {
        const char *name;
        std::function<void()> before; // the checks and stops before the start
        const std::string *started;
    };
    const std::vector<Step> steps = {
        {"A checked, A started", [&] { EXPECT_TRUE(check(a).empty()); }, &a},
        {"A checked, B started", [&] { EXPECT_TRUE(check(a).empty()); }, &b},
        {"A checked, then a failed check, A started",
         [&] {
             EXPECT_TRUE(check(a).empty());
             EXPECT_TRUE(check(broken).contains("error"));
         },
         &a},
        {"B checked, stopped, A started",
         [&] {
             EXPECT_TRUE(check(b).empty());
             control.call("core.stop");
         },
         &a},
        {"B checked twice, B started",
         [&] {
             EXPECT_TRUE(check(b).empty());
             EXPECT_TRUE(check(b).empty());
         },
         &b},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        control.call("core.stop");
        step.before();
        control.start(*step.started);
        const bool isA = step.started == &a;
        EXPECT_TRUE(listening(isA ? portA : portB));
        EXPECT_FALSE(listening(isA ? portB : portA));
    }
}

// The groups' answer is written as text rather than built as a value: names with every character
// JSON must escape come back as they were, with each member's type and last delay.
TEST_F(CoreServiceContract, ProxiesListEveryGroupWithItsMembersTypesAndDelays)
{
    Control control(core.socketPath());
    const std::string odd = R"(q\"\\/\u0001\t é 🚀)"; // as written in JSON
    control.start(mixedConfig(freePort(), R"([{"type":"selector","tag":")" + odd + R"(","outbounds":["direct","inner"]},
        {"type":"selector","tag":"inner","outbounds":["blocked","direct"],"default":"direct"},
        {"type":"direct","tag":"direct"},{"type":"block","tag":"blocked"}])"));
    const json::value blockedTest = control.call("core.testDelay", {{"tag", "blocked"}, {"timeout_ms", 1000}});
    EXPECT_EQ(blockedTest.at("delay"), json::value(0));
    control.call("core.selectProxy",
                 {{"group_tag", json::parse("\"" + odd + "\"").as_string()}, {"outbound_tag", "inner"}});

    const json::value expected = json::parse(R"([
        {"tag":")" + odd + R"(","type":"selector","selectable":true,"selected":"inner",
         "items":[{"tag":"direct","type":"direct"},{"tag":"inner","type":"selector"}]},
        {"tag":"inner","type":"selector","selectable":true,"selected":"direct",
         "items":[{"tag":"blocked","type":"block","delay":0},{"tag":"direct","type":"direct"}]}])");
    EXPECT_EQ(control.call("core.queryProxies"), expected);
}

TEST_F(CoreServiceContract, SigtermRemovesTheSocketAndAStaleSocketIsReplaced)
{
    const QString socket = core.socketPath();
    struct stat st
    {
    };
    ASSERT_EQ(::stat(socket.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // A second service for the same home refuses to start and says why.
    CoreProcess second(core.home());
    second.process().setProcessChannelMode(QProcess::SeparateChannels);
    second.process().start();
    ASSERT_TRUE(second.process().waitForFinished(10000));
    EXPECT_NE(second.process().exitCode(), 0);
    EXPECT_TRUE(second.process().readAllStandardError().contains("already"));
    EXPECT_TRUE(QFile::exists(socket));

    ::kill(pid_t(core.process().processId()), SIGTERM);
    ASSERT_TRUE(core.process().waitForFinished(10000));
    EXPECT_EQ(core.process().exitCode(), 0);
    EXPECT_FALSE(QFile::exists(socket));

    // A crash leaves the socket file behind; the next start replaces it.
    CoreProcess crashed(core.home());
    ASSERT_TRUE(crashed.start());
    crashed.kill();
    ASSERT_TRUE(QFile::exists(socket));
    CoreProcess next(core.home());
    ASSERT_TRUE(next.start());
    Control control(next.socketPath());
    EXPECT_EQ(control.call("core.queryState"), json::value("created"));
}

// Termination signals are taken by a thread of their own, so the service ends even while its control
// loop cannot return to them. Here the loop is held for good: a profile of the home names a FIFO in
// the home as a rule provider, and the test opens the FIFO for writing but never writes.
TEST(CoreServiceSignals, SigtermEndsTheServiceWhileItsControlLoopIsHeld)
{
    CoreProcess core;
    ASSERT_TRUE(core.start());
    const pid_t pid = pid_t(core.process().processId());
    const QByteArray fifo = QFile::encodeName(core.home() + QStringLiteral("/rules.yaml"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(core.socketPath());
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string profile = "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
                                "rule-providers:\n  r: {type: file, behavior: domain, path: rules.yaml}\n"
                                "rules:\n  - RULE-SET,r,a\n  - MATCH,DIRECT\n";
    const std::string request = boost::json::serialize(
                                    json::object{{"jsonrpc", "2.0"},
                                                 {"id", 1},
                                                 {"method", "core.convert"},
                                                 {"params", json::object{{"content", profile}, {"home_files", true}}}})
        + "\n";
    ASSERT_EQ(::write(client.get(), request.data(), request.size()), ssize_t(request.size()));

    // The service has the FIFO open for reading once a writer may open it without waiting.
    Fd writer;
    ASSERT_TRUE(waitUntil([&]() {
        writer = Fd(::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer.valid();
    }));
    // Its main thread waits in the read, and stays there.
    QFile wchan(QStringLiteral("/proc/%1/wchan").arg(pid));
    EXPECT_TRUE(waitUntil([&]() {
        if (!wchan.open(QIODevice::ReadOnly))
            return false;
        const QByteArray where = wchan.readAll();
        wchan.close();
        return where.contains("pipe");
    })) << "the control loop was never held";

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(core.process().waitForFinished(30000)) << "SIGTERM did not end a service whose loop is held";
    EXPECT_EQ(core.process().exitStatus(), QProcess::NormalExit);
    // The next start is not refused for a socket left behind.
    EXPECT_FALSE(QFile::exists(core.socketPath()));
}

TEST(CoreServiceCommandLine, RefusesAMissingHomeAndUnknownArguments)
{
    for (const QStringList &args : {QStringList{"ipc", "--home", "/nonexistent/norvane-home"}, QStringList{"serve"},
                                    QStringList{"ipc"}, QStringList{"ipc", "--home"}}) {
        QProcess p;
        p.start(QStringLiteral(NORVANE_CORE_BINARY), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_NE(p.exitCode(), 0) << args.join(' ').toStdString();
        EXPECT_FALSE(p.readAllStandardError().isEmpty());
    }
}

} // namespace
