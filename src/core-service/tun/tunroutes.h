#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core-service/destination.h"
#include "core-service/tun/netlink.h"
#include "core-service/tun/tunoptions.h"

// The policy routing TUN mode installs with auto_route, and the record of it that lets the next start
// remove what a killed core left behind.
//
// For each family the device has an address of:
//   priority 9000  fwmark bypassMark      lookup main   the core's own connections leave as before
//   priority 9001  to <excluded block>    lookup main   route_exclude_address, the nodes' servers
//   priority 9002  suppress_prefixlength 0 lookup main  without strict_route: the machine's more
//                                                       specific routes (its LAN) stay in use
//   priority 9003  [to <route_address>]   lookup routeTable
// and routeTable holds the default route (or each route_address) through the device. Those routes
// vanish with the device when the process ends in any way; a rule whose table is empty is passed
// over by the kernel, so rules left behind by a SIGKILL send nothing anywhere, and the next start
// removes them.
namespace norvane::coreservice::tun {

inline constexpr std::uint32_t bypassMark = 0x4e56;
inline constexpr std::uint32_t routeTable = 20054;
inline constexpr std::uint32_t firstRulePriority = 9000;
inline constexpr std::uint32_t mainTable = 254;

struct RoutePlan
{
    std::vector<RuleSpec> rules;
    // Routes through the device in routeTable.
    std::vector<Cidr> routes;
};

// bypass: addresses that never enter the device besides the excluded blocks (the servers of the
// configuration's own nodes).
[[nodiscard]] RoutePlan planRoutes(const TunOptions &options, const std::vector<Cidr> &bypass);

// What one running TUN inbound installed.
struct InstalledRoutes
{
    std::string interfaceName;
    std::vector<RuleSpec> rules;
};

[[nodiscard]] std::string routesRecordJson(const InstalledRoutes &installed);
// nullopt when text is no such record.
[[nodiscard]] std::optional<InstalledRoutes> parseRoutesRecord(const std::string &text);

// The file in the home directory that holds the record while a TUN inbound runs.
[[nodiscard]] std::string routesRecordPath(const std::string &home);

// Removes the rules and the device a record names (what is already gone is fine). Gives one line per
// thing it could not remove.
std::vector<std::string> removeInstalled(Netlink &netlink, const InstalledRoutes &installed);

// At service start: when a core of this home ended without cleaning up, removes what its record names
// and the record. Gives a line for the log, empty when there was nothing to do.
[[nodiscard]] std::string removeLeftoverRoutes(const std::string &home);

} // namespace norvane::coreservice::tun
