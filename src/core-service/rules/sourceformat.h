#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core-service/rules/rulespec.h"

// The rule-set source format (JSON): {"version": 1..4, "rules": [headless rules]}. Any list field
// may be given as a single value. Route rules share the condition fields, so their parser lives
// here too. Errors are RuleSetError, naming where and the key at fault.
namespace norvane::coreservice::rules {

enum class RuleContext {
    ruleSet, // a headless rule: any key outside the format is an error
    route,   // a route rule: the caller handles the action keys; unknown keys are collected
};

// Reads one rule's conditions. where names the rule in errors ("route.rules[2]"). In the route
// context, keys this build does not know are appended to unknownKeys.
[[nodiscard]] RuleSpec parseRule(const boost::json::object &rule, const std::string &where, RuleContext context,
                                 std::vector<std::string> *unknownKeys = nullptr);

[[nodiscard]] RuleSetContent parseRuleSetSource(std::string_view text);
[[nodiscard]] RuleSetContent parseRuleSetSource(const boost::json::value &document);

// The source form of a rule set (lists always as arrays).
[[nodiscard]] boost::json::object ruleSetSourceJson(const RuleSetContent &content);

// "a:b", ":b" or "a:"; nullopt when the text is not a port range.
[[nodiscard]] std::optional<PortRange> parsePortRange(std::string_view text);

// The keys of a route rule that belong to its action rather than to its conditions.
[[nodiscard]] bool isRouteActionKey(std::string_view key);

} // namespace norvane::coreservice::rules
