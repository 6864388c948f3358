// The core's Shadowsocks outbound against servers other people wrote: shadowsocks-libev's ss-server
// with every AEAD cipher over TCP and UDP, v2ray 4.34's shadowsocks inbound, and both SIP003 plugins
// Debian packages (simple-obfs, v2ray-plugin) run as ss-server runs them. The 2022 methods, which no
// packaged server speaks, against a server written in the test. Wrong passwords, bad options and
// missing plugins fail with messages that name the node and never the secret.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include "core-service/outbounddialer.h"
#include "core-service/protocols/shadowsocks.h"
#include "core-service/serviceerrors.h"
#include "proxyservers.h"
#include "support/processes.h"
#include "support/shadowsocks2022peer.h"

using namespace coreservice_test;
using namespace boost::asio::experimental::awaitable_operators;
namespace cs = norvane::coreservice;

namespace {

const char *const aeadCiphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                   "xchacha20-ietf-poly1305"};

// Builds a dial context in which only the deadline is set, `limit` from now (10 s by default).
// Each dial below makes its own context, so the budget starts when that dial starts and not when
// the test starts.
cs::DialContext dialContext(std::chrono::seconds limit = 10s)
{
    cs::DialContext context;
    context.deadline = std::chrono::steady_clock::now() + limit;
    return context;
}

boost::json::object nodeOptions(const std::string &method, const std::string &password, std::uint16_t port,
                                boost::json::object extra = {})
{
    boost::json::object o{{"type", "shadowsocks"},
                          {"server", "127.0.0.1"},
                          {"server_port", port},
                          {"method", method},
                          {"password", password}};
    for (const auto &member : extra)
        o[member.key()] = member.value();
    return o;
}

// Writes data through the stream while reading the answer, then reads to the end. The write side is
// half-closed after the whole echo came back: ss-server and its plugins end the whole connection
// when the client half-closes. A peer that answers only at the end of the request (echo false)
// gets the half-close right after the data.
asio::awaitable<std::string> roundTrip(cs::AsyncStream &stream, const std::string &data, bool echo = true)
{
    // Shared by reference between the two coroutines below; only the reader appends to it.
    std::string received;
    // The step sizes run 1, 6, 31, 156, 781, 3906, 19531, 97656, 88281, ...: each is five times
    // the last, taken modulo 200000, plus one. So no write exceeds 200000 bytes, and the last
    // write is cut down to whatever remains.
    auto writer = [&]() -> asio::awaitable<void> {
        // Writes of uneven sizes, as a relay delivers them.
        for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 5 % 200000 + 1)
            co_await stream.write(asio::buffer(data.data() + at, std::min(step, data.size() - at)));
        // In this mode the writer owns the half-close and sends it right after the last byte;
        // otherwise peer and client would each wait for the other.
        if (!echo)
            co_await stream.shutdownWrite();
    };
    // Reads until the stream reports end of data (zero bytes) and half-closes once the echo is
    // complete. If readSome throws, the exception ends the round trip.
    auto reader = [&]() -> asio::awaitable<void> {
        std::vector<char> buffer(70000);
        // Starts as true when echo is false, so the reader never sends a second shutdownWrite
        // after the writer's.
        bool closed = !echo;
        for (;;) {
            const std::size_t n = co_await stream.readSome(asio::buffer(buffer));
            if (n == 0)
                break;
            received.append(buffer.data(), n);
            // Reached once at least as many bytes have come back as were sent. The flag ensures
            // the shutdown happens exactly once, even though reading continues until end of data.
            if (!closed && received.size() >= data.size()) {
                closed = true;
                co_await stream.shutdownWrite();
            }
        }
    };
    // The && operator from awaitable_operators runs both coroutines concurrently and waits for
    // both. If one throws, the other is cancelled and the exception reaches the caller.
    co_await (writer() && reader());
    // May differ in size from `data`; callers compare sizes and contents themselves.
    co_return received;
}

