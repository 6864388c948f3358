/*
 * Helpers for driving coroutines on a test-owned io_context, plus the peers those coroutines talk
 * to. runOn, runUntil and failureOf pump the io_context in short slices until a task or predicate
 * finishes or a deadline passes. TestListener accepts connections on loopback: EchoServer derives
 * from it, and TlsEchoServer holds one, both answering through the shared echo coroutine.
 * TlsEchoServer's ALPN callback stores the offered protocols in a member that serve then copies
 * into a TlsSeen record after the handshake. The listeners and servers must be built before their
 * io_context is run, because their accept loops only advance while a runOn or runUntil call is
 * pumping that context.
 */
#pragma once

// Shared pieces of the tests of the core's stream layers (TLS, the transports), which drive the
// core's coroutines directly on an io_context of the test's own: running a coroutine under a
// deadline, certificates made for the test, an echo server, a TLS server built on Boost.Asio's own
// OpenSSL stream, and real servers from Debian (v2ray) started as child processes.

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core-service/outbound.h"
#include "core-service/stream.h"
#include "support/asynctest.h"
#include "support/ports.h"

namespace layers_test {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace norvane::coreservice;

// ---------------------------------------------------------------------------------------------
// Running coroutines

struct TimedOut : std::runtime_error
{
    // Thrown by runOn when the deadline passes. failureOf rethrows it instead of returning its
    // message, so a hung task fails the test rather than counting as the expected failure.
    TimedOut()
        : std::runtime_error("the coroutine did not finish before the test's deadline")
    {
    }
};

// Runs io until task finishes or limit passes; gives its value or rethrows its exception.
template <typename T> T runOn(asio::io_context &io, asio::awaitable<T> task, std::chrono::milliseconds limit = 30s)
{
    // The completion handler runs inside io.run_one_for on this same thread, so plain locals are
    // enough to carry its results back.
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    // The value is stored only when no exception came, so *value is engaged whenever done is set
    // and error is null.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        done = true;
        error = e;
        if (!e)
            value.emplace(std::move(v));
    });
    // run_one_for runs at most one handler or returns after 50ms, so the deadline is checked at
    // least every 50ms. For example, a 30s limit allows about 600 idle slices. Once the context
    // runs out of work it stops, and further runs would return at once, so it is restarted first.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped())
            io.restart();
        io.run_one_for(50ms);
    }
    // A timeout is reported ahead of any error, because an unfinished task has no result to
    // rethrow.
    if (!done)
        throw TimedOut();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// Same loop as the value overload, for tasks that give nothing back.
inline void runOn(asio::io_context &io, asio::awaitable<void> task, std::chrono::milliseconds limit = 30s)
{
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        done = true;
        error = e;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped())
            io.restart();
        io.run_one_for(50ms);
    }
    if (!done)
        throw TimedOut();
    if (error)
        std::rethrow_exception(error);
}

// Runs io until predicate holds or limit passes; gives whether it held.
inline bool runUntil(asio::io_context &io, const std::function<bool()> &predicate,
                     std::chrono::milliseconds limit = 10s)
{
    // The predicate is tested before anything runs, so one that already holds returns true without
    // touching io. Otherwise io is pumped in 20ms slices.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (io.stopped())
            io.restart();
        io.run_one_for(20ms);
    }
    return true;
}

// The message of the exception a task ends with; fails the test when it succeeds.
template <typename T> std::string failureOf(asio::io_context &io, asio::awaitable<T> task)
{
    // runOn uses its default 30s limit here.
    try {
        runOn(io, std::move(task));
    } catch (const TimedOut &) {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    }
    // ADD_FAILURE is non-fatal: the test goes on with an empty message, which any comparison
    // against an expected text will then also flag.
    ADD_FAILURE() << "expected the task to fail";
    return {};
}

// The deadline is fixed when this is called, not when the dial starts, so a context made early
// uses up part of its own limit.
inline DialContext dialContext(std::chrono::milliseconds limit = 10s, const OutboundDirectory *directory = nullptr)
{
    DialContext context;
    context.deadline = std::chrono::steady_clock::now() + limit;
    context.directory = directory;
    return context;
}

