/*
 * Turns configuration text, or an already parsed JSON document, into a checked CoreConfig, and
 * throws ConfigError naming a path such as outbound "x" or route.rules[2] at the first problem
 * found. parseCoreConfig and parseCoreConfigDocument both place the document in the
 * configuration's arena and pass it to readDocument. readDocument reads log, inbounds, outbounds,
 * dns, route and experimental in that order, so each later section can check its references
 * against what has already been read. Outbounds are indexed and their member and detour graph is
 * checked before any rule names one. A single TimeBound, made from the caller's deadline, is
 * stepped through the outbound loop, the graph walk and the rule loop, so all three share one time
 * budget.
 */
#include "core-service/coreconfig.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

#include "core-service/configreader.h"
#include "core-service/jsonrpc.h"
#include "core-service/proxyprotocol.h"
#include "core-service/rules/sourceformat.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

namespace {

// "127.0.0.1:9090", "[::1]:9090", "localhost:9090", or ":9090" for every address. A controller that
// other machines can reach must have a secret: it can read every connection and switch every group.
ClashApiSpec readController(const std::string &text, std::string secret)
{
    // Every error this function throws starts with this key, so the message points at what the
    // user wrote.
    const std::string where = "experimental.clash_api.external_controller";
    // The last colon splits host from port, so the colons of an IPv6 address stay with the host:
    // "[::1]:9090" gives host "[::1]" and port "9090".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw ConfigError(where + ": \"" + text + "\" is not host:port");
    std::string host = text.substr(0, colon);
    // Brackets are removed only when they enclose the whole host, which leaves "::1" for
    // make_address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // An empty host, as in ":9090", means every IPv4 address; that address is not loopback, so it
    // needs a secret below.
    if (host.empty())
        host = "0.0.0.0";
    // make_address does not resolve names, so this is the one name accepted, mapped to its address
    // here.
    if (host == "localhost")
        host = "127.0.0.1";
    boost::system::error_code ec;
    // The error is held rather than thrown, so a bad address and a bad port both reach the same
    // message.
    const auto address = boost::asio::ip::make_address(host, ec);
    const std::string portText = text.substr(colon + 1);
    unsigned long port = 0;
    // std::stoul throws when the text has no leading number. Trailing text, as in "90x" where used
    // is 2, is refused too. Both cases leave port at 0, which the check below refuses.
    try {
        std::size_t used = 0;
        port = std::stoul(portText, &used);
        if (used != portText.size())
            port = 0;
    } catch (const std::exception &) {
        port = 0;
    }
    if (ec || port == 0 || port > 65535)
        throw ConfigError(where + ": \"" + text + "\" is not an IP address and port");
    if (!address.is_loopback() && secret.empty())
        throw ConfigError(where + ": \"" + text
                          + "\" can be reached from other machines; set experimental.clash_api.secret, or listen on "
                            "127.0.0.1");
    // The address is stored as make_address prints it; after the range check the port fits in 16
    // bits.
    return ClashApiSpec{address.to_string(), std::uint16_t(port), std::move(secret)};
}

using Reader = ConfigReader;

// Every inbound type of the format. Unknown names are an error; known ones this build does not serve
// pass the check and fail at start.
const std::set<std::string, std::less<>> knownInboundTypes = {
    "mixed",  "socks", "http",     "tun",       "direct", "redirect",  "tproxy", "shadowsocks", "vmess",
    "trojan", "naive", "hysteria", "shadowtls", "tuic",   "hysteria2", "vless",  "anytls"};

// Wraps s in double quotes for messages; nothing inside is escaped.
std::string quoted(std::string_view s)
{
    return "\"" + std::string(s) + "\"";
}

std::string lower(std::string_view s)
{
    std::string out(s);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127; only ASCII letters
    // change.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Returns the object a list element holds, or throws naming where and the kind found, e.g.
// "inbounds[2] must be an object, not string".
const json::object &elementObject(const json::value &v, const std::string &where)
{
    if (!v.is_object())
        throw ConfigError(where + " must be an object, not " + kindName(v.kind()));
    return v.get_object();
}

std::string typeOf(const json::object &obj, const std::string &where)
{
    const json::value *type = obj.if_contains("type");
    // A null type counts as missing; any other non-string kind is named in the error.
    if (!type || type->is_null())
        throw ConfigError(where + ": missing \"type\"");
    if (!type->is_string())
        throw ConfigError(where + ": type must be a string, not " + std::string(kindName(type->kind())));
    return std::string(type->get_string());
}

// Names an entry in messages by its tag when it has a non-empty string one ("outbound \"proxy\""),
// and otherwise by its place in the list ("outbounds[3]").
std::string nameFor(const char *kind, const char *listKey, std::size_t index, const json::object &obj)
{
    const json::value *tag = obj.if_contains("tag");
    if (tag && tag->is_string() && !tag->get_string().empty())
        return std::string(kind) + " " + quoted(tag->get_string());
    return std::string(listKey) + "[" + std::to_string(index) + "]";
}

InboundSpec readInbound(const json::object &obj, const std::string &where)
{
    Reader r(obj, where);
    InboundSpec in;
    in.type = typeOf(obj, where);
    in.tag = r.string("tag").value_or("");
    // Unknown type names fail here, before any type-specific key is read.
    if (!knownInboundTypes.contains(in.type))
        r.fail("unknown inbound type " + quoted(in.type));
    // A tun inbound is read entirely by the tun options reader, and that reader's tag replaces the
    // one read above. None of the listen checks below apply to it.
    if (in.type == "tun") {
        in.tun = std::make_shared<const tun::TunOptions>(tun::readTunOptions(obj, where));
        in.tag = in.tun->tag;
        return in;
    }
    // The listen text must parse as an IP address; the parsed value is discarded and the text is
    // kept as written.
    if (const auto listen = r.string("listen")) {
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(*listen, ec);
        if (ec)
            r.fail("listen " + quoted(*listen) + " is not an IP address");
        in.listen = *listen;
    }
    // Only mixed, socks and http require the key here. A direct inbound is checked for a non-zero
    // port below, which also refuses an explicit 0.
    if (const auto port = r.port("listen_port"))
        in.listenPort = *port;
    else if (in.type == "mixed" || in.type == "socks" || in.type == "http")
        r.fail("listen_port is required");
    in.setSystemProxy = r.boolean("set_system_proxy").value_or(false);
    if (in.type == "direct") {
        if (in.listenPort == 0)
            r.fail("listen_port is required");
        in.network = r.string("network").value_or("");
        // An empty network is kept as it is; any other value must be "tcp" or "udp".
        if (!in.network.empty() && in.network != "tcp" && in.network != "udp")
            r.fail("network must be \"tcp\" or \"udp\", not " + quoted(in.network));
        // Absent overrides read as "" and 0, and the check below treats those as unset.
        in.overrideAddress = r.string("override_address").value_or("");
        in.overridePort = r.port("override_port").value_or(0);
        if (in.overrideAddress.empty() && in.overridePort == 0)
            r.fail("override_address or override_port is required: without either it would forward to itself");
    }
    return in;
}

// obj is moved into the record's options when it lives in the configuration's arena already (the
// document was read there), and copied there otherwise.
OutboundSpec readOutbound(json::object &obj, const std::string &where, const ConfigArena &arena)
{
    Reader r(obj, where);
    // The options start as an empty object in the arena's storage, so the move at the end can take
    // obj's table when obj lives there too.
    OutboundSpec out{
        .tag = {}, .type = typeOf(obj, where), .arena = arena, .options = json::object(json::storage_ptr(arena.get()))};
    const auto tag = r.string("tag");
    // A missing tag and an empty one are refused alike, because every later check names outbounds
    // by tag.
    if (!tag || tag->empty())
        r.fail("missing \"tag\"");
    out.tag = *tag;
    if (out.isGroup()) {
        const json::array *members = r.array("outbounds");
        // The list must exist and hold at least one entry. The member names are checked against
        // the other outbounds later, in checkOutboundGraph.
        if (!members || members->empty())
            r.fail("outbounds must list at least one member");
        out.members = r.stringList("outbounds");
        // A selector's default, when given, must name one of its own members; an empty default is
        // allowed.
        if (out.type == "selector") {
            out.defaultMember = r.string("default").value_or("");
            if (!out.defaultMember.empty()
                && std::find(out.members.begin(), out.members.end(), out.defaultMember) == out.members.end())
                r.fail("default " + quoted(out.defaultMember) + " is not one of its outbounds");
        } else {
            // Every group type other than selector reads url, interval and tolerance here; url may
            // stay empty.
            out.url = r.string("url").value_or("");
            if (const auto interval = r.string("interval")) {
                const auto d = parseDuration(*interval);
                if (!d)
                    r.fail("interval " + quoted(*interval) + " is not a duration");
                // The interval has a floor of ten seconds: "5s" becomes 10000 ms, while "1m" stays
                // 60000 ms.
                out.interval = std::max(*d, std::chrono::milliseconds(std::chrono::seconds(10)));
            }
            if (const auto tolerance = r.integer("tolerance")) {
                // Tolerance is kept as milliseconds and must lie between 0 and 65535.
                if (*tolerance < 0 || *tolerance > 65535)
                    r.fail("tolerance " + std::to_string(*tolerance) + " is out of range (0-65535)");
                out.toleranceMs = *tolerance;
            }
        }
    } else {
        // Every other type is built now, so that a bad key fails the check rather than a connection.
        out.leaf = makeOutbound(obj, out.tag, out.type);
    }
    // The same storage: the object's table moves over, nothing is copied.
    out.options = std::move(obj);
    return out;
}

// Maps the four strategy names to their values; the match is exact, so "IPv4_only" gives nothing.
std::optional<DnsStrategy> strategyNamed(std::string_view name)
{
    if (name == "prefer_ipv4")
        return DnsStrategy::preferIpv4;
    if (name == "prefer_ipv6")
        return DnsStrategy::preferIpv6;
    if (name == "ipv4_only")
        return DnsStrategy::ipv4Only;
    if (name == "ipv6_only")
        return DnsStrategy::ipv6Only;
    return std::nullopt;
}

std::optional<DnsStrategy> readStrategy(const Reader &r, std::string_view key)
{
    const auto text = r.string(key);
    // An absent key, an empty string and "as_is" all mean no strategy, so the caller keeps
    // whatever default applies.
    if (!text || text->empty() || *text == "as_is")
        return std::nullopt;
    const auto strategy = strategyNamed(*text);
    // Any other name is an error that lists the four accepted names.
    if (!strategy)
        r.fail(std::string(key) + " " + quoted(*text)
               + " is not one of prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only");
    return strategy;
}

RouteRule readRule(const json::object &obj, const std::string &where)
{
    Reader r(obj, where);
    RouteRule rule;
    std::vector<std::string> unknown;
    try {
        // Keys the rule parser does not support are collected into unknown and kept on the rule
        // instead of failing. Rule-set errors are rethrown as ConfigError, so callers see one
        // error type.
        rule.condition = rules::parseRule(obj, where, rules::RuleContext::route, &unknown);
    } catch (const rules::RuleSetError &e) {
        throw ConfigError(e.what());
    }
    rule.unsupportedKeys = std::move(unknown);
    // An absent action and an empty one both mean "route".
    rule.action = r.string("action").value_or("route");
    if (rule.action.empty())
        rule.action = "route";
    rule.outbound = r.string("outbound").value_or("");
    // Only the route action requires an outbound. For any action, a named outbound is checked to
    // exist in readDocument.
    if (rule.action == "route" && rule.outbound.empty())
        r.fail("outbound is required");
    // A resolve rule may name a DNS server and a strategy; the server's existence is checked in
    // readDocument.
    if (rule.action == "resolve") {
        rule.resolveServer = r.string("server").value_or("");
        rule.resolveStrategy = readStrategy(r, "strategy");
    }
    return rule;
}

// "udp://8.8.8.8:53", "tcp://[2001:db8::1]", "1.1.1.1", "local", "https://dns.example/dns-query", ...
DnsServerSpec readLegacyDnsAddress(const std::string &address)
{
    DnsServerSpec spec;
    if (address == "local") {
        spec.type = "local";
        return spec;
    }
    std::string rest = address;
    const auto scheme = address.find("://");
    if (scheme != std::string::npos) {
        spec.type = lower(address.substr(0, scheme));
        rest = address.substr(scheme + 3);
    } else if (address == "fakeip") {
        spec.type = "fakeip";
        return spec;
    } else {
        spec.type = "udp";
    }
    // Other schemes, such as https, keep only their type; server and port are left unset for them.
    if (spec.type != "udp" && spec.type != "tcp")
        return spec;
    rest = rest.substr(0, rest.find('/'));
    std::string host = rest;
    // A bracketed host is an IPv6 address: "[2001:db8::1]:5353" gives host 2001:db8::1 and port
    // 5353.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
            spec.port = static_cast<std::uint16_t>(std::strtoul(rest.c_str() + close + 2, nullptr, 10));
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(':') == colon) {
        host = rest.substr(0, colon);
        spec.port = static_cast<std::uint16_t>(std::strtoul(rest.c_str() + colon + 1, nullptr, 10));
    }
    // A missing port falls back to 53, and so does one strtoul cannot read, since strtoul then
    // gives 0.
    if (spec.port == 0)
        spec.port = 53;
    spec.server = host;
    return spec;
}

DnsSpec readDns(const json::object &dns)
{
    Reader r(dns, "dns");
    DnsSpec spec;
    if (const json::array *servers = r.array("servers")) {
        std::set<std::string> tags;
        for (std::size_t i = 0; i < servers->size(); ++i) {
            const std::string where = "dns.servers[" + std::to_string(i) + "]";
            const json::object &obj = elementObject((*servers)[i], where);
            Reader s(obj, where);
            DnsServerSpec server;
            // With a non-empty type, the entry uses the typed form with server and server_port.
            // Without one, it must give the older single address string.
            if (const auto type = s.string("type"); type && !type->empty()) {
                server.type = lower(*type);
                server.server = s.string("server").value_or("");
                // A server_port of 0 is ignored, which leaves the spec's own default.
                if (const auto port = s.port("server_port"); port && *port != 0)
                    server.port = *port;
            } else {
                const auto address = s.string("address");
                if (!address || address->empty())
                    s.fail("address is required");
                server = readLegacyDnsAddress(*address);
            }
            // UDP and TCP servers need a host whichever form was used; other types may go without
            // one.
            if ((server.type == "udp" || server.type == "tcp") && server.server.empty())
                s.fail("server is required");
            server.tag = s.string("tag").value_or("");
            server.detour = s.string("detour").value_or("");
            // Servers without a tag are never compared with each other; two entries with the same
            // non-empty tag fail.
            if (!server.tag.empty() && !tags.insert(server.tag).second)
                throw ConfigError("duplicate DNS server tag " + quoted(server.tag));
            spec.servers.push_back(std::move(server));
        }
    }
    // final is checked against the server tags in readDocument.
    spec.final = r.string("final").value_or("");
    spec.strategy = readStrategy(r, "strategy");
    return spec;
}

// Every clash_mode in a list of rules, through logical rules.
void collectModes(const json::value &rulesValue, std::vector<std::string> &out, int depth = 0)
{
    // Rules nested deeper than 32 levels are not searched. Non-array values are skipped, and so
    // are non-object entries. Repeated modes are kept in out.
    if (!rulesValue.is_array() || depth > 32)
        return;
    for (const json::value &rule : rulesValue.get_array()) {
        if (!rule.is_object())
            continue;
        const json::object &obj = rule.get_object();
        // A clash_mode that is not a string is skipped.
        if (const json::value *mode = obj.if_contains("clash_mode"); mode && mode->is_string())
            out.emplace_back(mode->get_string());
        if (const json::value *inner = obj.if_contains("rules"))
            collectModes(*inner, out, depth + 1);
    }
}

RuleSetSpec readRuleSet(const json::object &obj, const std::string &where)
{
    Reader r(obj, where);
    RuleSetSpec spec;
    const auto tag = r.string("tag");
    if (!tag || tag->empty())
        r.fail("missing \"tag\"");
    spec.tag = *tag;
    // An absent type and an empty one both mean "inline".
    spec.type = r.string("type").value_or("inline");
    if (spec.type.empty())
        spec.type = "inline";
    auto inferFormat = [&r](std::string_view path) {
        // An explicit format wins. Otherwise the extension decides: "geo.json" is source,
        // "geo.srs" is binary, and any other ending is an error.
        std::string format = r.string("format").value_or("");
        if (format.empty()) {
            if (path.ends_with(".json"))
                format = "source";
            else if (path.ends_with(".srs"))
                format = "binary";
            else
                r.fail("missing format (the name ends in neither .json nor .srs)");
        }
        // "clash" is accepted only when given explicitly, since no extension infers it.
        if (format != "source" && format != "binary" && format != "clash")
            r.fail("format " + quoted(format) + " is neither \"source\" nor \"binary\"");
        return format;
    };
    // A Clash rule provider's payload, converted as it is loaded: how to read it.
    auto readClash = [&r, &where, &spec]() {
        // This format requires the clash object. Its behavior must be one of three values, and its
        // format defaults to yaml.
        const json::object *clash = r.object("clash");
        if (!clash)
            r.fail("format \"clash\" needs \"clash\" with its behavior and format");
        Reader c(*clash, where + ".clash");
        spec.clashBehavior = c.string("behavior").value_or("");
        if (spec.clashBehavior != "domain" && spec.clashBehavior != "ipcidr" && spec.clashBehavior != "classical")
            c.fail("behavior " + quoted(spec.clashBehavior) + " is not one of domain, ipcidr, classical");
        spec.clashFormat = c.string("format").value_or("yaml");
        if (spec.clashFormat != "yaml" && spec.clashFormat != "text")
            c.fail("format " + quoted(spec.clashFormat) + " is neither \"yaml\" nor \"text\"");
    };
    if (spec.type == "inline") {
        const json::array *list = r.array("rules");
        if (!list || list->empty())
            r.fail("an inline rule set needs rules");
        auto content = std::make_shared<rules::RuleSetContent>();
        // Inline content is marked with the highest rule-set version the rule parser knows.
        content->version = rules::maxRuleSetVersion;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::string inner = where + ".rules[" + std::to_string(i) + "]";
            try {
                // Each rule is parsed in the rule-set context, and a rule-set error becomes
                // ConfigError carrying the element's path.
                content->rules.push_back(
                    rules::parseRule(elementObject((*list)[i], inner), inner, rules::RuleContext::ruleSet));
            } catch (const rules::RuleSetError &e) {
                throw ConfigError(e.what());
            }
        }
        spec.content = std::move(content);
    } else if (spec.type == "local") {
        const auto path = r.string("path");
        if (!path || path->empty())
            r.fail("path is required");
        spec.path = *path;
        spec.format = inferFormat(spec.path);
        if (spec.format == "clash")
            readClash();
    } else if (spec.type == "remote") {
        const auto url = r.string("url");
        if (!url || url->empty())
            r.fail("url is required");
        spec.url = *url;
        std::string path;
        try {
            // The URL must parse as http or https; its path and query then feed the format guess.
            path = parseHttpUrl(spec.url).pathAndQuery;
        } catch (const ProtocolError &) {
            r.fail("url is not an http or https address");
        }
        spec.format = inferFormat(path.substr(0, path.find_first_of("?#")));
        if (spec.format == "clash")
            readClash();
        // download_detour is checked against the outbounds in readDocument.
        spec.downloadDetour = r.string("download_detour").value_or("");
        if (const auto interval = r.string("update_interval"); interval && !interval->empty()) {
            const auto d = parseDuration(*interval);
            if (!d)
                r.fail("update_interval " + quoted(*interval) + " is not a duration");
            // A zero duration such as "0" leaves updateInterval as it was.
            if (d->count() > 0)
                spec.updateInterval = *d;
        }
    } else {
        r.fail("unknown rule-set type " + quoted(spec.type));
    }
    return spec;
}

