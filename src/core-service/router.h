#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core-service/coreconfig.h"
#include "core-service/destination.h"
#include "core-service/rules/matcher.h"

// Picks the outbound for a new connection: the first route rule that matches decides, else the
// route's final outbound. Rules are compiled once per configuration (see rules/matcher.h for how
// the conditions of one rule combine); the rule sets they name are looked up in the table the
// rule-set store keeps current, so a set updated in the background applies to the next connection.
//
// Domain conditions look at the name the client asked for. Address conditions (ip_cidr,
// ip_is_private, address items of rule sets) match a destination given as an address, or a name
// once a "resolve" rule has looked it up. Program conditions look at the program that opened the
// connection, found through /proc, only for connections from this machine and only when some rule
// asks for it.
namespace norvane::coreservice {

namespace dns {
class NameResolver;
}
namespace rules {
class ProcessLookup;
}

// What the router knows about a connection.
struct ConnectionMetadata
{
    Destination destination;
    std::string inboundTag;
    std::string network = "tcp";
    std::optional<boost::asio::ip::tcp::endpoint> source; // the client's address, as this core sees it
    std::optional<boost::asio::ip::tcp::endpoint> local;  // the address the client connected to
};

struct RouteDecision
{
    std::string outbound; // empty when the connection is rejected
    bool rejected = false;
    int ruleIndex = -1; // -1: the final outbound
    // The destination's addresses when a "resolve" rule looked its name up (in the order the
    // strategy prefers), for the outbound to connect to.
    std::vector<boost::asio::ip::address> resolved;
};

class Router
{
public:
    struct Services
    {
        std::shared_ptr<rules::RuleSetTableHolder> ruleSets;
        std::shared_ptr<dns::NameResolver> resolver;
        std::shared_ptr<rules::ProcessLookup> processes;
    };

    // Throws ConfigError naming the rule whose conditions cannot be compiled.
    explicit Router(const CoreConfig &config, Services services = {});
    ~Router();

    // mode is the current clash mode.
    boost::asio::awaitable<RouteDecision> route(ConnectionMetadata connection, std::string mode) const;

    // The same decision without waiting: a "resolve" rule uses only addresses the resolver has
    // cached, and the program is the one given.
    [[nodiscard]] RouteDecision decide(const ConnectionMetadata &connection, std::string_view mode,
                                       const rules::ProcessInfo *process = nullptr) const;

    // One line for each rule that cannot match as written on this system, for the start-up log.
    [[nodiscard]] std::vector<std::string> warnings() const;

private:
    struct Rule;
    struct Input;
    void prepare(Input &input, const ConnectionMetadata &connection, std::string_view mode) const;
    // The index of the first rule from `from` that matches and decides or resolves; the rule count
    // when none does.
    [[nodiscard]] std::size_t evaluate(const rules::MatchInput &input, std::size_t from) const;
    [[nodiscard]] bool wantsProcess(const Input &input) const;
    [[nodiscard]] RouteDecision decision(std::size_t index) const;

    std::vector<Rule> m_rules;
    std::string m_final;
    Services m_services;
    bool m_rulesNeedProcess = false;
    bool m_usesRuleSets = false;
    std::vector<std::string> m_warnings;
};

} // namespace norvane::coreservice
