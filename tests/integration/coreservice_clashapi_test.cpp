// The Clash-compatible REST controller of norvane-core, driven by curl as a dashboard's scripts would:
// every endpoint, the secret, CORS preflight, the address check, and a controller that follows a
// reload of its configuration.

#include <QProcess>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

// Answer holds the status code and body of one curl run; json() parses the body again on every
// call, so calling it on a body that is not JSON throws from boost::json::parse.
struct Answer
{
    int status = 0;
    std::string body;
    [[nodiscard]] json::value json() const { return boost::json::parse(body); }
};

// One request through curl; headers as "Name: value".
Answer curl(const std::string &method, const std::string &url, const std::string &body = {},
            const std::vector<std::string> &headers = {})
{
    // -w prints a newline and the status code after the body, so the two can be split apart at the
    // last newline; curl's own 30 s limit is half the 60 s wait below, so curl normally gives up
    // first.
    QStringList args{QStringLiteral("-s"),
                     QStringLiteral("-X"),
                     QString::fromStdString(method),
                     QStringLiteral("-w"),
                     QStringLiteral("\n%{http_code}"),
                     QStringLiteral("--max-time"),
                     QStringLiteral("30")};
    for (const std::string &h : headers)
        args << QStringLiteral("-H") << QString::fromStdString(h);
    // An empty body sends no data at all; --data-binary passes a non-empty one unchanged, newlines
    // included.
    if (!body.empty())
        args << QStringLiteral("--data-binary") << QString::fromStdString(body);
    args << QString::fromStdString(url);
    QProcess process;
    process.start(QStringLiteral("curl"), args);
    process.waitForFinished(60000);
    const std::string out = process.readAllStandardOutput().toStdString();
    // rfind takes the newline added by -w, so a body with newlines stays whole: "{}\n204" gives
    // status 204 and body "{}". If curl printed nothing, npos + 1 wraps to 0, so the status
    // becomes 0 and the body is empty.
    const auto newline = out.rfind('\n');
    Answer a;
    a.status = std::atoi(out.substr(newline + 1).c_str());
    a.body = out.substr(0, newline);
    return a;
}

// Each test gets its own core process and control connection, and two ports: port for the mixed
// inbound and apiPort for the controller. Tests must call control->start(config(...)) before the
// controller answers.
class CoreServiceClashApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        // control is optional so that it is built only after core.start() has succeeded, using the
        // socket path of that process.
        control.emplace(core.socketPath());
        port = freePort();
        apiPort = freePort();
    }
    std::string config(const std::string &controller, const std::string &secret = {}) const
    {
        std::string api = R"(,"experimental":{"clash_api":{"external_controller":")" + controller + "\"";
        if (!secret.empty())
            api += R"(,"secret":")" + secret + "\"";
        api += "}}";
        return mixedConfig(port,
                           R"([{"type":"selector","tag":"proxy","outbounds":["a","b"]},{"type":"direct","tag":"a"},)"
                           R"({"type":"direct","tag":"b"},{"type":"block","tag":"no"}])",
                           R"({"final":"proxy"})", api);
    }
    // Only apiPort is reached through base(); the moved-port check builds its own URL.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(apiPort); }

    HttpOrigin origin;
    CoreProcess core;
    std::optional<Control> control;
    std::uint16_t port = 0;
    std::uint16_t apiPort = 0;
};

