// How norvane-core's router decides: each rule item on its own, rule sets merged into the rules that
// name them, resolving names for address rules, the mode list, and what the configuration check
// says about rule sets, DNS servers and actions.

#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core-service/coreconfig.h"
#include "core-service/dns/resolver.h"
#include "core-service/router.h"
#include "core-service/rules/processfinder.h"
#include "core-service/serviceerrors.h"

namespace {

using namespace norvane::coreservice;
namespace asio = boost::asio;
namespace ip = asio::ip;

// A connection as the router sees it.
struct Connection
{
    // The defaults describe a TCP connection to port 443 from an unknown client, through inbound
    // "mixed-in" in mode "Rule", with no known program. A case written as {"a.com"} or {"a.com",
    // 443} therefore spells out only what differs.
    Connection(std::string host, std::uint16_t port = 443, std::string source = {}, std::string inbound = "mixed-in",
               std::string network = "tcp", std::string mode = "Rule", std::string processPath = {})
        : host(std::move(host))
        , port(port)
        , source(std::move(source))
        , inbound(std::move(inbound))
        , network(std::move(network))
        , mode(std::move(mode))
        , processPath(std::move(processPath))
    {
    }
    std::string host;
    std::uint16_t port;
    std::string source; // "address:port", or empty for none
    std::string inbound;
    std::string network;
    std::string mode;
    std::string processPath; // empty: unknown program
};

ConnectionMetadata metadataOf(const Connection &c)
{
    ConnectionMetadata m;
    m.destination = Destination::fromHost(c.host, c.port);
    m.inboundTag = c.inbound;
    m.network = c.network;
    if (!c.source.empty()) {
        const auto colon = c.source.rfind(':');
        m.source = ip::tcp::endpoint(ip::make_address(c.source.substr(0, colon)),
                                     static_cast<std::uint16_t>(std::stoi(c.source.substr(colon + 1))));
    }
    return m;
}

// A configuration with its inline rule sets loaded, as a running core has them.
class Routing
{
public:
    // Wraps the route text in a whole configuration with six direct outbounds (final, hit and r1
    // to r4), so rules can name any of them. extra is pasted after the route object and must begin
    // with a comma, as the dns block in the resolve test does.
    explicit Routing(const std::string &route, std::shared_ptr<dns::NameResolver> resolver = nullptr,
                     const std::string &extra = "")
    {
        config = parseCoreConfig(
            R"({"outbounds":[{"type":"direct","tag":"final"},{"type":"direct","tag":"hit"},{"type":"direct","tag":"r1"},
                {"type":"direct","tag":"r2"},{"type":"direct","tag":"r3"},{"type":"direct","tag":"r4"}],"route":)"
            + route + extra + "}");
        // Compiles inline sets in the order they are listed and leaves a null slot for a set
        // without content, such as a remote one, so the table has one entry per listed set.
        // needsProcess turns true when any compiled set needs the program.
        auto table = std::make_shared<rules::RuleSetTable>();
        for (const RuleSetSpec &spec : config.route.ruleSets) {
            table->sets.push_back(spec.content ? rules::compileRuleSet(spec.tag, *spec.content) : nullptr);
            table->needsProcess = table->needsProcess || (table->sets.back() && table->sets.back()->needsProcess);
        }
        // The table is stored before the router is built on the same holder, and the holder stays
        // a member alongside the router.
        holder->store(table);
        router = std::make_unique<Router>(config, Router::Services{holder, std::move(resolver), nullptr});
    }

    // Decides synchronously through decide. A known program becomes a ProcessInfo filled with 1,
    // 1000, the path and the part after the last slash, so "/usr/bin/curl" gives "curl". The
    // answer is "rejected" when the decision rejects, else the outbound tag.
    std::string to(const Connection &c) const
    {
        std::optional<rules::ProcessInfo> process;
        if (!c.processPath.empty())
            process = rules::ProcessInfo{1, 1000, c.processPath, c.processPath.substr(c.processPath.rfind('/') + 1)};
        const RouteDecision d = router->decide(metadataOf(c), c.mode, process ? &*process : nullptr);
        return d.rejected ? std::string("rejected") : d.outbound;
    }

    CoreConfig config;
    std::shared_ptr<rules::RuleSetTableHolder> holder = std::make_shared<rules::RuleSetTableHolder>();
    std::unique_ptr<Router> router;
};