// Writes data, then reads until size bytes came back (or the stream ended).
inline asio::awaitable<std::string> roundTrip(AsyncStream &stream, std::string data, std::size_t expect = 0)
{
    // An expect of 0 means the peer is expected to echo data unchanged. For example, with 5 bytes
    // of data the loop reads until 5 bytes are back.
    if (expect == 0)
        expect = data.size();
    // All of data is written before any read. With large data, an echoing peer can stall on a full
    // socket, so exchange is used for that case.
    co_await stream.write(asio::buffer(data));
    std::string back;
    char chunk[16384];
    // Reads in 16 KiB chunks, so the result can run past expect if the last chunk holds more. A
    // read of 0 bytes is taken as the end of the stream.
    while (back.size() < expect) {
        const std::size_t n = co_await stream.readSome(asio::buffer(chunk));
        if (n == 0)
            break;
        back.append(chunk, n);
    }
    co_return back;
}

// Writes data in pieces while reading what comes back, until expect bytes came or the stream ended
// (reading alongside: a peer that echoes would stall on a full socket otherwise). With endData, the
// end of the data is sent once it is written.
inline asio::awaitable<std::string> exchange(AsyncStream &stream, std::string data, std::size_t expect,
                                             bool endData = false)
{
    using namespace asio::experimental::awaitable_operators;
    std::string back;
    // The writer sends slices of at most 100000 bytes. For example, 250000 bytes go out as 100000,
    // 100000 and 50000.
    auto writer = [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < data.size(); at += 100000)
            co_await stream.write(asio::buffer(data.data() + at, std::min<std::size_t>(100000, data.size() - at)));
        if (endData)
            co_await stream.shutdownWrite();
    };
    // The reader stops at expect bytes or at the end of the stream, whichever comes first, even if
    // the writer is still sending.
    auto reader = [&]() -> asio::awaitable<void> {
        char chunk[16384];
        while (back.size() < expect) {
            const std::size_t n = co_await stream.readSome(asio::buffer(chunk));
            if (n == 0)
                co_return;
            back.append(chunk, n);
        }
    };
    // The && operator runs both coroutines at once and waits for both. If one throws, the other is
    // cancelled and the exception propagates.
    co_await (writer() && reader());
    co_return back;
}

