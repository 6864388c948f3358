// The live streams of norvane-core's Clash API (/traffic, /memory, /logs, and /connections over
// WebSocket), read as dashboards read them: curl on the chunked responses, Debian's websocket-client
// on the WebSocket upgrades. Also what a slow or vanished reader costs the core: nothing that grows,
// and nothing the traffic waits for.

#include <set>

#include <QProcess>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

// A WebSocket client: prints "status <code>", then "text <message>" per message, then "closed <code>"
// when the server closes, or "cut" when the connection ends without a closing handshake. With
// "stall" it sets a small receive buffer, connects and then reads nothing until its stdin closes.
const char *const wsClient = R"(
import socket, sys, websocket
url, mode, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
options = [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)] if mode == "stall" else []
try:
    ws = websocket.create_connection(url, header=headers, timeout=120, sockopt=options)
except websocket.WebSocketBadStatusException as e:
    print("status", e.status_code, flush=True)
    sys.exit(0)
print("status 101", flush=True)
if mode == "stall":
    sys.stdin.read()
    sys.exit(0)
try:
    while True:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_TEXT:
            print("text", data.decode(), flush=True)
        elif opcode == websocket.ABNF.OPCODE_CLOSE:
            print("closed", int.from_bytes(data[:2], "big") if len(data) >= 2 else 0, flush=True)
            break
except Exception as e:
    print("cut", type(e).__name__, flush=True)
)";

// A child process whose standard output is read line by line as it comes.
class Reader
{
public:
    Reader(const QString &program, const QStringList &args)
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start();
    }
    ~Reader()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill(); // the child this object started, by its own handle
            m_process.waitForFinished(5000);
        }
    }

    // Every complete line so far.
    const std::vector<std::string> &lines()
    {
        m_pending += m_process.readAllStandardOutput().toStdString();
        for (auto nl = m_pending.find('\n'); nl != std::string::npos; nl = m_pending.find('\n')) {
            std::string line = m_pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            m_lines.push_back(std::move(line));
            m_pending.erase(0, nl + 1);
        }
        return m_lines;
    }
    // What the process wrote to its standard error so far.
    const std::string &errors()
    {
        m_errors += m_process.readAllStandardError().toStdString();
        return m_errors;
    }
    // The lines that start with a prefix, without it.
    std::vector<std::string> linesAfter(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &l : lines()) {
            if (l.starts_with(prefix))
                out.push_back(l.substr(prefix.size()));
        }
        return out;
    }
    // Waits until the condition holds, or the process ended without it.
    bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s)
    {
        waitUntil([&]() { return condition() || finished(); }, limit);
        return condition();
    }
    [[nodiscard]] bool finished() const { return m_process.state() == QProcess::NotRunning; }
    [[nodiscard]] int exitCode() const { return m_process.exitCode(); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    std::string m_pending;
    std::vector<std::string> m_lines;
    std::string m_errors;
};

// curl on a chunked stream: the body on standard output, the response head (with "< ") on standard
// error as soon as it arrives.
std::unique_ptr<Reader> curlStream(const std::string &url, const std::vector<std::string> &headers = {})
{
    QStringList args{QStringLiteral("-sS"), QStringLiteral("-v"), QStringLiteral("-N"), QStringLiteral("--max-time"),
                     QStringLiteral("120")};
    for (const std::string &h : headers)
        args << QStringLiteral("-H") << QString::fromStdString(h);
    args << QString::fromStdString(url);
    return std::make_unique<Reader>(QStringLiteral("curl"), args);
}

std::unique_ptr<Reader> wsStream(const std::string &url, const std::string &mode = "read",
                                 const std::vector<std::string> &headers = {})
{
    QStringList args{QStringLiteral("-c"), QString::fromLatin1(wsClient), QString::fromStdString(url),
                     QString::fromStdString(mode)};
    for (const std::string &h : headers)
        args << QString::fromStdString(h);
    // Debian's interpreter, with Debian's websocket module.
    return std::make_unique<Reader>(QStringLiteral("/usr/bin/python3"), args);
}

// The JSON values of a curl stream, one a line.
std::vector<json::value> jsonLines(Reader &reader)
{
    std::vector<json::value> out;
    for (const std::string &l : reader.lines())
        out.push_back(boost::json::parse(l));
    return out;
}

std::vector<json::value> wsMessages(Reader &reader)
{
    std::vector<json::value> out;
    for (const std::string &m : reader.linesAfter("text "))
        out.push_back(boost::json::parse(m));
    return out;
}

