// Delay tests of norvane-core against local endpoints: single members, a member that times out,
// whole groups with at most eight tests at a time, urltest groups choosing their fastest member, and
// the delays that core.queryProxies then reports.

#include <algorithm>
#include <mutex>
#include <vector>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

class CoreServiceDelay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        control.emplace(core.socketPath());
        port = freePort();
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
    }
    std::string upstream(const std::string &tag, std::uint16_t serverPort, const char *type = "http") const
    {
        return R"({"type":")" + std::string(type) + R"(","tag":")" + tag + R"(","server":"127.0.0.1","server_port":)"
            + std::to_string(serverPort) + "}";
    }
    json::object itemsByTag(const std::string &group)
    {
        json::object out;
        const json::value groups = control->call("core.queryProxies");
        for (const json::value &g : groups.as_array()) {
            if (g.at("tag").as_string() != group)
                continue;
            for (const json::value &item : g.at("items").as_array())
                out[item.at("tag").as_string()] = item;
        }
        return out;
    }

    HttpOrigin origin;
    CoreProcess core;
    std::optional<Control> control;
    std::uint16_t port = 0;
};

TEST_F(CoreServiceDelay, SingleTestsMeasureAnsweringMembersAndGiveNoResultForOneThatTimesOut)
{
    HttpConnectUpstream fast;
    BlackHole hole;
    const std::string outbounds = R"([{"type":"urltest","tag":"auto","outbounds":["fast","direct"],"url":")"
        + url("/slow/150") + R"(","interval":"10m"},{"type":"selector","tag":"manual","outbounds":["stuck","fast"]},)"
        + upstream("fast", fast.port()) + "," + upstream("stuck", hole.port())
        + R"(,{"type":"direct","tag":"direct"}])";
    control->start(mixedConfig(port, outbounds));
    // The group tests its members at start; let that finish so it cannot overwrite what follows.
    ASSERT_TRUE(waitUntil([&]() { return !control->of("event.urlTest").empty(); }, 10s));

    const json::value fastDelay = control->call("core.testDelay", {{"tag", "fast"}, {"timeout_ms", 3000}});
    EXPECT_GE(fastDelay.at("delay").as_int64(), 150); // the time to the response head, through the member
    EXPECT_LT(fastDelay.at("delay").as_int64(), 3000);

    QElapsedTimer timer;
    timer.start();
    const json::value stuck = control->call("core.testDelay", {{"tag", "stuck"}, {"timeout_ms", 400}});
    EXPECT_EQ(stuck.at("delay").as_int64(), 0);
    EXPECT_GE(timer.elapsed(), 380);
    EXPECT_LT(timer.elapsed(), 2500);

    // An urlTest event follows each test; the delays are reported per member afterwards.
    ASSERT_TRUE(waitUntil([&]() { return control->of("event.urlTest").size() >= 3; }));
    const json::object items = itemsByTag("manual");
    EXPECT_EQ(items.at("fast").at("delay"), fastDelay.at("delay"));
    EXPECT_EQ(items.at("stuck").at("delay").as_int64(), 0);

    EXPECT_NE(control->failure("core.testDelay", {{"tag", "nobody"}}).find("does not exist"), std::string::npos);
}

TEST_F(CoreServiceDelay, AGroupTestRunsAtMostEightAtATimeAndReportsTheMembersThatAnswered)
{
    // Twelve members, each through its own tunnel to an endpoint that answers after 300 ms, and one
    // whose server is gone.
    HttpConnectUpstream tunnel;
    std::string members;
    std::string outbounds;
    for (int i = 0; i < 12; ++i) {
        const std::string tag = "m" + std::to_string(i);
        members += (i ? ",\"" : "\"") + tag + "\"";
        outbounds += "," + upstream(tag, tunnel.port());
    }
    members += ",\"dead\"";
    outbounds += "," + upstream("dead", freePort());
    // An urltest group, so its test URL is the local endpoint.
    control->start(mixedConfig(port,
                               R"([{"type":"urltest","tag":"proxy","interval":"10m","url":")" + url("/slow/300")
                                   + R"(","outbounds":[)" + members + "]}" + outbounds + "]"));
    // Let the start-up test of the group finish before measuring.
    ASSERT_TRUE(waitUntil([&]() { return !control->of("event.urlTest").empty(); }, 10s));
    EXPECT_LE(origin.maxSlowInFlight.load(), 8);

    QElapsedTimer timer;
    timer.start();
    const json::value result = control->call("core.testGroupDelay", {{"group_tag", "proxy"}, {"timeout_ms", 1500}});
    const qint64 elapsed = timer.elapsed();
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.as_object().size(), 12u); // "dead" gave no result
    EXPECT_FALSE(result.as_object().contains("dead"));
    for (const auto &kv : result.as_object())
        EXPECT_GE(kv.value().as_int64(), 300) << kv.key();
    // Twelve 300 ms tests, eight at a time: two rounds, not one, with all eight slots in use.
    EXPECT_GE(elapsed, 600);
    EXPECT_EQ(origin.maxSlowInFlight.load(), 8);
    ASSERT_TRUE(waitUntil([&]() { return control->of("event.urlTest").size() >= 2; }));

    const json::object items = itemsByTag("proxy");
    EXPECT_EQ(items.at("dead").at("delay").as_int64(), 0);
    EXPECT_EQ(items.at("m3").at("delay"), result.at("m3"));

    EXPECT_NE(control->failure("core.testGroupDelay", {{"group_tag", "nothing"}}).find("does not exist"),
              std::string::npos);
}

