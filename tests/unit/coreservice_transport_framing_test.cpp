// The byte-level parts of the core's transports, without sockets: WebSocket frame headers, masking
// and the upgrade handshake, the HTTP upgrade answer, the gRPC message framing and its decoder, and
// what an outbound's "tls" and "transport" options are allowed to say.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core-service/proxyprotocol.h"
#include "core-service/serviceerrors.h"
#include "core-service/streamlayers.h"
#include "core-service/transport/grpc.h"
#include "core-service/transport/httphead.h"
#include "core-service/transport/httpupgrade.h"
#include "core-service/transport/websocket.h"

namespace {

using namespace norvane::coreservice;
namespace json = boost::json;
namespace ws = norvane::coreservice::websocket;

// Narrows each int to one byte, so frames can be written as lists of small numbers.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(std::uint8_t(v));
    return out;
}

TEST(WebSocketFraming, ServerFrameHeaders)
{
    // Each case gives the bytes, the expected FIN bit, opcode and payload length, and the header
    // size, which does not count the payload.
    struct Case
    {
        const char *name;
        std::vector<std::uint8_t> data;
        bool fin;
        int opcode;
        std::uint64_t length;
        std::size_t size;
    };
    // The low seven bits of the second byte hold the length, and the values 126 and 127 mean that
    // a 16-bit or 64-bit length follows, as RFC 6455 lays out; the 64-bit case also has FIN clear.
    const std::vector<Case> cases = {
        {"short binary", bytes({0x82, 0x05}), true, ws::binary, 5, 2},
        {"empty text", bytes({0x81, 0x00}), true, ws::text, 0, 2},
        {"16-bit length", bytes({0x82, 126, 0x01, 0x00}), true, ws::binary, 256, 4},
        {"64-bit length", bytes({0x02, 127, 0, 0, 0, 1, 0, 0, 0, 0}), false, ws::binary, 1ull << 32, 10},
        {"continuation", bytes({0x80, 0x03}), true, ws::continuation, 3, 2},
        {"ping", bytes({0x89, 0x7D}), true, ws::ping, 125, 2},
        {"close", bytes({0x88, 0x02}), true, ws::close, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every shorter prefix asks for more.
        for (std::size_t n = 0; n < c.size; ++n)
            EXPECT_FALSE(ws::parseServerFrameHeader(c.data.data(), n).has_value()) << n;
        // Given the whole header, the parser must fill in every field, with size covering the
        // header bytes only.
        const auto h = ws::parseServerFrameHeader(c.data.data(), c.data.size());
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->fin, c.fin);
        EXPECT_EQ(h->opcode, c.opcode);
        EXPECT_EQ(h->length, c.length);
        EXPECT_EQ(h->size, c.size);
    }
}

