#include "core-service/transport/tlsclient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "core-service/serviceerrors.h"
#include "core-service/transport/asyncsignal.h"
#include "core-service/transport/optionreader.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace {

// Ciphertext read from the stream below per call: a few records, so a bulk transfer costs few reads.
constexpr std::size_t inputCapacity = 32 * 1024;
// Plaintext encrypted before the records are written out together.
constexpr std::size_t writeBatch = 64 * 1024;

std::string opensslReason(unsigned long error)
{
    if (error == 0)
        return "unknown TLS error";
    if (const char *reason = ERR_reason_error_string(error))
        return reason;
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

// One client context for the whole process: OpenSSL 3 takes milliseconds and kilobytes to build a
// context, which a subscription with thousands of TLS nodes cannot afford per node. Everything that
// differs between nodes (name, versions, ALPN, trust store, verification) is set per connection.
int sessionIndex();

int onNewSession(SSL *ssl, SSL_SESSION *session);

SSL_CTX *clientContext()
{
    static SSL_CTX *const context = []() {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        if (!c)
            throw std::runtime_error("cannot create a TLS context: " + opensslReason(ERR_get_error()));
        // The system trust store: loaded once here, shared by every connection that does not pin
        // its own certificate. The bundle file and the hashed directory (each overridable by
        // SSL_CERT_FILE / SSL_CERT_DIR) as SSL_CTX_set_default_verify_paths adds them, but not the
        // OSSL_STORE lookup it also adds in OpenSSL 3: that one reads the whole certificate directory
        // for every issuer it does not know (a server's intermediate, any self-signed certificate),
        // a millisecond of CPU per handshake, for certificates the other two already find.
        X509_STORE *store = SSL_CTX_get_cert_store(c);
        const char *file = std::getenv(X509_get_default_cert_file_env());
        const char *dir = std::getenv(X509_get_default_cert_dir_env());
        if (X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
            (void)X509_LOOKUP_load_file(lookup, file ? file : X509_get_default_cert_file(), X509_FILETYPE_PEM);
        if (X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
            (void)X509_LOOKUP_add_dir(lookup, dir ? dir : X509_get_default_cert_dir(), X509_FILETYPE_PEM);
        ERR_clear_error(); // a missing bundle or directory is not an error, only an empty store
        SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
        // Idle connections give their record buffers back.
        SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(c, onNewSession);
        return c;
    }();
    return context;
}

int sessionIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int protocolVersion(const OptionReader &r, std::string_view key)
{
    const auto text = r.string(key);
    if (!text || text->empty())
        return 0;
    static const std::map<std::string, int, std::less<>> versions = {
        {"1.0", TLS1_VERSION}, {"1.1", TLS1_1_VERSION}, {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_3_VERSION}};
    const auto it = versions.find(*text);
    if (it == versions.end())
        r.fail(key, "\"" + *text + "\" is not a TLS version (1.0, 1.1, 1.2 or 1.3)");
    return it->second;
}

std::string alpnWire(const std::vector<std::string> &protocols, const OptionReader *r)
{
    std::string wire;
    for (const std::string &p : protocols) {
        if (p.empty() || p.size() > 255) {
            if (r)
                r->fail("alpn", "holds a protocol name that is empty or longer than 255 bytes");
            continue;
        }
        wire.push_back(char(p.size()));
        wire += p;
    }
    return wire;
}

bool isIpLiteral(const std::string &name)
{
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(name, ec);
    return !ec;
}

} // namespace

// The certificates a node pins: its own trust store, used instead of the system's.
struct TlsPinnedStore
{
    X509_STORE *store = nullptr;
    ~TlsPinnedStore()
    {
        if (store)
            X509_STORE_free(store);
    }
};

// Sessions the servers handed out, by server name, so the next connection can resume. A TLS 1.3
// session is taken out when used (servers expect each ticket once); an older one stays.
class TlsSessionCache
{
public:
    explicit TlsSessionCache(std::size_t maxNames)
        : m_maxNames(maxNames)
    {
    }
    ~TlsSessionCache()
    {
        for (auto &[name, sessions] : m_sessions)
            for (SSL_SESSION *s : sessions)
                SSL_SESSION_free(s);
    }
    TlsSessionCache(const TlsSessionCache &) = delete;
    TlsSessionCache &operator=(const TlsSessionCache &) = delete;

    // Takes over one reference to session.
    void put(const std::string &name, SSL_SESSION *session)
    {
        std::lock_guard lock(m_mutex);
        if (!m_sessions.contains(name) && m_sessions.size() >= m_maxNames) {
            for (SSL_SESSION *s : m_sessions.begin()->second)
                SSL_SESSION_free(s);
            m_sessions.erase(m_sessions.begin());
        }
        auto &list = m_sessions[name];
        if (list.size() >= perName) {
            SSL_SESSION_free(list.front());
            list.erase(list.begin());
        }
        list.push_back(session);
    }

    // A reference the caller frees, or nullptr.
    SSL_SESSION *take(const std::string &name)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_sessions.find(name);
        if (it == m_sessions.end())
            return nullptr;
        auto &list = it->second;
        while (!list.empty()) {
            SSL_SESSION *s = list.back();
            if (!SSL_SESSION_is_resumable(s)) {
                SSL_SESSION_free(s);
                list.pop_back();
                continue;
            }
            if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
                list.pop_back();
                return s;
            }
            SSL_SESSION_up_ref(s);
            return s;
        }
        return nullptr;
    }

private:
    static constexpr std::size_t perName = 4;
    std::mutex m_mutex;
    std::size_t m_maxNames;
    std::map<std::string, std::vector<SSL_SESSION *>> m_sessions;
};