TEST(CoreServiceRouting, EachRuleItemMatchesByItsOwnField)
{
    struct Case
    {
        const char *rule; // conditions of the only rule, which goes to "hit"
        Connection connection;
        bool matches;
    };
    const std::vector<Case> cases = {
        {R"({"domain":"a.com"})", {"a.com"}, true},
        {R"({"domain":"a.com"})", {"A.Com."}, true}, // case and a trailing dot do not matter
        {R"({"domain":"A.COM"})", {"a.com"}, true},
        {R"({"domain":"a.com"})", {"b.a.com"}, false},
        {R"({"domain_suffix":"a.com"})", {"a.com"}, true},
        {R"({"domain_suffix":"a.com"})", {"x.y.a.com"}, true},
        {R"({"domain_suffix":"a.com"})", {"xa.com"}, false},
        {R"({"domain_suffix":".a.com"})", {"a.com"}, false}, // a leading dot: subdomains only
        {R"({"domain_suffix":".a.com"})", {"x.a.com"}, true},
        {R"({"domain_keyword":"ads"})", {"x.ads.y"}, true},
        {R"({"domain_keyword":"ads"})", {"10.0.0.1"}, false},
        {R"({"domain_regex":"^api\\d+\\.x\\.com$"})", {"api12.x.com"}, true},
        {R"({"domain_regex":["^nope$","^api\\d+\\.x\\.com$"]})", {"api.x.com"}, false},
        {R"({"ip_cidr":"10.0.0.0/8"})", {"10.2.3.4"}, true},
        {R"({"ip_cidr":"10.0.0.0/8"})", {"::ffff:10.2.3.4"}, true},
        {R"({"ip_cidr":"10.0.0.0/8"})", {"11.0.0.1"}, false},
        {R"({"ip_cidr":"10.0.0.0/8"})", {"ten.test"}, false}, // a name, not resolved
        {R"({"ip_cidr":["192.0.2.1","2001:db8::/32"]})", {"2001:db8::9"}, true},
        {R"({"ip_is_private":true})", {"192.168.1.1"}, true},
        {R"({"ip_is_private":true})", {"fe80::1"}, true},
        {R"({"ip_is_private":true})", {"ff01::1"}, true},
        {R"({"ip_is_private":true})", {"127.0.0.1"}, true},
        {R"({"ip_is_private":true})", {"100.64.0.1"}, false},
        {R"({"ip_is_private":true})", {"8.8.8.8"}, false},
        {R"({"port":[80,443]})", {"a.com", 443}, true},
        {R"({"port":80})", {"a.com", 443}, false},
        {R"({"port_range":"1000:2000"})", {"a.com", 1500}, true},
        {R"({"port_range":["1000:2000"]})", {"a.com", 999}, false},
        {R"({"port_range":":100"})", {"a.com", 50}, true},
        {R"({"source_ip_cidr":"192.168.0.0/16"})", {"a.com", 443, "192.168.1.5:5000"}, true},
        {R"({"source_ip_cidr":"192.168.0.0/16"})", {"a.com", 443, "10.0.0.1:5000"}, false},
        {R"({"source_ip_cidr":"192.168.0.0/16"})", {"a.com", 443, ""}, false},
        {R"({"source_ip_is_private":true})", {"a.com", 443, "127.0.0.1:5000"}, true},
        {R"({"source_port":5000})", {"a.com", 443, "127.0.0.1:5000"}, true},
        {R"({"source_port_range":"6000:"})", {"a.com", 443, "127.0.0.1:5000"}, false},
        {R"({"network":"udp"})", {"a.com"}, false},
        {R"({"network":["tcp"]})", {"a.com"}, true},
        {R"({"inbound":["in-a"]})", {"a.com", 443, "", "in-a"}, true},
        {R"({"inbound":["in-a"]})", {"a.com", 443, "", "in-b"}, false},
        {R"({"clash_mode":"Enhanced"})", {"a.com", 443, "", "mixed-in", "tcp", "enhanced"}, true},
        {R"({"clash_mode":"Enhanced"})", {"a.com", 443, "", "mixed-in", "tcp", "Rule"}, false},
        {R"({"process_name":"curl"})", {"a.com", 443, "", "mixed-in", "tcp", "Rule", "/usr/bin/curl"}, true},
        {R"({"process_name":"curl"})", {"a.com", 443, "", "mixed-in", "tcp", "Rule", "/usr/bin/wget"}, false},
        {R"({"process_name":"curl"})", {"a.com"}, false}, // the program is not known
        {R"({"process_path":"/usr/bin/curl"})", {"a.com", 443, "", "mixed-in", "tcp", "Rule", "/usr/bin/curl"}, true},
        {R"({"process_path_regex":"^/opt/"})", {"a.com", 443, "", "mixed-in", "tcp", "Rule", "/opt/x/app"}, true},
        {R"({"wifi_ssid":"home"})", {"a.com"}, false}, // never known here
        {R"({"wifi_ssid":"home","invert":true})", {"a.com"}, true},
        {R"({"protocol":"quic"})", {"a.com"}, false},            // nothing is sniffed
        {R"({"geosite":"cn","invert":true})", {"a.com"}, false}, // unknown: never matches, even inverted
        {"{}", {"a.com"}, true},                                 // no conditions: everything
        // Address items are alternatives; port items too; the groups must all hold.
        {R"({"domain":"a.com","ip_cidr":"10.0.0.0/8","port":443})", {"a.com", 443}, true},
        {R"({"domain":"a.com","ip_cidr":"10.0.0.0/8","port":443})", {"10.1.1.1", 443}, true},
        {R"({"domain":"a.com","ip_cidr":"10.0.0.0/8","port":443})", {"a.com", 80}, false},
        {R"({"domain":"a.com","port":443,"invert":true})", {"a.com", 80}, true},
        {R"({"type":"logical","mode":"and","rules":[{"domain_suffix":"a.com"},{"port":443}]})", {"x.a.com", 443}, true},
        {R"({"type":"logical","mode":"and","rules":[{"domain_suffix":"a.com"},{"port":443}]})", {"x.a.com", 80}, false},
        {R"({"type":"logical","mode":"or","rules":[{"domain":"b.com"},{"port":80}]})", {"a.com", 80}, true},
        {R"({"type":"logical","mode":"or","rules":[{"domain":"b.com"},{"port":80}],"invert":true})",
         {"a.com", 80},
         false},
        {R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or","rules":[{"port":1},{"port":2}]},
            {"network":"tcp"}]})",
         {"a.com", 2},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " for " + c.connection.host + ":" + std::to_string(c.connection.port));
        std::string rule = c.rule;
        // The outbound goes in before the closing brace: {"port":80} becomes
        // {"port":80,"outbound":"hit"}, while "{}" takes no comma and becomes {"outbound":"hit"}.
        rule.insert(rule.size() - 1, std::string(rule == "{}" ? "" : ",") + R"("outbound":"hit")");
        // Each case gets a fresh configuration holding only its one rule, so a match goes to hit
        // and anything else falls to final.
        const Routing routing(R"({"rules":[)" + rule + R"(],"final":"final"})");
        EXPECT_EQ(routing.to(c.connection), c.matches ? "hit" : "final");
    }
}

