// TLS through the real norvane-core: the http outbound to an https proxy (verified through a pinned
// certificate, refused with the reason without it), delay tests to https URLs measured through the
// node with the TLS handshake included, and the one line that says uTLS fingerprints are not applied.
// The TLS servers are Boost.Asio's OpenSSL stream on a thread of the test's own.

#include <atomic>
#include <mutex>
#include <thread>

#include "coreservice_harness.h"
#include "integration/coreservice_layers.h"

namespace {

using namespace coreservice_test;
using layers_test::TestCertificate;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// TLS servers on one io_context, run by a thread while the test thread drives the core.
class TlsServers
{
public:
    // The work guard keeps m_io.run() from returning while no operation is pending, so the thread
    // started by start() stays up until the destructor calls stop().
    TlsServers()
        : m_work(asio::make_work_guard(m_io))
    {
    }
    // stop() makes run() return although the guard and the endless accept loops still hold work;
    // the thread is then joined before any member is destroyed, and m_io, declared first, is
    // destroyed last.
    ~TlsServers()
    {
        m_io.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    // An https proxy: CONNECT over TLS, then the bytes both ways.
    std::uint16_t addConnectProxy(const TestCertificate &certificate)
    {
        // The lambda captures this, so the servers must outlive every session; the stream is
        // passed by reference and lives in the session coroutine's frame for the whole call.
        return add(certificate, [this](asio::ssl::stream<tcp::socket> &tls) { return proxy(tls); });
    }
    // An https origin answering every request with 204.
    std::uint16_t addNoContentOrigin(const TestCertificate &certificate)
    {
        return add(certificate, [this](asio::ssl::stream<tcp::socket> &tls) { return answer204(tls); });
    }
    // Every coroutine runs on this one thread, so sessions never run at once; the mutex and the
    // atomic exist only because the test thread reads the results while this thread writes them.
    void start()
    {
        m_thread = std::thread([this]() { m_io.run(); });
    }

    // Counts only handshakes that completed; a client that rejects the certificate fails its
    // handshake and is not counted.
    [[nodiscard]] int handshakes() const { return m_handshakes; }
    // Returns a copy taken under the lock, so the caller can iterate while new sessions append.
    [[nodiscard]] std::vector<std::string> serverNames() const
    {
        std::lock_guard lock(m_mutex);
        return m_serverNames;
    }
    [[nodiscard]] std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    using Serve = std::function<asio::awaitable<void>(asio::ssl::stream<tcp::socket> &)>;

    // The acceptor binds port 0, so the kernel picks a free port, which is read back. It listens
    // from construction, so connections made before start() wait in the backlog. The context and
    // acceptor are shared_ptrs held by the accept loop and each session.
    std::uint16_t add(const TestCertificate &certificate, Serve serve)
    {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context->use_certificate_chain(asio::buffer(certificate.certificatePem));
        context->use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
        auto acceptor = std::make_shared<tcp::acceptor>(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::co_spawn(m_io, accept(acceptor, context, std::move(serve)), asio::detached);
        return acceptor->local_endpoint().port();
    }

    // Each accepted socket gets its own detached session, so a tunnel held open never blocks the
    // next accept.
    asio::awaitable<void> accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> context,
                                 Serve serve)
    {
        for (;;) {
            tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
            asio::co_spawn(m_io, session(std::move(socket), context, serve), asio::detached);
        }
    }

    // The session takes its own copy of the context pointer, keeping the context alive for as long
    // as the connection lasts. A failed handshake ends the session quietly.
    asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, Serve serve)
    {
        asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
        boost::system::error_code ec;
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        ++m_handshakes;
        {
            // This is the SNI name the client sent; an empty string is recorded when it sent none.
            const char *name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(m_mutex);
            m_serverNames.emplace_back(name ? name : "");
        }
        co_await serve(tls);
    }

