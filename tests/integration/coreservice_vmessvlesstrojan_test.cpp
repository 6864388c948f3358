// VMess, VLESS and Trojan outbounds against servers other people wrote, started by the test on
// 127.0.0.1: v2ray 4.34 (VMess over TCP and WebSocket with every security, VLESS over TCP, TLS and
// WebSocket with TLS, Trojan over TLS and plain TCP) and trojan-gfw (Trojan over TLS), with a
// self-signed certificate made by the test. Nodes are built from their options as a configuration
// gives them. Data must cross both ways intact and in volume, half-closes must reach the far end, UDP
// must come back from an echo server, the certificate must be checked, and wrong ids must fail
// without reaching the destination or naming the id.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/outbound.h"
#include "core-service/serviceerrors.h"
#include "integration/coreservice_layers.h"
#include "proxyservers.h"

using namespace coreservice_test;
using namespace norvane::coreservice;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const std::string testUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string otherUuid = "0e2bb4a9-1b0c-4d3f-9c1e-5a6b7c8d9e0f";
const std::string testPassword = "correct horse battery staple";

DialContext dialContext()
{
    DialContext context;
    context.deadline = std::chrono::steady_clock::now() + 20s;
    return context;
}

// When the client ends its side: right after its data (the far end must see the half-close and answer
// the rest), once the whole echo is back (trojan-gfw ends the whole connection at a half-close), or
// never (the peer ends the connection).
enum class HalfClose { afterData, afterEcho, never };

// Sends data through outbound to the peer in pieces of varied size while reading the answer, and reads
// until the peer ends. Gives what came back.
asio::awaitable<std::string> echoThrough(Outbound &outbound, std::uint16_t echoPort, const std::string &data,
                                         HalfClose halfClose = HalfClose::afterData)
{
    StreamPtr stream = co_await outbound.dialStream(Destination::fromHost("127.0.0.1", echoPort), dialContext());
    std::string received;
    // A refused connection fails the writer too (or cancels it once the reader has failed); the
    // reader's error is the one that explains.
    std::exception_ptr writeError;
    auto writer = [&]() -> asio::awaitable<void> {
        try {
            std::size_t at = 0;
            std::size_t piece = 1;
            while (at < data.size()) {
                const std::size_t n = std::min(piece, data.size() - at);
                co_await stream->write(asio::buffer(data.data() + at, n));
                at += n;
                piece = piece * 3 % 100003 + 1;
            }
            if (halfClose == HalfClose::afterData)
                co_await stream->shutdownWrite();
        } catch (const std::exception &) {
            writeError = std::current_exception();
        }
    };
    auto reader = [&]() -> asio::awaitable<void> {
        std::string buffer(64 * 1024, '\0');
        for (;;) {
            const std::size_t n = co_await stream->readSome(asio::buffer(buffer));
            if (n == 0)
                break;
            received.append(buffer, 0, n);
            if (halfClose == HalfClose::afterEcho && received.size() == data.size())
                co_await stream->shutdownWrite();
        }
    };
    co_await (writer() && reader());
    if (writeError)
        std::rethrow_exception(writeError);
    co_return received;
}