// Group members and detours form a graph that must have no cycle (a connection through it would
// never reach a server) and bounded depth. One depth-first walk visits every outbound once, so the
// check stays linear however the groups share members.
// Throws once the deadline has passed; called every so many steps of a long loop.
class TimeBound
{
public:
    explicit TimeBound(std::chrono::steady_clock::time_point deadline)
        : m_deadline(deadline)
    {
    }
    void step()
    {
        // The clock is read only on every 1024th step, so the check costs little in tight loops. A
        // deadline can therefore be overrun by up to 1023 steps' work.
        if (++m_steps % 1024 == 0 && std::chrono::steady_clock::now() > m_deadline)
            throw ConfigError("the configuration is too large to check in time (" + std::to_string(maxCheckTime.count())
                              + " s)");
    }

private:
    std::chrono::steady_clock::time_point m_deadline;
    // Counts steps across every loop that shares this bound, not per loop.
    std::size_t m_steps = 0;
};

void checkOutboundGraph(const CoreConfig &config, TimeBound &bound)
{
    const std::vector<OutboundSpec> &all = config.outbounds;
    const std::size_t n = all.size();
    // Gives a tag's position in config.outbounds, found through the index; n stands for a tag that
    // does not exist.
    auto indexOf = [&](const std::string &tag) -> std::size_t {
        const OutboundSpec *o = config.outbound(tag);
        return o ? std::size_t(o - all.data()) : n;
    };
    // Edges, as positions: a group's members, or a leaf's detour.
    std::vector<std::vector<std::size_t>> edges(n);
    for (std::size_t i = 0; i < n; ++i) {
        const OutboundSpec &o = all[i];
        for (const std::string &m : o.members) {
            const std::size_t j = indexOf(m);
            if (j == n)
                throw ConfigError("outbound " + quoted(o.tag) + ": member " + quoted(m) + " does not exist");
            edges[i].push_back(j);
        }
        // Only leaves contribute a detour edge; a group's edges are its members.
        if (o.leaf && !o.leaf->detour().empty()) {
            const std::string detour(o.leaf->detour());
            const std::size_t j = indexOf(detour);
            if (j == n)
                throw ConfigError("outbound " + quoted(o.tag) + ": detour " + quoted(detour) + " does not exist");
            edges[i].push_back(j);
        }
    }
    // An outbound is unseen until pushed, onPath while it is on the stack, and done once all its
    // edges are handled. An edge to an onPath outbound closes a cycle.
    enum : std::uint8_t { unseen, onPath, done };
    std::vector<std::uint8_t> state(n, unseen);
    // depth counts the outbounds along the longest chain starting at each one; a lone leaf counts
    // 1.
    std::vector<std::size_t> depth(n, 1);
    // The walk keeps its own stack of (outbound, next edge), so a long chain of groups and detours
    // does not deepen the call stack.
    std::vector<std::pair<std::size_t, std::size_t>> stack; // (outbound, next edge)
    for (std::size_t root = 0; root < n; ++root) {
        if (state[root] != unseen)
            continue;
        stack.push_back({root, 0});
        state[root] = onPath;
        while (!stack.empty()) {
            // Each pass of the loop counts toward the shared deadline.
            bound.step();
            auto &[v, next] = stack.back();
            // Once all edges are handled, every successor is done, so this depth is final.
            // Example: selector A has member B, and B's detour is leaf C; C gets 1, B gets 2, A
            // gets 3.
            if (next == edges[v].size()) {
                state[v] = done;
                for (const std::size_t w : edges[v])
                    depth[v] = std::max(depth[v], depth[w] + 1);
                if (depth[v] > maxOutboundNesting)
                    throw ConfigError("outbound " + quoted(all[v].tag) + ": groups and detours nest deeper than "
                                      + std::to_string(maxOutboundNesting) + " levels");
                stack.pop_back();
                continue;
            }
            // next is advanced through the reference before the push below, which may reallocate
            // the stack. The entry therefore resumes at the following edge when it is back on top.
            const std::size_t w = edges[v][next++];
            // A done outbound was fully checked from an earlier path and its depth is final, so it
            // is not walked again; this keeps the walk linear.
            if (state[w] == done)
                continue;
            if (state[w] == onPath) {
                // The cycle is the part of the path from w back to w.
                std::string chain;
                bool groupsOnly = true;
                bool inCycle = false;
                // Stack entries before w are the path leading into the cycle and are skipped. The
                // chain lists w through v and then w again: "A -> B -> A".
                for (const auto &[u, edge] : stack) {
                    inCycle = inCycle || u == w;
                    if (!inCycle)
                        continue;
                    chain += all[u].tag + " -> ";
                    groupsOnly = groupsOnly && all[u].isGroup();
                }
                chain += all[w].tag;
                // A cycle made only of groups gets its own message; one that passes through any
                // detour is reported as a dependency loop.
                if (groupsOnly)
                    throw ConfigError("outbound " + quoted(all[w].tag) + ": group loop " + chain);
                throw ConfigError("circular outbound dependency: " + chain);
            }
            state[w] = onPath;
            stack.push_back({w, 0});
        }
    }
}

} // namespace

