// Real traffic through norvane-core's mixed port: HTTP CONNECT, absolute-form HTTP and SOCKS5 to a
// local origin, upstream SOCKS5 (Debian's dante-server when it can run, else a server of our own)
// and HTTP CONNECT proxies, selector switching, and rule routing including the clash mode.

#include <signal.h>
#include <sys/resource.h>

#include <QStandardPaths>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

// Runs a core process per test and sends real proxy traffic through its mixed port to local
// origins and upstream proxies. SetUp starts the process, opens a Control connection on its socket
// and picks a port; each test then starts a configuration with control->start(mixedConfig(...)).
// Requests go out through helpers for HTTP CONNECT, absolute-form HTTP and SOCKS5, and the tests
// check statuses and bodies, upstream server counters, and the events and log lines Control has
// collected. Later blocks add JSON builders for chained outbounds, servers with particular
// behaviour (an eager CONNECT answer, a recording keep-alive origin), and a test that runs the
// core under a low descriptor limit.
class CoreServiceTraffic : public ::testing::Test
{
protected:
    // The ASSERT ends the test when the core does not start; control can only be made afterwards,
    // since it needs the core's socket path.
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        control.emplace(core.socketPath());
        // Only the number is chosen here; each test hands it to mixedConfig for the inbound to
        // listen on.
        port = freePort();
    }
    std::string originPort() const { return std::to_string(origin.port()); }

    // Members are destroyed in reverse order: the control connection first, then the core process,
    // then the origin.
    HttpOrigin origin;
    CoreProcess core;
    // optional because it can only be constructed once the core is running.
    std::optional<Control> control;
    std::uint16_t port = 0;
};

TEST_F(CoreServiceTraffic, CarriesHttpConnectAbsoluteFormAndSocks5WithTheTotalsInTrafficEvents)
{
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));
    const std::size_t big = 3 * 1024 * 1024 + 17;

    // CONNECT is given an address and SOCKS a host name, so both kinds of destination are carried.
    const HttpResult viaConnect = getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/" + std::to_string(big));
    ASSERT_EQ(viaConnect.status, 200);
    EXPECT_EQ(viaConnect.body, HttpOrigin::payload(big));

    const HttpResult viaSocks = getViaSocks(port, "localhost", origin.port(), "/bytes/" + std::to_string(big));
    ASSERT_EQ(viaSocks.status, 200);
    EXPECT_EQ(viaSocks.body, HttpOrigin::payload(big));

    // The origin gets an origin-form request without the proxy's own headers.
    const HttpResult viaAbsolute = getViaAbsolute(port, "127.0.0.1", origin.port(), "/echo?x=1");
    ASSERT_EQ(viaAbsolute.status, 200);
    EXPECT_NE(viaAbsolute.body.find("path=/echo?x=1\n"), std::string::npos) << viaAbsolute.body;
    EXPECT_NE(viaAbsolute.body.find("proxy-connection=\n"), std::string::npos) << viaAbsolute.body;

    // An upload counts as "up".
    {
        // A raw CONNECT followed by a POST makes 2 MiB flow from client to origin; the origin
        // answers with the size it received.
        Fd fd(connectLoopback(port));
        const std::string authority = "127.0.0.1:" + originPort();
        sendAll(fd.get(), "CONNECT " + authority + " HTTP/1.1\r\n\r\n");
        std::string rest;
        ASSERT_NE(recvHead(fd.get(), rest).find(" 200 "), std::string::npos);
        const std::string body(2 * 1024 * 1024, 'u');
        sendAll(fd.get(),
                "POST /upload HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: " + std::to_string(body.size())
                    + "\r\n\r\n" + body);
        EXPECT_EQ(readResponse(fd.get()).body, std::to_string(body.size()));
    }

    // Both big bodies plus the absolute-form answer: 2 × 3145745 = 6291490 bytes plus that body;
    // connections == 0 waits until every connection has closed and its bytes are counted.
    const std::uint64_t downAtLeast = 2 * big + viaAbsolute.body.size();
    const auto traffic = control->trafficWhere([&](const json::object &t) {
        return std::uint64_t(t.at("down").as_int64()) >= downAtLeast && t.at("up").as_int64() >= 2 * 1024 * 1024
            && t.at("connections").as_int64() == 0;
    });
    ASSERT_TRUE(traffic.has_value()) << json::toCompact(control->of("event.trafficUpdate").back());
    // Only headers on top of the bodies.
    EXPECT_LT(std::uint64_t(traffic->at("down").as_int64()), downAtLeast + 4096);
    EXPECT_LT(traffic->at("up").as_int64(), 2 * 1024 * 1024 + 4096);

    // A configuration that replaces the running one goes on with its totals and start time; after a
    // stop, the next start counts from zero.
    const std::int64_t startedAt = traffic->at("started_at").as_int64();
    const std::size_t seen = control->of("event.trafficUpdate").size();
    // The replacement adds a block outbound on the same port while the core keeps running.
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}])"));
    const auto carried = control->trafficWhere(
        [&](const json::object &) { return control->of("event.trafficUpdate").size() > seen + 1; });
    ASSERT_TRUE(carried.has_value());
    EXPECT_GE(std::uint64_t(carried->at("down").as_int64()), downAtLeast);
    EXPECT_EQ(carried->at("started_at").as_int64(), startedAt);
    // After a stop, the next start is checked for a "down" total of zero.
    control->call("core.stop");
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));
    const auto fresh = control->trafficWhere([&](const json::object &t) { return t.at("down").as_int64() == 0; });
    EXPECT_TRUE(fresh.has_value());
}

