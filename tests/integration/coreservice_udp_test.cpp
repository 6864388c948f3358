// UDP through norvane-core: SOCKS5 UDP ASSOCIATE on the mixed port, each datagram routed and relayed
// through "direct", a "socks" outbound (Debian's dante-server) or a "shadowsocks" outbound (ss-server)
// to a UDP echo server. Datagrams from another address and fragments are dropped; the association
// ends with its connection. And the association's NAT table on its own, with a broker of the test's.

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>

#include "core-service/udpassociation.h"
#include "core-service/udpoutbounds.h"
#include "proxyservers.h"

using namespace coreservice_test;
namespace cs = norvane::coreservice;

namespace {

class CoreUdp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(core.start());
        control.emplace(core.socketPath());
        port = freePort();
    }

    UdpEcho echo;
    CoreProcess core;
    std::optional<Control> control;
    std::uint16_t port = 0;
};

TEST_F(CoreUdp, AssociationsReachAnEchoServerThroughDirectSocksAndShadowsocks)
{
    auto dante = startDante();
    ASSERT_TRUE(dante->ready()) << dante->output().toStdString();
    auto ssServer = startSsServer("chacha20-ietf-poly1305", "udp secret");
    ASSERT_TRUE(ssServer->ready());
    const std::string outbounds =
        R"([{"type":"selector","tag":"proxy","outbounds":["direct","dante","ss"]},{"type":"direct","tag":"direct"},)"
        R"({"type":"socks","tag":"dante","server":"127.0.0.1","server_port":)"
        + std::to_string(dante->port()) + R"(},{"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":)"
        + std::to_string(ssServer->port()) + R"(,"method":"chacha20-ietf-poly1305","password":"udp secret"}])";
    control->start(mixedConfig(port, outbounds));
    const std::string echoAddress = "127.0.0.1:" + std::to_string(echo.port());

    for (const char *member : {"direct", "dante", "ss"}) {
        SCOPED_TRACE(member);
        control->call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", member}});
        SocksUdpClient client(port);
        ASSERT_TRUE(client.ok()) << "reply " << client.replyCode;
        EXPECT_EQ(client.relayAddress, "127.0.0.1"); // reachable, not 0.0.0.0
        const std::string payload = std::string("ping through ") + member;
        const auto answer = client.exchange("127.0.0.1", echo.port(), payload);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->first, "ECHO:" + payload);
        EXPECT_EQ(answer->second, echoAddress);
        // A large datagram arrives whole (ss-server relays datagrams up to about 1,400 bytes).
        const std::string big(std::string_view(member) == "ss" ? 1300 : 30000, 'u');
        const auto bigAnswer = client.exchange("127.0.0.1", echo.port(), big);
        ASSERT_TRUE(bigAnswer.has_value());
        EXPECT_EQ(bigAnswer->first.size(), big.size() + 5);
    }
    // Through direct, a destination by name is resolved.
    control->call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", "direct"}});
    SocksUdpClient byName(port);
    const auto answer = byName.exchange("localhost", echo.port(), "by name");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, "ECHO:by name");

    // The datagrams count in the traffic totals.
    EXPECT_TRUE(control
                    ->trafficWhere([](const json::object &t) {
                        return t.at("up").as_int64() >= 61300 && t.at("down").as_int64() >= 61300;
                    })
                    .has_value());
}

// What must not happen is shown by order: the foreign datagram and the fragment are sent first, and
// once the proper datagram's answer is back, the echo server has seen only that one.
TEST_F(CoreUdp, DatagramsFromAnotherAddressAndFragmentsAreDropped)
{
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));
    SocksUdpClient client(port);
    ASSERT_TRUE(client.ok());
    const Fd foreign = SocksUdpClient::socketFrom("127.0.0.2");
    client.sendRaw(SocksUdpClient::header("127.0.0.1", echo.port()) + "from elsewhere", foreign.get());
    client.sendRaw(SocksUdpClient::header("127.0.0.1", echo.port(), 1) + "a fragment");
    const auto answer = client.exchange("127.0.0.1", echo.port(), "mine");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, "ECHO:mine");
    // Only "mine" reached the server (sent again when its answer was slow).
    EXPECT_THAT(echo.payloads(), ::testing::Each(std::string("mine")));
}

TEST_F(CoreUdp, TheAssociationEndsWithItsConnection)
{
    control->start(mixedConfig(port, R"([{"type":"direct","tag":"direct"}])"));
    SocksUdpClient client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.exchange("127.0.0.1", echo.port(), "before").has_value());
    client.closeControl();
    // Once the relay socket is closed, a datagram to it draws "connection refused" on a connected
    // socket.
    Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(probe.get(), reinterpret_cast<const sockaddr *>(&client.relay()), sizeof client.relay()), 0);
    setTimeouts(probe.get(), 100ms);
    const std::string datagram = SocksUdpClient::header("127.0.0.1", echo.port()) + "after";
    EXPECT_TRUE(waitUntil(
        [&]() {
            ::send(probe.get(), datagram.data(), datagram.size(), 0);
            char buffer[100];
            return ::recv(probe.get(), buffer, sizeof buffer, 0) < 0 && errno == ECONNREFUSED;
        },
        10s));
}

