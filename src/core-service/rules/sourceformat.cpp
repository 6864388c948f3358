/*
 * Converts rule-set and route-rule JSON to RuleSpec values and back. Parsing runs from
 * parseRuleSetSource through parseRule into parseRuleAt. parseRuleAt first checks every key of an
 * object against the key tables for its RuleContext, then reads the condition values through a
 * Fields view. That view turns wrong kinds and bad values into RuleSetError messages prefixed with
 * the rule's location. Logical rules recurse into their sub-rules with a depth counter, and
 * ruleJson walks the same tree back into JSON, writing only the fields that are set. The key
 * tables and lookup maps are const and shared by all calls.
 */
#include "core-service/rules/sourceformat.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <re2/re2.h>

#include "core-service/jsonrpc.h"

namespace norvane::coreservice::rules {

namespace json = boost::json;

namespace {

// Gives the JSON kind as a phrase for error messages, for example "an array". The trailing return
// covers values outside the enumerators, which the switch does not list.
const char *kindName(json::kind k)
{
    switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
    }
    return "a value";
}

// Wraps the text in double quotes, so a value in an error message stands apart from the words
// around it.
std::string quoted(std::string_view s)
{
    return "\"" + std::string(s) + "\"";
}

// Only the bytes 'A' to 'Z' change. Other bytes, including those of non-ASCII characters, are
// copied as they are.
std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

// DNS record types by name, for query_type.
const std::map<std::string, std::uint16_t, std::less<>> &queryTypes()
{
    // Built on the first call as a function-local static. The lookup is case-sensitive, so "a"
    // finds nothing and falls through to the TYPEnnn form in readDefaultItems.
    static const std::map<std::string, std::uint16_t, std::less<>> types = {
        {"A", 1},       {"NS", 2},      {"CNAME", 5},   {"SOA", 6},    {"PTR", 12},     {"HINFO", 13},
        {"MX", 15},     {"TXT", 16},    {"RP", 17},     {"AFSDB", 18}, {"SIG", 24},     {"KEY", 25},
        {"AAAA", 28},   {"LOC", 29},    {"SRV", 33},    {"NAPTR", 35}, {"KX", 36},      {"CERT", 37},
        {"DNAME", 39},  {"OPT", 41},    {"APL", 42},    {"DS", 43},    {"SSHFP", 44},   {"IPSECKEY", 45},
        {"RRSIG", 46},  {"NSEC", 47},   {"DNSKEY", 48}, {"DHCID", 49}, {"NSEC3", 50},   {"NSEC3PARAM", 51},
        {"TLSA", 52},   {"SMIMEA", 53}, {"HIP", 55},    {"CDS", 59},   {"CDNSKEY", 60}, {"OPENPGPKEY", 61},
        {"CSYNC", 62},  {"ZONEMD", 63}, {"SVCB", 64},   {"HTTPS", 65}, {"SPF", 99},     {"EUI48", 108},
        {"EUI64", 109}, {"TKEY", 249},  {"TSIG", 250},  {"IXFR", 251}, {"AXFR", 252},   {"ANY", 255},
        {"URI", 256},   {"CAA", 257},
    };
    // Returned by reference; the map lives for the rest of the program.
    return types;
}

// Names to codes for network_type and for the keys of network_interface_address. networkTypeName
// below maps the same codes back.
const std::map<std::string, NetworkType, std::less<>> networkTypes = {
    {"wifi", NetworkType::wifi},
    {"cellular", NetworkType::cellular},
    {"ethernet", NetworkType::ethernet},
    {"other", NetworkType::other},
};

// The inverse of networkTypes. It returns nullptr for codes above 3, and ruleJson then writes the
// raw number instead.
const char *networkTypeName(std::uint8_t code)
{
    switch (code) {
    case 0: return "wifi";
    case 1: return "cellular";
    case 2: return "ethernet";
    case 3: return "other";
    default: return nullptr;
    }
}

// The condition keys of headless rules, and those only route rules have.
const std::set<std::string, std::less<>> headlessKeys = {
    "type",
    "invert",
    "query_type",
    "network",
    "domain",
    "domain_suffix",
    "domain_keyword",
    "domain_regex",
    "source_ip_cidr",
    "ip_cidr",
    "source_port",
    "source_port_range",
    "port",
    "port_range",
    "process_name",
    "process_path",
    "process_path_regex",
    "package_name",
    "wifi_ssid",
    "wifi_bssid",
    "network_type",
    "network_is_expensive",
    "network_is_constrained",
    "network_interface_address",
    "default_interface_address",
};
// Both spellings of the match-source key are listed. parseRuleAt ORs them, so either one sets
// ruleSetIpCidrMatchSource.
const std::set<std::string, std::less<>> routeOnlyKeys = {
    "inbound",
    "clash_mode",
    "rule_set",
    "rule_set_ip_cidr_match_source",
    "rule_set_ipcidr_match_source",
    "ip_is_private",
    "source_ip_is_private",
};
// Conditions of route rules this build cannot evaluate: they are false.
const std::set<std::string, std::less<>> unevaluatedRouteKeys = {
    "ip_version", "auth_user", "protocol", "client", "user", "user_id", "interface_address", "preferred_by",
};
// Keys belonging to a route rule's action. parseRuleAt skips them in the route context, in both
// default and logical rules, and leaves them to the caller.
const std::set<std::string, std::less<>> actionKeys = {
    "action",
    "outbound",
    "override_address",
    "override_port",
    "network_strategy",
    "fallback_network_type",
    "fallback_delay",
    "udp_disable_domain_unmapping",
    "udp_connect",
    "udp_timeout",
    "tls_fragment",
    "tls_fragment_fallback_delay",
    "tls_record_fragment",
    "method",
    "no_drop",
    "sniffer",
    "timeout",
    "server",
    "strategy",
    "disable_cache",
    "rewrite_ttl",
    "client_subnet",
};

// A read-only view of one rule object that reads typed values and reports every error with the
// rule's location. It stores references to the object and the location text, so it must not
// outlive either.
class Fields
{
public:
    Fields(const json::object &obj, const std::string &where)
        : m_obj(obj)
        , m_where(where)
    {
    }

