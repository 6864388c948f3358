#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "core-service/outbound.h"
#include "core-service/stream.h"

// The client side of TLS over any AsyncStream (a TCP connection, a detour outbound's stream), with
// OpenSSL 3. An outbound's "tls" options are read once, when its configuration is checked, into a
// TlsClientConfig that all of its connections share: the pinned certificate parsed, the ALPN list
// encoded, and a small cache of sessions so that later connections resume instead of repeating the
// full handshake.
//
// Verification is on unless "insecure" is set: against the pinned certificate or CA when one is
// given, else the system trust store, and always against the name (SNI, or the IP literal, which is
// checked against the certificate's IP addresses and never sent as SNI).
namespace norvane::coreservice {

namespace json = boost::json;

class TlsSessionCache;
struct TlsPinnedStore;

class TlsClientConfig
{
public:
    // Reads one outbound's "tls" object. serverAddress ("server") is the name verified and sent when
    // "server_name" is absent; defaultAlpn is what the transport above needs when "alpn" is absent
    // (forcedAlpn, when not empty, replaces any configured list: gRPC speaks only HTTP/2). Throws
    // ConfigError naming where and the key.
    static std::shared_ptr<const TlsClientConfig> fromOptions(const json::object &tls, const std::string &serverAddress,
                                                              const std::string &where,
                                                              const std::vector<std::string> &defaultAlpn = {},
                                                              const std::vector<std::string> &forcedAlpn = {});

    // The system trust store and the name checked, as a browser would: the core's own https requests.
    static std::shared_ptr<const TlsClientConfig> forHost(const std::string &host,
                                                          std::vector<std::string> alpn = {"http/1.1"});

    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig &) = delete;
    TlsClientConfig &operator=(const TlsClientConfig &) = delete;

    // Runs the handshake over lower. Throws StreamError with what failed ("certificate verify failed:
    // self-signed certificate", "the server chose no protocol"), never naming secrets; the caller
    // bounds it with its deadline by closing the stream.
    asio::awaitable<StreamPtr> connect(StreamPtr lower) const;

    [[nodiscard]] const std::string &serverName() const { return m_serverName; }
    [[nodiscard]] bool insecure() const { return m_insecure; }

private:
    TlsClientConfig();

    std::string m_serverName;
    bool m_nameIsIp = false;
    bool m_insecure = false;
    int m_minVersion = 0;
    int m_maxVersion = 0;
    std::string m_alpnWire; // length-prefixed protocol names, as OpenSSL takes them
    std::shared_ptr<TlsPinnedStore> m_pinned;
    std::shared_ptr<TlsSessionCache> m_sessions;
};

using TlsClientConfigPtr = std::shared_ptr<const TlsClientConfig>;

// Why an outbound's TLS options ask for something this build cannot do (REALITY), nullopt when
// they do not.
[[nodiscard]] std::optional<std::string> tlsUnsupportedReason(const json::object &outbound);

// The browser fingerprint an outbound's TLS asks to imitate ("utls"), which this build accepts and does
// not apply (its handshake is OpenSSL's own); nullopt when none is asked for.
[[nodiscard]] std::optional<std::string> utlsFingerprint(const json::object &outbound);

// TLS over stream to host, verified against the system trust store with the name checked: for the
// core's own https requests (rule-set downloads, delay tests to https URLs). Throws DialFailure
// saying what failed; the deadline bounds the handshake.
asio::awaitable<StreamPtr> connectTls(StreamPtr stream, std::string host, Deadline deadline);

} // namespace norvane::coreservice
