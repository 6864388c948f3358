#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core-service/destination.h"
#include "core-service/protocols/v2common.h"

// VLESS without a flow, as bytes. The request is the version, the user id, an empty addons field, the
// command and the destination, and the client's data follows at once. The response is the version and
// the server's addons, sent with its first data. UDP carries each datagram as a length and its bytes.
namespace norvane::coreservice::vless {

enum class Command : std::uint8_t { tcp = 1, udp = 2 };

// Throws FramingError for a destination that cannot be written.
[[nodiscard]] std::string encodeRequest(const Uuid &uuid, Command command, const Destination &destination);

// Decodes the response header at the front of data: nullopt while more bytes are needed, else the
// number of bytes it took. Throws FramingError for a version this client does not speak.
[[nodiscard]] std::optional<std::size_t> decodeResponseHeader(std::span<const std::uint8_t> data);

// Appends one datagram; payload is at most 65535 bytes.
void appendPacket(std::string &out, std::span<const std::uint8_t> payload);

struct Packet
{
    std::size_t consumed = 0;    // length field and payload
    std::size_t payloadSize = 0; // the payload starts 2 bytes into the packet
};
// The datagram at the front of data: nullopt while more bytes are needed.
[[nodiscard]] std::optional<Packet> decodePacket(std::span<const std::uint8_t> data);

} // namespace norvane::coreservice::vless