namespace {

// TLS over another stream. OpenSSL reads and writes records through a BIO of our own that takes
// ciphertext from a buffer filled from the stream below and appends what it writes to another,
// which this class writes out: the I/O stays in coroutines, and buffers exist only while data moves.
class TlsStream final : public AsyncStream
{
public:
    TlsStream(StreamPtr lower, SSL *ssl, std::shared_ptr<TlsSessionCache> sessions, std::string sessionKey)
        : m_lower(std::move(lower))
        , m_ssl(ssl)
        , m_sessions(std::move(sessions))
        , m_sessionKey(std::move(sessionKey))
        , m_flushDone(m_lower->executor())
    {
        BIO *bio = BIO_new(bioMethod());
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(m_ssl, bio, bio);
        SSL_set_ex_data(m_ssl, sessionIndex(), this);
    }
    ~TlsStream() override { SSL_free(m_ssl); }

    asio::awaitable<void> handshake()
    {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_connect(m_ssl);
            const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, r);
            if (r == 1 || error == SSL_ERROR_WANT_READ)
                co_await flush();
            if (r == 1)
                co_return;
            if (error != SSL_ERROR_WANT_READ) {
                const std::string reason = handshakeFailure(error);
                // The alert that says why, for the server's log; it may not get through.
                try {
                    co_await flush();
                } catch (const StreamError &) {
                }
                throw StreamError(reason);
            }
            if (!co_await fill())
                throw StreamError("the server closed the connection during the TLS handshake");
        }
    }

    [[nodiscard]] std::string negotiatedAlpn() const
    {
        const unsigned char *data = nullptr;
        unsigned int size = 0;
        SSL_get0_alpn_selected(m_ssl, &data, &size);
        return std::string(reinterpret_cast<const char *>(data), size);
    }

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override
    {
        if (buffer.size() == 0)
            co_return 0;
        for (;;) {
            ERR_clear_error();
            std::size_t n = 0;
            const int r = SSL_read_ex(m_ssl, buffer.data(), buffer.size(), &n);
            // Reading may produce records to send (a key update answered).
            if (!m_out.empty())
                co_await flush();
            if (r == 1)
                co_return n;
            const int error = SSL_get_error(m_ssl, r);
            if (error == SSL_ERROR_ZERO_RETURN)
                co_return 0;
            if (error != SSL_ERROR_WANT_READ)
                throw StreamError("TLS: " + failure(error));
            if (!co_await fill()) {
                if (SSL_has_pending(m_ssl))
                    throw StreamError("TLS: the connection ended inside a record");
                // Many servers close the connection without a close_notify; the data that came is
                // complete records, so this is the end of the data.
                co_return 0;
            }
        }
    }

    asio::awaitable<void> write(asio::const_buffer data) override
    {
        if (m_writeShut)
            throw StreamError("TLS: write after the end of the data was sent");
        const auto *p = static_cast<const std::uint8_t *>(data.data());
        std::size_t left = data.size();
        while (left > 0) {
            const std::size_t chunk = std::min(left, writeBatch);
            std::size_t written = 0;
            ERR_clear_error();
            if (SSL_write_ex(m_ssl, p, chunk, &written) != 1)
                throw StreamError("TLS: " + failure(SSL_get_error(m_ssl, 0)));
            p += written;
            left -= written;
            co_await flush();
        }
    }

    asio::awaitable<void> shutdownWrite() override
    {
        if (m_writeShut)
            co_return;
        m_writeShut = true;
        ERR_clear_error();
        (void)SSL_shutdown(m_ssl); // sends close_notify; reading goes on
        co_await flush();
        co_await m_lower->shutdownWrite();
    }

    void close() override
    {
        m_closed = true;
        m_lower->close();
        m_flushDone.notify();
    }

    asio::awaitable<void> waitReadable() override
    {
        if (m_inPos < m_inEnd || SSL_has_pending(m_ssl))
            co_return;
        m_in.reset();
        m_inPos = m_inEnd = 0;
        co_await m_lower->waitReadable();
    }

    [[nodiscard]] asio::any_io_executor executor() override { return m_lower->executor(); }

    void sessionArrived(SSL_SESSION *session)
    {
        if (m_sessions)
            m_sessions->put(m_sessionKey, session);
        else
            SSL_SESSION_free(session);
    }