// Sends a datagram and waits for one answer; sends again when none came (UDP may be lost, and a
// server may set up its UDP side a moment after its TCP side).
asio::awaitable<std::pair<std::string, std::string>> exchange(cs::PacketConn &conn, const std::string &data,
                                                              cs::Destination to)
{
    // Needed to build the per-attempt timer on the same executor as the connection.
    const auto executor = co_await asio::this_coro::executor;
    std::vector<char> buffer(65536);
    // The whole exchange gets testing_support::scaled(15s); each attempt waits 250 ms for an
    // answer before sending again.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(15s);
    while (std::chrono::steady_clock::now() < deadline) {
        co_await conn.sendTo(asio::buffer(data), to);
        asio::steady_timer timer(executor, std::chrono::milliseconds(250));
        // The || operator yields a variant holding whichever side finished first and cancels the
        // other. Index 0 means a datagram arrived before the timer fired.
        auto result = co_await (conn.receiveFrom(asio::buffer(buffer))
                                || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 0) {
            const cs::Datagram d = std::get<0>(result);
            // Returns the payload together with the source the datagram reports. This lets tests
            // check that the answer names the destination, not the proxy server.
            co_return std::pair(std::string(buffer.data(), d.size), d.peer.toString());
        }
    }
    // Reached only after every attempt within the deadline went unanswered.
    throw std::runtime_error("no answer to a datagram");
}

// Deterministic test data drawn from the 58 characters 'A' through 'z'. For example, i = 1 gives
// 'A' + 13 = 'N'. Without the i / 251 term the string would repeat every 58 bytes, so a chunk
// moved by a multiple of 58 would still compare equal. The term shifts the sequence by one every
// 251 bytes.
std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char('A' + (i * 13 + i / 251) % 58);
    return s;
}

std::string dialError(cs::Outbound &outbound, bool udp = false)
{
    try {
        runAsio<int>([&]() -> asio::awaitable<int> {
            const cs::DialContext context = dialContext();
            if (udp)
                (void)co_await outbound.dialPacket(cs::Destination::fromHost("127.0.0.1", 9), context);
            else
                (void)co_await outbound.dialStream(cs::Destination::fromHost("127.0.0.1", 9), context);
            co_return 0;
        });
    } catch (const cs::DialFailure &e) {
        return e.what();
    }
    return "dialled";
}

// gtest builds a fresh fixture for each test, so every test gets its own TCP echo and UDP echo
// destinations.
class CoreShadowsocks : public ::testing::Test
{
protected:
    TcpEcho echo;
    UdpEcho udpEcho;
};

TEST_F(CoreShadowsocks, SsServerCarriesTcpAndUdpWithEveryAeadCipher)
{
    const std::string data = pattern(3 * 1024 * 1024 + 7);
    for (const char *method : aeadCiphers) {
        SCOPED_TRACE(method);
        // Each cipher gets a different password, so no iteration can pass on keys left over from
        // the one before.
        const std::string password = std::string("secret of ") + method;
        // A fresh ss-server per cipher; its output is printed if it does not become ready.
        auto server = startSsServer(method, password);
        ASSERT_TRUE(server->ready()) << server->output().toStdString();
        cs::ShadowsocksOutbound node(nodeOptions(method, password, server->port()), "ss-node");
        // With default options the node must be usable, and it must offer UDP.
        ASSERT_FALSE(node.unsupported().has_value());
        EXPECT_TRUE(node.supportsUdp());

        const std::string back = runAsio<std::string>([&]() -> asio::awaitable<std::string> {
            const cs::DialContext context = dialContext();
            auto stream = co_await node.dialStream(cs::Destination::fromHost("127.0.0.1", echo.port()), context);
            co_return co_await roundTrip(*stream, data);
        });
        EXPECT_EQ(back.size(), data.size());
        // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two 3 MiB strings; the
        // size check above reports the lengths.
        EXPECT_TRUE(back == data);

        const auto [reply, from] = runAsio<std::pair<std::string, std::string>>(
            [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
                const cs::DialContext context = dialContext();
                // The packet connection is dialled toward the UDP echo, and exchange sends each
                // datagram to the same destination.
                auto conn = co_await node.dialPacket(cs::Destination::fromHost("127.0.0.1", udpEcho.port()), context);
                co_return co_await exchange(*conn, "hello-udp", cs::Destination::fromHost("127.0.0.1", udpEcho.port()));
            });
        EXPECT_EQ(reply, "ECHO:hello-udp");
        // The reported source must be the echo's address, not the ss-server's port.
        EXPECT_EQ(from, "127.0.0.1:" + std::to_string(udpEcho.port()));
    }
}

