#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

// Clash rules in sing-box terms: one rule line ("DOMAIN-SUFFIX,example.com,Proxy"), a condition
// inside a logical rule or a classical rule provider, the wildcard domains of a domain provider and
// the whole payload of a rule provider. Pure functions: what they cannot carry is counted by kind,
// never dropped without a trace, and every error names the line in words a user can act on.
namespace norvane::coreservice {

namespace json = boost::json;

// A rule line split the way Clash splits it: fields separated by commas and trimmed; a logical rule
// (AND, OR, NOT), a SUB-RULE and the *-REGEX kinds keep every comma of their value.
struct ClashRuleLine
{
    std::string kind;                // upper case: "DOMAIN-SUFFIX", "MATCH", ...
    std::string value;               // empty for MATCH
    std::string target;              // empty in a rule provider's payload
    std::vector<std::string> params; // "no-resolve", "src"
};

// withTarget: route rules end in a target; the lines of a classical provider do not.
[[nodiscard]] ClashRuleLine splitClashRule(std::string_view line, bool withTarget);

// Where rules end up: route rules may name rule sets (GEOIP, GEOSITE, RULE-SET); the headless rules
// inside a rule set may not, so those kinds count as left out there.
struct ClashRuleContext
{
    // Route rules only: the rule-set tag for "RULE-SET,<provider>"; nullopt when that provider was
    // left out (the rule is then counted as left out too).
    std::function<std::optional<std::string>(const std::string &provider)> providerTag;
    // Route rules only: the tag of the remote binary set for GEOIP ("geoip") or GEOSITE ("geosite").
    std::function<std::string(const std::string &kind, const std::string &code)> geoTag;
    // Route rules only: whether a provider's sets hold addresses (ipcidr or classical), so that a
    // RULE-SET without no-resolve needs the destination's addresses.
    std::function<bool(const std::string &provider)> providerMatchesAddresses;

    [[nodiscard]] bool inRoute() const { return bool(geoTag); }
};

// A condition in sing-box form, or why it is not carried.
struct ClashCondition
{
    std::optional<json::object> rule; // a default or logical rule without outbound
    // The condition tests the destination's addresses and Clash would resolve a name for it.
    bool needsAddresses = false;
    // The kind that was left out (the whole condition is left out when any part is).
    std::string leftOutKind;
};

// One condition ("IP-CIDR", "1.2.3.0/24", {"no-resolve"}). Throws ConfigError for a value that is
// malformed (an address block that is not one, a port that is not a number).
[[nodiscard]] ClashCondition convertClashCondition(const ClashRuleLine &line, const ClashRuleContext &context);

// A Clash wildcard domain as a domain condition: "+.x" (x and below), ".x" (below x only), "*.x"
// (exactly one label before x), "x" (exact). Returns the sing-box key and value; nullopt when the
// entry is not a domain.
struct DomainPattern
{
    std::string key; // "domain", "domain_suffix" or "domain_regex"
    std::string value;
};
[[nodiscard]] std::optional<DomainPattern> clashWildcardDomain(std::string_view entry);

// The payload of a rule provider as sing-box headless rules. behavior: "domain", "ipcidr" or
// "classical"; format: "yaml" or "text". Entries that cannot be carried are counted in leftOut by
// kind ("GEOIP", "invalid domain", ...). maxEntries bounds the work (ConfigError beyond it).
struct ClashPayload
{
    json::array rules;
    std::map<std::string, std::size_t> leftOut;
    bool matchesAddresses = false; // holds address conditions (for no-resolve)
};
[[nodiscard]] ClashPayload convertClashPayload(const std::vector<std::string> &entries, std::string_view behavior);
// The entries of a payload file: YAML ("payload:" or "rules:" list) or text (one per line, "#" and
// "//" comments). Throws ConfigError when the text is not such a file.
[[nodiscard]] std::vector<std::string> clashPayloadEntries(std::string_view text, std::string_view format,
                                                           std::size_t maxEntries);

} // namespace norvane::coreservice
