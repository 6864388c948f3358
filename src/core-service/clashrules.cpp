/*
 * Turns Clash rule text into sing-box rule objects. splitClashRule cuts a line into kind, value,
 * target and params. convertClashCondition maps one line to a sing-box condition, going through
 * convertLogical for AND, OR and NOT; logicalParts cuts out their parts, which are then split
 * again without a target. For rule providers, clashPayloadEntries reads the entries of a YAML or
 * text file, and convertClashPayload converts them by behavior, merging plain address conditions
 * into one leading rule. A condition that cannot be carried comes back with leftOutKind set
 * instead of a rule, while a malformed value throws ConfigError.
 */
#include "core-service/clashrules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>

#include <yaml-cpp/yaml.h>

#include "core-service/destination.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

namespace {

// Logical rules nest; deeper than this is not a rule anyone writes, and the parser recurses.
constexpr int maxLogicalDepth = 16;

// Strips spaces, tabs, CR and LF from both ends. An empty or all-blank input gives an empty
// string, so callers can test empty() for a blank field.
std::string trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Goes through unsigned char because std::toupper on a negative char is undefined. Kinds are
// compared in upper case, so "domain-suffix" and "DOMAIN-SUFFIX" match.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// Works the same way as upper, in lower case; used so that domains, codes, networks and params
// compare in one case.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string quoted(std::string_view s)
{
    return "\"" + std::string(s) + "\"";
}

// These are the kinds whose value may itself hold commas, so splitClashRule must not cut it at
// each comma. The size test needs at least one character before "-REGEX", so a bare "-REGEX" kind
// does not qualify.
bool keepsCommas(const std::string &kind)
{
    return kind == "AND" || kind == "OR" || kind == "NOT" || kind == "SUB-RULE"
        || (kind.size() > 6 && kind.ends_with("-REGEX"));
}

// Params are matched without case, so "No-Resolve" counts as "no-resolve"; the name passed in must
// already be lower case.
bool hasParam(const ClashRuleLine &line, std::string_view name)
{
    return std::any_of(line.params.begin(), line.params.end(), [&](const std::string &p) { return lower(p) == name; });
}

// Wraps one string as a single-element array, the shape every list-valued condition here takes and
// the shape appendTo extends.
json::array one(std::string value)
{
    return json::array{json::value(std::move(value))};
}

// Puts a backslash before each regex metacharacter so a literal domain piece matches only itself:
// "a.b" becomes "a\.b".
std::string regexEscape(std::string_view s)
{
    std::string out;
    for (char c : s) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// "443", "1000-2000", "80/443/8000-9000" into sing-box port and port_range conditions.
void addPorts(json::object &rule, const std::string &value, const char *portKey, const char *rangeKey)
{
    json::array ports;
    json::array ranges;
    // Parses one port. The trimmed text must be all digits with a value up to 65535, so "", "80x"
    // and "70000" all throw; from_chars into unsigned also rejects a sign.
    auto number = [&](std::string_view s) -> std::uint16_t {
        const std::string t = trimmed(s);
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > 65535)
            throw ConfigError(quoted(value) + " is not a port or a range of ports");
        return static_cast<std::uint16_t>(v);
    };
    // Walks the slash-separated parts: "80/443/8000-9000" gives port [80, 443] and port_range
    // ["8000:9000"]. An empty part, as in "80//443" or after a trailing slash, reaches number("")
    // and throws.
    std::size_t start = 0;
    for (;;) {
        const auto slash = value.find('/', start);
        const std::string_view part = std::string_view(value).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        // A dash makes the part a range. "-5" splits into "" and "5" and throws, and a reversed
        // range such as "2000-1000" throws below. Ranges are written "from:to".
        if (const auto dash = part.find('-'); dash != std::string_view::npos) {
            const std::uint16_t from = number(part.substr(0, dash));
            const std::uint16_t to = number(part.substr(dash + 1));
            if (from > to)
                throw ConfigError(quoted(value) + " is not a port or a range of ports");
            ranges.push_back(json::value(std::to_string(from) + ":" + std::to_string(to)));
        } else {
            ports.push_back(std::int64_t(number(part)));
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // Only non-empty lists are set, so a value made only of ranges adds no port key.
    if (!ports.empty())
        rule[portKey] = std::move(ports);
    if (!ranges.empty())
        rule[rangeKey] = std::move(ranges);
}

// "((DOMAIN,a.com),(NETWORK,UDP))" into its parts "DOMAIN,a.com" and "NETWORK,UDP".
std::vector<std::string> logicalParts(const std::string &value)
{
    const std::string v = trimmed(value);
    auto malformed = [&]() {
        return ConfigError(quoted(v)
                           + " is not a list of conditions in parentheses such as ((DOMAIN,a.com),(NETWORK,UDP))");
    };
    // The value must have an outer pair of parentheses; inner is the text between them.
    if (v.size() < 2 || v.front() != '(' || v.back() != ')')
        throw malformed();
    const std::string_view inner = std::string_view(v).substr(1, v.size() - 2);
    std::vector<std::string> parts;
    int depth = 0;
    std::size_t start = 0;
    // Scans with a depth counter. A part starts just after a "(" that raises depth from 0 and ends
    // at the ")" that brings it back to 0, so a nested part such as "(AND,((A,b),(C,d)))" stays
    // whole. For "(DOMAIN,a.com),(NETWORK,UDP)", depth becomes 1 at index 0 and returns to 0 at
    // the first ")", pushing "DOMAIN,a.com"; the second part goes the same way.
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '(') {
            if (depth++ == 0)
                start = i + 1;
        } else if (c == ')') {
            if (--depth < 0)
                throw malformed();
            if (depth == 0)
                parts.push_back(trimmed(inner.substr(start, i - start)));
        } else if (depth == 0 && c != ',' && c != ' ' && c != '\t') {
            throw malformed();
        }
    }
    // Unbalanced parentheses and an empty list such as "()" are rejected.
    if (depth != 0 || parts.empty())
        throw malformed();
    return parts;
}

// Declared ahead because convertLogical and convertCondition call each other.
ClashCondition convertCondition(const ClashRuleLine &line, const ClashRuleContext &context, int depth);

ClashCondition convertLogical(const ClashRuleLine &line, const ClashRuleContext &context, int depth)
{
    // depth is 0 at the top condition and grows by one per nesting level, so a logical rule
    // reached at depth 17 throws.
    if (depth > maxLogicalDepth)
        throw ConfigError("logical rules nested deeper than " + std::to_string(maxLogicalDepth));
    ClashCondition out;
    json::array rules;
    for (const std::string &part : logicalParts(line.value)) {
        // Each part is split without a target, so its last comma stays in the value or params
        // instead of being read as a target. The first part that is left out ends the loop and
        // leaves the whole logical condition out under that part's kind, because dropping one part
        // would change what the rest matches.
        ClashCondition sub = convertCondition(splitClashRule(part, false), context, depth + 1);
        if (!sub.rule) {
            out.leftOutKind = sub.leftOutKind;
            return out;
        }
        // The logical condition needs addresses when any of its parts does.
        out.needsAddresses = out.needsAddresses || sub.needsAddresses;
        rules.push_back(std::move(*sub.rule));
    }
    // NOT does not become a logical rule; it sets invert on its single condition. The flag is
    // toggled rather than set to true, so NOT of a NOT, whose inner rule already has invert true,
    // ends with invert false.
    if (line.kind == "NOT") {
        if (rules.size() != 1)
            throw ConfigError("NOT takes exactly one condition");
        json::object rule = std::move(rules.front().as_object());
        const json::value *invert = rule.if_contains("invert");
        rule["invert"] = !(invert && invert->is_bool() && invert->get_bool());
        out.rule = std::move(rule);
        return out;
    }
    out.rule = json::object{
        {"type", "logical"}, {"mode", line.kind == "AND" ? "and" : "or"}, {"rules", std::move(rules)}};
    return out;
}

// Maps one condition kind to its sing-box default-rule key. Kinds that name rule sets are left out
// when the context has no geoTag, and any kind not named here is left out rather than guessed.
ClashCondition convertCondition(const ClashRuleLine &line, const ClashRuleContext &context, int depth)
{
    ClashCondition out;
    const std::string &kind = line.kind;
    const std::string &v = line.value;
    // no-resolve clears needsAddresses on the address kinds below, so the line does not ask for
    // the destination's addresses.
    const bool noResolve = hasParam(line, "no-resolve");
    json::object rule;
    // Returns out with only leftOutKind set. out.rule stays empty, which is how callers tell that
    // a condition was left out.
    auto leftOut = [&]() {
        out.leftOutKind = kind;
        return out;
    };
    // Logical kinds are checked before the empty-value test, so a bare "AND" reaches logicalParts
    // and gets its more specific error.
    if (kind == "AND" || kind == "OR" || kind == "NOT")
        return convertLogical(line, context, depth);
    // Any other kind with an empty value throws, including MATCH and a line with no comma.
    if (v.empty())
        throw ConfigError(kind + " needs a value");
    if (kind == "DOMAIN") {
        rule["domain"] = one(lower(v));
    } else if (kind == "DOMAIN-SUFFIX") {
        rule["domain_suffix"] = one(lower(v));
    } else if (kind == "DOMAIN-KEYWORD") {
        rule["domain_keyword"] = one(lower(v));
    } else if (kind == "DOMAIN-REGEX") {
        rule["domain_regex"] = one(v);
    } else if (kind == "DOMAIN-WILDCARD") {
        // "*" stands for any run of characters and "?" for one, over the whole name.
        std::string regex = "^";
        // Builds an anchored regex from the lowercased pattern: "*.a?c.com" becomes
        // "^.*\.a.c\.com$". Each other character goes through regexEscape on its own.
        for (char c : lower(v)) {
            if (c == '*')
                regex += ".*";
            else if (c == '?')
                regex += '.';
            else
                regex += regexEscape(std::string_view(&c, 1));
        }
        rule["domain_regex"] = one(regex + "$");
    } else if (kind == "GEOSITE") {
        // GEOSITE names a rule set, which only route rules may use.
        if (!context.inRoute())
            return leftOut();
        rule["rule_set"] = one(context.geoTag("geosite", lower(v)));
    } else if (kind == "GEOIP" || kind == "SRC-GEOIP") {
        const bool source = kind == "SRC-GEOIP";
        const std::string code = lower(v);
        if (!context.inRoute())
            return leftOut();
        // The codes lan and private become the private-address test instead of a rule set.
        if (code == "lan" || code == "private") {
            rule[source ? "source_ip_is_private" : "ip_is_private"] = true;
        } else {
            rule["rule_set"] = one(context.geoTag("geoip", code));
            // For SRC-GEOIP the rule set is matched against the source address.
            if (source)
                rule["rule_set_ip_cidr_match_source"] = true;
        }
        // Only a destination-address test without no-resolve needs addresses; a source test never
        // does.
        out.needsAddresses = !source && !noResolve;
    } else if (kind == "IP-CIDR" || kind == "IP-CIDR6" || kind == "SRC-IP-CIDR") {
        if (v.find('/') == std::string::npos || !Cidr::parse(v))
            throw ConfigError(quoted(v) + " is not an address block such as 192.168.0.0/16");
        // The src param turns an IP-CIDR into a source test, the same as SRC-IP-CIDR.
        const bool source = kind == "SRC-IP-CIDR" || hasParam(line, "src");
        rule[source ? "source_ip_cidr" : "ip_cidr"] = one(v);
        out.needsAddresses = !source && !noResolve;
    } else if (kind == "DST-PORT") {
        addPorts(rule, v, "port", "port_range");
    } else if (kind == "SRC-PORT") {
        addPorts(rule, v, "source_port", "source_port_range");
    } else if (kind == "NETWORK") {
        const std::string network = lower(v);
        if (network != "tcp" && network != "udp")
            throw ConfigError(quoted(v) + " is not a network (TCP or UDP)");
        rule["network"] = one(network);
    } else if (kind == "PROCESS-NAME") {
        rule["process_name"] = one(v);
    } else if (kind == "PROCESS-PATH") {
        rule["process_path"] = one(v);
    } else if (kind == "PROCESS-PATH-REGEX") {
        rule["process_path_regex"] = one(v);
    } else if (kind == "UID") {
        // Parsed as a 64-bit integer so the range check 0 to 4294967295 catches negative and
        // oversized ids; trailing text such as "100x" also throws.
        std::int64_t uid = -1;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), uid);
        if (ec != std::errc() || end != v.data() + v.size() || uid < 0 || uid > 0xFFFFFFFFLL)
            throw ConfigError(quoted(v) + " is not a user id");
        rule["user_id"] = json::array{uid};
    } else if (kind == "RULE-SET") {
        // The line is left out outside route rules, when no provider lookup is set, or when
        // providerTag returns nullopt because the provider itself was left out.
        if (!context.inRoute() || !context.providerTag)
            return leftOut();
        const std::optional<std::string> tag = context.providerTag(v);
        if (!tag)
            return leftOut();
        rule["rule_set"] = one(*tag);
        const bool source = hasParam(line, "src");
        if (source)
            rule["rule_set_ip_cidr_match_source"] = true;
        // Needs addresses only when the line has neither src nor no-resolve and
        // providerMatchesAddresses says the provider's sets hold addresses. Without that function
        // this is false.
        out.needsAddresses = !source && !noResolve && context.providerMatchesAddresses
            && context.providerMatchesAddresses(v);
    } else {
        return leftOut(); // SCRIPT, SUB-RULE, IN-PORT, IP-ASN, DSCP, ...: nothing in the format says the same
    }
    out.rule = std::move(rule);
    return out;
}

