// core.convert on Clash profiles: merge keys and old-style keys, every rule kind and proxy type the
// converter maps, rule providers, relay chains, the warnings that name what was left out, errors in
// plain words, and the bounds that keep a small hostile profile from taking the core's memory.
#include <sys/resource.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core-service/clashconverter.h"
#include "core-service/clashrules.h"
#include "core-service/coreconfig.h"
#include "core-service/router.h"
#include "core-service/serviceerrors.h"

namespace {

using namespace norvane::coreservice;
namespace json = boost::json;

// A profile of one proxy named "a" that converts with no warnings. It ends inside the proxies
// list, so a test can append "  - {...}" to add a second proxy, or append rules and groups that
// target "a".
const std::string kProxy = "proxies:\n  - {name: a, type: socks5, server: h, port: 1}\n";

// Parses the converted text and drops the warnings. Tests that check warnings call
// convertProfileWithWarnings directly. A ConfigError from the conversion passes through to the
// caller.
json::value convertToJson(const std::string &yaml, const ConversionOptions &options = {})
{
    return json::parse(convertProfileWithWarnings(yaml, options).json);
}

// Linear search of the "outbounds" array; the first outbound with that tag wins. The pointer
// points into doc, so doc must outlive it. at() throws when the document has no "outbounds" key at
// all.
const json::object *outbound(const json::value &doc, std::string_view tag)
{
    for (const auto &o : doc.at("outbounds").as_array()) {
        if (o.at("tag").as_string() == tag)
            return &o.as_object();
    }
    // No outbound carries the tag.
    return nullptr;
}

// Comparing serialized text checks the key order as well as the values. A missing tag gives a
// readable placeholder instead of a null dereference, so a failing EXPECT_EQ shows which outbound
// was absent.
std::string outboundText(const json::value &doc, std::string_view tag)
{
    const json::object *o = outbound(doc, tag);
    return o ? json::serialize(*o) : "(no outbound " + std::string(tag) + ")";
}

// The route rules after the two mode rules every conversion starts with.
json::array profileRules(const json::value &doc)
{
    // Assumes every converted document has at least the two mode rules. Skipping them leaves only
    // what the profile's own rules produced, in order.
    const json::array &all = doc.at("route").at("rules").as_array();
    return json::array(all.begin() + 2, all.end());
}

// Returns the ConfigError message, or an empty string when the conversion succeeds. Callers search
// the result with find, so an unexpected success fails as npos. Exceptions of other types escape
// into the test.
std::string errorOf(const std::string &yaml)
{
    try {
        (void)convertProfileWithWarnings(yaml);
        return {};
    } catch (const ConfigError &e) {
        return e.what();
    }
}

// Exercises the YAML merge key "<<". Keys written in the mapping itself beat merged ones wherever
// they stand. Of a list of merged mappings, the earlier one wins. Merging never reaches into
// nested mappings.
TEST(ClashConversion, MergeKeysApplyWithLocalKeysFirstAndOldStyleKeysStillRead)
{
    // name labels the trace, tag picks the outbound to compare, and expected is its exact
    // serialized form.
    struct Case
    {
        const char *name;
        std::string yaml;
        const char *tag;
        std::string expected;
    };
    // In the shallow case the anchor's ws-opts has path and headers but the proxy's own ws-opts
    // has only path. The expected transport therefore has path "/own" and no headers. The
    // old-style case gives udp: true and its socks outbound has no "network" field. The socks5
    // case of the proxy-type test lacks udp and gets "network":"tcp".
    const std::vector<Case> cases = {
        {"a group built from an anchor",
         kProxy
             + "t: &t {type: url-test, url: 'http://x.test/', interval: 300}\n"
               "proxy-groups:\n  - {<<: *t, name: G, proxies: [a]}\n",
         "G", R"({"type":"urltest","tag":"G","outbounds":["a"],"url":"http://x.test/","interval":"300s"})"},
        {"a local key wins even when written before the merge key",
         kProxy + "t: &t {type: url-test, proxies: [a]}\nproxy-groups:\n  - {type: select, name: G, <<: *t}\n", "G",
         R"({"type":"selector","tag":"G","outbounds":["a"]})"},
        {"of several merged mappings the earlier wins",
         kProxy
             + "x: &x {type: select}\ny: &y {type: url-test, proxies: [a]}\n"
               "proxy-groups:\n  - {name: G, <<: [*x, *y]}\n",
         "G", R"({"type":"selector","tag":"G","outbounds":["a"]})"},
        {"merging is shallow: a nested mapping is taken whole",
         "o: &o {network: ws, ws-opts: {path: /base, headers: {Host: base.test}}}\n"
         "proxies:\n  - {<<: *o, name: v, type: vmess, server: s, port: 1, uuid: u, udp: true, ws-opts: {path: "
         "/own}}\n",
         "v",
         R"({"type":"vmess","tag":"v","server":"s","server_port":1,"uuid":"u","alter_id":0,"security":"auto","transport":{"type":"ws","path":"/own"}})"},
        {"old-style top-level keys",
         "Proxy:\n  - {name: a, type: socks5, server: h, port: 1, udp: true}\nProxy Group:\n"
         "  - {name: G, type: select, proxies: [a]}\nRule:\n  - MATCH,G\n",
         "G", R"({"type":"selector","tag":"G","outbounds":["a"]})"},
        {"an empty new key falls back to the old one",
         "proxies: []\nProxy:\n  - {name: a, type: socks5, server: h, port: 1, udp: true}\n", "a",
         R"({"type":"socks","tag":"a","server":"h","server_port":1,"version":"5"})"},
    };
    // Each case converts on its own; SCOPED_TRACE puts the case name in any failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outboundText(convertToJson(c.yaml), c.tag), c.expected);
    }
    // Rules of the old key still route.
    const json::value old = convertToJson(cases[4].yaml);
    // MATCH,G from the old "Rule" key becomes the route's final outbound rather than a rule.
    EXPECT_EQ(old.at("route").at("final"), json::value("G"));
}

// Each rule is converted alone behind kProxy. A mapped rule must yield one route rule equal to the
// expected condition plus "outbound":"a". A rule left out must yield no rule and one warning. The
// cases show DOMAIN and GEOSITE values lowercased. NOT of one condition becomes "invert":true, not
// a logical rule. An AND holding one unmappable condition (IP-ASN) is dropped whole.
TEST(ClashConversion, EveryRuleKindBecomesTheSameConditionOrIsCountedAsLeftOut)
{
    struct Case
    {
        const char *rule;
        // An empty string marks a rule kind the converter leaves out.
        const char *expected; // the rule without its outbound; "" when it is left out
    };
    const std::vector<Case> cases = {
        {"DOMAIN,Exact.Test,a", R"({"domain":["exact.test"]})"},
        {"DOMAIN-SUFFIX,ads.test,a", R"({"domain_suffix":["ads.test"]})"},
        {"DOMAIN-KEYWORD,video,a", R"({"domain_keyword":["video"]})"},
        {"DOMAIN-REGEX,^a(b|c)\\.test$,a", R"({"domain_regex":["^a(b|c)\\.test$"]})"},
        {"DOMAIN-WILDCARD,*.cdn?.test,a", R"({"domain_regex":["^.*\\.cdn.\\.test$"]})"},
        {"GEOSITE,Google,a", R"({"rule_set":["geosite-google"]})"},
        {"GEOIP,LAN,a,no-resolve", R"({"ip_is_private":true})"},
        {"GEOIP,private,a,no-resolve", R"({"ip_is_private":true})"},
        {"GEOIP,CN,a,no-resolve", R"({"rule_set":["geoip-cn"]})"},
        {"SRC-GEOIP,cn,a", R"({"rule_set":["geoip-cn"],"rule_set_ip_cidr_match_source":true})"},
        {"IP-CIDR,10.0.0.0/8,a,no-resolve", R"({"ip_cidr":["10.0.0.0/8"]})"},
        {"IP-CIDR6,2001:db8::/32,a,no-resolve", R"({"ip_cidr":["2001:db8::/32"]})"},
        {"SRC-IP-CIDR,192.168.1.0/24,a", R"({"source_ip_cidr":["192.168.1.0/24"]})"},
        {"DST-PORT,443,a", R"({"port":[443]})"},
        {"DST-PORT,80/8000-9000,a", R"({"port":[80],"port_range":["8000:9000"]})"},
        {"SRC-PORT,1000-2000,a", R"({"source_port_range":["1000:2000"]})"},
        {"NETWORK,UDP,a", R"({"network":["udp"]})"},
        {"PROCESS-NAME,curl,a", R"({"process_name":["curl"]})"},
        {"PROCESS-PATH,/usr/bin/curl,a", R"({"process_path":["/usr/bin/curl"]})"},
        {"PROCESS-PATH-REGEX,^/opt/.*,a", R"({"process_path_regex":["^/opt/.*"]})"},
        {"UID,1000,a", R"({"user_id":[1000]})"},
        {"AND,((NETWORK,UDP),(DST-PORT,443)),a",
         R"({"type":"logical","mode":"and","rules":[{"network":["udp"]},{"port":[443]}]})"},
        {"OR,((DOMAIN,x.test),(DOMAIN-SUFFIX,y.test)),a",
         R"({"type":"logical","mode":"or","rules":[{"domain":["x.test"]},{"domain_suffix":["y.test"]}]})"},
        {"NOT,((DOMAIN,x.test)),a", R"({"domain":["x.test"],"invert":true})"},
        {"SCRIPT,quic,a", ""},
        {"SUB-RULE,(NETWORK,tcp),sub", ""},
        {"IN-PORT,7890,a", ""},
        {"IP-ASN,13335,a,no-resolve", ""},
        {"AND,((NETWORK,UDP),(IP-ASN,1)),a", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // The rule is single-quoted in the YAML so its commas, parentheses and backslashes stay
        // one scalar. "DST-PORT,80/8000-9000" thus reaches the converter intact and splits into
        // port [80] and port_range "8000:9000".
        const ConversionResult result = convertProfileWithWarnings(kProxy + "rules:\n  - '" + c.rule + "'\n");
        const json::array rules = profileRules(json::parse(result.json));
        // The left-out branch: nothing may reach the route, and exactly one warning of kind
        // "rules" must explain it.
        if (std::string_view(c.expected).empty()) {
            EXPECT_TRUE(rules.empty()) << json::serialize(rules);
            ASSERT_EQ(result.warnings.size(), 1u);
            EXPECT_EQ(result.warnings[0].kind, "rules");
            continue;
        }
        // Exactly one rule, so the converter adds no resolve action or helper rule for this kind.
        ASSERT_EQ(rules.size(), 1u) << json::serialize(rules);
        json::object rule = rules[0].as_object();
        EXPECT_EQ(rule.at("outbound"), json::value("a"));
        // Once the outbound is checked it is erased, so the rest compares with the expected
        // condition as text, key order included.
        rule.erase("outbound");
        EXPECT_EQ(json::serialize(rule), c.expected);
        // A mapped rule adds no warning.
        EXPECT_TRUE(result.warnings.empty());
    }

    // The geo sets are remote binary sets at the one default address.
    const json::value geo = convertToJson(kProxy + "rules:\n  - GEOIP,CN,a,no-resolve\n  - GEOSITE,google,a\n");
    // Each geo rule adds one remote binary rule set, tagged with its kind and lowercased code, in
    // the order the rules name them.
    EXPECT_EQ(
        json::serialize(geo.at("route").at("rule_set")),
        R"([{"type":"remote","tag":"geoip-cn","format":"binary","url":"https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-cn.srs"},)"
        R"({"type":"remote","tag":"geosite-google","format":"binary","url":"https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-google.srs"}])");
}

TEST(ClashConversion, AddressRulesWithoutNoResolveLookTheNameUpWhereClashWould)
{
    const json::value doc = convertToJson(kProxy
                                          + "rules:\n  - DOMAIN,x.test,a\n  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
                                            "  - GEOIP,LAN,DIRECT\n  - IP-CIDR,1.0.0.0/8,a\n  - MATCH,a\n");
    EXPECT_EQ(
        json::serialize(profileRules(doc)),
        R"([{"domain":["x.test"],"outbound":"a"},{"ip_cidr":["10.0.0.0/8"],"outbound":"DIRECT"},)"
        R"({"action":"resolve"},{"ip_is_private":true,"outbound":"DIRECT"},{"ip_cidr":["1.0.0.0/8"],"outbound":"a"}])");
    // The converted configuration still passes the check and routes names by the domain rules.
    const CoreConfig config = parseCoreConfig(json::serialize(doc));
    // The converted document is parsed and routed like any configuration, in "Rule" mode, with a
    // destination given as a host and port 443.
    const Router router(config);
    auto outboundFor = [&router](const char *host) {
        ConnectionMetadata connection;
        connection.destination = Destination::fromHost(host, 443);
        connection.inboundTag = "in";
        return router.decide(connection, "Rule").outbound;
    };
    EXPECT_EQ(outboundFor("x.test"), "a");
    EXPECT_EQ(outboundFor("10.1.2.3"), "DIRECT");
}

TEST(ClashConversion, RuleProvidersBecomeRuleSetsAndLocalFilesAreReadOnlyWhenAllowed)
{
    const std::string yaml = kProxy + R"(p: &p {type: http, interval: 3600, proxy: a}
rule-providers:
  remote: {<<: *p, behavior: classical, url: "https://rules.test/r.yaml", path: ./ruleset/r.yaml}
  texts: {<<: *p, behavior: domain, format: text, url: "https://rules.test/d.txt"}
  binary: {type: http, behavior: domain, format: mrs, url: "https://rules.test/d.mrs"}
  here:
    type: inline
    behavior: classical
    payload: ['DOMAIN-SUFFIX,a.test', 'IP-CIDR,10.0.0.0/8,no-resolve', 'PROCESS-NAME,curl', 'GEOIP,CN', 'DOMAIN,b.test']
  names: {type: inline, behavior: domain, payload: ['+.x.test', '.y.test', '*.z.test', 'exact.test', 'bad..test']}
  blocks: {type: inline, behavior: ipcidr, payload: ['10.0.0.0/8', '10.0.0.1']}
  local: {type: file, behavior: domain, path: ./rules/local.yaml}
rules:
  - RULE-SET,remote,a
  - RULE-SET,texts,DIRECT,no-resolve
  - RULE-SET,binary,REJECT
  - RULE-SET,here,a,src
  - RULE-SET,names,a
  - RULE-SET,blocks,DIRECT
  - RULE-SET,local,a
  - MATCH,a
)";
    // The conversion is kept whole so both the document and the warnings can be checked.
    const ConversionResult result = convertProfileWithWarnings(yaml);
    const json::value doc = json::parse(result.json);
    // In "names", '+.x.test' loses its "+." but '.y.test' keeps its dot. '*.z.test' becomes an
    // anchored regex whose wildcard matches one label.
    EXPECT_EQ(
        json::serialize(doc.at("route").at("rule_set")),
        R"([{"type":"remote","tag":"remote","format":"clash","clash":{"behavior":"classical","format":"yaml"},)"
        R"("url":"https://rules.test/r.yaml","download_detour":"a","update_interval":"3600s"},)"
        R"({"type":"remote","tag":"texts","format":"clash","clash":{"behavior":"domain","format":"text"},)"
        R"("url":"https://rules.test/d.txt","download_detour":"a","update_interval":"3600s"},)"
        R"({"type":"inline","tag":"here","rules":[{"domain_suffix":["a.test"],"ip_cidr":["10.0.0.0/8"],"domain":["b.test"]},{"process_name":["curl"]}]},)"
        R"({"type":"inline","tag":"names","rules":[{"domain_suffix":["x.test",".y.test"],"domain_regex":["^[^.]+\\.z\\.test$"],"domain":["exact.test"]}]},)"
        R"({"type":"inline","tag":"blocks","rules":[{"ip_cidr":["10.0.0.0/8"]}]}])");
    // The resolve action comes first, ahead of RULE-SET,remote, which lacks no-resolve. The "src"
    // flag of the "here" rule becomes rule_set_ip_cidr_match_source. MATCH,a becomes the final
    // outbound and is absent from the list.
    EXPECT_EQ(
        json::serialize(profileRules(doc)),
        R"([{"action":"resolve"},{"rule_set":["remote"],"outbound":"a"},{"rule_set":["texts"],"outbound":"DIRECT"},)"
        R"({"rule_set":["here"],"rule_set_ip_cidr_match_source":true,"outbound":"a"},{"rule_set":["names"],"outbound":"a"},)"
        R"({"rule_set":["blocks"],"outbound":"DIRECT"}])");
    // Only the messages are compared here; the warning-test below covers kind, name and count.
    std::vector<std::string> said;
    for (const ConversionWarning &w : result.warnings)
        said.push_back(w.message);
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "1 rule of kind GEOIP was left out",
                  "2 rules of kind RULE-SET were left out",
                  "1 rule of kind invalid address block was left out",
                  "1 rule of kind invalid domain was left out",
                  "rule provider \"binary\" was left out: its format mrs cannot be read",
                  "rule provider \"local\" was left out: it reads a file of this computer, which a profile may not",
              }));

    // A caller that allows it hands over the provider's file; the path comes as the profile names it.
    ConversionOptions options;
    std::vector<std::string> asked;
    // The callback gets the path exactly as the profile wrote it. The text it returns is read as a
    // YAML payload: '+.local.test' becomes domain_suffix "local.test".
    options.readLocalFile = [&](const std::string &path) -> std::optional<std::string> {
        asked.push_back(path);
        return std::string("payload:\n  - '+.local.test'\n");
    };
    const json::value withFile = convertToJson(yaml, options);
    // Called once, only for the file provider; remote and inline providers never reach it.
    EXPECT_EQ(asked, std::vector<std::string>{"./rules/local.yaml"});
    // The file provider's set comes last among the rule sets.
    EXPECT_EQ(json::serialize(withFile.at("route").at("rule_set").as_array().back()),
              R"({"type":"inline","tag":"local","rules":[{"domain_suffix":["local.test"]}]})");

    // A RULE-SET naming no provider is a ConfigError, not a warning.
    EXPECT_NE(errorOf(kProxy + "rules:\n  - RULE-SET,missing,a\n")
                  .find("the rule set \"missing\" is not among the profile's rule-providers"),
              std::string::npos);
}

