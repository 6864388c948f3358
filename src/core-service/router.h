#pragma once

#include <string>
#include <string_view>

#include "core-service/coreconfig.h"
#include "core-service/destination.h"

// Picks the outbound for a new connection: the first rule that matches, else the route's final
// outbound. Within one rule the address conditions (domain, domain_suffix, domain_keyword, ip_cidr)
// form one group of alternatives, the port conditions another, and the groups and the remaining
// conditions must all hold. Domain conditions look at the host as the client named it; ip_cidr
// matches only destinations given as IP addresses (nothing is resolved for routing).
namespace norvane::coreservice {

struct RouteDecision
{
    std::string outbound; // empty when the connection is rejected
    bool rejected = false;
    int ruleIndex = -1; // -1: the final outbound
};

class Router
{
public:
    explicit Router(const CoreConfig &config);

    // mode is the current clash mode ("Rule", "Global", "Direct"); network "tcp" or "udp".
    [[nodiscard]] RouteDecision route(const Destination &destination, std::string_view inboundTag,
                                      std::string_view mode, std::string_view network = "tcp") const;

    [[nodiscard]] static bool ruleMatches(const RouteRule &rule, const Destination &destination,
                                          std::string_view inboundTag, std::string_view lowerMode,
                                          std::string_view network = "tcp");

private:
    const CoreConfig &m_config;
};

} // namespace norvane::coreservice
