// The direct inbound of the running norvane-core, a port forward: DNS forwarded to Debian's dnsmasq
// over UDP and TCP, a TCP forward through a real proxy server (shadowsocks-libev) chosen by an
// `inbound` rule, its connections listed and closed like any other, reloads that keep or move it, and a
// forward to itself refused instead of looping.

#include "coreservice_harness.h"
#include "proxyservers.h"

using namespace coreservice_test;

namespace {

// A DNS query for name, type A, with the given id (no length prefix).
std::string dnsQuery(std::uint16_t id, const std::string &name)
{
    std::string q = {char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        q += char(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += std::string{0, 0, 1, 0, 1};
    return q;
}

// Sends a datagram to 127.0.0.1:port again and again until an answer comes (datagrams may be lost on a
// busy machine) or the deadline passes; gives the answer, empty when none came.
std::string exchangeUdp(std::uint16_t port, const std::string &datagram, std::chrono::milliseconds limit = 20s)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setTimeouts(fd.get(), 300ms);
    std::string reply;
    waitUntil(
        [&]() {
            ::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            char buffer[2048];
            const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n > 0)
                reply.assign(buffer, std::size_t(n));
            return !reply.empty();
        },
        limit);
    return reply;
}

// Sends text on a connected socket and reads as many bytes back; empty when they do not come.
std::string echoed(int fd, const std::string &text)
{
    if (!sendAll(fd, text))
        return {};
    std::string back(text.size(), '\0');
    return recvExact(fd, back.data(), back.size()) ? back : std::string();
}

// Whether the peer ended the connection (end of stream or reset) before the deadline.
bool endsWithin(int fd, std::chrono::milliseconds limit = 10s)
{
    return waitUntil(
        [&]() {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                return false;
            char c;
            return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
        },
        limit);
}

std::string directInbound(const std::string &tag, std::uint16_t port, const std::string &to, std::uint16_t toPort,
                          const std::string &network = "")
{
    return R"({"type":"direct","tag":")" + tag + R"(","listen":"127.0.0.1","listen_port":)" + std::to_string(port)
        + (network.empty() ? "" : R"(,"network":")" + network + "\"") + R"(,"override_address":")" + to
        + R"(","override_port":)" + std::to_string(toPort) + "}";
}

class CoreServiceDirectInbound : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        control.emplace(core.socketPath());
    }

    json::array connections() { return control->call("core.queryConnections").at("connections").as_array(); }

    // The open event of the first connection to destination since `since` events.
    std::optional<json::object> openedTo(const std::string &destination, std::size_t since)
    {
        std::optional<json::object> opened;
        waitUntil([&]() {
            const auto events = control->of("event.connEvent");
            for (std::size_t i = since; i < events.size() && !opened; ++i) {
                if (events[i].at("type") == json::value("open")
                    && events[i].at("destination").as_string() == destination)
                    opened = events[i].as_object();
            }
            return opened.has_value();
        });
        return opened;
    }

    CoreProcess core;
    std::optional<Control> control;
};

