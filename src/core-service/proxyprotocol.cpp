/*
 * Parses and rewrites HTTP/1.x proxy heads, finds where HTTP bodies end, and reads and writes
 * SOCKS5 addresses, working only on bytes in memory and throwing ProtocolError on bad input.
 * parseHttpProxyRequest splits a head with headLines, resolves its target through parseAuthority
 * or parseHttpUrl, and builds the origin-form head to forward. readFramingHeader is shared by
 * request and response parsing so both judge Content-Length and Transfer-Encoding the same way.
 * ChunkedBodyScanner keeps its state in members between consume calls, so a chunked body can be
 * followed across any number of reads.
 */
#include "core-service/proxyprotocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace norvane::coreservice {

namespace {

// ASCII case-insensitive equality; the size check comes first so std::equal never reads past the
// end of b, and each char is cast to unsigned char because tolower on a negative char is
// undefined.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends, and a CR only at the back, so a header value that keeps a
// stray CR before its LF still compares equal.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The whole text must be digits that from_chars consumes, and 0 and anything above 65535 are
// refused: "8080" gives 8080, while "80x" stops at 'x' and throws.
std::uint16_t parsePort(std::string_view text)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        throw ProtocolError("invalid port \"" + std::string(text) + "\"");
    return static_cast<std::uint16_t>(value);
}

// 1 to 255 characters of letters, digits, '-', '.', '_' or ':'; the colon lets bracketed IPv6
// literals through.
bool validHost(std::string_view host)
{
    if (host.empty() || host.size() > 255)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':';
    });
}

// Splits a head into lines without their CR LF.
std::vector<std::string_view> headLines(std::string_view head)
{
    // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives {"GET / HTTP/1.1", "Host: a"}. Only trailing empty
    // lines are dropped, so the blank line that ends a head is never read as a header, while an
    // empty line in the middle is kept.
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        head.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Notes what a Content-Length or Transfer-Encoding header says about where the body ends.
void readFramingHeader(std::string_view name, std::string_view value, std::optional<std::uint64_t> &contentLength,
                       bool &chunked)
{
    // Repeating Content-Length with the same value is accepted, but two different values throw.
    // from_chars must consume the whole value, so "+5" or "5 5" fail.
    if (iequals(name, "Content-Length")) {
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size()
            || (contentLength && *contentLength != length))
            throw ProtocolError("malformed Content-Length");
        contentLength = length;
    } else if (iequals(name, "Transfer-Encoding")) {
        // Only chunked can end a body; any other coding leaves its end unknown.
        const auto last = value.rfind(',');
        // Only the last coding counts: "gzip, chunked" is accepted as chunked, but "chunked, gzip"
        // throws because its end cannot be told.
        if (!iequals(trim(last == std::string_view::npos ? value : value.substr(last + 1)), "chunked"))
            throw ProtocolError("unsupported Transfer-Encoding");
        chunked = true;
    }
}

} // namespace

// A bracketed form "[::1]:8080" gives host "::1" and port 8080, and "[::1]" alone falls back to
// defaultPort. Otherwise the last colon splits host from port, so "example.com:443" gives port
// 443.
Destination parseAuthority(std::string_view authority, std::optional<std::uint16_t> defaultPort)
{
    std::string_view host = authority;
    std::optional<std::uint16_t> port = defaultPort;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            throw ProtocolError("invalid address \"" + std::string(authority) + "\"");
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                throw ProtocolError("invalid address \"" + std::string(authority) + "\"");
            port = parsePort(rest.substr(1));
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = parsePort(authority.substr(colon + 1));
    }
    // Reached without a port only when the authority has no port and defaultPort is nullopt, as
    // for a CONNECT target "example.com".
    if (!port)
        throw ProtocolError("missing port in \"" + std::string(authority) + "\"");
    if (!validHost(host))
        throw ProtocolError("invalid host \"" + std::string(host) + "\"");
    return Destination::fromHost(std::string(host), *port);
}

