// Random packets as a program might write them into the TUN device: parsing never reads outside the
// packet, a packet it accepts can be rewritten in place and parses again to the new addresses, and a
// DNS query of any shape gets either nothing or a SERVFAIL of bounded size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core-service/tun/dnsforwarder.h"
#include "core-service/tun/ippacket.h"

using namespace norvane::coreservice::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::uint8_t> packet(data, data + size);
    const auto info = parsePacket(packet);
    if (info) {
        if (info->payloadOffset + info->payloadSize > size || info->transportOffset >= info->payloadOffset)
            std::abort();
        const bool v6 = info->version == 6;
        const auto source = v6 ? ip::address(ip::make_address_v6("fdfe:dcba:9876::2"))
                               : ip::address(ip::make_address_v4("172.18.0.2"));
        const auto destination = v6 ? ip::address(ip::make_address_v6("fdfe:dcba:9876::1"))
                                    : ip::address(ip::make_address_v4("172.18.0.1"));
        rewritePacket(packet, *info, source, 4242, destination, 80);
        const auto again = parsePacket(packet);
        if (!again || again->source != source || again->destination != destination || again->sourcePort != 4242
            || again->destinationPort != 80 || again->payloadSize != info->payloadSize)
            std::abort();
    }
    const std::string query(reinterpret_cast<const char *>(data), size);
    const std::string answer = servfailFor(query);
    if (answer.size() > query.size())
        std::abort();
    return 0;
}
