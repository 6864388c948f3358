#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

// "core.convert": a sing-box JSON configuration passes through once it is valid; a Clash YAML profile
// becomes a sing-box configuration (proxies to outbounds, proxy groups to selector and urltest
// groups, rules to route rules and the final outbound). Anything else is an error. Throws ConfigError
// with a message naming the offending proxy, group or rule.
namespace norvane::coreservice {

[[nodiscard]] std::string convertProfile(std::string_view content);

// Two-space indented JSON, the form profile files are kept in.
[[nodiscard]] std::string toPrettyJson(const boost::json::value &value);

} // namespace norvane::coreservice
