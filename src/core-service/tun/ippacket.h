#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

// The few things the TUN inbound does to raw IP packets, without I/O: read the addresses and ports of
// an IPv4 or IPv6 packet carrying TCP or UDP, rewrite them in place with the checksums updated
// incrementally (the rest of the packet is never touched, so a rewrite costs the same for any size),
// and build a UDP packet around a payload.
namespace norvane::coreservice::tun {

namespace ip = boost::asio::ip;

inline constexpr std::uint8_t protoTcp = 6;
inline constexpr std::uint8_t protoUdp = 17;

// TCP flags.
inline constexpr std::uint8_t tcpFin = 0x01;
inline constexpr std::uint8_t tcpSyn = 0x02;
inline constexpr std::uint8_t tcpRst = 0x04;
inline constexpr std::uint8_t tcpAck = 0x10;

struct PacketInfo
{
    int version = 4;
    std::uint8_t protocol = 0;
    ip::address source;
    ip::address destination;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // Offset of the TCP or UDP header.
    std::size_t transportOffset = 0;
    // Offset and size of what the transport header carries.
    std::size_t payloadOffset = 0;
    std::size_t payloadSize = 0;
    std::uint8_t tcpFlags = 0;
};

// nullopt for anything but a whole, unfragmented TCP or UDP packet whose headers fit in data (an
// IPv6 packet's hop-by-hop, routing and destination-options headers are skipped).
[[nodiscard]] std::optional<PacketInfo> parsePacket(std::span<const std::uint8_t> data);

// How the TCP or UDP checksum field of a packet is filled.
enum class TransportChecksum {
    // The checksum of the pseudo-header and the segment, as on the wire.
    Complete,
    // Only the one's-complement sum of the pseudo-header, not inverted: the kernel (or a NIC) adds the
    // segment and inverts it later. Packets read from a device with checksum offload (virtio-net
    // header flag NEEDS_CSUM) come so, and are written back so.
    Partial,
};

// Gives the packet new addresses and ports (of the same family as its own), updating the IPv4 header
// checksum and the TCP or UDP checksum. An IPv4 UDP packet sent without a checksum stays without one.
void rewritePacket(std::span<std::uint8_t> packet, const PacketInfo &info, const ip::address &source,
                   std::uint16_t sourcePort, const ip::address &destination, std::uint16_t destinationPort,
                   TransportChecksum checksum = TransportChecksum::Complete);

// The size of a UDP packet carrying payloadSize bytes between addresses of this family.
[[nodiscard]] std::size_t udpPacketSize(bool v6, std::size_t payloadSize);

// Writes a UDP packet from source to destination (same family) carrying payload into out, which must
// hold udpPacketSize bytes; gives the size written. The IPv4 packet has no options and may be
// fragmented by the kernel on its way on; TTL and hop limit are 64.
std::size_t buildUdpPacket(std::span<std::uint8_t> out, const ip::address &source, std::uint16_t sourcePort,
                           const ip::address &destination, std::uint16_t destinationPort,
                           std::span<const std::uint8_t> payload);

// The Internet checksum of data (one's complement of the one's-complement sum of 16-bit words).
[[nodiscard]] std::uint16_t internetChecksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

} // namespace norvane::coreservice::tun
