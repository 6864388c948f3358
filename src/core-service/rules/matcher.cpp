/*
 * Implements matching for compiled rules: one RuleItem subclass per kind of condition, each
 * answering for a MatchInput, and RuleCompiler, which sorts a RuleSpec's conditions into four
 * alternative groups (source address, source port, destination address, destination port) plus a
 * list of items that must all hold. CompiledRule::match evaluates these against a MatchState
 * recording which groups are already satisfied. RuleSetItem copies that state into each rule of a
 * referenced set and commits it back only from the rule that matched. compileRuleSet builds a
 * shared set from loaded content, unavailableKeys reports conditions this system treats as never
 * holding, and isPrivateAddress backs the ip_is_private items.
 */
#include "core-service/rules/matcher.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>
#include <re2/set.h>

namespace norvane::coreservice::rules {

namespace {

// ASCII-only case folding; bytes outside A-Z, including UTF-8, must be equal as they are.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Exact, case-sensitive comparison; an empty list never matches.
bool inList(const std::vector<std::string> &list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

class DomainItem final : public RuleItem
{
public:
    explicit DomainItem(DomainSet set)
        : m_set(std::move(set))
    {
    }
    // An address destination has an empty host, so domain items never match it and only address
    // items can.
    bool match(const MatchInput &in, MatchState &) const override
    {
        return !in.host.empty() && m_set.contains(in.host);
    }

private:
    DomainSet m_set;
};

class KeywordItem final : public RuleItem
{
public:
    explicit KeywordItem(std::vector<std::string> keywords)
        : m_keywords(std::move(keywords))
    {
    }
    // Substring test against the host; an empty keyword would match every non-empty host, since
    // finding an empty string returns 0.
    bool match(const MatchInput &in, MatchState &) const override
    {
        if (in.host.empty())
            return false;
        return std::any_of(m_keywords.begin(), m_keywords.end(),
                           [&](const std::string &k) { return in.host.find(k) != std::string_view::npos; });
    }

private:
    std::vector<std::string> m_keywords;
};

// All expressions of one item in a single RE2 set: one linear-time pass over the text.
class RegexSet
{
public:
    // Patterns join an unanchored set, so each matches anywhere in the text unless it anchors
    // itself. Add returns a negative index for a bad pattern, and the first one stops construction
    // with RuleSetError naming the key; all patterns must be added before Compile.
    RegexSet(const std::vector<std::string> &patterns, const char *key)
        : m_set(options(), RE2::UNANCHORED)
    {
        for (const std::string &p : patterns) {
            std::string error;
            if (m_set.Add(p, &error) < 0)
                throw RuleSetError(std::string(key) + " \"" + p + "\" is not a valid expression: " + error);
        }
        if (!m_set.Compile())
            throw RuleSetError(std::string(key) + ": the expressions are too large to compile");
    }
    // Passing no index vector only asks whether any pattern matched, not which.
    [[nodiscard]] bool matches(std::string_view text) const { return m_set.Match(text, nullptr); }

private:
    static RE2::Options options()
    {
        RE2::Options o;
        // Errors reach the caller only through the exception text, not RE2's log.
        o.set_log_errors(false);
        return o;
    }
    RE2::Set m_set;
};

class RegexItem final : public RuleItem
{
public:
    explicit RegexItem(const std::vector<std::string> &patterns)
        : m_set(patterns, "domain_regex")
    {
    }
    bool match(const MatchInput &in, MatchState &) const override { return !in.host.empty() && m_set.matches(in.host); }

private:
    RegexSet m_set;
};

class IpCidrItem final : public RuleItem
{
public:
    IpCidrItem(IpSet set, bool source)
        : m_set(std::move(set))
        , m_source(source)
    {
    }
    // Source items, and any ip_cidr item evaluated inside a set referenced with
    // rule_set_ip_cidr_match_source, test the source address and fail when there is none.
    // Otherwise a literal destination address is tested; for a name, any resolved address counts,
    // and before resolution the item does not match.
    bool match(const MatchInput &in, MatchState &state) const override
    {
        if (m_source || state.ipCidrMatchSource)
            return in.sourceIp && m_set.contains(*in.sourceIp);
        if (in.destinationIp)
            return m_set.contains(*in.destinationIp);
        if (in.resolved) {
            for (const ip::address &a : *in.resolved) {
                if (m_set.contains(a))
                    return true;
            }
        }
        return false;
    }

private:
    IpSet m_set;
    bool m_source;
};

class PrivateAddressItem final : public RuleItem
{
public:
    explicit PrivateAddressItem(bool source)
        : m_source(source)
    {
    }
    // Same order of tests as IpCidrItem, but only the item's own flag selects the source;
    // rule_set_ip_cidr_match_source does not redirect it.
    bool match(const MatchInput &in, MatchState &) const override
    {
        if (m_source)
            return in.sourceIp && isPrivateAddress(*in.sourceIp);
        if (in.destinationIp)
            return isPrivateAddress(*in.destinationIp);
        if (in.resolved)
            return std::any_of(in.resolved->begin(), in.resolved->end(), isPrivateAddress);
        return false;
    }

private:
    bool m_source;
};

class PortItem final : public RuleItem
{
public:
    PortItem(std::vector<std::uint16_t> ports, std::vector<PortRange> ranges, bool source)
        : m_ports(std::move(ports))
        , m_ranges(std::move(ranges))
        , m_source(source)
    {
        // Sorted once so each lookup is a binary search; ranges are inclusive and scanned in
        // order. Example: port 443 with range 8000-8100 matches 443 and 8080 but not 80.
        std::sort(m_ports.begin(), m_ports.end());
    }
    bool match(const MatchInput &in, MatchState &) const override
    {
        // A source port counts only when the source address is known.
        if (m_source && !in.sourceIp)
            return false;
        const std::uint16_t port = m_source ? in.sourcePort : in.port;
        if (std::binary_search(m_ports.begin(), m_ports.end(), port))
            return true;
        return std::any_of(m_ranges.begin(), m_ranges.end(),
                           [port](const PortRange &r) { return port >= r.from && port <= r.to; });
    }

private:
    std::vector<std::uint16_t> m_ports;
    std::vector<PortRange> m_ranges;
    bool m_source;
};

class ListItem final : public RuleItem
{
public:
    enum class Field { network, inbound, processName, processPath };
    ListItem(Field field, std::vector<std::string> values)
        : m_field(field)
        , m_values(std::move(values))
    {
    }
    bool match(const MatchInput &in, MatchState &) const override
    {
        switch (m_field) {
        case Field::network: return inList(m_values, in.network);
        case Field::inbound: return inList(m_values, in.inbound);
        // Process conditions fail for connections with no known program.
        case Field::processName: return in.process && inList(m_values, in.process->name);
        case Field::processPath: return in.process && inList(m_values, in.process->path);
        }
        return false;
    }

private:
    Field m_field;
    std::vector<std::string> m_values;
};

class ProcessPathRegexItem final : public RuleItem
{
public:
    explicit ProcessPathRegexItem(const std::vector<std::string> &patterns)
        : m_set(patterns, "process_path_regex")
    {
    }
    bool match(const MatchInput &in, MatchState &) const override
    {
        return in.process && !in.process->path.empty() && m_set.matches(in.process->path);
    }

private:
    RegexSet m_set;
};

class ClashModeItem final : public RuleItem
{
public:
    explicit ClashModeItem(std::string mode)
        : m_mode(std::move(mode))
    {
    }
    // Case-insensitive, so a mode configured as Global matches global.
    bool match(const MatchInput &in, MatchState &) const override { return equalsIgnoringCase(in.mode, m_mode); }

private:
    std::string m_mode;
};

// A condition this system cannot answer (Wi-Fi names, Android packages, ...): it never holds.
class NeverItem final : public RuleItem
{
public:
    bool match(const MatchInput &, MatchState &) const override { return false; }
};

class RuleSetItem final : public RuleItem
{
public:
    RuleSetItem(std::vector<std::size_t> indexes, bool matchSource)
        : m_indexes(std::move(indexes))
        , m_matchSource(matchSource)
    {
    }
    // Sets are tried in the order named and their rules in order; the first matching rule wins. An
    // index past the table or a set not loaded is skipped, so that reference simply does not
    // match.
    bool match(const MatchInput &in, MatchState &state) const override
    {
        if (!in.sets)
            return false;
        for (const std::size_t index : m_indexes) {
            if (index >= in.sets->sets.size() || !in.sets->sets[index])
                continue;
            for (const CompiledRule &rule : in.sets->sets[index]->rules) {
                // Each rule works on a copy, so group flags set by a rule that then fails cannot
                // help another rule of the set.
                MatchState inner = state;
                inner.ipCidrMatchSource = m_matchSource;
                if (rule.match(in, inner)) {
                    // The source flag belongs to this set only; the caller's value is restored
                    // before the matched rule's group flags are committed to the referring rule.
                    inner.ipCidrMatchSource = state.ipCidrMatchSource;
                    state = inner;
                    return true;
                }
            }
        }
        return false;
    }

private:
    std::vector<std::size_t> m_indexes;
    bool m_matchSource;
};

// Walks into logical rules' sub-rules and records each key once, in first-seen order; the keys are
// the fields compile turns into never-holding items.
void collectUnavailable(const RuleSpec &rule, std::vector<std::string> &out)
{
    auto add = [&out](const char *key) {
        if (std::find(out.begin(), out.end(), key) == out.end())
            out.emplace_back(key);
    };
    if (rule.logical) {
        for (const RuleSpec &r : rule.rules)
            collectUnavailable(r, out);
        return;
    }
    if (!rule.queryType.empty())
        add("query_type");
    if (!rule.packageName.empty())
        add("package_name");
    if (!rule.wifiSsid.empty())
        add("wifi_ssid");
    if (!rule.wifiBssid.empty())
        add("wifi_bssid");
    if (!rule.networkType.empty())
        add("network_type");
    if (rule.networkIsExpensive)
        add("network_is_expensive");
    if (rule.networkIsConstrained)
        add("network_is_constrained");
    if (!rule.networkInterfaceAddress.empty())
        add("network_interface_address");
    if (!rule.defaultInterfaceAddress.empty())
        add("default_interface_address");
    if (rule.adguardDomains)
        add("AdGuard domain rules");
    for (const std::string &key : rule.unevaluated) {
        if (std::find(out.begin(), out.end(), key) == out.end())
            out.push_back(key);
    }
}

} // namespace

// Move-only, since the item lists own their items through unique_ptr.
CompiledRule::CompiledRule() = default;
CompiledRule::~CompiledRule() = default;
CompiledRule::CompiledRule(CompiledRule &&) noexcept = default;
CompiledRule &CompiledRule::operator=(CompiledRule &&) noexcept = default;

bool CompiledRule::match(const MatchInput &input, MatchState &state) const
{
    if (m_logical) {
        // Starts true for allOf and false for anyOf, so an empty sub-rule list gives true and
        // false respectively before inversion.
        bool result = m_mode == LogicalMode::allOf;
        for (const CompiledRule &rule : m_rules) {
            // Each sub-rule starts with no groups matched: groups matched outside this logical
            // rule do not count inside it, but the source flag of an enclosing rule_set reference
            // carries through.
            MatchState fresh;
            fresh.ipCidrMatchSource = state.ipCidrMatchSource;
            const bool matched = rule.match(input, fresh);
            if (m_mode == LogicalMode::allOf && !matched) {
                result = false;
                break;
            }
            if (m_mode == LogicalMode::anyOf && matched) {
                result = true;
                break;
            }
        }
        // Inversion as exclusive or: true becomes false and false becomes true.
        result = result != m_invert;
        if (result) {
            // A logical rule inside a rule set answers for the kinds of condition it holds.
            state.sourceAddress = state.sourceAddress || m_groups.sourceAddress;
            state.sourcePort = state.sourcePort || m_groups.sourcePort;
            state.destinationAddress = state.destinationAddress || m_groups.destinationAddress;
            state.destinationPort = state.destinationPort || m_groups.destinationPort;
        }
        return result;
    }

    bool evaluated = false;
    // A group is skipped when it has no items or was already matched, by the referring rule or
    // before; otherwise its items are alternatives and the first match sets the group's flag in
    // state.
    auto group = [&](const Items &items, bool &matched) {
        if (items.empty() || matched)
            return;
        evaluated = true;
        for (const auto &item : items) {
            if (item->match(input, state)) {
                matched = true;
                return;
            }
        }
    };
    group(m_sourceAddress, state.sourceAddress);
    group(m_sourcePort, state.sourcePort);
    group(m_destinationAddress, state.destinationAddress);
    group(m_destinationPort, state.destinationPort);
    // These items must all hold; a rule_set item here may set group flags through the state it
    // commits, which the check below then sees.
    for (const auto &item : m_items) {
        evaluated = true;
        if (!item->match(input, state))
            return m_invert;
    }
    // A group with items that neither this rule nor a referenced set matched makes the rule fail.
    // Example: {domain_suffix a.com, rule_set ips} for host b.com leaves the destination group
    // unmatched, but if an ip_cidr rule in ips matches a resolved address, the set commits
    // destinationAddress and the rule holds.
    if ((!m_sourceAddress.empty() && !state.sourceAddress) || (!m_sourcePort.empty() && !state.sourcePort)
        || (!m_destinationAddress.empty() && !state.destinationAddress)
        || (!m_destinationPort.empty() && !state.destinationPort))
        return m_invert;
    // Every group was already matched by the referring rule: nothing here says otherwise.
    if (!evaluated)
        return true;
    // With invert, a rule whose conditions all hold answers false, and the failing paths above
    // answer true.
    return !m_invert;
}

CompiledRule RuleCompiler::compile(const RuleSpec &rule) const
{
    CompiledRule out;
    out.m_invert = rule.invert;
    if (rule.logical) {
        out.m_logical = true;
        out.m_mode = rule.mode;
        for (const RuleSpec &r : rule.rules) {
            // Sub-rules are compiled recursively, and their program and address needs carry up to
            // this rule.
            CompiledRule inner = compile(r);
            out.m_needsProcess = out.m_needsProcess || inner.m_needsProcess;
            out.m_usesAddresses = out.m_usesAddresses || inner.m_usesAddresses;
            // A nested logical rule contributes its gathered groups, a default rule the groups it
            // has items for; match sets these flags when this logical rule holds.
            const MatchState &g = inner.m_logical ? inner.m_groups : MatchState{};
            out.m_groups.sourceAddress = out.m_groups.sourceAddress || g.sourceAddress
                || !inner.m_sourceAddress.empty();
            out.m_groups.sourcePort = out.m_groups.sourcePort || g.sourcePort || !inner.m_sourcePort.empty();
            out.m_groups.destinationAddress = out.m_groups.destinationAddress || g.destinationAddress
                || !inner.m_destinationAddress.empty();
            out.m_groups.destinationPort = out.m_groups.destinationPort || g.destinationPort
                || !inner.m_destinationPort.empty();
            out.m_rules.push_back(std::move(inner));
        }
        return out;
    }

    // Source address and port.
    if (!rule.sourceIpCidr.empty())
        out.m_sourceAddress.push_back(std::make_unique<IpCidrItem>(rule.sourceIpCidr, true));
    if (rule.sourceIpIsPrivate)
        out.m_sourceAddress.push_back(std::make_unique<PrivateAddressItem>(true));
    if (!rule.sourcePort.empty() || !rule.sourcePortRange.empty())
        out.m_sourcePort.push_back(std::make_unique<PortItem>(rule.sourcePort, rule.sourcePortRange, true));

    // Destination address: names first, then addresses.
    if (!rule.domains.empty())
        out.m_destinationAddress.push_back(std::make_unique<DomainItem>(rule.domains));
    if (!rule.domainKeyword.empty())
        out.m_destinationAddress.push_back(std::make_unique<KeywordItem>(rule.domainKeyword));
    if (!rule.domainRegex.empty())
        out.m_destinationAddress.push_back(std::make_unique<RegexItem>(rule.domainRegex));
    // AdGuard rules add an alternative that never holds: the destination group can still match
    // through other items, but never through these.
    if (rule.adguardDomains)
        out.m_destinationAddress.push_back(std::make_unique<NeverItem>());
    // Address items mean a name destination must be resolved before the rule can match.
    if (!rule.ipCidr.empty()) {
        out.m_destinationAddress.push_back(std::make_unique<IpCidrItem>(rule.ipCidr, false));
        out.m_usesAddresses = true;
    }
    if (rule.ipIsPrivate) {
        out.m_destinationAddress.push_back(std::make_unique<PrivateAddressItem>(false));
        out.m_usesAddresses = true;
    }
    if (!rule.port.empty() || !rule.portRange.empty())
        out.m_destinationPort.push_back(std::make_unique<PortItem>(rule.port, rule.portRange, false));

    // Everything else must hold; the cheap tests first, rule sets last.
    if (!rule.network.empty())
        out.m_items.push_back(std::make_unique<ListItem>(ListItem::Field::network, rule.network));
    if (!rule.inbound.empty())
        out.m_items.push_back(std::make_unique<ListItem>(ListItem::Field::inbound, rule.inbound));
    if (rule.clashMode)
        out.m_items.push_back(std::make_unique<ClashModeItem>(*rule.clashMode));
    // Any condition this system cannot answer adds one NeverItem, so the rule fails unless
    // inverted, in which case that failed item makes it answer true.
    if (!rule.queryType.empty() || !rule.packageName.empty() || !rule.wifiSsid.empty() || !rule.wifiBssid.empty()
        || !rule.networkType.empty() || rule.networkIsExpensive || rule.networkIsConstrained
        || !rule.networkInterfaceAddress.empty() || !rule.defaultInterfaceAddress.empty() || !rule.unevaluated.empty())
        out.m_items.push_back(std::make_unique<NeverItem>());
    if (!rule.processName.empty()) {
        out.m_items.push_back(std::make_unique<ListItem>(ListItem::Field::processName, rule.processName));
        out.m_needsProcess = true;
    }
    if (!rule.processPath.empty()) {
        out.m_items.push_back(std::make_unique<ListItem>(ListItem::Field::processPath, rule.processPath));
        out.m_needsProcess = true;
    }
    if (!rule.processPathRegex.empty()) {
        out.m_items.push_back(std::make_unique<ProcessPathRegexItem>(rule.processPathRegex));
        out.m_needsProcess = true;
    }
    if (!rule.ruleSet.empty()) {
        std::vector<std::size_t> indexes;
        for (const std::string &tag : rule.ruleSet) {
            // Without a lookup function every tag counts as unknown and throws.
            const auto index = ruleSetIndex ? ruleSetIndex(tag) : std::nullopt;
            if (!index)
                throw RuleSetError("rule set \"" + tag + "\" does not exist");
            indexes.push_back(*index);
            if (ruleSetNeedsProcess && ruleSetNeedsProcess(*index))
                out.m_needsProcess = true;
            // With rule_set_ip_cidr_match_source the set's ip_cidr items test the source address,
            // so they do not make this rule wait for resolution.
            if (ruleSetUsesAddresses && ruleSetUsesAddresses(*index) && !rule.ruleSetIpCidrMatchSource)
                out.m_usesAddresses = true;
        }
        out.m_items.push_back(std::make_unique<RuleSetItem>(std::move(indexes), rule.ruleSetIpCidrMatchSource));
    }
    return out;
}

std::shared_ptr<const CompiledRuleSet> compileRuleSet(std::string tag, const RuleSetContent &content)
{
    auto set = std::make_shared<CompiledRuleSet>();
    set->tag = std::move(tag);
    // No lookups are set, so a rule inside a rule set that names another rule set throws.
    const RuleCompiler compiler;
    for (std::size_t i = 0; i < content.rules.size(); ++i) {
        try {
            set->rules.push_back(compiler.compile(content.rules[i]));
        } catch (const RuleSetError &e) {
            // Prefixes the failing rule's position, e.g. rules[3]: followed by the inner message.
            throw RuleSetError("rules[" + std::to_string(i) + "]: " + e.what());
        }
        set->needsProcess = set->needsProcess || set->rules.back().needsProcess();
        set->usesAddresses = set->usesAddresses || set->rules.back().usesAddresses();
    }
    std::size_t bytes = 0;
    // Estimated from the domain and address sets of the top-level specs only.
    for (const RuleSpec &r : content.rules)
        bytes += r.domains.memoryBytes() + r.ipCidr.memoryBytes() + r.sourceIpCidr.memoryBytes();
    set->memoryBytes = bytes;
    return set;
}

std::vector<std::string> unavailableKeys(const RuleSpec &rule)
{
    std::vector<std::string> out;
    collectUnavailable(rule, out);
    return out;
}

bool isPrivateAddress(const ip::address &address)
{
    ip::address a = address;
    // An IPv4-mapped address is judged as the IPv4 address it carries.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
        const std::uint32_t v = a.to_v4().to_uint();
        return (v >> 24) == 10     // 10.0.0.0/8
            || (v >> 20) == 0xAC1  // 172.16.0.0/12
            || (v >> 16) == 0xC0A8 // 192.168.0.0/16
            || (v >> 24) == 127    // loopback
            || (v >> 28) == 0xE    // multicast
            || (v >> 16) == 0xA9FE // link-local
            || v == 0;             // unspecified
    }
    const auto b = a.to_v6().to_bytes();
    // All zero is ::, and all zero except a last byte of 1 is ::1.
    const bool unspecified = std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
    const bool loopback = std::all_of(b.begin(), b.end() - 1, [](unsigned char c) { return c == 0; }) && b[15] == 1;
    return (b[0] & 0xFE) == 0xFC                   // fc00::/7
        || b[0] == 0xFF                            // multicast, interface-local included
        || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) // fe80::/10
        || loopback || unspecified;
}

} // namespace norvane::coreservice::rules