TEST(ClashConversion, ProxyTypesCarryTheirOptionsFieldByField)
{
    struct Case
    {
        const char *proxy;
        const char *expected;
    };
    // Worked mappings: plugin-opts join with ";" as "tls" and "mux=1". '/ws?ed=2048' becomes path
    // "/ws" with max_early_data 2048. "Chrome" becomes "chrome". up '30 Mbps' becomes up_mbps 30,
    // and ports 2000-3000 becomes "2000:3000". heartbeat-interval 10000 becomes "10000ms", and
    // ipv4-prefer becomes "prefer_ipv4".
    const std::vector<Case> cases = {
        {"{name: p, type: ss, server: s, port: 1, cipher: aes-256-gcm, password: pw, udp: true, udp-over-tcp: true, "
         "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: h.test, path: /p, tls: true, mux: true}}",
         R"({"type":"shadowsocks","tag":"p","server":"s","server_port":1,"method":"aes-256-gcm","password":"pw","udp_over_tcp":true,"plugin":"v2ray-plugin","plugin_opts":"mode=websocket;host=h.test;path=/p;tls;mux=1"})"},
        {"{name: p, type: vmess, server: s, port: 443, uuid: u, alterId: 0, cipher: auto, udp: true, tls: true, "
         "servername: sni.test, alpn: [h2], skip-cert-verify: true, client-fingerprint: Chrome, network: h2, "
         "h2-opts: {host: [a.test, b.test], path: /h2}}",
         R"({"type":"vmess","tag":"p","server":"s","server_port":443,"uuid":"u","alter_id":0,"security":"auto","tls":{"enabled":true,"server_name":"sni.test","insecure":true,"alpn":["h2"],"utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"http","host":["a.test","b.test"],"path":"/h2"}})"},
        {"{name: p, type: vmess, server: s, port: 80, uuid: u, udp: true, network: http, "
         "http-opts: {method: GET, path: [/a, /b], headers: {Host: [h.test], X-A: [v]}}}",
         R"({"type":"vmess","tag":"p","server":"s","server_port":80,"uuid":"u","alter_id":0,"security":"auto","transport":{"type":"http","method":"GET","path":"/a","host":["h.test"],"headers":{"X-A":["v"]}}})"},
        {"{name: p, type: vmess, server: s, port: 443, uuid: u, udp: true, network: ws, "
         "ws-opts: {path: '/ws?ed=2048', headers: {Host: w.test}}}",
         R"({"type":"vmess","tag":"p","server":"s","server_port":443,"uuid":"u","alter_id":0,"security":"auto","transport":{"type":"ws","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol","path":"/ws","headers":{"Host":"w.test"}}})"},
        {"{name: p, type: vless, server: s, port: 443, uuid: u, flow: xtls-rprx-vision, udp: true, tls: true, "
         "servername: r.test, client-fingerprint: chrome, reality-opts: {public-key: K, short-id: '01'}}",
         R"({"type":"vless","tag":"p","server":"s","server_port":443,"uuid":"u","flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"r.test","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"K","short_id":"01"}}})"},
        {"{name: p, type: vless, server: s, port: 80, uuid: u, udp: true, network: ws, "
         "ws-opts: {path: /up, headers: {Host: u.test}, v2ray-http-upgrade: true}}",
         R"({"type":"vless","tag":"p","server":"s","server_port":80,"uuid":"u","transport":{"type":"httpupgrade","path":"/up","host":"u.test"}})"},
        {"{name: p, type: trojan, server: s, port: 443, password: pw, sni: t.test, udp: true, network: grpc, "
         "grpc-opts: {grpc-service-name: svc}}",
         R"({"type":"trojan","tag":"p","server":"s","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"t.test"},"transport":{"type":"grpc","service_name":"svc"}})"},
        {"{name: p, type: hysteria2, server: s, port: 443, ports: 2000-3000, password: pw, up: '30 Mbps', down: 100, "
         "obfs: salamander, obfs-password: o, sni: h.test}",
         R"({"type":"hysteria2","tag":"p","server":"s","server_port":443,"password":"pw","server_ports":["2000:3000"],"up_mbps":30,"down_mbps":100,"obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true,"server_name":"h.test"}})"},
        {"{name: p, type: tuic, server: s, port: 443, uuid: u, password: pw, congestion-controller: bbr, "
         "udp-relay-mode: native, reduce-rtt: true, heartbeat-interval: 10000, alpn: [h3], disable-sni: true}",
         R"({"type":"tuic","tag":"p","server":"s","server_port":443,"uuid":"u","password":"pw","congestion_control":"bbr","udp_relay_mode":"native","zero_rtt_handshake":true,"heartbeat":"10000ms","tls":{"enabled":true,"alpn":["h3"],"disable_sni":true}})"},
        {"{name: p, type: http, server: s, port: 8080, username: u, password: pw, tls: true, sni: h.test, "
         "headers: {X-A: v}}",
         R"({"type":"http","tag":"p","server":"s","server_port":8080,"username":"u","password":"pw","headers":{"X-A":"v"},"tls":{"enabled":true,"server_name":"h.test"}})"},
        {"{name: p, type: socks5, server: s, port: 1080, dialer-proxy: a, tfo: true, ip-version: ipv4-prefer, "
         "smux: {enabled: true, protocol: h2mux, max-streams: 4}}",
         R"({"type":"socks","tag":"p","server":"s","server_port":1080,"version":"5","network":"tcp","detour":"a","tcp_fast_open":true,"domain_strategy":"prefer_ipv4","multiplex":{"enabled":true,"protocol":"h2mux","max_streams":4}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy);
        // Appended to kProxy, the proxy becomes a second list item tagged "p"; "a" is then
        // available as a dialer-proxy target.
        const ConversionResult result = convertProfileWithWarnings(kProxy + "  - " + c.proxy + "\n");
        EXPECT_EQ(outboundText(json::parse(result.json), "p"), c.expected);
        // Every case must convert fully; any warning fails the case and shows its message.
        for (const ConversionWarning &w : result.warnings)
            ADD_FAILURE() << w.message;
    }
}

