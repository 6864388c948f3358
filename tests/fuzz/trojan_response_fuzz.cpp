// What a Trojan server sends on a UDP association: datagrams, each its peer's SOCKS5 address, a
// length, CRLF and the payload. Every datagram found must lie inside the input, and written again it
// must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core-service/protocols/trojanframing.h"

using namespace norvane::coreservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const std::uint8_t> rest(data, size);
    for (;;) {
        std::optional<trojan::Packet> packet;
        try {
            packet = trojan::decodePacket(rest);
        } catch (const FramingError &) {
            return 0;
        }
        if (!packet)
            return 0;
        if (packet->consumed > rest.size() || packet->payloadOffset + packet->payloadSize != packet->consumed)
            __builtin_trap();
        // Written again, it reads back as the same peer and payload.
        std::string again;
        const auto payload = rest.subspan(packet->payloadOffset, packet->payloadSize);
        trojan::appendPacket(again, packet->peer, payload);
        const auto reread = trojan::decodePacket({reinterpret_cast<const std::uint8_t *>(again.data()), again.size()});
        if (!reread || reread->consumed != again.size() || reread->peer.toString() != packet->peer.toString()
            || reread->payloadSize != payload.size()
            || std::memcmp(again.data() + reread->payloadOffset, payload.data(), payload.size()) != 0)
            __builtin_trap();
        rest = rest.subspan(packet->consumed);
    }
}