int curlStatus(const std::string &url, const std::vector<std::string> &headers = {})
{
    QStringList args{QStringLiteral("-s"), QStringLiteral("-o"),           QStringLiteral("/dev/null"),
                     QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("--max-time"),
                     QStringLiteral("30")};
    for (const std::string &h : headers)
        args << QStringLiteral("-H") << QString::fromStdString(h);
    args << QString::fromStdString(url);
    QProcess process;
    process.start(QStringLiteral("curl"), args);
    process.waitForFinished(60000);
    return process.readAllStandardOutput().toInt();
}

// A plain HTTP stream request on a socket whose receive buffer is small, so that a reader that
// stops reading is behind soon.
Fd stalledHttpStream(std::uint16_t port, const std::string &target)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return Fd();
    sendAll(fd.get(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return fd;
}

int logsContaining(const Control &control, const std::string &needle)
{
    int n = 0;
    for (const auto &p : control.of("event.log"))
        n += std::string(p.at("message").as_string()).find(needle) != std::string::npos;
    return n;
}

class CoreServiceClashApiStreams : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        control.emplace(core.socketPath());
        port = freePort();
        apiPort = freePort();
    }
    // A selector "flip" between two direct outbounds, and "out", the route's final outbound.
    std::string config(const std::string &secret = {}, const std::string &a = "a", const std::string &b = "b",
                       std::uint16_t controllerPort = 0) const
    {
        std::string api = R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:)"
            + std::to_string(controllerPort ? controllerPort : apiPort) + "\"";
        if (!secret.empty())
            api += R"(,"secret":")" + secret + "\"";
        api += "}}";
        return mixedConfig(port,
                           R"([{"type":"selector","tag":"flip","outbounds":[")" + a + R"(",")" + b
                               + R"("]},{"type":"direct","tag":")" + a + R"("},{"type":"direct","tag":")" + b
                               + R"("},{"type":"direct","tag":"out"}])",
                           R"({"final":"out"})", api);
    }
    std::string http(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(apiPort) + path; }
    std::string ws(const std::string &path) const { return "ws://127.0.0.1:" + std::to_string(apiPort) + path; }

    // Downloads through the mixed port, over and over, until stopped.
    void downloadWhile(const std::atomic<bool> &running)
    {
        while (running)
            (void)getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/4000000");
    }

    HttpOrigin origin;
    CoreProcess core;
    std::optional<Control> control;
    std::uint16_t port = 0;
    std::uint16_t apiPort = 0;
};

TEST_F(CoreServiceClashApiStreams, ChunkedStreamsSendAJsonLineASecondWithTheCoresFigures)
{
    control->start(config());
    auto traffic = curlStream(http("/traffic"));
    auto memory = curlStream(http("/memory"));

    // The speed moves while a download runs through the mixed port.
    std::atomic<bool> downloading{true};
    std::thread download([&]() { downloadWhile(downloading); });
    const bool moved = traffic->waitFor([&]() {
        for (const json::value &v : jsonLines(*traffic)) {
            if (v.at("down").as_int64() > 0)
                return true;
        }
        return false;
    });
    downloading = false;
    download.join();
    EXPECT_TRUE(moved) << traffic->lines().size() << " lines";
    ASSERT_TRUE(memory->waitFor([&]() { return jsonLines(*memory).size() >= 2; }));

    const QString head = QString::fromStdString(traffic->errors()).toLower();
    EXPECT_TRUE(head.contains(QStringLiteral("< http/1.1 200"))) << head.toStdString();
    EXPECT_TRUE(head.contains(QStringLiteral("< transfer-encoding: chunked"))) << head.toStdString();
    EXPECT_TRUE(head.contains(QStringLiteral("< content-type: application/json"))) << head.toStdString();
    for (const json::value &v : jsonLines(*traffic)) {
        EXPECT_EQ(v.as_object().size(), 2u) << boost::json::serialize(v);
        EXPECT_GE(v.at("up").as_int64(), 0);
        EXPECT_GE(v.at("down").as_int64(), 0);
    }
    for (const json::value &v : jsonLines(*memory)) {
        EXPECT_GT(v.at("inuse").as_int64(), 1024 * 1024) << boost::json::serialize(v);
        EXPECT_EQ(v.at("oslimit").as_int64(), 0);
    }
}