    // Every error leaves through here. For example, with where "rules[0]" a bad port becomes
    // "rules[0]: port 70000 is out of range (0-65535)".
    [[noreturn]] void fail(const std::string &message) const { throw RuleSetError(m_where + ": " + message); }

    // An explicit null counts as absent, so "port": null behaves like a missing key in every
    // reader below.
    [[nodiscard]] const json::value *get(std::string_view key) const
    {
        const json::value *v = m_obj.if_contains(json::string_view(key.data(), key.size()));
        return v && !v->is_null() ? v : nullptr;
    }

    // A value or a list of values; an empty list is absent.
    [[nodiscard]] std::vector<const json::value *> list(std::string_view key) const
    {
        std::vector<const json::value *> out;
        const json::value *v = get(key);
        if (!v)
            return out;
        if (v->is_array()) {
            for (const json::value &e : v->get_array())
                out.push_back(&e);
        } else {
            out.push_back(v);
        }
        return out;
    }

    [[nodiscard]] std::vector<std::string> strings(std::string_view key) const
    {
        std::vector<std::string> out;
        for (const json::value *v : list(key)) {
            if (!v->is_string())
                fail(std::string(key) + " must hold only strings, not " + kindName(v->kind()));
            out.emplace_back(v->get_string());
        }
        return out;
    }

    [[nodiscard]] bool boolean(std::string_view key) const
    {
        const json::value *v = get(key);
        if (!v)
            return false;
        if (!v->is_bool())
            fail(std::string(key) + " must be a boolean, not " + kindName(v->kind()));
        return v->get_bool();
    }

    // Boost.JSON parses a non-negative integer that fits in int64 as int64, and uses uint64 only
    // above that. So a uint64 value is always too large, and the range test only needs get_int64.
    // For example, 80 passes, while -1 and 70000 fail. Doubles such as 80.0 fail the kind check.
    [[nodiscard]] std::uint16_t port(std::string_view key, const json::value &v) const
    {
        if (!v.is_int64() && !v.is_uint64())
            fail(std::string(key) + " must hold only integers, not " + kindName(v.kind()));
        if (v.is_uint64() || v.get_int64() < 0 || v.get_int64() > 65535)
            fail(std::string(key) + " " + json::serialize(v) + " is out of range (0-65535)");
        return static_cast<std::uint16_t>(v.get_int64());
    }

