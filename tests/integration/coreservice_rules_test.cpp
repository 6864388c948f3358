// Routing in the running norvane-core, checked by where connections actually go (the outbound the
// connection event names and the server that receives the connection): rule sets of every kind,
// program rules, names resolved with the profile's DNS server (Debian's dnsmasq), remote rule sets
// served by the test's HTTP server (ETag, 304, the kept copy, the rule-set proxy, the download
// detour), and the configuration's own clash modes.

#include <unistd.h>

#include <QDir>

#include "core-service/rules/binaryformat.h"
#include "core-service/rules/sourceformat.h"
#include "coreservice_harness.h"
#include "support/httptestserver.h"

using namespace coreservice_test;
namespace rules = norvane::coreservice::rules;
using testing_support::HttpTestServer;

namespace {

// Gives the file name of this test program, taken from the /proc/self/exe link, so a process_name
// rule can match the test's own connections. readlink writes no terminator, so the buffer starts
// zeroed and one byte is held back. A failed read gives "". If the target has no '/', rfind gives
// npos, npos + 1 wraps to 0, and the whole target is returned.
std::string programName()
{
    char path[4096] = {};
    if (::readlink("/proc/self/exe", path, sizeof path - 1) <= 0)
        return {};
    const std::string p(path);
    return p.substr(p.rfind('/') + 1);
}

// A binary rule set with one rule of the given source-format conditions.
std::string binarySet(const std::string &rule)
{
    return rules::encodeBinaryRuleSet(rules::parseRuleSetSource(R"({"version":2,"rules":[)" + rule + "]}"));
}

void writeFile(const QString &path, const std::string &content)
{
    QFile file(path);
    // QFile's WriteOnly mode truncates, so an existing file is replaced, not appended to.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content.data(), qint64(content.size()));
}

// Each test gets its own core process, a control connection to that process's socket, and a port
// on which every test configuration puts its mixed inbound.
class CoreServiceRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        // The control connection can only be made once the core has started and its socket path
        // exists, which is why it is an optional.
        control.emplace(core.socketPath());
        port = freePort();
    }

    // Opens a connection to host:destinationPort through the mixed port (SOCKS5) and gives the
    // outbound the core sent it to, "rejected" when a rule refused it (the core logs that), "" when
    // no decision was seen.
    std::string via(const std::string &host, std::uint16_t destinationPort, HttpResult *result = nullptr)
    {
        // The counts are taken before the request, so events and log lines from earlier
        // connections to the same destination are not read as this one's.
        const std::size_t eventsBefore = control->of("event.connEvent").size();
        const std::size_t logsBefore = control->of("event.log").size();
        const HttpResult r = getViaSocks(port, host, destinationPort, "/echo");
        if (result)
            *result = r;
        // This has the form the connection event uses for its destination, for example
        // "a.named.test:80".
        const std::string destination = host + ":" + std::to_string(destinationPort);
        const std::string rejection = "connection to " + destination + " rejected by ";
        std::string outbound;
        waitUntil([&]() {
            const auto events = control->of("event.connEvent");
            // Later events overwrite earlier ones, so the last matching event decides.
            for (std::size_t i = eventsBefore; i < events.size(); ++i) {
                if (events[i].at("destination").as_string() == destination)
                    outbound = std::string(events[i].at("outbound").as_string());
            }
            // A connection event wins over a rejection log. The logs are only searched while no
            // event has named an outbound.
            if (!outbound.empty())
                return true;
            const auto logs = control->of("event.log");
            for (std::size_t i = logsBefore; i < logs.size(); ++i) {
                // Matches a log line such as "connection to forbidden.localhost:8080 rejected by
                // ..." for this destination only.
                if (std::string(logs[i].at("message").as_string()).find(rejection) != std::string::npos) {
                    outbound = "rejected";
                    return true;
                }
            }
            return false;
        });
        // Stays "" when waitUntil gives up before either sign appears.
        return outbound;
    }

    // The outbound the core routes a SOCKS5 CONNECT to ip:destinationPort to, from its connection event,
    // without waiting for the connection itself: the address need not answer.
    std::string routeOf(const std::string &ip, std::uint16_t destinationPort)
    {
        const std::size_t eventsBefore = control->of("event.connEvent").size();
        // The socket closes when fd goes out of scope, which drops the connection once its route
        // is known.
        Fd fd(connectLoopback(port));
        // The greeting offers SOCKS version 5 with one method, no authentication. The two-byte
        // answer is read but not checked.
        const unsigned char greeting[3] = {5, 1, 0};
        unsigned char choice[2];
        if (!sendAll(fd.get(), greeting, 3) || !recvExact(fd.get(), choice, 2))
            return {};
        // The CONNECT header is version 5, command 1 and a reserved zero. Then comes address type
        // 1 with four IPv4 bytes, or type 4 with sixteen IPv6 bytes.
        std::string request("\x05\x01\x00", 3);
        in_addr v4{};
        in6_addr v6{};
        if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
            request.push_back('\x01');
            request.append(reinterpret_cast<const char *>(&v4), 4);
        } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
            request.push_back('\x04');
            request.append(reinterpret_cast<const char *>(&v6), 16);
        } else {
            // Only literal addresses are handled: a host name gives "".
            return {};
        }
        // The port is sent big-endian. For example, 80 becomes 0x00 then 0x50.
        request.push_back(char(destinationPort >> 8));
        request.push_back(char(destinationPort & 0xFF));
        if (!sendAll(fd.get(), request))
            return {};
        // IPv6 destinations are bracketed to match the event's form, for example "[fc00::1]:80".
        const std::string destination = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":"
            + std::to_string(destinationPort);
        std::string outbound;
        waitUntil([&]() {
            const auto events = control->of("event.connEvent");
            for (std::size_t i = eventsBefore; i < events.size(); ++i) {
                if (events[i].at("destination").as_string() == destination)
                    outbound = std::string(events[i].at("outbound").as_string());
            }
            return !outbound.empty();
        });
        return outbound;
    }

    void startWith(const std::string &config, const std::string &ruleSetProxy = "")
    {
        // An empty rule_set_proxy means downloads use the URL as given. Otherwise the proxy test
        // shows them fetched from the proxy URL followed by "/" and the original URL.
        control->call("core.startWithContent", {{"content", config}, {"rule_set_proxy", ruleSetProxy}}, 30s);
    }

    // The HTTP server reached through the core. Its accepted() count shows whether a connection
    // really arrived.
    HttpOrigin origin;
    CoreProcess core;
    std::optional<Control> control;
    std::uint16_t port = 0;
};