// Sends each datagram to the UDP echo server and gives the answers; a datagram without an answer is
// sent again (UDP may be lost).
asio::awaitable<std::vector<std::string>> udpEchoThrough(Outbound &outbound, std::uint16_t echoPort,
                                                         const std::vector<std::string> &datagrams)
{
    const auto executor = co_await asio::this_coro::executor;
    const Destination echo = Destination::fromHost("127.0.0.1", echoPort);
    PacketConnPtr conn = co_await outbound.dialPacket(echo, dialContext());
    std::vector<std::string> replies;
    std::string buffer(maxDatagramSize, '\0');
    for (const std::string &datagram : datagrams) {
        for (int attempt = 0;; ++attempt) {
            if (attempt == 40)
                throw std::runtime_error("no answer to a datagram");
            co_await conn->sendTo(asio::buffer(datagram), echo);
            asio::steady_timer timer(executor, 250ms);
            auto result = co_await (conn->receiveFrom(asio::buffer(buffer))
                                    || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (result.index() == 0) {
                const Datagram reply = std::get<0>(result);
                EXPECT_EQ(reply.peer.toString(), echo.toString());
                replies.emplace_back(buffer, 0, reply.size);
                break;
            }
        }
    }
    conn->close();
    co_return replies;
}

// What a dial or the first exchange fails with; "" when it worked.
std::string failureOf(Outbound &outbound, std::uint16_t echoPort)
{
    return runAsio<std::string>([&]() -> asio::awaitable<std::string> {
        try {
            (void)co_await echoThrough(outbound, echoPort, "ping");
        } catch (const std::exception &e) {
            co_return e.what();
        }
        co_return "";
    });
}

OutboundPtr node(const std::string &json)
{
    const boost::json::object options = boost::json::parse(json).as_object();
    return makeOutbound(options, std::string(options.at("tag").as_string()),
                        std::string(options.at("type").as_string()));
}

std::string jsonString(const std::string &text)
{
    return boost::json::serialize(boost::json::value(text));
}

class ProtocolServers : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certificate = layers_test::TestCertificate::localhost();
        certificateDir = std::make_unique<QTemporaryDir>();
        certificatePath = certificateDir->filePath(QStringLiteral("cert.pem"));
        keyPath = certificateDir->filePath(QStringLiteral("key.pem"));
        QFile cert(certificatePath);
        QFile key(keyPath);
        ASSERT_TRUE(cert.open(QIODevice::WriteOnly) && key.open(QIODevice::WriteOnly));
        cert.write(QByteArray::fromStdString(certificate.certificatePem));
        key.write(QByteArray::fromStdString(certificate.keyPem));
        cert.close();
        key.close();
        for (std::uint16_t *port : {&vmessTcp, &vmessWs, &vlessTcp, &vlessTls, &vlessWsTls, &trojanTls, &trojanTcp})
            *port = freePort();
        const std::string tls =
            R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
            + certificatePath.toStdString() + R"(","keyFile":")" + keyPath.toStdString() + R"("}]}})";
        const std::string wsTls =
            R"("streamSettings":{"network":"ws","wsSettings":{"path":"/vl"},"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
            + certificatePath.toStdString() + R"(","keyFile":")" + keyPath.toStdString() + R"("}]}})";
        auto inbound = [](std::uint16_t port, const std::string &protocol, const std::string &settings,
                          const std::string &stream = {}) {
            return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":")" + protocol
                + R"(","settings":)" + settings + (stream.empty() ? "" : "," + stream) + "}";
        };
        const std::string vmessUsers = R"({"clients":[{"id":")" + testUuid + R"(","alterId":0}]})";
        const std::string vlessUsers = R"({"clients":[{"id":")" + testUuid + R"("}],"decryption":"none"})";
        const std::string trojanUsers = R"({"clients":[{"password":")" + testPassword + R"("}]})";
        v2ray = startV2ray(
            "[" + inbound(vmessTcp, "vmess", vmessUsers) + ","
                + inbound(vmessWs, "vmess", vmessUsers,
                          R"("streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}})")
                + "," + inbound(vlessTcp, "vless", vlessUsers) + "," + inbound(vlessTls, "vless", vlessUsers, tls) + ","
                + inbound(vlessWsTls, "vless", vlessUsers, wsTls) + "," + inbound(trojanTls, "trojan", trojanUsers, tls)
                + "," + inbound(trojanTcp, "trojan", trojanUsers) + "]",
            {vmessTcp, vmessWs, vlessTcp, vlessTls, vlessWsTls, trojanTls, trojanTcp});
        fallback = std::make_unique<HttpOrigin>();
        trojanGfw = startTrojanGfw(testPassword, certificatePath, keyPath, fallback->port());
    }
    static void TearDownTestSuite()
    {
        v2ray.reset();
        trojanGfw.reset();
        fallback.reset();
        certificateDir.reset();
    }
    void SetUp() override
    {
        if (!v2ray || !v2ray->ready())
            GTEST_SKIP() << "v2ray did not start";
    }

    // The "tls" of a node that verifies the test's certificate.
    static std::string pinnedTls()
    {
        return R"("tls":{"enabled":true,"server_name":"localhost","certificate":)"
            + jsonString(certificate.certificatePem) + "}";
    }
    static std::string server(std::uint16_t port)
    {
        return R"("server":"127.0.0.1","server_port":)" + std::to_string(port);
    }
    static std::string vmess(const std::string &tag, std::uint16_t port, const std::string &rest,
                             const std::string &uuid = testUuid)
    {
        return R"({"type":"vmess","tag":")" + tag + "\"," + server(port) + R"(,"uuid":")" + uuid + "\"" + rest + "}";
    }
    static std::string vless(const std::string &tag, std::uint16_t port, const std::string &rest,
                             const std::string &uuid = testUuid)
    {
        return R"({"type":"vless","tag":")" + tag + "\"," + server(port) + R"(,"uuid":")" + uuid + "\"" + rest + "}";
    }
    static std::string trojan(const std::string &tag, std::uint16_t port, const std::string &rest,
                              const std::string &password = testPassword)
    {
        return R"({"type":"trojan","tag":")" + tag + "\"," + server(port) + R"(,"password":")" + password + "\"" + rest
            + "}";
    }

    static inline layers_test::TestCertificate certificate;
    static inline std::unique_ptr<QTemporaryDir> certificateDir;
    static inline QString certificatePath, keyPath;
    static inline std::unique_ptr<ServerProcess> v2ray;
    static inline std::unique_ptr<ServerProcess> trojanGfw;
    static inline std::unique_ptr<HttpOrigin> fallback;
    static inline std::uint16_t vmessTcp = 0, vmessWs = 0, vlessTcp = 0, vlessTls = 0, vlessWsTls = 0, trojanTls = 0,
                                trojanTcp = 0;
    TcpEcho echo;
    UdpEcho udpEcho;
};