    [[nodiscard]] std::vector<std::uint16_t> ports(std::string_view key) const
    {
        std::vector<std::uint16_t> out;
        for (const json::value *v : list(key))
            out.push_back(port(key, *v));
        return out;
    }

    // Each entry must be a string in the form parsePortRange accepts; a bare number is rejected by
    // strings().
    [[nodiscard]] std::vector<PortRange> portRanges(std::string_view key) const
    {
        std::vector<PortRange> out;
        for (const std::string &text : strings(key)) {
            const auto range = parsePortRange(text);
            if (!range)
                fail(std::string(key) + " " + quoted(text) + " is not a port range");
            out.push_back(*range);
        }
        return out;
    }

    // The key only names the field in the error message. Callers pass a label such as "prefix"
    // when the real key is nested.
    [[nodiscard]] Cidr prefix(std::string_view key, const std::string &text) const
    {
        const auto cidr = Cidr::parse(text);
        if (!cidr)
            fail(std::string(key) + " " + quoted(text) + " is not an address block");
        return *cidr;
    }

    [[nodiscard]] IpSet ipSet(std::string_view key) const
    {
        IpSet set;
        for (const std::string &text : strings(key))
            set.add(prefix(key, text));
        // Called once, after all blocks have been added, rather than after each add.
        set.normalize();
        return set;
    }

    // Only full domain names are checked for emptiness and lower-cased here. domain_keyword is
    // lower-cased separately in readDefaultItems, and regexes keep their case.
    [[nodiscard]] std::vector<std::string> domains(std::string_view key) const
    {
        std::vector<std::string> out = strings(key);
        for (std::string &d : out) {
            if (d.empty())
                fail(std::string(key) + " holds an empty name");
            // Names compare without regard to case; the host is lower-cased before matching.
            d = lowerAscii(d);
        }
        return out;
    }