TEST_F(CoreServiceRules, EachConnectionGoesWhereItsRuleSays)
{
    Dnsmasq dns(
        {QStringLiteral("--host-record=lan.test,127.0.0.1"), QStringLiteral("--host-record=far.test,192.0.2.10")});
    if (!dns.running())
        GTEST_SKIP() << "dnsmasq cannot run here";
    DanteServer dante;
    Socks5Upstream ownSocks;
    // Dante is used when it runs here; otherwise the harness's own SOCKS5 server takes its place.
    const std::uint16_t socksPort = dante.running() ? dante.port() : ownSocks.port();
    HttpConnectUpstream httpUp;

    const QString home = core.home();
    // Written into the core's home, while the configuration names it only as "lan.srs".
    writeFile(home + "/lan.srs", binarySet(R"({"ip_cidr":["127.0.0.0/8"]})"));
    QTemporaryDir elsewhere;
    const QString names = elsewhere.filePath(QStringLiteral("names.json"));
    // A source-format set in another directory, named by its absolute path.
    writeFile(names, R"({"version":2,"rules":[{"domain_suffix":"named.test"}]})");

    const std::string origin = std::to_string(this->origin.port());
    const std::string config = mixedConfig(
        port,
        R"([{"type":"direct","tag":"direct"},
        {"type":"socks","tag":"dante","server":"127.0.0.1","server_port":)"
            + std::to_string(socksPort) + R"(},
        {"type":"http","tag":"http-up","server":"127.0.0.1","server_port":)"
            + std::to_string(httpUp.port()) + R"(},
        {"type":"block","tag":"block"}])",
        R"({"rule_set":[
          {"tag":"blocked","type":"inline","rules":[{"domain_keyword":"forbidden"}]},
          {"tag":"lan","type":"local","path":"lan.srs"},
          {"tag":"names","type":"local","path":")"
            + names.toStdString() + R"("}],
        "rules":[
          {"rule_set":"blocked","action":"reject"},
          {"process_name":"no-such-program","outbound":"block"},
          {"process_name":")"
            + programName() + R"(","domain":"localhost","port":)" + origin + R"(,"outbound":"dante"},
          {"rule_set":"names","outbound":"http-up"},
          {"type":"logical","mode":"and","rules":[{"domain_suffix":"logic.test"},{"port":8443}],"outbound":"http-up"},
          {"action":"sniff"},
          {"action":"resolve","server":"dm"},
          {"rule_set":"lan","outbound":"direct"}],
        "final":"block"})",
        R"(,"dns":{"servers":[{"tag":"dm","type":"udp","server":"127.0.0.1","server_port":)"
            + std::to_string(dns.port()) + "}]}");
    startWith(config);

    HttpResult r;
    // The keyword rule is listed first, so the reject applies even though the name would also
    // match the dante rule.
    EXPECT_EQ(via("forbidden.localhost", this->origin.port()), "rejected");

    // This test's own program, by name, through the SOCKS5 server.
    EXPECT_EQ(via("localhost", this->origin.port(), &r), "dante");
    // Status 200 shows the request went through the SOCKS5 server and reached the origin.
    EXPECT_EQ(r.status, 200);

    const int httpBefore = httpUp.accepted();
    EXPECT_EQ(via("a.named.test", 80), "http-up");
    EXPECT_EQ(via("x.logic.test", 8443), "http-up");
    // One accept per http-up connection. It is polled because the upstream may accept after the
    // core has already reported the route.
    EXPECT_TRUE(waitUntil([&]() { return httpUp.accepted() == httpBefore + 2; }));
    // Port 80 fails the "and" rule's port condition.
    EXPECT_EQ(via("x.logic.test", 80), "block");

    // A name resolved with the profile's DNS server matches the address set, and the direct
    // outbound connects to the address it matched.
    const int originBefore = this->origin.accepted();
    EXPECT_EQ(via("lan.test", this->origin.port(), &r), "direct");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(this->origin.accepted(), originBefore + 1);
    // Shows that the resolve action asked the profile's dnsmasq, not some other resolver.
    EXPECT_GE(dns.queries("A", "lan.test"), 1);
    EXPECT_EQ(via("far.test", this->origin.port()), "block");
    // A literal address matches the address set without any lookup.
    EXPECT_EQ(via("127.0.0.1", this->origin.port(), &r), "direct");
    EXPECT_EQ(r.status, 200);
}