HttpUrl parseHttpUrl(std::string_view url)
{
    HttpUrl out;
    std::string_view rest;
    if (url.size() >= 7 && iequals(url.substr(0, 7), "http://")) {
        rest = url.substr(7);
    } else if (url.size() >= 8 && iequals(url.substr(0, 8), "https://")) {
        out.tls = true;
        out.port = 443;
        rest = url.substr(8);
    } else {
        throw ProtocolError("not an http:// or https:// URL");
    }
    // The authority ends at the first '/', '?' or '#'. Without one, pathAndQuery keeps its default
    // "/".
    const auto pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1); // credentials are not sent in a request line
    const Destination d = parseAuthority(authority, out.port);
    out.host = d.host;
    out.port = d.port;
    if (pathStart != std::string_view::npos) {
        std::string_view path = rest.substr(pathStart);
        if (const auto hash = path.find('#'); hash != std::string_view::npos)
            path = path.substr(0, hash);
        // The fragment is cut off, and a path that starts with '?' gains a leading '/': "?q=1"
        // becomes "/?q=1", and "#x" becomes "/".
        out.pathAndQuery = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    }
    return out;
}

HttpProxyRequest parseHttpProxyRequest(std::string_view head)
{
    // The head must be complete. The first line is the request line and every later line must be a
    // "name: value" header.
    const std::vector<std::string_view> lines = headLines(head);
    if (lines.empty())
        throw ProtocolError("empty request");
    const std::string_view requestLine = lines.front();
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
        throw ProtocolError("malformed request line");
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    if (method.empty() || target.empty() || !version.starts_with("HTTP/1."))
        throw ProtocolError("malformed request line");
    // The method must be uppercase letters only, so "get" is refused.
    if (!std::all_of(method.begin(), method.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
        throw ProtocolError("malformed request method");

    HttpProxyRequest request;
    request.headRequest = method == "HEAD";
    // A CONNECT target has no default port, so it must carry one. Its result has no forwardHead
    // and no body framing, because the tunnel carries raw bytes.
    if (method == "CONNECT") {
        request.isConnect = true;
        request.destination = parseAuthority(target, std::nullopt);
        return request;
    }
    if (!(target.size() >= 7 && iequals(target.substr(0, 7), "http://")))
        throw ProtocolError("a proxy request needs an absolute http:// URL");
    const HttpUrl url = parseHttpUrl(target);
    request.destination = Destination::fromHost(url.host, url.port);

    std::string forward;
    forward.reserve(head.size() + 32);
    forward.append(method).append(" ").append(url.pathAndQuery).append(" ").append(version).append("\r\n");
    bool hasHost = false;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            throw ProtocolError("malformed header line");
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        // Each header is checked for framing before the hop-by-hop filter, so a conflicting
        // Content-Length throws even though it is forwarded unchanged.
        readFramingHeader(name, value, contentLength, chunked);
        // The hop-by-hop and proxy headers are dropped here, and the single Connection header
        // added below replaces them.
        if (iequals(name, "Proxy-Connection") || iequals(name, "Proxy-Authorization") || iequals(name, "Connection")
            || iequals(name, "Keep-Alive"))
            continue;
        if (iequals(name, "Host"))
            hasHost = true;
        forward.append(line).append("\r\n");
    }
    // A Host header is added when the client sent none. Port 80 is omitted, and any other port
    // uses the destination's toString form.
    if (!hasHost) {
        const std::string authority = url.port == 80 ? request.destination.host : request.destination.toString();
        forward.append("Host: ").append(authority).append("\r\n");
    }
    // One request per upstream connection: the client may name another host in its next request.
    forward.append("Connection: close\r\n\r\n");
    request.forwardHead = std::move(forward);
    // A request that has both kinds of framing is refused after its head is built, so nothing
    // reaches the origin.
    if (chunked && contentLength)
        throw ProtocolError("both Content-Length and Transfer-Encoding"); // a request-smuggling shape
    if (chunked)
        request.body.kind = HttpBodyFraming::Kind::chunked;
    else if (contentLength && *contentLength > 0)
        request.body = {HttpBodyFraming::Kind::length, *contentLength};
    return request;
}

HttpBodyFraming responseBodyFraming(std::string_view head, bool headRequest)
{
    // HEAD responses, 204, 304 and 1xx other than 101 have no body whatever their headers say, and
    // the default HttpBodyFraming means none. After 101 the connection carries another protocol
    // until it closes.
    const int status = parseHttpStatus(head);
    if (headRequest || status == 204 || status == 304 || (status >= 100 && status < 200 && status != 101))
        return {};
    if (status == 101)
        return {HttpBodyFraming::Kind::untilClose, 0};
    const std::vector<std::string_view> lines = headLines(head);
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos)
            throw ProtocolError("malformed header line");
        const std::string_view name = trim(lines[i].substr(0, colon));
        const std::string_view value = trim(lines[i].substr(colon + 1));
        // Bad framing headers in a response do not throw; they mean read until close. A header
        // line without a colon still throws.
        try {
            readFramingHeader(name, value, contentLength, chunked);
        } catch (const ProtocolError &) {
            // A response whose end cannot be told runs until the server closes.
            return {HttpBodyFraming::Kind::untilClose, 0};
        }
    }
    if (chunked)
        return {HttpBodyFraming::Kind::chunked, 0};
    if (contentLength)
        return {HttpBodyFraming::Kind::length, *contentLength};
    // Without chunked or Content-Length, an HTTP/1.x response body ends when the server closes.
    return {HttpBodyFraming::Kind::untilClose, 0};
}

