#pragma once

#include <string>

#include <boost/json.hpp>

#include "core-service/outbound.h"

// The outbounds every build carries: "direct" connects itself, "block" refuses, "socks" and "http"
// ask a proxy server to connect onward (SOCKS5 and HTTP CONNECT, with optional username and password,
// through a "detour" when one is named; "http" over TLS when its "tls" is enabled). And the stand-in for a type this
// build cannot carry, whose dials fail with the reason.
namespace norvane::coreservice {

[[nodiscard]] OutboundPtr makeDirectOutbound(const boost::json::object &options, const std::string &tag);
[[nodiscard]] OutboundPtr makeBlockOutbound(const boost::json::object &options, const std::string &tag);
[[nodiscard]] OutboundPtr makeSocksOutbound(const boost::json::object &options, const std::string &tag);
[[nodiscard]] OutboundPtr makeHttpOutbound(const boost::json::object &options, const std::string &tag);
[[nodiscard]] OutboundPtr makeUnsupportedOutbound(const std::string &tag, const std::string &type, std::string reason);

// "outbound \"tag\"": how errors name an outbound.
[[nodiscard]] std::string outboundName(const std::string &tag);

} // namespace norvane::coreservice
