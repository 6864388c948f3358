#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

// "core.convert": a sing-box JSON configuration passes through once it is valid; a Clash YAML profile
// (current or old-style keys, YAML merge keys applied) becomes a sing-box configuration: proxies to
// outbounds field by field, proxy groups to selector and urltest groups, relay groups to detour
// chains, rule providers to rule sets, rules to route rules and the final outbound. Whatever cannot
// be carried over is named in the warnings, never dropped silently. Anything else is an error.
// Throws ConfigError with a message naming the offending proxy, group or rule in plain words.
namespace norvane::coreservice {

// Where GEOIP and GEOSITE rules find their data: the public binary rule sets, one file per country
// code or site list ("{kind}" is "geoip" or "geosite", "{code}" the lower-case code). They are
// downloaded like any remote rule set, through the rule-set proxy when one is set.
inline constexpr std::string_view defaultGeoRuleSetUrl =
    "https://raw.githubusercontent.com/SagerNet/sing-{kind}/rule-set/{kind}-{code}.srs";

// Bounds on one conversion. A profile may be at most as large as a subscription download (64 MiB);
// YAML aliases can make a small text expand into far more than that, so the expanded document is
// measured while it is read (within these limits, in proportion to the profile's own size), and so
// is the converted result.
inline constexpr std::size_t maxConvertedBytes = 64 * 1024 * 1024;
inline constexpr std::size_t maxConvertedNodes = 4'000'000;

// Something the conversion could not carry over. kind: "rules" (rules of one kind, name = the kind),
// "rule-provider" (name = the provider, reason = "mrs", "file" or "empty"), "rule-provider-option",
// "proxy-option", "proxy-type", "proxy-provider", "group-option", "group-type", "setting", "mode".
struct ConversionWarning
{
    std::string kind;
    std::string name;
    std::size_t count = 1;
    std::string reason;
    std::string message; // the same in an English sentence, for logs

    [[nodiscard]] boost::json::object toJson() const;
};

struct ConversionResult
{
    std::string json;
    std::vector<ConversionWarning> warnings;
};

struct ConversionOptions
{
    // Reads a rule provider's local file, given the path as the profile names it; nullopt when the
    // file is out of reach. Unset: local files are never read (a downloaded profile must not make
    // the core read files of this computer).
    std::function<std::optional<std::string>(const std::string &path)> readLocalFile;
};

[[nodiscard]] ConversionResult convertProfileWithWarnings(std::string_view content,
                                                          const ConversionOptions &options = {});
[[nodiscard]] std::string convertProfile(std::string_view content);

// Two-space indented JSON, the form profile files are kept in.
[[nodiscard]] std::string toPrettyJson(const boost::json::value &value);

} // namespace norvane::coreservice