const OutboundSpec *CoreConfig::outbound(std::string_view tag) const
{
    const auto it = m_outboundIndex.find(tag);
    // The stored position is checked against the vector's size and against the tag found there. A
    // position that no longer matches gives null instead of another outbound.
    return it != m_outboundIndex.end() && it->second < outbounds.size() && outbounds[it->second].tag == tag
        ? &outbounds[it->second]
        : nullptr;
}

void CoreConfig::indexOutbounds()
{
    m_outboundIndex.clear();
    m_outboundIndex.reserve(outbounds.size());
    // emplace keeps the first position of a repeated tag; readDocument refuses duplicates before
    // indexing.
    for (std::size_t i = 0; i < outbounds.size(); ++i)
        m_outboundIndex.emplace(outbounds[i].tag, i);
}

std::string CoreConfig::finalOutbound() const
{
    // Gives the route's final outbound, or the first listed outbound when none is set; the result
    // is empty only when there are no outbounds.
    if (!route.final.empty())
        return route.final;
    return outbounds.empty() ? std::string() : outbounds.front().tag;
}

std::optional<std::string> canonicalMode(std::string_view mode)
{
    // Matching ignores case: "GLOBAL" gives "Global", and any other name gives nothing.
    const std::string m = lower(mode);
    if (m == "rule")
        return std::string("Rule");
    if (m == "global")
        return std::string("Global");
    if (m == "direct")
        return std::string("Direct");
    return std::nullopt;
}