TEST_F(CoreServiceTraffic, RefusedAndBlockedDestinationsGetTheirProtocolsErrors)
{
    // A port chosen free, so nothing listens there and a direct dial is refused.
    const std::uint16_t closed = freePort();
    // The rule sends anything for the origin's port to the block outbound "deny"; everything else
    // goes direct.
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"deny"}])",
                               R"({"rules":[{"port":[)" + originPort() + R"(],"outbound":"deny"}],"final":"direct"})"));
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", closed, "/").status, 502);
    EXPECT_EQ(getViaSocks(port, "127.0.0.1", closed, "/").status, -5); // connection refused
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/").status, 403);
    EXPECT_EQ(getViaSocks(port, "127.0.0.1", origin.port(), "/").status, -2); // not allowed by ruleset
    EXPECT_EQ(getViaAbsolute(port, "127.0.0.1", origin.port(), "/").status, 403);
    // Blocking happens before any dial, so the origin never accepted a connection.
    EXPECT_EQ(origin.accepted(), 0);

    // Garbage on the port ends that connection only.
    {
        // A request line that is not a proxy request gets 400 on its own connection, and a new
        // connection right after is still served.
        Fd fd(connectLoopback(port));
        sendAll(fd.get(), "HELLO\r\n\r\n");
        EXPECT_EQ(readResponse(fd.get()).status, 400);
    }
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", closed, "/").status, 502);
}

TEST_F(CoreServiceTraffic, SocksOutboundThroughAnUpstreamSocks5Server)
{
    DanteServer dante;
    std::optional<Socks5Upstream> own;
    // The external server is used when it could start; otherwise the test's own SOCKS5 server
    // takes its place.
    std::uint16_t upstreamPort = dante.port();
    if (!dante.running()) {
        own.emplace();
        upstreamPort = own->port();
    }
    const char *upstreamName = dante.running() ? "dante-server" : "the test's own SOCKS5 server";
    SCOPED_TRACE(upstreamName);
    // Records in the test report which upstream was actually used.
    RecordProperty("upstream", upstreamName);
    control->start(mixedConfig(port,
                               R"([{"type":"socks","tag":"up","server":"127.0.0.1","server_port":)"
                                   + std::to_string(upstreamPort) + R"(,"version":"5"}])"));
    const std::size_t size = 1024 * 1024;
    const HttpResult r = getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/" + std::to_string(size));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, HttpOrigin::payload(size));
    const HttpResult s = getViaSocks(port, "127.0.0.1", origin.port(), "/echo");
    EXPECT_EQ(s.status, 200);
    // Both requests, CONNECT and SOCKS, reached the origin through the upstream.
    EXPECT_EQ(origin.accepted(), 2);
}