TEST_F(ProtocolServers, VmessCarriesBothDirectionsWithEverySecurityOverTcpAndWebSocket)
{
    const std::string data = layers_test::randomBytes(1024 * 1024 + 77);
    const std::string ws = R"(,"transport":{"type":"ws","path":"/vm"})";
    for (const char *security :
         {R"(,"security":"auto")", R"(,"security":"aes-128-gcm")", R"(,"security":"aes-128-gcm","global_padding":true)",
          R"(,"security":"chacha20-poly1305","global_padding":true)", R"(,"security":"none")",
          R"(,"security":"zero")"}) {
        for (const bool overWs : {false, true}) {
            SCOPED_TRACE(std::string(security) + (overWs ? " over ws" : " over tcp"));
            const OutboundPtr vm = node(vmess("vm", overWs ? vmessWs : vmessTcp, security + (overWs ? ws : "")));
            const std::string received = runAsio<std::string>([&]() { return echoThrough(*vm, echo.port(), data); });
            EXPECT_EQ(received.size(), data.size());
            EXPECT_TRUE(received == data);
        }
    }
}

TEST_F(ProtocolServers, VlessAndTrojanCarryBothDirectionsOverEveryLayer)
{
    ASSERT_TRUE(trojanGfw->ready()) << trojanGfw->output().toStdString();
    const std::string data = layers_test::randomBytes(2 * 1024 * 1024 + 5);
    const std::string wsTls = R"(,"transport":{"type":"ws","path":"/vl"},)" + pinnedTls();
    struct Case
    {
        const char *name;
        std::string options;
        HalfClose halfClose = HalfClose::afterData;
    };
    const std::vector<Case> nodes = {
        {"vless over tcp", vless("vl", vlessTcp, "")},
        {"vless over tls", vless("vl", vlessTls, "," + pinnedTls())},
        {"vless over ws and tls", vless("vl", vlessWsTls, wsTls)},
        {"trojan over tls (v2ray)", trojan("tj", trojanTls, "," + pinnedTls())},
        {"trojan over tcp (v2ray)", trojan("tj", trojanTcp, "")},
        {"trojan over tls (trojan-gfw)", trojan("tj", trojanGfw->port(), "," + pinnedTls()), HalfClose::afterEcho},
    };
    for (const Case &c : nodes) {
        SCOPED_TRACE(c.name);
        const OutboundPtr n = node(c.options);
        const std::string received = runAsio<std::string>(
            [&]() { return echoThrough(*n, echo.port(), data, c.halfClose); });
        EXPECT_EQ(received.size(), data.size());
        EXPECT_TRUE(received == data);
    }
}