// A relay group becomes its last step, carrying the group's tag, with the other steps as a detour
// chain. Trace for Chain [A, B, C]: Chain is C with detour "Chain/B", and "Chain/B" is a copy of B
// with detour "A". A, the first step, is used as it is.
TEST(ClashConversion, RelayGroupsBecomeDetourChainsOfCopies)
{
    const std::string yaml = R"(proxies:
  - {name: A, type: socks5, server: a.test, port: 1, udp: true}
  - {name: B, type: socks5, server: b.test, port: 2, udp: true}
  - {name: C, type: trojan, server: c.test, port: 3, password: pw, udp: true}
proxy-groups:
  - {name: Chain, type: relay, proxies: [A, B, C]}
  - {name: Pick, type: select, proxies: [A, B]}
  - {name: ViaGroup, type: relay, proxies: [Pick, C]}
  - {name: Use, type: select, proxies: [Chain, C]}
rules:
  - DOMAIN,x.test,Chain
  - MATCH,Use
)";
    // The group's own tag now names the last hop, so rules routing to "Chain" need no change.
    const json::value doc = convertToJson(yaml);
    EXPECT_EQ(
        outboundText(doc, "Chain"),
        R"({"type":"trojan","tag":"Chain","server":"c.test","server_port":3,"password":"pw","tls":{"enabled":true},"detour":"Chain/B"})");
    // Middle steps are copied under "<group>/<step>" so the detour can be added without altering
    // the proxy other groups use.
    EXPECT_EQ(outboundText(doc, "Chain/B"),
              R"({"type":"socks","tag":"Chain/B","server":"b.test","server_port":2,"version":"5","detour":"A"})");
    // A group may be the first step: C's copy detours straight to "Pick".
    EXPECT_EQ(
        outboundText(doc, "ViaGroup"),
        R"({"type":"trojan","tag":"ViaGroup","server":"c.test","server_port":3,"password":"pw","tls":{"enabled":true},"detour":"Pick"})");
    // The hops used on their own stay as they were.
    EXPECT_EQ(outboundText(doc, "B"), R"({"type":"socks","tag":"B","server":"b.test","server_port":2,"version":"5"})");
    EXPECT_EQ(
        outboundText(doc, "C"),
        R"({"type":"trojan","tag":"C","server":"c.test","server_port":3,"password":"pw","tls":{"enabled":true}})");
    // The rule keeps targeting the group's tag.
    EXPECT_EQ(json::serialize(profileRules(doc)[0]), R"({"domain":["x.test"],"outbound":"Chain"})");

    struct Case
    {
        std::string yaml;
        const char *error;
    };
    // B already has dialer-proxy A, which the second error case needs.
    const std::string abc = "proxies:\n  - {name: A, type: socks5, server: a, port: 1}\n  - {name: B, type: socks5, "
                            "server: b, port: 2, dialer-proxy: A}\n";
    // Each malformed relay must fail with a message that contains its phrase. The three cases are
    // a group after the first step, a step that already has its own dialer-proxy, and a built-in
    // target as a step.
    for (const Case &c : std::vector<Case>{
             {abc
                  + "proxy-groups:\n  - {name: G, type: select, proxies: [A]}\n  - {name: R, type: relay, proxies: [A, "
                    "G]}\n",
              "proxy group \"R\": \"G\" is a group: only the first step of a chain can be a group"},
             {abc + "proxy-groups:\n  - {name: R, type: relay, proxies: [A, B]}\n",
              "the proxy \"B\" already goes through \"A\" (dialer-proxy)"},
             {abc + "proxy-groups:\n  - {name: R, type: relay, proxies: [A, REJECT]}\n", "cannot be a step of a chain"},
         }) {
        EXPECT_NE(errorOf(c.yaml).find(c.error), std::string::npos) << errorOf(c.yaml);
    }
}