TEST_F(CoreServiceTraffic, UpstreamCredentialsAreSentAndNeverLogged)
{
    // Upstreams that each require one set of credentials and count what they accept.
    Socks5Upstream socks("alice", "s3cret-socks");
    HttpConnectUpstream http("Ym9iOnMzY3JldC1odHRw"); // bob:s3cret-http
    const std::string outbounds = R"([
        {"type":"selector","tag":"proxy","outbounds":["socks-ok","socks-bad","http-ok","http-bad"]},
        {"type":"socks","tag":"socks-ok","server":"127.0.0.1","server_port":)"
        + std::to_string(socks.port()) + R"(,"username":"alice","password":"s3cret-socks"},
        {"type":"socks","tag":"socks-bad","server":"127.0.0.1","server_port":)"
        + std::to_string(socks.port()) + R"(,"username":"alice","password":"wrong-pass"},
        {"type":"http","tag":"http-ok","server":"127.0.0.1","server_port":)"
        + std::to_string(http.port()) + R"(,"username":"bob","password":"s3cret-http"},
        {"type":"http","tag":"http-bad","server":"127.0.0.1","server_port":)"
        + std::to_string(http.port()) + R"(,"username":"bob","password":"wrong-pass"}])";
    control->start(mixedConfig(port, outbounds));

    struct Case
    {
        const char *member;
        bool works;
    };
    // Each selector member is tried in turn: good credentials must work and wrong ones fail.
    for (const Case &c :
         {Case{"socks-ok", true}, Case{"socks-bad", false}, Case{"http-ok", true}, Case{"http-bad", false}}) {
        SCOPED_TRACE(c.member);
        control->call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", c.member}});
        const HttpResult r = getViaConnect(port, "127.0.0.1", origin.port(), "/echo");
        EXPECT_EQ(r.ok(), c.works) << r.status;
    }
    // Only the members with the right credentials got through to a connect; the SOCKS server also
    // counted its one rejected login.
    EXPECT_EQ(socks.connects.load(), 1);
    EXPECT_EQ(socks.authFailures.load(), 1);
    EXPECT_EQ(http.connects.load(), 1);
    ASSERT_TRUE(waitUntil([&]() { return control->sawLog("rejected the username or password"); }));
    // No event, log lines included, may carry either password.
    for (const Event &e : control->events) {
        const std::string text = json::toCompact(e.params);
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("wrong-pass"), std::string::npos) << text;
    }
}

TEST_F(CoreServiceTraffic, SelectingAMemberChangesThePathOfTheNextConnection)
{
    Socks5Upstream socks;
    control->start(
        mixedConfig(port,
                    R"([{"type":"selector","tag":"proxy","outbounds":["direct","via-socks"],"default":"direct"},
        {"type":"direct","tag":"direct"},
        {"type":"socks","tag":"via-socks","server":"127.0.0.1","server_port":)"
                        + std::to_string(socks.port()) + "}]"));
    json::value groups = control->call("core.queryProxies");
    ASSERT_EQ(groups.as_array().size(), 1u);
    // The selector starts on its default member and reports itself as selectable.
    EXPECT_EQ(groups.at(0).at("selected"), json::value("direct"));
    EXPECT_EQ(groups.at(0).at("selectable"), json::value(true));

    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/echo").status, 200);
    // Direct selected: the upstream sees nothing.
    EXPECT_EQ(socks.connects.load(), 0);

    control->call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", "via-socks"}});
    EXPECT_EQ(control->call("core.queryProxies").at(0).at("selected"), json::value("via-socks"));
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/echo").status, 200);
    // The next connection after selecting via-socks goes through the upstream.
    EXPECT_EQ(socks.connects.load(), 1);

    control->call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", "direct"}});
    EXPECT_EQ(getViaSocks(port, "127.0.0.1", origin.port(), "/echo").status, 200);
    // Switching back to direct leaves the count at 1, now through the SOCKS inbound.
    EXPECT_EQ(socks.connects.load(), 1);

    // Selections that cannot be made are errors.
    EXPECT_NE(
        control->failure("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", "nobody"}}).find("not a member"),
        std::string::npos);
    EXPECT_NE(control->failure("core.selectProxy", {{"group_tag", "none"}, {"outbound_tag", "direct"}})
                  .find("does not exist"),
              std::string::npos);
}