// Sniff, hijack-dns and route-options rules choose no outbound, so evaluation goes past them; the
// hijack-dns rule's protocol condition cannot match, since nothing is sniffed. The first matching
// reject or outbound rule decides, so blocked.test is rejected even though the later domain_suffix
// test rule would also take it.
TEST(CoreServiceRouting, FirstDecidingRuleWinsAndOtherActionsPassThrough)
{
    const Routing routing(R"({"rules":[
        {"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},{"action":"route-options","udp_timeout":"1m"},
        {"domain":"blocked.test","action":"reject"},{"domain_suffix":"test","outbound":"r1"},{"port":443,"outbound":"r2"}],
      "final":"final"})");
    EXPECT_EQ(routing.to({"blocked.test"}), "rejected");
    EXPECT_EQ(routing.to({"a.test"}), "r1");
    EXPECT_EQ(routing.to({"a.com", 443}), "r2");
    EXPECT_EQ(routing.to({"a.com", 80}), "final");
}

TEST(CoreServiceRouting, RuleSetsMergeIntoTheRulesThatNameThem)
{
    const Routing routing(R"({"rule_set":[
        {"tag":"ips","rules":[{"ip_cidr":"10.0.0.0/8"}]},
        {"tag":"pairs","rules":[{"domain":"a.test","port":443},{"domain":"b.test","port":80}]},
        {"tag":"lan","rules":[{"ip_cidr":"192.168.0.0/16"}]},
        {"tag":"either","type":"inline","rules":[{"type":"logical","mode":"or","rules":[{"domain":"l.test"},{"port":8443}]}]},
        {"tag":"later","type":"remote","url":"http://127.0.0.1:1/later.srs"}],
      "rules":[
        {"domain_suffix":"a.com","rule_set":"ips","outbound":"r1"},
        {"rule_set":["pairs"],"outbound":"r2"},
        {"rule_set":"lan","rule_set_ip_cidr_match_source":true,"outbound":"r3"},
        {"rule_set":"either","network":"tcp","outbound":"r4"},
        {"rule_set":"later","outbound":"hit"}],
      "final":"final"})");
    // The set's addresses are alternatives to the rule's own names.
    EXPECT_EQ(routing.to({"x.a.com"}), "r1");
    EXPECT_EQ(routing.to({"10.9.9.9"}), "r1");
    EXPECT_EQ(routing.to({"b.com"}), "final");
    // Each rule of a set stands on its own: a.test's name does not lend b.test's port.
    EXPECT_EQ(routing.to({"a.test", 443}), "r2");
    EXPECT_EQ(routing.to({"b.test", 80}), "r2");
    // a.test on port 80 fails the first pair on its port and the second on its name.
    EXPECT_EQ(routing.to({"a.test", 80}), "final");
    // With rule_set_ip_cidr_match_source the set's addresses are the client's.
    EXPECT_EQ(routing.to({"a.org", 443, "192.168.3.3:4000"}), "r3");
    EXPECT_EQ(routing.to({"192.168.3.3", 443, "10.1.1.1:4000"}), "final");
    // Logical rules inside a set.
    EXPECT_EQ(routing.to({"l.test", 1}), "r4");
    // m.test matches through the port 8443 branch of the set's or rule, and the default network
    // tcp meets the rule's own condition.
    EXPECT_EQ(routing.to({"m.test", 8443}), "r4");
    // A set that is not loaded matches nothing.
    EXPECT_EQ(routing.to({"later.test", 1}), "final");
}

