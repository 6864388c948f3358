#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core-service/destination.h"

// The byte-level parts of the proxy protocols, kept free of sockets so they can be tested and
// fuzzed: HTTP proxy request heads (CONNECT and absolute-form), SOCKS5 addresses, HTTP response
// status lines, URLs and basic credentials.
namespace norvane::coreservice {

class ProtocolError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Longest request or response head accepted.
inline constexpr std::size_t maxHttpHeadSize = 64 * 1024;

// Where the body of an HTTP/1.1 message ends (RFC 9112, section 6).
struct HttpBodyFraming
{
    enum class Kind { none, length, chunked, untilClose };
    Kind kind = Kind::none;
    std::uint64_t length = 0;
};

// Follows a chunked body as it passes by, without changing it, to find where it ends.
class ChunkedBodyScanner
{
public:
    // How many leading bytes of data belong to the body: all of them, or fewer when the body ends
    // inside data. Throws ProtocolError for malformed chunk framing.
    std::size_t consume(std::string_view data);
    [[nodiscard]] bool done() const { return m_state == State::done; }

private:
    enum class State { size, extension, sizeLf, data, dataCr, dataLf, trailer, trailerLf, done };
    State m_state = State::size;
    std::uint64_t m_remaining = 0;
    std::size_t m_sizeDigits = 0;
    std::size_t m_lineLength = 0;
    bool m_lastChunk = false;
};

struct HttpProxyRequest
{
    bool isConnect = false;
    Destination destination;
    // For absolute-form requests: the request body, which is forwarded and nothing after it.
    HttpBodyFraming body;
    // A HEAD request: its response has no body whatever its headers say.
    bool headRequest = false;
    // For absolute-form requests: the head to send to the origin server (origin-form request line,
    // hop-by-hop and proxy headers removed, "Connection: close" added).
    std::string forwardHead;
};

// head is everything up to and including the blank line that ends it. Throws ProtocolError.
[[nodiscard]] HttpProxyRequest parseHttpProxyRequest(std::string_view head);

// A response head for the client of a proxy that closes the connection after this response: its
// connection headers replaced by "Connection: close". Throws ProtocolError.
[[nodiscard]] std::string closingResponseHead(std::string_view head);

// Where the body of a response with this head ends, for a request that was (or was not) HEAD.
// Throws ProtocolError.
[[nodiscard]] HttpBodyFraming responseBodyFraming(std::string_view head, bool headRequest);

// The status code of an HTTP response head ("HTTP/1.1 200 OK\r\n..."). Throws ProtocolError.
[[nodiscard]] int parseHttpStatus(std::string_view head);

// A SOCKS5 address: type byte, address, two port bytes. Returns the destination and the number of
// bytes used, or nullopt when more bytes are needed. Throws ProtocolError for a bad address type.
struct SocksAddress
{
    Destination destination;
    std::size_t length = 0;
};
[[nodiscard]] std::optional<SocksAddress> parseSocksAddress(const std::uint8_t *data, std::size_t size);
// The wire form of a destination as a SOCKS5 address.
[[nodiscard]] std::vector<std::uint8_t> encodeSocksAddress(const Destination &destination);

struct HttpUrl
{
    bool tls = false;
    std::string host;
    std::uint16_t port = 80;
    std::string pathAndQuery = "/";
};
// http:// and https:// URLs. Throws ProtocolError.
[[nodiscard]] HttpUrl parseHttpUrl(std::string_view url);

[[nodiscard]] std::string base64Encode(std::string_view data);

// "host:port" of a CONNECT target or a Host header; defaultPort when the port is absent.
[[nodiscard]] Destination parseAuthority(std::string_view authority, std::optional<std::uint16_t> defaultPort);

} // namespace norvane::coreservice
