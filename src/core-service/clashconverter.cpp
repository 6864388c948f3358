/*
 * Converts a Clash YAML profile into a sing-box style JSON configuration, or passes a JSON
 * configuration through after validating it. convertProfileWithWarnings strips a byte-order mark,
 * screens the text for deep nesting, parses it with yaml-cpp and hands the root to a Converter.
 * Converter::run reads proxies, then groups, then rule providers, and then converts groups and
 * finally rules, because each later step resolves names that earlier steps recorded. A single
 * Budget, shared by every Item and helper, counts the nodes and bytes visited, so alias expansion
 * cannot grow the work without bound. Item wraps one mapping with merge keys applied and records
 * which keys were read, so options that were not converted become aggregated ConversionWarnings
 * returned beside the JSON.
 */
#include "core-service/clashconverter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "core-service/clashrules.h"
#include "core-service/coreconfig.h"
#include "core-service/jsonrpc.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

namespace json = boost::json;

namespace {

// Nesting that no profile needs; deeper input is refused before the YAML parser recurses into it.
constexpr int maxNesting = 64;

// Wraps a value in double quotes for error and warning messages. Inner quotes are not escaped and
// appear as written.
std::string quoted(std::string_view s)
{
    return "\"" + std::string(s) + "\"";
}

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values, which the function does not accept.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Example: plural(1, "rule", "rules") gives "1 rule" and plural(3, ...) gives "3 rules". Zero
// takes the plural form.
std::string plural(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A cheap text scan run before YAML::Load, so the recursive parser never receives input nested
// deeper than maxNesting. Flow brackets raise a depth counter and closing brackets lower it. Block
// nesting is estimated from the leading spaces and dashes of each line, and more than 4 × 64 = 256
// of them is refused. Brackets inside quoted strings or comments are counted as well.
bool tooDeep(std::string_view text)
{
    int depth = 0;
    std::size_t lineIndent = 0;
    bool atLineStart = true;
    for (char c : text) {
        if (c == '[' || c == '{') {
            if (++depth > maxNesting)
                return true;
        } else if (c == ']' || c == '}') {
            // Clamped at zero, so surplus closing brackets cannot offset later opening ones.
            depth = std::max(0, depth - 1);
        }
        // Leading spaces and dashes count only until another character appears on the line. A tab
        // or any text ends the run, and the next newline starts a new count.
        if (c == '\n') {
            atLineStart = true;
            lineIndent = 0;
        } else if (atLineStart && (c == ' ' || c == '-')) {
            if (++lineIndent > std::size_t(maxNesting) * 4)
                return true;
        } else {
            atLineStart = false;
        }
    }
    return false;
}

// Counts what a conversion reads and writes. yaml-cpp shares the nodes an alias points to, so a
// small document can stand for an enormous one; every node visited through any path counts. The
// bounds grow with the text (a real profile expands to about as many values as it has bytes, even
// with templates merged into every entry) up to the limits of any profile.
class Budget
{
public:
    // Sizing the bounds at construction gives even a tiny profile the floors of 100,000 nodes and
    // 4 MiB of text.
    explicit Budget(std::size_t inputBytes) { allow(inputBytes); }

    // More text to read (a rule provider's file) raises the bounds as the profile's own text does.
    void allow(std::size_t inputBytes)
    {
        m_input += inputBytes;
        // The bounds are two nodes and eight bytes per input byte, never below the floors and
        // never above the global maxima. Example: a 300,000-byte profile allows 600,000 nodes
        // (when under maxConvertedNodes) and max(2,400,000, 4 MiB) = 4 MiB of text.
        m_maxNodes = std::clamp<std::size_t>(2 * m_input, 100'000, maxConvertedNodes);
        m_maxBytes = std::clamp<std::size_t>(8 * m_input, 4 * 1024 * 1024, maxConvertedBytes);
    }
    void node()
    {
        // Each call counts one visited value. It throws as soon as the count passes the bound,
        // which aborts the whole conversion.
        if (++m_nodes > m_maxNodes)
            throw ConfigError("the profile is too large: with its YAML aliases expanded it has more than "
                              + std::to_string(m_maxNodes) + " values (the limit for a profile of this size)");
    }
    void bytes(std::size_t n)
    {
        // Sizes accumulate over the whole conversion, so the same aliased text is charged again
        // each time it is visited.
        m_bytes += n;
        if (m_bytes > m_maxBytes)
            throw ConfigError("the profile is too large: with its YAML aliases expanded it holds more than "
                              + std::to_string(m_maxBytes / (1024 * 1024))
                              + " MiB of text (the limit for a profile of this size)");
    }

private:
    // Total bytes of text read so far, from the profile and any rule-provider files. Both maxima
    // are derived from this total.
    std::size_t m_input = 0;
    std::size_t m_maxNodes = 0;
    std::size_t m_maxBytes = 0;
    // Running counts, checked against the maxima on every call.
    std::size_t m_nodes = 0;
    std::size_t m_bytes = 0;
};

// A mapping's entries with YAML merge keys applied: "<<: *a" or "<<: [*a, *b]" inserts the keys of
// the merged mappings that the mapping does not have itself (its own keys win wherever they are
// written; among merged mappings the earlier wins). Shallow: a nested mapping is taken whole.
using Entries = std::vector<std::pair<std::string, YAML::Node>>;

Entries mergedEntries(const YAML::Node &map, Budget &budget, int depth = 0)
{
    // Merges recurse through this function. The depth guard stops long chains of merged mappings
    // from exhausting the stack.
    if (depth > maxNesting)
        throw ConfigError("merge keys (<<) nested too deep");
    Entries out;
    std::unordered_set<std::string> seen;
    std::vector<YAML::Node> merges;
    for (const auto &kv : map) {
        // Each key visited costs a node, including every re-visit of a shared merged mapping.
        budget.node();
        if (!kv.first.IsScalar())
            throw ConfigError("a mapping has a key that is not a text");
        const std::string &key = kv.first.Scalar();
        budget.bytes(key.size());
        // A key whose tag is "!" is kept as an ordinary entry with the text "<<" and is not
        // merged.
        if (key == "<<" && kv.first.Tag() != "!") {
            merges.push_back(kv.second);
            continue;
        }
        // When a key repeats within one mapping, only its first occurrence is kept.
        if (seen.insert(key).second)
            out.emplace_back(key, kv.second);
    }
    // A merged key is added only if it has not been seen. This makes the mapping's own keys win
    // and, among several merge sources, the earlier source win. Each source is first expanded with
    // its own merge keys.
    auto mergeFrom = [&](const YAML::Node &source) {
        if (!source.IsMap())
            throw ConfigError("a merge key (<<) must name a mapping, such as <<: *anchor");
        for (auto &kv : mergedEntries(source, budget, depth + 1)) {
            if (seen.insert(kv.first).second)
                out.push_back(std::move(kv));
        }
    };
    // Merges run after all own keys are collected, so an own key written after "<<" still
    // overrides the merged one. Example: {<<: *base, port: 2}, with base {port: 1, server: a},
    // yields port 2 and then server a.
    for (const YAML::Node &m : merges) {
        // A sequence such as <<: [*a, *b] merges each entry in order, so the keys of a come before
        // those of b.
        if (m.IsSequence()) {
            for (const YAML::Node &e : m)
                mergeFrom(e);
        } else {
            mergeFrom(m);
        }
    }
    return out;
}

// Converts any YAML node to a JSON value with merge keys applied. Every scalar becomes a JSON
// string, because YAML types are not resolved here. A null or undefined node becomes JSON null.
// Each node, and the bytes of each scalar, are charged to the budget.
json::value yamlToJson(const YAML::Node &node, Budget &budget, int depth = 0)
{
    if (depth > maxNesting)
        throw ConfigError("nesting too deep");
    budget.node();
    if (node.IsMap()) {
        json::object o;
        for (const auto &[key, value] : mergedEntries(node, budget))
            o[key] = yamlToJson(value, budget, depth + 1);
        return o;
    }
    if (node.IsSequence()) {
        json::array a;
        for (const YAML::Node &e : node)
            a.push_back(yamlToJson(e, budget, depth + 1));
        return a;
    }
    if (node.IsScalar()) {
        budget.bytes(node.Scalar().size());
        return json::value(node.Scalar());
    }
    return nullptr;
}

// Reads one Clash proxy, group or provider (a mapping, merge keys applied); errors name it. It
// remembers which keys were read, so that the conversion can name the options it did not carry.
class Item
{
public:
    // Entries are expanded when the Item is built, so merge-key errors surface at construction.
    // The Budget is held by reference and must outlive the Item.
    Item(const YAML::Node &node, std::string where, Budget &budget, std::string prefix = {})
        : m_entries(mergedEntries(node, budget))
        , m_where(std::move(where))
        , m_prefix(std::move(prefix))
        , m_budget(budget)
    {
    }

    // Prefixes m_where, so a message reads like: proxy "HK": port is required.
    [[noreturn]] void fail(const std::string &message) const { throw ConfigError(m_where + ": " + message); }

    // A linear scan over the merged entries. Any lookup marks the key as read, even when its value
    // is null. A key that is present but null therefore counts as absent and is never reported as
    // unread.
    [[nodiscard]] const YAML::Node *find(std::string_view key) const
    {
        for (const auto &kv : m_entries) {
            if (kv.first == key) {
                m_used.insert(kv.first);
                return kv.second.IsNull() ? nullptr : &kv.second;
            }
        }
        return nullptr;
    }

    [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }
    // Marks keys as carried without reading them (they mean nothing here, or are covered elsewhere).
    void consume(std::initializer_list<std::string_view> keys) const
    {
        for (std::string_view k : keys)
            (void)find(k);
    }

    // Only scalars are accepted. A number or boolean written in YAML comes back as its text, and
    // the length of that text is charged to the budget.
    [[nodiscard]] std::optional<std::string> text(std::string_view key) const
    {
        const YAML::Node *v = find(key);
        if (!v)
            return std::nullopt;
        if (!v->IsScalar())
            fail(std::string(key) + " must be a text");
        m_budget.bytes(v->Scalar().size());
        return v->Scalar();
    }

    // An empty string counts as missing, so name: "" fails as required.
    [[nodiscard]] std::string requiredText(std::string_view key) const
    {
        auto v = text(key);
        if (!v || v->empty())
            fail(std::string(key) + " is required");
        return *v;
    }

    // Parses the scalar text strictly in base 10. Example: "443" gives 443, while "443 ", "+443",
    // "0x1bb" or an empty text fail with a message naming the key.
    [[nodiscard]] std::optional<std::int64_t> integer(std::string_view key) const
    {
        const auto t = text(key);
        if (!t)
            return std::nullopt;
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
        if (t->empty() || ec != std::errc() || end != t->data() + t->size())
            fail(std::string(key) + " must be a whole number, not " + quoted(*t));
        return v;
    }

    // Delegates to yaml-cpp's conversion, which accepts the YAML spellings of true and false.
    // Anything else becomes a ConfigError naming the key. fail never returns, so no value is
    // needed after the catch.
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const
    {
        const YAML::Node *v = find(key);
        if (!v)
            return std::nullopt;
        try {
            return v->as<bool>();
        } catch (const YAML::Exception &) {
            fail(std::string(key) + " must be true or false");
        }
    }

    // A single scalar counts as a one-element list, so alpn: h2 and alpn: [h2] read alike. A
    // missing or null key gives an empty list, and each element costs a node and its bytes.
    [[nodiscard]] std::vector<std::string> texts(std::string_view key) const
    {
        std::vector<std::string> out;
        const YAML::Node *v = find(key);
        if (!v)
            return out;
        if (v->IsScalar()) {
            m_budget.bytes(v->Scalar().size());
            return {v->Scalar()};
        }
        if (!v->IsSequence())
            fail(std::string(key) + " must be a list");
        for (const YAML::Node &e : *v) {
            m_budget.node();
            if (!e.IsScalar())
                fail(std::string(key) + " must hold only texts");
            m_budget.bytes(e.Scalar().size());
            out.push_back(e.Scalar());
        }
        return out;
    }

    // A nested mapping as an Item of its own; its unread keys are reported as "<key>.<option>".
    [[nodiscard]] Item *child(std::string_view key) const
    {
        const YAML::Node *v = find(key);
        if (!v)
            return nullptr;
        if (!v->IsMap())
            fail(std::string(key) + " must be a mapping");
        m_children.push_back(
            std::make_unique<Item>(*v, m_where + "." + std::string(key), m_budget, m_prefix + std::string(key) + "."));
        return m_children.back().get();
    }

    // A missing or null key gives JSON null. Otherwise the whole subtree is converted and charged
    // to the shared budget, and only the key itself is tracked as read.
    [[nodiscard]] json::value json(std::string_view key) const
    {
        const YAML::Node *v = find(key);
        return v ? yamlToJson(*v, m_budget) : json::value(nullptr);
    }

    // Example: port: 8443 gives 8443. port: 0 or port: 70000 fails as out of range, and a missing
    // port fails as required.
    [[nodiscard]] std::uint16_t port() const
    {
        const auto p = integer("port");
        if (!p)
            fail("port is required");
        if (*p <= 0 || *p > 65535)
            fail("port " + std::to_string(*p) + " is out of range (1-65535)");
        return static_cast<std::uint16_t>(*p);
    }

    [[nodiscard]] const std::string &where() const { return m_where; }
    [[nodiscard]] const Entries &entries() const { return m_entries; }

    // The keys nobody read, with those of the nested mappings.
    void unread(std::vector<std::string> &out) const
    {
        for (const auto &kv : m_entries) {
            if (!m_used.contains(kv.first))
                out.push_back(m_prefix + kv.first);
        }
        for (const auto &c : m_children)
            c->unread(out);
    }

private:
    Entries m_entries;
    std::string m_where;
    std::string m_prefix;
    Budget &m_budget;
    // Mutable so that the const readers can record what they read.
    mutable std::set<std::string, std::less<>> m_used;
    // Nested Items created by child. They are kept alive here so that callers can hold raw
    // pointers to them.
    mutable std::vector<std::unique_ptr<Item>> m_children;
};

json::array stringArray(const std::vector<std::string> &values)
{
    json::array a;
    for (const auto &v : values)
        a.push_back(json::value(v));
    return a;
}

// Holds all the state of one conversion. run moves the accumulated groups, proxies and rules into
// its result.
class Converter
{
public:
    // The options are held by reference and must outlive the Converter. The input size seeds the
    // budget.
    Converter(const ConversionOptions &options, std::size_t inputBytes)
        : m_options(options)
        , m_budget(inputBytes)
    {
    }

    ConversionResult run(const YAML::Node &root);

private:
    // Top level, old-style keys as the fallback for empty new ones.
    YAML::Node section(const Entries &top, const char *key, const char *oldKey) const;

    void readProxies(const YAML::Node &list);
    void readGroups(const YAML::Node &list);
    void readRuleProviders(const YAML::Node &map);
    void convertGroups();
    void convertRules(const YAML::Node &list);
    [[nodiscard]] std::vector<ConversionWarning> warnings() const;

    json::object convertProxy(const Item &p, const std::string &name);
    void addDialFields(json::object &out, const Item &p);
    void addTls(json::object &out, const Item &p, bool enabled);
    void addTransport(json::object &out, const Item &p);
    void addMultiplex(json::object &out, const Item &p);
    json::array groupMembers(const Item &g);
    json::object relayChain(const Item &g, const std::string &name);
    std::string targetTag(const std::string &target, const std::string &where) const;
    std::string geoTag(const std::string &kind, const std::string &code);
    std::string uniqueTag(std::string wanted);

    const ConversionOptions &m_options;
    Budget m_budget;
    // The top-level global-client-fingerprint, used by addTls when a proxy gives none of its own.
    std::optional<std::string> m_globalFingerprint;
    // Set when the profile declares a non-empty proxy-providers mapping. include-all then also
    // reports every provider as dropped.
    bool m_hasProxyProviders = false;

    std::set<std::string> m_names; // every proxy and group name
    // Declaration order. It becomes the order of proxies in the output and the order in which
    // include-all considers candidates.
    std::vector<std::string> m_proxyNames;
    std::map<std::string, std::string> m_proxyTypes; // name -> Clash type, lower case
    std::map<std::string, json::object> m_proxies;
    std::vector<std::string> m_groupNames;
    // Groups are parsed in readGroups but converted later, once every name is known, so their
    // Items are kept here.
    std::vector<std::pair<std::string, std::unique_ptr<Item>>> m_groupItems;
    std::map<std::string, std::string> m_groupTypes;
    std::vector<json::object> m_groups;
    std::vector<json::object> m_hops; // copies of proxies inside relay chains
    // Tags created by uniqueTag for chain steps, so two chains never produce the same copy tag.
    std::set<std::string> m_usedTags;

    json::array m_ruleSets;
    // Providers that are left out are recorded in m_providersLeftOut, so rules that use them are
    // skipped instead of failing.
    std::map<std::string, std::string> m_providerTags; // provider -> rule-set tag; absent: left out
    std::set<std::string> m_providersLeftOut;
    // Provider to whether its rules match addresses. This decides whether a resolve step must come
    // before a rule that uses it.
    std::map<std::string, bool> m_providerAddresses;
    // Maps "kind-code" to a rule-set tag, so each geo list is added only once.
    std::map<std::string, std::string> m_geoTags;

    json::array m_rules;
    // route.final. It stays empty until a MATCH or FINAL rule sets it.
    std::string m_final;

    // What was left out, by kind.
    std::map<std::string, std::size_t> m_rulesLeftOut;
    std::vector<ConversionWarning> m_providerWarnings;
    std::map<std::string, std::size_t> m_providerOptions;
    std::map<std::string, std::size_t> m_proxyOptions;
    std::map<std::string, std::size_t> m_unusableTypes;
    std::map<std::string, std::size_t> m_proxyProviders;
    std::map<std::string, std::size_t> m_groupOptions;
    std::map<std::string, std::size_t> m_approximatedGroups;
    std::vector<std::string> m_settings;
    std::optional<std::string> m_unknownMode;
};

// Example: with proxies: [] and Proxy: [a, b] the Proxy list is returned, because the current key
// counts as empty. When both hold entries, the current key wins. A missing key gives an undefined
// node, which the readers treat as absent.
YAML::Node Converter::section(const Entries &top, const char *key, const char *oldKey) const
{
    YAML::Node current;
    YAML::Node old;
    for (const auto &kv : top) {
        if (kv.first == key)
            current = kv.second;
        else if (oldKey && kv.first == oldKey)
            old = kv.second;
    }
    auto empty = [](const YAML::Node &n) { return !n.IsDefined() || n.IsNull() || n.size() == 0; };
    return empty(current) && !empty(old) ? old : current;
}

// Example: if "Chain/HK" is already taken, the result is "Chain/HK (2)", then "Chain/HK (3)" on
// the next call. The candidate is checked against proxy and group names and earlier unique tags,
// and the result is recorded.
std::string Converter::uniqueTag(std::string wanted)
{
    std::string tag = wanted;
    for (int n = 2; m_names.contains(tag) || m_usedTags.contains(tag); ++n)
        tag = wanted + " (" + std::to_string(n) + ")";
    m_usedTags.insert(tag);
    return tag;
}

// Maps Clash's per-proxy dialing options onto outbound dial fields. False booleans and ip-version
// dual write nothing, so the defaults stay in effect.
void Converter::addDialFields(json::object &out, const Item &p)
{
    if (auto via = p.text("dialer-proxy"); via && !via->empty())
        out["detour"] = *via; // checked once every name is known
    if (auto tfo = p.boolean("tfo"); tfo && *tfo)
        out["tcp_fast_open"] = true;
    if (auto mptcp = p.boolean("mptcp"); mptcp && *mptcp)
        out["tcp_multi_path"] = true;
    if (auto iface = p.text("interface-name"))
        out["bind_interface"] = *iface;
    if (auto mark = p.integer("routing-mark"))
        out["routing_mark"] = *mark;
    if (auto version = p.text("ip-version")) {
        static const std::map<std::string, std::string> strategies = {{"ipv4", "ipv4_only"},
                                                                      {"ipv6", "ipv6_only"},
                                                                      {"ipv4-prefer", "prefer_ipv4"},
                                                                      {"ipv6-prefer", "prefer_ipv6"},
                                                                      {"dual", ""}};
        // Matching ignores case, so IPv4-Prefer maps to prefer_ipv4. Any value outside the table
        // fails the conversion.
        const auto it = strategies.find(lower(*version));
        if (it == strategies.end())
            p.fail("ip-version " + quoted(*version) + " is not one of ipv4, ipv6, dual, ipv4-prefer, ipv6-prefer");
        // dual maps to the empty string, which means no domain_strategy is written.
        if (!it->second.empty())
            out["domain_strategy"] = it->second;
    }
}

// Builds the tls object from Clash's TLS keys. enabled decides only whether anything is written.
void Converter::addTls(json::object &out, const Item &p, bool enabled)
{
    // Read in any case: with TLS off these options mean nothing and are not lost.
    const auto sni = p.text("sni");
    const auto servername = p.text("servername");
    const auto insecure = p.boolean("skip-cert-verify");
    const auto alpn = p.texts("alpn");
    const auto fingerprint = p.text("client-fingerprint");
    const Item *reality = p.child("reality-opts");
    if (!enabled)
        return;
    json::object tls;
    tls["enabled"] = true;
    // sni takes precedence over servername whenever sni is given.
    if (const auto &name = sni ? sni : servername; name && !name->empty())
        tls["server_name"] = *name;
    if (insecure.value_or(false))
        tls["insecure"] = true;
    if (!alpn.empty())
        tls["alpn"] = stringArray(alpn);
    // The proxy's own client-fingerprint overrides the global one. The value none, in any case,
    // turns uTLS off. The fingerprint is written in lower case.
    if (const auto fp = fingerprint ? fingerprint : m_globalFingerprint; fp && !fp->empty() && lower(*fp) != "none")
        tls["utls"] = json::object{{"enabled", true}, {"fingerprint", lower(*fp)}};
    // reality-opts turns on REALITY with whichever of public-key and short-id are present. Its
    // other keys stay unread and are reported as reality-opts.<key>.
    if (reality) {
        json::object ro{{"enabled", true}};
        if (auto key = reality->text("public-key"))
            ro["public_key"] = *key;
        if (auto id = reality->text("short-id"))
            ro["short_id"] = *id;
        tls["reality"] = std::move(ro);
    }
    out["tls"] = std::move(tls);
}

// Maps Clash's network and the matching *-opts mapping to a transport object. tcp, or no network
// at all, writes none. The network is compared in lower case.
void Converter::addTransport(json::object &out, const Item &p)
{
    const std::string network = lower(p.text("network").value_or("tcp"));
    if (network == "tcp") {
        return;
    }
    if (network == "ws") {
        json::object t{{"type", "ws"}};
        std::optional<std::string> path = p.text("ws-path"); // before ws-opts existed
        json::value headers = p.json("ws-headers");
        bool httpUpgrade = false;
        // Values under ws-opts replace the older top-level ws-path and ws-headers.
        if (const Item *o = p.child("ws-opts")) {
            if (auto v = o->text("path"))
                path = v;
            if (o->has("headers"))
                headers = o->json("headers");
            if (auto v = o->integer("max-early-data"); v && *v > 0)
                t["max_early_data"] = *v;
            if (auto v = o->text("early-data-header-name"); v && !v->empty())
                t["early_data_header_name"] = *v;
            httpUpgrade = o->boolean("v2ray-http-upgrade").value_or(false);
        }
        if (path) {
            // "/path?ed=2048": early data announced in the path, sent in Sec-WebSocket-Protocol.
            std::string p2 = *path;
            // Example: "/chat?ed=2048" becomes path "/chat", with max_early_data 2048 sent in
            // Sec-WebSocket-Protocol. If ws-opts already set max-early-data, only the query is
            // stripped. A suffix that is not a whole positive number, such as "?ed=2048&x=1",
            // leaves the path as written.
            if (const auto q = p2.find("?ed="); q != std::string::npos) {
                std::int64_t ed = 0;
                const std::string digits = p2.substr(q + 4);
                const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ed);
                if (ec == std::errc() && end == digits.data() + digits.size() && ed > 0) {
                    p2.erase(q);
                    if (!t.contains("max_early_data")) {
                        t["max_early_data"] = ed;
                        t["early_data_header_name"] = "Sec-WebSocket-Protocol";
                    }
                }
            }
            t["path"] = p2;
        }
        // With the HTTP upgrade variant, the Host header moves into the transport's host field.
        // Any headers left over are kept, and a mapping emptied by the move is dropped.
        if (headers.is_object() && !headers.get_object().empty()) {
            if (httpUpgrade) {
                json::object &h = headers.get_object();
                if (const json::value *host = h.if_contains("Host"); host && host->is_string()) {
                    t["host"] = *host;
                    h.erase("Host");
                }
            }
            if (!headers.get_object().empty())
                t["headers"] = std::move(headers);
        } else if (!headers.is_null() && !headers.is_object()) {
            p.fail("ws-opts.headers must be a mapping of header names to values");
        }
        // The HTTP upgrade transport carries no early data, so those fields are removed even when
        // they were set.
        if (httpUpgrade) {
            t["type"] = "httpupgrade";
            t.erase("max_early_data");
            t.erase("early_data_header_name");
        }
        out["transport"] = std::move(t);
        return;
    }
    if (network == "grpc") {
        json::object t{{"type", "grpc"}};
        // Only grpc-service-name is carried. An empty name leaves the core's default.
        if (const Item *o = p.child("grpc-opts")) {
            if (auto name = o->text("grpc-service-name"); name && !name->empty())
                t["service_name"] = *name;
        }
        out["transport"] = std::move(t);
        return;
    }
    // h2 becomes the http transport, and its host list is kept whole.
    if (network == "h2") {
        json::object t{{"type", "http"}};
        if (const Item *o = p.child("h2-opts")) {
            if (const auto hosts = o->texts("host"); !hosts.empty())
                t["host"] = stringArray(hosts);
            if (auto path = o->text("path"))
                t["path"] = *path;
        }
        out["transport"] = std::move(t);
        return;
    }
    if (network == "http") {
        json::object t{{"type", "http"}};
        // For http only the first path is kept. A Host header, single or a list, becomes the host
        // array, and the remaining headers are kept.
        if (const Item *o = p.child("http-opts")) {
            if (auto method = o->text("method"))
                t["method"] = *method;
            if (const auto paths = o->texts("path"); !paths.empty())
                t["path"] = paths.front();
            json::value headers = o->json("headers");
            if (headers.is_object()) {
                json::object &h = headers.get_object();
                if (json::value *host = h.if_contains("Host")) {
                    t["host"] = host->is_array() ? *host : json::array{*host};
                    h.erase("Host");
                }
                if (!h.empty())
                    t["headers"] = std::move(headers);
            }
        }
        out["transport"] = std::move(t);
        return;
    }
    // kcp, quic, xhttp, ...: kept by name so the core can say it cannot use it.
    out["transport"] = json::object{{"type", network}};
    // Counted so the warning names the network, for example "network: kcp".
    ++m_proxyOptions["network: " + network];
}

// Writes multiplex only when smux.enabled is true. When it is not, the other smux keys stay unread
// and are reported as smux.<key> options.
void Converter::addMultiplex(json::object &out, const Item &p)
{
    const Item *s = p.child("smux");
    if (!s || !s->boolean("enabled").value_or(false))
        return;
    json::object mux{{"enabled", true}};
    if (auto v = s->text("protocol"))
        mux["protocol"] = lower(*v);
    if (auto v = s->integer("max-connections"))
        mux["max_connections"] = *v;
    if (auto v = s->integer("min-streams"))
        mux["min_streams"] = *v;
    if (auto v = s->integer("max-streams"))
        mux["max_streams"] = *v;
    if (auto v = s->boolean("padding"); v && *v)
        mux["padding"] = true;
    // brutal-opts is read only when smux is enabled. Its up and down values are whole megabits.
    if (const Item *b = s->child("brutal-opts"); b && b->boolean("enabled").value_or(false)) {
        json::object brutal{{"enabled", true}};
        if (auto v = b->integer("up"))
            brutal["up_mbps"] = *v;
        if (auto v = b->integer("down"))
            brutal["down_mbps"] = *v;
        mux["brutal"] = std::move(brutal);
    }
    out["multiplex"] = std::move(mux);
}

// "30 Mbps", "100", "1 Gbps" as whole megabits per second.
std::optional<std::int64_t> mbps(const Item &p, std::string_view key)
{
    // from_chars reads the leading number, and the rest, lower-cased with spaces removed, selects
    // the unit. Example: "1.5 Gbps" gives 1.5 × 1000 = 1500, a bare "100" is 100 Mbps, and "500
    // Kbps" gives 0.5.
    const auto t = p.text(key);
    if (!t)
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), value);
    if (ec != std::errc())
        p.fail(std::string(key) + " " + quoted(*t) + " is not a speed such as \"30 Mbps\"");
    std::string unit = lower(std::string(end, t->data() + t->size()));
    unit.erase(std::remove(unit.begin(), unit.end(), ' '), unit.end());
    double factor = 1;
    if (unit.empty() || unit == "mbps" || unit == "m")
        factor = 1;
    else if (unit == "gbps" || unit == "g")
        factor = 1000;
    else if (unit == "kbps" || unit == "k")
        factor = 0.001;
    else
        p.fail(std::string(key) + " " + quoted(*t) + " is not a speed such as \"30 Mbps\"");
    // The fraction is truncated toward zero, and any result under 1 becomes 1, so the "500 Kbps"
    // example ends as 1.
    return std::max<std::int64_t>(1, std::int64_t(value * factor));
}

