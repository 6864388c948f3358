// A user's subscription end to end: a Clash YAML and a sing-box JSON subscription, shaped like the ones
// providers hand out, list Shadowsocks, VMess, VLESS and Trojan nodes served by real servers written by
// other people (Debian's ss-server, v2ray and trojan-gfw). The app downloads the subscription through
// the URL dialog of the Profiles screen, the core converts and runs it, the user turns the proxy on,
// picks each node on the Proxies screen and fetches a page through it, and runs the group's latency
// test. Each fetch must reach its origin through the server of the node picked; a node whose server is
// down fails alone; what a rule sends DIRECT reaches its origin without any proxy server seeing it.
//
// The origins listen on an address outside the private ranges, added to the loopback interface of the
// test's own network namespace, so that rules for private addresses cannot hide a wrong route.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <QHostAddress>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "e2efixture.h"
#include "integration/coreservice_layers.h"
#include "integration/proxyservers.h"

namespace e2e {
namespace {

using coreservice_test::ServerProcess;

constexpr const char *originAddress = "203.0.113.10";
constexpr const char *directAddress = "203.0.113.20";

// An IPv4 address on the loopback interface of this namespace, under its own alias label.
bool addLoopbackAddress(const char *label, const char *address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, label, IFNAMSIZ - 1);
    auto *in = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
    in->sin_family = AF_INET;
    bool ok = ::inet_pton(AF_INET, address, &in->sin_addr) == 1 && ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    in->sin_addr.s_addr = 0xFFFFFFFF;
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &request) == 0;
    ::close(fd);
    return ok;
}

// A server process whose output is kept whole: the servers log every destination they connect to.
struct LoggedServer
{
    std::unique_ptr<ServerProcess> process;
    QString log;

    [[nodiscard]] bool ready() const { return process && process->ready(); }
    const QString &output()
    {
        if (process)
            log += process->output();
        return log;
    }
    // Whether the server logged a connection to this origin.
    bool saw(const HttpTestServer &origin) { return output().contains(origin.url({}).mid(7)); }
};

// One node of the subscriptions: its name as the provider wrote it, the server behind it (none for
// the node whose server is down) and the origin the test fetches through it.
struct Node
{
    QString name;
    LoggedServer *server = nullptr;
    std::unique_ptr<HttpTestServer> origin;
};

class Subscriptions : public EndToEnd
{
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (!networkIsolated())
            GTEST_SKIP() << "the origins need an address of their own in a network namespace of the test";
        for (const char *program : {"ss-server", "v2ray", "trojan"}) {
            if (coreservice_test::findProgram(program).isEmpty())
                GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
        }
        ASSERT_TRUE(addLoopbackAddress("lo:rs0", originAddress)) << std::strerror(errno);
        ASSERT_TRUE(addLoopbackAddress("lo:rs1", directAddress)) << std::strerror(errno);

