// What one control client can make norvane-core hold: a few requests worked on at a time (the rest
// waits unread in the socket), work cancelled when the client hangs up, one ceiling for the large
// unfinished requests of all clients together, and no pile of answers for a client that does not
// read. The service runs in this process with small limits, so each bound is reached with little data.

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core-service/controlserver.h"
#include "core-service/coreengine.h"
#include "coreservice_harness.h"

using namespace coreservice_test;
namespace cs = norvane::coreservice;
namespace bjson = boost::json;

namespace {

class InProcessService
{
public:
    explicit InProcessService(cs::ControlLimits limits)
        : m_engine(m_io.get_executor(), options(m_home.path().toStdString()))
        , m_server(m_io.get_executor(), m_home.path().toStdString(), cs::Privileges::current(), m_engine, limits)
    {
        m_engine.onEvent = [this](const char *method, const bjson::value &params) {
            m_server.broadcast(cs::notificationLine(method, params));
        };
        m_server.start();
        m_thread = std::thread([this]() { m_io.run(); });
    }
    ~InProcessService()
    {
        boost::asio::post(m_io, [this]() {
            m_engine.shutdown();
            m_server.stop();
            m_io.stop();
        });
        m_thread.join();
    }

    [[nodiscard]] QString socketPath() const { return m_home.filePath(QStringLiteral("command.sock")); }
    // Read on the service's own thread.
    [[nodiscard]] std::size_t heldBytes()
    {
        return onService([this]() { return m_server.heldBytes(); });
    }
    [[nodiscard]] std::size_t sessions()
    {
        return onService([this]() { return m_server.sessionCount(); });
    }

private:
    static cs::CoreEngine::Options options(std::string home)
    {
        cs::CoreEngine::Options o;
        o.home = std::move(home);
        o.findTool = [](const std::string &) { return std::optional<std::string>(); };
        return o;
    }
    template <typename F> std::size_t onService(F f)
    {
        std::promise<std::size_t> result;
        boost::asio::post(m_io, [&]() { result.set_value(f()); });
        return result.get_future().get();
    }

    QTemporaryDir m_home;
    boost::asio::io_context m_io{1};
    cs::CoreEngine m_engine;
    cs::ControlServer m_server;
    std::thread m_thread;
};

// A control connection of raw lines.
class Client
{
public:
    explicit Client(const QString &socketPath)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toUtf8();
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        EXPECT_EQ(::connect(m_fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        setTimeouts(m_fd.get(), 20s);
    }
    bool send(const std::string &bytes) { return sendAll(m_fd.get(), bytes); }
    // The next line that answers a request (events are skipped); empty at the end of the connection.
    bjson::object answer()
    {
        for (;;) {
            std::string line;
            char c;
            while (::recv(m_fd.get(), &c, 1, 0) == 1 && c != '\n')
                line.push_back(c);
            if (line.empty())
                return {};
            bjson::object o = bjson::parse(line).as_object();
            if (o.contains("id"))
                return o;
        }
    }
    void close() { m_fd = Fd(); }

private:
    Fd m_fd;
};

std::string request(int id, const std::string &method, const bjson::object &params = {})
{
    return bjson::serialize(bjson::object{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}})
        + "\n";
}

// A configuration whose outbound "hole" is a SOCKS5 server that never answers: a delay test through
// it lasts its whole time limit.
std::string configThrough(std::uint16_t holePort)
{
    return R"({"inbounds":[],"outbounds":[{"type":"socks","tag":"hole","server":"127.0.0.1","server_port":)"
        + std::to_string(holePort) + R"(}]})";
}

} // namespace

TEST(ControlLimits, AClientHasAFewRequestsWorkedOnAtATimeAndItsWorkEndsWhenItLeaves)
{
    cs::ControlLimits limits;
    limits.maxRequestsInFlight = 4;
    InProcessService service(limits);
    BlackHole hole;
    Client setup(service.socketPath());
    setup.send(request(1, "core.startWithContent", {{"content", configThrough(hole.port())}}));
    ASSERT_TRUE(setup.answer().contains("result"));

    // Twelve delay tests at once, each waiting as long as it may: four are worked on, the rest are
    // left unread. A state query from another client is answered meanwhile.
    Client greedy(service.socketPath());
    std::string burst;
    for (int id = 1; id <= 12; ++id)
        burst += request(id, "core.testDelay", {{"tag", "hole"}, {"timeout_ms", 25000}});
    ASSERT_TRUE(greedy.send(burst));
    ASSERT_TRUE(waitUntil([&]() { return hole.concurrent() == 4; }, 10s));
    setup.send(request(2, "core.queryState"));
    EXPECT_EQ(setup.answer().at("result"), bjson::value("running"));

    // It hangs up: what it started is cancelled long before its 25 s are over, and what it left unread
    // never starts.
    greedy.close();
    ASSERT_TRUE(waitUntil([&]() { return hole.concurrent() == 0; }, 10s));
    EXPECT_EQ(hole.accepted(), 4);
    EXPECT_EQ(hole.maxConcurrent(), 4);
    ASSERT_TRUE(waitUntil([&]() { return service.sessions() == 1; }, 5s));
}