// Keys of the address group of a default rule: several of them in one rule still mean "any of".
bool isAddressOnlyRule(const json::object &rule)
{
    static const std::set<std::string, std::less<>> addressKeys = {"domain", "domain_suffix", "domain_keyword",
                                                                   "domain_regex", "ip_cidr"};
    // Only a rule with exactly one key from this set is merged. A rule that also carries invert,
    // or a second condition such as a port, would change meaning once its values joined the shared
    // group; source_ip_cidr stays out of the group.
    return rule.size() == 1 && addressKeys.contains(std::string_view(rule.begin()->key()));
}

// Appends each key's array values to the same key in merged, creating the array on first use:
// {domain:[a]} then {domain:[b]} gives {domain:[a,b]}. Every value in rule must be an array, since
// as_array throws otherwise.
void appendTo(json::object &merged, const json::object &rule)
{
    for (const auto &kv : rule) {
        json::value &slot = merged[kv.key()];
        if (!slot.is_array())
            slot = json::array{};
        for (const json::value &v : kv.value().as_array())
            slot.as_array().push_back(v);
    }
}

} // namespace

// Cuts at the first comma for the kind, then splits the rest according to that kind. With a
// target, "DOMAIN-SUFFIX,example.com,Proxy,no-resolve" gives value example.com, target Proxy and
// params [no-resolve]; without one, "Proxy" would be a param. A line with no comma gives only a
// kind.
ClashRuleLine splitClashRule(std::string_view text, bool withTarget)
{
    ClashRuleLine line;
    const std::string whole = trimmed(text);
    const auto firstComma = whole.find(',');
    line.kind = upper(trimmed(std::string_view(whole).substr(0, firstComma)));
    if (firstComma == std::string::npos)
        return line;
    const std::string_view rest = std::string_view(whole).substr(firstComma + 1);
    // MATCH and FINAL take no value. With a target, the first field after the kind is the target
    // and anything after it is ignored.
    if (line.kind == "MATCH" || line.kind == "FINAL") {
        if (withTarget)
            line.target = trimmed(rest.substr(0, rest.find(',')));
        return line;
    }
    // For comma-keeping kinds without a target, the whole rest is the value. With a target, the
    // last comma separates it, so "AND,((DOMAIN,a.com),(NETWORK,UDP)),Proxy" gives the
    // parenthesised value and target Proxy. Such lines carry no params.
    if (keepsCommas(line.kind)) {
        if (!withTarget) {
            line.value = trimmed(rest);
            return line;
        }
        const auto lastComma = rest.rfind(',');
        if (lastComma == std::string_view::npos) {
            line.value = trimmed(rest);
            return line;
        }
        line.value = trimmed(rest.substr(0, lastComma));
        line.target = trimmed(rest.substr(lastComma + 1));
        return line;
    }
    // Other kinds split at every comma. fields always holds at least one entry, possibly empty, so
    // fields[0] exists.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto comma = rest.find(',', start);
        fields.push_back(
            trimmed(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    line.value = fields[0];
    std::size_t next = 1;
    // The field after the value is the target only when a target is expected; the remaining fields
    // become params.
    if (withTarget && fields.size() > 1)
        line.target = fields[next++];
    for (; next < fields.size(); ++next)
        line.params.push_back(fields[next]);
    return line;
}

ClashCondition convertClashCondition(const ClashRuleLine &line, const ClashRuleContext &context)
{
    return convertCondition(line, context, 0);
}

std::optional<DomainPattern> clashWildcardDomain(std::string_view entry)
{
    // Lowercases and trims the entry, then rejects blanks, a trailing dot and any space, tab,
    // slash or comma before choosing the form.
    const std::string d = lower(trimmed(entry));
    if (d.empty() || d.back() == '.' || d.find_first_of(" \t/,") != std::string::npos)
        return std::nullopt;
    // The "+." form strips its prefix: "+.a.com" becomes domain_suffix "a.com". The rest must not
    // start with a dot, hold an empty label, or hold another "+" or "*".
    if (d.starts_with("+.")) {
        const std::string rest = d.substr(2);
        if (rest.empty() || rest.front() == '.' || rest.find("..") != std::string::npos
            || rest.find_first_of("+*") != std::string::npos)
            return std::nullopt;
        return DomainPattern{"domain_suffix", rest};
    }
    // The leading-dot form keeps its dot in the value: ".a.com" becomes domain_suffix ".a.com",
    // unlike the "+." form.
    if (d.front() == '.') {
        if (d.size() < 2 || d[1] == '.' || d.find("..") != std::string::npos
            || d.find_first_of("+*") != std::string::npos)
            return std::nullopt;
        return DomainPattern{"domain_suffix", d};
    }
    // A name with no "*" left after these checks is an exact domain.
    if (d.find("..") != std::string::npos || d.find('+') != std::string::npos)
        return std::nullopt;
    if (d.find('*') == std::string::npos)
        return DomainPattern{"domain", d};
    // "*" stands for exactly one label, wherever it sits.
    std::string regex = "^";
    std::size_t start = 0;
    // Each label is checked whole. "*" becomes "[^.]+", and any other label containing "*", such
    // as "a*", returns nullopt. "*.a.com" gives "^[^.]+\.a\.com$".
    for (;;) {
        const auto dot = d.find('.', start);
        const std::string label = d.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label == "*")
            regex += "[^.]+";
        else if (label.find('*') != std::string::npos)
            return std::nullopt;
        else
            regex += regexEscape(label);
        if (dot == std::string::npos)
            break;
        regex += "\\.";
        start = dot + 1;
    }
    return DomainPattern{"domain_regex", regex + "$"};
}

std::vector<std::string> clashPayloadEntries(std::string_view text, std::string_view format, std::size_t maxEntries)
{
    std::vector<std::string> entries;
    // add throws once maxEntries entries are held, so at most maxEntries are kept and a maxEntries
    // of 0 rejects any entry.
    auto add = [&](std::string entry) {
        if (entries.size() >= maxEntries)
            throw ConfigError("more than " + std::to_string(maxEntries) + " entries");
        entries.push_back(std::move(entry));
    };
    if (format == "text") {
        // Splits on LF; trimming also drops the CR of CRLF endings. Blank lines and lines starting
        // with "#" or "//" are skipped. The loop ends after the last line, which may lack a
        // newline.
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto nl = text.find('\n', start);
            const std::string line = trimmed(
                text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
            if (!line.empty() && !line.starts_with('#') && !line.starts_with("//"))
                add(line);
            if (nl == std::string_view::npos)
                break;
            start = nl + 1;
        }
        return entries;
    }
    if (format != "yaml")
        throw ConfigError("the format " + quoted(format) + " cannot be read (yaml or text)");
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception &e) {
        // The YAML mark's line is zero-based, hence the +1 in the message.
        throw ConfigError("not a YAML rule list (line " + std::to_string(e.mark.line + 1) + ")");
    }
    if (!root.IsMap())
        throw ConfigError("not a YAML rule list: it has no \"payload\"");
    YAML::Node list;
    // Takes the "payload" or "rules" key; if both are present, the one that comes later in the map
    // wins.
    for (const auto &kv : root) {
        if (kv.first.IsScalar() && (kv.first.Scalar() == "payload" || kv.first.Scalar() == "rules"))
            list = kv.second;
    }
    // A missing or null list is an empty payload, not an error.
    if (!list.IsDefined() || list.IsNull())
        return entries;
    if (!list.IsSequence())
        throw ConfigError("\"payload\" must be a list");
    // Only scalar items are taken; maps and nested lists are skipped without being counted.
    for (const YAML::Node &e : list) {
        if (e.IsScalar())
            add(e.Scalar());
    }
    return entries;
}

