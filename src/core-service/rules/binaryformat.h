#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core-service/rules/rulespec.h"

// The binary rule-set format (.srs): "SRS", a version byte (1 to 4), then one zlib stream holding
// the rule count and the rules. Each default rule is a run of items (a code byte and its payload,
// with no length, so an unknown code ends the decoding) closed by 0xFF and an invert byte; a
// logical rule is its mode, its sub-rules and an invert byte. Items added in later versions are
// refused in files of earlier versions. Errors are RuleSetError.
namespace norvane::coreservice::rules {

// The most a rule set may inflate to: far above any real one, low enough that a crafted stream
// cannot exhaust memory.
inline constexpr std::size_t maxInflatedRuleSetSize = 256u * 1024 * 1024;

[[nodiscard]] RuleSetContent decodeBinaryRuleSet(std::string_view file);
// Writes content at its version. Throws RuleSetError when a rule uses an item that version cannot
// hold, or a field the binary format has no item for.
[[nodiscard]] std::string encodeBinaryRuleSet(const RuleSetContent &content);

// zlib (RFC 1950) streams, as the format wraps its body.
[[nodiscard]] std::string inflateZlib(std::string_view data, std::size_t limit);
[[nodiscard]] std::string deflateZlib(std::string_view data);

} // namespace norvane::coreservice::rules