std::vector<std::string> modeList(const std::vector<std::string> &usedModes, const std::string &defaultMode)
{
    static const std::vector<std::string> builtIn = {"Rule", "Global", "Direct"};
    std::set<std::string> others;
    std::vector<std::string> list;
    // Names other than the three built-ins come first, sorted and without repeats. Then come the
    // built-ins the rules use, in the order Rule, Global, Direct. The default goes to the front
    // when absent. Example: used {"Direct","Proxy","Proxy"} with default "Rule" gives Rule, Proxy,
    // Direct.
    for (const std::string &m : usedModes) {
        // Built-ins match only their exact spelling, so "global" counts as one of the other names
        // here.
        if (!m.empty() && std::find(builtIn.begin(), builtIn.end(), m) == builtIn.end())
            others.insert(m);
    }
    list.assign(others.begin(), others.end());
    for (const std::string &m : builtIn) {
        if (std::find(usedModes.begin(), usedModes.end(), m) != usedModes.end())
            list.push_back(m);
    }
    if (std::find(list.begin(), list.end(), defaultMode) == list.end())
        list.insert(list.begin(), defaultMode);
    return list;
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text)
{
    // Reads a sequence of number and unit pairs and sums them in milliseconds: "1h30m" is 3600000
    // + 1800000 = 5400000 ms, and "1.5s" is 1500 ms.
    if (text.empty())
        return std::nullopt;
    // A bare "0" is the only number accepted without a unit; "10" fails because an empty unit
    // matches none.
    if (text == "0")
        return std::chrono::milliseconds(0);
    double totalMs = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // Only digits and dots are taken, so a sign or a space fails. from_chars then rejects text
        // such as "1.2.3", whose number ends early.
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
            ++i;
        if (i == start)
            return std::nullopt;
        double number = 0;
        const auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, number);
        if (ec != std::errc() || end != text.data() + i)
            return std::nullopt;
        const std::size_t unitStart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            ++i;
        const std::string_view unit = text.substr(unitStart, i - unitStart);
        double factor = 0;
        if (unit == "d")
            factor = 86400000;
        else if (unit == "h")
            factor = 3600000;
        else if (unit == "m")
            factor = 60000;
        else if (unit == "s")
            factor = 1000;
        else if (unit == "ms")
            factor = 1;
        else if (unit == "us")
            factor = 0.001;
        else if (unit == "ns")
            factor = 0.000001;
        else
            return std::nullopt;
        totalMs += number * factor;
        // Totals above 10^12 ms are refused, which keeps the conversion to a 64-bit count in
        // range.
        if (totalMs > 1e12)
            return std::nullopt;
    }
    // The fraction is truncated: "1500us" is 1.5 ms and becomes 1 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(totalMs));
}

