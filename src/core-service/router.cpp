/*
 * Compiles each configured route rule once, keeping start-up warnings for rules that cannot match
 * here and two flags saying whether any rule needs the calling program or rule sets. route and
 * decide both fill an Input through prepare, then walk the compiled rules in order: evaluate jumps
 * to the next rule that decides or resolves, a "resolve" rule attaches looked-up addresses to the
 * match input and the walk continues after it, and decision turns the stopping index into the
 * outcome. route may wait on the program lookup and the resolver; decide reads only the resolver's
 * cache and takes the program from its caller.
 */
#include "core-service/router.h"

#include <algorithm>

#include "core-service/dns/resolver.h"
#include "core-service/rules/processfinder.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

namespace ip = boost::asio::ip;

// A compiled rule plus what its action needs; resolveServer and resolveStrategy already hold the
// route defaults when the rule gave none.
struct Router::Rule
{
    rules::CompiledRule compiled;
    std::string action;
    std::string outbound;
    std::string resolveServer;
    std::optional<DnsStrategy> resolveStrategy;
    bool never = false; // a condition this build does not know
};

// One connection's view for the rules; the match input points into the other members, so an Input
// stays where it was made.
struct Router::Input
{
    // Held for the whole match, because match.sets is a raw pointer into this table and a
    // background update may replace the holder's current one.
    std::shared_ptr<const rules::RuleSetTable> table;
    std::string host;
    std::vector<ip::address> resolved;
    std::optional<rules::ProcessInfo> process;
    bool local = false; // the client runs on this machine
    rules::MatchInput match;

    Input() = default;
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
};

namespace {

std::string hostForMatching(const Destination &destination)
{
    if (destination.ip)
        return {};
    std::string host = destination.host;
    for (char &c : host) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

// Only these two actions end the walk with an outcome; "resolve" matches too, but the callers
// handle it and keep walking.
bool decides(const std::string &action)
{
    return action == "route" || action == "reject";
}

} // namespace

Router::Router(const CoreConfig &config, Services services)
    : m_final(config.finalOutbound())
    , m_services(std::move(services))
{
    // Defaulted to an empty holder so prepare can call load without a null check.
    if (!m_services.ruleSets)
        m_services.ruleSets = std::make_shared<rules::RuleSetTableHolder>();
    rules::RuleCompiler compiler;
    const auto &sets = config.route.ruleSets;
    // Maps a rule-set tag to its position in config.route.ruleSets, nullopt for a tag no set
    // carries; the lambda borrows sets, which outlives the compiler only inside this constructor.
    compiler.ruleSetIndex = [&sets](std::string_view tag) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < sets.size(); ++i) {
            if (sets[i].tag == tag)
                return i;
        }
        return std::nullopt;
    };
    for (std::size_t i = 0; i < config.route.rules.size(); ++i) {
        const RouteRule &spec = config.route.rules[i];
        const std::string where = "route.rules[" + std::to_string(i) + "]";
        Rule rule;
        // A compile failure becomes a ConfigError prefixed with the rule's place, e.g.
        // "route.rules[3]: ...".
        try {
            rule.compiled = compiler.compile(spec.condition);
        } catch (const rules::RuleSetError &e) {
            throw ConfigError(where + ": " + e.what());
        }
        rule.action = spec.action;
        rule.outbound = spec.outbound;
        rule.resolveServer = spec.resolveServer.empty() ? config.route.defaultResolver : spec.resolveServer;
        rule.resolveStrategy = spec.resolveStrategy ? spec.resolveStrategy : config.route.defaultResolverStrategy;
        // Such a rule is still stored so rule indexes match the configuration, but evaluate skips
        // it; the warning names only the first unsupported key.
        rule.never = !spec.unsupportedKeys.empty();
        if (rule.never) {
            m_warnings.push_back(where + " uses " + spec.unsupportedKeys.front()
                                 + ", which this core build does not evaluate; the rule never matches");
        } else if (const auto keys = rules::unavailableKeys(spec.condition); !keys.empty()) {
            std::string list;
            for (const std::string &k : keys)
                list += (list.empty() ? "" : ", ") + k;
            m_warnings.push_back(where + " uses " + list + ", which never match on this system");
        }
        // Rules with other actions stay in m_rules but evaluate never stops at them, so they have
        // no effect on the route.
        if (!decides(rule.action) && rule.action != "resolve" && rule.action != "sniff" && rule.action != "hijack-dns"
            && rule.action != "route-options")
            m_warnings.push_back(where + ": action \"" + rule.action
                                 + "\" is not supported by this core build and is skipped");
        // Both flags are ORed over every rule, skipped ones included. A logical condition also
        // sets m_usesRuleSets, so wantsProcess then consults the loaded table.
        m_rulesNeedProcess = m_rulesNeedProcess || rule.compiled.needsProcess();
        m_usesRuleSets = m_usesRuleSets || !spec.condition.ruleSet.empty() || spec.condition.logical;
        m_rules.push_back(std::move(rule));
    }
}