    // Each pattern is compiled with RE2 only to check it. The source strings are returned, not the
    // compiled expressions, and RE2's own error logging is switched off so that the failure
    // reaches the caller only as a RuleSetError.
    [[nodiscard]] std::vector<std::string> regexes(std::string_view key) const
    {
        std::vector<std::string> out = strings(key);
        for (const std::string &pattern : out) {
            RE2::Options options;
            options.set_log_errors(false);
            const RE2 re(pattern, options);
            if (!re.ok())
                fail(std::string(key) + " " + quoted(pattern) + " is not a valid expression: " + re.error());
        }
        return out;
    }

private:
    const json::object &m_obj;
    const std::string &m_where;
};

// Reads every condition item that headless and route rules share. It assumes parseRuleAt has
// already checked the keys; this function only reads known keys and checks their values.
void readDefaultItems(const Fields &f, RuleSpec &rule)
{
    // Each entry is a record-type name from queryTypes(), a "TYPEnnn" string, or an integer. For
    // example, "AAAA" becomes 28, "TYPE65" becomes 65, and 65 becomes 65.
    for (const json::value *v : f.list("query_type")) {
        if (v->is_string()) {
            const std::string name(v->get_string());
            const auto it = queryTypes().find(name);
            if (it != queryTypes().end()) {
                rule.queryType.push_back(it->second);
                continue;
            }
            unsigned number = 0;
            // Without a leading "TYPE" the substring starts at the end, so digits is empty and the
            // name fails below. "TYPE" alone also fails this way.
            const std::string_view digits = std::string_view(name).substr(name.rfind("TYPE", 0) == 0 ? 4 : name.size());
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            // from_chars on unsigned rejects signs and reports values too large for unsigned as an
            // error. The explicit limit then catches values such as "TYPE70000" that fit in
            // unsigned but not in 16 bits.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number > 65535)
                f.fail("query_type " + quoted(name) + " is not a DNS record type");
            rule.queryType.push_back(static_cast<std::uint16_t>(number));
        } else {
            // Integers share the port reader, so they get the same 0 to 65535 range check and its
            // message.
            rule.queryType.push_back(f.port("query_type", *v));
        }
    }
    rule.network = f.strings("network");
    for (const std::string &n : rule.network) {
        if (n != "tcp" && n != "udp")
            f.fail("network " + quoted(n) + " is neither \"tcp\" nor \"udp\"");
    }
    const std::vector<std::string> domain = f.domains("domain");
    const std::vector<std::string> suffix = f.domains("domain_suffix");
    // The default DomainSet is kept when neither key is given, so ruleJson sees it as empty and
    // writes neither key.
    if (!domain.empty() || !suffix.empty())
        rule.domains = DomainSet::build(domain, suffix);
    rule.domainKeyword = f.strings("domain_keyword");
    for (std::string &k : rule.domainKeyword)
        k = lowerAscii(k);
    rule.domainRegex = f.regexes("domain_regex");
    rule.sourceIpCidr = f.ipSet("source_ip_cidr");
    rule.ipCidr = f.ipSet("ip_cidr");
    rule.sourcePort = f.ports("source_port");
    rule.sourcePortRange = f.portRanges("source_port_range");
    rule.port = f.ports("port");
    rule.portRange = f.portRanges("port_range");
    rule.processName = f.strings("process_name");
    rule.processPath = f.strings("process_path");
    rule.processPathRegex = f.regexes("process_path_regex");
    rule.packageName = f.strings("package_name");
    rule.wifiSsid = f.strings("wifi_ssid");
    rule.wifiBssid = f.strings("wifi_bssid");
    // Stored as the NetworkType code, for example "cellular" as 1. Unknown names such as "vpn" are
    // errors.
    for (const std::string &t : f.strings("network_type")) {
        const auto it = networkTypes.find(t);
        if (it == networkTypes.end())
            f.fail("network_type " + quoted(t) + " is not one of wifi, cellular, ethernet, other");
        rule.networkType.push_back(static_cast<std::uint8_t>(it->second));
    }
    rule.networkIsExpensive = f.boolean("network_is_expensive");
    rule.networkIsConstrained = f.boolean("network_is_constrained");
    // An object keyed by network type, each value holding one address block or a list of them.
    // Keys are checked against the same four names as network_type.
    if (const json::value *v = f.get("network_interface_address")) {
        if (!v->is_object())
            f.fail(std::string("network_interface_address must be an object, not ") + kindName(v->kind()));
        for (const auto &member : v->get_object()) {
            const std::string_view type(member.key().data(), member.key().size());
            const auto it = networkTypes.find(type);
            if (it == networkTypes.end())
                f.fail("network_interface_address: " + quoted(type) + " is not one of wifi, cellular, ethernet, other");
            const std::string where = "network_interface_address." + std::string(type);
            // The member is copied into a one-key object so that the single-or-list rules and kind
            // checks of Fields apply to it. Errors then read, for example,
            // "network_interface_address.wifi: v must hold only strings".
            json::object holder;
            holder["v"] = member.value();
            const Fields inner(holder, where);
            std::vector<Cidr> prefixes;
            for (const std::string &text : inner.strings("v"))
                prefixes.push_back(inner.prefix("prefix", text));
            rule.networkInterfaceAddress.emplace_back(static_cast<std::uint8_t>(it->second), std::move(prefixes));
        }
    }
    for (const std::string &text : f.strings("default_interface_address"))
        rule.defaultInterfaceAddress.push_back(f.prefix("default_interface_address", text));
}

// The recursive worker behind parseRule. depth counts logical nesting from 0, so at most 33 levels
// are accepted before the depth error. unknownKeys may be null, and then unknown route keys are
// dropped silently.
RuleSpec parseRuleAt(const json::object &obj, const std::string &where, RuleContext context,
                     std::vector<std::string> *unknownKeys, int depth)
{
    if (depth > 32)
        throw RuleSetError(where + ": rules are nested too deeply");
    const Fields f(obj, where);
    RuleSpec rule;
    std::string type = "default";
    // A missing, null or empty type all mean a default rule. Any other value besides "logical" is
    // rejected further down.
    if (const json::value *t = f.get("type")) {
        if (!t->is_string())
            f.fail(std::string("type must be a string, not ") + kindName(t->kind()));
        type = std::string(t->get_string());
        if (type.empty())
            type = "default";
    }
    rule.invert = f.boolean("invert");
    if (type == "logical") {
        rule.logical = true;
        // The mode is case-sensitive: only "and" and "or" are accepted, and "AND" fails.
        const json::value *mode = f.get("mode");
        if (!mode || !mode->is_string())
            f.fail("a logical rule needs mode \"and\" or \"or\"");
        if (mode->get_string() == "and")
            rule.mode = LogicalMode::allOf;
        else if (mode->get_string() == "or")
            rule.mode = LogicalMode::anyOf;
        else
            f.fail("mode " + quoted(mode->get_string()) + " is neither \"and\" nor \"or\"");
        const json::value *rules = f.get("rules");
        if (!rules || !rules->is_array() || rules->get_array().empty())
            f.fail("a logical rule needs a list of rules");
        const json::array &list = rules->get_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string inner = where + ".rules[" + std::to_string(i) + "]";
            if (!list[i].is_object())
                throw RuleSetError(inner + " must be an object, not " + kindName(list[i].kind()));
            rule.rules.push_back(parseRuleAt(list[i].get_object(), inner, context, unknownKeys, depth + 1));
        }
        // Key checking comes after the sub-rules, so an error inside a sub-rule is reported before
        // an unknown key of its parent. Route-only condition keys are not in the accepted set
        // here, so in the route context a logical rule hands them to unknownKeys like any other
        // unknown key.
        for (const auto &member : obj) {
            const std::string_view key(member.key().data(), member.key().size());
            if (key == "type" || key == "mode" || key == "rules" || key == "invert")
                continue;
            if (context == RuleContext::route && isRouteActionKey(key))
                continue;
            if (context == RuleContext::route) {
                if (unknownKeys)
                    unknownKeys->emplace_back(key);
                continue;
            }
            f.fail("unknown key " + quoted(key) + " in a logical rule");
        }
        return rule;
    }
    if (type != "default")
        f.fail("unknown rule type " + quoted(type));