TEST_F(CoreServiceClashApiStreams, LogsCarryTheLinesAtOrAboveTheRequestedLevel)
{
    control->start(config());
    struct Case
    {
        const char *level;
        std::set<std::string> allowed;
        std::string needed; // a type this level must show
    };
    const std::vector<Case> cases{{"error", {"error"}, "error"},
                                  {"warning", {"error", "warning"}, "error"},
                                  {"info", {"error", "warning", "info"}, "info"},
                                  {"debug", {"error", "warning", "info", "debug"}, "debug"},
                                  {"silent", {}, ""}};
    std::vector<std::unique_ptr<Reader>> readers;
    for (const Case &c : cases)
        readers.push_back(curlStream(http(std::string("/logs?level=") + c.level)));
    ASSERT_TRUE(waitUntil([&]() {
        for (auto &r : readers) {
            if (r->errors().find("< HTTP/1.1 200") == std::string::npos)
                return false;
        }
        return true;
    }));

    // A debug line (a connection), an info line (a selection) and an error line (a start refused
    // because the controller's new port is taken), in that order.
    ASSERT_TRUE(getViaConnect(port, "127.0.0.1", origin.port(), "/").ok());
    control->call("core.selectProxy", {{"group_tag", "flip"}, {"outbound_tag", "b"}});
    Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(taken.get(), reinterpret_cast<sockaddr *>(&addr), &length);
    EXPECT_FALSE(control
                     ->failure("core.startWithContent",
                               {{"content", config({}, "a", "b", ntohs(addr.sin_port))}, {"rule_set_proxy", ""}})
                     .empty());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        Reader &r = *readers[i];
        if (!c.needed.empty()) {
            // Every level shows the error line, which came last.
            ASSERT_TRUE(r.waitFor([&]() {
                for (const json::value &v : jsonLines(r)) {
                    if (std::string(v.at("payload").as_string()).find("cannot listen") != std::string::npos)
                        return true;
                }
                return false;
            })) << c.level;
        }
        bool sawNeeded = c.needed.empty();
        for (const json::value &v : jsonLines(r)) {
            const std::string type(v.at("type").as_string());
            EXPECT_TRUE(c.allowed.contains(type)) << c.level << ": " << boost::json::serialize(v);
            EXPECT_TRUE(v.at("payload").is_string());
            sawNeeded = sawNeeded || type == c.needed;
        }
        EXPECT_TRUE(sawNeeded) << c.level;
    }
    EXPECT_EQ(curlStatus(http("/logs?level=loud")), 400);
}

