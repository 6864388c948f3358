// Open connections and reloads through the real norvane-core: the connection list and closing by id,
// and a new configuration applied in place, so that a long download through the mixed port lives
// through every change that does not concern it and ends with an error (never a clean, short body)
// when its own path goes away.

#include <cerrno>
#include <map>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

// Answers "GET /stream/NAME" with a body of `length` bytes, sent 64 KiB at a time with a short pause
// after each, until it is all out or the client has gone, and counts what went out to each NAME. A
// download through it lasts as long as a test needs it to.
class StreamingOrigin : public TcpTestServer
{
public:
    static constexpr std::uint64_t length = std::uint64_t(1) << 34;

    StreamingOrigin()
        : TcpTestServer([this](int fd) { serve(fd); })
    {
    }
    ~StreamingOrigin() override
    {
        m_done = true;
        stop();
    }
    std::uint64_t sentTo(const std::string &name)
    {
        std::lock_guard lock(m_mutex);
        return m_sent[name];
    }

private:
    void serve(int fd)
    {
        std::string rest;
        const std::string head = recvHead(fd, rest);
        const auto path = head.find("/stream/");
        if (path == std::string::npos)
            return;
        const std::string name = head.substr(path + 8, head.find(' ', path) - path - 8);
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"))
            return;
        const std::string chunk(64 * 1024, 'd');
        while (!m_done) {
            if (!sendAll(fd, chunk))
                return;
            {
                std::lock_guard lock(m_mutex);
                m_sent[name] += chunk.size();
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
    std::map<std::string, std::uint64_t> m_sent;
};

// A GET of the endless body through an HTTP CONNECT tunnel of the mixed port.
class Download
{
public:
    Download(std::uint16_t proxyPort, std::uint16_t originPort, std::string name)
        : name(std::move(name))
        , m_fd(connectLoopback(proxyPort))
    {
        const std::string authority = "127.0.0.1:" + std::to_string(originPort);
        sendAll(m_fd.get(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        std::string rest;
        m_tunnel = recvHead(m_fd.get(), rest);
        sendAll(m_fd.get(), getRequest("/stream/" + this->name, authority));
        std::string body;
        m_head = recvHead(m_fd.get(), body);
        received = body.size();
    }
    [[nodiscard]] bool started() const
    {
        return m_tunnel.find(" 200 ") != std::string::npos && m_head.find(" 200 ") != std::string::npos;
    }
    // Reads on until `total` bytes of the body have arrived; false when the connection ended first
    // (with the reason in ended).
    bool readUntil(std::uint64_t total)
    {
        char buffer[65536];
        while (received < total) {
            const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended = n == 0 ? 0 : errno;
                return false;
            }
            received += std::uint64_t(n);
        }
        return true;
    }
    // Reads until the connection ends; gives errno of the end (0 for a clean one).
    int readToEnd()
    {
        readUntil(StreamingOrigin::length + 1);
        return ended;
    }
    const std::string name;
    std::uint64_t received = 0;
    int ended = -1;

private:
    Fd m_fd;
    std::string m_tunnel;
    std::string m_head;
};

std::uint64_t number(const json::value &v)
{
    return v.to_number<std::uint64_t>();
}

class CoreServiceReload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        control.emplace(core.socketPath());
        port = freePort();
    }

    // The node "a" carries everything through the selector "proxy"; "b" and "other" are spare.
    std::string config(const std::string &level = "debug", const std::string &otherPort = "1080",
                       const std::string &proxyMembers = R"(["a","b"])", bool withA = true) const
    {
        std::string outbounds = R"([{"type":"selector","tag":"proxy","outbounds":)" + proxyMembers + "}";
        if (withA)
            outbounds += R"(,{"type":"direct","tag":"a"})";
        outbounds += R"(,{"type":"direct","tag":"b"},{"type":"socks","tag":"other","server":"127.0.0.1","server_port":)"
            + otherPort + "}]";
        std::string text = mixedConfig(port, outbounds, R"({"final":"proxy"})");
        const std::string debug = R"("level":"debug")";
        text.replace(text.find(debug), debug.size(), "\"level\":\"" + level + "\"");
        return text;
    }

    json::array connections() { return control->call("core.queryConnections").at("connections").as_array(); }

    // Reads until the bytes the origin sends from now on begin to arrive: the connection carries data
    // after whatever happened before this call.
    bool keepsFlowing(Download &download, std::uint64_t more = 1 << 20)
    {
        return download.readUntil(origin.sentTo(download.name) + more);
    }

    StreamingOrigin origin;
    CoreProcess core;
    std::optional<Control> control;
    std::uint16_t port = 0;
};

TEST_F(CoreServiceReload, OpenConnectionsAreListedAndClosedByIdWithTheirBytesInTheCloseEvent)
{
    control->start(config());
    Download first(port, origin.port(), "first");
    Download second(port, origin.port(), "second");
    ASSERT_TRUE(first.started() && second.started());
    ASSERT_TRUE(first.readUntil(1 << 20));

    // Both are listed, oldest first, with where they go, the path the route gave them and their bytes.
    json::array listed;
    ASSERT_TRUE(waitUntil([&]() {
        listed = connections();
        return listed.size() == 2 && number(listed[0].at("download")) >= (1 << 20);
    }));
    const json::object &c = listed[0].as_object();
    EXPECT_EQ(c.at("inbound"), json::value("mixed-in"));
    EXPECT_EQ(c.at("destination"), json::value("127.0.0.1:" + std::to_string(origin.port())));
    EXPECT_EQ(c.at("host"), json::value(""));
    EXPECT_EQ(c.at("network"), json::value("tcp"));
    EXPECT_EQ(c.at("outbound"), json::value("proxy"));
    EXPECT_EQ(c.at("chain"), json::value(json::array{"proxy", "a"}));
    EXPECT_EQ(c.at("rule"), json::value("final"));
    EXPECT_EQ(std::string(c.at("source").as_string()).rfind("127.0.0.1:", 0), 0u);
    EXPECT_GT(number(c.at("upload")), 0u); // the GET
    EXPECT_GT(c.at("started_at").as_int64(), 1700000000000);
    const std::uint64_t firstId = number(c.at("id"));
    EXPECT_LT(firstId, number(listed[1].at("id")));
    // The open event said the same when the connection was routed.
    std::vector<json::value> opened;
    ASSERT_TRUE(waitUntil([&]() {
        opened = control->of("event.connEvent");
        return opened.size() >= 2;
    }));
    EXPECT_EQ(opened[0].at("type"), json::value("open"));
    EXPECT_EQ(number(opened[0].at("id")), firstId);
    EXPECT_EQ(opened[0].at("chain"), json::value(json::array{"proxy", "a"}));

    // Closing by id resets that connection only; its close event carries its bytes.
    EXPECT_EQ(control->call("core.closeConnection", {{"id", firstId}}), json::value(json::object{{"closed", 1}}));
    EXPECT_EQ(first.readToEnd(), ECONNRESET);
    json::object closed;
    ASSERT_TRUE(waitUntil([&]() {
        for (const auto &e : control->of("event.connEvent")) {
            if (e.at("type") == json::value("close") && number(e.at("id")) == firstId)
                closed = e.as_object();
        }
        return !closed.empty();
    }));
    EXPECT_GE(number(closed.at("download")), first.received);
    EXPECT_GT(number(closed.at("upload")), 0u);
    ASSERT_TRUE(waitUntil([&]() { return connections().size() == 1; }));
    EXPECT_TRUE(keepsFlowing(second));

    // An id nobody has is no error (the connection may have ended by itself); "all" closes the rest.
    EXPECT_EQ(control->call("core.closeConnection", {{"id", firstId}}), json::value(json::object{{"closed", 0}}));
    EXPECT_EQ(control->call("core.closeConnection", {{"id", "all"}}), json::value(json::object{{"closed", 1}}));
    EXPECT_EQ(second.readToEnd(), ECONNRESET);
    EXPECT_NE(control->failure("core.closeConnection", {{"id", "first"}}).find("\"id\""), std::string::npos);
    EXPECT_NE(control->failure("core.closeConnection").find("\"id\""), std::string::npos);
}

TEST_F(CoreServiceReload, ADownloadOutlivesReloadsThatDoNotConcernItAndIsResetWhenItsNodeGoes)
{
    control->start(config());
    Download download(port, origin.port(), "download");
    ASSERT_TRUE(download.started());
    ASSERT_TRUE(download.readUntil(1 << 20));
    ASSERT_TRUE(waitUntil([&]() { return control->call("core.queryProxies").as_array().size() == 1; }));
    control->call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", "a"}});

    // The log level, then an outbound it does not use, then a new member in its group.
    control->start(config("warn"));
    EXPECT_TRUE(keepsFlowing(download));
    control->start(config("warn", "1081"));
    EXPECT_TRUE(keepsFlowing(download));
    control->start(config("warn", "1081", R"(["b","a"])"));
    EXPECT_TRUE(keepsFlowing(download));
    ASSERT_EQ(connections().size(), 1u);
    // No state went by: the core ran all along. The group kept the member chosen by hand.
    EXPECT_EQ(control->states(), (std::vector<std::string>{"starting", "running"}));
    const json::array groups = control->call("core.queryProxies").as_array();
    EXPECT_EQ(groups[0].at("selected"), json::value("a"));

    // Its node leaves the configuration: the download ends with a reset, short of its length.
    control->start(config("warn", "1081", R"(["b"])", false));
    EXPECT_EQ(download.readToEnd(), ECONNRESET);
    EXPECT_LT(download.received, StreamingOrigin::length);
    // A new download takes the path the new configuration gives it.
    Download next(port, origin.port(), "next");
    ASSERT_TRUE(next.started());
    EXPECT_TRUE(keepsFlowing(next));
    ASSERT_TRUE(waitUntil([&]() {
        const json::array now = connections();
        return now.size() == 1 && now[0].at("chain") == json::value(json::array{"proxy", "b"});
    }));

    // Stopping the core resets what runs through it, too.
    control->call("core.stop");
    EXPECT_EQ(next.readToEnd(), ECONNRESET);
}

TEST_F(CoreServiceReload, APortThatCannotBeOpenedLeavesTheRunningConfigurationAsItWas)
{
    control->start(config());
    Download download(port, origin.port(), "download");
    ASSERT_TRUE(download.started());

    // Another program holds the port the new configuration asks for.
    TcpTestServer squatter([](int) {});
    const std::string moved = [&]() {
        std::string text = config("warn");
        const std::string from = "\"listen_port\":" + std::to_string(port);
        text.replace(text.find(from), from.size(), "\"listen_port\":" + std::to_string(squatter.port()));
        return text;
    }();
    EXPECT_NE(control->failure("core.startWithContent", {{"content", moved}, {"rule_set_proxy", ""}})
                  .find(std::to_string(squatter.port())),
              std::string::npos);
    EXPECT_EQ(control->call("core.queryState"), json::value("running"));
    EXPECT_TRUE(keepsFlowing(download));
    Download another(port, origin.port(), "another");
    EXPECT_TRUE(another.started());

    // A port that is free moves the listener: the old port closes with its connections.
    const std::uint16_t next = freePort();
    std::string text = config();
    const std::string from = "\"listen_port\":" + std::to_string(port);
    text.replace(text.find(from), from.size(), "\"listen_port\":" + std::to_string(next));
    control->start(text);
    EXPECT_EQ(download.readToEnd(), ECONNRESET);
    EXPECT_LT(connectLoopback(port), 0);
    Download moved2(next, origin.port(), "moved");
    EXPECT_TRUE(moved2.started());
}

} // namespace
