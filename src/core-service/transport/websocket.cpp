/*
 * Speaks the client side of WebSocket over a lower stream. connect sends an upgrade request with a
 * random key, checks the server's 101 answer, and wraps the lower stream, plus any bytes read past
 * the response head, in a WebSocketStream. Reads parse server frame headers with
 * parseServerFrameHeader and pass data payloads through, answering pings and closes along the way.
 * Writes become masked binary frames built by writeClientFrameHeader and applyMask. sendFrame lets
 * only one frame reach the lower stream at a time, using m_writing and m_writeDone.
 */
#include "core-service/transport/websocket.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core-service/outbounddialer.h"
#include "core-service/proxyprotocol.h"
#include "core-service/transport/asyncsignal.h"

namespace norvane::coreservice::websocket {

namespace {

// The fixed value the WebSocket protocol appends to the client's key before hashing, in acceptKey.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// One message carries at most this much of a write: the masked copy of a payload is made per
// message, so this bounds the buffer a writing connection holds.
constexpr std::size_t maxMessagePayload = 64 * 1024;
// Bytes read from below at once while looking for a frame header; the payload of a data frame goes
// straight into the reader's buffer.
constexpr std::size_t headerReadSize = 4096;

// A fresh key for each frame from OpenSSL's generator; it throws rather than send a frame with a
// key it could not draw.
MaskKey randomMask()
{
    MaskKey mask{};
    if (RAND_bytes(mask.data(), int(mask.size())) != 1)
        throw StreamError("WebSocket: no random bytes for a mask key");
    return mask;
}

} // namespace

// Returns nullopt when size is too short for the whole header, so the caller reads more and
// retries. For example, 0x82 0x7E 0x01 0x00 gives fin set, opcode 2, a 16-bit length of 256 and a
// header size of 4.
std::optional<FrameHeader> parseServerFrameHeader(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return std::nullopt;
    FrameHeader h;
    h.fin = (data[0] & 0x80) != 0;
    if ((data[0] & 0x70) != 0)
        throw ProtocolError("WebSocket frame with reserved bits set");
    h.opcode = data[0] & 0x0F;
    const bool control = (h.opcode & 0x08) != 0;
    // Data opcodes up to binary pass, and so do control opcodes from 8 up to pong; anything else
    // is rejected.
    if (h.opcode > binary && !(control && h.opcode <= pong))
        throw ProtocolError("WebSocket frame with unknown opcode " + std::to_string(h.opcode));
    if ((data[1] & 0x80) != 0)
        throw ProtocolError("masked WebSocket frame from the server");
    const std::uint8_t length7 = data[1] & 0x7F;
    h.size = 2;
    if (length7 == 126) {
        if (size < 4)
            return std::nullopt;
        h.length = (std::uint64_t(data[2]) << 8) | data[3];
        h.size = 4;
    } else if (length7 == 127) {
        if (size < 10)
            return std::nullopt;
        h.length = 0;
        for (int i = 2; i < 10; ++i)
            h.length = (h.length << 8) | data[i];
        // A 64-bit length must have its top bit clear.
        if ((h.length >> 63) != 0)
            throw ProtocolError("WebSocket frame length out of range");
        h.size = 10;
    } else {
        h.length = length7;
    }
    // Control frames must be whole and short enough to be read in one piece.
    if (control && (!h.fin || h.length > maxControlPayload))
        throw ProtocolError("WebSocket control frame that is fragmented or too long");
    return h;
}

// out needs room for maxHeaderSize bytes. The mask bit is always set because client frames must be
// masked. A length of 300 takes the 16-bit form, giving 0xFE, 0x01, 0x2C after the first byte,
// followed by the key.
std::size_t writeClientFrameHeader(std::uint8_t *out, std::uint8_t opcode, std::uint64_t length, const MaskKey &mask)
{
    std::size_t n = 0;
    out[n++] = std::uint8_t(0x80 | (opcode & 0x0F));
    if (length < 126) {
        out[n++] = std::uint8_t(0x80 | length);
    } else if (length <= 0xFFFF) {
        out[n++] = 0x80 | 126;
        out[n++] = std::uint8_t(length >> 8);
        out[n++] = std::uint8_t(length);
    } else {
        out[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            out[n++] = std::uint8_t(length >> shift);
    }
    std::memcpy(out + n, mask.data(), mask.size());
    return n + mask.size();
}

// offset is the payload position of data[0], so a payload can be masked in pieces. Each byte is
// XORed with key byte (offset+i)%4. With offset 1, rotated is k1 k2 k3 k0 k1 k2 k3 k0, and because
// 8 is a multiple of 4 the same word fits every chunk.
void applyMask(std::uint8_t *data, std::size_t size, const MaskKey &mask, std::size_t offset)
{
    std::size_t i = 0;
    // Eight bytes at a time with the key repeated and rotated to the starting position.
    std::uint8_t rotated[8];
    for (std::size_t k = 0; k < 8; ++k)
        rotated[k] = mask[(offset + k) % 4];
    std::uint64_t wide = 0;
    std::memcpy(&wide, rotated, 8);
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= wide;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < size; ++i)
        data[i] ^= mask[(offset + i) % 4];
}

// Base64 of the SHA-1 of key followed by the GUID. checkHandshakeResponse compares the server's
// Sec-WebSocket-Accept with this value.
std::string acceptKey(std::string_view key)
{
    const std::string text = std::string(key) + std::string(acceptGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return base64Encode(std::string_view(reinterpret_cast<const char *>(digest), size));
}

// Makes the result fit in a URL path or a header value. For example, bytes 0xFB 0xFF encode to
// "+/8=", which becomes "-_8".
std::string base64UrlNoPadding(std::string_view data)
{
    std::string out = base64Encode(data);
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char &c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// Early data goes at the end of the path when no header name is given, and in that header
// otherwise. Configured headers follow the fixed ones.
std::string handshakeRequest(const HandshakeOptions &options, std::string_view key)
{
    std::string path = options.path.empty() ? "/" : options.path;
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    const bool earlyInPath = !options.earlyData.empty() && options.earlyDataHeader.empty();
    if (earlyInPath)
        path += base64UrlNoPadding(options.earlyData);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + options.host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key)
        + "\r\nSec-WebSocket-Version: 13\r\n";
    if (!options.earlyData.empty() && !options.earlyDataHeader.empty())
        request += options.earlyDataHeader + ": " + base64UrlNoPadding(options.earlyData) + "\r\n";
    for (const auto &[name, value] : options.headers)
        request += name + ": " + value + "\r\n";
    request += "\r\n";
    return request;
}

// Any failure throws ProtocolError. The header names are matched in lowercase, and the Connection
// check accepts "upgrade" as one of several tokens.
void checkHandshakeResponse(const HttpResponseHead &response, std::string_view key)
{
    if (response.status != 101)
        throw ProtocolError("the server answered the WebSocket upgrade with HTTP status "
                            + std::to_string(response.status));
    const auto upgrade = response.header("upgrade");
    if (!upgrade || !equalsIgnoringCase(*upgrade, "websocket"))
        throw ProtocolError("the server's upgrade answer lacks \"Upgrade: websocket\"");
    if (!response.headerHasToken("connection", "upgrade"))
        throw ProtocolError("the server's upgrade answer lacks \"Connection: Upgrade\"");
    const auto accept = response.header("sec-websocket-accept");
    if (!accept || *accept != acceptKey(key))
        throw ProtocolError("the server's Sec-WebSocket-Accept does not match the key");
}

namespace {

// The proxied bytes as the payloads of binary messages. A read gives payload bytes as they come,
// across frame boundaries; pings are answered and a close from the server ends the data. Writes and
// the reader's answers (pong, close) go out as whole frames, one at a time.
class WebSocketStream final : public AsyncStream
{
public:
    // buffered holds bytes read past the response head; they are the start of the frame data and
    // are consumed before the lower stream is read.
    WebSocketStream(StreamPtr lower, std::string buffered)
        : m_lower(std::move(lower))
        , m_input(std::move(buffered))
        , m_writeDone(m_lower->executor())
    {
    }

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override
    {
        if (buffer.size() == 0)
            co_return 0;
        for (;;) {
            if (m_ended)
                co_return 0;
            if (m_payloadLeft > 0) {
                // want is capped by m_payloadLeft, so a read never runs into the next frame's
                // header.
                const std::size_t want = std::size_t(std::min<std::uint64_t>(m_payloadLeft, buffer.size()));
                std::size_t n = 0;
                if (m_inputPos < m_input.size()) {
                    n = std::min(want, m_input.size() - m_inputPos);
                    std::memcpy(buffer.data(), m_input.data() + m_inputPos, n);
                    m_inputPos += n;
                } else {
                    n = co_await m_lower->readSome(asio::buffer(buffer.data(), want));
                    if (n == 0)
                        throw StreamError("WebSocket: the connection ended inside a frame");
                }
                m_payloadLeft -= n;
                co_return n;
            }
            // Leftover bytes in m_input are parsed first; only an incomplete header makes it read
            // more.
            const auto header = parseServerFrameHeaderChecked();
            if (!header) {
                if (!co_await fillInput())
                    co_return 0; // the connection ended between frames
                continue;
            }
            m_inputPos += header->size;
            // Continuation, text and binary payloads are all handed over as plain bytes, with
            // message boundaries dropped.
            if (header->opcode < Opcode::close) {
                m_payloadLeft = header->length; // a data frame (or a continuation); empty ones pass
                continue;
            }
            // A control frame: its payload is small and read whole.
            while (m_input.size() - m_inputPos < header->length) {
                if (!co_await fillInput())
                    throw StreamError("WebSocket: the connection ended inside a frame");
            }
            std::string payload = m_input.substr(m_inputPos, std::size_t(header->length));
            m_inputPos += std::size_t(header->length);
            if (header->opcode == Opcode::ping) {
                // The pong carries the ping's payload, and then the loop goes on reading.
                co_await sendFrame(Opcode::pong, payload);
            } else if (header->opcode == Opcode::close) {
                // After a close, every later read returns 0.
                m_ended = true;
                if (!m_closeSent) {
                    // Echo the status code, as the protocol asks.
                    m_closeSent = true;
                    try {
                        // Only the two status-code bytes are echoed. A failed send is ignored
                        // because the connection is ending anyway.
                        co_await sendFrame(Opcode::close, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
                    } catch (const StreamError &) {
                    }
                }
                co_return 0;
            }
        }
    }

    // The data is split into messages of at most maxMessagePayload bytes each; 150000 bytes go out
    // as 65536, 65536 and 18928.
    asio::awaitable<void> write(asio::const_buffer data) override
    {
        const auto *p = static_cast<const std::uint8_t *>(data.data());
        std::size_t left = data.size();
        while (left > 0) {
            const std::size_t n = std::min(left, maxMessagePayload);
            co_await sendFrame(Opcode::binary, std::string_view(reinterpret_cast<const char *>(p), n));
            p += n;
            left -= n;
        }
    }

    // A WebSocket cannot end one direction alone: a close frame ends both, and servers then stop
    // sending too. The end of the client's data is therefore not passed on; the connection ends
    // when the other direction does.
    asio::awaitable<void> shutdownWrite() override { co_return; }

    // The notify wakes any sendFrame waiting for its turn, so it sees m_closed and throws instead
    // of waiting forever.
    void close() override
    {
        m_closed = true;
        m_lower->close();
        m_writeDone.notify();
    }

    // Unconsumed input counts as readable. Otherwise the empty buffer's memory is released by the
    // swap before waiting below.
    asio::awaitable<void> waitReadable() override
    {
        if (m_inputPos < m_input.size())
            co_return;
        std::string().swap(m_input);
        m_inputPos = 0;
        co_await m_lower->waitReadable();
    }

    [[nodiscard]] asio::any_io_executor executor() override { return m_lower->executor(); }

private:
    // Turns the parser's ProtocolError into the StreamError that readers of this stream handle.
    [[nodiscard]] std::optional<FrameHeader> parseServerFrameHeaderChecked() const
    {
        try {
            return parseServerFrameHeader(reinterpret_cast<const std::uint8_t *>(m_input.data()) + m_inputPos,
                                          m_input.size() - m_inputPos);
        } catch (const ProtocolError &e) {
            throw StreamError(std::string("WebSocket: ") + e.what());
        }
    }

    // Reads more bytes after those not yet consumed; false at the end of the stream.
    asio::awaitable<bool> fillInput()
    {
        // Dropping consumed bytes first keeps m_input from growing across many frames.
        if (m_inputPos > 0) {
            m_input.erase(0, m_inputPos);
            m_inputPos = 0;
        }
        const std::size_t old = m_input.size();
        m_input.resize(old + headerReadSize);
        std::size_t n = 0;
        try {
            n = co_await m_lower->readSome(asio::buffer(m_input.data() + old, headerReadSize));
        } catch (...) {
            // Restoring the size keeps m_input holding only bytes that were really read.
            m_input.resize(old);
            throw;
        }
        m_input.resize(old + n);
        co_return n > 0;
    }

    // Frames are written one at a time, so a pong or close sent by the reader never lands between
    // the bytes of a write's frame. m_writing is checked again after each wake because another
    // waiter may have taken the turn first.
    asio::awaitable<void> sendFrame(std::uint8_t opcode, std::string_view payload)
    {
        while (m_writing) {
            co_await m_writeDone.wait();
            if (m_closed)
                throw StreamError("WebSocket: the connection was closed");
        }
        const MaskKey mask = randomMask();
        // Room for the largest header; the vector is trimmed to the real size once the header is
        // written.
        std::vector<std::uint8_t> frame(maxHeaderSize + payload.size());
        const std::size_t headerSize = writeClientFrameHeader(frame.data(), opcode, payload.size(), mask);
        std::memcpy(frame.data() + headerSize, payload.data(), payload.size());
        applyMask(frame.data() + headerSize, payload.size(), mask);
        frame.resize(headerSize + payload.size());
        // There is no suspension between the wait loop and this line, so no other frame can start
        // in between.
        m_writing = true;
        try {
            co_await m_lower->write(asio::buffer(frame));
        } catch (...) {
            m_writing = false;
            m_writeDone.notify();
            throw;
        }
        m_writing = false;
        m_writeDone.notify();
    }

    StreamPtr m_lower;
    std::string m_input; // read from below, not yet consumed from m_inputPos on
    std::size_t m_inputPos = 0;
    // Bytes of the current data frame not yet handed to a reader.
    std::uint64_t m_payloadLeft = 0;
    // Set when the server's close frame arrives.
    bool m_ended = false;
    // Keeps the close from being echoed twice.
    bool m_closeSent = false;
    // True while a frame is being written below; m_writeDone wakes frames waiting their turn.
    bool m_writing = false;
    // Set by close so that waiting writers stop.
    bool m_closed = false;
    AsyncSignal m_writeDone;
};

} // namespace

// The key is 16 random bytes in base64. Bytes that arrive after the response head are kept in rest
// and become the stream's first input. Handshake ProtocolErrors are rethrown as StreamError.
asio::awaitable<StreamPtr> connect(StreamPtr lower, HandshakeOptions options)
{
    std::array<std::uint8_t, 16> nonce{};
    if (RAND_bytes(nonce.data(), int(nonce.size())) != 1)
        throw StreamError("WebSocket: no random bytes for the key");
    const std::string key = base64Encode(std::string_view(reinterpret_cast<const char *>(nonce.data()), nonce.size()));
    const std::string request = handshakeRequest(options, key);
    co_await lower->write(asio::buffer(request));
    std::string rest;
    try {
        const std::string head = co_await readHttpHead(*lower, rest);
        checkHandshakeResponse(parseHttpResponseHead(head), key);
    } catch (const ProtocolError &e) {
        throw StreamError(e.what());
    }
    co_return messageStream(std::move(lower), std::move(rest));
}

StreamPtr messageStream(StreamPtr lower, std::string buffered)
{
    // No handshake is done here. buffered must start at a frame boundary, since its first bytes
    // are read as a frame header.
    return std::make_unique<WebSocketStream>(std::move(lower), std::move(buffered));
}

} // namespace norvane::coreservice::websocket