// Converts the entries by behavior into one merged address group plus other rules, counting each
// entry that fails. The classical entries "DOMAIN,a.com", "NETWORK,UDP" and "DOMAIN-SUFFIX,b.com"
// give rules [{domain:[a.com], domain_suffix:[b.com]}, {network:[udp]}].
ClashPayload convertClashPayload(const std::vector<std::string> &entries, std::string_view behavior)
{
    ClashPayload out;
    json::object addresses;
    if (behavior == "domain") {
        for (const std::string &e : entries) {
            if (const auto pattern = clashWildcardDomain(e))
                appendTo(addresses, json::object{{pattern->key, one(pattern->value)}});
            else
                ++out.leftOut["invalid domain"];
        }
    } else if (behavior == "ipcidr") {
        for (const std::string &e : entries) {
            const std::string block = trimmed(e);
            if (block.find('/') != std::string::npos && Cidr::parse(block))
                appendTo(addresses, json::object{{"ip_cidr", one(block)}});
            else
                ++out.leftOut["invalid address block"];
        }
        // An ipcidr payload matches addresses only if at least one block was valid; the domain
        // branch leaves this false.
        out.matchesAddresses = !addresses.empty();
    } else if (behavior == "classical") {
        // A default context has no geoTag, so GEOIP, GEOSITE and RULE-SET lines are counted as
        // left out here.
        const ClashRuleContext inRuleSet;
        for (const std::string &e : entries) {
            const ClashRuleLine line = splitClashRule(e, false);
            ClashCondition c;
            try {
                // A malformed line is counted as "invalid line", and the rest of the payload is
                // still converted.
                c = convertClashCondition(line, inRuleSet);
            } catch (const ConfigError &) {
                ++out.leftOut["invalid line"];
                continue;
            }
            if (!c.rule) {
                ++out.leftOut[c.leftOutKind];
                continue;
            }
            out.matchesAddresses = out.matchesAddresses || c.needsAddresses;
            // Plain address conditions join the shared group; every other rule keeps its own entry
            // in order.
            if (isAddressOnlyRule(*c.rule))
                appendTo(addresses, *c.rule);
            else
                out.rules.push_back(std::move(*c.rule));
        }
    } else {
        throw ConfigError("behavior " + quoted(behavior) + " is not one of domain, ipcidr, classical");
    }
    // The merged group goes first, once, and only when something was merged.
    if (!addresses.empty())
        out.rules.insert(out.rules.begin(), json::value(std::move(addresses)));
    return out;
}

} // namespace norvane::coreservice
