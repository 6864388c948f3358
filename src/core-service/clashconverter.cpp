#include "core-service/clashconverter.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <yaml-cpp/yaml.h>

#include "core-service/coreconfig.h"
#include "core-service/jsonrpc.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

namespace json = boost::json;

namespace {

// Nesting that no profile needs; deeper input is refused before the YAML parser recurses into it.
constexpr int maxNesting = 64;

std::string quoted(std::string_view s)
{
    return "\"" + std::string(s) + "\"";
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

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
            depth = std::max(0, depth - 1);
        }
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

// Reads one Clash proxy, group or rule; errors name it.
class Item
{
public:
    Item(const YAML::Node &node, std::string where)
        : m_node(node)
        , m_where(std::move(where))
    {
    }

    [[noreturn]] void fail(const std::string &message) const { throw ConfigError(m_where + ": " + message); }

    [[nodiscard]] bool has(const char *key) const { return m_node[key] && !m_node[key].IsNull(); }

    [[nodiscard]] std::optional<std::string> text(const char *key) const
    {
        if (!has(key))
            return std::nullopt;
        const YAML::Node v = m_node[key];
        if (!v.IsScalar())
            fail(std::string(key) + " must be a text");
        return v.as<std::string>();
    }

    [[nodiscard]] std::string requiredText(const char *key) const
    {
        auto v = text(key);
        if (!v || v->empty())
            fail(std::string(key) + " is required");
        return *v;
    }

    [[nodiscard]] std::optional<std::int64_t> integer(const char *key) const
    {
        if (!has(key))
            return std::nullopt;
        try {
            return m_node[key].as<std::int64_t>();
        } catch (const YAML::Exception &) {
            fail(std::string(key) + " must be a number");
        }
    }

    [[nodiscard]] std::optional<bool> boolean(const char *key) const
    {
        if (!has(key))
            return std::nullopt;
        try {
            return m_node[key].as<bool>();
        } catch (const YAML::Exception &) {
            fail(std::string(key) + " must be true or false");
        }
    }

    [[nodiscard]] std::vector<std::string> texts(const char *key) const
    {
        std::vector<std::string> out;
        if (!has(key))
            return out;
        const YAML::Node v = m_node[key];
        if (v.IsScalar())
            return {v.as<std::string>()};
        if (!v.IsSequence())
            fail(std::string(key) + " must be a list");
        for (const YAML::Node &e : v) {
            if (!e.IsScalar())
                fail(std::string(key) + " must hold only texts");
            out.push_back(e.as<std::string>());
        }
        return out;
    }