TEST_F(CoreServiceRules, ARemoteRuleSetIsDownloadedKeptAndRefreshed)
{
    HttpTestServer server;
    const QByteArray path = "/sets/geo.srs";
    const std::string first = binarySet(R"({"domain":["one.test"]})");
    const std::string second = binarySet(R"({"domain":["two.test"]})");
    // The first answer carries ETag "v1", which later refreshes must send back.
    server.route(path, HttpTestServer::Response::ok(QByteArray::fromStdString(first), {{"ETag", "\"v1\""}}));
    // The one-second interval makes refreshes come within the waits below. extra is spliced into
    // the rule set object; every call here passes "".
    auto configWith = [&](const std::string &extra) {
        return mixedConfig(port, R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}])",
                           R"({"rule_set":[{"tag":"geo","type":"remote","url":")" + server.url(path).toStdString()
                               + R"(","update_interval":"1s")" + extra + R"(}],
                 "rules":[{"rule_set":"geo","outbound":"block"}],"final":"direct"})");
    };
    startWith(configWith(""));
    // Exactly one download happens during start, and it has no If-None-Match because nothing was
    // kept yet.
    ASSERT_EQ(server.count(path), 1);
    EXPECT_FALSE(server.requests.front().headers.contains("if-none-match"));
    EXPECT_EQ(via("one.test", 80), "block");
    EXPECT_EQ(via("two.test", 80), "direct");

    // Refreshed each interval with the last ETag; an unchanged set costs a 304.
    ASSERT_TRUE(waitUntil([&]() { return server.count(path) >= 2; }, 15s));
    EXPECT_EQ(server.requests.back().headers.value("if-none-match"), "\"v1\"");
    // After the 304, one.test is still blocked, so the set from the first download stays in force.
    server.route(path, HttpTestServer::Response::withStatus(304));
    const int before304 = server.count(path);
    ASSERT_TRUE(waitUntil([&]() { return server.count(path) >= before304 + 1; }, 15s));
    EXPECT_EQ(via("one.test", 80), "block");

    // A changed set applies to the next connections.
    server.route(path, HttpTestServer::Response::ok(QByteArray::fromStdString(second), {{"ETag", "\"v2\""}}));
    // Each poll opens a new connection, so this waits until a connection is routed by the second
    // set.
    ASSERT_TRUE(waitUntil([&]() { return via("two.test", 80) == "block"; }, 15s));
    EXPECT_EQ(via("one.test", 80), "direct");
    // Two versions were downloaded but one file is kept, so the newer replaced the older.
    const QStringList kept = QDir(core.home() + "/rule-sets").entryList(QDir::Files);
    ASSERT_EQ(kept.size(), 1) << kept.join(' ').toStdString();

    // With the server gone, the next start uses the kept copy, and the failed refresh says so.
    server.route(path, HttpTestServer::Response::withStatus(404));
    control->call("core.stop");
    // The server now answers 404, yet the start succeeds. two.test blocked shows the kept copy is
    // the "v2" set.
    startWith(configWith(""));
    EXPECT_EQ(via("two.test", 80), "block");
    EXPECT_TRUE(waitUntil([&]() { return control->sawLog("rule set \"geo\": update failed"); }, 15s));

    // Without a kept copy and without the server, the start fails and says which set and why.
    CoreProcess fresh;
    ASSERT_TRUE(fresh.start());
    Control freshControl(fresh.socketPath());
    const std::string error = freshControl.failure("core.startWithContent",
                                                   {{"content", configWith("")}, {"rule_set_proxy", ""}});
    EXPECT_NE(error.find("rule set \"geo\""), std::string::npos) << error;
    EXPECT_NE(error.find("answered 404"), std::string::npos) << error;
    // The failed start leaves the core in its "created" state.
    EXPECT_EQ(freshControl.call("core.queryState"), json::value("created"));
}