inline std::string randomBytes(std::size_t size)
{
    // The random bytes come from OpenSSL's generator, giving a payload each test can compare
    // against what comes back.
    std::string out(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(size));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Certificates

// A key and certificate in PEM. make() gives a self-signed certificate; signedBy() one issued by a CA.
struct TestCertificate
{
    std::string certificatePem;
    std::string keyPem;

    // Builds a new P-256 key for every call. Version 2 is the zero-based encoding of X.509 v3.
    static TestCertificate make(const std::string &commonName, const std::string &subjectAltNames, bool ca = false,
                                const TestCertificate *issuer = nullptr)
    {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        std::uint32_t serial = 0;
        RAND_bytes(reinterpret_cast<unsigned char *>(&serial), sizeof serial);
        // The random 32 bits are halved and then 1 is added, so the serial lies between 1 and 2^31
        // and is always positive and nonzero. For example, 0xFFFFFFFF gives 0x7FFFFFFF + 1.
        ASN1_INTEGER_set(X509_get_serialNumber(cert), long(serial >> 1) + 1);
        // Validity starts one hour in the past, to tolerate clock differences, and ends seven days
        // ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
        X509 *issuerCert = nullptr;
        EVP_PKEY *issuerKey = nullptr;
        // The issuer's PEM is parsed back into objects: its subject becomes this certificate's
        // issuer name, and its key signs below. Without an issuer, the certificate names itself
        // and is self-signed.
        if (issuer) {
            BIO *b = BIO_new_mem_buf(issuer->certificatePem.data(), int(issuer->certificatePem.size()));
            issuerCert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
            BIO_free(b);
            b = BIO_new_mem_buf(issuer->keyPem.data(), int(issuer->keyPem.size()));
            issuerKey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
            BIO_free(b);
            X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
        } else {
            X509_set_issuer_name(cert, name);
        }
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The extension context names the issuing certificate and the subject certificate, which
        // the extension builder needs. The certificate itself serves as issuer when it is
        // self-signed.
        X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert, cert, nullptr, nullptr, 0);
        auto addExtension = [&](int nid, const std::string &value) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        };
        // A CA certificate gets key usage for signing certificates and CRLs. A leaf certificate
        // gets the serverAuth extended usage instead.
        addExtension(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        if (ca)
            addExtension(NID_key_usage, "critical,keyCertSign,cRLSign");
        else
            addExtension(NID_ext_key_usage, "serverAuth");
        if (!subjectAltNames.empty())
            addExtension(NID_subject_alt_name, subjectAltNames);
        // Signed with the issuer's key when an issuer was given, otherwise with the certificate's
        // own key.
        X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());

        // Both PEMs are read out through memory BIOs. The private key is written without a cipher,
        // so it is unencrypted. Freeing the issuer objects is a no-op when there was no issuer.
        TestCertificate out;
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char *data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        out.certificatePem.assign(data, std::size_t(size));
        BIO_free(bio);
        bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        size = BIO_get_mem_data(bio, &data);
        out.keyPem.assign(data, std::size_t(size));
        BIO_free(bio);
        X509_free(cert);
        EVP_PKEY_free(key);
        X509_free(issuerCert);
        EVP_PKEY_free(issuerKey);
        return out;
    }

    // The usual test server certificate: valid for localhost and 127.0.0.1.
    static TestCertificate localhost() { return make("localhost", "DNS:localhost,IP:127.0.0.1"); }

    // The certificate as the "certificate" option takes it: an array of lines.
    [[nodiscard]] json::array pemLines() const
    {
        json::array lines;
        std::size_t start = 0;
        // Splits on newlines. The trailing newline of a PEM ends the loop without adding an empty
        // last line, so "A\nB\n" gives ["A","B"]. Text without a final newline still gives its
        // last piece through the npos length.
        while (start < certificatePem.size()) {
            const std::size_t end = certificatePem.find('\n', start);
            lines.emplace_back(certificatePem.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return lines;
    }
};

// ---------------------------------------------------------------------------------------------
// Servers on the test's io_context

// Accepts on 127.0.0.1 (an ephemeral port) and runs serve for every connection.
class TestListener
{
public:
    using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

    // Port 0 lets the OS pick a port, and the acceptor binds at once, so port() is valid right
    // after construction, before io runs.
    TestListener(asio::io_context &io, Serve serve)
        : m_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
        , m_serve(std::move(serve))
        , m_alive(std::make_shared<bool>(true))
    {
        // The accept loop is detached, so it only makes progress while something is running io.
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }
    // Closing the acceptor makes the pending accept complete with an error. The loop then sees
    // alive as false and returns without touching this object's members.
    ~TestListener()
    {
        *m_alive = false;
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }
    TestListener(const TestListener &) = delete;
    TestListener &operator=(const TestListener &) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    [[nodiscard]] int accepted() const { return m_accepted; }

private:
    asio::awaitable<void> acceptLoop()
    {
        // The coroutine keeps its own copy of the flag, so the flag outlives the listener.
        auto alive = m_alive;
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await m_acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Any accept error ends the loop for good, and no later connections are taken.
            if (!*alive || ec)
                co_return;
            ++m_accepted;
            // Each connection runs in its own detached coroutine, so a slow peer does not hold up
            // further accepts.
            asio::co_spawn(m_acceptor.get_executor(), m_serve(std::move(socket)), asio::detached);
        }
    }

    tcp::acceptor m_acceptor;
    Serve m_serve;
    std::shared_ptr<bool> m_alive;
    int m_accepted = 0;
};

