// The configuration subset of norvane-core: what core.checkConfig accepts and the first problem it
// names, what core.convert makes of Clash profiles, how rules pick outbounds, and the byte-level
// protocol parsers of the mixed port.

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "core-service/clashconverter.h"
#include "core-service/coreconfig.h"
#include "core-service/jsonrpc.h"
#include "core-service/privileges.h"
#include "core-service/proxyprotocol.h"
#include "core-service/router.h"
#include "core-service/serviceerrors.h"

namespace {

using namespace norvane::coreservice;

// Where the router sends a connection to host:port from an inbound, without resolving anything.
RouteDecision decideFor(const Router &router, const std::string &host, std::uint16_t port, const std::string &inbound,
                        const std::string &mode)
{
    ConnectionMetadata connection;
    connection.destination = Destination::fromHost(host, port);
    connection.inboundTag = inbound;
    // The mode is passed with each decision rather than stored in the router, so one Router
    // answers for "Rule", "Direct" and "Global" alike; a host given as an IP literal still meets
    // ip_cidr rules, as the router cases show.
    return router.decide(connection, mode);
}

// The error text of a configuration, "" when it is valid.
std::string checkError(const std::string &text)
{
    // Only ConfigError is caught: any other exception escapes and fails the calling test instead
    // of being read as a configuration error.
    try {
        (void)parseCoreConfig(text);
        return {};
    } catch (const ConfigError &e) {
        // The whole message is returned; the cases compare only a part of it, so wording around
        // the expected part may change freely.
        return e.what();
    }
}

// Each case is a whole configuration text checked on its own, so the first problem named must be
// the one the case is built around.
TEST(CoreServiceCheckConfig, NamesTheFirstProblemOrAcceptsTheConfiguration)
{
    struct Case
    {
        const char *name;
        std::string config;
        std::string expected; // a part of the error; empty: valid
    };
    // Kept as a string so the duplicate-tags case can list the very same inbound twice.
    const std::string mixed = R"({"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890})";
    // An error names an inbound by its tag when it has one and by its index otherwise: the
    // negative-port case has no tag, so its message starts "inbounds[0]:", while the out-of-range
    // case starts "inbound \"m\":".
    const std::vector<Case> cases = {
        {"empty object", "{}", ""},
        {"typical merged profile",
         R"({"log":{"level":"warn","timestamp":true},"inbounds":[)" + mixed
             + R"(,{"type":"tun","tag":"tun-in","auto_route":true,"stack":"mixed","address":["172.18.0.1/30"]}],
             "outbounds":[{"type":"selector","tag":"proxy","outbounds":["auto","hk"],"default":"auto"},
               {"type":"urltest","tag":"auto","outbounds":["hk"],"url":"http://example.test/generate_204","interval":"3m","tolerance":50},
               {"type":"shadowsocks","tag":"hk","server":"1.2.3.4","server_port":8388,"method":"aes-128-gcm","password":"x"},
               {"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"dns","tag":"dns-out"}],
             "route":{"rules":[{"protocol":"dns","outbound":"dns-out"},{"clash_mode":"Direct","outbound":"direct"},
               {"domain_suffix":[".cn"],"outbound":"direct"},{"ip_cidr":["10.0.0.0/8","fd00::/8"],"port":[80,443],"outbound":"direct"}],
               "final":"proxy"},
             "dns":{"strategy":"ipv4_only"},
             "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","default_mode":"Rule"}}})",
         ""},
        {"not JSON", "{\"inbounds\": [", "invalid JSON"},
        {"top level array", "[]", "must be a JSON object"},
        {"inbounds not an array", R"({"inbounds":{}})", "inbounds must be an array"},
        {"inbound not an object", R"({"inbounds":[7]})", "inbounds[0] must be an object"},
        {"unknown inbound type", R"({"inbounds":[{"type":"teleport","tag":"t"}]})",
         "inbound \"t\": unknown inbound type \"teleport\""},
        {"inbound without type", R"({"inbounds":[{"tag":"x"}]})", "inbound \"x\": missing \"type\""},
        {"port out of range", R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":70000}]})",
         "inbound \"m\": listen_port 70000 is out of range"},
        {"negative port", R"({"inbounds":[{"type":"mixed","listen_port":-1}]})",
         "inbounds[0]: listen_port -1 is out of range"},
        {"port of wrong type", R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":"7890"}]})",
         "inbound \"m\": listen_port must be an integer, not a string"},
        {"listen not an address", R"({"inbounds":[{"type":"mixed","tag":"m","listen":"localhost","listen_port":1}]})",
         "listen \"localhost\" is not an IP address"},
        {"mixed without port", R"({"inbounds":[{"type":"mixed","tag":"m"}]})", "listen_port is required"},
        {"port forward for DNS",
         R"({"inbounds":[{"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":5353,"network":"udp","override_address":"8.8.8.8","override_port":53}]})",
         ""},
        {"port forward to another port here",
         R"({"inbounds":[{"type":"direct","tag":"d","listen_port":8053,"override_port":53}]})", ""},
        {"port forward to nowhere", R"({"inbounds":[{"type":"direct","tag":"d","listen_port":5353}]})",
         "inbound \"d\": override_address or override_port is required"},
        {"port forward without port", R"({"inbounds":[{"type":"direct","tag":"d","override_port":53}]})",
         "inbound \"d\": listen_port is required"},
        {"port forward of an unknown network",
         R"({"inbounds":[{"type":"direct","tag":"d","listen_port":5353,"network":"sctp","override_port":53}]})",
         "inbound \"d\": network must be \"tcp\" or \"udp\", not \"sctp\""},
        {"system proxy flag of wrong type",
         R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":1,"set_system_proxy":"yes"}]})",
         "set_system_proxy must be a boolean"},
        {"duplicate inbound tags", R"({"inbounds":[)" + mixed + "," + mixed + "]}",
         "duplicate inbound tag \"mixed-in\""},
        {"duplicate outbound tags", R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"block","tag":"a"}]})",
         "duplicate outbound tag \"a\""},
        {"outbound without tag", R"({"outbounds":[{"type":"direct"}]})", "outbounds[0]: missing \"tag\""},
        {"missing group member", R"({"outbounds":[{"type":"selector","tag":"g","outbounds":["ghost"]}]})",
         "outbound \"g\": member \"ghost\" does not exist"},
        {"empty group", R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":[]}]})",
         "outbound \"g\": outbounds must list at least one member"},
        {"default not a member",
         R"({"outbounds":[{"type":"selector","tag":"g","outbounds":["d"],"default":"x"},{"type":"direct","tag":"d"}]})",
         "default \"x\" is not one of its outbounds"},
        {"group loop",
         R"({"outbounds":[{"type":"selector","tag":"a","outbounds":["b"]},{"type":"selector","tag":"b","outbounds":["a"]}]})",
         "group loop"},
        {"bad interval",
         R"({"outbounds":[{"type":"urltest","tag":"g","outbounds":["d"],"interval":"soon"},{"type":"direct","tag":"d"}]})",
         "interval \"soon\" is not a duration"},
        {"socks without server", R"({"outbounds":[{"type":"socks","tag":"s","server_port":1080}]})",
         "outbound \"s\": server is required"},
        {"socks port out of range", R"({"outbounds":[{"type":"socks","tag":"s","server":"h","server_port":65536}]})",
         "outbound \"s\": server_port 65536 is out of range"},
        {"rule to a missing outbound",
         R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"domain":"x","outbound":"nope"}]}})",
         "route.rules[0]: outbound \"nope\" does not exist"},
        {"rule without outbound", R"({"route":{"rules":[{"domain":"x"}]}})", "route.rules[0]: outbound is required"},
        {"bad CIDR",
         R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"ip_cidr":["10.0.0.0/33"],"outbound":"d"}]}})",
         "ip_cidr \"10.0.0.0/33\" is not an address block"},
        {"rule port out of range",
         R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"port":[99999],"outbound":"d"}]}})",
         "route.rules[0]: port 99999 is out of range"},
        {"domain of wrong type",
         R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"domain":[1],"outbound":"d"}]}})",
         "domain must hold only strings"},
        {"missing final", R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"final":"proxy"}})",
         "route.final: outbound \"proxy\" does not exist"},
        {"unknown log level", R"({"log":{"level":"loud"}})", "log: unknown level \"loud\""},
        {"clash mode of the wrong type", R"({"experimental":{"clash_api":{"default_mode":3}}})",
         "experimental.clash_api: default_mode must be a string, not an integer"},
        {"experimental of wrong type", R"({"experimental":[]})", "experimental must be an object"},
    };
    // Every case runs even after a failure, since EXPECT rather than ASSERT is used inside the
    // loop.
    for (const Case &c : cases) {
        // Labels any failure below with the case name, as the cases share one loop body.
        SCOPED_TRACE(c.name);
        const std::string error = checkError(c.config);
        // An empty expectation demands exactly no error; otherwise the expected part must occur
        // somewhere, and the full message is printed on a mismatch.
        if (c.expected.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(CoreServiceCheckConfig, ErrorsNeverQuoteSecrets)
{
    // The password has the wrong type, so the message must name the field without printing its
    // value.
    const std::string error = checkError(
        R"({"outbounds":[{"type":"socks","tag":"s","server":"h","server_port":1,"password":7}]})");
    EXPECT_NE(error.find("password must be a string"), std::string::npos) << error;
    // The second "h" entry repeats the tag and has no server; whichever error the check raises
    // first, its text must not hold the first entry's password.
    const std::string error2 = checkError(
        R"({"outbounds":[{"type":"http","tag":"h","server":"h","server_port":1,"password":"hunter2-secret"},{"type":"http","tag":"h"}]})");
    EXPECT_EQ(error2.find("hunter2"), std::string::npos) << error2;
}

// Detours and group members are both edges of one dependency graph here, so a loop may run through
// either kind and its message spells the whole path.
TEST(CoreServiceCheckConfig, DetourChainsAndNestedGroupsHaveNoLoopAndBoundedDepth)
{
    struct Case
    {
        const char *name;
        std::string outbounds;
        std::string expected; // a part of the error; empty: valid
    };
    // An empty detour leaves the key out entirely, giving a socks outbound with no dependency.
    auto socks = [](const std::string &tag, const std::string &detour) {
        return R"({"type":"socks","tag":")" + tag + R"(","server":"127.0.0.1","server_port":1080)"
            + (detour.empty() ? std::string() : R"(,"detour":")" + detour + "\"") + "}";
    };
    // Members are passed as ready-made JSON list text, already quoted, so one call can name a
    // member twice.
    auto selector = [](const std::string &tag, const std::string &members) {
        return R"({"type":"selector","tag":")" + tag + R"(","outbounds":[)" + members + "]}";
    };
    // A chain of nested groups, each holding the next twice: a walk that does not remember what it
    // visited takes 2^depth steps.
    auto nested = [&](int depth) {
        // The innermost outbound is emitted first and each selector after the one it names; for
        // depth 2 the list is g2 (direct), g1 ["g2","g2"], g0 ["g1","g1"], so every member is
        // defined before the group that lists it.
        std::string out = R"({"type":"direct","tag":"g)" + std::to_string(depth) + "\"}";
        for (int i = depth - 1; i >= 0; --i) {
            const std::string next = "\"g" + std::to_string(i + 1) + "\"";
            out += "," + selector("g" + std::to_string(i), next + "," + next);
        }
        return out;
    };
    // "24 levels" would cost 2^24, about 16.8 million steps without remembering visited groups,
    // yet must pass; "40 levels" must fail on the 32-level limit rather than on time.
    const std::vector<Case> cases = {
        {"detour chain", socks("a", "b") + "," + socks("b", "c") + "," + socks("c", ""), ""},
        {"detour through a group", socks("a", "g") + "," + selector("g", "\"b\"") + "," + socks("b", ""), ""},
        {"missing detour", socks("a", "ghost"), "outbound \"a\": detour \"ghost\" does not exist"},
        {"detour to itself", socks("a", "a"), "circular outbound dependency: a -> a"},
        {"detour loop", socks("a", "b") + "," + socks("b", "a"), "circular outbound dependency: a -> b -> a"},
        {"detour loop through a group", socks("a", "g") + "," + selector("g", "\"a\""),
         "circular outbound dependency: a -> g -> a"},
        {"group loop", selector("a", "\"b\"") + "," + selector("b", "\"a\""), "group loop a -> b -> a"},
        {"24 levels", nested(24), ""},
        {"40 levels", nested(40), "nest deeper than 32 levels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case text is wrapped into a bare configuration that holds only outbounds.
        const std::string error = checkError(R"({"outbounds":[)" + c.outbounds + "]}");
        if (c.expected.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// A check that runs past its deadline is refused with a reason, wherever it is when the time runs out
// (reading outbounds, walking the groups, reading rules), so a huge profile cannot keep the core busy
// for minutes. The same document passes with time to spare.
TEST(CoreServiceCheckConfig, ACheckPastItsDeadlineIsRefused)
{
    // Joins count copies of one JSON item with commas, giving the body of an array.
    auto many = [](const std::string &item, int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i ? "," : "") + item;
        return out;
    };
    std::string outbounds;
    // Tags d0 to d2999 are all distinct, so this document is valid and only time can refuse it.
    for (int i = 0; i < 3000; ++i)
        outbounds += (i ? "," : "") + std::string(R"({"type":"direct","tag":"d)") + std::to_string(i) + "\"}";
    // Each document stresses a different stage: many outbound entries, one group whose 3000
    // members are all the same tag, and 3000 rules.
    const struct
    {
        const char *name;
        std::string document;
    } cases[] = {
        {"many outbounds", R"({"outbounds":[)" + outbounds + "]}"},
        {"one group of many members",
         R"({"outbounds":[{"type":"direct","tag":"d0"},{"type":"selector","tag":"g","outbounds":[)"
             + many("\"d0\"", 3000) + "]}]}"},
        {"many rules",
         R"({"outbounds":[{"type":"direct","tag":"d0"}],"route":{"rules":[)"
             + many(R"({"domain":["example.com"],"outbound":"d0"})", 3000) + "]}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A deadline an hour ahead must succeed, which shows the refusal below comes from the
        // deadline and not from the content.
        EXPECT_NO_THROW((void)parseCoreConfig(c.document, std::chrono::steady_clock::now() + std::chrono::hours(1)));
        try {
            (void)parseCoreConfig(c.document, std::chrono::steady_clock::now() - std::chrono::seconds(1));
            // Reaching this line means the past deadline was ignored.
            ADD_FAILURE() << "accepted after its deadline";
        } catch (const ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find("too large to check in time"), std::string::npos) << e.what();
        }
    }
}

// Each outbound keeps its whole entry, read from text or from a document, and a copy of the
// configuration keeps it after the original is gone (the entries live in storage both share).
TEST(CoreServiceCheckConfig, OutboundsKeepTheirWholeEntryInEveryCopy)
{
    // The socks entry carries an "extra" key with a nested list holding a null, which the check
    // does not use but must keep.
    const std::string text = R"({"outbounds":[
        {"type":"socks","tag":"s","server":"127.0.0.1","server_port":1080,"extra":{"list":[1,"two",null]}},
        {"type":"selector","tag":"g","outbounds":["s","d"]},{"type":"direct","tag":"d"}]})";
    const json::value document = json::parse(text);
    // Held in an optional so the original can be destroyed before the copy is read.
    std::optional<CoreConfig> fromText(parseCoreConfig(text));
    std::optional<CoreConfig> fromDocument(parseCoreConfigDocument(document));
    // The copy is taken while the original still exists; the reset below then ends the original's
    // life.
    const CoreConfig copy = *fromText;
    fromText.reset();
    // The cast gives both pointers the same const type so the braced list can deduce one element
    // type.
    for (const CoreConfig *config : {&copy, static_cast<const CoreConfig *>(&*fromDocument)}) {
        ASSERT_EQ(config->outbounds.size(), 3u);
        // Each entry's options, turned back into a value, must equal the input entry at the same
        // index: order and unknown keys are kept.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(json::value(config->outbounds[i].options), document.at("outbounds").at(i)) << i;
        // Group members keep the order they were listed in.
        EXPECT_EQ(config->outbound("g")->members, (std::vector<std::string>{"s", "d"}));
    }
}

