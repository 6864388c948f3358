/*
 * Builds the configuration the core actually runs by rewriting a parsed profile. Its inbounds of
 * the app-controlled types are dropped and replaced by the mixed and TUN inbounds the settings ask
 * for. Log level, Clash API and DNS strategy are then set or removed in place. Members are edited
 * through objectMember, so a missing or null one is created and a wrongly typed one throws. The
 * result is serialized compactly, and the input text is never changed.
 */
#include "services/profilemerge.h"

#include <array>

#include "util/errors.h"
#include "util/json.h"

namespace norvane {

namespace {

// Local listeners of these types belong to the app: the profile's own ones are replaced.
bool isAppControlledInbound(const json::object &inbound)
{
    // An inbound whose type is missing, is not a string or is not in this list belongs to the
    // profile and is kept.
    static constexpr std::array<std::string_view, 6> kTypes = {"mixed", "http", "socks", "tun", "redirect", "tproxy"};
    const json::value *type = inbound.if_contains("type");
    if (!type || !type->is_string())
        return false;
    const std::string_view t = type->get_string();
    for (std::string_view k : kTypes) {
        if (t == k)
            return true;
    }
    return false;
}

json::object tunInbound(const SingboxConfig &settings, TunStack tunStack)
{
    json::object o;
    o["type"] = "tun";
    o["tag"] = "tun-in";
    o["auto_route"] = true;
    o["strict_route"] = true;
    o["stack"] = json::valueOf(name(tunStack));
    // Private IPv4 ranges bypass the tunnel. The IPv6 address is added only when ipv6 is
    // explicitly true, so an unset setting gives an IPv4-only tunnel.
    o["route_exclude_address"] = json::array{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
    json::array address{"172.18.0.1/30"};
    if (settings.ipv6.value_or(false))
        address.emplace_back("fdfe:dcba:9876::1/126");
    o["address"] = std::move(address);
    return o;
}

// The member as an object to edit in place: a missing or null member becomes a new empty object
// (added at the end); any other type fails.
json::object &objectMember(json::object &parent, std::string_view key, std::string_view path)
{
    json::value *v = parent.if_contains(key);
    if (!v) {
        // emplace appends the key to the object, which is what puts new keys after the profile's
        // existing ones.
        return parent.emplace(key, json::object()).first->value().get_object();
    }
    if (v->is_null()) {
        *v = json::object();
        return v->get_object();
    }
    return json::asObject(*v, path);
}

} // namespace

std::string mergeProfileConfig(std::string_view profileText, const SingboxConfig &settings, TunStack tunStack)
{
    json::value root = json::parse(profileText);
    json::object &profile = json::asObject(root, "profile");

    // 1. The profile's foreign inbounds, in order.
    json::array inbounds;
    if (json::value *existing = profile.if_contains("inbounds"); existing && !existing->is_null()) {
        if (!existing->is_array())
            (void)json::asArray(*existing, "inbounds"); // throws the type error
        // Non-object entries are dropped along with the app-controlled ones. Example:
        // [{type:mixed}, {type:vmess}, 5] with only the port enabled becomes [{type:vmess}, the
        // app's mixed inbound].
        for (json::value &e : existing->get_array()) {
            if (e.is_object() && !isAppControlledInbound(e.get_object()))
                inbounds.push_back(std::move(e));
        }
    }
    // 2. The mixed inbound.
    if (settings.portEnabled.value_or(false) || settings.systemProxy.value_or(false))
        inbounds.emplace_back(settings.toMixedInbound());
    // 3. The TUN inbound.
    if (settings.tunOn())
        inbounds.emplace_back(tunInbound(settings, tunStack));
    // 4. Store or remove.
    if (!inbounds.empty())
        profile["inbounds"] = std::move(inbounds);
    else
        json::eraseKeepOrder(profile, "inbounds");

    // 5. Log level.
    if (settings.logLevel) {
        json::object &log = objectMember(profile, "log", "log");
        log["level"] = json::valueOf(singboxName(*settings.logLevel));
    }

    // 6. Clash API.
    if (!settings.externalController.value_or(false)) {
        // An unset externalController counts as off. Only clash_api is removed, other experimental
        // members stay, and experimental itself goes only if that left it empty.
        if (json::value *experimental = profile.if_contains("experimental"); experimental && !experimental->is_null()) {
            json::object &exp = json::asObject(*experimental, "experimental");
            json::eraseKeepOrder(exp, "clash_api");
            if (exp.empty())
                json::eraseKeepOrder(profile, "experimental");
        }
    } else {
        json::object &exp = objectMember(profile, "experimental", "experimental");
        json::object &clashApi = objectMember(exp, "clash_api", "clash_api");
        clashApi["external_controller"] = json::fromQString(
            settings.externalControllerAddr.value_or(SingboxConfig::defaultControllerAddr));
        if (settings.mode)
            clashApi["default_mode"] = json::fromQString(singboxName(*settings.mode));
    }

    // 7. DNS strategy.
    if (settings.ipv6) {
        json::object &dns = objectMember(profile, "dns", "dns");
        dns["strategy"] = *settings.ipv6 ? "prefer_ipv6" : "ipv4_only";
    }

    return json::toCompact(root);
}

} // namespace norvane
