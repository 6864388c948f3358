// The relay of norvane-core in process, over real loopback sockets: both directions with a
// half-close in between, the byte counters, the bytes a handshake left over, idle connections that
// hold no copy buffer, and a reset on one side that ends the other. Each case runs over plain sockets
// (the splice path) and over streams that hide their socket, as encrypted layers do (the copy path).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "core-service/relay.h"
#include "core-service/stream.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace norvane::coreservice;
using namespace std::chrono_literals;

// A layer that adds nothing but hides the socket below it, so the relay must copy; reads give at most
// maxRead bytes, as a framing layer that hands out one record at a time does.
class OpaqueStream final : public AsyncStream
{
public:
    OpaqueStream(StreamPtr inner, std::size_t maxRead)
        : m_inner(std::move(inner))
        , m_maxRead(maxRead)
    {
    }
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override
    {
        co_return co_await m_inner->readSome(asio::buffer(buffer.data(), std::min(buffer.size(), m_maxRead)));
    }
    asio::awaitable<void> write(asio::const_buffer data) override { co_await m_inner->write(data); }
    asio::awaitable<void> shutdownWrite() override { co_await m_inner->shutdownWrite(); }
    void close() override { m_inner->close(); }
    asio::awaitable<void> waitReadable() override { co_await m_inner->waitReadable(); }
    [[nodiscard]] asio::any_io_executor executor() override { return m_inner->executor(); }

private:
    StreamPtr m_inner;
    std::size_t m_maxRead;
};

bool sendAll(int fd, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

std::string recvUntilEnd(int fd)
{
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return out;
        out.append(buffer, std::size_t(n));
    }
}

std::string pattern(std::size_t size, char seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char(seed + char(i % 251));
    return s;
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Case
{
    const char *name;
    bool opaqueClient;
    bool opaqueUpstream;
    std::size_t maxRead;
};

// One relay between two loopback connections; the test holds the far end of each as a blocking
// descriptor (client and server), the relay runs on its own thread.
class RelayFixture
{
public:
    RelayFixture(const Case &c, std::string pending = {})
    {
        StreamPtr clientSide = connectPair(m_client, c.opaqueClient, c.maxRead);
        StreamPtr upstreamSide = connectPair(m_server, c.opaqueUpstream, c.maxRead);
        asio::co_spawn(
            m_io,
            [this, a = std::move(clientSide), b = std::move(upstreamSide),
             pending = std::move(pending)]() mutable -> asio::awaitable<void> {
                co_await relay(*a, *b, std::move(pending), counters);
                finished = true;
            },
            asio::detached);
        m_thread = std::thread([this]() { m_io.run(); });
    }
    ~RelayFixture()
    {
        ::close(m_client);
        if (m_server >= 0)
            ::close(m_server);
        m_work.reset();
        eventually([this]() { return finished.load(); });
        m_io.stop();
        m_thread.join();
    }

    // The relay thread's copy buffers.
    RelayBufferStats bufferStats()
    {
        std::promise<RelayBufferStats> promise;
        asio::post(m_io, [&promise]() { promise.set_value(relayBufferStats()); });
        return promise.get_future().get();
    }

    // Ends the server's connection with a reset instead of an orderly close.
    void resetServer()
    {
        linger reset{1, 0};
        ::setsockopt(m_server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(m_server);
        m_server = -1;
    }

    [[nodiscard]] int client() const { return m_client; }
    [[nodiscard]] int server() const { return m_server; }

    std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();
    std::atomic<bool> finished{false};

private:
    StreamPtr connectPair(int &farEnd, bool opaque, std::size_t maxRead)
    {
        tcp::acceptor acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        farEnd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(acceptor.local_endpoint().port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(farEnd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        timeval tv{20, 0};
        ::setsockopt(farEnd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(farEnd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        tcp::socket socket(m_io);
        acceptor.accept(socket);
        StreamPtr stream = std::make_unique<TcpStream>(std::move(socket));
        if (opaque)
            stream = std::make_unique<OpaqueStream>(std::move(stream), maxRead);
        return stream;
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    std::thread m_thread;
    int m_client = -1;
    int m_server = -1;
};

const Case cases[] = {
    {"plain sockets, spliced", false, false, SIZE_MAX},
    {"opaque client", true, false, SIZE_MAX},
    {"opaque upstream, small records", false, true, 1000},
    {"both opaque", true, true, SIZE_MAX},
};

TEST(CoreServiceRelay, CarriesBothDirectionsAcrossAHalfCloseAndCountsEveryByte)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relayed(c, "leftover from the handshake|");
        const std::string up = pattern(3 * 1024 * 1024 + 17, 'a');
        const std::string down = pattern(2 * 1024 * 1024 + 5, 'k');

        // The client uploads, ends its side, then reads the answer, which the server sends only after
        // it saw the end: the half-close must pass through while the other direction goes on.
        std::string clientGot;
        std::thread clientThread([&]() {
            sendAll(relayed.client(), up);
            ::shutdown(relayed.client(), SHUT_WR);
            clientGot = recvUntilEnd(relayed.client());
        });
        const std::string serverGot = recvUntilEnd(relayed.server());
        sendAll(relayed.server(), down);
        ::shutdown(relayed.server(), SHUT_WR);
        clientThread.join();

        EXPECT_EQ(serverGot.size(), up.size() + 28);
        EXPECT_TRUE(serverGot == "leftover from the handshake|" + up);
        EXPECT_EQ(clientGot.size(), down.size());
        EXPECT_TRUE(clientGot == down);
        ASSERT_TRUE(eventually([&]() { return relayed.finished.load(); }));
        EXPECT_EQ(relayed.counters->up.load(), up.size() + 28);
        EXPECT_EQ(relayed.counters->down.load(), down.size());
        EXPECT_EQ(relayed.bufferStats().inUse, 0u);
    }
}

TEST(CoreServiceRelay, AnIdleConnectionHoldsNoCopyBuffer)
{
    RelayFixture relayed({"both opaque", true, true, SIZE_MAX});
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(sendAll(relayed.client(), "ping"));
        char got[4] = {};
        ASSERT_EQ(::recv(relayed.server(), got, sizeof got, MSG_WAITALL), 4);
        ASSERT_TRUE(sendAll(relayed.server(), "pong"));
        ASSERT_EQ(::recv(relayed.client(), got, sizeof got, MSG_WAITALL), 4);
        // Both directions now wait for data; neither may keep a buffer for it.
        EXPECT_TRUE(eventually([&]() { return relayed.bufferStats().inUse == 0; }));
    }
    EXPECT_FALSE(relayed.finished.load());
    EXPECT_EQ(relayed.counters->up.load(), 12u);
    EXPECT_EQ(relayed.counters->down.load(), 12u);
}

TEST(CoreServiceRelay, AResetOnOneSideClosesTheOther)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relayed(c);
        ASSERT_TRUE(sendAll(relayed.client(), "hello"));
        char got[5] = {};
        ASSERT_EQ(::recv(relayed.server(), got, sizeof got, MSG_WAITALL), 5);
        // Data the relay cannot deliver any more, then a reset from the server.
        ASSERT_TRUE(sendAll(relayed.client(), "more"));
        relayed.resetServer();
        // The client's connection ends (cleanly or with a reset) instead of staying open.
        char byte = 0;
        EXPECT_LE(::recv(relayed.client(), &byte, 1, 0), 0);
        EXPECT_TRUE(eventually([&]() { return relayed.finished.load(); }));
    }
}

} // namespace