private:
    static BIO_METHOD *bioMethod()
    {
        static BIO_METHOD *const method = []() {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "norvane stream");
            BIO_meth_set_write_ex(m, [](BIO *b, const char *data, std::size_t size, std::size_t *written) {
                auto *self = static_cast<TlsStream *>(BIO_get_data(b));
                self->m_out.insert(self->m_out.end(), data, data + size);
                *written = size;
                return 1;
            });
            BIO_meth_set_read_ex(m, [](BIO *b, char *data, std::size_t size, std::size_t *read) {
                auto *self = static_cast<TlsStream *>(BIO_get_data(b));
                BIO_clear_retry_flags(b);
                const std::size_t available = self->m_inEnd - self->m_inPos;
                if (available == 0) {
                    BIO_set_retry_read(b);
                    *read = 0;
                    return 0;
                }
                const std::size_t n = std::min(size, available);
                std::memcpy(data, self->m_in.get() + self->m_inPos, n);
                self->m_inPos += n;
                *read = n;
                return 1;
            });
            BIO_meth_set_ctrl(
                m, [](BIO *, int command, long, void *) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
            return m;
        }();
        return method;
    }

    // Reads more ciphertext from below; false at the end of the stream.
    asio::awaitable<bool> fill()
    {
        if (!m_in)
            m_in = std::make_unique<std::uint8_t[]>(inputCapacity);
        if (m_inPos == m_inEnd)
            m_inPos = m_inEnd = 0;
        if (m_inEnd == inputCapacity) {
            std::memmove(m_in.get(), m_in.get() + m_inPos, m_inEnd - m_inPos);
            m_inEnd -= m_inPos;
            m_inPos = 0;
        }
        const std::size_t n = co_await m_lower->readSome(asio::buffer(m_in.get() + m_inEnd, inputCapacity - m_inEnd));
        m_inEnd += n;
        co_return n > 0;
    }

    // Writes out every record produced so far. Both directions may produce records (the reader
    // answers a key update), so one flush runs at a time and a second waits for it.
    asio::awaitable<void> flush()
    {
        while (m_flushing) {
            co_await m_flushDone.wait();
            if (m_closed)
                throw StreamError("TLS: the connection was closed");
        }
        if (m_out.empty())
            co_return;
        m_flushing = true;
        try {
            while (!m_out.empty()) {
                std::swap(m_out, m_sending);
                co_await m_lower->write(asio::buffer(m_sending));
                m_sending.clear();
            }
        } catch (...) {
            m_flushing = false;
            m_flushDone.notify();
            throw;
        }
        m_flushing = false;
        // Between bursts a connection keeps no ciphertext buffer.
        std::vector<std::uint8_t>().swap(m_sending);
        m_flushDone.notify();
    }

    [[nodiscard]] std::string failure(int error) const
    {
        if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL)
            return opensslReason(ERR_peek_last_error());
        return "error " + std::to_string(error);
    }

    [[nodiscard]] std::string handshakeFailure(int error) const
    {
        const long verify = SSL_get_verify_result(m_ssl);
        if (verify != X509_V_OK && SSL_get_verify_mode(m_ssl) != SSL_VERIFY_NONE)
            return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        return failure(error);
    }

    StreamPtr m_lower;
    SSL *m_ssl;
    std::shared_ptr<TlsSessionCache> m_sessions;
    std::string m_sessionKey;
    std::unique_ptr<std::uint8_t[]> m_in;
    std::size_t m_inPos = 0;
    std::size_t m_inEnd = 0;
    std::vector<std::uint8_t> m_out;
    std::vector<std::uint8_t> m_sending;
    bool m_flushing = false;
    bool m_writeShut = false;
    bool m_closed = false;
    AsyncSignal m_flushDone;
};

