#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core-service/outbound.h"
#include "core-service/outbounddialer.h"
#include "core-service/packetconn.h"

// Datagram conversations of the plain outbounds. "direct" sends from a UDP socket of its own to every
// destination and tags each reply with its source. "socks" asks its SOCKS5 server for a UDP
// association (over the server connection, through the detour when one is named) and wraps every
// datagram in the SOCKS5 UDP header; the association, and the conversation, end with that connection.
namespace norvane::coreservice {

// Throws DialFailure.
asio::awaitable<PacketConnPtr> dialDirectPacket(const DialContext &context);

// A UDP socket that talks to one server (connected, so that datagrams from any other address are
// dropped by the kernel); every reply is reported as coming from server. The transport of protocols
// whose datagrams all go to their server. Throws DialFailure.
asio::awaitable<PacketConnPtr> dialUdpServer(Destination server, const DialContext &context);

// what names the outbound in errors. Throws DialFailure; the credentials never appear in a message.
asio::awaitable<PacketConnPtr> dialSocksPacket(const Destination &server, const ProxyCredentials &credentials,
                                               std::string_view detour, const DialContext &context,
                                               const std::string &what);

// The SOCKS5 UDP header (RSV, FRAG 0, the address) in front of payload, and back. Parsing gives
// nullopt for a datagram that is malformed or a fragment (FRAG != 0: fragments are not reassembled,
// they are dropped as the protocol allows); the payload then starts at the returned offset.
void writeSocksUdpHeader(const Destination &peer, std::vector<std::uint8_t> &out);
struct SocksUdpHeader
{
    Destination peer;
    std::size_t length = 0; // bytes before the payload
};
[[nodiscard]] std::optional<SocksUdpHeader> parseSocksUdpHeader(const std::uint8_t *data, std::size_t size);

} // namespace norvane::coreservice
