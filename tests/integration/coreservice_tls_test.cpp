// The TLS layer of the core's outbounds against a TLS server built on Boost.Asio's own OpenSSL
// stream: verification (system store, pinned certificate or CA, insecure), the name sent and checked,
// ALPN and versions as the server sees them, session resumption, data both ways with a half-close,
// a detour underneath, and handshakes that fail or never finish.

#include <fstream>

#include "core-service/serviceerrors.h"
#include "core-service/streamlayers.h"
#include "core-service/transport/tlsclient.h"
#include "integration/coreservice_layers.h"

namespace {

using namespace layers_test;

// Exercises the TLS layer that StreamLayers builds from an outbound's options by dialing
// TlsEchoServer instances over loopback, then checking both what the client reports and what the
// server recorded. Each test builds a vless outbound with node(), turns it into layers with
// layersOf(), and drives a dial to its end on the fixture's single io_context through runOn or
// failureOf. The servers record per-handshake facts (name, ALPN, version, resumption) in seen().
// Tests poll seen() with runUntil because the server side can finish after the client's coroutine
// has already returned. The cases cover verification, the name and ALPN sent, version bounds,
// session resumption, bulk data, a detour, failed and stalled handshakes, and options that are
// reported as unsupported.
json::object node(std::uint16_t port, json::object tls, const std::string &server = "127.0.0.1")
{
    // tls is a copy, so forcing enabled here touches only this outbound; every node gets a TLS
    // layer even when the case's options are empty, as in the system-store case.
    tls["enabled"] = true;
    // server defaults to the loopback address, so the name both sent and verified is an address
    // unless a caller passes "localhost" or a server_name.
    return json::object{{"type", "vless"}, {"tag", "node"}, {"server", server}, {"server_port", port}, {"tls", tls}};
}

StreamLayersPtr layersOf(const json::object &outbound)
{
    return StreamLayers::fromOptions(outbound, "outbound \"node\"");
}

// data is taken by value because the coroutine can outlive the caller's argument; the dialed
// stream lives only inside this coroutine.
asio::awaitable<std::string> dialAndEcho(StreamLayersPtr layers, std::string data)
{
    StreamPtr stream = co_await layers->dial(dialContext());
    co_return co_await roundTrip(*stream, data);
}

// gtest makes a fresh fixture for each test, so every test has its own io_context, shared by its
// servers and client coroutines, and its own newly made localhost certificate.
class TlsLayer : public ::testing::Test
{
protected:
    asio::io_context io;
    TestCertificate certificate = TestCertificate::localhost();
};

TEST_F(TlsLayer, VerifiesAgainstThePinnedCertificateOrFailsSayingWhy)
{
    TlsEchoServer server(io, certificate);
    QTemporaryDir dir;
    const std::string pemFile = dir.filePath(QStringLiteral("server.pem")).toStdString();
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before any case reads the file.
    std::ofstream(pemFile) << certificate.certificatePem;
    // A separately made certificate for the same names: pinning it instead of the server's must
    // fail verification.
    const TestCertificate stranger = TestCertificate::localhost();

    struct Case
    {
        const char *name;
        json::object tls;
        std::string server = "127.0.0.1";
        std::string error; // empty: the data comes back
    };
    const std::vector<Case> cases = {
        {"pinned as lines", {{"certificate", certificate.pemLines()}}, "127.0.0.1", ""},
        {"pinned as one text", {{"certificate", certificate.certificatePem}}, "127.0.0.1", ""},
        {"pinned from a file", {{"certificate_path", pemFile}}, "127.0.0.1", ""},
        {"pinned, reached by name", {{"certificate", certificate.certificatePem}}, "localhost", ""},
        {"system trust store", {}, "127.0.0.1", "certificate verify failed: self-signed certificate"},
        {"another certificate pinned",
         {{"certificate", stranger.certificatePem}},
         "127.0.0.1",
         "certificate verify failed: self-signed certificate"},
        {"name the certificate does not carry",
         {{"certificate", certificate.certificatePem}, {"server_name", "other.example"}},
         "127.0.0.1",
         "certificate verify failed: hostname mismatch"},
        {"insecure", {{"insecure", true}}, "127.0.0.1", ""},
        {"insecure, name not carried", {{"insecure", true}, {"server_name", "other.example"}}, "127.0.0.1", ""},
    };
    // Success cases must get their bytes back; failure cases must throw DialFailure whose message
    // names the handshake with the loopback address and contains the expected reason.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto layers = layersOf(node(server.port(), c.tls, c.server));
        if (c.error.empty()) {
            EXPECT_EQ(runOn(io, dialAndEcho(layers, "hello through TLS")), "hello through TLS");
            continue;
        }
        try {
            runOn(io, dialAndEcho(layers, "x"));
            // Reached only when no exception came; exceptions other than DialFailure escape and
            // fail the test on their own.
            ADD_FAILURE() << "the dial succeeded";
        } catch (const DialFailure &e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
            EXPECT_TRUE(message.starts_with("TLS handshake with 127.0.0.1:")) << message;
        }
    }
}