// Keeps the status line and every header except the connection headers, and adds "Connection:
// close", so the client expects the connection to end after this response.
std::string closingResponseHead(std::string_view head)
{
    const std::vector<std::string_view> lines = headLines(head);
    if (lines.empty() || !lines.front().starts_with("HTTP/1."))
        throw ProtocolError("not an HTTP response");
    std::string out;
    out.reserve(head.size() + 24);
    out.append(lines.front()).append("\r\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // A line without a colon is compared whole as a name and, unless it matches one of the
        // connection headers, is copied as it is.
        const std::string_view name = colon == std::string_view::npos ? line : trim(line.substr(0, colon));
        if (iequals(name, "Connection") || iequals(name, "Keep-Alive") || iequals(name, "Proxy-Connection"))
            continue;
        out.append(line).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    return out;
}

// Moves one byte or one run of data at a time through the states and returns how many bytes it
// used. Bytes after the final empty trailer line are not counted, because they belong to what
// follows the body.
std::size_t ChunkedBodyScanner::consume(std::string_view data)
{
    // Chunk sizes above this are refused: no honest client sends them, and they would overflow.
    constexpr std::size_t maxSizeDigits = 15;
    constexpr std::size_t maxLine = 8192;
    std::size_t i = 0;
    while (i < data.size() && m_state != State::done) {
        const char c = data[i];
        switch (m_state) {
        // A size line starts with at least one hex digit. After the digits, ';', space or tab
        // starts an extension and CR ends the line: "1a\r\n" gives 26.
        case State::size:
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                if (++m_sizeDigits > maxSizeDigits)
                    throw ProtocolError("chunk size too large");
                const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
                m_remaining = m_remaining * 16 + std::uint64_t(digit);
            } else if (m_sizeDigits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                m_state = State::extension;
                m_lineLength = 0;
            } else if (m_sizeDigits > 0 && c == '\r') {
                m_state = State::sizeLf;
            } else {
                throw ProtocolError("malformed chunk size");
            }
            ++i;
            break;
        // Extensions are skipped up to CR; a bare LF or more than maxLine bytes throws.
        case State::extension:
            if (c == '\r')
                m_state = State::sizeLf;
            else if (c == '\n' || ++m_lineLength > maxLine)
                throw ProtocolError("malformed chunk extension");
            ++i;
            break;
        // A size of 0 marks the last chunk and moves to the trailer. Any other size moves to data,
        // which therefore always has at least one byte to take.
        case State::sizeLf:
            if (c != '\n')
                throw ProtocolError("malformed chunk size line");
            ++i;
            m_sizeDigits = 0;
            m_lastChunk = m_remaining == 0;
            m_state = m_lastChunk ? State::trailer : State::data;
            m_lineLength = 0;
            break;
        case State::data: {
            // Takes as much of the chunk as data holds in one step. What is left stays in
            // m_remaining for the next consume call.
            const std::size_t n = std::size_t(std::min<std::uint64_t>(m_remaining, data.size() - i));
            i += n;
            m_remaining -= n;
            if (m_remaining == 0)
                m_state = State::dataCr;
            break;
        }
        // The chunk's data must be followed at once by CR LF, so data longer than the declared
        // size throws.
        case State::dataCr:
            if (c != '\r')
                throw ProtocolError("chunk longer than its size");
            m_state = State::dataLf;
            ++i;
            break;
        case State::dataLf:
            if (c != '\n')
                throw ProtocolError("chunk longer than its size");
            m_state = State::size;
            ++i;
            break;
        // m_lineLength counts the current trailer line; sizeLf and trailerLf reset it so each line
        // is counted on its own.
        case State::trailer:
            // Trailer lines until an empty one.
            if (c == '\r') {
                m_state = State::trailerLf;
            } else if (c == '\n' || ++m_lineLength > maxLine) {
                throw ProtocolError("malformed trailer");
            }
            ++i;
            break;
        case State::trailerLf:
            if (c != '\n')
                throw ProtocolError("malformed trailer");
            ++i;
            // An empty line ends the body: after "0\r\n", the bytes "\r\n" bring the scanner to
            // done.
            m_state = m_lineLength == 0 ? State::done : State::trailer;
            m_lineLength = 0;
            break;
        case State::done: break;
        }
    }
    return i;
}

