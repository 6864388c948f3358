/*
 * Converts VLESS requests, response headers and UDP datagrams to bytes. VlessStream consumes
 * decodeResponseHeader's byte count before passing data through. appendPacket and decodePacket
 * share a 2-byte big-endian length prefix.
 */
#include "core-service/protocols/vlessframing.h"

namespace norvane::coreservice::vless {

std::string encodeRequest(const Uuid &uuid, Command command, const Destination &destination)
{
    std::string out;
    // A capacity hint covering version, id, addons, command, port, address type and length, and
    // host.
    out.reserve(1 + 16 + 2 + 3 + 1 + destination.host.size() + 16);
    out.push_back(0); // version
    out.append(reinterpret_cast<const char *>(uuid.data()), uuid.size());
    out.push_back(0); // no addons: no flow
    out.push_back(char(command));
    appendV2Address(out, destination);
    return out;
}

std::optional<std::size_t> decodeResponseHeader(std::span<const std::uint8_t> data)
{
    if (data.empty())
        return std::nullopt;
    // The version is checked as soon as the first byte arrives, so a non-VLESS server fails
    // without waiting for more bytes.
    if (data[0] != 0)
        throw FramingError("the server's response has an unknown version (not a VLESS server?)");
    if (data.size() < 2)
        return std::nullopt;
    // The addons are skipped, not parsed. For example, 00 03 followed by three bytes gives a total
    // of 5.
    const std::size_t total = 2 + std::size_t(data[1]);
    if (data.size() < total)
        return std::nullopt;
    return total;
}

void appendPacket(std::string &out, std::span<const std::uint8_t> payload)
{
    if (payload.size() > 0xFFFF)
        throw FramingError("datagram longer than 65535 bytes");
    appendU16(out, std::uint16_t(payload.size()));
    out.append(reinterpret_cast<const char *>(payload.data()), payload.size());
}

std::optional<Packet> decodePacket(std::span<const std::uint8_t> data)
{
    if (data.size() < 2)
        return std::nullopt;
    // Big-endian: 0x00 0x10 gives a 16-byte payload, with 18 bytes consumed.
    const std::size_t size = std::size_t(data[0] << 8 | data[1]);
    if (data.size() < 2 + size)
        return std::nullopt;
    return Packet{2 + size, size};
}

} // namespace norvane::coreservice::vless