TEST_F(CoreServiceTraffic, RulesRouteByDomainAddressPortAndClashMode)
{
    Socks5Upstream socks;
    const std::uint16_t other = freePort();
    const std::string outbounds = R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"deny"},
        {"type":"socks","tag":"up","server":"127.0.0.1","server_port":)"
        + std::to_string(socks.port()) + "}]";
    // Rules are tried in order: the two clash_mode rules come first, and the geosite rule is one
    // this build cannot evaluate.
    const std::string route = R"({"rules":[
        {"clash_mode":"direct","outbound":"direct"},
        {"clash_mode":"Global","outbound":"up"},
        {"domain_suffix":["localhost"],"port":[)"
        + originPort() + R"(],"outbound":"up"},
        {"domain_keyword":["forbidden"],"outbound":"deny"},
        {"ip_cidr":["127.0.0.0/8"],"port":[)"
        + std::to_string(other) + R"(],"outbound":"deny"},
        {"geosite":["x"],"outbound":"deny"}],
      "final":"direct"})";
    control->start(mixedConfig(port, outbounds, route));

    struct Case
    {
        std::string mode;
        std::string host;
        std::uint16_t port;
        int expectedStatus; // SOCKS: -2 rejected, -5 refused, 200 through
        int socksConnects;  // the upstream's count after the case
    };
    // The connection counts are cumulative across cases; setMode's "Direct" selects the rule
    // written as "direct", which keeps localhost off the upstream.
    const std::vector<Case> cases = {
        {"Rule", "localhost", origin.port(), 200, 1},   // domain_suffix + port: upstream
        {"Rule", "127.0.0.1", origin.port(), 200, 1},   // no domain: final, direct
        {"Rule", "forbidden.localhost", other, -2, 1},  // keyword: blocked
        {"Rule", "127.0.0.1", other, -2, 1},            // ip_cidr + port: blocked
        {"Direct", "localhost", origin.port(), 200, 1}, // the mode rule comes first
        {"Direct", "127.0.0.1", other, -5, 1},          // direct, and nothing listens
        {"Global", "127.0.0.1", origin.port(), 200, 2}, // everything upstream
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode + " " + c.host + ":" + std::to_string(c.port));
        control->call("core.setMode", {{"mode", c.mode}});
        EXPECT_EQ(getViaSocks(port, c.host, c.port, "/echo").status, c.expectedStatus);
        EXPECT_EQ(socks.connects.load(), c.socksConnects);
    }
    // The rule this build cannot evaluate was reported, and matched nothing.
    EXPECT_TRUE(waitUntil([&]() { return control->sawLog("geosite"); }));
}

TEST_F(CoreServiceTraffic, AnUnsupportedOutboundTypeIsListedAndFailsItsConnectionsWithALogLine)
{
    // A tuic member is kept in the group even though this build cannot carry it.
    control->start(mixedConfig(port, R"([{"type":"selector","tag":"proxy","outbounds":["tokyo","direct"]},
        {"type":"tuic","tag":"tokyo","server":"127.0.0.1","server_port":1,"uuid":"00000000-0000-0000-0000-000000000000"},
        {"type":"direct","tag":"direct"}])"));
    const json::value groups = control->call("core.queryProxies");
    EXPECT_EQ(json::toCompact(groups.at(0).at("items")),
              R"([{"tag":"tokyo","type":"tuic"},{"tag":"direct","type":"direct"}])");

    // The selector's first member is tuic, so the connection fails with 502 and a log line instead
    // of falling through to direct.
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/echo").status, 502);
    ASSERT_TRUE(waitUntil([&]() { return control->sawLog("\"tuic\" is not supported"); }));
    // Testing the unsupported member's delay answers with 0 rather than an error from the call.
    const json::value delay = control->call("core.testDelay", {{"tag", "tokyo"}, {"timeout_ms", 1000}});
    EXPECT_EQ(delay.at("delay").as_int64(), 0);
    EXPECT_EQ(origin.accepted(), 0);
}

} // namespace