TEST_F(CoreServiceRules, DownloadsGoThroughTheRuleSetProxyAndTheDownloadDetour)
{
    HttpTestServer server;
    HttpConnectUpstream detour;
    const std::string set = binarySet(R"({"domain_suffix":["mirror.test"]})");
    const std::string url = server.url(QStringLiteral("/direct/geo.srs")).toStdString();
    const QByteArray mirrored = QByteArray("/mirror/") + QByteArray::fromStdString(url);
    server.route(mirrored, HttpTestServer::Response::ok(QByteArray::fromStdString(set)));
    const std::string config = mixedConfig(port,
                                           R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},
            {"type":"http","tag":"detour","server":"127.0.0.1","server_port":)"
                                               + std::to_string(detour.port()) + R"(}])",
                                           R"({"rule_set":[{"tag":"geo","type":"remote","url":")" + url
                                               + R"(","download_detour":"detour"}],
            "rules":[{"rule_set":"geo","outbound":"block"}],"final":"direct"})");
    startWith(config, server.url(QStringLiteral("/mirror")).toStdString());
    ASSERT_EQ(server.count(mirrored), 1);
    EXPECT_EQ(server.requests.front().target, mirrored);
    // The detour upstream's count shows the download travelled through the "detour" outbound.
    EXPECT_EQ(detour.connects.load(), 1);
    EXPECT_EQ(via("a.mirror.test", 80), "block");
}

TEST_F(CoreServiceRules, AClashRuleProviderIsConvertedAsItLoads)
{
    HttpTestServer server;
    // In the domain behaviour, '+.ads.test' covers both ads.test and its subdomains, as the two
    // checks below show.
    server.route("/ads.yaml", HttpTestServer::Response::ok("payload:\n  - '+.ads.test'\n  - 'GEOIP,CN'\n"));
    // Classical text format: the "#" line is skipped and DOMAIN-SUFFIX gives a suffix match.
    server.route("/names.txt", HttpTestServer::Response::ok("# names\nDOMAIN-SUFFIX,classic.test\n"));
    const std::string config = mixedConfig(port, R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}])",
                                           R"({"rule_set":[
            {"tag":"ads","type":"remote","format":"clash","clash":{"behavior":"domain","format":"yaml"},"url":")"
                                               + server.url(QStringLiteral("/ads.yaml")).toStdString() + R"("},
            {"tag":"names","type":"remote","format":"clash","clash":{"behavior":"classical","format":"text"},"url":")"
                                               + server.url(QStringLiteral("/names.txt")).toStdString() + R"("}],
          "rules":[{"rule_set":["ads","names"],"outbound":"block"}],"final":"direct"})");
    startWith(config);
    EXPECT_EQ(via("x.ads.test", 80), "block");
    EXPECT_EQ(via("ads.test", 80), "block");
    EXPECT_EQ(via("a.classic.test", 80), "block");
    EXPECT_EQ(via("other.test", 80), "direct");
}