TEST_F(CoreServiceClashApiStreams, WebSocketStreamsTakeTheSecretAsBearerOrToken)
{
    control->start(config("s3cret"));
    struct Case
    {
        std::string path;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases{
        {"/traffic?token=s3cret", {}, 101},
        {"/memory?token=s3cret", {}, 101},
        {"/logs?level=debug&token=s3cret", {}, 101},
        {"/connections?token=s3cret", {}, 101},
        {"/traffic", {"Authorization: Bearer s3cret"}, 101},
        {"/traffic?token=wrong", {}, 401},
        {"/traffic?token=", {}, 401},
        {"/traffic", {}, 401},
        {"/traffic?token=s3cret", {"Authorization: Bearer wrong"}, 101},
    };
    // A connection to list.
    Fd tunnel(connectLoopback(port));
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    sendAll(tunnel.get(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string rest;
    ASSERT_NE(recvHead(tunnel.get(), rest).find(" 200 "), std::string::npos);

    std::vector<std::unique_ptr<Reader>> readers;
    for (const Case &c : cases)
        readers.push_back(wsStream(ws(c.path), "read", c.headers));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Reader &r = *readers[i];
        ASSERT_TRUE(r.waitFor([&]() { return !r.linesAfter("status ").empty(); })) << cases[i].path;
        EXPECT_EQ(r.linesAfter("status ")[0], std::to_string(cases[i].status)) << cases[i].path;
    }
    // Lines to log once every stream is open.
    control->call("core.selectProxy", {{"group_tag", "flip"}, {"outbound_tag", "b"}});
    control->call("core.selectProxy", {{"group_tag", "flip"}, {"outbound_tag", "a"}});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        Reader &r = *readers[i];
        if (c.status != 101)
            continue;
        ASSERT_TRUE(r.waitFor([&]() { return r.linesAfter("text ").size() >= 2; })) << c.path;
        for (const json::value &v : wsMessages(r)) {
            const json::object &o = v.as_object();
            if (c.path.starts_with("/traffic"))
                EXPECT_TRUE(o.contains("up") && o.contains("down")) << boost::json::serialize(v);
            else if (c.path.starts_with("/memory"))
                EXPECT_GT(o.at("inuse").as_int64(), 0) << boost::json::serialize(v);
            else if (c.path.starts_with("/logs"))
                EXPECT_TRUE(o.at("type").is_string() && o.at("payload").is_string()) << boost::json::serialize(v);
            else
                EXPECT_EQ(o.at("connections").as_array().size(), 1u) << boost::json::serialize(v);
        }
    }
    // The token is for WebSocket only: plain requests carry the secret as a header.
    EXPECT_EQ(curlStatus(http("/traffic?token=s3cret")), 401);
    EXPECT_EQ(curlStatus(http("/version?token=s3cret")), 401);
}

TEST_F(CoreServiceClashApiStreams, StreamsEndCleanlyWhenTheConfigurationStopsOrTheControllerMoves)
{
    struct Case
    {
        const char *what;
        std::function<void()> act;
    };
    const std::vector<Case> cases{
        {"stop", [&]() { control->call("core.stop"); }},
        {"controller moved", [&]() { control->start(config({}, "a", "b", freePort())); }},
        {"secret changed", [&]() { control->start(config("new secret")); }},
    };
    for (const Case &c : cases) {
        control->start(config());
        auto chunked = curlStream(http("/traffic"));
        auto socket = wsStream(ws("/memory"));
        ASSERT_TRUE(chunked->waitFor([&]() { return !jsonLines(*chunked).empty(); })) << c.what;
        ASSERT_TRUE(socket->waitFor([&]() { return !socket->linesAfter("text ").empty(); })) << c.what;
        c.act();
        // curl fails (18) on a chunked body that is cut; a WebSocket gets its closing handshake.
        ASSERT_TRUE(chunked->waitFor([&]() { return chunked->finished(); })) << c.what;
        EXPECT_EQ(chunked->exitCode(), 0) << c.what << ": " << chunked->process().readAllStandardError().toStdString();
        ASSERT_TRUE(socket->waitFor([&]() { return !socket->linesAfter("closed ").empty(); }))
            << c.what << ": " << (socket->lines().empty() ? "" : socket->lines().back());
        EXPECT_EQ(socket->linesAfter("closed ")[0], "1001") << c.what;
    }
}

TEST_F(CoreServiceClashApiStreams, StreamClientsCountAmongTheClientsAndAreForgottenWhenTheyClose)
{
    control->start(config());
    // Error lines only, of which none come: these streams stay silent, so only reading from the
    // client can tell that it went.
    std::vector<Fd> clients;
    for (std::size_t i = 0; i < 64; ++i) {
        Fd fd(connectLoopback(apiPort));
        ASSERT_TRUE(fd.valid());
        sendAll(fd.get(), "GET /logs?level=error HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string rest;
        ASSERT_NE(recvHead(fd.get(), rest).find(" 200 "), std::string::npos) << i;
        clients.push_back(std::move(fd));
    }
    EXPECT_EQ(curlStatus(http("/version")), 0); // one too many: closed as it arrives
    clients.clear();
    EXPECT_TRUE(waitUntil([&]() { return curlStatus(http("/version")) == 200; }, 10s));
}

TEST_F(CoreServiceClashApiStreams, AReaderThatStallsIsDroppedAndTheDownloadDoesNotWaitForIt)
{
    // Long member names make each selection's log line long, so that the stalled readers fall
    // behind after a few dozen selections.
    const std::string a = "node-" + std::string(6000, 'a');
    const std::string b = "node-" + std::string(6000, 'b');
    control->start(config({}, a, b));
    auto stalledSocket = wsStream(ws("/logs?level=debug"), "stall");
    ASSERT_TRUE(stalledSocket->waitFor([&]() { return !stalledSocket->linesAfter("status ").empty(); }));
    Fd stalledChunked = stalledHttpStream(apiPort, "/logs?level=debug");
    ASSERT_TRUE(stalledChunked.valid());
    Fd stalledTraffic = stalledHttpStream(apiPort, "/traffic");
    ASSERT_TRUE(stalledTraffic.valid());

    // A download runs through the core the whole time, and arrives whole.
    constexpr std::size_t size = 32 * 1024 * 1024;
    HttpResult downloaded;
    std::atomic<bool> done{false};
    std::thread download([&]() {
        downloaded = getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/" + std::to_string(size));
        done = true;
    });

    const std::string dropped = "/logs read too slowly and was dropped";
    for (int i = 0; i < 5000 && logsContaining(*control, dropped) < 2; ++i) {
        control->call("core.selectProxy", {{"group_tag", "flip"}, {"outbound_tag", i % 2 ? a : b}});
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(waitUntil([&]() { return logsContaining(*control, dropped) == 2; }, 20s));
    EXPECT_TRUE(waitUntil([&]() { return done.load(); }, 120s));
    download.join();
    EXPECT_EQ(downloaded.status, 200);
    EXPECT_EQ(downloaded.body.size(), size);
    EXPECT_TRUE(downloaded.body == HttpOrigin::payload(size));

    // The stream still serves readers that keep up.
    auto fresh = wsStream(ws("/logs?level=info"));
    ASSERT_TRUE(fresh->waitFor([&]() { return !fresh->linesAfter("status ").empty(); }));
    control->call("core.selectProxy", {{"group_tag", "flip"}, {"outbound_tag", a}});
    control->call("core.selectProxy", {{"group_tag", "flip"}, {"outbound_tag", b}});
    EXPECT_TRUE(fresh->waitFor([&]() { return !fresh->linesAfter("text ").empty(); }));
}

} // namespace
