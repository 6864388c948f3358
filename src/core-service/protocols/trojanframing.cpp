/*
 * Converts Trojan requests and UDP datagrams to bytes and back. passwordKey's hex digest is the
 * first field of every request that encodeRequest writes. appendPacket and decodePacket share one
 * datagram layout: SOCKS5 address, 2-byte big-endian length, CRLF, payload.
 */
#include "core-service/protocols/trojanframing.h"

#include "core-service/crypto/primitives.h"
#include "core-service/proxyprotocol.h"

namespace norvane::coreservice::trojan {

std::string passwordKey(std::string_view password)
{
    // The high nibble is written first, so the hash byte 0xA3 becomes "a3"; SHA-224's 28 bytes
    // give 56 characters.
    static constexpr char digits[] = "0123456789abcdef";
    const auto hash = crypto::sha224(bytesOf(password));
    std::string out;
    out.reserve(hash.size() * 2);
    for (const std::uint8_t byte : hash) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string encodeRequest(std::string_view passwordKey, Command command, const Destination &destination)
{
    std::string out;
    // This is a capacity hint only: key, CRLF, command, address type, domain length, host, port,
    // CRLF.
    out.reserve(passwordKey.size() + 2 + 1 + 1 + 1 + destination.host.size() + 2 + 2);
    out.append(passwordKey);
    out.append("\r\n");
    out.push_back(char(command));
    appendSocksAddress(out, destination);
    out.append("\r\n");
    return out;
}

void appendPacket(std::string &out, const Destination &peer, std::span<const std::uint8_t> payload)
{
    // The length must fit the 16-bit field written below.
    if (payload.size() > 0xFFFF)
        throw FramingError("datagram longer than 65535 bytes");
    appendSocksAddress(out, peer);
    appendU16(out, std::uint16_t(payload.size()));
    out.append("\r\n");
    out.append(reinterpret_cast<const char *>(payload.data()), payload.size());
}

std::optional<Packet> decodePacket(std::span<const std::uint8_t> data)
{
    std::optional<SocksAddress> address;
    try {
        address = parseSocksAddress(data.data(), data.size());
    } catch (const ProtocolError &) {
        throw FramingError("a datagram from the server has an unknown address type");
    }
    // A nullopt address means the address bytes themselves are not all here yet.
    if (!address)
        return std::nullopt;
    const std::size_t at = address->length;
    if (data.size() < at + 4)
        return std::nullopt;
    // Big-endian: the bytes 0x01 0x2C give a 300-byte payload.
    const std::size_t size = std::size_t(data[at] << 8 | data[at + 1]);
    if (data[at + 2] != '\r' || data[at + 3] != '\n')
        throw FramingError("a datagram from the server lacks its CRLF");
    if (data.size() < at + 4 + size)
        return std::nullopt;
    // consumed covers address, length, CRLF and payload, so the caller can drop exactly one
    // datagram from its buffer.
    return Packet{std::move(address->destination), at + 4 + size, at + 4, size};
}

} // namespace norvane::coreservice::trojan