TEST_F(CoreUdp, RejectedDestinationsAndOutboundsWithoutUdpDropTheDatagram)
{
    control->start(mixedConfig(port,
                               R"([{"type":"direct","tag":"direct"},{"type":"http","tag":"web","server":"127.0.0.1",)"
                               R"("server_port":1}])",
                               R"({"rules":[{"port":[9],"network":["udp"],"action":"reject"},)"
                               R"({"port":[10],"outbound":"web"}],"final":"direct"})"));
    SocksUdpClient client(port);
    ASSERT_TRUE(client.ok());
    client.sendRaw(SocksUdpClient::header("127.0.0.1", 9) + "rejected");
    client.sendRaw(SocksUdpClient::header("127.0.0.1", 10) + "no udp");
    const auto answer = client.exchange("127.0.0.1", echo.port(), "allowed");
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(echo.payloads(), ::testing::Each(std::string("allowed")));
}

// The NAT table with a broker of the test's: datagrams to port routeA go through outbound "a", all
// others through "b", and each outbound hands out direct UDP conversations.
class FakePacketBroker : public cs::PacketBroker
{
public:
    std::string routePacket(const cs::Destination &destination, const std::string &inboundTag) override
    {
        (void)inboundTag;
        return destination.port == routeA ? "a" : "b";
    }
    asio::awaitable<cs::PacketConnPtr> openPacket(std::string outboundTag, cs::Destination destination) override
    {
        (void)destination;
        ++opened[outboundTag == "a" ? 0 : 1];
        cs::DialContext context;
        context.deadline = std::chrono::steady_clock::now() + 5s;
        co_return co_await cs::dialDirectPacket(context);
    }
    std::shared_ptr<cs::TrafficCounters> counters() override { return m_counters; }
    std::atomic<int> opened[2] = {0, 0};
    std::uint16_t routeA = 0;

private:
    std::shared_ptr<cs::TrafficCounters> m_counters = std::make_shared<cs::TrafficCounters>();
};

TEST(UdpAssociationNat, EachSourceAndOutboundHasAConversationThatIdlenessCloses)
{
    UdpEcho echoA;
    UdpEcho echoB;
    // Long enough that the exchanges below, on a busy machine, all happen within it.
    const auto idle = testing_support::scaled(3s);
    asio::io_context io;
    auto broker = std::make_shared<FakePacketBroker>();
    broker->routeA = echoA.port();
    auto association = std::make_shared<cs::UdpAssociation>(io.get_executor(), broker, "in",
                                                            asio::ip::make_address("127.0.0.1"),
                                                            cs::UdpAssociation::Limits{idle, 256, 32});
    const auto relay = association->open(asio::ip::make_address("127.0.0.1"));
    association->start();
    auto work = asio::make_work_guard(io);
    std::thread thread([&io]() { io.run(); });

    sockaddr_in relayAddress{};
    relayAddress.sin_family = AF_INET;
    relayAddress.sin_port = htons(relay.port());
    relayAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto exchange = [&](int fd, std::uint16_t to, const std::string &payload) -> std::string {
        const std::string datagram = SocksUdpClient::header("127.0.0.1", to) + payload;
        char buffer[1000];
        const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(15s);
        while (std::chrono::steady_clock::now() < deadline) {
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&relayAddress),
                     sizeof relayAddress);
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 10)
                return std::string(buffer + 10, std::size_t(n) - 10);
        }
        return {};
    };
    const Fd first = SocksUdpClient::socketFrom("127.0.0.1");
    const Fd second = SocksUdpClient::socketFrom("127.0.0.1");
    EXPECT_EQ(exchange(first.get(), echoA.port(), "1a"), "ECHO:1a");
    EXPECT_EQ(exchange(first.get(), echoB.port(), "1b"), "ECHO:1b");
    EXPECT_EQ(exchange(second.get(), echoA.port(), "2a"), "ECHO:2a");
    // Another destination through the same outbound shares the source's conversation.
    UdpEcho another;
    EXPECT_EQ(exchange(first.get(), another.port(), "1x"), "ECHO:1x");
    EXPECT_EQ(association->conversations(), 3u);
    EXPECT_EQ(broker->opened[0].load(), 2);
    EXPECT_EQ(broker->opened[1].load(), 1);

    // Left alone, every conversation closes; a new datagram opens a new one.
    EXPECT_TRUE(waitUntil([&]() { return association->conversations() == 0; }, 30s));
    EXPECT_EQ(exchange(first.get(), echoA.port(), "again"), "ECHO:again");
    EXPECT_EQ(broker->opened[0].load(), 3);

    asio::post(io, [association]() { association->close(); });
    work.reset();
    thread.join();
}

} // namespace
