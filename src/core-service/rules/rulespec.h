#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core-service/destination.h"
#include "core-service/rules/domainset.h"
#include "core-service/rules/ipset.h"

// The conditions of one rule as written, whether they come from a rule set (source or binary) or
// from a route rule: a default rule (items that must hold together) or a logical rule (sub-rules
// joined by "and" or "or"). Route rules use every field; the rules of a rule set ("headless" rules)
// never carry the fields marked as route-only.
namespace norvane::coreservice::rules {

struct PortRange
{
    std::uint16_t from = 0;
    std::uint16_t to = 65535;
    bool operator==(const PortRange &) const = default;
};

enum class LogicalMode { allOf, anyOf };

// Network kinds of network_type, by their binary codes.
enum class NetworkType : std::uint8_t { wifi = 0, cellular = 1, ethernet = 2, other = 3 };

struct RuleSpec
{
    // A logical rule: rules joined by mode. Otherwise the items below.
    bool logical = false;
    LogicalMode mode = LogicalMode::allOf;
    std::vector<RuleSpec> rules;
    bool invert = false;

    std::vector<std::uint16_t> queryType;
    std::vector<std::string> network;
    DomainSet domains; // domain and domain_suffix
    std::vector<std::string> domainKeyword;
    std::vector<std::string> domainRegex;
    IpSet sourceIpCidr;
    IpSet ipCidr;
    std::vector<std::uint16_t> sourcePort;
    std::vector<PortRange> sourcePortRange;
    std::vector<std::uint16_t> port;
    std::vector<PortRange> portRange;
    std::vector<std::string> processName;
    std::vector<std::string> processPath;
    std::vector<std::string> processPathRegex;
    std::vector<std::string> packageName;
    std::vector<std::string> wifiSsid;
    std::vector<std::string> wifiBssid;
    std::vector<std::uint8_t> networkType;
    bool networkIsExpensive = false;
    bool networkIsConstrained = false;
    std::vector<std::pair<std::uint8_t, std::vector<Cidr>>> networkInterfaceAddress;
    std::vector<Cidr> defaultInterfaceAddress;
    // Domain rules converted from AdGuard filter lists; only binary sets carry them.
    std::optional<DomainSet> adguardDomains;

    // Route rules only.
    std::vector<std::string> inbound;
    std::optional<std::string> clashMode;
    std::vector<std::string> ruleSet;
    bool ruleSetIpCidrMatchSource = false;
    bool ipIsPrivate = false;
    bool sourceIpIsPrivate = false;
    // Conditions of the format that this build cannot evaluate (the sniffed protocol, the user
    // of a connection, ...), by key: they never hold.
    std::vector<std::string> unevaluated;

    bool operator==(const RuleSpec &) const = default;
};

// A rule set's content. The version is the format version it was written in (1 to 4); it decides
// which items a binary file of it may hold.
struct RuleSetContent
{
    std::uint8_t version = 1;
    std::vector<RuleSpec> rules;
    bool operator==(const RuleSetContent &) const = default;
};

inline constexpr std::uint8_t maxRuleSetVersion = 4;

} // namespace norvane::coreservice::rules