    // Reads one byte at a time so nothing past the blank line is consumed; for the proxy, any
    // bytes after the CONNECT head belong to the tunnel. Returns an empty string on error or end
    // of stream before the head is complete.
    template <typename Stream> static asio::awaitable<std::string> readHead(Stream &stream)
    {
        std::string head;
        char c = 0;
        boost::system::error_code ec;
        while (!head.ends_with("\r\n\r\n")) {
            co_await asio::async_read(stream, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return std::string();
            head.push_back(c);
        }
        co_return head;
    }

    // The head is recorded even when empty. Write and shutdown errors are ignored, since the
    // client may close first.
    asio::awaitable<void> answer204(asio::ssl::stream<tcp::socket> &tls)
    {
        const std::string head = co_await readHead(tls);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(head);
        }
        const std::string response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        boost::system::error_code ec;
        co_await asio::async_write(tls, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
        co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> proxy(asio::ssl::stream<tcp::socket> &tls)
    {
        const std::string head = co_await readHead(tls);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(head);
        }
        // "CONNECT 127.0.0.1:port HTTP/1.1"
        const std::size_t colon = head.find(':');
        const std::size_t space = head.find(' ', colon);
        if (!head.starts_with("CONNECT 127.0.0.1:") || colon == std::string::npos || space == std::string::npos)
            co_return;
        const auto port = std::uint16_t(std::stoi(head.substr(colon + 1, space - colon - 1)));
        tcp::socket target(m_io);
        boost::system::error_code ec;
        co_await target.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::redirect_error(asio::use_awaitable, ec));
        // 502 is the answer when the proxy cannot reach the target; that status is what the client
        // then sees.
        const std::string answer = ec ? "HTTP/1.1 502 Bad Gateway\r\n\r\n"
                                      : "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(tls, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        // Copies chunks of at most 16384 bytes until a read or write fails or the peer closes. The
        // 300000-byte body in the first test therefore takes at least 19 reads.
        auto pipe = [](auto &from, auto &to) -> asio::awaitable<void> {
            char buffer[16384];
            for (;;) {
                boost::system::error_code e;
                const std::size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                                                    asio::redirect_error(asio::use_awaitable, e));
                if (e || n == 0)
                    co_return;
                co_await asio::async_write(to, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, e));
                if (e)
                    co_return;
            }
        };
        using namespace asio::experimental::awaitable_operators;
        // The || operator finishes when either direction ends and cancels the other, so the whole
        // tunnel closes once one side closes.
        co_await (pipe(tls, target) || pipe(target, tls));
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::thread m_thread;
    // Atomic because the io thread increments it while the test thread may read it.
    std::atomic<int> m_handshakes{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_serverNames;
    std::vector<std::string> m_requests;
};

// Serialising the PEM as a JSON string escapes its newlines, so it can be spliced straight into
// the configuration text.
std::string pemJson(const TestCertificate &certificate)
{
    return boost::json::serialize(json::value(certificate.certificatePem));
}

// The chain is client, core's mixed inbound, TLS http outbound, this https proxy, then the origin.
// "pinned" carries the certificate and can verify the self-signed proxy. "unpinned" has only the
// system store, where that certificate is absent.
TEST(CoreServiceTls, HttpOutboundReachesAnHttpsProxyThatItVerifies)
{
    const TestCertificate certificate = TestCertificate::localhost();
    TlsServers servers;
    const std::uint16_t proxyPort = servers.addConnectProxy(certificate);
    servers.start();
    HttpOrigin origin;
    CoreProcess core;
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    const std::uint16_t port = freePort();
    const std::string proxy = R"("server":"127.0.0.1","server_port":)" + std::to_string(proxyPort);
    control.start(mixedConfig(port,
                              R"([{"type":"selector","tag":"pick","outbounds":["pinned","unpinned"]},
            {"type":"http","tag":"pinned",)"
                                  + proxy + R"(,"tls":{"enabled":true,"server_name":"localhost","certificate":)"
                                  + pemJson(certificate) + R"(,"utls":{"enabled":true,"fingerprint":"firefox"}}},
            {"type":"http","tag":"unpinned",)"
                                  + proxy + R"(,"tls":{"enabled":true,"server_name":"localhost"}}])"));
    EXPECT_TRUE(waitUntil([&]() { return control.sawLog("uTLS fingerprints are not applied"); }));
    // The uTLS line names the outbound and its ignored fingerprint.
    EXPECT_TRUE(control.sawLog("pinned (firefox)"));

    const HttpResult result = getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/300000");
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(result.body, HttpOrigin::payload(300000));
    ASSERT_FALSE(servers.serverNames().empty());
    EXPECT_EQ(servers.serverNames().front(), "localhost");

    control.call("core.selectProxy", {{"group_tag", "pick"}, {"outbound_tag", "unpinned"}});
    // The failed handshake surfaces to the client as a 502 from the inbound, and the log gives the
    // reason.
    EXPECT_EQ(getViaConnect(port, "127.0.0.1", origin.port(), "/bytes/10").status, 502);
    EXPECT_TRUE(waitUntil([&]() {
        return control.sawLog("http outbound \"unpinned\": TLS handshake with 127.0.0.1:" + std::to_string(proxyPort)
                              + " failed: certificate verify failed: self-signed certificate");
    }));
}

TEST(CoreServiceTls, HttpsDelayTestsMeasureThroughTheNodeWithTheHandshake)
{
    const TestCertificate trusted = TestCertificate::localhost();
    // Each call yields its own self-signed certificate, so the second server's certificate is not
    // in the bundle written below.
    const TestCertificate stranger = TestCertificate::localhost();
    TlsServers servers;
    const std::uint16_t trustedPort = servers.addNoContentOrigin(trusted);
    const std::uint16_t strangerPort = servers.addNoContentOrigin(stranger);
    servers.start();

    // The service's system trust store, for this test: the trusted server's certificate alone.
    QTemporaryDir dir;
    QFile bundle(dir.filePath(QStringLiteral("trusted.pem")));
    ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
    bundle.write(trusted.certificatePem.data(), qint64(trusted.certificatePem.size()));
    bundle.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // OpenSSL's default verify paths read SSL_CERT_FILE, so the core trusts only the first server
    // here.
    env.insert(QStringLiteral("SSL_CERT_FILE"), bundle.fileName());
    CoreProcess core({}, env);
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    const std::string trustedUrl = "https://localhost:" + std::to_string(trustedPort) + "/generate_204";
    const std::string strangerUrl = "https://localhost:" + std::to_string(strangerPort) + "/generate_204";
    control.start(mixedConfig(freePort(),
                              R"([{"type":"urltest","tag":"a","outbounds":["d1"],"url":")" + trustedUrl
                                  + R"(","interval":"10m"},
                                  {"type":"urltest","tag":"b","outbounds":["d2"],"url":")"
                                  + strangerUrl + R"(","interval":"10m"},
                                  {"type":"direct","tag":"d1"},{"type":"direct","tag":"d2"}])"));

    // A delay above zero with no error field is a success; the recorded request proves the GET
    // went over TLS to the trusted origin, with its port in the Host header.
    const json::value good = control.call("core.testDelay", {{"tag", "d1"}, {"timeout_ms", 10000}});
    EXPECT_GT(good.at("delay").as_int64(), 0) << boost::json::serialize(good);
    EXPECT_FALSE(good.as_object().contains("error")) << boost::json::serialize(good);
    bool sawRequest = false;
    for (const std::string &request : servers.requests())
        sawRequest = sawRequest
            || request.starts_with("GET /generate_204 HTTP/1.1\r\nHost: localhost:" + std::to_string(trustedPort));
    EXPECT_TRUE(sawRequest);

    const json::value bad = control.call("core.testDelay", {{"tag", "d2"}, {"timeout_ms", 10000}});
    // A failed test reports a delay of 0 together with the verification error.
    EXPECT_EQ(bad.at("delay").as_int64(), 0);
    EXPECT_NE(std::string(bad.at("error").as_string()).find("certificate verify failed: self-signed certificate"),
              std::string::npos)
        << boost::json::serialize(bad);

    // A URL given with the request replaces the group's, both ways.
    const json::value chosen = control.call("core.testDelay",
                                            {{"tag", "d2"}, {"timeout_ms", 10000}, {"url", trustedUrl}});
    EXPECT_GT(chosen.at("delay").as_int64(), 0) << boost::json::serialize(chosen);
    const json::value refused = control.call("core.testGroupDelay",
                                             {{"group_tag", "a"}, {"timeout_ms", 10000}, {"url", strangerUrl}});
    // With the stranger URL the group's only member fails, and the answer holds no entry.
    EXPECT_TRUE(refused.as_object().empty()) << boost::json::serialize(refused);
}

} // namespace