// Answers from a table, recording what it was asked.
class FakeResolver : public dns::NameResolver
{
public:
    // Addresses each host resolves to; a host missing from the map has no answer.
    std::map<std::string, std::vector<ip::address>> answers;
    struct Question
    {
        std::string host, server;
        std::optional<DnsStrategy> strategy;
    };
    // Every resolve call in order, with the server and strategy it was given; cached lookups are
    // not recorded.
    std::vector<Question> asked;

    // Records the question and returns the table's addresses, or an empty list for an unknown
    // host; it never fails.
    asio::awaitable<std::vector<ip::address>> resolve(std::string host, std::string server,
                                                      std::optional<DnsStrategy> strategy) override
    {
        asked.push_back({host, server, strategy});
        const auto it = answers.find(host);
        co_return it == answers.end() ? std::vector<ip::address>{} : it->second;
    }
    // Answers from the same table, ignores server and strategy, and records nothing; it gives
    // nullopt for an unknown host where resolve gives an empty list.
    std::optional<std::vector<ip::address>> cached(std::string_view host, std::string_view,
                                                   std::optional<DnsStrategy>) override
    {
        const auto it = answers.find(std::string(host));
        return it == answers.end() ? std::nullopt : std::optional(it->second);
    }
};

// Runs the router's asynchronous route to its end on a private io_context. co_spawn starts the
// coroutine, io.run returns once no work is left, and future.get hands back the decision or
// rethrows what the coroutine threw. No program is passed on this path.
RouteDecision routeNow(const Router &router, const Connection &c)
{
    asio::io_context io;
    auto future = asio::co_spawn(io, router.route(metadataOf(c), c.mode), asio::use_future);
    io.run();
    return future.get();
}