// A destination that speaks first: the request goes out alone once the client has said nothing for
// a moment, and the greeting comes back.
TEST_F(CoreShadowsocks, ServerFirstProtocolsGetTheirGreeting)
{
    TcpEcho greeter("220 hello from the destination\r\n");
    auto server = startSsServer("chacha20-ietf-poly1305", "pw");
    ASSERT_TRUE(server->ready());
    cs::ShadowsocksOutbound node(nodeOptions("chacha20-ietf-poly1305", "pw", server->port()), "ss-node");
    // The client writes nothing here, so the only data on the stream is what the destination sends
    // first.
    const std::string greeting = runAsio<std::string>([&]() -> asio::awaitable<std::string> {
        const cs::DialContext context = dialContext();
        auto stream = co_await node.dialStream(cs::Destination::fromHost("127.0.0.1", greeter.port()), context);
        std::string got;
        std::vector<char> buffer(100);
        // Reads until a CRLF or end of data, because the greeting may arrive in several pieces.
        while (got.find("\r\n") == std::string::npos) {
            const std::size_t n = co_await stream->readSome(asio::buffer(buffer));
            if (n == 0)
                break;
            got.append(buffer.data(), n);
        }
        co_return got;
    });
    EXPECT_EQ(greeting, "220 hello from the destination\r\n");
}

TEST_F(CoreShadowsocks, V2rayShadowsocksInboundCarriesTcpAndUdp)
{
    auto server = startV2rayShadowsocks("aes-128-gcm", "v2ray secret");
    ASSERT_TRUE(server->ready()) << server->output().toStdString();
    cs::ShadowsocksOutbound node(nodeOptions("aes-128-gcm", "v2ray secret", server->port()), "v2-node");
    const std::string data = pattern(1024 * 1024);
    const std::string back = runAsio<std::string>([&]() -> asio::awaitable<std::string> {
        const cs::DialContext context = dialContext();
        auto stream = co_await node.dialStream(cs::Destination::fromHost("127.0.0.1", echo.port()), context);
        co_return co_await roundTrip(*stream, data);
    });
    EXPECT_TRUE(back == data) << back.size();
    const auto [reply, from] = runAsio<std::pair<std::string, std::string>>(
        [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            const cs::DialContext context = dialContext();
            // Dialled with an empty destination; exchange names the target on each datagram
            // instead.
            auto conn = co_await node.dialPacket({}, context);
            co_return co_await exchange(*conn, "via v2ray", cs::Destination::fromHost("127.0.0.1", udpEcho.port()));
        });
    EXPECT_EQ(reply, "ECHO:via v2ray");
}