namespace {

// Builds the JSON text by concatenation: tag and detour go in unescaped, and an empty detour
// leaves the key out.
std::string socksOutbound(const std::string &tag, std::uint16_t serverPort, const std::string &detour = {})
{
    return R"({"type":"socks","tag":")" + tag + R"(","server":"127.0.0.1","server_port":)" + std::to_string(serverPort)
        + (detour.empty() ? std::string() : R"(,"detour":")" + detour + "\"") + "}";
}

// Same shape as socksOutbound, with type "http".
std::string httpOutbound(const std::string &tag, std::uint16_t serverPort, const std::string &detour = {})
{
    return R"({"type":"http","tag":")" + tag + R"(","server":"127.0.0.1","server_port":)" + std::to_string(serverPort)
        + (detour.empty() ? std::string() : R"(,"detour":")" + detour + "\"") + "}";
}

TEST_F(CoreServiceTraffic, ProxyOutboundsReachTheirServerThroughADetour)
{
    // The first hop is dante where it runs: the inner connection is made by a server we did not write.
    DanteServer dante;
    std::optional<Socks5Upstream> ownFirst;
    std::uint16_t firstPort = dante.port();
    if (!dante.running()) {
        ownFirst.emplace();
        firstPort = ownFirst->port();
    }
    Socks5Upstream socksSecond;
    HttpConnectUpstream httpSecond;
    // http-via-chain goes to httpSecond through socks-via-first, which itself goes through first.
    const std::string outbounds = "[" + socksOutbound("first", firstPort) + ","
        + socksOutbound("socks-via-first", socksSecond.port(), "first") + ","
        + httpOutbound("http-via-first", httpSecond.port(), "first") + ","
        + httpOutbound("http-via-chain", httpSecond.port(), "socks-via-first") + ","
        + R"({"type":"selector","tag":"proxy","outbounds":["socks-via-first","http-via-first","http-via-chain"]}])";
    // final sends every connection to the selector, so the selected member decides the path.
    control->start(mixedConfig(port, outbounds, R"({"final":"proxy"})"));

    struct Case
    {
        const char *member;
        int socksConnects; // after the case
        int httpConnects;
    };
    // Counts are cumulative: the chained member adds one connection to each second-hop server.
    for (const Case &c : {Case{"socks-via-first", 1, 0}, Case{"http-via-first", 1, 1}, Case{"http-via-chain", 2, 2}}) {
        SCOPED_TRACE(c.member);
        control->call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", c.member}});
        const std::size_t size = 512 * 1024 + 3;
        const HttpResult r = getViaSocks(port, "127.0.0.1", origin.port(), "/bytes/" + std::to_string(size));
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, HttpOrigin::payload(size));
        EXPECT_EQ(socksSecond.connects.load(), c.socksConnects);
        EXPECT_EQ(httpSecond.connects.load(), c.httpConnects);
    }
    // The fallback server's own count is checked only when it was the one used.
    if (ownFirst)
        EXPECT_EQ(ownFirst->connects.load(), 4);
}

// An HTTP CONNECT server that sends its greeting in the same packet as its answer, then echoes.
class EagerConnectServer : public TcpTestServer
{
public:
    // Rejects any head that does not start with CONNECT, sends the answer and the greeting in one
    // write, then echoes until end of stream or a failed write.
    EagerConnectServer()
        : TcpTestServer([](int fd) {
            std::string rest;
            // rfind with position 0 matches only at the start of the head.
            if (recvHead(fd, rest).rfind("CONNECT ", 0) != 0)
                return;
            sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\nGREETING\n");
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !sendAll(fd, buffer, std::size_t(n)))
                    return;
            }
        })
    {
    }
};