TEST(CoreServiceRouting, AResolveRuleLetsAddressRulesMatchNames)
{
    auto resolver = std::make_shared<FakeResolver>();
    resolver->answers = {{"ten.test", {ip::make_address("10.1.1.1")}},
                         {"home.test", {ip::make_address("2001:db8::1"), ip::make_address("192.168.7.7")}},
                         {"public.test", {ip::make_address("8.8.8.8")}}};
    // Rule order matters. The first rule decides named.test before any lookup; the v6.test rule
    // resolves with server a and prefer_ipv6; the bare resolve rule falls back to
    // default_domain_resolver b with ipv4_only; only after that do the address rules see the
    // results. The extra dns block defines servers a and b so both names exist.
    const Routing routing(
        R"({"default_domain_resolver":{"server":"b","strategy":"ipv4_only"},"rules":[
        {"domain":"named.test","outbound":"r1"},
        {"domain":"v6.test","action":"resolve","server":"a","strategy":"prefer_ipv6"},
        {"action":"resolve"},
        {"ip_cidr":"10.0.0.0/8","outbound":"r2"},
        {"ip_is_private":true,"outbound":"r3"}],
      "final":"final"})",
        resolver, R"(,"dns":{"servers":[{"tag":"a","address":"udp://127.0.0.1:1"},{"tag":"b","type":"local"}]})");
    struct Case
    {
        std::string host;
        std::string outbound;
        std::vector<std::string> resolved;
    };
    const std::vector<Case> cases = {
        {"named.test", "r1", {}}, // decided before anything is resolved
        {"ten.test", "r2", {"10.1.1.1"}},
        {"home.test", "r3", {"2001:db8::1", "192.168.7.7"}}, // any private address counts
        {"public.test", "final", {"8.8.8.8"}},
        {"nowhere.test", "final", {}}, // no answer: routing goes on without addresses
        {"10.2.2.2", "r2", {}},        // an address needs no lookup
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // Cleared for each case so the count below covers only this host.
        resolver->asked.clear();
        const RouteDecision d = routeNow(*routing.router, {c.host, 443});
        EXPECT_EQ(d.outbound, c.outbound);
        std::vector<std::string> resolved;
        for (const auto &a : d.resolved)
            resolved.push_back(a.to_string());
        EXPECT_EQ(resolved, c.resolved);
        // One lookup for each name that reaches the bare resolve rule; none for named.test, which
        // is decided first, or for the literal 10.2.2.2.
        EXPECT_EQ(resolver->asked.size(), c.host == "named.test" || c.host == "10.2.2.2" ? 0u : 1u);
    }
    // The rule's own server and strategy, else the route's default resolver.
    resolver->asked.clear();
    (void)routeNow(*routing.router, {"v6.test", 443});
    // v6.test is looked up twice: once by its own resolve rule, then again by the bare one after
    // it, which uses the default server and strategy.
    ASSERT_EQ(resolver->asked.size(), 2u);
    EXPECT_EQ(resolver->asked[0].server, "a");
    EXPECT_EQ(resolver->asked[0].strategy, DnsStrategy::preferIpv6);
    EXPECT_EQ(resolver->asked[1].server, "b");
    EXPECT_EQ(resolver->asked[1].strategy, DnsStrategy::ipv4Only);
    // Deciding without waiting uses what the resolver already knows.
    EXPECT_EQ(routing.to({"ten.test"}), "r2");

    // Without a resolve rule, address rules never see a name's addresses.
    const Routing plain(R"({"rules":[{"ip_cidr":"10.0.0.0/8","outbound":"r2"}],"final":"final"})", resolver);
    // The resolver is passed here too, but having one is not enough without a rule that asks it.
    EXPECT_EQ(routeNow(*plain.router, {"ten.test", 443}).outbound, "final");
}

TEST(CoreServiceRouting, ModeListFollowsTheRulesAndTheDefault)
{
    struct Case
    {
        std::string config;
        std::vector<std::string> modes;
        std::string defaultMode;
    };
    // Modes come from clash_mode conditions in route rules, inside logical rules and in DNS rules,
    // with "Rule" when there are none; a default_mode alone gives just that mode. EXPECT_EQ
    // compares the lists element by element, so the last case fixes the exact order shown.
    const std::vector<Case> cases = {
        {"{}", {"Rule"}, "Rule"},
        {R"({"route":{"rules":[{"clash_mode":"direct","outbound":"d"},{"clash_mode":"global","outbound":"d"}]}})",
         {"Rule", "direct", "global"},
         "Rule"},
        {R"({"experimental":{"clash_api":{"default_mode":"Enhanced"}}})", {"Enhanced"}, "Enhanced"},
        // The default takes the rules' spelling, else Clash's for its three modes: one mode, not two.
        {R"({"route":{"rules":[{"clash_mode":"Global","outbound":"d"}]},"experimental":{"clash_api":{"default_mode":"global"}}})",
         {"Global"},
         "Global"},
        {R"({"route":{"rules":[{"clash_mode":"global","outbound":"d"}]},"experimental":{"clash_api":{"default_mode":"Global"}}})",
         {"global"},
         "global"},
        {R"({"experimental":{"clash_api":{"default_mode":"direct"}}})", {"Direct"}, "Direct"},
        {R"({"route":{"rules":[{"clash_mode":"Direct","outbound":"d"},{"clash_mode":"Global","outbound":"d"},
            {"type":"logical","mode":"or","rules":[{"clash_mode":"abc"},{"clash_mode":"Enhanced"}],"outbound":"d"}]},
            "dns":{"rules":[{"clash_mode":"Rule","server":"x"},{"clash_mode":"Zed","server":"x"}]},
            "experimental":{"clash_api":{"default_mode":"Global"}}})",
         {"Enhanced", "Zed", "abc", "Rule", "Global", "Direct"},
         "Global"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        std::string text = c.config;
        // insert(1, ...) puts the outbounds list right after the opening brace, so {"route":...}
        // becomes {"outbounds":[...],"route":...} and the rules' outbound d is defined; cases that
        // never name d are left unchanged.
        if (text.find("\"d\"") != std::string::npos)
            text.insert(1, R"("outbounds":[{"type":"direct","tag":"d"}],)");
        const CoreConfig config = parseCoreConfig(text);
        EXPECT_EQ(config.modes, c.modes);
        EXPECT_EQ(config.defaultMode, c.defaultMode);
    }
}

