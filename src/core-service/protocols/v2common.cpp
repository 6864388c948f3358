/*
 * Shared helpers for the V2-style framings. User ids are parsed either as a UUID or as a name
 * hashed into one. Two address writers, differing only in type codes and port position, both go
 * through appendAddress.
 */
#include "core-service/protocols/v2common.h"

#include <cstring>

#include "core-service/crypto/primitives.h"

namespace norvane::coreservice {

namespace {

// Returns -1 for anything that is not a hex digit, which parseUuid treats as rejection.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An IP address, when present, is written in preference to the host name. Only the name path
// checks its length, because that length must fit one byte.
void appendAddress(std::string &out, const Destination &destination, char ipv4, char domain, char ipv6)
{
    if (destination.ip && destination.ip->is_v4()) {
        out.push_back(ipv4);
        const auto bytes = destination.ip->to_v4().to_bytes();
        out.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    } else if (destination.ip) {
        out.push_back(ipv6);
        const auto bytes = destination.ip->to_v6().to_bytes();
        out.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    } else {
        if (destination.host.empty() || destination.host.size() > 255)
            throw FramingError("the destination's name is empty or longer than 255 bytes");
        out.push_back(domain);
        out.push_back(char(destination.host.size()));
        out.append(destination.host);
    }
}

} // namespace

std::optional<Uuid> parseUuid(std::string_view text)
{
    // The length alone picks the form: 36 characters must have hyphens at 8, 13, 18 and 23; 32
    // must be all digits.
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32)
        return std::nullopt;
    Uuid uuid{};
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0)
            return std::nullopt;
        // digits counts hex digits only, so hyphens do not shift the bytes. Each pair fills one
        // byte, first digit high: "4f" becomes 0x4F.
        uuid[digits / 2] = std::uint8_t((uuid[digits / 2] << 4) | value);
        ++digits;
    }
    return uuid;
}

std::optional<Uuid> userId(std::string_view text)
{
    if (const auto uuid = parseUuid(text))
        return uuid;
    // Texts that parse as a UUID never reach this point. An empty name and names over 30 bytes
    // give nullopt.
    if (text.empty() || text.size() > 30)
        return std::nullopt;
    std::string input(16, '\0'); // the nil namespace
    input.append(text);
    const auto hash = crypto::sha1(bytesOf(input));
    Uuid uuid{};
    std::memcpy(uuid.data(), hash.data(), uuid.size());
    // Only the first 16 of SHA-1's 20 bytes are kept. The version nibble is then set to 5 and the
    // top variant bits to binary 10, as name-based UUIDs require.
    uuid[6] = std::uint8_t((uuid[6] & 0x0F) | 0x50);
    uuid[8] = std::uint8_t((uuid[8] & 0x3F) | 0x80);
    return uuid;
}

void appendV2Address(std::string &out, const Destination &destination)
{
    // The port comes before the address here, the reverse of appendSocksAddress.
    appendU16(out, destination.port);
    appendAddress(out, destination, 0x01, 0x02, 0x03);
}

void appendSocksAddress(std::string &out, const Destination &destination)
{
    appendAddress(out, destination, 0x01, 0x03, 0x04);
    appendU16(out, destination.port);
}

} // namespace norvane::coreservice