    [[nodiscard]] YAML::Node map(const char *key) const
    {
        if (!has(key))
            return YAML::Node();
        if (!m_node[key].IsMap())
            fail(std::string(key) + " must be a mapping");
        return m_node[key];
    }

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

private:
    YAML::Node m_node;
    std::string m_where;
};

json::value yamlToJson(const YAML::Node &node, int depth = 0)
{
    if (depth > maxNesting)
        throw ConfigError("nesting too deep");
    if (node.IsMap()) {
        json::object o;
        for (const auto &kv : node)
            o[kv.first.as<std::string>()] = yamlToJson(kv.second, depth + 1);
        return o;
    }
    if (node.IsSequence()) {
        json::array a;
        for (const YAML::Node &e : node)
            a.push_back(yamlToJson(e, depth + 1));
        return a;
    }
    if (node.IsScalar())
        return json::value(node.as<std::string>());
    return nullptr;
}

void addTls(json::object &out, const Item &p, bool enabled, const char *sniKey)
{
    if (!enabled)
        return;
    json::object tls;
    tls["enabled"] = true;
    if (auto sni = p.text(sniKey))
        tls["server_name"] = *sni;
    if (p.boolean("skip-cert-verify").value_or(false))
        tls["insecure"] = true;
    if (const auto alpn = p.texts("alpn"); !alpn.empty()) {
        json::array a;
        for (const auto &x : alpn)
            a.push_back(json::value(x));
        tls["alpn"] = std::move(a);
    }
    if (auto fingerprint = p.text("client-fingerprint"))
        tls["utls"] = json::object{{"enabled", true}, {"fingerprint", *fingerprint}};
    if (const YAML::Node reality = p.map("reality-opts"); reality.IsMap()) {
        Item r(reality, p.where() + ".reality-opts");
        json::object ro{{"enabled", true}};
        if (auto key = r.text("public-key"))
            ro["public_key"] = *key;
        if (auto id = r.text("short-id"))
            ro["short_id"] = *id;
        tls["reality"] = std::move(ro);
    }
    out["tls"] = std::move(tls);
}

void addTransport(json::object &out, const Item &p)
{
    const std::string network = p.text("network").value_or("tcp");
    if (network == "ws") {
        json::object t{{"type", "ws"}};
        if (const YAML::Node opts = p.map("ws-opts"); opts.IsMap()) {
            Item o(opts, p.where() + ".ws-opts");
            if (auto path = o.text("path"))
                t["path"] = *path;
            if (const YAML::Node headers = o.map("headers"); headers.IsMap())
                t["headers"] = yamlToJson(headers);
        }
        out["transport"] = std::move(t);
    } else if (network == "grpc") {
        json::object t{{"type", "grpc"}};
        if (const YAML::Node opts = p.map("grpc-opts"); opts.IsMap()) {
            if (auto name = Item(opts, p.where() + ".grpc-opts").text("grpc-service-name"))
                t["service_name"] = *name;
        }
        out["transport"] = std::move(t);
    } else if (network == "h2" || network == "http") {
        out["transport"] = json::object{{"type", "http"}};
    }
}

json::object convertProxy(const Item &p, const std::string &name)
{
    const std::string type = lower(p.requiredText("type"));
    json::object out;
    auto common = [&](const char *singType) {
        out["type"] = singType;
        out["tag"] = name;
        out["server"] = p.requiredText("server");
        out["server_port"] = std::int64_t(p.port());
    };
    if (type == "socks5") {
        common("socks");
        out["version"] = "5";
        if (auto u = p.text("username"))
            out["username"] = *u;
        if (auto pw = p.text("password"))
            out["password"] = *pw;
    } else if (type == "http") {
        common("http");
        if (auto u = p.text("username"))
            out["username"] = *u;
        if (auto pw = p.text("password"))
            out["password"] = *pw;
        addTls(out, p, p.boolean("tls").value_or(false), "sni");
    } else if (type == "ss") {
        common("shadowsocks");
        out["method"] = p.requiredText("cipher");
        out["password"] = p.requiredText("password");
        if (auto plugin = p.text("plugin")) {
            out["plugin"] = *plugin == "obfs" ? std::string("obfs-local") : *plugin;
            if (const YAML::Node opts = p.map("plugin-opts"); opts.IsMap()) {
                Item o(opts, p.where() + ".plugin-opts");
                std::string text;
                if (auto mode = o.text("mode"))
                    text += (*plugin == "obfs" ? "obfs=" : "mode=") + *mode;
                if (auto host = o.text("host"))
                    text += (text.empty() ? "" : ";") + std::string(*plugin == "obfs" ? "obfs-host=" : "host=") + *host;
                if (o.boolean("tls").value_or(false))
                    text += text.empty() ? "tls" : ";tls";
                if (auto path = o.text("path"))
                    text += (text.empty() ? "" : ";") + std::string("path=") + *path;
                out["plugin_opts"] = text;
            }
        }
    } else if (type == "vmess") {
        common("vmess");
        out["uuid"] = p.requiredText("uuid");
        out["alter_id"] = p.integer("alterId").value_or(0);
        out["security"] = p.text("cipher").value_or("auto");
        addTls(out, p, p.boolean("tls").value_or(false), "servername");
        addTransport(out, p);
    } else if (type == "vless") {
        common("vless");
        out["uuid"] = p.requiredText("uuid");
        if (auto flow = p.text("flow"))
            out["flow"] = *flow;
        addTls(out, p, p.boolean("tls").value_or(false), "servername");
        addTransport(out, p);
    } else if (type == "trojan") {
        common("trojan");
        out["password"] = p.requiredText("password");
        addTls(out, p, true, "sni");
        addTransport(out, p);
    } else if (type == "hysteria2" || type == "hy2") {
        common("hysteria2");
        out["password"] = p.requiredText("password");
        if (auto obfs = p.text("obfs")) {
            json::object o{{"type", *obfs}};
            if (auto pw = p.text("obfs-password"))
                o["password"] = *pw;
            out["obfs"] = std::move(o);
        }
        addTls(out, p, true, "sni");
    } else if (type == "tuic") {
        common("tuic");
        out["uuid"] = p.requiredText("uuid");
        if (auto pw = p.text("password"))
            out["password"] = *pw;
        if (auto cc = p.text("congestion-controller"))
            out["congestion_control"] = *cc;
        if (auto mode = p.text("udp-relay-mode"))
            out["udp_relay_mode"] = *mode;
        addTls(out, p, true, "sni");
    } else {
        // Kept under its own type; the core lists it and reports it as unsupported when used.
        out["type"] = type;
        out["tag"] = name;
        if (auto server = p.text("server"))
            out["server"] = *server;
        if (p.has("port"))
            out["server_port"] = std::int64_t(p.port());
    }
    return out;
}

std::string convertClash(const YAML::Node &root)
{
    json::array proxies;
    json::array groups;
    std::set<std::string> names;
    std::vector<std::string> proxyNames;
    std::vector<std::string> groupNames;

    auto claim = [&](const std::string &name, const std::string &where) {
        if (name == "DIRECT" || name == "REJECT" || name == "GLOBAL")
            throw ConfigError(where + ": the name " + quoted(name) + " is reserved");
        if (!names.insert(name).second)
            throw ConfigError(where + ": duplicate name " + quoted(name));
    };

    if (const YAML::Node list = root["proxies"]; list && !list.IsNull()) {
        if (!list.IsSequence())
            throw ConfigError("proxies must be a list");
        std::size_t index = 0;
        for (const YAML::Node &node : list) {
            const std::string where = "proxies[" + std::to_string(index++) + "]";
            if (!node.IsMap())
                throw ConfigError(where + " must be a mapping");
            const std::string name = Item(node, where).requiredText("name");
            const Item p(node, "proxy " + quoted(name));
            claim(name, p.where());
            proxies.push_back(convertProxy(p, name));
            proxyNames.push_back(name);
        }
    }

    std::vector<std::pair<std::string, Item>> groupItems;
    if (const YAML::Node list = root["proxy-groups"]; list && !list.IsNull()) {
        if (!list.IsSequence())
            throw ConfigError("proxy-groups must be a list");
        std::size_t index = 0;
        for (const YAML::Node &node : list) {
            const std::string where = "proxy-groups[" + std::to_string(index++) + "]";
            if (!node.IsMap())
                throw ConfigError(where + " must be a mapping");
            const std::string name = Item(node, where).requiredText("name");
            Item g(node, "proxy group " + quoted(name));
            claim(name, g.where());
            groupNames.push_back(name);
            groupItems.emplace_back(name, g);
        }
    }

    auto targetTag = [&](const std::string &target, const std::string &where) -> std::string {
        if (target == "DIRECT")
            return "DIRECT";
        if (target == "REJECT" || target == "REJECT-DROP")
            return "REJECT";
        if (target == "GLOBAL" || names.contains(target))
            return target;
        throw ConfigError(where + ": " + quoted(target) + " is not a proxy or group");
    };

    for (const auto &[name, g] : groupItems) {
        const std::string type = lower(g.requiredText("type"));
        json::array members;
        for (const std::string &m : g.texts("proxies"))
            members.push_back(json::value(targetTag(m, g.where())));
        if (members.empty())
            members.push_back("DIRECT"); // a group fed only by providers, which are not fetched
        json::object out;
        const bool tested = type == "url-test" || type == "fallback" || type == "load-balance";
        out["type"] = tested ? "urltest" : "selector";
        out["tag"] = name;
        out["outbounds"] = std::move(members);
        if (tested) {
            if (auto url = g.text("url"))
                out["url"] = *url;
            if (auto interval = g.integer("interval"); interval && *interval > 0)
                out["interval"] = std::to_string(*interval) + "s";
            if (auto tolerance = g.integer("tolerance"); tolerance && *tolerance >= 0)
                out["tolerance"] = *tolerance;
        }
        groups.push_back(std::move(out));
    }

    json::array everything;
    for (const auto &n : groupNames)
        everything.push_back(json::value(n));
    for (const auto &n : proxyNames)
        everything.push_back(json::value(n));
    everything.push_back("DIRECT");

    json::array outbounds;
    for (auto &g : groups)
        outbounds.push_back(std::move(g));
    outbounds.push_back(json::object{{"type", "selector"}, {"tag", "GLOBAL"}, {"outbounds", everything}});
    for (auto &p : proxies)
        outbounds.push_back(std::move(p));
    outbounds.push_back(json::object{{"type", "direct"}, {"tag", "DIRECT"}});
    outbounds.push_back(json::object{{"type", "block"}, {"tag", "REJECT"}});

    // The clash modes behave as in Clash: Direct sends everything directly, Global through GLOBAL.
    json::array rules;
    rules.push_back(json::object{{"clash_mode", "Direct"}, {"outbound", "DIRECT"}});
    rules.push_back(json::object{{"clash_mode", "Global"}, {"outbound", "GLOBAL"}});
    std::string final = !groupNames.empty() ? groupNames.front() : !proxyNames.empty() ? proxyNames.front() : "DIRECT";
    if (const YAML::Node list = root["rules"]; list && !list.IsNull()) {
        if (!list.IsSequence())
            throw ConfigError("rules must be a list");
        std::size_t index = 0;
        for (const YAML::Node &node : list) {
            const std::string where = "rules[" + std::to_string(index++) + "]";
            if (!node.IsScalar())
                throw ConfigError(where + " must be a text");
            std::vector<std::string> parts;
            std::string text = node.as<std::string>();
            std::size_t start = 0;
            for (;;) {
                const auto comma = text.find(',', start);
                std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                part.erase(0, part.find_first_not_of(" \t"));
                part.erase(part.find_last_not_of(" \t") + 1);
                parts.push_back(part);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            const std::string kind = parts[0];
            if (kind == "MATCH" || kind == "FINAL") {
                if (parts.size() < 2)
                    throw ConfigError(where + ": " + kind + " needs a target");
                final = targetTag(parts[1], where);
                continue;
            }
            if (parts.size() < 3)
                throw ConfigError(where + ": expected TYPE,VALUE,TARGET");
            const std::string target = targetTag(parts[2], where);
            json::object rule;
            if (kind == "DOMAIN") {
                rule["domain"] = json::array{json::value(parts[1])};
            } else if (kind == "DOMAIN-SUFFIX") {
                rule["domain_suffix"] = json::array{json::value(parts[1])};
            } else if (kind == "DOMAIN-KEYWORD") {
                rule["domain_keyword"] = json::array{json::value(parts[1])};
            } else if (kind == "IP-CIDR" || kind == "IP-CIDR6") {
                if (!Cidr::parse(parts[1]))
                    throw ConfigError(where + ": " + quoted(parts[1]) + " is not an address block");
                rule["ip_cidr"] = json::array{json::value(parts[1])};
            } else if (kind == "DST-PORT") {
                int port = -1;
                try {
                    port = std::stoi(parts[1]);
                } catch (const std::exception &) {
                }
                if (port < 0 || port > 65535)
                    throw ConfigError(where + ": " + quoted(parts[1]) + " is not a port");
                rule["port"] = json::array{port};
            } else {
                continue; // rule kinds this build cannot evaluate are left out
            }
            rule["outbound"] = target;
            rules.push_back(std::move(rule));
        }
    }

    json::object config;
    config["log"] = json::object{{"level", "info"}};
    if (const YAML::Node mode = root["mode"]; mode && mode.IsScalar()) {
        if (const auto canonical = canonicalMode(mode.as<std::string>()))
            config["experimental"] = json::object{{"clash_api", json::object{{"default_mode", *canonical}}}};
    }
    config["outbounds"] = std::move(outbounds);
    config["route"] = json::object{{"rules", std::move(rules)}, {"final", final}};
    const std::string text = toPrettyJson(config);
    (void)parseCoreConfigDocument(config); // the result must pass the same check as any configuration
    return text;
}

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

} // namespace

std::string toPrettyJson(const json::value &value)
{
    std::string out;
    writePretty(out, value, 0);
    return out;
}

std::string convertProfile(std::string_view content)
{
    std::string_view text = content;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    const auto firstNonSpace = text.find_first_not_of(" \t\r\n");
    if (firstNonSpace == std::string_view::npos)
        throw ConfigError("the content is empty");
    if (text[firstNonSpace] == '{') {
        // JSON: a sing-box configuration, passed through unchanged once it is valid.
        (void)parseCoreConfig(text);
        return std::string(text);
    }
    if (tooDeep(text))
        throw ConfigError("unsupported content: nesting too deep");
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception &e) {
        throw ConfigError("unsupported content: neither a sing-box JSON configuration nor a Clash YAML profile ("
                          + std::string(e.what()) + ")");
    }
    if (!root.IsMap() || !(root["proxies"] || root["proxy-groups"]))
        throw ConfigError("unsupported content: neither a sing-box JSON configuration nor a Clash YAML profile");
    try {
        return convertClash(root);
    } catch (const YAML::Exception &e) {
        throw ConfigError(std::string("invalid Clash profile: ") + e.what());
    }
}

} // namespace norvane::coreservice