TEST(CoreServiceRouting, TheCheckNamesWhatIsWrongWithRuleSetsDnsAndActions)
{
    struct Case
    {
        const char *name;
        std::string route;
        std::string expected; // empty: valid
    };
    // Appended after every route: servers local, g and u, so a resolve rule naming u is valid
    // while nope is not.
    const std::string dns =
        R"(,"dns":{"servers":[{"tag":"local","address":"local"},{"tag":"g","address":"tls://8.8.8.8"},
        {"tag":"u","type":"udp","server":"1.1.1.1"}],"final":"local","strategy":"ipv4_only"})";
    // Each expected text need only appear somewhere in the error message; the first case combines
    // inline, local, remote and binary-format sets and must raise nothing.
    const std::vector<Case> cases = {
        {"every kind of set",
         R"({"rule_set":[{"tag":"a","rules":[{"domain":"x"}]},{"tag":"b","type":"local","path":"b.srs"},
            {"tag":"c","type":"remote","url":"https://h.test/c.json?x=1","download_detour":"d","update_interval":"12h"},
            {"tag":"d","type":"local","path":"plain","format":"binary"}],
            "rules":[{"rule_set":["a","b","c","d"],"outbound":"d"},{"action":"resolve","server":"u","strategy":"prefer_ipv6"}]})",
         ""},
        {"duplicate tag", R"({"rule_set":[{"tag":"a","rules":[{"port":1}]},{"tag":"a","rules":[{"port":1}]}]})",
         "duplicate rule-set tag \"a\""},
        {"no tag", R"({"rule_set":[{"rules":[{"port":1}]}]})", "route.rule_set[0]: missing \"tag\""},
        {"inline without rules", R"({"rule_set":[{"tag":"a","type":"inline"}]})",
         "rule set \"a\": an inline rule set needs rules"},
        {"bad inline rule", R"({"rule_set":[{"tag":"a","rules":[{"port":"x"}]}]})",
         "rule set \"a\".rules[0]: port must hold only integers"},
        {"local without path", R"({"rule_set":[{"tag":"a","type":"local"}]})", "rule set \"a\": path is required"},
        {"format not inferred", R"({"rule_set":[{"tag":"a","type":"local","path":"x.txt"}]})", "missing format"},
        {"unknown format", R"({"rule_set":[{"tag":"a","type":"local","path":"x.srs","format":"yaml"}]})",
         "format \"yaml\" is neither"},
        {"remote without url", R"({"rule_set":[{"tag":"a","type":"remote"}]})", "url is required"},
        {"remote not http", R"({"rule_set":[{"tag":"a","type":"remote","url":"ftp://h/a.srs"}]})",
         "url is not an http or https address"},
        {"bad interval",
         R"({"rule_set":[{"tag":"a","type":"remote","url":"http://h/a.srs","update_interval":"soon"}]})",
         "update_interval \"soon\" is not a duration"},
        {"missing detour", R"({"rule_set":[{"tag":"a","type":"remote","url":"http://h/a.srs","download_detour":"x"}]})",
         "download_detour \"x\" does not exist"},
        {"unknown type", R"({"rule_set":[{"tag":"a","type":"cloud"}]})", "unknown rule-set type \"cloud\""},
        {"unknown set", R"({"rules":[{"rule_set":"nope","outbound":"d"}]})",
         "route.rules[0]: rule set \"nope\" does not exist"},
        {"unknown set in a logical rule",
         R"({"rules":[{"type":"logical","mode":"and","rules":[{"rule_set":"nope"}],"outbound":"d"}]})",
         "rule set \"nope\" does not exist"},
        {"bad regex", R"({"rules":[{"domain_regex":"a(b","outbound":"d"}]})",
         "route.rules[0]: domain_regex \"a(b\" is not a valid expression"},
        {"unknown DNS server", R"({"rules":[{"action":"resolve","server":"nope"}]})",
         "route.rules[0]: DNS server \"nope\" does not exist"},
        {"unknown strategy", R"({"rules":[{"action":"resolve","strategy":"fastest"}]})",
         "strategy \"fastest\" is not one of"},
        {"unknown default resolver", R"({"default_domain_resolver":"nope"})",
         "route.default_domain_resolver: DNS server \"nope\" does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Only ConfigError is caught; any other exception escapes and fails the test, and a valid
        // case leaves error empty.
        try {
            (void)parseCoreConfig(R"({"outbounds":[{"type":"direct","tag":"d"}],"route":)" + c.route + dns + "}");
        } catch (const ConfigError &e) {
            error = e.what();
        }
        // When the expected part is missing, the streamed error prints the whole message.
        if (c.expected.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }

    // DNS servers in both notations.
    const CoreConfig config = parseCoreConfig(R"({"dns":{"servers":[
        {"tag":"a","address":"local"},{"tag":"b","address":"223.5.5.5"},{"tag":"c","address":"tcp://[2001:db8::1]:5353"},
        {"tag":"d","address":"https://dns.test/dns-query","detour":"proxy"},{"tag":"e","type":"udp","server":"9.9.9.9","server_port":53},
        {"tag":"f","type":"fakeip"}]}})");
    // Both notations reach one shape: a bare address becomes udp on port 53, a tcp URL loses the
    // brackets around its IPv6 address and keeps port 5353, an https URL keeps its detour, and
    // type-and-server entries carry their own fields.
    const auto &s = config.dns.servers;
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].type, "local");
    EXPECT_EQ(s[1].type + " " + s[1].server + " " + std::to_string(s[1].port), "udp 223.5.5.5 53");
    EXPECT_EQ(s[2].type + " " + s[2].server + " " + std::to_string(s[2].port), "tcp 2001:db8::1 5353");
    EXPECT_EQ(s[3].type + " " + s[3].detour, "https proxy");
    EXPECT_EQ(s[4].type + " " + s[4].server, "udp 9.9.9.9");
    EXPECT_EQ(s[5].type, "fakeip");
}

