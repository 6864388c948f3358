#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-service/destination.h"
#include "core-service/protocols/v2common.h"

// Trojan, as bytes. The request is the hex SHA-224 of the password, CRLF, the command, the destination
// as a SOCKS5 address and CRLF; the client's data follows and the server answers with raw data. UDP
// puts every datagram, both ways, behind its peer's address, its length and CRLF.
namespace norvane::coreservice::trojan {

enum class Command : std::uint8_t { connect = 1, udpAssociate = 3 };

// The 56 lowercase hex digits that stand for the password on the wire.
[[nodiscard]] std::string passwordKey(std::string_view password);

// Throws FramingError for a destination that cannot be written.
[[nodiscard]] std::string encodeRequest(std::string_view passwordKey, Command command, const Destination &destination);

// Appends one datagram for peer; payload is at most 65535 bytes. Throws FramingError.
void appendPacket(std::string &out, const Destination &peer, std::span<const std::uint8_t> payload);

struct Packet
{
    Destination peer;
    std::size_t consumed = 0;
    std::size_t payloadOffset = 0;
    std::size_t payloadSize = 0;
};
// The datagram at the front of data: nullopt while more bytes are needed. Throws FramingError for a
// bad address type or a missing CRLF.
[[nodiscard]] std::optional<Packet> decodePacket(std::span<const std::uint8_t> data);

} // namespace norvane::coreservice::trojan
