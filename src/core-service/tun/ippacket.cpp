/*
 * Reads, rewrites and builds IPv4 and IPv6 packets carrying TCP or UDP, working on byte buffers in
 * network order. parsePacket checks the headers and fills a PacketInfo with the offsets that
 * rewritePacket then relies on. rewritePacket patches the checksums through ChecksumUpdate from
 * the old and new address and port bytes, then copies the new bytes in. buildUdpPacket writes
 * fresh headers and computes both checksums whole with sumWords, fold and internetChecksum.
 */
#include "core-service/tun/ippacket.h"

#include <cstring>

namespace norvane::coreservice::tun {

namespace {

std::uint16_t load16(const std::uint8_t *p)
{
    return std::uint16_t((p[0] << 8) | p[1]);
}

void store16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// Adds big-endian 16-bit words to sum in 32 bits; an odd last byte counts as the high byte of a
// word padded with zero.
std::uint32_t sumWords(const std::uint8_t *p, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += load16(p + i);
    if (n % 2)
        sum += std::uint32_t(p[n - 1]) << 8;
    return sum;
}

// Folds carries back into the low 16 bits until none remain: 0x1fffe becomes 0xfffe + 1 = 0xffff.
std::uint16_t fold(std::uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(sum);
}

// Replaces the words `from` by `to` in the sum a checksum field holds (RFC 1624, eqn. 3).
class ChecksumUpdate
{
public:
    // m_sum starts as the complement of the checksum, which is the sum the field stands for.
    // replace adds the complement of each old word and each new word, and result folds and inverts
    // again. n must be even; every caller passes 4 or 16.
    explicit ChecksumUpdate(std::uint16_t checksum)
        : m_sum(std::uint16_t(~checksum))
    {
    }
    void replace(const std::uint8_t *from, const std::uint8_t *to, std::size_t n)
    {
        for (std::size_t i = 0; i < n; i += 2) {
            m_sum += std::uint16_t(~load16(from + i));
            m_sum += load16(to + i);
        }
    }
    [[nodiscard]] std::uint16_t result() const { return std::uint16_t(~fold(m_sum)); }
    // For a field that holds the sum itself rather than its complement.
    [[nodiscard]] static ChecksumUpdate ofSum(std::uint16_t sum) { return ChecksumUpdate(std::uint16_t(~sum)); }
    // ofSum complements twice, so m_sum begins as the sum itself, and sum gives it folded without
    // the final inversion.
    [[nodiscard]] std::uint16_t sum() const { return fold(m_sum); }

private:
    std::uint32_t m_sum;
};

// Writes 4 or 16 address bytes and gives the count; out needs room for 16.
std::size_t addressBytes(const ip::address &a, std::uint8_t *out)
{
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), 4);
        return 4;
    }
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), 16);
    return 16;
}

ip::address readAddress(const std::uint8_t *p, bool v6)
{
    if (!v6) {
        ip::address_v4::bytes_type b;
        std::memcpy(b.data(), p, 4);
        return ip::address_v4(b);
    }
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p, 16);
    return ip::address_v6(b);
}

} // namespace

std::uint16_t internetChecksum(std::span<const std::uint8_t> data, std::uint32_t initial)
{
    return std::uint16_t(~fold(sumWords(data.data(), data.size(), initial)));
}