TEST(CoreServiceRouting, TheProgramBehindALocalConnectionIsFoundThroughProc)
{
    asio::io_context io;
    // Port 0 lets the system choose a free loopback port; connect completes before accept is
    // called, so the blocking accept returns the pending connection.
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    ip::tcp::socket accepted = acceptor.accept();

    // As the core sees it: the client's address and the address it connected to.
    auto finder = std::make_shared<rules::ProcessFinder>();
    // accepted's remote endpoint is the client's address, and its local one is what the client
    // connected to; both sockets belong to this test process, so the finder must name it.
    const auto found = finder->findNow("tcp", accepted.remote_endpoint(), accepted.local_endpoint());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, ::getpid());
    // readlink adds no terminating zero; the zeroed buffer and the size minus one keep the path
    // terminated.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(found->path, self);
    EXPECT_EQ(found->name, found->path.substr(found->path.rfind('/') + 1));
    EXPECT_EQ(found->uid, ::getuid());
    // Found again from the processes it knows, and the same through the helper thread.
    auto future = asio::co_spawn(io, finder->find("tcp", accepted.remote_endpoint(), accepted.local_endpoint()),
                                 asio::use_future);
    io.run();
    const auto again = future.get();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pid, ::getpid());

    // A connection nobody on this machine holds.
    EXPECT_FALSE(
        finder->findNow("tcp", ip::tcp::endpoint(ip::make_address("192.0.2.1"), 40000), accepted.local_endpoint()));
}

} // namespace