TEST_F(ProtocolServers, TheCertificateIsVerifiedThroughThePinnedOneOnly)
{
    // Without the pinned certificate the system's trust store decides, and it does not know the test's.
    const OutboundPtr unpinned = node(trojan("tj", trojanTls, R"(,"tls":{"enabled":true,"server_name":"localhost"})"));
    const std::string error = failureOf(*unpinned, echo.port());
    EXPECT_NE(error.find("trojan outbound \"tj\""), std::string::npos) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    // The pinned certificate for another name is refused too.
    const OutboundPtr wrongName = node(trojan("tj", trojanTls,
                                              R"(,"tls":{"enabled":true,"server_name":"example.com","certificate":)"
                                                  + jsonString(certificate.certificatePem) + "}"));
    EXPECT_NE(failureOf(*wrongName, echo.port()), "");
    EXPECT_EQ(echo.accepted(), 0);
    const OutboundPtr pinned = node(vless("vl", vlessTls, "," + pinnedTls()));
    EXPECT_EQ(failureOf(*pinned, echo.port()), "");
}

TEST_F(ProtocolServers, UdpComesBackThroughEveryProtocol)
{
    const std::vector<std::string> datagrams = {"hello-udp", std::string(1200, 'x'), layers_test::randomBytes(1900)};
    std::vector<std::pair<const char *, std::string>> nodes = {
        {"vmess aes-128-gcm over tcp", vmess("vm", vmessTcp, R"(,"security":"aes-128-gcm")")},
        {"vmess none over ws", vmess("vm", vmessWs, R"(,"security":"none","transport":{"type":"ws","path":"/vm"})")},
        {"vless over tls", vless("vl", vlessTls, "," + pinnedTls())},
        {"trojan over tls (v2ray)", trojan("tj", trojanTls, "," + pinnedTls())},
    };
    if (trojanGfw->ready())
        nodes.emplace_back("trojan over tls (trojan-gfw)", trojan("tj", trojanGfw->port(), "," + pinnedTls()));
    for (const auto &[name, options] : nodes) {
        SCOPED_TRACE(name);
        const OutboundPtr n = node(options);
        EXPECT_TRUE(n->supportsUdp());
        const auto replies = runAsio<std::vector<std::string>>(
            [&]() { return udpEchoThrough(*n, udpEcho.port(), datagrams); });
        ASSERT_EQ(replies.size(), datagrams.size());
        for (std::size_t i = 0; i < datagrams.size(); ++i)
            EXPECT_TRUE(replies[i] == "ECHO:" + datagrams[i]) << i;
    }
}