// ss-server goes silent on a request it cannot authenticate; v2ray reads on and then drops it. Either
// way the connection ends with an error that names the node and suggests the password, and the
// password itself appears nowhere.
TEST_F(CoreShadowsocks, WrongPasswordEndsWithAClearErrorNamingTheNode)
{
    // Both servers know "the right one", while the node below uses a different password.
    auto ssServer = startSsServer("aes-256-gcm", "the right one");
    auto v2Server = startV2rayShadowsocks("aes-128-gcm", "the right one");
    ASSERT_TRUE(ssServer->ready());
    ASSERT_TRUE(v2Server->ready());
    struct Case
    {
        const char *method;
        std::uint16_t port;
    };
    for (const Case &c : {Case{"aes-256-gcm", ssServer->port()}, Case{"aes-128-gcm", v2Server->port()}}) {
        SCOPED_TRACE(c.method);
        // The node is assembled by hand rather than from options, which lets the test set
        // firstResponseLimit. The 1500 ms limit bounds how long a silent ss-server is waited on.
        auto node = std::make_shared<cs::ShadowsocksNode>();
        node->tag = "Tokyo 03";
        node->keys = cs::shadowsocksKeys(*cs::shadowsocksMethod(c.method), "hunter2-wrong");
        node->firstResponseLimit = 1500ms;
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        try {
            runAsio<int>([&]() -> asio::awaitable<int> {
                // A plain TCP connection to the server, which the ShadowsocksStream then wraps
                // with the node's keys and the echo destination.
                auto socket = co_await cs::dialDirect(cs::Destination::fromHost("127.0.0.1", c.port),
                                                      dialContext().deadline);
                cs::ShadowsocksStream stream(std::make_unique<cs::TcpStream>(std::move(socket)), node,
                                             cs::Destination::fromHost("127.0.0.1", echo.port()));
                co_await stream.write(asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
                std::vector<char> buffer(1000);
                // Reads until end of data. The StreamError the test expects is thrown from this
                // loop or from the write above, and it is caught below.
                for (;;) {
                    if (co_await stream.readSome(asio::buffer(buffer)) == 0)
                        break;
                }
                co_return 0;
            });
        } catch (const cs::StreamError &e) {
            error = e.what();
        }
        // The message must quote the node's tag, mention the password, and not contain any part of
        // the wrong password.
        EXPECT_NE(error.find("shadowsocks outbound \"Tokyo 03\""), std::string::npos) << error;
        EXPECT_NE(error.find("password"), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        // The whole failed attempt must finish well within the scaled 20 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::scaled(20s));
    }
}

TEST_F(CoreShadowsocks, PluginsRunAsChildProcessesBesideSsServersOwn)
{
    struct Case
    {
        const char *plugin;
        const char *serverPlugin;
        const char *serverOptions;
        const char *clientOptions;
    };
    // Each case pairs the client plugin and its options with the server-side plugin and the
    // options ss-server passes to it.
    const Case cases[] = {
        {"obfs-local", "obfs-server", "obfs=http", "obfs=http;obfs-host=www.example.com"},
        {"v2ray-plugin", "ss-v2ray-plugin", "server;path=/tunnel", "path=/tunnel;host=www.example.com"},
    };
    const std::string data = pattern(2 * 1024 * 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plugin);
        auto server = startSsServer("aes-128-gcm", "plugged",
                                    {"--plugin", c.serverPlugin, "--plugin-opts", c.serverOptions});
        ASSERT_TRUE(server->ready()) << server->output().toStdString();
        auto node = std::make_unique<cs::ShadowsocksOutbound>(
            nodeOptions("aes-128-gcm", "plugged", server->port(),
                        {{"plugin", c.plugin}, {"plugin_opts", c.clientOptions}}),
            "plugged-node");
        ASSERT_FALSE(node->unsupported().has_value()) << *node->unsupported();
        EXPECT_EQ(node->pluginProcess(), -1); // started by the first connection

        // Two connections through the same node; after both, the node must report a running plugin
        // process.
        for (int i = 0; i < 2; ++i) {
            const std::string back = runAsio<std::string>([&]() -> asio::awaitable<std::string> {
                const cs::DialContext context = dialContext();
                auto stream = co_await node->dialStream(cs::Destination::fromHost("127.0.0.1", echo.port()), context);
                co_return co_await roundTrip(*stream, data);
            });
            EXPECT_TRUE(back == data) << back.size();
        }
        const int pid = node->pluginProcess();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(testing_support::processRuns(pid));
        // The configuration stops: the plugin goes with its node.
        node.reset();
        EXPECT_TRUE(waitUntil([pid]() { return !testing_support::processRuns(pid); }, 10s));
    }
}

// A plugin is a child of the core: it starts with its three standard streams and none of the core's
// descriptors (here one the test opened without close-on-exec stands for them).
TEST_F(CoreShadowsocks, APluginStartsWithItsStandardStreamsOnly)
{
    // A fake obfs-local in a temporary directory. It writes its /proc/self/fd listing to a .part
    // file and then renames it, so the test never reads a half-written listing.
    QTemporaryDir bin;
    const QString listing = bin.filePath(QStringLiteral("descriptors"));
    QFile fake(bin.filePath(QStringLiteral("obfs-local")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\nls -l /proc/self/fd/ > \"$FAKE_PLUGIN_LISTING.part\"\n"
               "mv \"$FAKE_PLUGIN_LISTING.part\" \"$FAKE_PLUGIN_LISTING\"\n");
    fake.close();
    fake.setPermissions(fake.permissions() | QFile::ExeOwner);
    const QByteArray savedPath = qgetenv("PATH");
    // The fake is put first on PATH only while the node is constructed. PATH is restored right
    // after, yet the dial below still runs the fake.
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + savedPath);
    // Left set until after the dial, because the plugin reads it from the environment it is
    // started with.
    qputenv("FAKE_PLUGIN_LISTING", QFile::encodeName(listing));
    cs::ShadowsocksOutbound node(nodeOptions("aes-128-gcm", "pw", 8388, {{"plugin", "obfs-local"}}), "fake-node");
    qputenv("PATH", savedPath);
    ASSERT_FALSE(node.unsupported().has_value()) << *node.unsupported();

    // Opened without O_CLOEXEC, so any exec'd child that keeps the core's descriptors would show
    // it in its listing.
    const int leaked = ::open("/dev/zero", O_RDONLY); // inheritable
    ASSERT_GE(leaked, 0);
    (void)dialError(node); // the fake listens nowhere
    ::close(leaked);
    qunsetenv("FAKE_PLUGIN_LISTING");
    // The rename makes the file appear only once the listing is complete.
    ASSERT_TRUE(waitUntil([&]() { return QFile::exists(listing); }, 10s));
    QFile file(listing);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QStringList extra;
    // Each descriptor line of `ls -l` ends in "<fd> -> <target>"; other lines (such as the "total"
    // line) have no arrow and are skipped.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const qsizetype arrow = line.indexOf(QStringLiteral(" -> "));
        if (arrow < 0)
            continue;
        // The descriptor number is the last space-separated word before the arrow.
        const QString fd = line.left(arrow).section(QLatin1Char(' '), -1);
        const QString target = line.mid(arrow + 4);
        // Its standard streams, and the directory its own listing opened.
        if (fd.toInt() > 2 && !(target.startsWith(QLatin1String("/proc/")) && target.endsWith(QLatin1String("/fd"))))
            extra << fd + QStringLiteral(" -> ") + target;
    }
    // Any other descriptor found in the plugin is reported with its target.
    EXPECT_TRUE(extra.isEmpty()) << extra.join(QStringLiteral("\n")).toStdString();
}