TEST(WebSocketFraming, FramesAClientMustRefuse)
{
    // Each case breaks a rule that RFC 6455 sets for a client: reserved bits set, a masked server
    // frame, undefined opcodes, a control frame that is not final or is longer than 125 bytes, and
    // a 64-bit length with its top bit set.
    const std::vector<std::pair<const char *, std::vector<std::uint8_t>>> cases = {
        {"reserved bit", bytes({0xC2, 0x00})},
        {"masked by the server", bytes({0x82, 0x81, 1, 2, 3, 4, 0})},
        {"unknown data opcode", bytes({0x83, 0x00})},
        {"unknown control opcode", bytes({0x8B, 0x00})},
        {"fragmented ping", bytes({0x09, 0x00})},
        {"long control frame", bytes({0x89, 126, 0x00, 0x7E})},
        {"length beyond 2^63", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto &[name, data] : cases) {
        SCOPED_TRACE(name);
        // These must throw ProtocolError, while an empty optional means only that more bytes are
        // needed.
        EXPECT_THROW((void)ws::parseServerFrameHeader(data.data(), data.size()), ProtocolError);
    }
}

TEST(WebSocketFraming, ClientFramesAreMaskedAndCarryTheirLength)
{
    const ws::MaskKey mask{0x11, 0x22, 0x33, 0x44};
    // The lengths sit on both sides of each length-form boundary, 125/126 and 65535/65536, and one
    // more needs the 64-bit form.
    for (const std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 40)}) {
        SCOPED_TRACE(length);
        std::uint8_t header[ws::maxHeaderSize];
        const std::size_t size = ws::writeClientFrameHeader(header, ws::binary, length, mask);
        // 0x82 is FIN with the binary opcode, and the high bit of the second byte is the mask flag
        // that every client frame must set.
        EXPECT_EQ(header[0], 0x82);
        EXPECT_EQ(header[1] & 0x80, 0x80);
        // The four key bytes are the last four bytes of the header.
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), header + size - 4));
        // The same header unmasked reads back as a server frame of that length.
        std::vector<std::uint8_t> unmasked(header, header + size - 4);
        // With the mask flag cleared and the key dropped, the header is one the server-frame
        // parser accepts, which checks the length encoding on its own.
        unmasked[1] &= 0x7F;
        const auto parsed = ws::parseServerFrameHeader(unmasked.data(), unmasked.size());
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->length, length);
        EXPECT_EQ(parsed->size, size - 4);
    }

    // Masking in pieces at any offset equals masking byte by byte.
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 7);
    std::vector<std::uint8_t> expected = data;
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] ^= mask[i % 4];
    // applyMask's last argument is the payload position where the buffer starts, so the key index
    // carries on from there: with split 3, the second call begins at key byte 3.
    for (const std::size_t split : {1, 3, 8, 13, 999}) {
        std::vector<std::uint8_t> pieces = data;
        ws::applyMask(pieces.data(), split, mask, 0);
        ws::applyMask(pieces.data() + split, pieces.size() - split, mask, split);
        EXPECT_EQ(pieces, expected) << split;
    }
}