TEST_F(CoreServiceDirectInbound, DnsIsForwardedToDnsmasqOverUdpAndTcpAlongTheRoutesItsRulesGive)
{
    Dnsmasq dns({QStringLiteral("--host-record=fwd.test,192.0.2.7")});
    if (!dns.running())
        GTEST_SKIP() << "dnsmasq cannot run here";
    DanteServer dante;
    Socks5Upstream ownSocks;
    const std::uint16_t socksPort = dante.running() ? dante.port() : ownSocks.port();
    const std::uint16_t forward = freePort();
    // UDP goes out directly, TCP through the SOCKS5 server; anything else the rules do not pick is
    // blocked, so a forward that lost its inbound tag or its network would not be answered.
    const std::string config = R"({"log":{"level":"debug"},"inbounds":[)"
        + directInbound("dns-in", forward, "127.0.0.1", dns.port()) + R"(],
      "outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},
        {"type":"socks","tag":"dante","server":"127.0.0.1","server_port":)"
        + std::to_string(socksPort) + R"(}],
      "route":{"rules":[{"inbound":["dns-in"],"network":"tcp","outbound":"dante"},
                        {"inbound":"dns-in","network":"udp","outbound":"direct"}],"final":"block"}})";
    control->start(config);
    const std::string address = "127.0.0.1:" + std::to_string(dns.port());
    static const std::string answer = {char(192), 0, 2, 7};

    // UDP: the query reaches dnsmasq and its answer comes back to the port that asked; the bytes count
    // in the run's totals.
    const std::string query = dnsQuery(0x4242, "fwd.test");
    const std::string reply = exchangeUdp(forward, query);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(reply.substr(0, 2), query.substr(0, 2));
    EXPECT_NE(reply.find(answer), std::string::npos);
    EXPECT_TRUE(waitUntil([&]() { return dns.queries("A", "fwd.test") >= 1; }));
    EXPECT_TRUE(control->trafficWhere(
        [&](const json::object &t) {
            return t.at("up").as_int64() >= std::int64_t(query.size())
                && t.at("down").as_int64() >= std::int64_t(reply.size());
        },
        10s));
    // Two clients each have their own conversation: the answer goes to the one that asked.
    const std::string other = exchangeUdp(forward, dnsQuery(0x0101, "fwd.test"));
    ASSERT_GE(other.size(), 2u);
    EXPECT_EQ(other.substr(0, 2), std::string({1, 1}));

    // TCP: through the SOCKS5 server the rule names; the connection event names the inbound.
    const std::size_t before = control->of("event.connEvent").size();
    Fd fd(connectLoopback(forward));
    ASSERT_TRUE(fd.valid());
    setTimeouts(fd.get(), 20s);
    const std::string tcpQuery = dnsQuery(0x0707, "fwd.test");
    ASSERT_TRUE(sendAll(fd.get(), std::string{char(tcpQuery.size() >> 8), char(tcpQuery.size() & 0xff)} + tcpQuery));
    unsigned char length[2] = {};
    ASSERT_TRUE(recvExact(fd.get(), length, 2));
    std::string tcpReply(std::size_t(length[0] << 8 | length[1]), '\0');
    ASSERT_TRUE(recvExact(fd.get(), tcpReply.data(), tcpReply.size()));
    EXPECT_EQ(tcpReply.substr(0, 2), tcpQuery.substr(0, 2));
    EXPECT_NE(tcpReply.find(answer), std::string::npos);
    const auto opened = openedTo(address, before);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->at("inbound"), json::value("dns-in"));
    EXPECT_EQ(opened->at("outbound"), json::value("dante"));
    EXPECT_EQ(opened->at("rule"), json::value("route.rules[0]"));
    if (!dante.running())
        EXPECT_GE(ownSocks.accepted(), 1);
}

TEST_F(CoreServiceDirectInbound, AForwardGoesThroughTheProxyItsInboundRuleNamesAndIsListedAndClosedById)
{
    const auto ss = startSsServer("chacha20-ietf-poly1305", "forward-secret");
    ASSERT_TRUE(ss->ready()) << ss->output().toStdString();
    TcpEcho echo;
    const std::uint16_t proxied = freePort();
    const std::uint16_t plain = freePort();
    const std::string config = R"({"log":{"level":"debug"},"inbounds":[)"
        + directInbound("proxied-in", proxied, "127.0.0.1", echo.port(), "tcp") + ","
        + directInbound("plain-in", plain, "127.0.0.1", echo.port(), "tcp") + R"(],
      "outbounds":[{"type":"direct","tag":"direct"},
        {"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":)"
        + std::to_string(ss->port()) + R"(,"method":"chacha20-ietf-poly1305","password":"forward-secret"}],
      "route":{"rules":[{"inbound":["proxied-in"],"outbound":"ss"}],"final":"direct"}})";
    control->start(config);
    const std::string destination = "127.0.0.1:" + std::to_string(echo.port());

    Fd viaProxy(connectLoopback(proxied));
    ASSERT_TRUE(viaProxy.valid());
    setTimeouts(viaProxy.get(), 20s);
    EXPECT_EQ(echoed(viaProxy.get(), "through the proxy"), "through the proxy");
    Fd direct(connectLoopback(plain));
    ASSERT_TRUE(direct.valid());
    setTimeouts(direct.get(), 20s);
    EXPECT_EQ(echoed(direct.get(), "straight"), "straight");
    // The UDP side was not asked for: nothing listens there for the forward.
    EXPECT_TRUE(exchangeUdp(proxied, "anyone?", 500ms).empty());

    // Both are listed with their inbound, where they go, the path the route gave them and their bytes.
    json::array listed;
    ASSERT_TRUE(waitUntil([&]() {
        listed = connections();
        return listed.size() == 2 && listed[0].at("upload").to_number<std::int64_t>() > 0
            && listed[1].at("upload").to_number<std::int64_t>() > 0;
    })) << json::toCompact(listed);
    const json::object *proxiedRow = nullptr;
    const json::object *plainRow = nullptr;
    for (const auto &row : listed)
        (row.at("inbound") == json::value("proxied-in") ? proxiedRow : plainRow) = &row.as_object();
    ASSERT_TRUE(proxiedRow && plainRow) << json::toCompact(listed);
    EXPECT_EQ(proxiedRow->at("destination"), json::value(destination));
    EXPECT_EQ(proxiedRow->at("chain"), json::value(json::array{"ss"}));
    EXPECT_EQ(proxiedRow->at("rule"), json::value("route.rules[0]"));
    EXPECT_EQ(plainRow->at("inbound"), json::value("plain-in"));
    EXPECT_EQ(plainRow->at("chain"), json::value(json::array{"direct"}));
    EXPECT_EQ(plainRow->at("rule"), json::value("final"));
    EXPECT_GE(proxiedRow->at("download").to_number<std::int64_t>(), std::int64_t(sizeof "through the proxy" - 1));

    // Closing one by its id ends that one only.
    const json::value id = proxiedRow->at("id");
    EXPECT_EQ(control->call("core.closeConnection", {{"id", id}}), json::value(json::object{{"closed", 1}}));
    EXPECT_TRUE(endsWithin(viaProxy.get()));
    ASSERT_TRUE(waitUntil([&]() { return connections().size() == 1; }));
    EXPECT_EQ(echoed(direct.get(), "still here"), "still here");
}