// Reads exactly three digits after the first space: "HTTP/1.1 200 OK" gives 200. The size check
// makes sure those three bytes exist, and codes below 100 are refused.
int parseHttpStatus(std::string_view head)
{
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.starts_with("HTTP/1."))
        throw ProtocolError("not an HTTP response");
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4)
        throw ProtocolError("malformed status line");
    int status = 0;
    const auto [end, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
    if (ec != std::errc() || end != line.data() + sp + 4 || status < 100)
        throw ProtocolError("malformed status line");
    return status;
}

// Input that is only too short gives nullopt, so the caller can wait for more bytes. Type 1 is 4
// IPv4 bytes, type 4 is 16 IPv6 bytes, and type 3 is a length byte followed by a domain. Domain
// "a.com" with its port takes 2 + 5 + 2 = 9 bytes.
std::optional<SocksAddress> parseSocksAddress(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return std::nullopt;
    const std::uint8_t type = data[0];
    std::size_t addressLength = 0;
    std::size_t offset = 1;
    if (type == 0x01) {
        addressLength = 4;
    } else if (type == 0x04) {
        addressLength = 16;
    } else if (type == 0x03) {
        if (size < 2)
            return std::nullopt;
        addressLength = data[1];
        offset = 2;
        // An empty domain throws at once rather than waiting for more bytes.
        if (addressLength == 0)
            throw ProtocolError("empty domain name");
    } else {
        throw ProtocolError("unsupported address type");
    }
    const std::size_t total = offset + addressLength + 2;
    if (size < total)
        return std::nullopt;
    std::string host;
    if (type == 0x01) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(data + 1, data + 5, b.begin());
        host = boost::asio::ip::address_v4(b).to_string();
    } else if (type == 0x04) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(data + 1, data + 17, b.begin());
        host = boost::asio::ip::address_v6(b).to_string();
    } else {
        host.assign(reinterpret_cast<const char *>(data + 2), addressLength);
        if (!validHost(host))
            throw ProtocolError("invalid domain name");
    }
    // The port is big-endian: bytes 0x1F 0x90 give 8080.
    const std::uint16_t port = static_cast<std::uint16_t>((data[offset + addressLength] << 8)
                                                          | data[offset + addressLength + 1]);
    return SocksAddress{Destination::fromHost(std::move(host), port), total};
}

// A destination with an IP is written as type 1 or 4 by its family. Otherwise it is written as a
// domain, whose length must fit the single length byte. The port follows, big-endian.
std::vector<std::uint8_t> encodeSocksAddress(const Destination &destination)
{
    std::vector<std::uint8_t> out;
    if (destination.ip && destination.ip->is_v4()) {
        out.push_back(0x01);
        const auto b = destination.ip->to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else if (destination.ip) {
        out.push_back(0x04);
        const auto b = destination.ip->to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        if (destination.host.size() > 255)
            throw ProtocolError("domain name too long");
        out.push_back(0x03);
        out.push_back(static_cast<std::uint8_t>(destination.host.size()));
        out.insert(out.end(), destination.host.begin(), destination.host.end());
    }
    out.push_back(static_cast<std::uint8_t>(destination.port >> 8));
    out.push_back(static_cast<std::uint8_t>(destination.port & 0xFF));
    return out;
}

// Standard base64 with '=' padding. One trailing byte gives two characters and "==", and two give
// three characters and "=": "ab" encodes as "YWI=".
std::string base64Encode(std::string_view data)
{
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would underflow for inputs shorter
    // than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (unsigned(std::uint8_t(data[i])) << 16) | (unsigned(std::uint8_t(data[i + 1])) << 8)
            | unsigned(std::uint8_t(data[i + 2]));
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
        out.push_back(table[v & 63]);
    }
    if (i < data.size()) {
        unsigned v = unsigned(std::uint8_t(data[i])) << 16;
        if (i + 1 < data.size())
            v |= unsigned(std::uint8_t(data[i + 1])) << 8;
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(i + 1 < data.size() ? table[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace norvane::coreservice