// Echoes every byte back until the client ends its data, then ends its own.
template <typename Stream> asio::awaitable<void> echo(Stream &stream)
{
    // Errors are redirected into ec, so echo never throws. A read error, the end of the stream, or
    // a failed write ends it. Each chunk is written in full before the next read.
    char buffer[16384];
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await stream.async_read_some(asio::buffer(buffer),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0)
            co_return;
        co_await asio::async_write(stream, asio::buffer(buffer, n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
    }
}

class EchoServer : public TestListener
{
public:
    explicit EchoServer(asio::io_context &io)
        : TestListener(io, [](tcp::socket socket) -> asio::awaitable<void> {
            co_await echo(socket);
            boost::system::error_code ignored;
            // Shutting down the send side after the client's data ends lets the client read 0
            // bytes, which is how roundTrip and exchange detect the end.
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        })
    {
    }
};

// What a TLS test server saw of one client hello.
struct TlsSeen
{
    std::string serverName;        // SNI; empty when none was sent
    std::vector<std::string> alpn; // the protocols the client offered
    int version = 0;               // the version agreed
    // Whether the handshake resumed an earlier session.
    bool resumed = false;
    // The protocol the server chose; empty when none was chosen.
    std::string selectedAlpn;
};

struct TlsServerOptions
{
    std::vector<std::string> selectAlpn; // chosen in this order of preference when offered
    // 0 keeps OpenSSL's default; otherwise a version constant such as TLS1_2_VERSION.
    int maxVersion = 0;
    int minVersion = 0;
};

// A TLS server built on Boost.Asio's OpenSSL stream (not the core's TLS code), echoing what it
// receives; it records what each client offered.
class TlsEchoServer
{
public:
    using Options = TlsServerOptions;

    // m_listener is declared last, so it is built after m_context and m_options that serve uses.
    // The context is configured in the body after the listener exists, which is fine because no
    // connection is handled until io runs.
    TlsEchoServer(asio::io_context &io, const TestCertificate &certificate, Options options = {})
        : m_context(asio::ssl::context::tls_server)
        , m_options(std::move(options))
        , m_listener(io, [this](tcp::socket socket) { return serve(std::move(socket)); })
    {
        m_context.use_certificate_chain(asio::buffer(certificate.certificatePem));
        m_context.use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
        SSL_CTX *ctx = m_context.native_handle();
        if (m_options.maxVersion)
            SSL_CTX_set_max_proto_version(ctx, m_options.maxVersion);
        if (m_options.minVersion)
            SSL_CTX_set_min_proto_version(ctx, m_options.minVersion);
        SSL_CTX_set_alpn_select_cb(ctx, &TlsEchoServer::selectAlpn, this);
        // Gives cached sessions an id context so resumption can take place, which seen.resumed
        // then reports.
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>("test"), 4);
    }

    [[nodiscard]] std::uint16_t port() const { return m_listener.port(); }
    [[nodiscard]] const std::vector<TlsSeen> &seen() const { return m_seen; }
    [[nodiscard]] int handshakeFailures() const { return m_failures; }

private:
    // in holds the client's list in wire format: each name is preceded by a one-byte length, so
    // "\x02h2\x08http/1.1" parses to h2 and http/1.1.
    static int selectAlpn(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                          unsigned int inLength, void *arg)
    {
        auto *self = static_cast<TlsEchoServer *>(arg);
        std::vector<std::string> offered;
        for (unsigned i = 0; i < inLength;) {
            const unsigned n = in[i];
            offered.emplace_back(reinterpret_cast<const char *>(in + i + 1), n);
            i += 1 + n;
        }
        self->m_offered = offered;
        // The server's selectAlpn order decides the choice, not the client's. *out points into in,
        // at the matching name.
        for (const std::string &wanted : self->m_options.selectAlpn) {
            for (unsigned i = 0; i < inLength;) {
                const unsigned n = in[i];
                if (std::string_view(reinterpret_cast<const char *>(in + i + 1), n) == wanted) {
                    *out = in + i + 1;
                    *outLength = static_cast<unsigned char>(n);
                    return SSL_TLSEXT_ERR_OK;
                }
                i += 1 + n;
            }
        }
        // NOACK lets the handshake go on with no protocol selected.
        return SSL_TLSEXT_ERR_NOACK;
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), m_context);
        // The ALPN callback only runs when the client offers ALPN, so the list is cleared first.
        // Otherwise a client without ALPN would inherit the previous client's list.
        m_offered.clear();
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        // A failed handshake is only counted; no TlsSeen is recorded for it.
        if (ec) {
            ++m_failures;
            co_return;
        }
        SSL *ssl = stream.native_handle();
        TlsSeen seen;
        if (const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
            seen.serverName = name;
        seen.alpn = m_offered;
        // SSL_version gives a constant such as TLS1_3_VERSION.
        seen.version = SSL_version(ssl);
        seen.resumed = SSL_session_reused(ssl) == 1;
        const unsigned char *selected = nullptr;
        unsigned selectedLength = 0;
        SSL_get0_alpn_selected(ssl, &selected, &selectedLength);
        // With no protocol selected, the length is 0 and selectedAlpn stays empty.
        seen.selectedAlpn.assign(reinterpret_cast<const char *>(selected), selectedLength);
        m_seen.push_back(seen);
        co_await echo(stream);
        // Sends close_notify after the echo ends. Its error is ignored.
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::ssl::context m_context;
    Options m_options;
    std::vector<std::string> m_offered;
    std::vector<TlsSeen> m_seen;
    int m_failures = 0;
    TestListener m_listener;
};