// Outbounds this build cannot carry still pass the check; the reason is only reported through the
// leaf, so a profile can load and name what it cannot use.
TEST(CoreServiceCheckConfig, OutboundsThisBuildCannotCarryPassTheCheckWithTheirReason)
{
    struct Case
    {
        const char *name;
        std::string outbound;
        std::string reason; // empty: carried
    };
    const std::string server = R"("server":"127.0.0.1","server_port":443)";
    const std::vector<Case> cases = {
        {"direct", R"({"type":"direct","tag":"x"})", ""},
        {"socks 5", R"({"type":"socks","tag":"x",)" + server + "}", ""},
        {"http", R"({"type":"http","tag":"x",)" + server + "}", ""},
        {"hysteria2", R"({"type":"hysteria2","tag":"x",)" + server + R"(,"password":"p"})",
         "type \"hysteria2\" is not supported by this core build"},
        {"wireguard", R"({"type":"wireguard","tag":"x"})", "type \"wireguard\" is not supported"},
        {"a type nobody knows", R"({"type":"carrier-pigeon","tag":"x"})", "type \"carrier-pigeon\" is not supported"},
        {"vless with a flow", R"({"type":"vless","tag":"x",)" + server + R"(,"uuid":"u","flow":"xtls-rprx-vision"})",
         "VLESS flow \"xtls-rprx-vision\" is not supported"},
        {"reality", R"({"type":"vless","tag":"x",)" + server + R"(,"tls":{"enabled":true,"reality":{"enabled":true}}})",
         "TLS reality is not supported"},
        {"socks 4", R"({"type":"socks","tag":"x",)" + server + R"(,"version":"4a"})",
         "SOCKS version 4a is not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the macro so the parsed value stays in scope for the lines after it.
        CoreConfig config;
        ASSERT_NO_THROW(config = parseCoreConfig(R"({"outbounds":[)" + c.outbound + "]}"));
        // outbound returns a pointer, checked for null before use.
        const OutboundSpec *spec = config.outbound("x");
        ASSERT_NE(spec, nullptr);
        // Every case here is a single non-group outbound, so each one must have a leaf, including
        // direct.
        ASSERT_NE(spec->leaf, nullptr);
        // Copied into a std::string so find and comparison with "" work the same for every case.
        const std::string reason(spec->leaf->unavailableReason());
        if (c.reason.empty())
            EXPECT_EQ(reason, "");
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// Durations combine number and unit pairs, with fractions allowed.
TEST(CoreServiceCheckConfig, DurationsInTheConfigurationNotation)
{
    using std::chrono::milliseconds;
    // 3 minutes is 3 × 60 × 1000 = 180000 ms.
    EXPECT_EQ(parseDuration("3m"), milliseconds(180000));
    // Units add up: 3600000 ms for the hour plus 1800000 ms for 30 minutes gives 5400000.
    EXPECT_EQ(parseDuration("1h30m"), milliseconds(5400000));
    EXPECT_EQ(parseDuration("250ms"), milliseconds(250));
    // A fraction is scaled by its unit: 1.5 × 1000 = 1500 ms.
    EXPECT_EQ(parseDuration("1.5s"), milliseconds(1500));
    // Refused: nothing at all, a number without unit, a unit without number, an unknown unit, a
    // negative value, and a value too large to hold.
    for (const char *bad : {"", "5", "m", "3x", "-1s", "1e999h"})
        EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
}

TEST(CoreServiceRouter, FirstMatchingRuleWinsWithinTheDocumentedConditionGroups)
{
    // The "proxy" tag is a direct outbound so the rules can be tested without any server fields.
    const CoreConfig config = parseCoreConfig(R"({
      "outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"direct","tag":"proxy"}],
      "route":{"rules":[
        {"clash_mode":"Direct","outbound":"direct"},
        {"domain":["exact.test"],"domain_suffix":["suffix.test",".sub.test"],"port":[443],"outbound":"proxy"},
        {"domain_keyword":["ads"],"outbound":"block"},
        {"ip_cidr":["192.168.0.0/16","2001:db8::/32"],"outbound":"direct"},
        {"port_range":["6000:6100"],"network":"tcp","outbound":"block"},
        {"inbound":["other-in"],"outbound":"proxy"},
        {"geosite":["cn"],"outbound":"block"}],
      "final":"proxy"}})");
    // One router serves every case below; only the mode and connection change.
    const Router router(config);
    struct Case
    {
        std::string host;
        std::uint16_t port;
        std::string mode;
        std::string inbound;
        std::string expected; // outbound tag, or "rejected"
    };
    // Conditions of different kinds in one rule must all hold: "exact.test" on port 80 fails the
    // port list of rule two, meets no later rule, and ends at final.
    const std::vector<Case> cases = {
        {"exact.test", 443, "Rule", "mixed-in", "proxy"},
        {"EXACT.test.", 443, "Rule", "mixed-in", "proxy"}, // case and a trailing dot do not matter
        {"exact.test", 80, "Rule", "mixed-in", "proxy"},   // port fails: later rules, then final
        {"suffix.test", 443, "Rule", "mixed-in", "proxy"},
        {"a.b.suffix.test", 443, "Rule", "mixed-in", "proxy"},
        {"notsuffix.test", 443, "Rule", "mixed-in", "proxy"}, // final (no label boundary)
        {"sub.test", 443, "Rule", "mixed-in", "proxy"},       // ".sub.test" is for subdomains only: final
        {"x.ads.example", 80, "Rule", "mixed-in", "block"},
        {"192.168.4.4", 80, "Rule", "mixed-in", "direct"},
        {"2001:db8::1", 80, "Rule", "mixed-in", "direct"},
        {"10.1.1.1", 6050, "Rule", "mixed-in", "block"},
        {"10.1.1.1", 6101, "Rule", "mixed-in", "proxy"},
        {"10.1.1.1", 7000, "Rule", "other-in", "proxy"},
        {"x.ads.example", 80, "Direct", "mixed-in", "direct"}, // the mode rule comes first
        {"192.168.4.4", 80, "Global", "mixed-in", "direct"},
    };
    // The geosite rule matches none of these cases; it is only there to pass the check.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port) + " " + c.mode + " " + c.inbound);
        const RouteDecision d = decideFor(router, c.host, c.port, c.inbound, c.mode);
        // Choosing the block outbound is reported as the outbound "block", not as rejected, so no
        // case here expects "rejected".
        EXPECT_EQ(d.rejected ? std::string("rejected") : d.outbound, c.expected);
    }

    // An inverted rule matches everything its conditions do not.
    const CoreConfig inverted = parseCoreConfig(
        R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],
      "route":{"rules":[{"domain":["only.test"],"port":[1],"invert":true,"outbound":"block"}],"final":"direct"}})");
    const Router invertedRouter(inverted);
    // Domain and port both match, so the inverted rule does not apply and final gives "direct".
    EXPECT_EQ(decideFor(invertedRouter, "only.test", 1, "in", "Rule").outbound, "direct");
    // Port 2 fails the port condition, so the inverted rule matches and picks "block".
    EXPECT_EQ(decideFor(invertedRouter, "only.test", 2, "in", "Rule").outbound, "block");
    // The domain fails, so again the inverted rule matches.
    EXPECT_EQ(decideFor(invertedRouter, "other.test", 1, "in", "Rule").outbound, "block");
}