    // Every key is classified before any value is read. In the rule-set context the first unknown
    // key therefore fails before any bad value does. Keys of the headless set, including "type"
    // and "invert", are read later.
    for (const auto &member : obj) {
        const std::string_view key(member.key().data(), member.key().size());
        if (headlessKeys.contains(key))
            continue;
        // Route-only, action and unevaluated keys are all errors in a rule set, because only
        // headless keys are skipped above.
        if (context == RuleContext::ruleSet)
            f.fail("unknown key " + quoted(key));
        if (routeOnlyKeys.contains(key) || isRouteActionKey(key))
            continue;
        if (unevaluatedRouteKeys.contains(key)) {
            // A null value counts as absent here too, so the key is not recorded as a condition
            // that never holds.
            if (!member.value().is_null())
                rule.unevaluated.emplace_back(key);
            continue;
        }
        if (unknownKeys)
            unknownKeys->emplace_back(key);
    }
    // Runs in both contexts and reads only the headless items.
    readDefaultItems(f, rule);
    if (context == RuleContext::route) {
        rule.inbound = f.strings("inbound");
        if (const json::value *mode = f.get("clash_mode")) {
            if (!mode->is_string())
                f.fail(std::string("clash_mode must be a string, not ") + kindName(mode->kind()));
            rule.clashMode = std::string(mode->get_string());
        }
        rule.ruleSet = f.strings("rule_set");
        // Both spellings are read, and either being true sets the flag. A non-boolean under either
        // key still fails.
        rule.ruleSetIpCidrMatchSource = f.boolean("rule_set_ip_cidr_match_source")
            || f.boolean("rule_set_ipcidr_match_source");
        rule.ipIsPrivate = f.boolean("ip_is_private");
        rule.sourceIpIsPrivate = f.boolean("source_ip_is_private");
    }
    return rule;
}

json::array stringArray(const std::vector<std::string> &values)
{
    json::array out;
    for (const std::string &v : values)
        out.emplace_back(v);
    return out;
}

std::string cidrText(const Cidr &c)
{
    return c.network.to_string() + "/" + std::to_string(c.prefix);
}

json::array cidrArray(const std::vector<Cidr> &blocks)
{
    json::array out;
    for (const Cidr &c : blocks)
        out.emplace_back(cidrText(c));
    return out;
}