TEST_F(CoreShadowsocks, AMissingOrUnknownPluginFailsOnlyItsNodeWithAMessageNamingIt)
{
    const QByteArray savedPath = qgetenv("PATH");
    QTemporaryDir empty;
    // An empty directory as PATH during construction, so obfs-local cannot be found.
    qputenv("PATH", empty.path().toUtf8());
    cs::ShadowsocksOutbound missing(nodeOptions("aes-128-gcm", "pw", 8388, {{"plugin", "obfs-local"}}), "obfs-node");
    qputenv("PATH", savedPath);
    ASSERT_TRUE(missing.unsupported().has_value());
    // The reason names the plugin and the package that provides it.
    EXPECT_EQ(*missing.unsupported(), "plugin \"obfs-local\" is not installed (Debian package simple-obfs)");
    // When dialled, the same reason comes back prefixed with the node's tag.
    EXPECT_EQ(dialError(missing),
              "outbound \"obfs-node\": plugin \"obfs-local\" is not installed (Debian package "
              "simple-obfs)");
    // A node without its plugin does not offer UDP.
    EXPECT_FALSE(missing.supportsUdp());

    const boost::json::object unknown = nodeOptions("aes-128-gcm", "pw", 8388, {{"plugin", "kcptun"}});
    // The reason can be computed from options alone, without building an outbound.
    EXPECT_EQ(cs::shadowsocksUnsupportedReason(unknown), "plugin \"kcptun\" is not supported by this core build");
    // Constructing a node with an unsupported method does not throw; only its stream and packet
    // dials fail, both with the same message.
    cs::ShadowsocksOutbound legacy(nodeOptions("rc4-md5", "pw", 8388), "old-node");
    EXPECT_EQ(dialError(legacy), "outbound \"old-node\": method \"rc4-md5\" is not supported by this core build");
    EXPECT_EQ(dialError(legacy, true), "outbound \"old-node\": method \"rc4-md5\" is not supported by this core build");
}

TEST_F(CoreShadowsocks, BadOptionsAreConfigurationErrorsThatNeverQuoteThePassword)
{
    struct Case
    {
        boost::json::object options;
        const char *message;
    };
    // Each case removes or breaks one option. The expected text follows the `outbound "bad-node":
    // ` prefix and contains no password value.
    const Case cases[] = {
        {{{"server", "127.0.0.1"}, {"method", "aes-128-gcm"}, {"password", "pw"}}, "server_port is required"},
        {{{"server", "127.0.0.1"}, {"server_port", 70000}, {"method", "aes-128-gcm"}, {"password", "pw"}},
         "server_port must be between 1 and 65535"},
        {{{"server_port", 1}, {"method", "aes-128-gcm"}, {"password", "pw"}}, "server is required"},
        {{{"server", "h"}, {"server_port", 1}, {"password", "pw"}}, "method is required"},
        {{{"server", "h"}, {"server_port", 1}, {"method", "aes-128-gcm"}}, "password is required"},
        {{{"server", "h"}, {"server_port", 1}, {"method", "aes-128-gcm"}, {"password", "pw"}, {"network", "sctp"}},
         "network must be \"tcp\" or \"udp\""},
        {{{"server", "h"}, {"server_port", 1}, {"method", "2022-blake3-aes-256-gcm"}, {"password", "s3cr3t-value"}},
         "password: the password is not a base64 key"},
        {{{"server", "h"}, {"server_port", 1}, {"method", "2022-blake3-aes-256-gcm"}, {"password", "AAAAAAAA"}},
         "password: the password's key must be 32 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            cs::ShadowsocksOutbound node(c.options, "bad-node");
            // Reached only if the constructor accepted the options.
            ADD_FAILURE() << "accepted";
        } catch (const cs::ConfigError &e) {
            // Only ConfigError is caught, so any other exception type fails the test.
            EXPECT_EQ(std::string(e.what()), std::string("outbound \"bad-node\": ") + c.message);
        }
    }

    // network "tcp" turns off UDP: supportsUdp is false, and a packet dial fails with this
    // message.
    cs::ShadowsocksOutbound tcpOnly(nodeOptions("aes-128-gcm", "pw", 8388, {{"network", "tcp"}}), "tcp-node");
    EXPECT_FALSE(tcpOnly.supportsUdp());
    EXPECT_EQ(dialError(tcpOnly, true), "outbound \"tcp-node\" does not carry UDP");
    // network "udp" makes a stream dial fail, naming the network value.
    cs::ShadowsocksOutbound udpOnly(nodeOptions("aes-128-gcm", "pw", 8388, {{"network", "udp"}}), "udp-node");
    EXPECT_EQ(dialError(udpOnly), "outbound \"udp-node\" carries UDP only (network \"udp\")");
}

