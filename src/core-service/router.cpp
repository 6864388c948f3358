#include "core-service/router.h"

#include <algorithm>
#include <cctype>

namespace norvane::coreservice {

namespace {

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool suffixMatches(std::string_view host, std::string_view suffix)
{
    if (suffix.empty())
        return false;
    if (suffix.front() == '.') // ".example.com": subdomains only
        return host.size() > suffix.size() && host.ends_with(suffix);
    if (host == suffix)
        return true;
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

} // namespace

Router::Router(const CoreConfig &config)
    : m_config(config)
{
}

bool Router::ruleMatches(const RouteRule &rule, const Destination &destination, std::string_view inboundTag,
                         std::string_view lowerMode, std::string_view network)
{
    if (!rule.unsupportedKeys.empty())
        return false;
    bool matched = true;
    const bool hasAddressCondition = !rule.domain.empty() || !rule.domainSuffix.empty() || !rule.domainKeyword.empty()
        || !rule.ipCidr.empty();
    if (hasAddressCondition) {
        bool any = false;
        if (!destination.ip) {
            std::string host = lower(destination.host);
            if (!host.empty() && host.back() == '.')
                host.pop_back();
            any = std::find(rule.domain.begin(), rule.domain.end(), host) != rule.domain.end()
                || std::any_of(rule.domainSuffix.begin(), rule.domainSuffix.end(),
                               [&](const std::string &s) { return suffixMatches(host, s); })
                || std::any_of(rule.domainKeyword.begin(), rule.domainKeyword.end(),
                               [&](const std::string &k) { return host.find(k) != std::string::npos; });
        } else {
            any = std::any_of(rule.ipCidr.begin(), rule.ipCidr.end(),
                              [&](const Cidr &c) { return c.contains(*destination.ip); });
        }
        matched = matched && any;
    }
    if (!rule.port.empty() || !rule.portRange.empty()) {
        const bool any = std::find(rule.port.begin(), rule.port.end(), destination.port) != rule.port.end()
            || std::any_of(rule.portRange.begin(), rule.portRange.end(),
                           [&](const PortRange &r) { return destination.port >= r.from && destination.port <= r.to; });
        matched = matched && any;
    }
    if (rule.clashMode)
        matched = matched && *rule.clashMode == lowerMode;
    if (!rule.inbound.empty())
        matched = matched && std::find(rule.inbound.begin(), rule.inbound.end(), inboundTag) != rule.inbound.end();
    if (!rule.network.empty())
        matched = matched && std::find(rule.network.begin(), rule.network.end(), network) != rule.network.end();
    return rule.invert ? !matched : matched;
}

RouteDecision Router::route(const Destination &destination, std::string_view inboundTag, std::string_view mode,
                            std::string_view network) const
{
    const std::string lowerMode = lower(mode);
    const auto &rules = m_config.route.rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const RouteRule &rule = rules[i];
        if (rule.action != "route" && rule.action != "reject")
            continue; // sniffing, DNS and option actions do not decide the route
        if (!ruleMatches(rule, destination, inboundTag, lowerMode, network))
            continue;
        RouteDecision d;
        d.ruleIndex = int(i);
        if (rule.action == "reject")
            d.rejected = true;
        else
            d.outbound = rule.outbound;
        return d;
    }
    RouteDecision d;
    d.outbound = m_config.finalOutbound();
    return d;
}

} // namespace norvane::coreservice