// Warnings are grouped per kind and name with a count. The three SCRIPT rules give one warning
// with count 3 and a plural message. Proxy "a" stays but loses ech-opts. Snell cannot be used, and
// kcp is dropped from "c". The expected list also fixes the order in which warnings come out.
TEST(ClashConversion, WarningsNameEverythingThatWasLeftOutAndHowMuch)
{
    const std::string yaml = R"(mode: script
dns: {enable: true, nameserver: [1.1.1.1]}
proxy-providers:
  prov: {type: http, url: "https://p.test/list", path: ./p.yaml}
proxies:
  - {name: a, type: socks5, server: h, port: 1, udp: true, ech-opts: {enable: true}}
  - {name: b, type: snell, server: h, port: 2, psk: x}
  - {name: c, type: vmess, server: h, port: 3, uuid: u, udp: true, network: kcp}
proxy-groups:
  - {name: G, type: fallback, proxies: [a], use: [prov], url: "http://t.test/", interval: 300, expected-status: 204}
  - {name: H, type: load-balance, proxies: [a, b], strategy: round-robin}
rules:
  - SCRIPT,quic,REJECT
  - SCRIPT,udp,REJECT
  - SCRIPT,x,REJECT
  - IN-TYPE,SOCKS,a
  - MATCH,G
)";
    const ConversionResult result = convertProfileWithWarnings(yaml);
    std::vector<std::string> said;
    // Joining the four fields with "|" lets one comparison cover kind, name, count and message.
    for (const ConversionWarning &w : result.warnings)
        said.push_back(w.kind + "|" + w.name + "|" + std::to_string(w.count) + "|" + w.message);
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "rules|IN-TYPE|1|1 rule of kind IN-TYPE was left out",
                  "rules|SCRIPT|3|3 rules of kind SCRIPT were left out",
                  "proxy-type|snell|1|1 proxy of type snell cannot be used by this app",
                  "proxy-option|ech-opts|1|the option ech-opts was left out of 1 proxy",
                  "proxy-option|network: kcp|1|the option network: kcp was left out of 1 proxy",
                  "proxy-provider|prov|1|the proxies of proxy provider prov were left out of 1 group",
                  "group-type|fallback|1|1 group of type fallback now pick the fastest member (url-test)",
                  "group-type|load-balance|1|1 group of type load-balance now pick the fastest member (url-test)",
                  "group-option|expected-status|1|the option expected-status was left out of 1 group",
                  "setting|dns|1|the setting dns was left out",
                  "mode|script|1|the mode script is unknown; the profile starts in Rule mode",
              }));
    // warnings[1] is the SCRIPT entry; toJson carries the same four fields as an object.
    EXPECT_EQ(
        result.warnings[1].toJson(),
        (json::object{
            {"kind", "rules"}, {"name", "SCRIPT"}, {"count", 3}, {"message", "3 rules of kind SCRIPT were left out"}}));
    // A profile that carries over whole says nothing.
    EXPECT_TRUE(convertProfileWithWarnings(kProxy + "rules:\n  - MATCH,a\n").warnings.empty());
}