Router::~Router() = default;

std::vector<std::string> Router::warnings() const
{
    return m_warnings;
}

void Router::prepare(Input &input, const ConnectionMetadata &connection, std::string_view mode) const
{
    input.table = m_services.ruleSets->load();
    input.host = hostForMatching(connection.destination);
    rules::MatchInput &m = input.match;
    m.host = input.host;
    m.destinationIp = connection.destination.ip;
    m.port = connection.destination.port;
    if (connection.source) {
        ip::address source = connection.source->address();
        if (source.is_v6() && source.to_v6().is_v4_mapped())
            source = ip::make_address_v4(ip::v4_mapped, source.to_v6());
        m.sourceIp = source;
        m.sourcePort = connection.source->port();
        input.local = source.is_loopback()
            || (connection.local && connection.local->address() == connection.source->address());
    }
    m.network = connection.network;
    m.inbound = connection.inboundTag;
    m.mode = mode;
    m.sets = input.table.get();
}

// The program is only looked up for clients on this machine, and only if a compiled rule needs it
// or a rule uses rule sets and the current table says some set needs it.
bool Router::wantsProcess(const Input &input) const
{
    return input.local && (m_rulesNeedProcess || (m_usesRuleSets && input.table->needsProcess));
}

std::size_t Router::evaluate(const rules::MatchInput &input, std::size_t from) const
{
    // A fresh MatchState per rule, so nothing left by one rule's match carries into the next.
    for (std::size_t i = from; i < m_rules.size(); ++i) {
        const Rule &rule = m_rules[i];
        if (rule.never || (!decides(rule.action) && rule.action != "resolve"))
            continue; // sniffing, DNS and option actions do not decide the route
        rules::MatchState state;
        if (rule.compiled.match(input, state))
            return i;
    }
    return m_rules.size();
}

// An index at or past the end means no rule decided: the final outbound with ruleIndex left at -1.
// A reject leaves outbound empty.
RouteDecision Router::decision(std::size_t index) const
{
    RouteDecision d;
    if (index >= m_rules.size()) {
        d.outbound = m_final;
        return d;
    }
    d.ruleIndex = int(index);
    if (m_rules[index].action == "reject")
        d.rejected = true;
    else
        d.outbound = m_rules[index].outbound;
    return d;
}

boost::asio::awaitable<RouteDecision> Router::route(ConnectionMetadata connection, std::string mode) const
{
    Input input;
    prepare(input, connection, mode);
    // The lookup needs both endpoints and a lookup service; otherwise program conditions see no
    // program and do not match.
    if (wantsProcess(input) && m_services.processes && connection.source && connection.local) {
        input.process = co_await m_services.processes->find(connection.network, *connection.source, *connection.local);
        if (input.process)
            input.match.process = &*input.process;
    }
    std::size_t index = 0;
    // Example with rules [resolve, route with ip_cidr]: evaluate returns 0, the name is resolved,
    // the walk restarts at 1 and the CIDR sees the addresses. The index only grows, so the loop
    // ends. A later "resolve" rule replaces earlier addresses; an address destination or a missing
    // resolver skips the lookup.
    for (;;) {
        index = evaluate(input.match, index);
        if (index < m_rules.size() && m_rules[index].action == "resolve") {
            const Rule &rule = m_rules[index];
            if (!input.host.empty() && m_services.resolver) {
                input.resolved = co_await m_services.resolver->resolve(input.host, rule.resolveServer,
                                                                       rule.resolveStrategy);
                input.match.resolved = &input.resolved;
            }
            ++index;
            continue;
        }
        RouteDecision d = decision(index);
        d.resolved = input.resolved;
        co_return d;
    }
}

// Works on a copy of the match input so the caller's program can be set; the copy still points
// into made, which lives until return.
RouteDecision Router::decide(const ConnectionMetadata &connection, std::string_view mode,
                             const rules::ProcessInfo *process) const
{
    Input made;
    prepare(made, connection, mode);
    rules::MatchInput match = made.match;
    match.process = process;
    std::vector<ip::address> resolved;
    std::size_t index = 0;
    for (;;) {
        index = evaluate(match, index);
        if (index < m_rules.size() && m_rules[index].action == "resolve") {
            const Rule &rule = m_rules[index];
            if (!made.host.empty() && m_services.resolver) {
                // On a cache miss the rule adds nothing and address conditions see whatever an
                // earlier "resolve" rule found, if anything.
                if (auto cached = m_services.resolver->cached(made.host, rule.resolveServer, rule.resolveStrategy)) {
                    resolved = std::move(*cached);
                    match.resolved = &resolved;
                }
            }
            ++index;
            continue;
        }
        RouteDecision d = decision(index);
        d.resolved = resolved;
        return d;
    }
}

} // namespace norvane::coreservice