        certificatePath = certificateDir.filePath(QStringLiteral("cert.pem"));
        keyPath = certificateDir.filePath(QStringLiteral("key.pem"));
        for (const auto &[path, content] :
             {std::pair{certificatePath, certificate.certificatePem}, std::pair{keyPath, certificate.keyPem}}) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::fromStdString(content));
        }

        ssAes.process = coreservice_test::startSsServer("aes-256-gcm", ssPassword, {"-v"});
        ssChacha.process = coreservice_test::startSsServer("chacha20-ietf-poly1305", ssPassword, {"-v"});
        vmessPort = freePort();
        vmess.process = startV2ray(
            R"({"listen":"127.0.0.1","port":)" + std::to_string(vmessPort)
                + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + uuid
                + R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}}})",
            vmessPort);
        vlessPort = freePort();
        vless.process = startV2ray(
            R"({"listen":"127.0.0.1","port":)" + std::to_string(vlessPort)
                + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + uuid
                + R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls",)"
                + R"("tlsSettings":{"certificates":[{"certificateFile":")" + certificatePath.toStdString()
                + R"(","keyFile":")" + keyPath.toStdString() + R"("}]}}})",
            vlessPort);
        trojanPort = freePort();
        const std::string trojanConfig = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)"
            + std::to_string(trojanPort) + R"(,"remote_addr":"127.0.0.1","remote_port":)"
            + std::to_string(server.port()) + R"(,"password":[")" + trojanPassword
            + R"("],"log_level":1,"ssl":{"cert":")" + certificatePath.toStdString() + R"(","key":")"
            + keyPath.toStdString() + R"(","alpn":["http/1.1"]}})";
        trojan.process = std::make_unique<ServerProcess>(
            coreservice_test::findProgram("trojan"), QStringList{"-c", "{dir}/config.json"}, trojanPort,
            QProcessEnvironment::systemEnvironment(),
            ServerProcess::Files{{"config.json", QByteArray::fromStdString(trojanConfig)}});
        for (LoggedServer *s : {&ssAes, &ssChacha, &vmess, &vless, &trojan})
            ASSERT_TRUE(s->ready()) << qPrintable(s->output());
        downPort = freePort();

        const QHostAddress origin{QString::fromLatin1(originAddress)};
        probe = std::make_unique<HttpTestServer>(origin);
        probe->route("/generate_204", HttpTestServer::Response::withStatus(204));
        directOrigin = std::make_unique<HttpTestServer>(QHostAddress(QString::fromLatin1(directAddress)));
        directOrigin->route("/direct", HttpTestServer::Response::ok("by rule"));
        server.route("/direct", HttpTestServer::Response::ok("by name"));
        const std::pair<const char *, LoggedServer *> named[] = {
            {"🇭🇰 SS aes-256-gcm", &ssAes}, {"🇯🇵 SS chacha20", &ssChacha}, {"🇺🇸 VMess ws", &vmess},
            {"🇸🇬 VLESS tls", &vless},      {"🇬🇧 Trojan", &trojan},        {"🇩🇪 SS offline", nullptr}};
        for (const auto &[name, logged] : named) {
            Node node;
            node.name = QString::fromUtf8(name);
            node.server = logged;
            node.origin = std::make_unique<HttpTestServer>(origin);
            node.origin->route("/hello", HttpTestServer::Response::ok(QByteArray(64 * 1024, 'h')));
            nodes.push_back(std::move(node));
        }
    }

    // v2ray 4.34 with one inbound, logging every connection it opens (its access log goes to the output).
    static std::unique_ptr<ServerProcess> startV2ray(const std::string &inbound, std::uint16_t port)
    {
        const std::string config = R"({"log":{"loglevel":"info"},"inbounds":[)" + inbound
            + R"(],"outbounds":[{"protocol":"freedom"}]})";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QDir::tempPath());
        return std::make_unique<ServerProcess>(
            coreservice_test::findProgram("v2ray"), QStringList{"-config", "{dir}/config.json"}, port, env,
            ServerProcess::Files{{"config.json", QByteArray::fromStdString(config)}});
    }

    // The subscription as a Clash provider serves it: the usual keys, flag names, a select group with
    // the automatic group, every node and DIRECT, an url-test group, and rules of the common kinds.
    QByteArray clashSubscription() const
    {
        QString yaml = QStringLiteral(R"(port: 7890
socks-port: 7891
allow-lan: false
mode: rule
log-level: info
external-controller: 127.0.0.1:9090
dns:
  enable: true
  nameserver:
    - 223.5.5.5
    - https://dns.alidns.com/dns-query
proxies:
  - {name: "🇭🇰 SS aes-256-gcm", type: ss, server: 127.0.0.1, port: %1, cipher: aes-256-gcm, password: "%7", udp: true}
  - name: "🇯🇵 SS chacha20"
    type: ss
    server: 127.0.0.1
    port: %2
    cipher: chacha20-ietf-poly1305
    password: "%7"
  - name: "🇺🇸 VMess ws"
    type: vmess
    server: 127.0.0.1
    port: %3
    uuid: %8
    alterId: 0
    cipher: auto
    udp: true
    network: ws
    ws-opts:
      path: /vm
      headers:
        Host: localhost
  - name: "🇸🇬 VLESS tls"
    type: vless
    server: 127.0.0.1
    port: %4
    uuid: %8
    network: tcp
    tls: true
    servername: localhost
    client-fingerprint: chrome
    skip-cert-verify: true
  - name: "🇬🇧 Trojan"
    type: trojan
    server: 127.0.0.1
    port: %5
    password: "%9"
    sni: localhost
    skip-cert-verify: true
    udp: true
  - {name: "🇩🇪 SS offline", type: ss, server: 127.0.0.1, port: %6, cipher: aes-256-gcm, password: "%7"}
proxy-groups:
  - name: "🚀 Proxy"
    type: select
    proxies:
      - "♻️ Auto"
      - "🇭🇰 SS aes-256-gcm"
      - "🇯🇵 SS chacha20"
      - "🇺🇸 VMess ws"
      - "🇸🇬 VLESS tls"
      - "🇬🇧 Trojan"
      - "🇩🇪 SS offline"
      - DIRECT
  - name: "♻️ Auto"
    type: url-test
    url: %10
    interval: 300
    tolerance: 50
    proxies:
      - "🇭🇰 SS aes-256-gcm"
      - "🇯🇵 SS chacha20"
      - "🇺🇸 VMess ws"
      - "🇸🇬 VLESS tls"
      - "🇬🇧 Trojan"
      - "🇩🇪 SS offline"
rules:
  - DOMAIN-SUFFIX,ads.example.com,REJECT
  - DOMAIN-SUFFIX,localhost,DIRECT
  - DOMAIN-KEYWORD,tracker,REJECT
  - IP-CIDR,%11/32,DIRECT,no-resolve
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - GEOIP,LAN,DIRECT
  - MATCH,🚀 Proxy
)");
        return yaml.arg(ssAes.process->port())
            .arg(ssChacha.process->port())
            .arg(vmessPort)
            .arg(vlessPort)
            .arg(trojanPort)
            .arg(downPort)
            .arg(QString::fromStdString(ssPassword), QString::fromStdString(uuid),
                 QString::fromStdString(trojanPassword), probe->url(QStringLiteral("/generate_204")),
                 QString::fromLatin1(directAddress))
            .toUtf8();
    }

    // The same nodes as a sing-box provider serves them: local inbounds the app replaces, the nodes, a
    // selector and an urltest, a dns section, and route rules with a final group.
    QByteArray singboxSubscription() const
    {
        const QString pem = QString::fromUtf8(
                                QJsonDocument(QJsonArray{QString::fromStdString(certificate.certificatePem)})
                                    .toJson(QJsonDocument::Compact))
                                .mid(1)
                                .chopped(1);
        QString text = QStringLiteral(R"({
  "log": {"level": "warn", "timestamp": true},
  "dns": {
    "servers": [
      {"tag": "remote", "address": "tls://8.8.8.8", "detour": "🚀 Proxy"},
      {"tag": "local", "address": "223.5.5.5", "detour": "direct"}
    ],
    "rules": [{"outbound": "any", "server": "local"}],
    "final": "remote",
    "strategy": "ipv4_only"
  },
  "inbounds": [
    {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080, "sniff": true}
  ],
  "outbounds": [
    {"type": "selector", "tag": "🚀 Proxy", "outbounds": ["♻️ Auto", "🇭🇰 SS aes-256-gcm", "🇯🇵 SS chacha20",
      "🇺🇸 VMess ws", "🇸🇬 VLESS tls", "🇬🇧 Trojan", "🇩🇪 SS offline", "direct"], "default": "♻️ Auto"},
    {"type": "urltest", "tag": "♻️ Auto", "outbounds": ["🇭🇰 SS aes-256-gcm", "🇯🇵 SS chacha20", "🇺🇸 VMess ws",
      "🇸🇬 VLESS tls", "🇬🇧 Trojan", "🇩🇪 SS offline"], "url": "%10", "interval": "5m", "tolerance": 50},
    {"type": "shadowsocks", "tag": "🇭🇰 SS aes-256-gcm", "server": "127.0.0.1", "server_port": %1,
      "method": "aes-256-gcm", "password": "%7"},
    {"type": "shadowsocks", "tag": "🇯🇵 SS chacha20", "server": "127.0.0.1", "server_port": %2,
      "method": "chacha20-ietf-poly1305", "password": "%7"},
    {"type": "vmess", "tag": "🇺🇸 VMess ws", "server": "127.0.0.1", "server_port": %3, "uuid": "%8",
      "security": "auto", "alter_id": 0,
      "transport": {"type": "ws", "path": "/vm", "headers": {"Host": "localhost"}}},
    {"type": "vless", "tag": "🇸🇬 VLESS tls", "server": "127.0.0.1", "server_port": %4, "uuid": "%8",
      "tls": {"enabled": true, "server_name": "localhost", "insecure": true,
        "utls": {"enabled": true, "fingerprint": "chrome"}}},
    {"type": "trojan", "tag": "🇬🇧 Trojan", "server": "127.0.0.1", "server_port": %5, "password": "%9",
      "tls": {"enabled": true, "server_name": "localhost", "certificate": %12}},
    {"type": "shadowsocks", "tag": "🇩🇪 SS offline", "server": "127.0.0.1", "server_port": %6,
      "method": "aes-256-gcm", "password": "%7"},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"},
    {"type": "dns", "tag": "dns-out"}
  ],
  "route": {
    "rules": [
      {"protocol": "dns", "outbound": "dns-out"},
      {"domain_suffix": ["ads.example.com"], "outbound": "block"},
      {"domain_suffix": ["localhost"], "outbound": "direct"},
      {"ip_cidr": ["%11/32", "192.168.0.0/16"], "outbound": "direct"},
      {"ip_is_private": true, "outbound": "direct"}
    ],
    "final": "🚀 Proxy",
    "auto_detect_interface": true
  },
  "experimental": {"cache_file": {"enabled": true}}
})");
        return text.arg(ssAes.process->port())
            .arg(ssChacha.process->port())
            .arg(vmessPort)
            .arg(vlessPort)
            .arg(trojanPort)
            .arg(downPort)
            .arg(QString::fromStdString(ssPassword), QString::fromStdString(uuid),
                 QString::fromStdString(trojanPassword), probe->url(QStringLiteral("/generate_204")),
                 QString::fromLatin1(directAddress), pem)
            .toUtf8();
    }

    // The groups the core reports, by tag.
    QHash<QString, QJsonObject> coreGroups()
    {
        QHash<QString, QJsonObject> groups;
        for (const QJsonValue &g : CoreLine(corePath()).call(QStringLiteral("core.queryProxies")).toArray())
            groups.insert(g.toObject().value(QStringLiteral("tag")).toString(), g.toObject());
        return groups;
    }

    // Imports the subscription at this URL through the Profiles screen, turns the system proxy on and
    // opens the select group on the Proxies screen.
    void importAndTurnOn(const QString &url)
    {
        writeCoreSettings();
        norvane::AppStoredConfig c;
        c.delayTestUrl = probe->url(QStringLiteral("/generate_204"));
        c.autoCheckUpdate = false;
        c.tunIf = false;
        home.write(QStringLiteral("settings.json"), QByteArray::fromStdString(norvane::json::toPretty(c.toJson())));

        ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
        ASSERT_TRUE(app->click(QStringLiteral("nav2"))) << qPrintable(app->lastError());
        ASSERT_TRUE(app->waitFor(QStringLiteral("profilesEmpty")));
        ASSERT_TRUE(enterUrl(url)) << qPrintable(app->lastError());
        ASSERT_TRUE(app->click(QStringLiteral("okButton"), QStringLiteral("addUrlDialog")));
        ASSERT_TRUE(app->waitGone(QStringLiteral("addUrlDialog"), {}, 60s))
            << "error: " << qPrintable(app->text(QStringLiteral("errorMessage")));
        ASSERT_TRUE(app->waitForValue(QStringLiteral("profileCard0"), QStringLiteral("selected"), true))
            << qPrintable(app->lastError());
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto groups = coreGroups();
                return CoreLine(corePath()).state() == QLatin1String("running") && groups.contains(selectGroup)
                    && groups.contains(autoGroup);
            },
            60s))
            << "the core does not run the imported subscription";

        ASSERT_TRUE(app->click(QStringLiteral("nav0")));
        ASSERT_TRUE(waitForReadyHome()) << qPrintable(app->text(QStringLiteral("toggleLabel")));
        ASSERT_TRUE(app->click(QStringLiteral("toggleFab")));
        ASSERT_TRUE(app->waitForText(
            QStringLiteral("toggleLabel"), [](const QString &t) { return t.contains(QLatin1Char(':')); }, nullptr, {},
            60s))
            << qPrintable(app->text(QStringLiteral("toggleLabel")));
        // The proxy is on once the mixed port answers.
        ASSERT_TRUE(waitUntil(
            [&] {
                QTcpSocket probeSocket;
                probeSocket.connectToHost(QStringLiteral("127.0.0.1"), mixedPort);
                return probeSocket.waitForConnected(1000);
            },
            30s));

        ASSERT_TRUE(app->click(QStringLiteral("nav1")));
        ASSERT_TRUE(app->waitFor(QStringLiteral("memberTitle")));
        int tab = -1;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (int i = 0; app->visible(QStringLiteral("tab%1").arg(i)); ++i) {
                    if (app->text(QStringLiteral("tab%1").arg(i)).contains(selectGroup))
                        tab = i;
                }
                return tab >= 0;
            },
            15s));
        ASSERT_TRUE(app->click(QStringLiteral("tab%1").arg(tab)));
        ASSERT_TRUE(waitUntil([&] { return memberIndex(nodes.back().name) >= 0; }, 15s))
            << qPrintable(app->texts(QStringLiteral("memberTitle")).join(QLatin1Char(',')));
    }

    // The position of a member's tile in the open tab, or -1.
    int memberIndex(const QString &name)
    {
        const QStringList titles = app->texts(QStringLiteral("memberTitle"));
        for (int i = 0; i < titles.size(); ++i) {
            if (titles.at(i).contains(name))
                return i;
        }
        return -1;
    }

    // Picks the member on the screen and waits until the core has it selected.
    bool pick(const QString &name)
    {
        const int index = memberIndex(name);
        if (index < 0 || !app->click(QStringLiteral("memberTitle"), {}, index))
            return failStep("no tile for " + name.toStdString());
        if (!waitUntil(
                [&] { return coreGroups().value(selectGroup).value(QStringLiteral("selected")).toString() == name; },
                15s))
            return failStep("the core did not select " + name.toStdString());
        return true;
    }

    // Every working node carries a page to its origin through its own server; the offline node fails
    // and the next node works again; the group's latency test gives each working node a figure and the
    // offline node the "......" of a failed test; the automatic group never settles on the offline
    // node; and what the rules send DIRECT reaches its origin past every proxy server.
    void checkNodesDelaysAndRules()
    {
        QList<LoggedServer *> servers;
        for (const Node &n : nodes) {
            if (n.server)
                servers.append(n.server);
        }
        for (const Node &n : nodes) {
            SCOPED_TRACE(n.name.toStdString());
            ASSERT_TRUE(pick(n.name));
            const HttpResult result = getThroughProxy(mixedPort, n.origin->url(QStringLiteral("/hello")),
                                                      n.server ? 15s : 30s);
            if (!n.server) {
                EXPECT_NE(result.status, 200);
                EXPECT_EQ(n.origin->count("/hello"), 0);
                continue;
            }
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.body.size(), 64 * 1024);
            EXPECT_EQ(n.origin->count("/hello"), 1);
            // The node's own server opened the connection to the origin; no other server did.
            EXPECT_TRUE(waitUntil([&] { return n.server->saw(*n.origin); }, 10s)) << qPrintable(n.server->output());
            for (LoggedServer *other : servers) {
                if (other != n.server)
                    EXPECT_FALSE(other->saw(*n.origin)) << qPrintable(other->output());
            }
        }
        // A failed node costs nothing: the first node carries traffic again.
        ASSERT_TRUE(pick(nodes.front().name));
        EXPECT_EQ(getThroughProxy(mixedPort, nodes.front().origin->url(QStringLiteral("/hello"))).status, 200);

        // The group's latency test, as the Speed Test button runs it.
        ASSERT_TRUE(app->waitForValue(QStringLiteral("speedTestButton"), QStringLiteral("enabled"), true));
        // Every working node's probe reaches the test URL through its server, so the figures shown
        // afterwards are this test's and not those of the automatic group's own round at start.
        const int probesBefore = probe->count("/generate_204");
        ASSERT_TRUE(app->click(QStringLiteral("speedTestButton")));
        QStringList titles;
        QStringList delays;
        EXPECT_TRUE(waitUntil(
            [&] {
                if (probe->count("/generate_204") - probesBefore < 5
                    || !app->get(QStringLiteral("speedTestButton"), QStringLiteral("enabled")).toBool())
                    return false;
                titles = app->texts(QStringLiteral("memberTitle"));
                delays = app->texts(QStringLiteral("delayText"));
                if (titles.size() != delays.size())
                    return false;
                for (const Node &n : nodes) {
                    const int i = memberIndex(n.name);
                    if (i < 0 || delays.at(i).endsWith(QStringLiteral("ms")) != bool(n.server))
                        return false;
                }
                return true;
            },
            60s))
            << qPrintable(titles.join(QLatin1Char(','))) << " / " << qPrintable(delays.join(QLatin1Char(',')));
        const int offline = memberIndex(nodes.back().name);
        ASSERT_GE(offline, 0);
        EXPECT_EQ(app->text(QStringLiteral("delayText"), {}, offline), QStringLiteral("......"));

        // The automatic group uses a node that works.
        QString chosen;
        EXPECT_TRUE(waitUntil(
            [&] {
                chosen = coreGroups().value(autoGroup).value(QStringLiteral("selected")).toString();
                return !chosen.isEmpty() && chosen != nodes.back().name;
            },
            30s))
            << qPrintable(chosen);

        // Rules: a name under a DIRECT suffix and an address in a DIRECT block go straight to their origins.
        const struct
        {
            const char *what;
            HttpTestServer *origin;
            QString url;
            QByteArray body;
        } direct[] = {
            {"DOMAIN-SUFFIX", &server, QStringLiteral("http://localhost:%1/direct").arg(server.port()), "by name"},
            {"IP-CIDR", directOrigin.get(), directOrigin->url(QStringLiteral("/direct")), "by rule"},
        };
        for (const auto &d : direct) {
            SCOPED_TRACE(d.what);
            const int before = d.origin->count("/direct");
            const HttpResult result = getThroughProxy(mixedPort, d.url);
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.body, d.body);
            EXPECT_EQ(d.origin->count("/direct"), before + 1);
            const QString target = QStringLiteral(":%1").arg(d.origin->port());
            for (LoggedServer *s : servers)
                EXPECT_FALSE(
                    s->output().contains(QLatin1String(d.origin == &server ? "localhost" : directAddress) + target))
                    << qPrintable(s->log);
        }
    }

    layers_test::TestCertificate certificate = layers_test::TestCertificate::localhost();
    QTemporaryDir certificateDir;
    QString certificatePath;
    QString keyPath;
    const std::string ssPassword = "kT9-subscriber-secret";
    const std::string trojanPassword = "trojan-subscriber-secret";
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    LoggedServer ssAes, ssChacha, vmess, vless, trojan;
    std::uint16_t vmessPort = 0, vlessPort = 0, trojanPort = 0, downPort = 0;
    std::unique_ptr<HttpTestServer> probe;
    std::unique_ptr<HttpTestServer> directOrigin;
    std::vector<Node> nodes;
    const QString selectGroup = QString::fromUtf8("🚀 Proxy");
    const QString autoGroup = QString::fromUtf8("♻️ Auto");
};

TEST_F(Subscriptions, AClashSubscriptionCarriesTrafficThroughEachNodeItLists)
{
    server.route("/clash",
                 HttpTestServer::Response::ok(clashSubscription(),
                                              {{"content-type", "text/yaml; charset=utf-8"},
                                               {"subscription-userinfo", "upload=0; download=0; total=0"}}));
    importAndTurnOn(server.url(QStringLiteral("/clash")));
    if (HasFatalFailure())
        return;
    checkNodesDelaysAndRules();
}

TEST_F(Subscriptions, ASingboxSubscriptionCarriesTrafficThroughEachNodeItLists)
{
    server.route(
        "/singbox",
        HttpTestServer::Response::ok(singboxSubscription(), {{"content-type", "application/json; charset=utf-8"}}));
    importAndTurnOn(server.url(QStringLiteral("/singbox")));
    if (HasFatalFailure())
        return;
    checkNodesDelaysAndRules();
}

} // namespace
} // namespace e2e
