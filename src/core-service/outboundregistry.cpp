// Which code carries which outbound type. Every protocol adds its line to makeOutbound; a type with no
// line is kept (listed in its groups, its connections failing with the reason) so that one node this
// build cannot carry never costs the user a whole subscription.

#include <array>

#include "core-service/basicoutbounds.h"
#include "core-service/outbound.h"
#include "core-service/protocols/shadowsocks.h"
#include "core-service/protocols/trojan.h"
#include "core-service/protocols/vless.h"
#include "core-service/protocols/vmess.h"
#include "core-service/streamlayers.h"

namespace norvane::coreservice {

namespace json = boost::json;

namespace {

// Types of the format that this build knows it cannot carry.
constexpr std::array<std::string_view, 8> uncarriedTypes = {"hysteria",  "hysteria2", "tuic",   "wireguard",
                                                            "shadowtls", "ssh",       "anytls", "naive"};

std::string notSupported(const std::string &what)
{
    return what + " is not supported by this core build";
}

} // namespace

std::optional<std::string> unsupportedReason(const json::object &options, const std::string &type)
{
    for (const std::string_view t : uncarriedTypes) {
        if (type == t)
            return notSupported("type \"" + type + "\"");
    }
    // TLS REALITY, transports such as "quic".
    if (auto reason = streamLayersUnsupportedReason(options))
        return reason;
    if (type == "vless") {
        const json::value *flow = options.if_contains("flow");
        if (flow && flow->is_string() && !flow->get_string().empty())
            return notSupported("VLESS flow \"" + std::string(flow->get_string()) + "\"");
    }
    if (type == "socks") {
        const json::value *version = options.if_contains("version");
        if (version && version->is_string() && version->get_string() != "5")
            return notSupported("SOCKS version " + std::string(version->get_string()));
    }
    if (type == "shadowsocks")
        return shadowsocksUnsupportedReason(options);
    if (type == "vmess")
        return vmessUnsupportedReason(options);
    return std::nullopt;
}

OutboundPtr makeOutbound(const json::object &options, const std::string &tag, const std::string &type)
{
    if (auto reason = unsupportedReason(options, type))
        return makeUnsupportedOutbound(tag, type, std::move(*reason));
    if (type == "direct")
        return makeDirectOutbound(options, tag);
    if (type == "block")
        return makeBlockOutbound(options, tag);
    if (type == "socks")
        return makeSocksOutbound(options, tag);
    if (type == "http")
        return makeHttpOutbound(options, tag);
    if (type == "shadowsocks")
        return std::make_shared<ShadowsocksOutbound>(options, tag);
    if (type == "vmess")
        return makeVmessOutbound(options, tag);
    if (type == "vless")
        return makeVlessOutbound(options, tag);
    if (type == "trojan")
        return makeTrojanOutbound(options, tag);
    return makeUnsupportedOutbound(tag, type, notSupported("type \"" + type + "\""));
}

} // namespace norvane::coreservice