TEST_F(ProtocolServers, WrongIdsNeverReachTheDestination)
{
    // VLESS refuses at once: the error names the node, never the id.
    {
        const OutboundPtr vl = node(vless("vl", vlessTls, "," + pinnedTls(), otherUuid));
        const std::string error = failureOf(*vl, echo.port());
        EXPECT_NE(error.find("vless outbound \"vl\": the server closed the connection without a response"),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find(otherUuid), std::string::npos) << error;
    }
    // Trojan has no answer to refuse with: v2ray ends the connection, trojan-gfw hands it to its
    // fallback web server, whose answer is all that comes back.
    {
        const OutboundPtr tj = node(trojan("tj", trojanTls, "," + pinnedTls(), "wrong password"));
        const std::string received = runAsio<std::string>([&]() -> asio::awaitable<std::string> {
            try {
                co_return co_await echoThrough(*tj, echo.port(), "ping");
            } catch (const StreamError &) {
                co_return "";
            }
        });
        EXPECT_EQ(received, "");
    }
    if (trojanGfw->ready()) {
        const OutboundPtr tj = node(trojan("tj", trojanGfw->port(), "," + pinnedTls(), "wrong password"));
        const std::string received = runAsio<std::string>([&]() -> asio::awaitable<std::string> {
            try {
                co_return co_await echoThrough(*tj, echo.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HalfClose::never);
            } catch (const StreamError &) {
                co_return "";
            }
        });
        EXPECT_EQ(received.rfind("HTTP/1.1 ", 0), 0u) << received;
        EXPECT_GE(fallback->accepted(), 1);
    }
    // A VMess server keeps a connection with an unknown id open and silent (so that a prober learns
    // nothing): the client sees no data within a while, and the destination is never contacted.
    {
        const OutboundPtr vm = node(vmess("vm", vmessTcp, R"(,"security":"aes-128-gcm")", otherUuid));
        const auto read = runAsio<std::optional<std::size_t>>([&]() -> asio::awaitable<std::optional<std::size_t>> {
            StreamPtr stream = co_await vm->dialStream(Destination::fromHost("127.0.0.1", echo.port()), dialContext());
            co_await stream->write(asio::buffer(std::string("ping")));
            asio::steady_timer limit(co_await asio::this_coro::executor, 3s);
            char buffer[64];
            const auto first = co_await (stream->readSome(asio::buffer(buffer))
                                         || limit.async_wait(asio::use_awaitable));
            stream->close();
            if (first.index() == 0)
                co_return std::get<0>(first);
            co_return std::nullopt;
        });
        EXPECT_FALSE(read.has_value());
    }
    EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(ProtocolServers, OptionsAreCheckedWithoutQuotingSecrets)
{
    struct Case
    {
        std::string options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {vmess("vm", vmessTcp, "", "a name longer than thirty bytes, secret"),
         "outbound \"vm\": uuid is neither a UUID nor a name of 1 to 30 bytes"},
        {vmess("vm", vmessTcp, R"(,"security":"aes-256-cfb")"),
         "outbound \"vm\": security must be one of auto, aes-128-gcm, chacha20-poly1305, none, zero"},
        {vmess("vm", vmessTcp, R"(,"network":"quic")"), "outbound \"vm\": network must be \"tcp\" or \"udp\""},
        {vless("vl", vlessTcp, "", ""), "outbound \"vl\": uuid is required"},
        {trojan("tj", trojanTls, "", ""), "outbound \"tj\": password is required"},
    };
    for (const Case &c : cases) {
        std::string error;
        try {
            (void)node(c.options);
        } catch (const ConfigError &e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.options;
        EXPECT_EQ(error.find("secret"), std::string::npos);
    }
    // Nodes this build cannot carry are built as such, with the reason naming what is missing.
    EXPECT_NE(node(vmess("vm", vmessTcp, R"(,"alter_id":64)"))->unavailableReason().find("alter_id above 0"),
              std::string::npos);
    EXPECT_NE(node(vless("vl", vlessTcp, R"(,"flow":"xtls-rprx-vision")"))->unavailableReason().find("not supported"),
              std::string::npos);
    // A node limited to one network refuses the other.
    const OutboundPtr tcpOnly = node(vless("vl", vlessTcp, R"(,"network":"tcp")"));
    EXPECT_FALSE(tcpOnly->supportsUdp());
}

TEST_F(ProtocolServers, TheCoreCarriesEveryNodeAndNamesTheOnesThatFail)
{
    CoreProcess core;
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    HttpOrigin origin;
    const std::uint16_t port = freePort();
    std::vector<std::string> good = {"vm", "vl", "tj"};
    std::string nodes = vmess("vm", vmessWs, R"(,"transport":{"type":"ws","path":"/vm"})") + ","
        + vless("vl", vlessWsTls, R"(,"transport":{"type":"ws","path":"/vl"},)" + pinnedTls()) + ","
        + trojan("tj", trojanTls, "," + pinnedTls()) + "," + vless("bad", vlessTls, "," + pinnedTls(), otherUuid) + ","
        + vmess("legacy", vmessTcp, R"(,"alter_id":64)");
    if (trojanGfw->ready()) {
        good.push_back("tg");
        nodes += "," + trojan("tg", trojanGfw->port(), "," + pinnedTls());
    }
    std::string members;
    for (const std::string &tag : good)
        members += "\"" + tag + "\",";
    // The urltest group gives every member a delay-test URL on the local origin.
    const std::string outbounds = R"([{"type":"selector","tag":"proxy","outbounds":[)" + members
        + R"("bad","legacy"]},{"type":"urltest","tag":"auto","outbounds":[)" + members
        + R"("bad","legacy"],"url":"http://127.0.0.1:)" + std::to_string(origin.port())
        + R"(/generate_204","interval":"10m"},)" + nodes + "]";
    control.start(mixedConfig(port, outbounds, R"({"final":"proxy"})"));

    for (const std::string &tag : good) {
        SCOPED_TRACE(tag);
        control.call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", tag}});
        const HttpResult viaConnect = getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/300007");
        EXPECT_EQ(viaConnect.status, 200);
        EXPECT_TRUE(viaConnect.body == HttpOrigin::payload(300007));
        const HttpResult viaSocks = getViaSocks(port, "localhost", origin.port(), "/bytes/1000");
        EXPECT_EQ(viaSocks.status, 200);
        const json::object delay = control.call("core.testDelay", {{"tag", tag}, {"timeout_ms", 10000}}).as_object();
        EXPECT_GT(delay.at("delay").as_int64(), 0) << json::toCompact(delay);
        // A SOCKS5 UDP association on the mixed port goes out through the node as well, and the answer
        // names the echo server as its source.
        SocksUdpClient udp(port);
        ASSERT_TRUE(udp.ok()) << "reply " << udp.replyCode;
        const std::string payload = "udp through " + tag + std::string(1500, '.');
        const auto answer = udp.exchange("127.0.0.1", udpEcho.port(), payload);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->first, "ECHO:" + payload);
        EXPECT_EQ(answer->second, "127.0.0.1:" + std::to_string(udpEcho.port()));
    }

    // A wrong id: the delay test says why, naming the node; a connection through it ends with a
    // warning in the log that names it too; the id appears nowhere.
    const json::object badDelay = control.call("core.testDelay", {{"tag", "bad"}, {"timeout_ms", 10000}}).as_object();
    EXPECT_EQ(badDelay.at("delay").as_int64(), 0);
    EXPECT_NE(std::string(badDelay.at("error").as_string()).find("vless outbound \"bad\""), std::string::npos)
        << json::toCompact(badDelay);
    control.call("core.selectProxy", {{"group_tag", "proxy"}, {"outbound_tag", "bad"}});
    EXPECT_NE(getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/10").status, 200);
    EXPECT_TRUE(waitUntil([&]() { return control.sawLog("vless outbound \"bad\": the server closed"); }, 10s));
    // The legacy header is refused before any connection, with the reason.
    const json::object legacyDelay =
        control.call("core.testDelay", {{"tag", "legacy"}, {"timeout_ms", 10000}}).as_object();
    EXPECT_NE(std::string(legacyDelay.at("error").as_string()).find("alter_id above 0"), std::string::npos)
        << json::toCompact(legacyDelay);

    for (const auto &event : control.events) {
        const std::string text = json::toCompact(event.params);
        EXPECT_EQ(text.find(otherUuid), std::string::npos) << text;
        EXPECT_EQ(text.find(testUuid), std::string::npos) << text;
        EXPECT_EQ(text.find(testPassword), std::string::npos) << text;
    }
}

} // namespace