std::string portRangeText(const PortRange &r)
{
    return std::to_string(r.from) + ":" + std::to_string(r.to);
}

// The inverse of parseRuleAt for the fields it fills. Only non-empty lists and true flags are
// written, and lists are always arrays, even with one entry. Route-only fields, unevaluated and
// adguardDomains are never written.
json::object ruleJson(const RuleSpec &rule)
{
    json::object out;
    // A logical rule writes only its type, mode, sub-rules and invert. Any item fields it might
    // hold are ignored.
    if (rule.logical) {
        out["type"] = "logical";
        out["mode"] = rule.mode == LogicalMode::allOf ? "and" : "or";
        json::array rules;
        for (const RuleSpec &r : rule.rules)
            rules.emplace_back(ruleJson(r));
        out["rules"] = std::move(rules);
        if (rule.invert)
            out["invert"] = true;
        return out;
    }
    auto strings = [&out](const char *key, const std::vector<std::string> &values) {
        if (!values.empty())
            out[key] = stringArray(values);
    };
    auto ports = [&out](const char *key, const std::vector<std::uint16_t> &values) {
        if (values.empty())
            return;
        json::array a;
        for (const auto p : values)
            a.emplace_back(p);
        out[key] = std::move(a);
    };
    auto ranges = [&out](const char *key, const std::vector<PortRange> &values) {
        if (values.empty())
            return;
        json::array a;
        for (const auto &r : values)
            a.emplace_back(portRangeText(r));
        out[key] = std::move(a);
    };
    if (!rule.queryType.empty()) {
        json::array a;
        for (const auto t : rule.queryType)
            a.emplace_back(t);
        out["query_type"] = std::move(a);
    }
    strings("network", rule.network);
    // Domains come from the set's own entries and are split back into the domain and domain_suffix
    // keys.
    if (!rule.domains.empty()) {
        const DomainSet::Entries entries = rule.domains.entries();
        strings("domain", entries.domains);
        strings("domain_suffix", entries.suffixes);
    }
    strings("domain_keyword", rule.domainKeyword);
    strings("domain_regex", rule.domainRegex);
    if (!rule.sourceIpCidr.empty())
        out["source_ip_cidr"] = cidrArray(rule.sourceIpCidr.blocks());
    if (!rule.ipCidr.empty())
        out["ip_cidr"] = cidrArray(rule.ipCidr.blocks());
    ports("source_port", rule.sourcePort);
    ranges("source_port_range", rule.sourcePortRange);
    ports("port", rule.port);
    ranges("port_range", rule.portRange);
    strings("process_name", rule.processName);
    strings("process_path", rule.processPath);
    strings("process_path_regex", rule.processPathRegex);
    strings("package_name", rule.packageName);
    strings("wifi_ssid", rule.wifiSsid);
    strings("wifi_bssid", rule.wifiBssid);
    if (!rule.networkType.empty()) {
        json::array a;
        for (const auto t : rule.networkType) {
            // Codes 0 to 3 are written as names, for example 2 as "ethernet"; any other code is
            // written as its number.
            if (const char *name = networkTypeName(t))
                a.emplace_back(name);
            else
                a.emplace_back(t);
        }
        out["network_type"] = std::move(a);
    }
    if (rule.networkIsExpensive)
        out["network_is_expensive"] = true;
    if (rule.networkIsConstrained)
        out["network_is_constrained"] = true;
    if (!rule.networkInterfaceAddress.empty()) {
        json::object byType;
        for (const auto &[type, prefixes] : rule.networkInterfaceAddress) {
            const char *name = networkTypeName(type);
            // Unknown codes become their decimal text as the object key, since JSON keys must be
            // strings.
            byType[name ? name : std::to_string(type)] = cidrArray(prefixes);
        }
        out["network_interface_address"] = std::move(byType);
    }
    if (!rule.defaultInterfaceAddress.empty())
        out["default_interface_address"] = cidrArray(rule.defaultInterfaceAddress);
    if (rule.invert)
        out["invert"] = true;
    return out;
}

} // namespace