// A server of the 2022 methods, written in the test from the protocol's description: it reads the
// request and answers "re:" and everything the client sent once the client half-closes, then closes.
// With a salt to repeat other than the client's, its answer must be refused.
class Server2022 : public TcpTestServer
{
public:
    // The base class is given serve, which it calls with the descriptor of an accepted connection.
    // `wrongSalt` makes the response header echo a salt different from the request's.
    Server2022(cs::ShadowsocksMethod method, std::vector<std::uint8_t> psk, bool wrongSalt = false)
        : TcpTestServer([this](int fd) { serve(fd); })
        , m_method(method)
        , m_psk(std::move(psk))
        , m_wrongSalt(wrongSalt)
    {
    }
    // Counts requests that parsed completely; the test reads it after the round trip.
    std::atomic<int> requests{0};
    std::string lastDestination;

private:
    // Reads until the client half-closes before parsing anything. The client must therefore use
    // roundTrip with echo false, or both sides would wait for each other.
    void serve(int fd)
    {
        std::vector<std::uint8_t> input;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            input.insert(input.end(), buffer, buffer + n);
        }
        const auto request = testing_support::readRequest2022(m_method, m_psk, 0, input);
        // The input must be exactly one well-formed request; a failed parse or leftover bytes
        // means no answer is sent.
        if (!request || request->used != input.size())
            return;
        ++requests;
        lastDestination = request->destination.toString();
        // The response header echoes the request's salt, which ties the answer to this request.
        testing_support::Response2022 header{1, cs::unixNow(), request->salt};
        if (m_wrongSalt)
            header.requestSalt.back() ^= 1;
        const auto answer = testing_support::buildResponse2022(
            m_method, m_psk, header, "re:" + std::string(request->payload.begin(), request->payload.end()));
        sendAll(fd, answer.data(), answer.size());
    }

    cs::ShadowsocksMethod m_method;
    std::vector<std::uint8_t> m_psk;
    bool m_wrongSalt;
};

