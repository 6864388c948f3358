#pragma once

#include <string_view>

#include "core-service/configreader.h"
#include "core-service/protocols/v2common.h"

// Keys the VMess, VLESS and Trojan outbounds share, read with the configuration's own reader: errors
// name the outbound and the key, never the value (ids and passwords must not reach a log).
namespace norvane::coreservice {

// A required user id (see userId).
[[nodiscard]] Uuid readUuid(const ConfigReader &reader, std::string_view key);

struct Networks
{
    bool tcp = true;
    bool udp = true;
};
// "network": "tcp", "udp" or absent (both).
[[nodiscard]] Networks readNetworks(const ConfigReader &reader);

} // namespace norvane::coreservice