TEST_F(CoreServiceRules, AClashLanRuleSendsPrivateAddressesDirectAndPublicOnesToTheProxy)
{
    // The proxy never answers: only the route each connection takes is looked at.
    BlackHole upstream;
    const std::string profile = "proxies:\n  - {name: up, type: socks5, server: 127.0.0.1, port: "
        + std::to_string(upstream.port()) + "}\nrules:\n  - GEOIP,LAN,DIRECT\n  - MATCH,up\n";
    // core.convert turns the Clash profile into a configuration. Its inbounds are replaced by the
    // test's mixed inbound, and debug logging is turned on.
    json::value config = json::parse(
        std::string(control->call("core.convert", {{"content", profile}}).at("json").as_string()));
    config.as_object()["inbounds"] = json::parse(
        R"([{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)" + std::to_string(port) + "}]");
    config.as_object()["log"] = json::parse(R"({"level":"debug"})");
    startWith(json::toCompact(config));
    struct Case
    {
        const char *address;
        const char *outbound;
    };
    for (const Case &c : std::vector<Case>{{"10.1.2.3", "DIRECT"},
                                           {"172.16.5.4", "DIRECT"},
                                           {"192.168.1.20", "DIRECT"},
                                           {"127.0.0.1", "DIRECT"},
                                           {"fc00::1", "DIRECT"},
                                           {"fd12:3456::1", "DIRECT"},
                                           {"8.8.8.8", "up"},
                                           {"100.64.0.1", "up"},
                                           {"172.32.0.1", "up"},
                                           {"2001:4860:4860::8888", "up"}}) {
        // Labels any failure with the address that caused it.
        SCOPED_TRACE(c.address);
        EXPECT_EQ(routeOf(c.address, 80), c.outbound);
    }
}

TEST_F(CoreServiceRules, ModesAreTheOnesTheConfigurationUses)
{
    // "other" is a second direct outbound with its own tag, so Rule mode's final route can be told
    // apart from "direct".
    const std::string config = mixedConfig(
        port, R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"direct","tag":"other"}])",
        R"({"rules":[{"clash_mode":"Enhanced","outbound":"direct"},{"clash_mode":"Global","outbound":"block"}],
            "final":"other"})",
        R"(,"experimental":{"clash_api":{"default_mode":"Enhanced"}})");
    startWith(config);
    const json::value modes = control->call("core.queryMode");
    // The configuration's modes, then those of the app's three it does not use.
    EXPECT_EQ(json::toCompact(modes), R"({"modes":["Enhanced","Global","Rule","Direct"],"mode":"Enhanced"})");
    // The last mode update reported must also be the configured default.
    EXPECT_TRUE(waitUntil([&]() {
        const auto updates = control->of("event.modeUpdate");
        return !updates.empty() && updates.back().at("mode") == json::value("Enhanced");
    }));
    EXPECT_EQ(via("localhost", origin.port()), "direct");

    // "global" is accepted and reported back in the configuration's spelling, "Global".
    control->call("core.setMode", {{"mode", "global"}}); // any capitalisation of a known mode
    EXPECT_EQ(control->call("core.queryMode").at("mode"), json::value("Global"));
    EXPECT_EQ(via("localhost", origin.port()), "block");
    control->call("core.setMode", {{"mode", "Rule"}}); // the app's three are always there
    // No clash_mode rule names Rule, so the connection falls to final "other".
    EXPECT_EQ(via("localhost", origin.port()), "other");

    // An unknown mode fails with its name quoted and leaves the current mode, Rule, unchanged.
    const std::string error = control->failure("core.setMode", {{"mode", "Sideways"}});
    EXPECT_NE(error.find("unknown mode \"Sideways\""), std::string::npos) << error;
    EXPECT_EQ(control->call("core.queryMode").at("mode"), json::value("Rule"));
}

} // namespace