TEST_F(CoreServiceTraffic, BytesAnUpstreamSendsWithItsAnswerReachTheClient)
{
    EagerConnectServer eager;
    // The only outbound, so every connection goes to it; the eager server ignores the CONNECT
    // target.
    control->start(mixedConfig(port, "[" + httpOutbound("eager", eager.port()) + "]"));
    Fd fd(connectLoopback(port));
    sendAll(fd.get(), "CONNECT example.test:80 HTTP/1.1\r\n\r\n");
    std::string rest;
    ASSERT_NE(recvHead(fd.get(), rest).find(" 200 "), std::string::npos);
    // The greeting may already be in rest after the head; 9 is the length of "GREETING\n".
    while (rest.size() < 9) {
        char buffer[64];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        rest.append(buffer, std::size_t(n));
    }
    EXPECT_EQ(rest, "GREETING\n");
    const std::string payload(200000, 'e');
    std::string echoed;
    // Writing on another thread while reading here keeps 200000 echoed bytes from filling both
    // directions' buffers and stalling each side.
    std::thread writer([&]() { sendAll(fd.get(), payload); });
    while (echoed.size() < payload.size()) {
        char buffer[65536];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        echoed.append(buffer, std::size_t(n));
    }
    writer.join();
    EXPECT_TRUE(echoed == payload) << echoed.size();
}

TEST_F(CoreServiceTraffic, NodesThisBuildCannotCarryAreNamedAtStartAndNeverPickedByUrlTest)
{
    control->start(
        mixedConfig(port,
                    R"([{"type":"urltest","tag":"auto","outbounds":["h2","reality","direct"],"url":"http://127.0.0.1:)"
                        + originPort() + R"(/echo","interval":"10m"},
        {"type":"hysteria2","tag":"h2","server":"127.0.0.1","server_port":1,"password":"p"},
        {"type":"vless","tag":"reality","server":"127.0.0.1","server_port":1,"uuid":"u","tls":{"enabled":true,"reality":{"enabled":true}}},
        {"type":"direct","tag":"direct"}])"));
    // Members this build cannot carry are named in a log line at start, each with its reason.
    ASSERT_TRUE(waitUntil([&]() { return control->sawLog("cannot carry: h2 (type \"hysteria2\""); }));
    EXPECT_TRUE(control->sawLog("reality (TLS reality is not supported by this core build)"));
    // From the start, and after its tests, the group uses the one member that works.
    EXPECT_EQ(control->call("core.queryProxies").at(0).at("selected"), json::value("direct"));
    // Waits up to 10 s for the first URL test result; the selection must still be the one working
    // member.
    ASSERT_TRUE(waitUntil([&]() { return !control->of("event.urlTest").empty(); }, 10s));
    EXPECT_EQ(control->call("core.queryProxies").at(0).at("selected"), json::value("direct"));
    const json::value delay = control->call("core.testDelay", {{"tag", "h2"}, {"timeout_ms", 1000}});
    EXPECT_EQ(delay.at("delay").as_int64(), 0);
    EXPECT_NE(std::string(delay.at("error").as_string()).find("not supported by this core build"), std::string::npos);
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/echo").status, 200);
}

} // namespace

namespace {

// A keep-alive origin that records every request it receives, head and body, on every connection.
class RecordingOrigin : public TcpTestServer
{
public:
    // Handles each connection with serve(), which captures this.
    RecordingOrigin(std::string name)
        : TcpTestServer([this](int fd) { serve(fd); })
        , m_name(std::move(name))
    {
    }
    // Stops the server in this class's destructor, before its members are destroyed, since serve()
    // uses them.
    ~RecordingOrigin() override { stop(); }
    // Returns a copy taken under the lock, since serve() appends from the server's side.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Counts connections whose serve() loop has ended; tests wait on it to know the proxy has
    // closed the origin connection.
    std::atomic<int> connectionsEnded{0};

private:
    void serve(int fd)
    {
        std::string data;
        // Reads until data holds at least atLeast bytes; false on end of stream or a receive
        // error.
        auto fill = [&](std::size_t atLeast) {
            char chunk[4096];
            while (data.size() < atLeast) {
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return false;
                data.append(chunk, std::size_t(n));
            }
            return true;
        };
        for (;;) {
            // Reads one more byte's worth at a time until a full head is buffered.
            while (data.find("\r\n\r\n") == std::string::npos) {
                if (!fill(data.size() + 1))
                    break;
            }
            const auto end = data.find("\r\n\r\n");
            if (end == std::string::npos)
                break;
            // Bodies come with a length, or chunked with no extensions and no trailers.
            std::size_t length = 0;
            const std::string head = data.substr(0, end + 4);
            // 16 is the length of "Content-Length: "; stoul stops at the following "\r".
            if (const auto at = head.find("Content-Length: "); at != std::string::npos)
                length = std::stoul(head.substr(at + 16));
            if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
                while (data.find("\r\n0\r\n\r\n", end) == std::string::npos) {
                    if (!fill(data.size() + 1))
                        break;
                }
                const auto last = data.find("\r\n0\r\n\r\n", end);
                // Body through the final CRLF: for "4\r\nabcd\r\n0\r\n\r\n" the terminator starts
                // 7 bytes into the body, so length = 7 + 7 = 14, the whole body.
                length = last == std::string::npos ? 0 : last + 7 - (end + 4);
            }
            if (!fill(end + 4 + length))
                break;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(data.substr(0, end + 4 + length));
            }
            // Only this request is removed; pipelined bytes behind it stay for the next pass.
            data.erase(0, end + 4 + length);
            // Every answer offers keep-alive, so any closing of the connection is the proxy's own
            // doing.
            sendAll(fd,
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_name.size())
                        + "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=60\r\n\r\n" + m_name);
        }
        ++connectionsEnded;
    }

    std::string m_name;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