// Builds one outbound from a Clash proxy according to its type. Each known type sets its own
// fields, and then the dial fields and multiplex are added. Unknown types are kept under their own
// type name with only server and port, have all their keys marked read, and are counted as
// unusable. The lower-cased type is recorded for exclude-type filtering.
json::object Converter::convertProxy(const Item &p, const std::string &name)
{
    const std::string type = lower(p.requiredText("type"));
    p.consume({"name"});
    json::object out;
    // Reads server and port, which every known type needs. A missing one fails the whole
    // conversion.
    auto common = [&](const char *singType) {
        out["type"] = singType;
        out["tag"] = name;
        out["server"] = p.requiredText("server");
        out["server_port"] = std::int64_t(p.port());
    };
    // Clash relays UDP through a proxy only when the profile says so.
    auto udp = [&]() {
        // Without udp: true the outbound is limited to TCP.
        if (!p.boolean("udp").value_or(false))
            out["network"] = "tcp";
    };
    if (type == "socks5") {
        common("socks");
        out["version"] = "5";
        if (auto u = p.text("username"))
            out["username"] = *u;
        if (auto pw = p.text("password"))
            out["password"] = *pw;
        udp();
        addTls(out, p, p.boolean("tls").value_or(false));
    } else if (type == "http") {
        common("http");
        p.consume({"udp"}); // an HTTP proxy carries no UDP in either format
        if (auto u = p.text("username"))
            out["username"] = *u;
        if (auto pw = p.text("password"))
            out["password"] = *pw;
        if (json::value headers = p.json("headers"); headers.is_object() && !headers.get_object().empty())
            out["headers"] = std::move(headers);
        addTls(out, p, p.boolean("tls").value_or(false));
    } else if (type == "ss") {
        common("shadowsocks");
        out["method"] = p.requiredText("cipher");
        out["password"] = p.requiredText("password");
        udp();
        // udp-over-tcp with a version gives an object. Without a version it gives the plain flag
        // true.
        if (auto uot = p.boolean("udp-over-tcp"); uot && *uot) {
            if (auto version = p.integer("udp-over-tcp-version"))
                out["udp_over_tcp"] = json::object{{"enabled", true}, {"version", *version}};
            else
                out["udp_over_tcp"] = true;
        }
        // The obfs plugin is renamed obfs-local. Options of obfs and v2ray-plugin are flattened
        // into one semicolon-separated string. Example: mode: http and host: cdn under obfs give
        // obfs=http;obfs-host=cdn.
        if (auto plugin = p.text("plugin")) {
            const bool obfs = *plugin == "obfs";
            out["plugin"] = obfs ? std::string("obfs-local") : *plugin;
            if (obfs || *plugin == "v2ray-plugin") {
                if (const Item *o = p.child("plugin-opts")) {
                    std::vector<std::string> parts;
                    if (auto mode = o->text("mode"))
                        parts.push_back((obfs ? "obfs=" : "mode=") + *mode);
                    if (auto host = o->text("host"))
                        parts.push_back((obfs ? "obfs-host=" : "host=") + *host);
                    if (auto path = o->text("path"))
                        parts.push_back("path=" + *path);
                    if (o->boolean("tls").value_or(false))
                        parts.emplace_back("tls");
                    if (o->boolean("mux").value_or(false))
                        parts.emplace_back("mux=1");
                    o->consume({"skip-cert-verify"}); // no option of the plugin says it
                    std::string text;
                    for (const auto &part : parts)
                        text += (text.empty() ? "" : ";") + part;
                    out["plugin_opts"] = text;
                }
            } else {
                // shadow-tls, restls, kcptun: kept by name; the core says it cannot run them.
                ++m_proxyOptions["plugin: " + *plugin];
                p.consume({"plugin-opts"});
            }
        }
    } else if (type == "vmess") {
        common("vmess");
        out["uuid"] = p.requiredText("uuid");
        // alterId defaults to 0 and cipher to auto.
        out["alter_id"] = p.integer("alterId").value_or(0);
        out["security"] = p.text("cipher").value_or("auto");
        if (p.boolean("global-padding").value_or(false))
            out["global_padding"] = true;
        if (p.boolean("authenticated-length").value_or(false))
            out["authenticated_length"] = true;
        // An explicit packet-encoding wins over the xudp flag. The same rule holds for vless.
        if (auto enc = p.text("packet-encoding"); enc && !enc->empty())
            out["packet_encoding"] = *enc;
        else if (p.boolean("xudp").value_or(false))
            out["packet_encoding"] = "xudp";
        udp();
        addTls(out, p, p.boolean("tls").value_or(false));
        addTransport(out, p);
    } else if (type == "vless") {
        common("vless");
        out["uuid"] = p.requiredText("uuid");
        if (auto flow = p.text("flow"); flow && !flow->empty())
            out["flow"] = *flow;
        if (auto enc = p.text("packet-encoding"); enc && !enc->empty())
            out["packet_encoding"] = *enc;
        else if (p.boolean("xudp").value_or(false))
            out["packet_encoding"] = "xudp";
        udp();
        // reality-opts alone turns TLS on, even without tls: true.
        addTls(out, p, p.boolean("tls").value_or(false) || p.has("reality-opts"));
        addTransport(out, p);
    } else if (type == "trojan") {
        common("trojan");
        out["password"] = p.requiredText("password");
        udp();
        p.consume({"tls"}); // trojan is always over TLS
        addTls(out, p, true);
        addTransport(out, p);
    } else if (type == "hysteria2" || type == "hy2") {
        common("hysteria2");
        out["password"] = p.requiredText("password");
        // Port hopping: dashes become colons, and commas or slashes separate entries. Example:
        // "20000-30000,443" becomes ["20000:30000", "443"].
        if (auto ports = p.text("ports"); ports && !ports->empty()) {
            json::array list;
            std::string s = *ports;
            std::replace(s.begin(), s.end(), '-', ':');
            std::size_t start = 0;
            for (;;) {
                const auto comma = s.find_first_of(",/", start);
                list.push_back(
                    json::value(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            out["server_ports"] = std::move(list);
        }
        // hop-interval is in seconds and is written as, for example, "30s".
        if (auto hop = p.integer("hop-interval"))
            out["hop_interval"] = std::to_string(*hop) + "s";
        if (auto up = mbps(p, "up"))
            out["up_mbps"] = *up;
        if (auto down = mbps(p, "down"))
            out["down_mbps"] = *down;
        // An empty obfs writes nothing. obfs-password is read only when obfs is set, and is
        // otherwise reported as an unread option.
        if (auto obfs = p.text("obfs"); obfs && !obfs->empty()) {
            json::object o{{"type", *obfs}};
            if (auto pw = p.text("obfs-password"))
                o["password"] = *pw;
            out["obfs"] = std::move(o);
        }
        p.consume({"udp"});
        addTls(out, p, true);
    } else if (type == "tuic") {
        common("tuic");
        out["uuid"] = p.requiredText("uuid");
        if (auto pw = p.text("password"))
            out["password"] = *pw;
        if (auto cc = p.text("congestion-controller"))
            out["congestion_control"] = *cc;
        if (auto mode = p.text("udp-relay-mode"))
            out["udp_relay_mode"] = *mode;
        if (p.boolean("reduce-rtt").value_or(false))
            out["zero_rtt_handshake"] = true;
        // heartbeat-interval is in milliseconds and is written as, for example, "10000ms".
        if (auto hb = p.integer("heartbeat-interval"))
            out["heartbeat"] = std::to_string(*hb) + "ms";
        // addTls is called with TLS on, so the tls object exists when disable_sni is added to it
        // afterwards.
        const bool disableSni = p.boolean("disable-sni").value_or(false);
        p.consume({"udp"});
        addTls(out, p, true);
        if (disableSni)
            out["tls"].as_object()["disable_sni"] = true;
    } else if (type == "ssh") {
        // SSH has no TLS. Its host keys are carried as a list, even when a single text is given.
        common("ssh");
        p.consume({"udp"});
        if (auto u = p.text("username"))
            out["user"] = *u;
        if (auto pw = p.text("password"))
            out["password"] = *pw;
        if (auto key = p.text("private-key"))
            out["private_key"] = *key;
        if (auto phrase = p.text("private-key-passphrase"))
            out["private_key_passphrase"] = *phrase;
        if (const auto keys = p.texts("host-key"); !keys.empty())
            out["host_key"] = stringArray(keys);
    } else if (type == "anytls") {
        common("anytls");
        out["password"] = p.requiredText("password");
        p.consume({"udp"});
        addTls(out, p, true);
    } else {
        // Kept under its own type; the core lists it and reports it as unsupported when used.
        out["type"] = type;
        out["tag"] = name;
        if (auto server = p.text("server"))
            out["server"] = *server;
        if (p.has("port"))
            out["server_port"] = std::int64_t(p.port());
        // These counts become the proxy-type warnings.
        ++m_unusableTypes[type];
        m_proxyTypes[name] = type;
        for (const auto &kv : p.entries())
            p.consume({kv.first}); // the type as a whole is named, not each of its options
        // The early return means unknown types get no dial fields and no multiplex.
        return out;
    }
    addDialFields(out, p);
    addMultiplex(out, p);
    m_proxyTypes[name] = type;
    return out;
}

// Each entry is read twice. A throwaway Item first gets only the name, and the real Item is then
// named after it, so errors read proxy "name" rather than proxies[3]. The throwaway Item still
// charges the budget for its entries.
void Converter::readProxies(const YAML::Node &list)
{
    if (!list.IsDefined() || list.IsNull())
        return;
    if (!list.IsSequence())
        throw ConfigError("proxies must be a list");
    std::size_t index = 0;
    for (const YAML::Node &node : list) {
        const std::string where = "proxies[" + std::to_string(index++) + "]";
        m_budget.node();
        if (!node.IsMap())
            throw ConfigError(where + " must be a mapping");
        const std::string name = Item(node, where, m_budget).requiredText("name");
        const Item p(node, "proxy " + quoted(name), m_budget);
        // These names belong to built-in outbounds that the conversion adds itself.
        if (name == "DIRECT" || name == "REJECT" || name == "GLOBAL")
            p.fail("the name " + quoted(name) + " is reserved");
        // m_names holds both proxy and group names, so a proxy may not share a name with a group.
        if (!m_names.insert(name).second)
            p.fail("duplicate name " + quoted(name));
        m_proxies[name] = convertProxy(p, name);
        m_proxyNames.push_back(name);
        std::vector<std::string> unread;
        p.unread(unread);
        // Counts how many proxies dropped each option. Example: an option left unread in two
        // proxies gives one warning with count 2.
        for (const auto &key : unread)
            ++m_proxyOptions[key];
    }
}

// Records only each group's name, lower-cased type and Item. Conversion waits for convertGroups,
// so a group can name groups declared after it.
void Converter::readGroups(const YAML::Node &list)
{
    if (!list.IsDefined() || list.IsNull())
        return;
    if (!list.IsSequence())
        throw ConfigError("proxy-groups must be a list");
    std::size_t index = 0;
    for (const YAML::Node &node : list) {
        const std::string where = "proxy-groups[" + std::to_string(index++) + "]";
        m_budget.node();
        if (!node.IsMap())
            throw ConfigError(where + " must be a mapping");
        const std::string name = Item(node, where, m_budget).requiredText("name");
        auto g = std::make_unique<Item>(node, "proxy group " + quoted(name), m_budget);
        if (name == "DIRECT" || name == "REJECT" || name == "GLOBAL")
            g->fail("the name " + quoted(name) + " is reserved");
        if (!m_names.insert(name).second)
            g->fail("duplicate name " + quoted(name));
        m_groupTypes[name] = lower(g->requiredText("type"));
        m_groupNames.push_back(name);
        m_groupItems.emplace_back(name, std::move(g));
    }
}

// Resolves a target name. DIRECT, REJECT, GLOBAL and any proxy or group name are returned
// unchanged, and REJECT-DROP maps to REJECT. Names are case-sensitive. A name in braces is
// reported as a template placeholder, an empty one as missing, and anything else as unknown, and
// each of these throws.
std::string Converter::targetTag(const std::string &target, const std::string &where) const
{
    if (target == "DIRECT")
        return "DIRECT";
    if (target == "REJECT" || target == "REJECT-DROP")
        return "REJECT";
    if (target == "GLOBAL" || m_names.contains(target))
        return target;
    if (target.find('{') != std::string::npos && target.find('}') != std::string::npos)
        throw ConfigError(where + ": " + quoted(target)
                          + " is a placeholder of a profile template, not a proxy: this file is a template "
                            "for a conversion service, not a finished profile");
    if (target.empty())
        throw ConfigError(where + ": a proxy or group name is missing");
    throw ConfigError(where + ": " + quoted(target) + " is neither a proxy nor a proxy group of this profile");
}

// Patterns of a group's filter: several may be given, separated by backquotes.
std::vector<std::unique_ptr<RE2>> filterPatterns(const std::optional<std::string> &text, bool &unreadable)
{
    // Example: "HK`JP" gives two patterns, HK and JP. Empty parts between backquotes are skipped.
    // A pattern RE2 cannot compile is dropped and sets unreadable, while the other patterns still
    // apply.
    std::vector<std::unique_ptr<RE2>> out;
    if (!text || text->empty())
        return out;
    std::size_t start = 0;
    for (;;) {
        const auto tick = text->find('`', start);
        const std::string part = text->substr(start, tick == std::string::npos ? std::string::npos : tick - start);
        if (!part.empty()) {
            RE2::Options options;
            // Compile failures are reported through unreadable instead of RE2's log.
            options.set_log_errors(false);
            auto re = std::make_unique<RE2>(part, options);
            if (re->ok())
                out.push_back(std::move(re));
            else
                unreadable = true; // look-arounds and back-references: RE2 has none
        }
        if (tick == std::string::npos)
            break;
        start = tick + 1;
    }
    return out;
}

// Collects a group's members in order: first the names under proxies, then, with include-all, the
// profile's proxies that pass the filters. Each member is added once. Example: proxies [HK,
// DIRECT] with include-all and filter JP, over proxies HK and JP1, gives [HK, DIRECT, JP1].
json::array Converter::groupMembers(const Item &g)
{
    json::array members;
    std::set<std::string> added;
    // Each new member costs one node of the budget.
    auto add = [&](const std::string &tag) {
        if (added.insert(tag).second) {
            m_budget.node();
            members.push_back(json::value(tag));
        }
    };
    for (const std::string &m : g.texts("proxies"))
        add(targetTag(m, g.where()));

    // Proxies chosen by name pattern from every proxy of the profile.
    const bool includeAll = g.boolean("include-all").value_or(false)
        || g.boolean("include-all-proxies").value_or(false);
    bool unreadable = false;
    const auto filters = filterPatterns(g.text("filter"), unreadable);
    const auto excludes = filterPatterns(g.text("exclude-filter"), unreadable);
    std::set<std::string> excludedTypes;
    // exclude-type is a bar-separated list of Clash types compared in lower case. Example:
    // "ss|Vmess" excludes ss and vmess proxies.
    if (const auto types = g.text("exclude-type")) {
        std::size_t start = 0;
        for (;;) {
            const auto bar = types->find('|', start);
            excludedTypes.insert(
                lower(types->substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
    }
    // One unreadable pattern in filter or exclude-filter counts the group once under the option
    // filter.
    if (unreadable)
        ++m_groupOptions["filter"];
    if (includeAll) {
        for (const std::string &proxy : m_proxyNames) {
            // A proxy must match at least one filter pattern, if any are given, and no exclude
            // pattern. PartialMatch lets a pattern match anywhere in the name.
            if (!filters.empty() && std::none_of(filters.begin(), filters.end(), [&](const auto &re) {
                    return RE2::PartialMatch(proxy, *re);
                }))
                continue;
            if (std::any_of(excludes.begin(), excludes.end(),
                            [&](const auto &re) { return RE2::PartialMatch(proxy, *re); }))
                continue;
            // convertProxy records a type for every proxy before its name enters m_proxyNames, so
            // this lookup finds an existing entry.
            if (excludedTypes.contains(m_proxyTypes[proxy]))
                continue;
            add(proxy);
        }
    }

    // Proxy providers are lists fetched by Clash itself; this format has no such thing.
    std::vector<std::string> providers = g.texts("use");
    const bool allProviders = g.boolean("include-all-providers").value_or(false);
    // With include-all or include-all-providers and declared proxy providers, the warning names
    // all providers as "*".
    if ((allProviders || includeAll) && m_hasProxyProviders)
        providers.emplace_back("*");
    for (const auto &provider : providers)
        ++m_proxyProviders[provider];
    // A group with no members fails only when providers were its source. Providers alongside
    // listed proxies produce only a warning.
    if (members.empty() && (!providers.empty() || allProviders))
        g.fail("its proxies come only from proxy providers (\"use\"), which this app cannot load: the group "
               "would be empty. List the proxies under \"proxies\" instead");
    if (members.empty())
        members.push_back("DIRECT"); // a group without any member; Clash would refuse to use it
    return members;
}

// A relay group [A, B, C]: C is reached through B, and B through A. The chain is built from copies
// of B and C (they may be used on their own elsewhere); the copy of C takes the group's name.
json::object Converter::relayChain(const Item &g, const std::string &name)
{
    // Steps are resolved first. DIRECT steps are dropped, and REJECT and GLOBAL are refused.
    std::vector<std::string> hops;
    for (const std::string &m : g.texts("proxies")) {
        const std::string tag = targetTag(m, g.where());
        if (tag == "DIRECT")
            continue; // a direct hop adds nothing
        if (tag == "REJECT" || tag == "GLOBAL")
            g.fail(quoted(m) + " cannot be a step of a chain");
        hops.push_back(tag);
    }
    if (g.has("use"))
        g.fail("the steps of a chain must be listed under \"proxies\"; proxy providers (\"use\") cannot be loaded");
    if (hops.empty())
        g.fail("a chain needs at least one proxy under \"proxies\"");
    // previous is the tag the next copy dials through. last receives the final copy and stays
    // empty only when the single step is a group.
    std::string previous;
    json::object last;
    // The first proxy is not copied and becomes the detour of the next step. Each middle proxy is
    // copied under a unique tag with the step before as detour, and the last copy takes the
    // group's name. Example: Chain [A, B, C] gives "Chain/B" through A, and "Chain", a copy of C,
    // through "Chain/B". A single proxy becomes a copy of itself under the group's name.
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const std::string &hop = hops[i];
        const auto proxy = m_proxies.find(hop);
        if (proxy == m_proxies.end()) {
            if (i == 0) {
                previous = hop; // the first step may be a group: the chain starts at its selection
                continue;
            }
            g.fail(quoted(hop) + " is a group: only the first step of a chain can be a group");
        }
        if (i == 0 && hops.size() > 1) {
            previous = hop; // the first step dials as it always does
            continue;
        }
        json::object copy = proxy->second;
        // A copied proxy that already has a dialer-proxy cannot take a second detour.
        if (copy.contains("detour"))
            g.fail("the proxy " + quoted(hop) + " already goes through " + quoted(copy["detour"].as_string())
                   + " (dialer-proxy) and cannot also be a step of this chain");
        if (!previous.empty())
            copy["detour"] = previous;
        if (i + 1 == hops.size()) {
            copy["tag"] = name;
            last = std::move(copy);
        } else {
            const std::string tag = uniqueTag(name + "/" + hop);
            copy["tag"] = tag;
            m_hops.push_back(std::move(copy));
            previous = tag;
        }
    }
    if (last.empty()) {
        // The chain is a single group: the relay is that group.
        return json::object{{"type", "selector"}, {"tag", name}, {"outbounds", json::array{json::value(previous)}}};
    }
    return last;
}

// Converts the stored groups in declaration order. relay groups become chains and select becomes a
// selector. url-test, fallback and load-balance all become urltest, and the last two are also
// reported as approximated. Any other type fails. icon, hidden, lazy and strategy are marked read
// without effect.
void Converter::convertGroups()
{
    for (auto &[name, g] : m_groupItems) {
        // A copy, because the map's operator[] is not const-qualified and the name is known to be
        // present.
        const std::string type = m_groupTypes[name];
        g->consume({"name", "type", "icon", "hidden", "lazy", "strategy"});
        if (type == "relay") {
            m_groups.push_back(relayChain(*g, name));
        } else {
            json::array members = groupMembers(*g);
            json::object out;
            const bool tested = type == "url-test" || type == "fallback" || type == "load-balance";
            if (!tested && type != "select")
                g->fail("the group type " + quoted(type)
                        + " is not one of select, url-test, fallback, load-balance, relay");
            if (type == "fallback" || type == "load-balance")
                ++m_approximatedGroups[type];
            out["type"] = tested ? "urltest" : "selector";
            out["tag"] = name;
            out["outbounds"] = std::move(members);
            if (tested) {
                if (auto url = g->text("url"))
                    out["url"] = *url;
                // interval is in seconds and is written as, for example, "300s"; zero or a
                // negative value is ignored. tolerance keeps 0 and drops negative values.
                if (auto interval = g->integer("interval"); interval && *interval > 0)
                    out["interval"] = std::to_string(*interval) + "s";
                if (auto tolerance = g->integer("tolerance"); tolerance && *tolerance >= 0)
                    out["tolerance"] = *tolerance;
            } else {
                g->consume({"url", "interval", "tolerance"}); // a selector is not tested on its own
            }
            m_groups.push_back(std::move(out));
        }
        // Unread group options, including those of relay groups, are counted for the warnings.
        std::vector<std::string> unread;
        g->unread(unread);
        for (const auto &key : unread)
            ++m_groupOptions[key];
    }
}

// Returns the rule-set tag for a geoip or geosite code and adds a remote binary rule set the first
// time a code is asked for. Example: geoip cn gives tag geoip-cn; if a rule provider is named
// geoip-cn, the tag becomes geoip-cn-2. It is called only while rules are converted, after every
// rule provider has been recorded.
std::string Converter::geoTag(const std::string &kind, const std::string &code)
{
    const std::string key = kind + "-" + code;
    if (const auto it = m_geoTags.find(key); it != m_geoTags.end())
        return it->second;
    // Characters other than lower-case letters, digits and -_!@. are refused, as is an empty code.
    if (code.empty() || code.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_!@.") != std::string::npos)
        throw ConfigError(quoted(code) + " is not a " + (kind == "geoip" ? "country code" : "site list name"));
    std::string tag = key;
    for (int n = 2; m_providerTags.contains(tag) || m_providersLeftOut.contains(tag); ++n)
        tag = key + "-" + std::to_string(n);
    std::string url(defaultGeoRuleSetUrl);
    for (auto [placeholder, value] : {std::pair<std::string, std::string>{"{kind}", kind}, {"{code}", code}}) {
        // Every occurrence of each placeholder in defaultGeoRuleSetUrl is replaced, {kind} first
        // and then {code}.
        for (auto at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder))
            url.replace(at, placeholder.size(), value);
    }
    m_ruleSets.push_back(json::object{{"type", "remote"}, {"tag", tag}, {"format", "binary"}, {"url", url}});
    m_geoTags[key] = tag;
    return tag;
}

// Turns each rule provider into a rule set or records it as left out. http providers become remote
// rule sets in Clash format for the core to fetch. Inline payloads and local files are converted
// here into inline rule sets. mrs providers, local files that cannot be read, and providers with
// no usable rule are left out with a warning, and rules naming them are later skipped.
void Converter::readRuleProviders(const YAML::Node &map)
{
    if (!map.IsDefined() || map.IsNull())
        return;
    if (!map.IsMap())
        throw ConfigError("rule-providers must be a mapping of names to providers");
    // Provider names are the mapping's keys, with merge keys applied.
    for (const auto &[key, node] : mergedEntries(map, m_budget)) {
        const std::string name = key;
        if (!node.IsMap())
            throw ConfigError("rule provider " + quoted(name) + " must be a mapping");
        const Item pv(node, "rule provider " + quoted(name), m_budget);
        const std::string type = lower(pv.requiredText("type"));
        const std::string behavior = lower(pv.requiredText("behavior"));
        // format defaults to yaml, also when it is written empty.
        std::string format = lower(pv.text("format").value_or("yaml"));
        if (format.empty())
            format = "yaml";
        if (type != "http" && type != "file" && type != "inline")
            pv.fail("type " + quoted(type) + " is not one of http, file, inline");
        if (behavior != "domain" && behavior != "ipcidr" && behavior != "classical")
            pv.fail("behavior " + quoted(behavior) + " is not one of domain, ipcidr, classical");
        if (format != "yaml" && format != "text" && format != "mrs")
            pv.fail("format " + quoted(format) + " is not one of yaml, text, mrs");
        pv.consume({"path", "size-limit"}); // where Clash caches the download, and its size bound
        // Marks the provider's remaining keys as read, so a left-out provider produces one warning
        // rather than one per option.
        auto leaveOut = [&](const char *reason, std::string message) {
            m_providersLeftOut.insert(name);
            m_providerWarnings.push_back({"rule-provider", name, 1, reason, std::move(message)});
            pv.consume({"url", "interval", "proxy", "payload", "header"});
        };
        if (format == "mrs") {
            leaveOut("mrs", "rule provider " + quoted(name) + " was left out: its format mrs cannot be read");
            continue;
        }
        // Provisional: domain providers match names and the others match addresses. For payloads
        // converted here, the value is replaced by what the converted rules actually match.
        m_providerAddresses[name] = behavior != "domain";
        if (type == "http") {
            json::object set{{"type", "remote"},
                             {"tag", name},
                             {"format", "clash"},
                             {"clash", json::object{{"behavior", behavior}, {"format", format}}},
                             {"url", pv.requiredText("url")}};
            if (auto via = pv.text("proxy"); via && !via->empty())
                set["download_detour"] = targetTag(*via, pv.where() + ": proxy");
            if (auto interval = pv.integer("interval"); interval && *interval > 0)
                set["update_interval"] = std::to_string(*interval) + "s";
            m_providerTags[name] = name;
            m_ruleSets.push_back(std::move(set));
        } else {
            std::vector<std::string> entries;
            if (type == "inline") {
                entries = pv.texts("payload");
            } else {
                const std::string path = pv.text("path").value_or("");
                std::optional<std::string> content;
                // A local file is read only through the readLocalFile callback. With no path, no
                // callback, or no content returned, the provider is left out.
                if (!path.empty() && m_options.readLocalFile)
                    content = m_options.readLocalFile(path);
                if (!content) {
                    leaveOut("file",
                             "rule provider " + quoted(name)
                                 + " was left out: it reads a file of this computer, which a profile may not");
                    continue;
                }
                // The file's size raises the budget as the profile's own text did, before its
                // entries are charged.
                m_budget.allow(content->size());
                try {
                    entries = clashPayloadEntries(*content, format, maxConvertedNodes);
                } catch (const ConfigError &e) {
                    // Errors from the file are rethrown under the provider's name.
                    pv.fail(std::string("its file ") + e.what());
                }
            }
            // Each entry costs one node and its length in bytes.
            for (const auto &e : entries) {
                m_budget.node();
                m_budget.bytes(e.size());
            }
            ClashPayload payload = convertClashPayload(entries, behavior);
            // Rules dropped from the payload are counted even when the whole provider is then left
            // out.
            for (const auto &[kind, count] : payload.leftOut)
                m_rulesLeftOut[kind] += count;
            if (payload.rules.empty()) {
                leaveOut("empty", "rule provider " + quoted(name) + " was left out: it has no rule this app can use");
                continue;
            }
            m_providerAddresses[name] = payload.matchesAddresses;
            m_providerTags[name] = name;
            m_ruleSets.push_back(json::object{{"type", "inline"}, {"tag", name}, {"rules", std::move(payload.rules)}});
        }
        std::vector<std::string> unread;
        pv.unread(unread);
        for (const auto &key : unread)
            ++m_providerOptions[key];
    }
}

// Turns the rule list into route rules after two fixed rules for the Direct and Global clash
// modes. MATCH or FINAL sets the final outbound, and the last one written wins. PASS rules, and
// conditions that convertClashCondition cannot express, are counted as left out. Malformed lines
// and unknown targets fail with the rule's index and at most its first 80 characters.
void Converter::convertRules(const YAML::Node &list)
{
    // The clash modes behave as in Clash: Direct sends everything directly, Global through GLOBAL.
    m_rules.push_back(json::object{{"clash_mode", "Direct"}, {"outbound", "DIRECT"}});
    m_rules.push_back(json::object{{"clash_mode", "Global"}, {"outbound", "GLOBAL"}});
    if (!list.IsDefined() || list.IsNull())
        return;
    if (!list.IsSequence())
        throw ConfigError("rules must be a list");

    ClashRuleContext context;
    // Callbacks let the rule converter add geo rule sets and look up providers. A left-out
    // provider gives nullopt, and an undeclared one fails.
    context.geoTag = [this](const std::string &kind, const std::string &code) { return geoTag(kind, code); };
    context.providerTag = [this](const std::string &provider) -> std::optional<std::string> {
        if (const auto it = m_providerTags.find(provider); it != m_providerTags.end())
            return it->second;
        if (m_providersLeftOut.contains(provider))
            return std::nullopt;
        throw ConfigError("the rule set " + quoted(provider) + " is not among the profile's rule-providers");
    };
    // A provider that is unknown, or was left out, counts as matching names only.
    context.providerMatchesAddresses = [this](const std::string &provider) {
        const auto it = m_providerAddresses.find(provider);
        return it != m_providerAddresses.end() && it->second;
    };

    bool resolving = false;
    std::size_t index = 0;
    for (const YAML::Node &node : list) {
        m_budget.node();
        const std::string where = "rules[" + std::to_string(index++) + "]";
        if (!node.IsScalar())
            throw ConfigError(where + " must be a text such as DOMAIN-SUFFIX,example.com,Proxy");
        m_budget.bytes(node.Scalar().size());
        const ClashRuleLine line = splitClashRule(node.Scalar(), true);
        // Truncated to 80 bytes so that a long rule cannot flood the message.
        const std::string named = where + " " + quoted(node.Scalar().substr(0, 80));
        if (line.kind == "MATCH" || line.kind == "FINAL") {
            if (line.target.empty())
                throw ConfigError(named + ": " + line.kind + " needs a target such as MATCH,Proxy");
            m_final = targetTag(line.target, named);
            continue;
        }
        if (line.value.empty() || line.target.empty())
            throw ConfigError(named
                              + ": a rule needs a kind, a value and a target, such as DOMAIN-SUFFIX,example.com,Proxy");
        if (line.target == "PASS") {
            ++m_rulesLeftOut[line.kind];
            continue;
        }
        ClashCondition c;
        try {
            c = convertClashCondition(line, context);
        } catch (const ConfigError &e) {
            throw ConfigError(named + ": " + e.what());
        }
        if (!c.rule) {
            ++m_rulesLeftOut[c.leftOutKind]; // its target may name what was left out with it (SUB-RULE)
            continue;
        }
        // The target is resolved only for rules that are kept.
        const std::string target = targetTag(line.target, named);
        if (c.needsAddresses && !resolving) {
            // Clash looks a name up at the first address rule that allows it; from there on every
            // rule also sees the addresses.
            m_rules.push_back(json::object{{"action", "resolve"}});
            resolving = true;
        }
        // Each kept rule costs one more node of the budget.
        json::object rule = std::move(*c.rule);
        rule["outbound"] = target;
        m_budget.node();
        m_rules.push_back(std::move(rule));
    }
}

// Flattens the tallies into ConversionWarnings, one per distinct key with its count, in a fixed
// order of kinds. Within a kind, std::map orders the keys by name, while provider warnings keep
// the order in which they were recorded. Example: three SCRIPT rules left out give "3 rules of
// kind SCRIPT were left out".
std::vector<ConversionWarning> Converter::warnings() const
{
    std::vector<ConversionWarning> out;
    for (const auto &[kind, count] : m_rulesLeftOut)
        out.push_back(
            {"rules",
             kind,
             count,
             {},
             plural(count, "rule", "rules") + " of kind " + kind + (count == 1 ? " was" : " were") + " left out"});
    for (const auto &w : m_providerWarnings)
        out.push_back(w);
    for (const auto &[option, count] : m_providerOptions)
        out.push_back(
            {"rule-provider-option",
             option,
             count,
             {},
             "the option " + option + " was left out of " + plural(count, "rule provider", "rule providers")});
    for (const auto &[type, count] : m_unusableTypes)
        out.push_back({"proxy-type",
                       type,
                       count,
                       {},
                       plural(count, "proxy", "proxies") + " of type " + type + " cannot be used by this app"});
    for (const auto &[option, count] : m_proxyOptions)
        out.push_back({"proxy-option",
                       option,
                       count,
                       {},
                       "the option " + option + " was left out of " + plural(count, "proxy", "proxies")});
    // "*" stands for every provider and is shown as (all).
    for (const auto &[provider, count] : m_proxyProviders)
        out.push_back({"proxy-provider",
                       provider == "*" ? std::string("(all)") : provider,
                       count,
                       {},
                       "the proxies of proxy provider " + (provider == "*" ? std::string("(all)") : provider)
                           + " were left out of " + plural(count, "group", "groups")});
    for (const auto &[type, count] : m_approximatedGroups)
        out.push_back(
            {"group-type",
             type,
             count,
             {},
             plural(count, "group", "groups") + " of type " + type + " now pick the fastest member (url-test)"});
    for (const auto &[option, count] : m_groupOptions)
        out.push_back({"group-option",
                       option,
                       count,
                       {},
                       "the option " + option + " was left out of " + plural(count, "group", "groups")});
    for (const auto &setting : m_settings)
        out.push_back({"setting", setting, 1, {}, "the setting " + setting + " was left out"});
    if (m_unknownMode)
        out.push_back({"mode",
                       *m_unknownMode,
                       1,
                       {},
                       "the mode " + *m_unknownMode + " is unknown; the profile starts in Rule mode"});
    return out;
}

// The order of steps matters. Proxies and groups are read before dialer proxies are checked and
// before rule providers, whose download proxy may name them. Groups are converted once every name
// exists, and rules come last because they resolve groups, providers and geo sets.
ConversionResult Converter::run(const YAML::Node &root)
{
    // The root is a mapping here, as isClashProfile checked.
    const Entries top = mergedEntries(root, m_budget);
    // Settings that are not converted are noted for warnings. Proxy providers are only flagged as
    // present, for include-all.
    for (const auto &kv : top) {
        static const std::set<std::string, std::less<>> leftOutSettings = {
            "dns", "hosts", "sniffer", "tunnels", "listeners", "sub-rules", "script", "ntp"};
        if (leftOutSettings.contains(kv.first) && !kv.second.IsNull())
            m_settings.push_back(kv.first);
        if ((kv.first == "proxy-providers" || kv.first == "proxy-provider") && kv.second.IsMap()
            && kv.second.size() > 0)
            m_hasProxyProviders = true;
        if (kv.first == "global-client-fingerprint" && kv.second.IsScalar())
            m_globalFingerprint = kv.second.Scalar();
    }

    readProxies(section(top, "proxies", "Proxy"));
    readGroups(section(top, "proxy-groups", "Proxy Group"));
    // A dialer proxy that names a group is fine; one that names nothing is not.
    for (const auto &name : m_proxyNames) {
        if (const json::value *via = m_proxies[name].if_contains("detour"))
            (void)targetTag(std::string(via->as_string()), "proxy " + quoted(name) + ": dialer-proxy");
    }
    readRuleProviders(section(top, "rule-providers", nullptr));
    convertGroups();
    convertRules(section(top, "rules", "Rule"));

    // GLOBAL selects among every group, then every proxy, then DIRECT, in that order.
    json::array everything;
    for (const auto &n : m_groupNames)
        everything.push_back(json::value(n));
    for (const auto &n : m_proxyNames)
        everything.push_back(json::value(n));
    everything.push_back("DIRECT");

    // Outbound order: groups, GLOBAL, proxies, relay copies, then DIRECT and REJECT. The objects
    // are moved, not copied, out of the converter's containers.
    json::array outbounds;
    for (auto &g : m_groups)
        outbounds.push_back(std::move(g));
    outbounds.push_back(json::object{{"type", "selector"}, {"tag", "GLOBAL"}, {"outbounds", std::move(everything)}});
    for (const auto &n : m_proxyNames)
        outbounds.push_back(std::move(m_proxies[n]));
    for (auto &h : m_hops)
        outbounds.push_back(std::move(h));
    outbounds.push_back(json::object{{"type", "direct"}, {"tag", "DIRECT"}});
    outbounds.push_back(json::object{{"type", "block"}, {"tag", "REJECT"}});

    // Without a MATCH rule, the final outbound is the first group, otherwise the first proxy,
    // otherwise DIRECT.
    if (m_final.empty())
        m_final = !m_groupNames.empty() ? m_groupNames.front()
            : !m_proxyNames.empty()     ? m_proxyNames.front()
                                        : "DIRECT";

    json::object config;
    config["log"] = json::object{{"level", "info"}};
    // A recognised mode becomes the Clash API's default mode. An unknown non-empty mode is only
    // reported as a warning.
    for (const auto &kv : top) {
        if (kv.first != "mode" || !kv.second.IsScalar())
            continue;
        if (const auto canonical = canonicalMode(kv.second.Scalar()))
            config["experimental"] = json::object{{"clash_api", json::object{{"default_mode", *canonical}}}};
        else if (!kv.second.Scalar().empty())
            m_unknownMode = kv.second.Scalar();
    }
    config["outbounds"] = std::move(outbounds);
    json::object route{{"rules", std::move(m_rules)}};
    if (!m_ruleSets.empty())
        route["rule_set"] = std::move(m_ruleSets);
    route["final"] = m_final;
    config["route"] = std::move(route);

    ConversionResult result;
    // The pretty text is checked against the size limit, and the configuration is then checked by
    // parseCoreConfigDocument before the warnings are collected.
    result.json = toPrettyJson(config);
    if (result.json.size() > maxConvertedBytes)
        throw ConfigError("the converted profile would be larger than "
                          + std::to_string(maxConvertedBytes / (1024 * 1024)) + " MiB (the limit for a profile)");
    (void)parseCoreConfigDocument(config); // the result must pass the same check as any configuration
    result.warnings = warnings();
    return result;
}

// Writes JSON with two spaces of indentation per level, one member or element per line, and {} or
// [] for empty containers. Keys and scalars go through boost::json's serializer, so their escaping
// matches compact output. Keys keep their insertion order.
void writePretty(std::string &out, const json::value &v, int indent)
{
    const std::string pad(std::size_t(indent) * 2, ' ');
    const std::string inner(std::size_t(indent + 1) * 2, ' ');
    if (v.is_object()) {
        const json::object &o = v.get_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto &kv : o) {
            if (!first)
                out += ",\n";
            first = false;
            out += inner + json::serialize(json::value(kv.key())) + ": ";
            writePretty(out, kv.value(), indent + 1);
        }
        out += "\n" + pad + "}";
    } else if (v.is_array()) {
        const json::array &a = v.get_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto &e : a) {
            if (!first)
                out += ",\n";
            first = false;
            out += inner;
            writePretty(out, e, indent + 1);
        }
        out += "\n" + pad + "]";
    } else {
        out += json::serialize(v);
    }
}

// A YAML mapping counts as a Clash profile when it has a proxies or proxy-groups key, in the new
// or the old spelling. Rules alone do not qualify.
bool isClashProfile(const YAML::Node &root)
{
    if (!root.IsMap())
        return false;
    for (const auto &kv : root) {
        if (kv.first.IsScalar()
            && (kv.first.Scalar() == "proxies" || kv.first.Scalar() == "proxy-groups" || kv.first.Scalar() == "Proxy"
                || kv.first.Scalar() == "Proxy Group"))
            return true;
    }
    return false;
}

} // namespace

// reason is written only when it is set.
json::object ConversionWarning::toJson() const
{
    json::object o{{"kind", kind}, {"name", name}, {"count", std::int64_t(count)}};
    if (!reason.empty())
        o["reason"] = reason;
    o["message"] = message;
    return o;
}

// Pretty form of any JSON value, using writePretty from indentation level zero.
std::string toPrettyJson(const json::value &value)
{
    std::string out;
    writePretty(out, value, 0);
    return out;
}

// The first non-blank character decides the format. JSON, starting with {, is validated and
// returned as given, with no warnings. Anything else must parse as YAML and look like a Clash
// profile. yaml-cpp errors raised during conversion also become ConfigError.
ConversionResult convertProfileWithWarnings(std::string_view content, const ConversionOptions &options)
{
    std::string_view text = content;
    // A UTF-8 byte-order mark is removed, so it is neither taken as content nor returned.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    const auto firstNonSpace = text.find_first_not_of(" \t\r\n");
    if (firstNonSpace == std::string_view::npos)
        throw ConfigError("the content is empty");
    if (text[firstNonSpace] == '{') {
        // JSON: a sing-box configuration, passed through unchanged once it is valid.
        (void)parseCoreConfig(text);
        // The returned text is the input with any byte-order mark removed.
        return {std::string(text), {}};
    }
    // Checked before YAML::Load, which recurses as deep as the nesting goes.
    if (tooDeep(text))
        throw ConfigError("unsupported content: nesting too deep");
    YAML::Node root;
    try {
        // yaml-cpp counts lines from zero, hence the + 1 in the message.
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception &e) {
        throw ConfigError("unsupported content: neither a sing-box JSON configuration nor a Clash YAML profile "
                          "(YAML error at line "
                          + std::to_string(e.mark.line + 1) + ": " + e.msg + ")");
    }
    if (!isClashProfile(root))
        throw ConfigError("unsupported content: neither a sing-box JSON configuration nor a Clash YAML profile");
    try {
        // The budget is sized from the text after the byte-order mark is removed.
        Converter converter(options, text.size());
        return converter.run(root);
    } catch (const YAML::Exception &e) {
        throw ConfigError("invalid Clash profile: " + e.msg);
    }
}

// Runs the same conversion with the declaration's default options and keeps only the JSON.
std::string convertProfile(std::string_view content)
{
    return convertProfileWithWarnings(content).json;
}

} // namespace norvane::coreservice
