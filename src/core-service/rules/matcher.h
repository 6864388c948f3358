#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core-service/rules/rulespec.h"

// Rules compiled for matching connections: every list becomes a structure that answers in one
// lookup (a domain trie, sorted address ranges, one RE2 set for all expressions of an item), built
// once per configuration or rule set and shared by every connection.
//
// Within a default rule, the destination address items (domain, domain_suffix, domain_keyword,
// domain_regex, ip_cidr, ip_is_private) are alternatives, as are the destination port items, the
// source address items and the source port items; the groups and every other item must all hold.
// A rule_set item merges the set's rules into the referring rule's groups: the set matches when
// one of its rules does, and a group that the referring rule's own items left unmatched may be
// matched by that rule of the set (so {"domain_suffix": "a.com", "rule_set": "ips"} means "a.com or
// an address of the set"). Each rule of a set starts from the groups the referring rule matched, so
// one rule of a set cannot lend its match to another.
namespace norvane::coreservice::rules {

namespace ip = boost::asio::ip;

// The program that opened a connection, when it came from this machine.
struct ProcessInfo
{
    int pid = 0;
    std::uint32_t uid = 0;
    std::string path; // the executable
    std::string name; // its file name
};

class RuleSetTable;

// What rules look at for one connection.
struct MatchInput
{
    std::string_view host;                              // lower-case, no trailing dot; empty for an address
    std::optional<ip::address> destinationIp;           // the destination when it is an address
    const std::vector<ip::address> *resolved = nullptr; // the name's addresses, once resolved
    std::uint16_t port = 0;
    std::optional<ip::address> sourceIp;
    std::uint16_t sourcePort = 0;
    std::string_view network = "tcp";
    std::string_view inbound;
    std::string_view mode; // the current clash mode
    const ProcessInfo *process = nullptr;
    const RuleSetTable *sets = nullptr;
};

// Which condition groups of the rule being evaluated have matched so far.
struct MatchState
{
    bool sourceAddress = false;
    bool sourcePort = false;
    bool destinationAddress = false;
    bool destinationPort = false;
    // Set while the rules of a set referenced with rule_set_ip_cidr_match_source are evaluated:
    // their ip_cidr items test the source address.
    bool ipCidrMatchSource = false;
};

class RuleItem
{
public:
    virtual ~RuleItem() = default;
    [[nodiscard]] virtual bool match(const MatchInput &input, MatchState &state) const = 0;
};

class CompiledRule
{
public:
    CompiledRule();
    ~CompiledRule();
    CompiledRule(CompiledRule &&) noexcept;
    CompiledRule &operator=(CompiledRule &&) noexcept;

    [[nodiscard]] bool match(const MatchInput &input, MatchState &state) const;

    // The rule looks at the connection's program.
    [[nodiscard]] bool needsProcess() const { return m_needsProcess; }
    // The rule holds items that can only match once a name is resolved (ip_cidr, ip_is_private).
    [[nodiscard]] bool usesAddresses() const { return m_usesAddresses; }

private:
    friend class RuleCompiler;
    using Items = std::vector<std::unique_ptr<RuleItem>>;

    bool m_logical = false;
    LogicalMode m_mode = LogicalMode::allOf;
    std::vector<CompiledRule> m_rules;
    bool m_invert = false;
    Items m_sourceAddress;
    Items m_sourcePort;
    Items m_destinationAddress;
    Items m_destinationPort;
    Items m_items;
    bool m_needsProcess = false;
    bool m_usesAddresses = false;
    // For logical rules: the groups some default rule inside has items for.
    MatchState m_groups;
};

struct CompiledRuleSet
{
    std::string tag;
    std::vector<CompiledRule> rules;
    bool needsProcess = false;
    bool usesAddresses = false;
    std::size_t memoryBytes = 0;
};

// The loaded rule sets of a configuration, by their position in route.rule_set. A set not loaded
// (yet) is null and matches nothing.
class RuleSetTable
{
public:
    std::vector<std::shared_ptr<const CompiledRuleSet>> sets;
    // Some loaded set looks at the connection's program.
    bool needsProcess = false;
};

// The current table, replaced whole when a set is updated, so a connection being routed keeps the
// table it started with.
class RuleSetTableHolder
{
public:
    [[nodiscard]] std::shared_ptr<const RuleSetTable> load() const
    {
        std::lock_guard lock(m_mutex);
        return m_table;
    }
    void store(std::shared_ptr<const RuleSetTable> table)
    {
        std::lock_guard lock(m_mutex);
        m_table = std::move(table);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const RuleSetTable> m_table = std::make_shared<RuleSetTable>();
};

// Turns rule specs into compiled rules. Throws RuleSetError for an expression RE2 cannot compile
// or a rule_set tag the lookup does not know.
class RuleCompiler
{
public:
    // Position of a rule set by tag, for rule_set items; nullopt for an unknown tag.
    std::function<std::optional<std::size_t>(std::string_view tag)> ruleSetIndex;
    // Whether the sets a rule_set item names look at programs or addresses.
    std::function<bool(std::size_t index)> ruleSetNeedsProcess;
    std::function<bool(std::size_t index)> ruleSetUsesAddresses;

    [[nodiscard]] CompiledRule compile(const RuleSpec &rule) const;
};

[[nodiscard]] std::shared_ptr<const CompiledRuleSet> compileRuleSet(std::string tag, const RuleSetContent &content);

// The fields of a rule (and its sub-rules) that never match on this system, by key, once each:
// Wi-Fi, Android packages, network types, AdGuard rules, ...
[[nodiscard]] std::vector<std::string> unavailableKeys(const RuleSpec &rule);

// True for addresses that are not public: private, loopback, multicast, link-local, interface-local
// multicast and unspecified. 100.64.0.0/10 and broadcast count as public.
[[nodiscard]] bool isPrivateAddress(const ip::address &address);

} // namespace norvane::coreservice::rules