namespace {

// Reads document, which lives in config.arena (its outbounds are moved out of it) or elsewhere (they
// are copied).
CoreConfig readDocument(CoreConfig config, json::value &document, std::chrono::steady_clock::time_point deadline)
{
    TimeBound bound(deadline);
    if (!document.is_object())
        throw ConfigError(std::string("configuration must be a JSON object, not ") + kindName(document.kind()));
    // root is mutable because outbound entries are moved out of it.
    json::object &root = document.get_object();
    Reader top(root, "configuration");

    if (const json::object *log = top.object("log")) {
        Reader r(*log, "log");
        config.logDisabled = r.boolean("disabled").value_or(false);
        if (const auto level = r.string("level")) {
            static const std::map<std::string, LogLevel, std::less<>> levels = {
                {"trace", LogLevel::trace}, {"debug", LogLevel::debug},  {"info", LogLevel::info},
                {"warn", LogLevel::warn},   {"warning", LogLevel::warn}, {"error", LogLevel::error},
                {"fatal", LogLevel::fatal}, {"panic", LogLevel::panic}};
            // Level names match regardless of case, and "warning" is another name for warn.
            const auto it = levels.find(lower(*level));
            if (it == levels.end())
                r.fail("unknown level " + quoted(*level));
            config.logLevel = it->second;
        }
    }

    if (const json::array *inbounds = top.array("inbounds")) {
        std::set<std::string> tags;
        for (std::size_t i = 0; i < inbounds->size(); ++i) {
            const json::object &obj = elementObject((*inbounds)[i], "inbounds[" + std::to_string(i) + "]");
            const std::string where = nameFor("inbound", "inbounds", i, obj);
            InboundSpec in = readInbound(obj, where);
            // Inbounds without a tag may repeat; a tagged inbound must be unique.
            if (!in.tag.empty() && !tags.insert(in.tag).second)
                throw ConfigError("duplicate inbound tag " + quoted(in.tag));
            // Each tun inbound is compared with those already accepted, so the error names the
            // second one.
            if (in.tun && std::any_of(config.inbounds.begin(), config.inbounds.end(), [](const InboundSpec &other) {
                    return other.tun != nullptr;
                }))
                throw ConfigError(where + ": only one tun inbound can run at a time");
            config.inbounds.push_back(std::move(in));
        }
    }
    // The dns object is kept as JSON beside the spec read from it below.
    if (const json::value *dns = document.get_object().if_contains("dns"); dns && dns->is_object())
        config.dnsDocument = dns->get_object();

    if (top.array("outbounds")) {
        // Reader hands out const views, so the array is found again on the mutable root to let
        // readOutbound move its entries.
        json::array *outbounds = &root.find("outbounds")->value().get_array();
        config.outbounds.reserve(outbounds->size());
        std::unordered_set<std::string_view> tags;
        tags.reserve(outbounds->size());
        for (std::size_t i = 0; i < outbounds->size(); ++i) {
            bound.step();
            (void)elementObject((*outbounds)[i], "outbounds[" + std::to_string(i) + "]");
            // The elementObject call above only throws on a non-object; the entry is then taken
            // mutably.
            json::object &obj = (*outbounds)[i].get_object();
            const std::string where = nameFor("outbound", "outbounds", i, obj);
            OutboundSpec out = readOutbound(obj, where, config.arena);
            config.outbounds.push_back(std::move(out));
        }
        // The tags are views into the vector, which no longer grows.
        for (const OutboundSpec &o : config.outbounds) {
            if (!tags.insert(o.tag).second)
                throw ConfigError("duplicate outbound tag " + quoted(o.tag));
        }
    }
    if (config.outbounds.empty()) {
        // A configuration without outbounds sends everything directly, as the format defines.
        OutboundSpec direct;
        direct.tag = "direct";
        direct.type = "direct";
        direct.leaf = makeOutbound(json::object{}, direct.tag, direct.type);
        config.outbounds.push_back(direct);
    }
    // Indexed before the graph check and the route section, because both look outbounds up by tag.
    config.indexOutbounds();
    checkOutboundGraph(config, bound);

    // DNS is read after outbounds but before the route section, whose resolver and resolve rules
    // name DNS servers.
    if (const json::object *dns = top.object("dns"))
        config.dns = readDns(*dns);
    // This is a linear search over server tags. An empty tag never matches a reference, because
    // every reference is non-empty when checked.
    auto dnsServerExists = [&config](const std::string &tag) {
        return std::any_of(config.dns.servers.begin(), config.dns.servers.end(),
                           [&tag](const DnsServerSpec &s) { return s.tag == tag; });
    };
    if (!config.dns.final.empty() && !dnsServerExists(config.dns.final))
        throw ConfigError("dns.final: DNS server " + quoted(config.dns.final) + " does not exist");

    std::vector<std::string> usedModes;
    if (const json::object *route = top.object("route")) {
        Reader r(*route, "route");
        // Rule sets are read before the rules, so every rule_set reference can be checked against
        // them.
        if (const json::array *sets = r.array("rule_set")) {
            std::set<std::string> tags;
            for (std::size_t i = 0; i < sets->size(); ++i) {
                const std::string index = "route.rule_set[" + std::to_string(i) + "]";
                const json::object &obj = elementObject((*sets)[i], index);
                const json::value *tag = obj.if_contains("tag");
                const std::string where = tag && tag->is_string() && !tag->get_string().empty()
                    ? "rule set " + quoted(tag->get_string())
                    : index;
                RuleSetSpec spec = readRuleSet(obj, where);
                if (!tags.insert(spec.tag).second)
                    throw ConfigError("duplicate rule-set tag " + quoted(spec.tag));
                if (!spec.downloadDetour.empty() && !config.outbound(spec.downloadDetour))
                    throw ConfigError(where + ": download_detour " + quoted(spec.downloadDetour) + " does not exist");
                config.route.ruleSets.push_back(std::move(spec));
            }
        }
        if (const json::value *resolver = r.get("default_domain_resolver")) {
            // A string names the server; an object gives a server and a strategy; any other kind
            // is refused.
            if (resolver->is_string()) {
                config.route.defaultResolver = std::string(resolver->get_string());
            } else if (resolver->is_object()) {
                Reader d(resolver->get_object(), "route.default_domain_resolver");
                config.route.defaultResolver = d.string("server").value_or("");
                config.route.defaultResolverStrategy = readStrategy(d, "strategy");
            } else {
                r.wrongType("default_domain_resolver", "a string or an object", *resolver);
            }
            if (!config.route.defaultResolver.empty() && !dnsServerExists(config.route.defaultResolver))
                throw ConfigError("route.default_domain_resolver: DNS server " + quoted(config.route.defaultResolver)
                                  + " does not exist");
        }
        if (const json::array *rules = r.array("rules")) {
            for (std::size_t i = 0; i < rules->size(); ++i) {
                bound.step();
                const std::string where = "route.rules[" + std::to_string(i) + "]";
                RouteRule rule = readRule(elementObject((*rules)[i], where), where);
                // A named outbound must exist for any action, not only route.
                if (!rule.outbound.empty() && !config.outbound(rule.outbound))
                    throw ConfigError(where + ": outbound " + quoted(rule.outbound) + " does not exist");
                if (!rule.resolveServer.empty() && !dnsServerExists(rule.resolveServer))
                    throw ConfigError(where + ": DNS server " + quoted(rule.resolveServer) + " does not exist");
                // Walks the rule and every rule nested inside logical rules without recursion,
                // checking that each named rule set exists.
                std::vector<const rules::RuleSpec *> pending{&rule.condition};
                while (!pending.empty()) {
                    const rules::RuleSpec *c = pending.back();
                    pending.pop_back();
                    for (const rules::RuleSpec &inner : c->rules)
                        pending.push_back(&inner);
                    for (const std::string &tag : c->ruleSet) {
                        if (std::none_of(config.route.ruleSets.begin(), config.route.ruleSets.end(),
                                         [&tag](const RuleSetSpec &s) { return s.tag == tag; }))
                            throw ConfigError(where + ": rule set " + quoted(tag) + " does not exist");
                    }
                }
                config.route.rules.push_back(std::move(rule));
            }
            // Modes are collected from the raw JSON; r.get finds it because the array was found
            // above.
            collectModes(*r.get("rules"), usedModes);
        }
        config.route.final = r.string("final").value_or("");
        // An empty final is allowed, and finalOutbound then falls back to the first outbound.
        if (!config.route.final.empty() && !config.outbound(config.route.final))
            throw ConfigError("route.final: outbound " + quoted(config.route.final) + " does not exist");
    }
    if (const json::object *dns = top.object("dns")) {
        // Clash modes named in the DNS rules also count toward the mode list.
        if (const json::value *dnsRules = dns->if_contains("rules"))
            collectModes(*dnsRules, usedModes);
    }

    if (const json::object *experimental = top.object("experimental")) {
        if (const json::object *clash = Reader(*experimental, "experimental").object("clash_api")) {
            if (const auto mode = Reader(*clash, "experimental.clash_api").string("default_mode");
                mode && !mode->empty())
                config.defaultMode = *mode;
            const auto controller = Reader(*clash, "experimental.clash_api").string("external_controller");
            // The controller is read only when external_controller is non-empty; an absent secret
            // reads as empty.
            if (controller && !controller->empty())
                config.clashApi = readController(
                    *controller, Reader(*clash, "experimental.clash_api").string("secret").value_or(""));
        }
    }
    // The default is spelt as the rules spell it ("global" beside rules for "Global" is that mode,
    // not a second one); a name no rule uses keeps Clash's spelling of its three modes.
    const std::string wanted = lower(config.defaultMode);
    const auto spelt = std::find_if(usedModes.begin(), usedModes.end(),
                                    [&wanted](const std::string &m) { return lower(m) == wanted; });
    // Example: when the rules use "global" and default_mode is "Global", the default becomes
    // "global". When no rule uses it, "GLOBAL" becomes "Global", and "Proxy" stays "Proxy".
    config.defaultMode = spelt != usedModes.end() ? *spelt
                                                  : canonicalMode(config.defaultMode).value_or(config.defaultMode);
    config.modes = modeList(usedModes, config.defaultMode);
    return config;
}

} // namespace