TEST(ControlLimits, LargeUnfinishedRequestsShareOneCeilingAndSmallRequestsStillPass)
{
    cs::ControlLimits limits;
    limits.maxLineBytes = 1u << 20;
    limits.sessionAllowance = 64u << 10;
    limits.maxHeldBytes = 512u << 10;
    InProcessService service(limits);
    const std::string head = R"({"jsonrpc":"2.0","method":"core.checkConfig","id":7,"params":{"content":")";
    const std::string tail = "\"}}\n";

    Client first(service.socketPath());
    ASSERT_TRUE(first.send(head + std::string(400u << 10, 'a')));
    ASSERT_TRUE(waitUntil([&]() { return service.heldBytes() >= (400u << 10); }, 10s));

    // The second large request does not fit beside the first: refused with a clear error, and the
    // connection goes on with its next line.
    Client second(service.socketPath());
    std::thread sender([&]() { second.send(head + std::string(300u << 10, 'b') + tail); });
    const bjson::object refused = second.answer();
    sender.join();
    ASSERT_TRUE(refused.contains("error")) << bjson::serialize(refused);
    EXPECT_EQ(refused.at("error").at("code").as_int64(), -32700);
    EXPECT_NE(std::string(refused.at("error").at("message").as_string()).find("cannot hold"), std::string::npos);
    EXPECT_TRUE(refused.at("id").is_null());
    second.send(request(8, "core.queryState"));
    EXPECT_EQ(second.answer().at("result"), bjson::value("created"));

    // Small requests always pass, and the first request completes.
    Client third(service.socketPath());
    third.send(request(9, "core.getVersion"));
    EXPECT_TRUE(third.answer().contains("result"));
    ASSERT_TRUE(first.send(tail));
    const bjson::object checked = first.answer();
    EXPECT_EQ(checked.at("id"), bjson::value(7));
    EXPECT_TRUE(checked.at("result").as_object().contains("error")); // "aaa..." is no configuration
    ASSERT_TRUE(waitUntil([&]() { return service.heldBytes() == 0; }, 5s));
}

TEST(ControlLimits, OneLargeAnswerPassesButAClientThatDoesNotReadIsDropped)
{
    cs::ControlLimits limits;
    limits.maxQueuedBytes = 64u << 10;
    InProcessService service(limits);
    // A configuration whose answer alone is larger than the output limit.
    std::string big = R"({"outbounds":[)";
    for (int i = 0; i < 2000; ++i)
        big += std::string(i ? "," : "") + R"({"type":"direct","tag":"direct-)" + std::to_string(i) + "\"}";
    big += "]}";
    ASSERT_GT(big.size(), limits.maxQueuedBytes);

    Client reader(service.socketPath());
    reader.send(request(1, "core.convert", {{"content", big}}));
    const bjson::object converted = reader.answer();
    ASSERT_TRUE(converted.contains("result")) << bjson::serialize(converted).substr(0, 200);
    EXPECT_EQ(converted.at("result").at("json").as_string().size(), big.size());

    // Another client asks for the same again and again and reads nothing: once its answers pile up
    // behind the one being written, it is dropped, and the reader stays.
    Client sink(service.socketPath());
    std::string burst;
    for (int id = 1; id <= 16; ++id)
        burst += request(id, "core.convert", {{"content", big}});
    std::thread sender([&]() { sink.send(burst); });
    ASSERT_TRUE(waitUntil([&]() { return service.sessions() == 1; }, 10s));
    sender.join();
    ASSERT_TRUE(waitUntil([&]() { return service.heldBytes() == 0; }, 5s));
    reader.send(request(2, "core.queryState"));
    EXPECT_EQ(reader.answer().at("result"), bjson::value("created"));
}