// Answers 204 to everything and keeps the request lines it saw.
class RecordingOrigin : public TcpTestServer
{
public:
    RecordingOrigin()
        : TcpTestServer([this](int fd) {
            std::string rest;
            const std::string head = recvHead(fd, rest);
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(head.substr(0, head.find("\r\n")));
            }
            sendAll(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        })
    {
    }
    std::size_t count(const std::string &path)
    {
        std::lock_guard lock(m_mutex);
        return std::size_t(std::count(m_lines.begin(), m_lines.end(), "GET " + path + " HTTP/1.1"));
    }
    bool saw(const std::string &path) { return count(path) > 0; }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(CoreServiceDelay, ATestFetchesTheUrlItIsGivenAndTheGroupsOwnUrlOtherwise)
{
    RecordingOrigin probe;
    const std::string base = "http://127.0.0.1:" + std::to_string(probe.port());
    control->start(mixedConfig(port,
                               R"([{"type":"urltest","tag":"auto","outbounds":["d"],"url":")" + base
                                   + R"(/group","interval":"10m"},{"type":"direct","tag":"d"}])"));
    ASSERT_TRUE(waitUntil([&]() { return probe.saw("/group"); }));

    // The address the request names, for a single test and for a group's.
    EXPECT_GT(control->call("core.testDelay", {{"tag", "d"}, {"url", base + "/single?x=1"}}).at("delay").as_int64(), 0);
    EXPECT_TRUE(probe.saw("/single?x=1"));
    const json::value group = control->call("core.testGroupDelay", {{"group_tag", "auto"}, {"url", base + "/all"}});
    EXPECT_TRUE(group.as_object().contains("d")) << boost::json::serialize(group);
    EXPECT_TRUE(probe.saw("/all"));
    // Without one (or with an empty one) the member is tested with its group's URL.
    const std::size_t before = probe.count("/group");
    EXPECT_GT(control->call("core.testDelay", {{"tag", "d"}, {"url", ""}}).at("delay").as_int64(), 0);
    EXPECT_EQ(probe.count("/group"), before + 1);

    for (const char *bad : {"ftp://127.0.0.1/x", "not a url", "http://"})
        EXPECT_NE(control->failure("core.testDelay", {{"tag", "d"}, {"url", bad}}).find("Invalid params"),
                  std::string::npos)
            << bad;
}

TEST_F(CoreServiceDelay, AnUrltestGroupKeepsItsMemberWithinToleranceAndMovesWhenItFails)
{
    HttpConnectUpstream firstTunnel;
    HttpConnectUpstream secondTunnel;
    const std::string outbounds = R"([
        {"type":"urltest","tag":"auto","outbounds":["first","second"],"url":")"
        + url("/slow/100") + R"(","interval":"10m","tolerance":200},)" + upstream("first", firstTunnel.port()) + ","
        + upstream("second", secondTunnel.port()) + "]";
    control->start(mixedConfig(port, outbounds));
    // At start the group tests its members; both answer after about 100 ms, within the tolerance, so
    // it keeps the first.
    ASSERT_TRUE(waitUntil([&]() { return !control->of("event.urlTest").empty(); }, 10s));
    json::value groups = control->call("core.queryProxies");
    EXPECT_EQ(groups.at(0).at("type"), json::value("urltest"));
    EXPECT_EQ(groups.at(0).at("selectable"), json::value(false));
    EXPECT_EQ(groups.at(0).at("selected"), json::value("first"));
    EXPECT_NE(control->failure("core.selectProxy", {{"group_tag", "auto"}, {"outbound_tag", "second"}}).find("selects"),
              std::string::npos);

    // The first member's server goes away: the next group test moves the group to the second.
    firstTunnel.stop();
    const json::value result = control->call("core.testGroupDelay", {{"group_tag", "auto"}, {"timeout_ms", 2000}});
    EXPECT_FALSE(result.as_object().contains("first"));
    EXPECT_TRUE(result.as_object().contains("second"));
    groups = control->call("core.queryProxies");
    EXPECT_EQ(groups.at(0).at("selected"), json::value("second"));
    // Traffic through the group takes the new member.
    const int before = secondTunnel.connects.load();
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/echo").status, 200);
    EXPECT_EQ(secondTunnel.connects.load(), before + 1);
}

} // namespace