int onNewSession(SSL *ssl, SSL_SESSION *session)
{
    auto *stream = static_cast<TlsStream *>(SSL_get_ex_data(ssl, sessionIndex()));
    if (!stream)
        return 0;
    // A copy: a TLS 1.2 connection keeps working on its own session object and marks it as not
    // resumable when it ends without a close_notify, as proxied connections often do.
    if (SSL_SESSION *copy = SSL_SESSION_dup(session))
        stream->sessionArrived(copy);
    return 0;
}

std::string readFile(const std::string &path, const OptionReader &r)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        r.fail("certificate_path", "\"" + path + "\" cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::shared_ptr<TlsPinnedStore> pinnedStore(const std::string &pem, const OptionReader &r, std::string_view key)
{
    auto pinned = std::make_shared<TlsPinnedStore>();
    pinned->store = X509_STORE_new();
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    int count = 0;
    ERR_clear_error();
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(pinned->store, cert);
        X509_free(cert);
        ++count;
    }
    const unsigned long last = ERR_peek_last_error();
    BIO_free(bio);
    ERR_clear_error();
    // The end of the text reads as "no start line"; anything else is a broken certificate.
    if (count == 0 || (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE))
        r.fail(key, count == 0 ? "holds no PEM certificate" : "holds a certificate that cannot be read");
    return pinned;
}

} // namespace

TlsClientConfig::TlsClientConfig() = default;
TlsClientConfig::~TlsClientConfig() = default;