CoreConfig parseCoreConfig(std::string_view text, std::chrono::steady_clock::time_point deadline)
{
    // The document is read into the configuration's arena, so that what the configuration keeps of it
    // (each outbound's entry) is moved out rather than copied; the rest stays there unused until the
    // configuration goes.
    CoreConfig config;
    const ConfigArena arena = config.arena; // outlives document
    // Made in place: assigning it to a value of other storage would copy it all out of the arena.
    json::value document = [&]() {
        try {
            return parseJsonStrict(text, 128, json::storage_ptr(arena.get()));
        } catch (const std::exception &e) {
            // Any parser exception is reported as invalid JSON, followed by its message.
            throw ConfigError(std::string("invalid JSON: ") + e.what());
        }
    }();
    return readDocument(std::move(config), document, deadline);
}

CoreConfig parseCoreConfigDocument(const json::value &document, std::chrono::steady_clock::time_point deadline)
{
    CoreConfig config;
    const ConfigArena arena = config.arena; // outlives copy
    // The caller's document is copied whole into the arena. Outbounds are then moved out of the
    // copy, and the caller's document stays as it was.
    json::value copy(document, json::storage_ptr(config.arena.get()));
    return readDocument(std::move(config), copy, deadline);
}

} // namespace norvane::coreservice
