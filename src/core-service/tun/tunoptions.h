#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core-service/destination.h"

// What a "tun" inbound asks for. Every stack name ("system", "gvisor", "mixed") is served by the same
// stack of this build: the kernel's own TCP behind address translation inside the device's subnet,
// and UDP handled in user space (see docs/core-service.md).
namespace norvane::coreservice::tun {

struct TunOptions
{
    std::string tag = "tun-in";
    // The device's own addresses with their prefixes: at most one IPv4 and one IPv6 block is used
    // (the first of each family).
    std::vector<Cidr> addresses;
    unsigned mtu = 9000;
    // Empty: the kernel picks a free tunN.
    std::string interfaceName;
    bool autoRoute = false;
    bool strictRoute = false;
    std::vector<Cidr> routeAddresses;
    std::vector<Cidr> routeExcludeAddresses;
    std::string stack = "system";

    [[nodiscard]] const Cidr *address4() const;
    [[nodiscard]] const Cidr *address6() const;
};

// Reads the inbound's keys: "address" (a list, IPv4 and IPv6) or the older "inet4_address" /
// "inet6_address", "mtu", "interface_name", "auto_route", "strict_route", "route_address" and
// "route_exclude_address" (and their older inet4_/inet6_ forms), "stack". Throws ConfigError naming
// where and the key.
[[nodiscard]] TunOptions readTunOptions(const boost::json::object &inbound, const std::string &where);

} // namespace norvane::coreservice::tun