std::shared_ptr<const TlsClientConfig>
TlsClientConfig::fromOptions(const json::object &tls, const std::string &serverAddress, const std::string &where,
                             const std::vector<std::string> &defaultAlpn, const std::vector<std::string> &forcedAlpn)
{
    const OptionReader r(tls, where, "tls.");
    std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
    config->m_serverName = r.string("server_name").value_or("");
    if (config->m_serverName.empty())
        config->m_serverName = serverAddress;
    if (config->m_serverName.starts_with('[') && config->m_serverName.ends_with(']'))
        config->m_serverName = config->m_serverName.substr(1, config->m_serverName.size() - 2);
    config->m_nameIsIp = isIpLiteral(config->m_serverName);
    config->m_insecure = r.boolean("insecure").value_or(false);
    if (config->m_serverName.empty() && !config->m_insecure)
        r.fail("server_name", "is required to verify the server (or set tls.insecure)");

    config->m_minVersion = protocolVersion(r, "min_version");
    config->m_maxVersion = protocolVersion(r, "max_version");
    if (config->m_minVersion == 0)
        config->m_minVersion = TLS1_2_VERSION;
    if (config->m_maxVersion != 0 && config->m_maxVersion < config->m_minVersion)
        r.fail("max_version", "is below tls.min_version (or the default 1.2)");

    const std::vector<std::string> configured = r.stringList("alpn");
    config->m_alpnWire = alpnWire(configured, &r);
    if (!forcedAlpn.empty())
        config->m_alpnWire = alpnWire(forcedAlpn, nullptr);
    else if (configured.empty())
        config->m_alpnWire = alpnWire(defaultAlpn, nullptr);

    std::vector<std::string> certificate = r.stringList("certificate");
    std::string pem;
    for (const std::string &line : certificate)
        pem += line + "\n";
    std::string_view pemKey = "certificate";
    if (pem.empty()) {
        if (const auto path = r.string("certificate_path"); path && !path->empty()) {
            pem = readFile(*path, r);
            pemKey = "certificate_path";
        }
    }
    if (!pem.empty())
        config->m_pinned = pinnedStore(pem, r, pemKey);
    else if (!config->m_insecure)
        (void)clientContext(); // the system trust store loads here, while the configuration is checked

    if (const json::object *utls = r.object("utls")) {
        const OptionReader u(*utls, where, "tls.utls.");
        (void)u.boolean("enabled");
        (void)u.string("fingerprint");
    }
    config->m_sessions = std::make_shared<TlsSessionCache>(1);
    return config;
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::forHost(const std::string &host, std::vector<std::string> alpn)
{
    // Sessions of the core's own requests are kept across requests, for a bounded set of hosts.
    static const auto sessions = std::make_shared<TlsSessionCache>(64);
    std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
    config->m_serverName = host;
    if (config->m_serverName.starts_with('[') && config->m_serverName.ends_with(']'))
        config->m_serverName = config->m_serverName.substr(1, config->m_serverName.size() - 2);
    config->m_nameIsIp = isIpLiteral(config->m_serverName);
    config->m_minVersion = TLS1_2_VERSION;
    config->m_alpnWire = alpnWire(alpn, nullptr);
    config->m_sessions = sessions;
    return config;
}

asio::awaitable<StreamPtr> TlsClientConfig::connect(StreamPtr lower) const
{
    SSL *ssl = SSL_new(clientContext());
    if (!ssl)
        throw StreamError("TLS: " + opensslReason(ERR_get_error()));
    auto stream = std::make_unique<TlsStream>(std::move(lower), ssl, m_sessions, m_serverName);

    SSL_set_min_proto_version(ssl, m_minVersion);
    if (m_maxVersion != 0)
        SSL_set_max_proto_version(ssl, m_maxVersion);
    if (!m_alpnWire.empty())
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(m_alpnWire.data()),
                            unsigned(m_alpnWire.size()));
    if (!m_nameIsIp && !m_serverName.empty())
        SSL_set_tlsext_host_name(ssl, m_serverName.c_str());
    if (m_insecure) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (m_nameIsIp)
            X509_VERIFY_PARAM_set1_ip_asc(param, m_serverName.c_str());
        else
            SSL_set1_host(ssl, m_serverName.c_str());
        if (m_pinned) {
            SSL_set1_verify_cert_store(ssl, m_pinned->store);
            // A pinned leaf or intermediate is trusted as it is, without a chain to a root.
            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
        }
    }
    if (SSL_SESSION *session = m_sessions ? m_sessions->take(m_serverName) : nullptr) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
    co_await stream->handshake();
    co_return stream;
}

namespace {

const json::object *enabledSection(const json::object &parent, std::string_view key)
{
    const json::value *v = parent.if_contains(key);
    if (!v || !v->is_object())
        return nullptr;
    const json::value *enabled = v->get_object().if_contains("enabled");
    return enabled && enabled->is_bool() && enabled->get_bool() ? &v->get_object() : nullptr;
}

} // namespace

std::optional<std::string> tlsUnsupportedReason(const json::object &outbound)
{
    const json::object *tls = enabledSection(outbound, "tls");
    if (tls && enabledSection(*tls, "reality"))
        return std::string("TLS reality is not supported by this core build");
    return std::nullopt;
}

std::optional<std::string> utlsFingerprint(const json::object &outbound)
{
    const json::object *tls = enabledSection(outbound, "tls");
    const json::object *utls = tls ? enabledSection(*tls, "utls") : nullptr;
    if (!utls)
        return std::nullopt;
    const json::value *fingerprint = utls->if_contains("fingerprint");
    // The format's default fingerprint.
    if (!fingerprint || !fingerprint->is_string() || fingerprint->get_string().empty())
        return std::string("chrome");
    return std::string(fingerprint->get_string());
}

asio::awaitable<StreamPtr> connectTls(StreamPtr stream, std::string host, Deadline deadline)
{
    AsyncStream *raw = stream.get();
    Watchdog watchdog(stream->executor(), deadline, [raw]() { raw->close(); });
    try {
        co_return co_await TlsClientConfig::forHost(host)->connect(std::move(stream));
    } catch (const StreamError &e) {
        if (watchdog.expired())
            throw DialFailure(DialFailure::Kind::timeout, "TLS handshake with " + host + " timed out");
        throw DialFailure(DialFailure::Kind::upstream, "TLS handshake with " + host + " failed: " + e.what());
    }
}

} // namespace norvane::coreservice