TEST_F(TlsLayer, PinnedAuthorityVerifiesTheCertificatesItIssued)
{
    const TestCertificate authority = TestCertificate::make("Test CA", "", true);
    const TestCertificate leaf = TestCertificate::make("localhost", "DNS:localhost,IP:127.0.0.1", false, &authority);
    const TestCertificate otherAuthority = TestCertificate::make("Other CA", "", true);
    TlsEchoServer server(io, leaf);

    EXPECT_EQ(runOn(io, dialAndEcho(layersOf(node(server.port(), {{"certificate", authority.certificatePem}})), "ca")),
              "ca");
    // With an unrelated CA pinned, the chain cannot be built, which yields "unable to get local
    // issuer certificate" rather than the self-signed error of the first test.
    const std::string error = failureOf(
        io, dialAndEcho(layersOf(node(server.port(), {{"certificate", otherAuthority.certificatePem}})), "x"));
    EXPECT_NE(error.find("certificate verify failed: unable to get local issuer certificate"), std::string::npos)
        << error;
}

TEST_F(TlsLayer, NameAndProtocolsAsTheServerSeesThem)
{
    TlsEchoServer server(io, certificate, {.selectAlpn = {"h2", "http/1.1"}});
    const json::value pinned = json::value(certificate.certificatePem);
    struct Case
    {
        const char *name;
        json::object outbound;
        std::string sni;
        std::vector<std::string> alpn;
    };
    auto withTransport = [](json::object outbound, const char *type) {
        outbound["transport"] = json::object{{"type", type}};
        return outbound;
    };
    // An IP address is never sent as SNI (TLS SNI carries host names only), yet it is still
    // checked against the certificate; ws forces http/1.1 and grpc forces h2 over a configured
    // alpn.
    const std::vector<Case> cases = {
        {"an address is verified but never sent", node(server.port(), {{"certificate", pinned}}), "", {}},
        {"a server name", node(server.port(), {{"certificate", pinned}}, "localhost"), "localhost", {}},
        {"server_name over an address",
         node(server.port(), {{"certificate", pinned}, {"server_name", "localhost"}}),
         "localhost",
         {}},
        {"alpn as configured",
         node(server.port(), {{"certificate", pinned}, {"alpn", json::array{"h2", "http/1.1"}}}),
         "",
         {"h2", "http/1.1"}},
        {"alpn as one text", node(server.port(), {{"certificate", pinned}, {"alpn", "http/1.1"}}), "", {"http/1.1"}},
        {"WebSocket asks for HTTP/1.1",
         withTransport(node(server.port(), {{"certificate", pinned}}), "ws"),
         "",
         {"http/1.1"}},
        {"gRPC asks for HTTP/2 whatever is configured",
         withTransport(node(server.port(), {{"certificate", pinned}, {"alpn", "http/1.1"}}), "grpc"),
         "",
         {"h2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, so the count before this dial tells when a new
        // handshake has been recorded; back() is then this case's.
        const std::size_t before = server.seen().size();
        const auto layers = layersOf(c.outbound);
        // The transports' own handshakes fail against an echo server; the TLS handshake is what counts.
        try {
            runOn(io,
                  [](StreamLayersPtr l) -> asio::awaitable<void> { (void)co_await l->dial(dialContext()); }(layers));
        } catch (const DialFailure &) {
        }
        // Waits for the server to record the handshake, which may lag behind the client's failure
        // in the transport step.
        ASSERT_TRUE(runUntil(io, [&]() { return server.seen().size() > before; }));
        EXPECT_EQ(server.seen().back().serverName, c.sni);
        EXPECT_EQ(server.seen().back().alpn, c.alpn);
    }
}

TEST_F(TlsLayer, VersionBoundsAreKept)
{
    // A server capped at TLS 1.2: a client with no bounds settles on 1.2, and a client demanding
    // at least 1.3 gets a protocol version failure.
    TlsEchoServer upTo12(io, certificate, {.maxVersion = TLS1_2_VERSION});
    const json::value pinned = json::value(certificate.certificatePem);

    EXPECT_EQ(runOn(io, dialAndEcho(layersOf(node(upTo12.port(), {{"certificate", pinned}})), "a")), "a");
    ASSERT_TRUE(runUntil(io, [&]() { return upTo12.seen().size() == 1; }));
    EXPECT_EQ(upTo12.seen().back().version, TLS1_2_VERSION);

    const std::string error = failureOf(
        io, dialAndEcho(layersOf(node(upTo12.port(), {{"certificate", pinned}, {"min_version", "1.3"}})), "x"));
    EXPECT_NE(error.find("TLS handshake with"), std::string::npos) << error;
    EXPECT_NE(error.find("protocol version"), std::string::npos) << error;

    // The reverse bound: an unrestricted server still ends on 1.2 when the client caps itself at
    // 1.2.
    TlsEchoServer any(io, certificate);
    EXPECT_EQ(
        runOn(io, dialAndEcho(layersOf(node(any.port(), {{"certificate", pinned}, {"max_version", "1.2"}})), "b")),
        "b");
    ASSERT_TRUE(runUntil(io, [&]() { return any.seen().size() == 1; }));
    EXPECT_EQ(any.seen().back().version, TLS1_2_VERSION);
}

TEST_F(TlsLayer, LaterConnectionsResumeTheSession)
{
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        // A new server for each version makes seen()[0] and [1] this version's first and second
        // connections.
        TlsEchoServer server(io, certificate);
        // One layers object serves both dials, so whatever session it keeps from the first dial is
        // offered on the second.
        const auto layers = layersOf(
            node(server.port(),
                 {{"certificate", certificate.certificatePem}, {"min_version", version}, {"max_version", version}}));
        // The data read back carries the ticket of a TLS 1.3 server along.
        EXPECT_EQ(runOn(io, dialAndEcho(layers, "first")), "first");
        EXPECT_EQ(runOn(io, dialAndEcho(layers, "second")), "second");
        ASSERT_TRUE(runUntil(io, [&]() { return server.seen().size() == 2; }));
        EXPECT_FALSE(server.seen()[0].resumed);
        EXPECT_TRUE(server.seen()[1].resumed);
    }
}

TEST_F(TlsLayer, CarriesBulkDataBothWaysAndReadsAfterItsOwnEnd)
{
    TlsEchoServer server(io, certificate);
    const auto layers = layersOf(node(server.port(), {{"certificate", certificate.certificatePem}}));
    // 3 MiB plus 17 bytes, so the length is not a whole number of records or buffers.
    const std::string data = randomBytes(3 * 1024 * 1024 + 17);
    const std::string back = runOn(io, [](StreamLayersPtr l, std::string data) -> asio::awaitable<std::string> {
        StreamPtr stream = co_await l->dial(dialContext());
        // The end of our data goes as close_notify; the server's echo keeps coming until it ends too.
        co_return co_await exchange(*stream, data, SIZE_MAX, true);
    }(layers, data));
    // Sizes are compared first so a mismatch prints two numbers; the content check uses
    // EXPECT_TRUE so megabytes are never printed.
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

// An outbound that reaches its destination directly, counting its dials: a detour.
class DirectDetour : public Outbound
{
public:
    // "via" is the tag an outbound's "detour" option names to reach this one.
    DirectDetour()
        : Outbound("via", "direct")
    {
    }
    // Counts the dial, then reaches the destination itself through dialServer with default
    // options.
    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override
    {
        ++dials;
        co_return co_await dialServer(destination, {}, context);
    }
    int dials = 0;
};

class OneOutbound : public OutboundDirectory
{
public:
    // A directory that knows exactly one outbound.
    explicit OneOutbound(OutboundPtr outbound)
        : m_outbound(std::move(outbound))
    {
    }
    [[nodiscard]] OutboundPtr leaf(std::string_view tag) const override
    {
        // Any other tag gets nullptr, which is how a detour to an unknown tag is observed failing.
        return tag == m_outbound->tag() ? m_outbound : nullptr;
    }

private:
    OutboundPtr m_outbound;
};

TEST_F(TlsLayer, RunsOverADetour)
{
    TlsEchoServer server(io, certificate);
    auto detour = std::make_shared<DirectDetour>();
    OneOutbound directory(detour);
    json::object outbound = node(server.port(), {{"certificate", certificate.certificatePem}});
    outbound["detour"] = "via";
    const auto layers = layersOf(outbound);
    // The detour tag is known from the options alone; it is looked up only at dial time, in the
    // directory passed through dialContext.
    EXPECT_EQ(layers->detour(), "via");
    const std::string back = runOn(io,
                                   [](StreamLayersPtr l, const OutboundDirectory *d) -> asio::awaitable<std::string> {
                                       // dialContext takes the timeout and the directory the
                                       // detour is resolved in.
                                       StreamPtr stream = co_await l->dial(dialContext(10s, d));
                                       co_return co_await roundTrip(*stream, "over the detour");
                                   }(layers, &directory));
    EXPECT_EQ(back, "over the detour");
    // One dial through the detour: the TLS layer runs on the detour's stream instead of opening
    // its own connection.
    EXPECT_EQ(detour->dials, 1);

    // Building layers for an unknown tag succeeds; the failure comes at dial time, with the exact
    // message checked below.
    outbound["detour"] = "missing";
    const std::string error = failureOf(io, [](StreamLayersPtr l, const OutboundDirectory *d) -> asio::awaitable<void> {
        (void)co_await l->dial(dialContext(10s, d));
    }(layersOf(outbound), &directory));
    EXPECT_EQ(error, "detour \"missing\" does not exist");
}

TEST_F(TlsLayer, HandshakesThatFailOrStallEndWithAClearError)
{
    // A server that accepts and then never says anything.
    std::vector<std::shared_ptr<tcp::socket>> held;
    TestListener silent(io, [&held](tcp::socket socket) -> asio::awaitable<void> {
        // Keeping each accepted socket open means the client sees neither data nor a close; only
        // its deadline can end the handshake.
        held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        co_return;
    });
    // A server that speaks plain HTTP.
    TestListener plain(io, [](tcp::socket socket) -> asio::awaitable<void> {
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char sink[1024];
        while (!ec)
            (void)co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    });

    // insecure takes verification out of play, so only the handshake itself can fail.
    const auto stalled = layersOf(node(silent.port(), {{"insecure", true}}));
    try {
        // A 300 ms deadline keeps the stalled case short.
        runOn(io,
              [](StreamLayersPtr l) -> asio::awaitable<void> { (void)co_await l->dial(dialContext(300ms)); }(stalled));
        ADD_FAILURE() << "the handshake succeeded";
    } catch (const DialFailure &e) {
        // The kind tells a deadline apart from other handshake failures, and the message names the
        // address and port.
        EXPECT_EQ(e.kind(), DialFailure::Kind::timeout);
        EXPECT_EQ(std::string(e.what()),
                  "TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) + " timed out");
    }

    const std::string error = failureOf(io, [](StreamLayersPtr l) -> asio::awaitable<void> {
        (void)co_await l->dial(dialContext());
    }(layersOf(node(plain.port(), {{"insecure", true}}))));
    // The reason for this failure comes from the TLS library, so only the prefix and the "failed:
    // " marker are checked.
    EXPECT_TRUE(error.starts_with("TLS handshake with 127.0.0.1:")) << error;
    EXPECT_NE(error.find("failed: "), std::string::npos) << error;
}

TEST_F(TlsLayer, TheCoresOwnHttpsRequestsTrustOnlyTheSystemStore)
{
    // connectTls takes no pinned certificate, so the server's self-signed certificate must be
    // rejected by the system store.
    TlsEchoServer server(io, certificate, {.selectAlpn = {"http/1.1"}});
    const std::string error = failureOf(io, [](std::uint16_t port) -> asio::awaitable<void> {
        // Dialed by host name, so the error names "localhost" and carries no port.
        StreamPtr tcpStream = co_await dialServer(Destination::fromHost("localhost", port), {}, dialContext());
        (void)co_await connectTls(std::move(tcpStream), "localhost", std::chrono::steady_clock::now() + 10s);
    }(server.port()));
    EXPECT_EQ(error, "TLS handshake with localhost failed: certificate verify failed: self-signed certificate");
    // Confirms the server side also saw exactly one failed handshake.
    ASSERT_TRUE(runUntil(io, [&]() { return server.handshakeFailures() == 1; }));
}

TEST_F(TlsLayer, RealityAndUnknownFingerprintsAreReportedNotHidden)
{
    // Port 443 is never dialed: reality is refused both when asked about and when a dial is
    // attempted, while building the layers does not throw.
    json::object reality = node(443, {{"reality", {{"enabled", true}, {"public_key", "x"}}}});
    EXPECT_EQ(streamLayersUnsupportedReason(reality), "TLS reality is not supported by this core build");
    const std::string error = failureOf(io, [](StreamLayersPtr l) -> asio::awaitable<void> {
        (void)co_await l->dial(dialContext());
    }(layersOf(reality)));
    EXPECT_EQ(error, "TLS reality is not supported by this core build");

    // A named fingerprint is returned as is, an enabled utls without one gives "chrome", and a
    // disabled utls gives nullopt even with a fingerprint set.
    EXPECT_EQ(utlsFingerprint(node(443, {{"utls", {{"enabled", true}, {"fingerprint", "firefox"}}}})), "firefox");
    EXPECT_EQ(utlsFingerprint(node(443, {{"utls", {{"enabled", true}}}})), "chrome");
    EXPECT_EQ(utlsFingerprint(node(443, {{"utls", {{"enabled", false}, {"fingerprint", "firefox"}}}})), std::nullopt);
    // Accepted by the layers: the handshake is a standard one.
    EXPECT_NO_THROW((void)layersOf(node(443, {{"utls", {{"enabled", true}, {"fingerprint", "ios"}}}})));
}

} // namespace