// ---------------------------------------------------------------------------------------------
// v2ray from Debian

// v2ray 4.34 with one inbound, started on loopback for one test. The inbound's JSON is given whole
// except for "listen" and "port", which are filled in, and TLS with certificate when one is given;
// "outbounds" is freedom.
class V2rayServer
{
public:
    // If v2ray is not found or does not start, the constructor returns with running() false.
    explicit V2rayServer(json::object inbound, const TestCertificate *certificate = nullptr)
    {
        const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
        if (v2ray.isEmpty())
            return;
        if (certificate) {
            writeFile("cert.pem", certificate->certificatePem);
            writeFile("key.pem", certificate->keyPem);
            // An existing streamSettings object is kept and only gets TLS added. A missing one is
            // created with the tcp network.
            json::value &settings = inbound["streamSettings"];
            if (!settings.is_object())
                settings = json::object{{"network", "tcp"}};
            json::object &stream = settings.get_object();
            stream["security"] = "tls";
            stream["tlsSettings"] = {{"certificates",
                                      json::array{json::object{{"certificateFile", path("cert.pem").toStdString()},
                                                               {"keyFile", path("key.pem").toStdString()}}}}};
        }
        // The port is chosen here and may be taken by someone else before v2ray binds it: then v2ray
        // exits and another port is tried.
        for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
            m_port = testing_support::freePort();
            inbound["listen"] = "127.0.0.1";
            inbound["port"] = m_port;
            const json::object config{{"log", {{"loglevel", "warning"}}},
                                      {"inbounds", json::array{inbound}},
                                      {"outbounds", json::array{json::object{{"protocol", "freedom"}}}}};
            writeFile("config.json", json::serialize(config));
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // HOME points at the temporary directory, so anything v2ray reads or writes under HOME
            // lands there.
            env.insert(QStringLiteral("HOME"), m_dir.path());
            m_process.setProcessEnvironment(env);
            m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            m_process.setStandardOutputFile(QProcess::nullDevice());
            // Runs in the child before exec: the kernel sends it SIGKILL if the test process dies,
            // so no v2ray is left behind.
            m_process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
            m_process.start(v2ray, {QStringLiteral("-config"), m_dir.filePath(QStringLiteral("config.json"))});
            if (!m_process.waitForStarted(5000))
                return;
            // Waits up to 20s until v2ray either exits or accepts on the port; it counts as
            // running only if it is still alive. For example, v2ray exiting because the port was
            // taken leaves m_running false, and the next attempt picks another port.
            m_running = testing_support::waitUntil(
                            [this]() { return m_process.state() == QProcess::NotRunning || accepting(); }, 20s)
                && m_process.state() == QProcess::Running;
            if (!m_running)
                stop();
        }
    }
    ~V2rayServer() { stop(); }

    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] QString path(const char *name) const { return m_dir.filePath(QString::fromUtf8(name)); }

private:
    // A blocking connect on its own io_context, so it needs no running loop. A refused connection
    // gives an error and means false.
    [[nodiscard]] bool accepting() const
    {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port), ec);
        return !ec;
    }

    void writeFile(const char *name, const std::string &content)
    {
        QFile file(m_dir.filePath(QString::fromUtf8(name)));
        // Truncate makes each attempt's config.json replace the previous one in full.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content.data(), qint64(content.size()));
    }

    // Sends SIGTERM and waits 5s, then sends SIGKILL and waits up to 3s more for the process to be
    // reaped.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate(); // this child only, by its id
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

    // Declared first, so it is destroyed last; by then the destructor has already stopped the
    // process that used its files.
    QTemporaryDir m_dir;
    QProcess m_process;
    std::uint16_t m_port = 0;
    bool m_running = false;
};

} // namespace layers_test