TEST(WebSocketFraming, UpgradeHandshake)
{
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // These bytes would give '+' and '/' in standard base64; the URL alphabet gives '-' and '_' in
    // their place.
    EXPECT_EQ(ws::base64UrlNoPadding(std::string("\xfb\xff\xbf", 3)), "-_-_");
    // Two bytes would end with one '=' in standard base64, and here it is left off.
    EXPECT_EQ(ws::base64UrlNoPadding("ab"), "YWI");

    ws::HandshakeOptions options;
    // The path is given without a leading slash, and the request adds one.
    options.path = "ray";
    options.host = "cdn.example:8080";
    options.headers = {{"User-Agent", "test"}};
    options.earlyData = "ab";
    // With no early-data header named, the encoded early data is appended to the path, giving
    // "/rayYWI".
    const std::string inPath = ws::handshakeRequest(options, "KEY");
    EXPECT_TRUE(inPath.starts_with("GET /rayYWI HTTP/1.1\r\nHost: cdn.example:8080\r\n")) << inPath;
    EXPECT_NE(inPath.find("\r\nSec-WebSocket-Key: KEY\r\n"), std::string::npos);
    EXPECT_NE(inPath.find("\r\nUser-Agent: test\r\n"), std::string::npos);
    EXPECT_TRUE(inPath.ends_with("\r\n\r\n"));
    // Naming a header moves the early data out of the path and into that header.
    options.earlyDataHeader = "Sec-WebSocket-Protocol";
    const std::string inHeader = ws::handshakeRequest(options, "KEY");
    EXPECT_TRUE(inHeader.starts_with("GET /ray HTTP/1.1\r\n")) << inHeader;
    EXPECT_NE(inHeader.find("\r\nSec-WebSocket-Protocol: YWI\r\n"), std::string::npos);

    // The accept value expected for "KEY", which the proper responses carry.
    const std::string accept = ws::acceptKey("KEY");
    struct Case
    {
        const char *name;
        std::string head;
        bool ok;
    };
    // Header names in any case, Connection as a token list and a missing space after the colon are
    // accepted; a status other than 101, a wrong accept value or a missing Upgrade header are
    // refused.
    const std::vector<Case> cases = {
        {"proper",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: "
             + accept + "\r\n\r\n",
         true},
        {"any case, token list",
         "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
         "sec-websocket-accept:"
             + accept + "\r\n\r\n",
         true},
        {"not 101", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
        {"wrong accept",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: x\r\n\r\n",
         false},
        {"no upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponseHead head = parseHttpResponseHead(c.head);
        if (c.ok)
            EXPECT_NO_THROW(ws::checkHandshakeResponse(head, "KEY"));
        else
            EXPECT_THROW(ws::checkHandshakeResponse(head, "KEY"), ProtocolError);
    }
}

TEST(HttpUpgradeFraming, RequestAndAnswer)
{
    httpupgrade::Options options;
    options.path = "up";
    options.host = "example.com";
    options.headers = {{"X-Test", "1"}};
    // The request puts Host, Connection and Upgrade before the extra headers and ends with a blank
    // line.
    EXPECT_EQ(httpupgrade::request(options),
              "GET /up HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
              "Upgrade: websocket\r\nX-Test: 1\r\n\r\n");
    EXPECT_NO_THROW(httpupgrade::checkResponse(parseHttpResponseHead(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n")));
    // Each head breaks one requirement: a status other than 101, a Connection header without
    // upgrade, or an Upgrade other than websocket.
    for (const char *head : {"HTTP/1.1 200 OK\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
                             "HTTP/1.1 101 OK\r\nConnection: close\r\nUpgrade: websocket\r\n\r\n",
                             "HTTP/1.1 101 OK\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n"}) {
        SCOPED_TRACE(head);
        EXPECT_THROW(httpupgrade::checkResponse(parseHttpResponseHead(head)), ProtocolError);
    }
    // The parser itself throws on a header line without a colon, before any check runs.
    EXPECT_THROW((void)parseHttpResponseHead("HTTP/1.1 101 OK\r\nno colon here\r\n\r\n"), ProtocolError);
}

// Decodes body fed in pieces of the given size; gives the data or the error.
std::string decodeGun(const std::string &body, std::size_t piece, bool *boundary = nullptr)
{
    grpc::MessageDecoder decoder;
    std::string out;
    // The body is fed in slices of piece bytes, with the last one possibly shorter: 10 bytes at 4
    // gives slices of 4, 4 and 2.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::size_t n = std::min(piece, body.size() - at);
        // The callback receives each run of data-field bytes as the decoder yields it, and the
        // runs are joined in order.
        decoder.feed(
            reinterpret_cast<const std::uint8_t *>(body.data()) + at, n,
            [&out](const std::uint8_t *p, std::size_t size) { out.append(reinterpret_cast<const char *>(p), size); });
    }
    // atBoundary tells whether the decoder stopped between messages rather than inside one.
    if (boundary)
        *boundary = decoder.atBoundary();
    return out;
}

std::string gunMessage(const std::string &data)
{
    return grpc::messageHeader(data.size()) + data;
}

TEST(GrpcFraming, MessageHeaders)
{
    // Each header is the gRPC prefix, a zero flag byte and a four-byte big-endian length, then tag
    // 0x0A (field 1, length-delimited) and the varint data length; for 128 the varint takes two
    // bytes, 0x80 0x01, so the message is 1 + 2 + 128 = 131, which is 0x83.
    EXPECT_EQ(grpc::messageHeader(0), std::string("\x00\x00\x00\x00\x02\x0A\x00", 7));
    EXPECT_EQ(grpc::messageHeader(5), std::string("\x00\x00\x00\x00\x07\x0A\x05", 7));
    EXPECT_EQ(grpc::messageHeader(127), std::string("\x00\x00\x00\x00\x81\x0A\x7F", 7));
    EXPECT_EQ(grpc::messageHeader(128), std::string("\x00\x00\x00\x00\x83\x0A\x80\x01", 8));
    // 32768 needs a three-byte varint, making the message 1 + 3 + 32768 = 32772 bytes, 0x8004 in
    // the length field.
    EXPECT_EQ(grpc::messageHeader(32768), std::string("\x00\x00\x00\x80\x04\x0A\x80\x80\x02", 9));
}

TEST(GrpcFraming, DecoderTakesAnySplitAndSkipsOtherFields)
{
    // At 40000 bytes the data length needs a multi-byte varint and the message spans many slices.
    std::string big(40000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    // The empty message adds no data, but the decoder must still step over it to reach the next
    // one.
    const std::string body = gunMessage("hello") + gunMessage("") + gunMessage(big) + gunMessage("!");
    // Slices range from single bytes up to more than the whole body, which then arrives in a
    // single feed.
    for (const std::size_t piece : {1, 2, 5, 7, 4096, 100000}) {
        bool boundary = false;
        EXPECT_EQ(decodeGun(body, piece, &boundary), "hello" + big + "!") << piece;
        EXPECT_TRUE(boundary);
    }

    // A message with several data fields (as multi-mode servers send) and fields of other numbers
    // and wire types around them.
    const std::string fields = std::string("\x0A\x02", 2) + "ab" // data
        + std::string("\x10\x96\x01", 3)                         // field 2, varint 150
        + std::string("\x19", 1) + std::string(8, '\x01')        // field 3, 64-bit
        + std::string("\x25", 1) + std::string(4, '\x02')        // field 4, 32-bit
        + std::string("\x2A\x03", 2) + "zzz"                     // field 5, bytes
        + std::string("\x0A\x01", 2) + "c";                      // data
    // fields is 29 bytes long, small enough for the single length byte built with char.
    std::string message = std::string("\x00\x00\x00\x00", 4) + char(fields.size()) + fields;
    for (const std::size_t piece : {1, 3, 64})
        EXPECT_EQ(decodeGun(message, piece), "abc") << piece;

    bool boundary = true;
    // Nine bytes are the 7-byte header plus two data bytes; those two are delivered at once, and
    // the decoder reports being inside a message.
    EXPECT_EQ(decodeGun(gunMessage("hello").substr(0, 9), 4, &boundary), "he");
    EXPECT_FALSE(boundary);
}

TEST(GrpcFraming, DecoderRefusesMalformedMessages)
{
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"compressed", std::string("\x01\x00\x00\x00\x02\x0A\x00", 7)},
        {"unknown flag", std::string("\x80\x00\x00\x00\x02\x0A\x00", 7)},
        {"oversized", std::string("\x00\x10\x00\x00\x01\x0A", 6)},
        {"field past its message", std::string("\x00\x00\x00\x00\x03\x0A\x05xyzzy", 12)},
        {"varint past its message", std::string("\x00\x00\x00\x00\x02\x10\x80\x00", 8)},
        {"group wire type", std::string("\x00\x00\x00\x00\x02\x0B\x00", 7)},
        {"field number 0", std::string("\x00\x00\x00\x00\x02\x02\x00", 7)},
        {"tag at the very end", std::string("\x00\x00\x00\x00\x01\x0A", 6)},
        {"endless varint", std::string("\x00\x00\x00\x00\x0C\x10", 6) + std::string(11, '\xFF')},
    };
    for (const auto &[name, body] : cases) {
        SCOPED_TRACE(name);
        // Each case must fail whether fed one byte at a time or all at once, so the error does not
        // depend on where a slice ends.
        EXPECT_THROW(decodeGun(body, 1), ProtocolError);
        EXPECT_THROW(decodeGun(body, body.size()), ProtocolError);
    }
}

TEST(GrpcFraming, TunnelPathEscapesTheServiceName)
{
    // An empty service name still yields both slashes.
    EXPECT_EQ(grpc::tunnelPath(""), "//Tun");
    EXPECT_EQ(grpc::tunnelPath("TunService"), "/TunService/Tun");
    // Space, slash and question mark are percent-encoded, so the name stays a single path segment.
    EXPECT_EQ(grpc::tunnelPath("a b/c?d"), "/a%20b%2Fc%3Fd/Tun");
    // Unreserved characters and these sub-delimiters pass through unchanged.
    EXPECT_EQ(grpc::tunnelPath("x-y_z.~$&+:=@"), "/x-y_z.~$&+:=@/Tun");
}

TEST(StreamLayerOptions, MistakesFailTheCheckNamingTheKey)
{
    // Builds a valid vless outbound and lets each case add or overwrite keys, so every case
    // differs from the valid base in one place.
    auto outbound = [](json::object extra) {
        json::object o{{"type", "vless"}, {"tag", "n"}, {"server", "example.com"}, {"server_port", 443}};
        for (auto &member : extra)
            o[member.key()] = member.value();
        return o;
    };
    // Messages are compared whole: each names the outbound first, then the key path under tls or
    // transport.
    const std::vector<std::pair<json::object, std::string>> cases = {
        {{{"server", ""}}, "outbound \"n\": server is required"},
        {{{"server_port", 0}}, "outbound \"n\": server_port 0 is out of range (1-65535)"},
        {{{"server_port", "443"}}, "outbound \"n\": server_port must be an integer, not a string"},
        {{{"tls", {{"enabled", true}, {"certificate", "not a certificate"}}}},
         "outbound \"n\": tls.certificate holds no PEM certificate"},
        {{{"tls",
           {{"enabled", true}, {"certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"}}}},
         "outbound \"n\": tls.certificate holds no PEM certificate"},
        {{{"tls", {{"enabled", true}, {"certificate_path", "/nonexistent/ca.pem"}}}},
         "outbound \"n\": tls.certificate_path \"/nonexistent/ca.pem\" cannot be read"},
        {{{"tls", {{"enabled", true}, {"min_version", "1.4"}}}},
         "outbound \"n\": tls.min_version \"1.4\" is not a TLS version (1.0, 1.1, 1.2 or 1.3)"},
        {{{"tls", {{"enabled", true}, {"max_version", "1.1"}}}},
         "outbound \"n\": tls.max_version is below tls.min_version (or the default 1.2)"},
        {{{"tls", {{"enabled", true}, {"alpn", 2}}}},
         "outbound \"n\": tls.alpn must be a string or a list of strings, not an integer"},
        {{{"tls", {{"enabled", true}, {"insecure", "yes"}}}},
         "outbound \"n\": tls.insecure must be a boolean, not a string"},
        {{{"transport", {{"path", "/"}}}}, "outbound \"n\": transport.type is required"},
        {{{"transport", {{"type", "carrier-pigeon"}}}},
         "outbound \"n\": transport.type \"carrier-pigeon\" is not a known transport"},
        {{{"transport", {{"type", "ws"}, {"max_early_data", -1}}}},
         "outbound \"n\": transport.max_early_data is out of range (0-65536)"},
        {{{"transport", {{"type", "ws"}, {"headers", {{"X-A", "a\r\nInjected: yes"}}}}}},
         "outbound \"n\": transport.headers.X-A holds a line break"},
        {{{"transport", {{"type", "ws"}, {"headers", {{"X-A", 1}}}}}},
         "outbound \"n\": transport.headers.X-A must be a string or a list of strings, not an integer"},
    };
    for (const auto &[extra, message] : cases) {
        SCOPED_TRACE(message);
        // A case that is accepted fails the test, and an exception other than ConfigError escapes
        // and fails it as well.
        try {
            (void)StreamLayers::fromOptions(outbound(extra), "outbound \"n\"");
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }

    // Known transports this build cannot carry pass the check: their dials fail with the reason.
    for (const char *type : {"quic", "http"}) {
        const json::object o = outbound({{"transport", {{"type", type}}}});
        EXPECT_NO_THROW((void)StreamLayers::fromOptions(o, "outbound \"n\""));
        EXPECT_EQ(streamLayersUnsupportedReason(o),
                  "transport \"" + std::string(type) + "\" is not supported by this core build");
    }
    // With tls disabled its other keys are not checked, so the bad certificate text passes.
    const auto layers = StreamLayers::fromOptions(
        outbound({{"tls", {{"enabled", false}, {"certificate", "ignored"}}}, {"transport", {{"type", "ws"}}}}),
        "outbound \"n\"");
    EXPECT_FALSE(layers->tlsEnabled());
    EXPECT_EQ(layers->transportType(), "ws");
    // server() gives host and port joined as "host:port".
    EXPECT_EQ(layers->server().toString(), "example.com:443");
}

} // namespace