TEST_F(CoreShadowsocks, Methods2022RoundTripWithAServerWrittenFromTheDescription)
{
    struct Case
    {
        const char *method;
        const char *password;
    };
    const Case cases[] = {
        {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
        {"2022-blake3-aes-256-gcm", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    };
    const std::string data = pattern(300000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        const auto method = *cs::shadowsocksMethod(c.method);
        // The server derives its key from the same method and password as the node, so the two
        // must agree for the round trip to succeed.
        const auto keys = cs::shadowsocksKeys(method, c.password);
        Server2022 server(method, keys.key);
        cs::ShadowsocksOutbound node(nodeOptions(c.method, c.password, server.port()), "node-2022");
        const std::string back = runAsio<std::string>([&]() -> asio::awaitable<std::string> {
            const cs::DialContext context = dialContext();
            // example.net:8443 is never contacted; the test server only records it and answers for
            // it.
            auto stream = co_await node.dialStream(cs::Destination::fromHost("example.net", 8443), context);
            co_return co_await roundTrip(*stream, data, false);
        });
        // Exactly one request arrived, its destination survived encoding, and the answer is "re:"
        // followed by every byte sent.
        EXPECT_EQ(server.requests.load(), 1);
        EXPECT_EQ(server.lastDestination, "example.net:8443");
        EXPECT_TRUE(back == "re:" + data) << back.size();

        // Same key, but the response header echoes an altered salt.
        Server2022 impostor(method, keys.key, true);
        cs::ShadowsocksOutbound fooled(nodeOptions(c.method, c.password, impostor.port()), "node-2022");
        std::string error;
        try {
            runAsio<std::string>([&]() -> asio::awaitable<std::string> {
                const cs::DialContext context = dialContext();
                auto stream = co_await fooled.dialStream(cs::Destination::fromHost("example.net", 1), context);
                co_return co_await roundTrip(*stream, "replayed?", false);
            });
        } catch (const cs::StreamError &e) {
            error = e.what();
        }
        // The client must reject that response with exactly this message, naming the node.
        EXPECT_EQ(error, "shadowsocks outbound \"node-2022\": the server's response header answers another request");
    }
}

// UDP of the 2022 methods: a test server that opens each client packet and answers it in a server
// session of its own.
TEST_F(CoreShadowsocks, Udp2022RoundTripsWithAServerWrittenFromTheDescription)
{
    for (const char *name : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
        SCOPED_TRACE(name);
        const auto method = *cs::shadowsocksMethod(name);
        const std::string password = method == cs::ShadowsocksMethod::blake3Aes128Gcm
            ? "AAECAwQFBgcICQoLDA0ODw=="
            : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
        const auto keys = cs::shadowsocksKeys(method, password);
        // Bound to loopback with port 0 (addr is zeroed), so the kernel chooses a port;
        // getsockname then reads it back into addr.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        std::atomic<bool> stop{false};
        // Polls in 50 ms slices so that the stop flag is checked regularly. Packets that fail to
        // open are dropped without an answer.
        std::thread server([&]() {
            std::uint64_t packetId = 0;
            std::vector<std::uint8_t> buffer(65536);
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from),
                                             &fromLen);
                if (n <= 0)
                    continue;
                const auto packet = testing_support::openClientPacket2022(
                    method, keys.key, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
                if (!packet)
                    continue;
                // Each reply carries the next packet id, the client's session id and the
                // destination the client named. Its payload is "2022:" followed by the client's
                // payload.
                const auto reply = testing_support::sealServerPacket2022(
                    method, keys.key,
                    {0xC0FFEE, packetId++, 1, cs::unixNow(), packet->sessionId, packet->destination,
                     "2022:" + std::string(packet->payload.begin(), packet->payload.end())});
                ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
            }
        });
        // The node is pointed at the port the kernel chose, converted to host byte order.
        cs::ShadowsocksOutbound node(nodeOptions(name, password, ntohs(addr.sin_port)), "udp-2022");
        const auto [reply, from] = runAsio<std::pair<std::string, std::string>>(
            [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
                const cs::DialContext context = dialContext();
                auto conn = co_await node.dialPacket({}, context);
                co_return co_await exchange(*conn, "dns?", cs::Destination::fromHost("192.0.2.53", 53));
            });
        // The server thread stops and is joined before the socket is closed, so it never polls a
        // closed descriptor.
        stop = true;
        server.join();
        ::close(fd);
        EXPECT_EQ(reply, "2022:dns?");
        EXPECT_EQ(from, "192.0.2.53:53");
    }
}

} // namespace

namespace {

// Builds an outbound's JSON text by concatenation. Tag, method and password are inserted as they
// are, so they must need no JSON escaping, and `extra` must start with a comma.
std::string ssOutbound(const std::string &tag, const std::string &method, const std::string &password,
                       std::uint16_t port, const std::string &extra = "")
{
    return R"({"type":"shadowsocks","tag":")" + tag + R"(","server":"127.0.0.1","server_port":)" + std::to_string(port)
        + R"(,"method":")" + method + R"(","password":")" + password + "\"" + extra + "}";
}

// Through a running norvane-core: its mixed port, its relay, its delay tests and its log.
class CoreShadowsocksThroughTheCore : public ::testing::Test
{
protected:
    // Starts the core with the given environment, connects the control channel to the core's
    // socket, then picks a free port for the mixed inbound. The calls must come in this order,
    // because control needs the core's socket path.
    void startCore(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        core.emplace(QString(), env);
        ASSERT_TRUE(core->start());
        control.emplace(core->socketPath());
        port = freePort();
    }
    // An absolute URL on the local HTTP origin, for configurations that name it.
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
    }

    HttpOrigin origin;
    // Held in optionals so that each test can choose the core's environment before it starts.
    std::optional<CoreProcess> core;
    std::optional<Control> control;
    std::uint16_t port = 0;
};