// Offsets in PacketInfo count from the start of data. The IPv4 total length, or 40 plus the IPv6
// payload length, bounds every later read, so bytes beyond it are ignored.
std::optional<PacketInfo> parsePacket(std::span<const std::uint8_t> data)
{
    if (data.empty())
        return std::nullopt;
    PacketInfo info;
    const std::uint8_t *p = data.data();
    std::size_t offset = 0;
    std::size_t end = 0;
    std::uint8_t next = 0;
    info.version = p[0] >> 4;
    if (info.version == 4) {
        if (data.size() < 20)
            return std::nullopt;
        // IHL counts 32-bit words: 5 gives a 20-byte header, 15 at most 60.
        const std::size_t headerSize = std::size_t(p[0] & 0x0f) * 4;
        const std::size_t total = load16(p + 2);
        if (headerSize < 20 || total < headerSize || total > data.size())
            return std::nullopt;
        // More fragments, or a fragment offset: a piece of a datagram.
        if ((load16(p + 6) & 0x3fff) != 0)
            return std::nullopt;
        // The mask above takes MF and the 13-bit offset but not DF, so a packet with only DF set
        // counts as whole.
        next = p[9];
        info.source = readAddress(p + 12, false);
        info.destination = readAddress(p + 16, false);
        offset = headerSize;
        end = total;
    } else if (info.version == 6) {
        if (data.size() < 40)
            return std::nullopt;
        const std::size_t total = 40 + std::size_t(load16(p + 4));
        if (total > data.size())
            return std::nullopt;
        next = p[6];
        info.source = readAddress(p + 8, true);
        info.destination = readAddress(p + 24, true);
        offset = 40;
        end = total;
        // Extension headers that only pass by; a fragment header (44) or anything else ends the walk.
        for (int hops = 0; (next == 0 || next == 43 || next == 60) && hops < 8; ++hops) {
            if (offset + 8 > end)
                return std::nullopt;
            const std::uint8_t following = p[offset];
            // Each of these headers gives its length in 8-byte units beyond its first 8, so a
            // length byte of 1 skips 16 bytes. At most 8 are walked; if next is still 0, 43 or 60
            // after that, the packet is refused below.
            offset += (std::size_t(p[offset + 1]) + 1) * 8;
            next = following;
        }
        if (offset > end)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    info.protocol = next;
    info.transportOffset = offset;
    if (next == protoTcp) {
        if (offset + 20 > end)
            return std::nullopt;
        // The TCP data offset is the high nibble of byte 12, in 32-bit words.
        const std::size_t headerSize = std::size_t(p[offset + 12] >> 4) * 4;
        if (headerSize < 20 || offset + headerSize > end)
            return std::nullopt;
        info.tcpFlags = p[offset + 13];
        info.payloadOffset = offset + headerSize;
    } else if (next == protoUdp) {
        if (offset + 8 > end)
            return std::nullopt;
        const std::size_t length = load16(p + offset + 4);
        if (length < 8 || offset + length > end)
            return std::nullopt;
        info.payloadOffset = offset + 8;
        // The UDP length, not the IP length, ends the payload, which drops any bytes after the
        // datagram.
        end = offset + length;
    } else {
        return std::nullopt;
    }
    info.sourcePort = load16(p + offset);
    info.destinationPort = load16(p + offset + 2);
    // For TCP the payload runs to the end of the IP packet.
    info.payloadSize = end - info.payloadOffset;
    return info;
}

// Every checksum is updated from the bytes still in the packet, so the copies of the new addresses
// and ports must come last. The IPv4 header checksum covers the addresses but not the ports. The
// TCP or UDP checksum covers both, through the pseudo-header and the segment.
void rewritePacket(std::span<std::uint8_t> packet, const PacketInfo &info, const ip::address &source,
                   std::uint16_t sourcePort, const ip::address &destination, std::uint16_t destinationPort,
                   TransportChecksum checksum)
{
    std::uint8_t *p = packet.data();
    const bool v6 = info.version == 6;
    const std::size_t addressSize = v6 ? 16 : 4;
    std::uint8_t *sourceField = p + (v6 ? 8 : 12);
    std::uint8_t *destinationField = p + (v6 ? 24 : 16);
    std::uint8_t newSource[16];
    std::uint8_t newDestination[16];
    addressBytes(source, newSource);
    addressBytes(destination, newDestination);
    std::uint8_t *transport = p + info.transportOffset;
    // The checksum sits at byte 16 of a TCP header and byte 6 of a UDP header.
    std::uint8_t *checksumField = transport + (info.protocol == protoTcp ? 16 : 6);
    std::uint8_t ports[4];
    store16(ports, sourcePort);
    store16(ports + 2, destinationPort);

    // An IPv4 UDP checksum of 0 means none was sent and is left as 0; IPv6 UDP has no such case
    // here.
    const bool udpWithoutChecksum = info.protocol == protoUdp && !v6 && load16(checksumField) == 0;
    if (checksum == TransportChecksum::Partial) {
        // The field covers the pseudo-header only; the ports are summed with the segment later.
        auto pseudoSum = ChecksumUpdate::ofSum(load16(checksumField));
        pseudoSum.replace(sourceField, newSource, addressSize);
        pseudoSum.replace(destinationField, newDestination, addressSize);
        store16(checksumField, pseudoSum.sum());
    } else if (!udpWithoutChecksum) {
        ChecksumUpdate transportSum(load16(checksumField));
        transportSum.replace(sourceField, newSource, addressSize);
        transportSum.replace(destinationField, newDestination, addressSize);
        transportSum.replace(transport, ports, 4);
        std::uint16_t value = transportSum.result();
        // In UDP a computed 0 is sent as all ones: 0 means "no checksum".
        if (info.protocol == protoUdp && value == 0)
            value = 0xffff;
        store16(checksumField, value);
    }
    if (!v6) {
        ChecksumUpdate headerSum(load16(p + 10));
        headerSum.replace(sourceField, newSource, 4);
        headerSum.replace(destinationField, newDestination, 4);
        store16(p + 10, headerSum.result());
    }
    std::memcpy(sourceField, newSource, addressSize);
    std::memcpy(destinationField, newDestination, addressSize);
    std::memcpy(transport, ports, 4);
}

// 20 or 40 bytes of IP header plus 8 of UDP header: 100 bytes of IPv4 payload need 128.
std::size_t udpPacketSize(bool v6, std::size_t payloadSize)
{
    return (v6 ? 40 : 20) + 8 + payloadSize;
}

std::size_t buildUdpPacket(std::span<std::uint8_t> out, const ip::address &source, std::uint16_t sourcePort,
                           const ip::address &destination, std::uint16_t destinationPort,
                           std::span<const std::uint8_t> payload)
{
    // The family comes from source alone; destination is taken to match it.
    const bool v6 = source.is_v6();
    const std::size_t ipHeader = v6 ? 40 : 20;
    const std::size_t total = udpPacketSize(v6, payload.size());
    std::uint8_t *p = out.data();
    // Zeroing clears the IPv4 identification, flags and header checksum, and the IPv6 traffic
    // class and flow label. The IPv4 header checksum below is therefore computed over a zero
    // checksum field.
    std::memset(p, 0, ipHeader + 8);
    std::uint8_t src[16];
    std::uint8_t dst[16];
    const std::size_t addressSize = addressBytes(source, src);
    addressBytes(destination, dst);
    if (v6) {
        // Version 6; the payload length counts the UDP header and payload, not the 40-byte IPv6
        // header.
        p[0] = 0x60;
        store16(p + 4, std::uint16_t(8 + payload.size()));
        p[6] = protoUdp;
        p[7] = 64;
        std::memcpy(p + 8, src, 16);
        std::memcpy(p + 24, dst, 16);
    } else {
        // 0x45 is version 4 with a five-word header and no options.
        p[0] = 0x45;
        store16(p + 2, std::uint16_t(total));
        p[8] = 64;
        p[9] = protoUdp;
        std::memcpy(p + 12, src, 4);
        std::memcpy(p + 16, dst, 4);
        store16(p + 10, internetChecksum(std::span<const std::uint8_t>(p, 20)));
    }
    std::uint8_t *udp = p + ipHeader;
    store16(udp, sourcePort);
    store16(udp + 2, destinationPort);
    store16(udp + 4, std::uint16_t(8 + payload.size()));
    if (!payload.empty())
        std::memcpy(udp + 8, payload.data(), payload.size());
    // The pseudo-header: both addresses, the protocol and the UDP length.
    std::uint32_t sum = sumWords(src, addressSize);
    sum = sumWords(dst, addressSize, sum);
    // Protocol and length enter as 16-bit words; for IPv6 this gives the same sum as its 32-bit
    // fields as long as the length fits in 16 bits.
    sum += protoUdp;
    sum += std::uint32_t(8 + payload.size());
    std::uint16_t checksum = internetChecksum(std::span<const std::uint8_t>(udp, 8 + payload.size()), sum);
    // A computed 0 goes out as 0xffff, since 0 in UDP means no checksum.
    if (checksum == 0)
        checksum = 0xffff;
    store16(udp + 6, checksum);
    return total;
}

} // namespace norvane::coreservice::tun