TEST_F(CoreServiceClashApi, EveryEndpointAnswersInTheShapesDashboardsRead)
{
    control->start(config("127.0.0.1:" + std::to_string(apiPort)));

    EXPECT_EQ(curl("GET", base() + "/version").json().at("meta"), json::value(true));

    const json::value proxies = curl("GET", base() + "/proxies").json().at("proxies");
    EXPECT_EQ(proxies.at("proxy").at("type"), json::value("Selector"));
    // Before any PUT the selector's current member is its first one, "a".
    EXPECT_EQ(proxies.at("proxy").at("now"), json::value("a"));
    EXPECT_EQ(proxies.at("proxy").at("all"), json::value(json::array{"a", "b"}));
    EXPECT_EQ(proxies.at("no").at("type"), json::value("Reject"));
    // GLOBAL is not in the configuration, yet the controller lists it as a Selector.
    EXPECT_EQ(proxies.at("GLOBAL").at("type"), json::value("Selector"));
    EXPECT_EQ(curl("GET", base() + "/proxies/a").json().at("type"), json::value("Direct"));
    EXPECT_EQ(curl("GET", base() + "/proxies/nobody").status, 404);

    // Selecting, as the Proxies page of a dashboard does; the control socket sees the same.
    EXPECT_EQ(curl("PUT", base() + "/proxies/proxy", R"({"name":"b"})").status, 204);
    // Index 0 of queryProxies is taken to be the "proxy" selector, the only group in this
    // configuration.
    EXPECT_EQ(control->call("core.queryProxies").as_array()[0].at("selected"), json::value("b"));
    EXPECT_EQ(curl("PUT", base() + "/proxies/proxy", R"({"name":"nobody"})").status, 400);
    // "a" is a Direct outbound rather than a selector, so selecting through it is refused with
    // 400.
    EXPECT_EQ(curl("PUT", base() + "/proxies/a", R"({"name":"b"})").status, 400);
    EXPECT_EQ(curl("PUT", base() + "/proxies/proxy", "not json").status, 400);

    // Delay tests with the URL and timeout of the query.
    const std::string probe = "http://127.0.0.1:" + std::to_string(origin.port()) + "/generate_204";
    // The probe goes through "a" to the local origin, so it succeeds and reports a positive delay.
    const Answer delay = curl("GET", base() + "/proxies/a/delay?timeout=5000&url=" + probe);
    EXPECT_EQ(delay.status, 200) << delay.body;
    EXPECT_GT(delay.json().at("delay").as_int64(), 0);
    // Through the block outbound "no" the probe cannot succeed, and the controller answers 504.
    EXPECT_EQ(curl("GET", base() + "/proxies/no/delay?timeout=2000&url=" + probe).status, 504);
    const Answer group = curl("GET", base() + "/group/proxy/delay?timeout=5000&url=" + probe);
    EXPECT_EQ(group.status, 200) << group.body;
    // The group result is keyed by member tag; only "a" is required to appear.
    EXPECT_TRUE(group.json().as_object().contains("a")) << group.body;
    // "a" is not a group, so the group delay endpoint answers 404.
    EXPECT_EQ(curl("GET", base() + "/group/a/delay").status, 404);

    // Modes: matched without regard to case; an unknown one changes nothing.
    const json::value configs = curl("GET", base() + "/configs").json();
    EXPECT_EQ(configs.at("mixed-port").as_int64(), port);
    EXPECT_EQ(configs.at("mode"), json::value("Rule"));
    EXPECT_EQ(configs.at("log-level"), json::value("debug"));
    // Lowercase "global" is accepted, and the control socket reports it as "Global".
    EXPECT_EQ(curl("PATCH", base() + "/configs", R"({"mode":"global"})").status, 204);
    EXPECT_EQ(control->call("core.queryMode").at("mode"), json::value("Global"));
    // An unknown mode still gets 204, but the read-back below shows the mode is unchanged.
    EXPECT_EQ(curl("PATCH", base() + "/configs", R"({"mode":"sideways"})").status, 204);
    EXPECT_EQ(curl("GET", base() + "/configs").json().at("mode"), json::value("Global"));

    // Connections: a CONNECT tunnel held open is listed, then closed by its id.
    Fd tunnel(connectLoopback(port));
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    sendAll(tunnel.get(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string rest;
    ASSERT_NE(recvHead(tunnel.get(), rest).find(" 200 "), std::string::npos);
    json::value listed;
    // The list is polled because the connection may be registered after the 200 reply reaches the
    // client.
    ASSERT_TRUE(waitUntil([&]() {
        listed = curl("GET", base() + "/connections").json();
        return listed.at("connections").as_array().size() == 1;
    }));
    const json::value &c = listed.at("connections").as_array()[0];
    EXPECT_EQ(c.at("metadata").at("destinationIP"), json::value("127.0.0.1"));
    EXPECT_EQ(c.at("metadata").at("destinationPort"), json::value(std::to_string(origin.port())));
    // The route is proxy -> b, since "b" was selected above; chains list the node before the
    // group.
    EXPECT_EQ(c.at("chains"), json::value(json::array{"b", "proxy"})); // node first
    EXPECT_TRUE(listed.as_object().contains("downloadTotal"));
    EXPECT_EQ(curl("DELETE", base() + "/connections/" + std::string(c.at("id").as_string())).status, 204);
    ASSERT_TRUE(
        waitUntil([&]() { return curl("GET", base() + "/connections").json().at("connections").as_array().empty(); }));
    // With no connections left, closing all of them still answers 204.
    EXPECT_EQ(curl("DELETE", base() + "/connections").status, 204);
    EXPECT_EQ(curl("GET", base() + "/nothing/here").status, 404);
}

TEST_F(CoreServiceClashApi, TheSecretIsRequiredAndPreflightsPassWithoutIt)
{
    control->start(config("127.0.0.1:" + std::to_string(apiPort), "s3cret"));
    struct Case
    {
        std::vector<std::string> headers;
        int status;
    };
    // Missing header, wrong token, a prefix of the token, the token with an extra character, and
    // the token without "Bearer": only the exact "Bearer s3cret" gets 200, so a prefix match is
    // not enough.
    for (const Case &c : std::vector<Case>{{{}, 401},
                                           {{"Authorization: Bearer wrong"}, 401},
                                           {{"Authorization: Bearer s3cre"}, 401},
                                           {{"Authorization: Bearer s3cret!"}, 401},
                                           {{"Authorization: s3cret"}, 401},
                                           {{"Authorization: Bearer s3cret"}, 200}}) {
        const Answer a = curl("GET", base() + "/version", {}, c.headers);
        EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "none" : c.headers[0]);
    }
    // A browser asks first, without the secret, whether a page from elsewhere may send it.
    QProcess process;
    // -i keeps the response head so the status line and CORS headers can be checked; no
    // Authorization header is sent.
    process.start(QStringLiteral("curl"),
                  {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("-X"), QStringLiteral("OPTIONS"),
                   QStringLiteral("-H"), QStringLiteral("Origin: http://dashboard.example"), QStringLiteral("-H"),
                   QStringLiteral("Access-Control-Request-Method: PUT"),
                   QString::fromStdString(base() + "/proxies/proxy")});
    process.waitForFinished(60000);
    // The head is lowercased so that the header checks ignore case.
    const QString head = QString::fromUtf8(process.readAllStandardOutput()).toLower();
    EXPECT_TRUE(head.startsWith(QStringLiteral("http/1.1 204"))) << head.toStdString();
    EXPECT_TRUE(head.contains(QStringLiteral("access-control-allow-origin: *")));
    EXPECT_TRUE(head.contains(QStringLiteral("access-control-allow-headers: authorization, content-type")));

    // A reload that changes the secret keeps the listener and applies the new one.
    control->start(config("127.0.0.1:" + std::to_string(apiPort), "other"));
    // The same apiPort now refuses the old secret, so the reload has applied the new one.
    EXPECT_EQ(curl("GET", base() + "/version", {}, {"Authorization: Bearer s3cret"}).status, 401);
    EXPECT_EQ(curl("GET", base() + "/version", {}, {"Authorization: Bearer other"}).status, 200);
}

TEST_F(CoreServiceClashApi, AnAddressOthersCanReachNeedsASecretAndTheControllerFollowsItsConfiguration)
{
    // IPv4 any, an empty host and IPv6 any are all rejected without a secret, and the error names
    // the secret field.
    for (const std::string &open : {std::string("0.0.0.0:9090"), std::string(":9090"), std::string("[::]:9090")}) {
        const json::value checked = control->call("core.checkConfig", {{"content", config(open)}});
        EXPECT_NE(std::string(checked.at("error").as_string()).find("experimental.clash_api.secret"), std::string::npos)
            << open;
    }
    // A host name that is not an address is rejected, with the error naming external_controller.
    EXPECT_NE(
        std::string(control->call("core.checkConfig", {{"content", config("somewhere:80")}}).at("error").as_string())
            .find("external_controller"),
        std::string::npos);
    // With a secret the wildcard address passes; an empty object means no error.
    EXPECT_EQ(control->call("core.checkConfig", {{"content", config("0.0.0.0:9090", "x")}}),
              json::value(json::object{}));

    // It listens while the configuration runs, moves with it, and closes with it.
    control->start(config("127.0.0.1:" + std::to_string(apiPort)));
    EXPECT_EQ(curl("GET", base() + "/version").status, 200);
    const std::uint16_t moved = freePort();
    // After the restart on the new port, the old port must refuse connections; a negative
    // descriptor from connectLoopback means the connection failed.
    control->start(config("127.0.0.1:" + std::to_string(moved)));
    EXPECT_EQ(curl("GET", "http://127.0.0.1:" + std::to_string(moved) + "/version").status, 200);
    EXPECT_LT(Fd(connectLoopback(apiPort)).get(), 0);
    // Stopping the configuration closes the controller as well.
    control->call("core.stop");
    EXPECT_LT(Fd(connectLoopback(moved)).get(), 0);

    // A request larger than the controller takes is refused.
    control->start(config("127.0.0.1:" + std::to_string(apiPort)));
    // The body is 100 KiB of spaces, so only its size decides the 413.
    EXPECT_EQ(curl("PATCH", base() + "/configs", std::string(100 * 1024, ' ')).status, 413);
}

TEST_F(CoreServiceClashApi, WithoutASecretOnlyThisMachineAndItsOwnPagesAreServed)
{
    // A page elsewhere can make a browser send requests to 127.0.0.1, or to a name of its own that it
    // makes resolve there (the browser then sends that name as the Host). Without a secret neither
    // may drive the controller; with one, the secret decides and dashboards from anywhere work.
    struct Case
    {
        std::string secret;
        std::string method;
        std::vector<std::string> headers;
        int status;
        std::string allowOrigin; // the Access-Control-Allow-Origin answered, "" for none
    };
    const std::string apiHost = "127.0.0.1:" + std::to_string(apiPort);
    // Cases are grouped by secret, so the configuration is restarted only when the secret changes
    // between neighbouring cases.
    const std::vector<Case> cases{
        {"", "GET", {}, 200, ""},
        {"", "GET", {"Host: localhost:" + std::to_string(apiPort)}, 200, ""},
        {"", "GET", {"Host: [::1]:" + std::to_string(apiPort)}, 200, ""},
        {"", "GET", {"Host: LOCALHOST."}, 200, ""},
        {"", "GET", {"Host: rebound.example:" + std::to_string(apiPort)}, 403, ""},
        {"", "GET", {"Host: 127.0.0.1.rebound.example"}, 403, ""},
        {"",
         "GET",
         {"Origin: http://127.0.0.1:" + std::to_string(apiPort)},
         200,
         "http://127.0.0.1:" + std::to_string(apiPort)},
        {"", "GET", {"Origin: http://localhost:3000"}, 200, "http://localhost:3000"},
        {"", "PUT", {"Origin: https://dashboard.example"}, 403, ""},
        {"", "GET", {"Origin: null"}, 403, ""},
        {"", "OPTIONS", {"Origin: https://dashboard.example", "Access-Control-Request-Method: PUT"}, 403, ""},
        {"",
         "OPTIONS",
         {"Origin: http://localhost:3000", "Access-Control-Request-Method: PUT"},
         204,
         "http://localhost:3000"},
        {"s3cret", "GET", {"Authorization: Bearer s3cret", "Host: rebound.example"}, 200, "*"},
        {"s3cret", "GET", {"Authorization: Bearer s3cret", "Origin: https://dashboard.example"}, 200, "*"},
        {"s3cret", "OPTIONS", {"Origin: https://dashboard.example", "Access-Control-Request-Method: PUT"}, 204, "*"},
    };
    // "none" equals no case's secret, so the first case always starts a configuration.
    std::string running = "none";
    for (const Case &c : cases) {
        if (c.secret != running) {
            control->start(config(apiHost, c.secret));
            running = c.secret;
        }
        QStringList args{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("-X"),
                         QString::fromStdString(c.method)};
        for (const std::string &h : c.headers)
            args << QStringLiteral("-H") << QString::fromStdString(h);
        // PUT selects: a refused one must not have selected anything.
        if (c.method == "PUT")
            args << QStringLiteral("--data-binary") << QStringLiteral(R"({"name":"b"})");
        // PUT cases target the selector; all the others read /version.
        args << QString::fromStdString(base() + (c.method == "PUT" ? "/proxies/proxy" : "/version"));
        QProcess process;
        process.start(QStringLiteral("curl"), args);
        process.waitForFinished(60000);
        const std::string out = process.readAllStandardOutput().toStdString();
        const std::string label = c.method + " " + (c.headers.empty() ? std::string() : c.headers[0]);
        // Twelve bytes cover "HTTP/1.1 NNN", so offsets 9 to 11 hold the code: "HTTP/1.1 403
        // Forbidden" gives "403".
        ASSERT_GE(out.size(), 12u) << label;
        EXPECT_EQ(std::atoi(out.substr(9, 3).c_str()), c.status) << label << "\n" << out;
        std::string allowOrigin;
        const std::string lower = QString::fromStdString(out).toLower().toStdString();
        // The header is found in the lowercased copy, but its value is cut from out at the same
        // offset to keep its case; 29 is the length of "access-control-allow-origin: ", and the
        // value ends at the next "\r\n".
        if (const auto at = lower.find("access-control-allow-origin: "); at != std::string::npos)
            allowOrigin = out.substr(at + 29, out.find("\r\n", at) - at - 29);
        EXPECT_EQ(allowOrigin, c.allowOrigin) << label;
    }
    // Each test starts a fresh core, so "a" is still selected: the single PUT case was refused and
    // selected nothing.
    EXPECT_EQ(control->call("core.queryProxies").as_array()[0].at("selected"), json::value("a"));
}

} // namespace
