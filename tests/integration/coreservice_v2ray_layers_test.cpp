// The core's TLS and WebSocket layers against v2ray 4.34 from Debian (Go's TLS and WebSocket code,
// not ours): a VLESS inbound over TLS, over WebSocket and over WebSocket inside TLS, reached through
// StreamLayers with a minimal VLESS request written here, carrying data to an echo server and back.

#include "core-service/streamlayers.h"
#include "integration/coreservice_layers.h"

namespace {

using namespace layers_test;

// A random id as v2ray's configuration writes it, and as the 16 bytes VLESS sends.
struct VlessId
{
    // The UUID in the textual form that v2ray's client list takes, for example
    // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
    std::string text;
    // The same UUID as the 16 bytes that go into the VLESS request.
    std::string raw;

    // Makes a random version-4 UUID: random bytes with the version and variant bits forced, then
    // spelled out as hex with dashes.
    VlessId()
    {
        raw = randomBytes(16);
        // Sets the high nibble of byte 6 to 4, the version; for example 0xAB becomes 0x4B.
        raw[6] = char((raw[6] & 0x0F) | 0x40);
        // Sets the top two bits of byte 8 to binary 10, the variant; for example 0xFF becomes
        // 0xBF.
        raw[8] = char((raw[8] & 0x3F) | 0x80);
        static constexpr char hex[] = "0123456789abcdef";
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into groups of 4, 2, 2, 2 and
            // 6, which gives 8-4-4-4-12 hex digits.
            if (i == 4 || i == 6 || i == 8 || i == 10)
                text.push_back('-');
            // The high nibble comes first, so byte 0x4B is written as "4b".
            text.push_back(hex[std::uint8_t(raw[i]) >> 4]);
            text.push_back(hex[std::uint8_t(raw[i]) & 15]);
        }
    }
};

// A VLESS TCP request for 127.0.0.1:port: version, id, no addons, command, port, IPv4 address.
std::string vlessRequest(const VlessId &id, std::uint16_t port)
{
    // The leading zero byte is the protocol version.
    std::string r(1, '\0');
    r += id.raw;
    // An addons length of 0 is followed by command 1, TCP.
    r += std::string("\x00\x01", 2);
    // The port is written big-endian: 8080 (0x1F90) becomes 0x1F then 0x90.
    r.push_back(char(port >> 8));
    r.push_back(char(port & 0xFF));
    // Address type 1, then the four bytes of 127.0.0.1.
    r += std::string("\x01\x7f\x00\x00\x01", 5);
    return r;
}

asio::awaitable<std::string> vlessEcho(StreamLayersPtr layers, std::string request, std::string data)
{
    // Each call dials a fresh stream through the shared layers, so every call runs its own TLS and
    // WebSocket handshakes.
    StreamPtr stream = co_await layers->dial(dialContext());
    // The response header (version 0, no addons) comes before the echoed data.
    const std::string back = co_await exchange(*stream, request + data, 2 + data.size());
    // A short or nonzero header means v2ray did not accept the request, so the call fails instead
    // of comparing garbage.
    if (back.size() < 2 || back[0] != '\0' || back[1] != '\0')
        throw std::runtime_error("no VLESS response header");
    co_return back.substr(2);
}

json::object vlessInbound(const VlessId &id, json::object streamSettings)
{
    return json::object{{"protocol", "vless"},
                        {"settings", {{"clients", json::array{json::object{{"id", id.text}}}}, {"decryption", "none"}}},
                        {"streamSettings", std::move(streamSettings)}};
}

class V2rayLayers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skips rather than fails when v2ray is not on the PATH.
        if (QStandardPaths::findExecutable(QStringLiteral("v2ray")).isEmpty())
            GTEST_SKIP() << "v2ray is not installed (scripts/setup.sh installs it)";
    }

    asio::io_context io;
    EchoServer echoServer{io};
    VlessId id;
    TestCertificate certificate = TestCertificate::localhost();
};

TEST_F(V2rayLayers, VlessOverTlsWebSocketAndBoth)
{
    struct Case
    {
        const char *name;
        json::object serverStream;
        bool tls;
        json::object transport;
    };
    const std::vector<Case> cases = {
        {"tls", {{"network", "tcp"}}, true, {}},
        {"ws", {{"network", "ws"}, {"wsSettings", {{"path", "/ray"}}}}, false, {{"type", "ws"}, {"path", "/ray"}}},
        {"ws over tls",
         {{"network", "ws"}, {"wsSettings", {{"path", "/ray"}}}},
         true,
         {{"type", "ws"}, {"path", "ray"}, {"headers", {{"Host", "localhost"}}}}},
    };
    // 600 KiB of random data, so each echo spans many reads and writes through the layers.
    const std::string data = randomBytes(600 * 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is passed only to the TLS cases, so "ws" listens in plain text.
        V2rayServer v2ray(vlessInbound(id, c.serverStream), c.tls ? &certificate : nullptr);
        ASSERT_TRUE(v2ray.running());
        json::object outbound{
            {"type", "vless"}, {"tag", "node"}, {"server", "127.0.0.1"}, {"server_port", v2ray.port()}};
        // The outbound pins the test certificate, so verification succeeds without the system
        // trust store.
        if (c.tls)
            outbound["tls"] = {
                {"enabled", true}, {"server_name", "localhost"}, {"certificate", certificate.certificatePem}};
        if (!c.transport.empty())
            outbound["transport"] = c.transport;
        const auto layers = StreamLayers::fromOptions(outbound, "outbound \"node\"");
        // Several connections one after another: each its own handshake (or resumption), each echoed whole.
        for (int i = 0; i < 3; ++i) {
            const std::string back = runOn(io, vlessEcho(layers, vlessRequest(id, echoServer.port()), data));
            EXPECT_EQ(back.size(), data.size());
            EXPECT_TRUE(back == data);
        }
    }
}

TEST_F(V2rayLayers, TheTestsCertificateIsVerifiedThroughTheOptionOrNotAtAll)
{
    V2rayServer v2ray(vlessInbound(id, {{"network", "tcp"}}), &certificate);
    ASSERT_TRUE(v2ray.running());
    struct Case
    {
        const char *name;
        json::object tls;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"pinned", {{"certificate", certificate.pemLines()}, {"server_name", "localhost"}}, ""},
        {"system store", {{"server_name", "localhost"}}, "certificate verify failed: self-signed certificate"},
        {"insecure", {{"insecure", true}, {"server_name", "localhost"}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json::object tls = c.tls;
        // "enabled" is added to a copy so that each case lists only what it varies.
        tls["enabled"] = true;
        const auto layers = StreamLayers::fromOptions(json::object{{"type", "vless"},
                                                                   {"tag", "node"},
                                                                   {"server", "127.0.0.1"},
                                                                   {"server_port", v2ray.port()},
                                                                   {"tls", tls}},
                                                      "outbound \"node\"");
        if (c.error.empty()) {
            EXPECT_EQ(runOn(io, vlessEcho(layers, vlessRequest(id, echoServer.port()), "ping")), "ping");
        } else {
            const std::string error = failureOf(io, vlessEcho(layers, vlessRequest(id, echoServer.port()), "x"));
            // The whole message is compared, so a change to the handshake error's wording or its
            // address part fails this case.
            EXPECT_EQ(error, "TLS handshake with 127.0.0.1:" + std::to_string(v2ray.port()) + " failed: " + c.error);
        }
    }
}

} // namespace
