#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core-service/destination.h"

// What the VMess, VLESS and Trojan framings share: the error their decoders throw, user ids, and the
// address form VMess and VLESS put in their request headers (port first, then the address type).
namespace norvane::coreservice {

// A peer's bytes that break the protocol: a failed authentication tag, an impossible length, a field
// out of range. The text says what was wrong without quoting the bytes.
class FramingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using Uuid = std::array<std::uint8_t, 16>;

[[nodiscard]] inline std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The 36-character form (hex digits in 8-4-4-4-12 groups, either case), or 32 hex digits without
// hyphens; nullopt otherwise.
[[nodiscard]] std::optional<Uuid> parseUuid(std::string_view text);

// A user id as configurations give it: a UUID, or any other text of 1 to 30 bytes, which stands for
// the name-based (version 5, SHA-1) UUID of that text in the nil namespace, as servers that accept
// such names derive it. nullopt for anything else.
[[nodiscard]] std::optional<Uuid> userId(std::string_view text);

// Appends "port, type, address" with types 1 (IPv4), 2 (domain) and 3 (IPv6). Throws FramingError
// for a domain longer than 255 bytes.
void appendV2Address(std::string &out, const Destination &destination);

// Appends the SOCKS5 form "type, address, port" with types 1 (IPv4), 3 (domain) and 4 (IPv6). Throws
// FramingError for a domain longer than 255 bytes.
void appendSocksAddress(std::string &out, const Destination &destination);

inline void appendU16(std::string &out, std::uint16_t value)
{
    out.push_back(char(value >> 8));
    out.push_back(char(value & 0xFF));
}

} // namespace norvane::coreservice