// Each message must contain its phrase and must not leak the YAML library's type names or its "bad
// conversion" text.
TEST(ClashConversion, ErrorsSayWhatIsWrongInPlainWords)
{
    struct Case
    {
        std::string yaml;
        const char *error;
    };
    // The cases cover template placeholders, groups fed only by providers, unknown group types and
    // short rules. They also cover malformed logical and port values, a merge key naming a
    // non-mapping, an unknown dialer-proxy and an unknown behavior. An unclosed flow sequence is
    // reported at the second line, where input ends.
    for (const Case &c : std::vector<Case>{
             {kProxy + "proxy-groups:\n  - {name: G, type: select, proxies: ['{all}']}\n",
              "proxy group \"G\": \"{all}\" is a placeholder of a profile template, not a proxy: this file is a "
              "template"},
             {"proxy-providers: {p: {type: http, url: 'https://p.test/'}}\nproxies: []\nproxy-groups:\n"
              "  - {name: G, type: select, use: [p]}\n",
              "proxy group \"G\": its proxies come only from proxy providers (\"use\"), which this app cannot load"},
             {kProxy + "proxy-groups:\n  - {name: G, type: smart, proxies: [a]}\n",
              "proxy group \"G\": the group type \"smart\" is not one of select, url-test, fallback, load-balance, "
              "relay"},
             {kProxy + "rules:\n  - 'DOMAIN,x.test'\n", "a rule needs a kind, a value and a target"},
             {kProxy + "rules:\n  - 'AND,(DOMAIN,x),a'\n", "is not a list of conditions in parentheses"},
             {kProxy + "rules:\n  - 'DST-PORT,http,a'\n", "\"http\" is not a port or a range of ports"},
             {"b: &b {type: select}\nproxies: []\nproxy-groups:\n  - {<<: [*b, 3], name: G}\n",
              "a merge key (<<) must name a mapping"},
             {"proxies:\n  - {name: a, type: socks5, server: h, port: 1, dialer-proxy: nowhere}\n",
              "proxy \"a\": dialer-proxy: \"nowhere\" is neither a proxy nor a proxy group"},
             {kProxy + "rule-providers:\n  r: {type: http, behavior: domains, url: 'https://r.test/'}\n",
              "rule provider \"r\": behavior \"domains\" is not one of domain, ipcidr, classical"},
             {"proxies: [\n", "YAML error at line 2"},
         }) {
        const std::string error = errorOf(c.yaml);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.yaml << "\n -> " << error;
        EXPECT_EQ(error.find("YAML::"), std::string::npos) << error;
        EXPECT_EQ(error.find("bad conversion"), std::string::npos) << error;
    }
}