TEST_F(CoreShadowsocksThroughTheCore, HttpConnectAndSocks5ClientsReachTheOriginThroughSsServer)
{
    startCore();
    auto server = startSsServer("aes-256-gcm", "core secret");
    ASSERT_TRUE(server->ready());
    // The group names the URL of the node's delay test.
    control->start(mixedConfig(port,
                               R"([{"type":"urltest","tag":"auto","outbounds":["ss"],"url":")" + url("/generate_204")
                                   + R"(","interval":"10m"},)"
                                   + ssOutbound("ss", "aes-256-gcm", "core secret", server->port()) + "]"));
    // 5 MiB + 3, fetched through CONNECT and again through SOCKS5.
    const std::size_t big = 5 * 1024 * 1024 + 3;
    const HttpResult viaConnect = getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/" + std::to_string(big));
    ASSERT_EQ(viaConnect.status, 200);
    EXPECT_TRUE(viaConnect.body == HttpOrigin::payload(big));
    const HttpResult viaSocks = getViaSocks(port, "localhost", origin.port(), "/bytes/" + std::to_string(big));
    ASSERT_EQ(viaSocks.status, 200);
    EXPECT_TRUE(viaSocks.body == HttpOrigin::payload(big));
    const HttpResult viaAbsolute = getViaAbsolute(port, "127.0.0.1", origin.port(), "/echo");
    ASSERT_EQ(viaAbsolute.status, 200);
    EXPECT_NE(viaAbsolute.body.find("path=/echo"), std::string::npos);

    // Waits up to 10 s for a traffic report whose downloaded total covers both large bodies.
    const auto traffic = control->trafficWhere(
        [&](const json::object &t) { return std::uint64_t(t.at("down").as_int64()) >= 2 * big; }, 10s);
    EXPECT_TRUE(traffic.has_value());
    // The delay test goes through the node too.
    const json::value delay = control->call("core.testDelay", {{"tag", "ss"}, {"timeout_ms", 5000}});
    EXPECT_GT(delay.at("delay").as_int64(), 0) << json::toCompact(delay);
    // No log message may contain the password.
    for (const auto &p : control->of("event.log"))
        EXPECT_EQ(std::string(p.at("message").as_string()).find("core secret"), std::string::npos);
}

// ss-server holds a request it cannot authenticate until its own timeout (2 s here), then closes:
// the client's connection fails and the log says which node and why it probably failed.
TEST_F(CoreShadowsocksThroughTheCore, AWrongPasswordIsLoggedNamingTheNode)
{
    startCore();
    // `-t 2` sets ss-server's timeout to 2 s, as the comment above says.
    auto server = startSsServer("chacha20-ietf-poly1305", "the right one", {"-t", "2"});
    ASSERT_TRUE(server->ready());
    control->start(mixedConfig(
        port, "[" + ssOutbound("Frankfurt 7", "chacha20-ietf-poly1305", "not-the-right-one", server->port()) + "]"));
    const HttpResult result = getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/10");
    EXPECT_NE(result.status, 200);
    // Up to 20 s for the log to name the node.
    EXPECT_TRUE(waitUntil([&]() { return control->sawLog("shadowsocks outbound \"Frankfurt 7\""); }, 20s));
    EXPECT_TRUE(control->sawLog("password or method is wrong"));
    EXPECT_FALSE(control->sawLog("not-the-right-one"));
    // The origin never saw a connection, so nothing got past the server.
    EXPECT_EQ(origin.accepted(), 0);
}

// A node whose plugin is not installed costs nothing but itself: the configuration starts, the start
// warning and the node's delay test name the plugin, and the group's other member carries traffic.
TEST_F(CoreShadowsocksThroughTheCore, ANodeWithoutItsPluginFailsAloneWithAMessageNamingIt)
{
    QTemporaryDir noPlugins;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the core's environment loses the plugins; the test's own PATH is left unchanged.
    env.insert(QStringLiteral("PATH"), noPlugins.path());
    startCore(env);
    auto server = startSsServer("aes-128-gcm", "pw");
    ASSERT_TRUE(server->ready());
    // The selector's default is "plain", so traffic does not depend on the broken node.
    const std::string outbounds =
        R"([{"type":"selector","tag":"proxy","outbounds":["obfs","plain"],"default":"plain"},)"
        + ssOutbound("obfs", "aes-128-gcm", "pw", server->port(),
                     R"(,"plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=example.com")")
        + "," + ssOutbound("plain", "aes-128-gcm", "pw", server->port()) + "]";
    control->start(mixedConfig(port, outbounds));
    // The start warning names the node and its missing plugin.
    EXPECT_TRUE(waitUntil([&]() { return control->sawLog("obfs (plugin \"obfs-local\" is not installed"); }));
    const json::value delay = control->call("core.testDelay", {{"tag", "obfs"}, {"timeout_ms", 2000}});
    // A failed delay test reports a delay of 0 and an error naming the plugin.
    EXPECT_EQ(delay.at("delay").as_int64(), 0);
    EXPECT_NE(std::string(delay.at("error").as_string()).find("plugin \"obfs-local\" is not installed"),
              std::string::npos)
        << json::toCompact(delay);
    // Traffic through the selector's default member still arrives intact.
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/1000").body, HttpOrigin::payload(1000));
}

} // namespace