namespace {

// The system trust store as a node without a pinned certificate sees it: a bundle file and a hashed
// directory (SSL_CERT_FILE and SSL_CERT_DIR point both at the test's). A certificate found in either
// verifies, a stranger's does not.
TEST_F(ProtocolServers, TheSystemTrustStoreIsReadFromItsBundleAndItsHashedDirectory)
{
    QTemporaryDir dir;
    const QString certs = dir.filePath(QStringLiteral("certs"));
    ASSERT_TRUE(QDir().mkpath(certs));
    QFile inDirectory(certs + QStringLiteral("/test.pem"));
    ASSERT_TRUE(inDirectory.open(QIODevice::WriteOnly));
    inDirectory.write(QByteArray::fromStdString(certificate.certificatePem));
    inDirectory.close();
    // The directory is looked up by subject hash, as c_rehash leaves it.
    QProcess rehash;
    rehash.start(QStringLiteral("openssl"), {QStringLiteral("rehash"), certs});
    ASSERT_TRUE(rehash.waitForFinished(30000) && rehash.exitCode() == 0) << rehash.readAllStandardError().toStdString();
    // A stranger under another name: a certificate with the same subject would be found first and
    // fail the check for the right one.
    const layers_test::TestCertificate other = layers_test::TestCertificate::make("stranger", "DNS:stranger");
    QFile bundle(dir.filePath(QStringLiteral("bundle.pem")));
    ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
    bundle.write(QByteArray::fromStdString(other.certificatePem));
    bundle.close();

    const std::string systemTls = R"(,"tls":{"enabled":true,"server_name":"localhost"})";
    struct Case
    {
        const char *name;
        QString file, directory;
        bool verifies;
    };
    const QString nowhere = dir.filePath(QStringLiteral("missing"));
    HttpOrigin origin;
    const std::vector<Case> cases = {
        {"the server's certificate in the hashed directory", bundle.fileName(), certs, true},
        {"the server's certificate in the bundle", inDirectory.fileName(), nowhere, true},
        {"only a stranger's certificate", bundle.fileName(), nowhere, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SSL_CERT_FILE"), c.file);
        env.insert(QStringLiteral("SSL_CERT_DIR"), c.directory);
        CoreProcess core({}, env);
        ASSERT_TRUE(core.start());
        Control control(core.socketPath());
        // The group gives the node's delay test a URL on the local origin.
        control.start(mixedConfig(freePort(),
                                  R"([{"type":"urltest","tag":"auto","outbounds":["tj"],"url":"http://127.0.0.1:)"
                                      + std::to_string(origin.port()) + R"(/generate_204","interval":"10m"},)"
                                      + trojan("tj", trojanTls, systemTls) + "]"));
        const json::object delay = control.call("core.testDelay", {{"tag", "tj"}, {"timeout_ms", 10000}}).as_object();
        if (c.verifies) {
            EXPECT_GT(delay.at("delay").as_int64(), 0) << json::toCompact(delay);
        } else {
            EXPECT_EQ(delay.at("delay").as_int64(), 0);
            EXPECT_NE(std::string(delay.at("error").as_string()).find("certificate verify failed"), std::string::npos)
                << json::toCompact(delay);
        }
    }
}

} // namespace