// Each level lists nine aliases of the level before, and the header X names the top level. The
// size is asserted to catch an edit that changes how the text is built.
TEST(ClashConversion, ExpandingAliasesIsBoundedInNodesBytesAndTime)
{
    // Nine levels of nine aliases each, in a header of a WebSocket proxy: 669 bytes that stand for
    // 9^9 (387 million) values.
    std::string lol;
    for (int j = 0; j < 9; ++j)
        lol += std::string(j ? "," : "") + "\"lollollollollollollollollol\"";
    std::string bomb = "a: &a [" + lol + "]\n";
    const char *levels = "abcdefghi";
    for (int i = 1; i < 9; ++i) {
        bomb += std::string(1, levels[i]) + ": &" + levels[i] + " [";
        for (int j = 0; j < 9; ++j)
            bomb += std::string(j ? "," : "") + "*" + levels[i - 1];
        bomb += "]\n";
    }
    bomb += "proxies:\n  - {name: p, type: vmess, server: sv.t, port: 1, uuid: uu, network: ws, ws-opts: {headers: {X: "
            "*i}}}\n";
    ASSERT_EQ(bomb.size(), 669u);

    // ru_maxrss is the whole process's peak, so the difference only grows if this refusal raises
    // that peak.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // A guard against a hang, far beyond what the refusal takes; it measures nothing.
    auto refused = std::async(std::launch::async, [&] { return errorOf(bomb); });
    // The conversion runs on its own thread so a hang fails here after the wait rather than
    // stalling the test.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_NE(refused.get().find("the profile is too large: with its YAML aliases expanded it has more than 100000 "
                                 "values (the limit for a profile of this size)"),
              std::string::npos);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in KiB on Linux, so the bound is 256 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "peak memory grew by KiB";

    // Aliases of scalars in many places expand into text: bounded in bytes too.
    std::string wide = "s: &s \"" + std::string(4096, 'x') + "\"\nl: &l [";
    for (int j = 0; j < 64; ++j)
        wide += std::string(j ? "," : "") + "*s";
    wide += "]\nm: &m [";
    for (int j = 0; j < 512; ++j)
        wide += std::string(j ? "," : "") + "*l";
    wide += "]\nproxies:\n  - {name: p, type: vmess, server: s, port: 1, uuid: u, network: ws, ws-opts: {headers: {X: "
            "*m}}}\n";
    EXPECT_NE(errorOf(wide).find("holds more than 4 MiB of text (the limit for a profile of this size)"),
              std::string::npos)
        << errorOf(wide);
}