std::string absoluteGet(std::uint16_t port, const std::string &path, const std::string &cookie)
{
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\nCookie: " + cookie
        + "\r\nProxy-Connection: keep-alive\r\n\r\n";
}

TEST_F(CoreServiceTraffic, EachPlainHttpRequestReachesOnlyItsOwnOrigin)
{
    RecordingOrigin first("first");
    RecordingOrigin second("second");
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));

    struct Case
    {
        const char *name;
        std::string firstRequest; // sent to the first origin, the second origin's request right behind it
        std::string firstSeen;    // what the first origin must receive
    };
    // A POST with a length is expected to reach the origin with "Connection: close" inserted
    // before its body.
    const std::string authority = "127.0.0.1:" + std::to_string(first.port());
    const std::vector<Case> cases = {
        {"two GETs", absoluteGet(first.port(), "/one", "session=first-secret"), "GET /one HTTP/1.1"},
        {"a POST with a length",
         "POST http://" + authority + "/form HTTP/1.1\r\nHost: " + authority
             + "\r\nCookie: session=first-secret\r\nContent-Length: 7\r\n\r\nfield=1",
         "Content-Length: 7\r\nConnection: close\r\n\r\nfield=1"},
        {"a chunked POST",
         "POST http://" + authority + "/up HTTP/1.1\r\nHost: " + authority
             + "\r\nCookie: session=first-secret\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         "POST /up HTTP/1.1"},
    };
    int expectedFirst = 0;
    int expectedSecond = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both requests on one kept-alive client connection, the second for another host.
        {
            Fd fd(connectLoopback(port));
            // Both requests go in one write, the second behind the first on the same client
            // connection.
            sendAll(fd.get(), c.firstRequest + absoluteGet(second.port(), "/two", "session=second-secret"));
            const std::string answer = recvAll(fd.get());
            // Only the first is answered, marked Connection: close without any keep-alive, and the
            // connection ends after the first origin's body.
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("keep-alive"), std::string::npos) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;
        }
        ++expectedFirst;
        // Waits until the first origin's connection has ended, so its recorded request is
        // complete.
        ASSERT_TRUE(waitUntil([&]() { return first.connectionsEnded.load() == expectedFirst; }));
        const auto seen = first.requests();
        ASSERT_EQ(seen.size(), std::size_t(expectedFirst));
        EXPECT_NE(seen.back().find(c.firstSeen), std::string::npos) << seen.back();
        EXPECT_NE(seen.back().find("session=first-secret"), std::string::npos) << seen.back();
        // None of the second request may reach the first origin.
        EXPECT_EQ(seen.back().find("second"), std::string::npos) << seen.back();

        // The client sends its unanswered request again, as clients do, and only then it arrives.
        EXPECT_EQ(second.requests().size(), std::size_t(expectedSecond));
        const HttpResult retried = [&]() {
            Fd fd(connectLoopback(port));
            sendAll(fd.get(), absoluteGet(second.port(), "/two", "session=second-secret"));
            return readResponse(fd.get());
        }();
        EXPECT_EQ(retried.body, "second");
        ++expectedSecond;
        ASSERT_TRUE(waitUntil([&]() { return second.requests().size() == std::size_t(expectedSecond); }));
        EXPECT_NE(second.requests().back().find("session=second-secret"), std::string::npos);
        EXPECT_EQ(second.requests().back().find("first"), std::string::npos);
    }
}

