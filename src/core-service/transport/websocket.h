#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core-service/stream.h"
#include "core-service/transport/httphead.h"

// The WebSocket transport (RFC 6455), client side: an HTTP/1.1 upgrade, then the proxied bytes in
// binary messages, masked on the way out. The framing is pure functions over byte buffers, apart
// from the stream, so it is tested and fuzzed directly.
namespace norvane::coreservice::websocket {

enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader
{
    bool fin = false;
    std::uint8_t opcode = 0;
    std::uint64_t length = 0;
    std::size_t size = 0; // bytes of the header itself
};

// The longest frame header: 2 bytes, an 8-byte length, a 4-byte mask key.
inline constexpr std::size_t maxHeaderSize = 14;
// Control frames carry at most this much.
inline constexpr std::size_t maxControlPayload = 125;

// Parses the header of a frame sent by a server; nullopt while more bytes are needed. Throws
// ProtocolError for a frame a client must refuse: reserved bits set (no extension is negotiated), a
// masked frame, an unknown opcode, a fragmented or long control frame, a length beyond 2^63.
[[nodiscard]] std::optional<FrameHeader> parseServerFrameHeader(const std::uint8_t *data, std::size_t size);

// Writes the header of a final, masked client frame into out (maxHeaderSize bytes); gives its size.
std::size_t writeClientFrameHeader(std::uint8_t *out, std::uint8_t opcode, std::uint64_t length, const MaskKey &mask);

// XORs data with the mask key, starting at position offset of the payload.
void applyMask(std::uint8_t *data, std::size_t size, const MaskKey &mask, std::size_t offset = 0);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
[[nodiscard]] std::string acceptKey(std::string_view key);

// Base64url without padding, the form early data takes in a path or header.
[[nodiscard]] std::string base64UrlNoPadding(std::string_view data);

struct HandshakeOptions
{
    std::string path = "/";
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers; // without Host
    // Early data rides here, encoded, when set: appended to the path when earlyDataHeader is empty,
    // else in that header.
    std::string earlyData;
    std::string earlyDataHeader;
};

[[nodiscard]] std::string handshakeRequest(const HandshakeOptions &options, std::string_view key);

// Checks the server's answer to the upgrade. Throws ProtocolError saying what is wrong.
void checkHandshakeResponse(const HttpResponseHead &response, std::string_view key);

// Runs the upgrade over lower and gives the stream of messages. Throws StreamError.
asio::awaitable<StreamPtr> connect(StreamPtr lower, HandshakeOptions options);

// The stream of messages over a connection whose upgrade is done; buffered holds the bytes that came
// after the server's answer.
[[nodiscard]] StreamPtr messageStream(StreamPtr lower, std::string buffered);

} // namespace norvane::coreservice::websocket
