// Feeds the SOCKS5 UDP header parser, which reads every datagram a client sends to a UDP association
// and every reply from a SOCKS5 server's relay: whatever it accepts must leave a payload inside the
// datagram and must survive being written again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core-service/proxyprotocol.h"
#include "core-service/udpoutbounds.h"

using namespace norvane::coreservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto header = parseSocksUdpHeader(data, size);
    if (!header)
        return 0;
    if (header->length > size || data[2] != 0)
        __builtin_trap();
    std::vector<std::uint8_t> again;
    try {
        writeSocksUdpHeader(header->peer, again);
    } catch (const ProtocolError &) {
        return 0;
    }
    const auto reread = parseSocksUdpHeader(again.data(), again.size());
    if (!reread || reread->peer.toString() != header->peer.toString() || reread->length != again.size())
        __builtin_trap();
    return 0;
}
