#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core-service/stream.h"

// The gRPC transport ("gun"): one HTTP/2 stream per proxied connection, a POST to
// /<service>/Tun whose request and response bodies are streams of gRPC messages, each a protobuf
// message whose field 1 (bytes) holds a piece of the proxied data. HTTP/2 is nghttp2's; the message
// framing is pure functions here, tested and fuzzed directly.
namespace norvane::coreservice::grpc {

// The gRPC message prefix and the protobuf field header in front of size bytes of data:
// 0x00 | u32 length | 0x0A | varint(size).
[[nodiscard]] std::string messageHeader(std::size_t size);

// Messages larger than this are refused (gRPC servers refuse over 4 MiB by default).
inline constexpr std::uint32_t maxMessageSize = 16 * 1024 * 1024;

// Takes the bytes of a response body in pieces of any size and hands out the data they carry, in
// order. Fields other than 1 are skipped, so a message with several data fields works as well.
class MessageDecoder
{
public:
    using Sink = std::function<void(const std::uint8_t *data, std::size_t size)>;

    // Throws ProtocolError for a compressed or oversized message, a malformed field, or a field that
    // runs past the end of its message.
    void feed(const std::uint8_t *data, std::size_t size, const Sink &sink);
    // Whether the input so far ends at a message boundary (a body that ends elsewhere is truncated).
    [[nodiscard]] bool atBoundary() const { return m_state == State::prefix && m_prefixFill == 0; }

private:
    enum class State { prefix, tag, length, data, skipVarint, skipBytes };

    // Consumes one varint byte; true when the varint is complete.
    bool varintByte(std::uint8_t byte);
    void endOfField();

    State m_state = State::prefix;
    std::uint8_t m_prefix[5]{};
    std::size_t m_prefixFill = 0;
    std::uint64_t m_messageLeft = 0;
    std::uint64_t m_varint = 0;
    unsigned m_varintShift = 0;
    std::uint64_t m_fieldLeft = 0;
    bool m_dataField = false;
};

// "/<service>/Tun" with the service name escaped as a path segment.
[[nodiscard]] std::string tunnelPath(std::string_view serviceName);

struct Options
{
    std::string serviceName;
    std::string authority;
    bool tls = false; // the :scheme
};

// Opens the HTTP/2 connection (prior knowledge; over TLS the caller negotiated h2) and the one
// stream over lower. Nothing is awaited from the server: errors it answers with (a status other than
// 200, a grpc-status other than 0, a reset) end the stream's reads with a StreamError saying so.
asio::awaitable<StreamPtr> connect(StreamPtr lower, Options options);

} // namespace norvane::coreservice::grpc