TEST(CoreServiceConvert, ASingBoxConfigurationPassesThroughAndAnythingElseIsAnError)
{
    const std::string config = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
    // A configuration that already passes the check comes back byte for byte, not re-serialised.
    EXPECT_EQ(convertProfile(config), config);
    struct Case
    {
        std::string content;
        std::string expected;
    };
    // Whitespace-only text counts as empty; JSON goes through the same check as checkConfig; YAML
    // without proxies is unsupported; 200 open brackets exceed the nesting limit before any
    // parsing result is used.
    for (const Case &c : std::vector<Case>{
             {"", "empty"},
             {"   \n", "empty"},
             {R"({"outbounds":[{"type":"direct"}]})", "missing \"tag\""},
             {"just some words", "unsupported content"},
             {"- a\n- b\n", "unsupported content"},
             {"port: 7890\nmode: rule\n", "unsupported content"},
             {"proxies: [\n", "unsupported content"},
             {std::string(200, '['), "nesting too deep"},
             {"proxies:\n  - {name: a, type: ss, server: h, port: 99999, cipher: x, password: y}\n",
              "proxy \"a\": port 99999 is out of range"},
             {"proxies:\n  - {name: a, type: ss, server: h, port: 1, password: y}\n",
              "proxy \"a\": cipher is required"},
             {"proxies:\n  - {name: a, type: socks5, server: h, port: 1}\n  - {name: a, type: socks5, server: h, port: "
              "2}\n",
              "duplicate name \"a\""},
             {"proxies:\n  - {name: a, type: socks5, server: h, port: 1}\nproxy-groups:\n  - {name: g, type: select, "
              "proxies: [b]}\n",
              "proxy group \"g\": \"b\" is neither a proxy nor a proxy group"},
             {"proxies:\n  - {name: a, type: socks5, server: h, port: 1}\nrules:\n  - DOMAIN,x.test,nowhere\n",
              "\"nowhere\" is neither a proxy nor a proxy group"},
             {"proxies:\n  - {name: a, type: socks5, server: h, port: 1}\nrules:\n  - IP-CIDR,1.2.3.0/99,a\n",
              "is not an address block"},
         }) {
        // Only the first 60 characters label the trace, which keeps the 200-bracket case readable.
        SCOPED_TRACE(c.content.substr(0, 60));
        try {
            (void)convertProfile(c.content);
            // Reaching here means the content was accepted when it should have been refused.
            ADD_FAILURE() << "expected an error";
        } catch (const ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(CoreServiceConvert, AClashProfileBecomesAConfigurationThatRoutesTheSameWay)
{
    // The profile covers each converted proxy type, both group kinds, each rule kind, a plugin and
    // a websocket transport, plus a type with no conversion.
    const std::string yaml = R"(mode: global
proxies:
  - {name: "s5", type: socks5, server: 10.0.0.1, port: 1080, username: u, password: p}
  - {name: "web", type: http, server: proxy.test, port: 3128, tls: true, sni: proxy.test}
  - {name: "ss1", type: ss, server: ss.test, port: 8388, cipher: aes-128-gcm, password: pw, plugin: obfs, plugin-opts: {mode: http, host: cdn.test}}
  - {name: "vm", type: vmess, server: vm.test, port: 443, uuid: 11111111-2222-3333-4444-555555555555, alterId: 0, cipher: auto, tls: true, servername: vm.test, network: ws, ws-opts: {path: /ws, headers: {Host: vm.test}}}
  - {name: "tj", type: trojan, server: tj.test, port: 443, password: pw, sni: tj.test, skip-cert-verify: true}
  - {name: "odd", type: snell, server: sn.test, port: 1234, psk: x}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, s5, web, DIRECT]}
  - {name: Auto, type: url-test, proxies: [ss1, vm, tj, odd], url: "http://test.test/generate_204", interval: 300, tolerance: 80}
rules:
  - DOMAIN,exact.test,DIRECT
  - DOMAIN-SUFFIX,ads.test,REJECT
  - DOMAIN-KEYWORD,video,Proxy
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - IP-CIDR6,2001:db8::/32,Auto
  - GEOIP,CN,DIRECT
  - DST-PORT,25,REJECT
  - MATCH,Proxy
)";
    const std::string converted = convertProfile(yaml);
    const boost::json::value doc = boost::json::parse(converted);
    const auto &outbounds = doc.at("outbounds").as_array();
    // Looks up an outbound by tag and throws when it is missing, which fails the test with that
    // tag named.
    auto find = [&](const char *tag) -> const boost::json::object & {
        for (const auto &o : outbounds) {
            if (o.at("tag").as_string() == tag)
                return o.as_object();
        }
        throw std::runtime_error(std::string("no outbound ") + tag);
    };
    // Serialised text is compared whole, so key order and every added or dropped key matter:
    // socks5 gains version "5" and network "tcp".
    EXPECT_EQ(
        boost::json::serialize(find("s5")),
        R"({"type":"socks","tag":"s5","server":"10.0.0.1","server_port":1080,"version":"5","username":"u","password":"p","network":"tcp"})");
    EXPECT_EQ(
        boost::json::serialize(find("web")),
        R"({"type":"http","tag":"web","server":"proxy.test","server_port":3128,"tls":{"enabled":true,"server_name":"proxy.test"}})");
    // The obfs plugin becomes obfs-local, and its options are folded into one
    // "obfs=http;obfs-host=cdn.test" string.
    EXPECT_EQ(
        boost::json::serialize(find("ss1")),
        R"({"type":"shadowsocks","tag":"ss1","server":"ss.test","server_port":8388,"method":"aes-128-gcm","password":"pw","network":"tcp","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=cdn.test"})");
    // alterId, cipher and servername are renamed, ws-opts becomes a transport object, and the
    // default network is still "tcp".
    EXPECT_EQ(
        boost::json::serialize(find("vm")),
        R"({"type":"vmess","tag":"vm","server":"vm.test","server_port":443,"uuid":"11111111-2222-3333-4444-555555555555","alter_id":0,"security":"auto","network":"tcp","tls":{"enabled":true,"server_name":"vm.test"},"transport":{"type":"ws","path":"/ws","headers":{"Host":"vm.test"}}})");
    // skip-cert-verify becomes tls insecure; sni becomes server_name.
    EXPECT_EQ(
        boost::json::serialize(find("tj")),
        R"({"type":"trojan","tag":"tj","server":"tj.test","server_port":443,"password":"pw","network":"tcp","tls":{"enabled":true,"server_name":"tj.test","insecure":true}})");
    // A type without conversion keeps only its type, tag, server and port; its psk is dropped, and
    // the check still accepts it as a leaf.
    EXPECT_EQ(boost::json::serialize(find("odd")),
              R"({"type":"snell","tag":"odd","server":"sn.test","server_port":1234})");
    EXPECT_EQ(boost::json::serialize(find("Proxy")),
              R"({"type":"selector","tag":"Proxy","outbounds":["Auto","s5","web","DIRECT"]})");
    // The Clash interval in plain seconds is written as a duration: 300 becomes "300s".
    EXPECT_EQ(
        boost::json::serialize(find("Auto")),
        R"({"type":"urltest","tag":"Auto","outbounds":["ss1","vm","tj","odd"],"url":"http://test.test/generate_204","interval":"300s","tolerance":80})");
    // The MATCH rule is not kept as a rule but becomes route.final.
    EXPECT_EQ(doc.at("route").at("final"), boost::json::value("Proxy"));
    // "mode: global" becomes the Clash API default_mode "Global", capitalised.
    EXPECT_EQ(doc.at("experimental").at("clash_api").at("default_mode"), boost::json::value("Global"));

    // The converted configuration passes the check and routes as the Clash rules say.
    const CoreConfig config = parseCoreConfig(converted);
    const Router router(config);
    // Rule mode is the default, so only the last two checks below pick another mode.
    auto route = [&](const char *host, std::uint16_t port, const char *mode = "Rule") {
        const RouteDecision d = decideFor(router, host, port, "mixed-in", mode);
        return d.rejected ? std::string("rejected") : d.outbound;
    };
    EXPECT_EQ(route("exact.test", 443), "DIRECT");
    // DOMAIN-SUFFIX matches "x.ads.test" on the label boundary before "ads.test".
    EXPECT_EQ(route("x.ads.test", 443), "REJECT");
    // DOMAIN-KEYWORD matches "video" anywhere inside "myvideo.test".
    EXPECT_EQ(route("myvideo.test", 443), "Proxy");
    EXPECT_EQ(route("192.168.1.1", 443), "DIRECT");
    // IP-CIDR6 becomes an address-block rule pointing at the "Auto" group.
    EXPECT_EQ(route("2001:db8::5", 443), "Auto");
    // Port 25 meets DST-PORT before reaching the final rule.
    EXPECT_EQ(route("mail.test", 25), "REJECT");
    EXPECT_EQ(route("other.test", 443), "Proxy");
    // Direct mode overrides every rule, even the REJECT suffix.
    EXPECT_EQ(route("x.ads.test", 443, "Direct"), "DIRECT");
    // Global mode picks a "GLOBAL" outbound that the profile never names, added by the conversion.
    EXPECT_EQ(route("exact.test", 443, "Global"), "GLOBAL");
    // 2 groups + 6 proxies + DIRECT = 9 members.
    EXPECT_EQ(config.outbound("GLOBAL")->members.size(), 9u); // the groups, the proxies and DIRECT
    // The result is the indented form profile files are kept in.
    EXPECT_EQ(converted.substr(0, 4), "{\n  ");
}

TEST(CoreServiceProtocol, HttpProxyRequestHeads)
{
    // CONNECT carries its destination as host:port, the target, not the Host header.
    const HttpProxyRequest connect = parseHttpProxyRequest(
        "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n");
    EXPECT_TRUE(connect.isConnect);
    EXPECT_EQ(connect.destination.toString(), "example.test:443");

    // A bracketed IPv6 target keeps its brackets in toString and sets ip, so it is read as an
    // address, not a name.
    const HttpProxyRequest v6 = parseHttpProxyRequest("CONNECT [::1]:8443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(v6.destination.toString(), "[::1]:8443");
    EXPECT_TRUE(v6.destination.ip.has_value());

    // An absolute URL with user info, a query and a fragment, plus proxy-only headers.
    const HttpProxyRequest get = parseHttpProxyRequest(
        "GET http://user:pw@example.test:8080/a/b?c=d#frag HTTP/1.1\r\nHost: example.test:8080\r\nProxy-Connection: "
        "keep-alive\r\n"
        "Proxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n");
    EXPECT_FALSE(get.isConnect);
    EXPECT_EQ(get.destination.toString(), "example.test:8080");
    // The forwarded head uses only the path and query, drops the fragment, user info and both
    // Proxy- headers, keeps Host and Accept, and ends with Connection: close.
    EXPECT_EQ(get.forwardHead,
              "GET /a/b?c=d HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    // Without a Host header one is added from the URL, the path becomes "/", and HTTP/1.0 is kept.
    const HttpProxyRequest noHost = parseHttpProxyRequest("GET http://example.test HTTP/1.0\r\n\r\n");
    EXPECT_EQ(noHost.forwardHead, "GET / HTTP/1.0\r\nHost: example.test\r\nConnection: close\r\n\r\n");

    // Refused: nothing, a path with no absolute URL, CONNECT without port, ports 0 and 70000, a
    // lowercase method, a non-http scheme, a non-HTTP version, a header line without colon, and a
    // space inside the target.
    for (const char *bad :
         {"", "GET / HTTP/1.1\r\n\r\n", "CONNECT example.test HTTP/1.1\r\n\r\n", "CONNECT a:0 HTTP/1.1\r\n\r\n",
          "CONNECT a:70000 HTTP/1.1\r\n\r\n", "get http://a/ HTTP/1.1\r\n\r\n", "GET ftp://a/ HTTP/1.1\r\n\r\n",
          "GET http://a/ SPDY/3\r\n\r\n", "GET http://a/ HTTP/1.1\r\nno colon\r\n\r\n",
          "CONNECT a b:1 HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(bad);
        // Every refusal is a ProtocolError, not a silent default.
        EXPECT_THROW((void)parseHttpProxyRequest(bad), ProtocolError);
    }
}

TEST(CoreServiceProtocol, SocksAddressesRoundTripAndNeedTheirBytes)
{
    // An IPv4 address, a name and an IPv6 address, each with the same port.
    for (const char *host : {"10.1.2.3", "example.test", "2001:db8::7"}) {
        const Destination d = Destination::fromHost(host, 8443);
        const std::vector<std::uint8_t> wire = encodeSocksAddress(d);
        // Every proper prefix returns no value, not an error: too few bytes means wait for more.
        for (std::size_t cut = 0; cut < wire.size(); ++cut)
            EXPECT_FALSE(parseSocksAddress(wire.data(), cut).has_value()) << host << " " << cut;
        const auto parsed = parseSocksAddress(wire.data(), wire.size());
        ASSERT_TRUE(parsed.has_value());
        // length reports exactly how many bytes the address used, so a caller can step past it.
        EXPECT_EQ(parsed->length, wire.size());
        EXPECT_EQ(parsed->destination.toString(), d.toString());
    }
    const std::uint8_t badType[] = {0x02, 1, 2, 3};
    // Unlike a short read, an address type the parser does not know throws.
    EXPECT_THROW((void)parseSocksAddress(badType, sizeof badType), ProtocolError);
    const std::uint8_t emptyName[] = {0x03, 0, 0, 80};
    // A name of zero length is an error even when all its bytes are present.
    EXPECT_THROW((void)parseSocksAddress(emptyName, sizeof emptyName), ProtocolError);
    EXPECT_EQ(base64Encode("bob:s3cret-http"), "Ym9iOnMzY3JldC1odHRw");
    // Two bytes need one padding character: "ab" encodes to "YWI=".
    EXPECT_EQ(base64Encode("ab"), "YWI=");
}

TEST(CoreServiceProtocol, RequestLinesBecomeRequestsOrErrorResponses)
{
    // A request with an id expects a response.
    const ParsedLine ok = parseRequestLine(R"({"jsonrpc":"2.0","method":"core.stop","id":7})");
    ASSERT_TRUE(ok.request.has_value());
    EXPECT_TRUE(ok.request->hasId);
    // The id is kept as a JSON value, so a number stays a number.
    EXPECT_EQ(ok.request->id, boost::json::value(7));
    const ParsedLine notification = parseRequestLine(R"({"jsonrpc":"2.0","method":"core.stop"})");
    ASSERT_TRUE(notification.request.has_value());
    // Without an id the request is a notification.
    EXPECT_FALSE(notification.request->hasId);
    // 100 nested arrays yield an error response with the JSON-RPC parse error code -32700, not a
    // request.
    const ParsedLine deep = parseRequestLine(std::string(100, '[') + std::string(100, ']'));
    ASSERT_TRUE(deep.errorResponse.has_value());
    EXPECT_NE(deep.errorResponse->find("-32700"), std::string::npos);
    // The 0xff byte is not valid UTF-8, so the line is treated as unparseable and also gets
    // -32700.
    const ParsedLine badUtf8 = parseRequestLine("{\"jsonrpc\":\"2.0\",\"method\":\"\xff\",\"id\":1}");
    ASSERT_TRUE(badUtf8.errorResponse.has_value());
    EXPECT_NE(badUtf8.errorResponse->find("-32700"), std::string::npos);
}

TEST(CoreServicePrivileges, AnElevatedServiceTakesNoPathsFromTheEnvironmentAndServesOnlyItsUserAndRoot)
{
    ::setenv("PATH", "/tmp/attacker/bin:/usr/bin", 1);
    // With the first pair 1000 and the second pair 0 the service counts as elevated; all four
    // equal to 1000 is not.
    const Privileges elevated(1000, 1000, 0, 0);
    EXPECT_TRUE(elevated.elevated());
    // An elevated service uses a fixed directory list and ignores the PATH set just above.
    EXPECT_EQ(elevated.toolDirectories(), (std::vector<std::string>{"/usr/bin", "/bin"}));
    // Only the user 1000 and root 0 may connect; 1001 is refused.
    EXPECT_TRUE(elevated.peerAllowed(1000));
    EXPECT_TRUE(elevated.peerAllowed(0));
    EXPECT_FALSE(elevated.peerAllowed(1001));
    // A home it does not own, a file, a relative path: refused.
    EXPECT_TRUE(elevated.checkHome("/").has_value());
    EXPECT_TRUE(elevated.checkHome("/etc/passwd").has_value());
    EXPECT_TRUE(elevated.checkHome("relative/home").has_value());

    const Privileges plain(1000, 1000, 1000, 1000);
    EXPECT_FALSE(plain.elevated());
    EXPECT_EQ(plain.toolDirectories().front(), "/tmp/attacker/bin"); // an ordinary user's own PATH is theirs
    // The same /tmp check that would refuse others' homes accepts here, as the plain service
    // checks nothing it needs elevation for.
    EXPECT_FALSE(plain.checkHome("/tmp").has_value());
}

} // namespace