TEST_F(CoreServiceTraffic, AConnectionToTheCoresOwnListenerIsRefused)
{
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));
    // The listener's own port is refused whether reached by address, by name or by 0.0.0.0.
    for (const char *host : {"127.0.0.1", "localhost", "0.0.0.0"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(getViaConnect(port, host, port, "/").status, 403);
        EXPECT_EQ(getViaSocks(port, host, port, "/").status, -2);
    }
    EXPECT_TRUE(waitUntil([&]() { return control->sawLog("this core's own listener"); }));
    // Nothing nested: only the test's own connections were ever open.
    const auto traffic = control->trafficWhere(
        [](const json::object &t) { return t.at("connections").as_int64() == 0; });
    EXPECT_TRUE(traffic.has_value());
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/echo").status, 200);
}

} // namespace

namespace {

// A TCP connection to 127.0.0.1:port from the loopback address source, or -1.
int connectFrom(const char *source, std::uint16_t port)
{
    // A socket of its own per call, so each can be bound to a different source address.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to different 127.0.0.x sources lets one machine act as several client addresses.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    // Receives give up after 10 s instead of blocking the test.
    setTimeouts(fd, 10s);
    return fd;
}

// True when the peer closes the connection (it was refused after the accept).
bool closedByPeer(int fd)
{
    char byte = 0;
    // 0 is an orderly close; a timeout or an error counts as not closed.
    return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(CoreServiceLimits, OneClientAddressHoldsOnlyItsShareAndTheControlSocketOutlivesDescriptorExhaustion)
{
    HttpOrigin origin;
    CoreProcess core;
    // 256 descriptors: a client address may hold a third of them.
    constexpr int share = 256 / 3;
    // Runs in the child before the core starts: it gets SIGTERM if the test process dies, and a
    // limit of 256 descriptors.
    core.process().setChildProcessModifier([]() {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const rlimit limit{256, 256};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    const std::uint16_t port = freePort();
    control.start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));

    std::vector<Fd> held;
    for (int i = 0; i < share; ++i)
        held.emplace_back(connectFrom("127.0.0.1", port));
    // Waits until the core counts all 85 as open.
    ASSERT_TRUE(control.trafficWhere([](const json::object &t) { return t.at("connections").as_int64() == share; }));
    {
        Fd refused(connectFrom("127.0.0.1", port));
        // The 86th from the same address is accepted and then closed.
        EXPECT_TRUE(closedByPeer(refused.get()));
    }
    EXPECT_TRUE(waitUntil([&]() { return control.sawLog("refusing connections from 127.0.0.1"); }));
    {
        // Another source address still gets its own share and is served.
        Fd other(connectFrom("127.0.0.2", port));
        const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
        sendAll(other.get(), "GET http://" + authority + "/echo HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        EXPECT_EQ(readResponse(other.get()).status, 200);
    }

    // More addresses until the core runs out of descriptors: its accept loops must wait, not spin,
    // and the control socket must serve again once descriptors are free.
    for (int address = 3; address <= 6; ++address) {
        const std::string source = "127.0.0." + std::to_string(address);
        for (int i = 0; i < share; ++i)
            held.emplace_back(connectFrom(source.c_str(), port));
    }
    // The control connection already open keeps answering while descriptors are exhausted.
    EXPECT_EQ(control.call("core.queryState"), json::value("running"));
    // Closing every held connection frees the descriptors.
    held.clear();
    ASSERT_TRUE(waitUntil(
        [&]() {
            try {
                // A new control connection, tried with a 2 s call for up to 20 s, shows the
                // control socket accepts again.
                Control fresh(core.socketPath());
                return fresh.call("core.queryState", {}, 2s) == json::value("running");
            } catch (const std::exception &) {
                return false;
            }
        },
        20s));
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/echo").status, 200);
}

} // namespace
