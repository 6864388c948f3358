#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core-service/destination.h"
#include "core-service/loglevel.h"
#include "core-service/outbound.h"
#include "core-service/rules/rulespec.h"
#include "core-service/tun/tunoptions.h"

// The configuration a core runs: the documented subset of the sing-box format, read into plain
// records and checked as a whole. parseCoreConfig throws ConfigError for the first problem, naming
// the offending tag or key; everything it accepts can be started except the inbound types that this
// build does not serve (TUN among them), which fail at start with a clear error.
namespace norvane::coreservice {

namespace json = boost::json;

struct InboundSpec
{
    std::string tag;
    std::string type;
    std::string listen = "127.0.0.1";
    std::uint16_t listenPort = 0;
    bool setSystemProxy = false;
    // type "direct": a port forward. network "tcp" or "udp" (empty: both); where it sends to, each
    // part empty (0) for the address (port) the client connected to.
    std::string network;
    std::string overrideAddress;
    std::uint16_t overridePort = 0;
    // type "tun": the device and its routes.
    std::shared_ptr<const tun::TunOptions> tun;
};

// Where a configuration's JSON lives: one arena for tens of thousands of small objects, freed at once
// with the last record that holds it. The values in it hold a plain pointer to it (so that freeing
// them costs nothing); whatever holds such values holds the arena too.
using ConfigArena = std::shared_ptr<json::monotonic_resource>;

struct OutboundSpec
{
    std::string tag;
    std::string type;
    // Keeps options' storage alive as long as this record (declared first, so it goes last).
    ConfigArena arena;
    // The outbound's whole entry, for the protocol that reads its own keys. It lives in arena: a copy
    // of it must not outlive this record.
    json::object options;
    // The object that carries this outbound's connections; null for groups.
    OutboundPtr leaf;
    // selector and urltest
    std::vector<std::string> members;
    std::string defaultMember;
    std::string url;
    std::chrono::milliseconds interval{std::chrono::minutes(3)};
    std::int64_t toleranceMs = 50;

    [[nodiscard]] bool isGroup() const { return type == "selector" || type == "urltest"; }
};

enum class DnsStrategy { preferIpv4, preferIpv6, ipv4Only, ipv6Only };

// One entry of dns.servers. Names are resolved with servers of the types this build speaks (udp,
// tcp, local); any other type is answered by the system resolver.
struct DnsServerSpec
{
    std::string tag;
    std::string type; // "udp", "tcp", "local", or the type as written ("https", "tls", "fakeip", ...)
    std::string server;
    std::uint16_t port = 53;
    std::string detour; // outbound the queries go through; empty: directly
};

struct DnsSpec
{
    std::vector<DnsServerSpec> servers;
    std::string final; // server tag; empty: the first server
    std::optional<DnsStrategy> strategy;
};

// One entry of route.rule_set.
struct RuleSetSpec
{
    std::string tag;
    std::string type;           // "inline", "local" or "remote"
    std::string format;         // "source", "binary", or "clash" (a Clash rule provider's payload)
    std::string clashBehavior;  // "clash": "domain", "ipcidr" or "classical"
    std::string clashFormat;    // "clash": "yaml" or "text"
    std::string path;           // local: as written; relative paths are taken from the home directory
    std::string url;            // remote
    std::string downloadDetour; // remote: empty for the route's default outbound
    std::chrono::milliseconds updateInterval{std::chrono::hours(24)};
    std::shared_ptr<const rules::RuleSetContent> content; // inline
};

struct RouteRule
{
    rules::RuleSpec condition;
    // "route" sends to outbound; "reject" blocks; "resolve" looks the name up so that later address
    // rules can match it; other actions ("sniff", "hijack-dns", "route-options") do not decide the
    // route and are passed.
    std::string action = "route";
    std::string outbound;
    std::string resolveServer; // DNS server tag for "resolve"; empty: the default
    std::optional<DnsStrategy> resolveStrategy;
    // The rule uses a condition this build cannot evaluate; it never matches rather than matching too much.
    std::vector<std::string> unsupportedKeys;
};

struct RouteSpec
{
    std::vector<RouteRule> rules;
    std::vector<RuleSetSpec> ruleSets;
    std::string final; // empty: the first outbound
    // default_domain_resolver: the DNS server (and strategy) a "resolve" action uses when it names none.
    std::string defaultResolver;
    std::optional<DnsStrategy> defaultResolverStrategy;
};

// experimental.clash_api: where the REST controller listens, and its secret.
struct ClashApiSpec
{
    std::string host; // an IP literal; "0.0.0.0" for ":port"
    std::uint16_t port = 0;
    std::string secret;
    bool operator==(const ClashApiSpec &) const = default;
};

struct CoreConfig
{
    // Where the outbounds' options live (the document they were read from, moved rather than copied).
    ConfigArena arena = std::make_shared<json::monotonic_resource>();
    std::vector<InboundSpec> inbounds;
    std::vector<OutboundSpec> outbounds;
    RouteSpec route;
    DnsSpec dns;
    LogLevel logLevel = LogLevel::info;
    bool logDisabled = false;
    // The clash mode at start (experimental.clash_api.default_mode), any name, spelt as the rules
    // spell it, and the modes the configuration knows: every clash_mode its route and DNS rules use,
    // then the default.
    std::string defaultMode = "Rule";
    std::vector<std::string> modes;
    // Set when experimental.clash_api names an external_controller.
    std::optional<ClashApiSpec> clashApi;
    // The "dns" object as written, for the TUN inbound's DNS forwarding.
    json::object dnsDocument;

    [[nodiscard]] const OutboundSpec *outbound(std::string_view tag) const;
    [[nodiscard]] std::string finalOutbound() const;
    // Makes outbound() a hash lookup; parseCoreConfigDocument calls it, anyone who edits outbounds
    // afterwards calls it again.
    void indexOutbounds();

private:
    struct StringHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Positions in outbounds by tag: positions, not pointers, so a copied configuration stays valid.
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> m_outboundIndex;
};

// The longest chain of groups and detours a configuration may have; a deeper one is refused.
inline constexpr std::size_t maxOutboundNesting = 32;

// The latency-test URL used when a group names none.
inline constexpr std::string_view defaultDelayTestUrl = "http://www.gstatic.com/generate_204";

// The longest a check may take: a configuration that needs more is refused rather than keeping the
// core busy for minutes.
inline constexpr std::chrono::seconds maxCheckTime{20};

// Both throw ConfigError, also when deadline passes before the check is done.
[[nodiscard]] CoreConfig
parseCoreConfig(std::string_view text,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
[[nodiscard]] CoreConfig
parseCoreConfigDocument(const json::value &document,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// "Rule", "Global", "Direct" for any capitalisation; nullopt for anything else.
[[nodiscard]] std::optional<std::string> canonicalMode(std::string_view mode);

// The mode list of a configuration: the modes its rules use other than "Rule", "Global" and
// "Direct", sorted; then those three in that order where used; the default mode first when it is
// not among them.
[[nodiscard]] std::vector<std::string> modeList(const std::vector<std::string> &usedModes,
                                                const std::string &defaultMode);

// Durations in the configuration's notation: "30s", "3m", "1h30m", "250ms", "1.5h", "1d".
[[nodiscard]] std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

} // namespace norvane::coreservice