// The text needs exactly one colon, and an empty side takes its bound. For example, ":2000" gives
// {0, 2000}, "1000:" gives {1000, 65535}, and "1:2:3" gives nullopt. ruleJson writes both bounds
// back, so ":2000" comes out as "0:2000".
std::optional<PortRange> parsePortRange(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    auto number = [](std::string_view s, std::uint16_t fallback) -> std::optional<std::uint16_t> {
        if (s.empty())
            return fallback;
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || end != s.data() + s.size() || v > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(v);
    };
    const auto from = number(text.substr(0, colon), 0);
    const auto to = number(text.substr(colon + 1), 65535);
    // A lone ":" would otherwise pass as the full range 0 to 65535, so it is rejected explicitly.
    if (!from || !to || (colon == 0 && colon + 1 == text.size()))
        return std::nullopt;
    return PortRange{*from, *to};
}

// A lookup in actionKeys.
bool isRouteActionKey(std::string_view key)
{
    return actionKeys.contains(key);
}

// The public entry point, which starts the nesting depth at 0.
RuleSpec parseRule(const json::object &rule, const std::string &where, RuleContext context,
                   std::vector<std::string> *unknownKeys)
{
    return parseRuleAt(rule, where, context, unknownKeys, 0);
}

// Any exception from the JSON parser is rethrown as RuleSetError with an "invalid JSON: " prefix.
// Errors from the rule checks come from the overload below, outside this try.
RuleSetContent parseRuleSetSource(std::string_view text)
{
    json::value document;
    try {
        std::string_view body = text;
        // A fixed three-byte leading marker is removed, if present, before parsing.
        if (body.starts_with("\xEF\xBB\xBF"))
            body.remove_prefix(3);
        document = parseJsonStrict(body, 64);
    } catch (const std::exception &e) {
        throw RuleSetError(std::string("invalid JSON: ") + e.what());
    }
    return parseRuleSetSource(document);
}

// Checks the top-level object first, then its version, then its keys, then each rule in the
// rule-set context. unknownKeys is not passed, so any key outside the format fails.
RuleSetContent parseRuleSetSource(const json::value &document)
{
    if (!document.is_object())
        throw RuleSetError(std::string("a rule set must be a JSON object, not ") + kindName(document.kind()));
    const json::object &root = document.get_object();
    RuleSetContent content;
    const json::value *version = root.if_contains("version");
    // An absent, null or zero version is reported as missing. Any other non-integer, or a value
    // outside 1 to maxRuleSetVersion, is reported as unknown. For example, 5, "1" and 1.0 all give
    // "unknown rule-set version".
    if (!version || version->is_null() || (version->is_int64() && version->get_int64() == 0))
        throw RuleSetError("missing rule-set version");
    if (!version->is_int64() || version->get_int64() < 1 || version->get_int64() > maxRuleSetVersion)
        throw RuleSetError("unknown rule-set version " + json::serialize(*version));
    content.version = static_cast<std::uint8_t>(version->get_int64());
    // Runs after the version check, so a bad version is reported before an unknown key.
    for (const auto &member : root) {
        if (member.key() != "version" && member.key() != "rules")
            throw RuleSetError("unknown key " + quoted(std::string_view(member.key().data(), member.key().size())));
    }
    // An absent or null rules key leaves the content with no rules, which is not an error.
    if (const json::value *rules = root.if_contains("rules"); rules && !rules->is_null()) {
        if (!rules->is_array())
            throw RuleSetError(std::string("rules must be an array, not ") + kindName(rules->kind()));
        const json::array &list = rules->get_array();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = "rules[" + std::to_string(i) + "]";
            if (!list[i].is_object())
                throw RuleSetError(where + " must be an object, not " + kindName(list[i].kind()));
            // The error location is the rule's index, for example "rules[3]", and nested rules
            // extend it as "rules[3].rules[0]".
            content.rules.push_back(parseRule(list[i].get_object(), where, RuleContext::ruleSet));
        }
    }
    return content;
}

// Rules are written through ruleJson, so the output carries only headless items along with the
// stored version.
json::object ruleSetSourceJson(const RuleSetContent &content)
{
    json::array rules;
    for (const RuleSpec &r : content.rules)
        rules.emplace_back(ruleJson(r));
    return json::object{{"version", content.version}, {"rules", std::move(rules)}};
}

} // namespace norvane::coreservice::rules