TEST_F(CoreServiceDirectInbound, AReloadKeepsAnUnchangedForwardAndMovesOneWhoseDestinationChanged)
{
    TcpEcho first("first:");
    TcpEcho second("second");
    const std::uint16_t forward = freePort();
    auto config = [&](const std::string &level, std::uint16_t to) {
        return R"({"log":{"level":")" + level + R"("},"inbounds":[)" + directInbound("fwd", forward, "127.0.0.1", to)
            + R"(],"outbounds":[{"type":"direct","tag":"direct"}]})";
    };
    // Connects to the forward and gives the greeting of the server it reached.
    auto connectForward = [&](Fd &fd) {
        fd = Fd(connectLoopback(forward));
        setTimeouts(fd.get(), 20s);
        std::string greeting(6, '\0');
        return fd.valid() && recvExact(fd.get(), greeting.data(), greeting.size()) ? greeting : std::string();
    };
    control->start(config("debug", first.port()));
    Fd kept;
    EXPECT_EQ(connectForward(kept), "first:");
    ASSERT_TRUE(waitUntil([&]() { return connections().size() == 1; }));

    // Nothing about the forward changed: its connection stays open and goes on carrying bytes.
    control->start(config("warn", first.port()));
    EXPECT_EQ(echoed(kept.get(), "ping"), "ping");

    // It forwards elsewhere now: what it forwarded before is cut, new connections go to the new place.
    control->start(config("warn", second.port()));
    EXPECT_TRUE(endsWithin(kept.get()));
    Fd moved;
    EXPECT_EQ(connectForward(moved), "second");
}

TEST_F(CoreServiceDirectInbound, AForwardToItselfIsRefusedInsteadOfLooping)
{
    HttpOrigin origin;
    const std::uint16_t forward = freePort();
    const std::uint16_t mixedPort = freePort();
    control->start(R"({"log":{"level":"debug"},"inbounds":[)" + directInbound("loop", forward, "127.0.0.1", forward)
                   + R"(,{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)"
                   + std::to_string(mixedPort) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})");
    Fd fd(connectLoopback(forward));
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(endsWithin(fd.get()));
    EXPECT_TRUE(waitUntil([&]() {
        return control->sawLog("refused a connection to 127.0.0.1:" + std::to_string(forward)
                               + ": it is this core's own listener");
    }));
    EXPECT_TRUE(exchangeUdp(forward, "around and around", 1s).empty());
    EXPECT_TRUE(waitUntil([&]() {
        return control->sawLog("datagrams to 127.0.0.1:" + std::to_string(forward)
                               + " are dropped: it is this core's own listener");
    }));
    // The core goes on serving.
    EXPECT_EQ(getViaSocks(mixedPort, "127.0.0.1", origin.port(), "/echo").status, 200);
}

} // namespace
