/*
 * Reads the user id and the "network" key shared by several outbounds, turning each bad value into
 * a reader failure naming only the key.
 */
#include "core-service/protocols/protocoloptions.h"

namespace norvane::coreservice {

Uuid readUuid(const ConfigReader &reader, std::string_view key)
{
    const auto text = reader.string(key);
    if (!text || text->empty())
        reader.fail(std::string(key) + " is required");
    const auto parsed = userId(*text);
    if (!parsed)
        reader.fail(std::string(key) + " is neither a UUID nor a name of 1 to 30 bytes");
    return *parsed;
}

Networks readNetworks(const ConfigReader &reader)
{
    const auto network = reader.string("network");
    // Absent or empty keeps the Networks defaults, TCP and UDP both.
    if (!network || network->empty())
        return {};
    if (*network == "tcp")
        return {true, false};
    if (*network == "udp")
        return {false, true};
    reader.fail("network must be \"tcp\" or \"udp\"");
}

} // namespace norvane::coreservice