// A JSON profile is returned byte for byte with no warnings. The default mode "Enhanced" is kept
// as written, while "global" comes back as "Global".
TEST(ClashConversion, JsonProfilesWithAnyDefaultModeNamePassThrough)
{
    const std::string config =
        R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rules":[{"clash_mode":"Enhanced","outbound":"direct"}]},"experimental":{"clash_api":{"default_mode":"Enhanced"}}})";
    const ConversionResult result = convertProfileWithWarnings(config);
    EXPECT_EQ(result.json, config);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(parseCoreConfig(config).defaultMode, "Enhanced");
    EXPECT_EQ(parseCoreConfig(R"({"experimental":{"clash_api":{"default_mode":"global"}}})").defaultMode, "Global");

    // A port forward for DNS beside the proxy: imported as it is (the app's merge keeps it).
    const std::string forward =
        R"({"inbounds":[{"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":5353,"network":"udp","override_address":"1.1.1.1","override_port":53}],"outbounds":[{"type":"direct","tag":"direct"}]})";
    // A direct inbound with override fields also passes unchanged and parses as an inbound of type
    // "direct".
    EXPECT_EQ(convertProfileWithWarnings(forward).json, forward);
    EXPECT_EQ(parseCoreConfig(forward).inbounds.at(0).type, "direct");
}

TEST(ClashConversion, PayloadsOfRuleProvidersInBothFormats)
{
    // With "yaml", entries come from the payload list and the comment line is ignored. With
    // "text", lines are trimmed, blank lines and "#" or "//" lines are skipped.
    EXPECT_EQ(clashPayloadEntries("payload:\n  - '+.a.test'\n  - \"b.test\"\n# c\n", "yaml", 10),
              (std::vector<std::string>{"+.a.test", "b.test"}));
    EXPECT_EQ(clashPayloadEntries("# list\n+.a.test\n\n  b.test  \n// note\n", "text", 10),
              (std::vector<std::string>{"+.a.test", "b.test"}));
    // Three entries against a limit of 2 throw; malformed YAML throws too.
    EXPECT_THROW((void)clashPayloadEntries("a\nb\nc\n", "text", 2), ConfigError);
    EXPECT_THROW((void)clashPayloadEntries("payload: [\n", "yaml", 10), ConfigError);

    struct Case
    {
        const char *entry;
        // nullopt means the entry is refused; value is then unused.
        std::optional<std::string> key;
        std::string value;
    };
    // "+." gives a suffix without its dot, lowercased, and a bare leading "." is kept in the
    // suffix. A "*" that is a whole label becomes [^.]+ in an anchored regex with dots escaped. A
    // trailing dot, an empty label, a "+" after the start or a "*" inside a label is refused.
    for (const Case &c : std::vector<Case>{{"+.Example.com", "domain_suffix", "example.com"},
                                           {".example.com", "domain_suffix", ".example.com"},
                                           {"example.com", "domain", "example.com"},
                                           {"*.example.com", "domain_regex", "^[^.]+\\.example\\.com$"},
                                           {"a.*.example.com", "domain_regex", "^a\\.[^.]+\\.example\\.com$"},
                                           {"example.com.", std::nullopt, ""},
                                           {"a..com", std::nullopt, ""},
                                           {"x+.com", std::nullopt, ""},
                                           {"a*b.com", std::nullopt, ""}}) {
        SCOPED_TRACE(c.entry);
        const auto pattern = clashWildcardDomain(c.entry);
        ASSERT_EQ(pattern.has_value(), c.key.has_value());
        if (pattern) {
            EXPECT_EQ(pattern->key, *c.key);
            EXPECT_EQ(pattern->value, c.value);
        }
    }
}

} // namespace
