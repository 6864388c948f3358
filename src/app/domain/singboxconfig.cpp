/*
 * Produces the app's core settings record. defaults() fills the fields the app writes out from the
 * start, copyWith() lays a Changes set over a copy, and toMixedInbound() turns the port, LAN and
 * system-proxy fields into the core's mixed inbound object.
 */
#include "domain/singboxconfig.h"

namespace norvane {

SingboxConfig SingboxConfig::defaults()
{
    SingboxConfig c;
    c.mixedPort = defaultMixedPort;
    c.logLevel = LogLevel::info;
    c.externalControllerAddr = defaultControllerAddr;
    c.portEnabled = false;
    return c;
}

SingboxConfig SingboxConfig::copyWith(const Changes &ch) const
{
    SingboxConfig c = *this;
    if (ch.mixedPort)
        c.mixedPort = ch.mixedPort;
    if (ch.allowLan)
        c.allowLan = ch.allowLan;
    if (ch.mode)
        c.mode = ch.mode;
    if (ch.logLevel)
        c.logLevel = ch.logLevel;
    if (ch.ipv6)
        c.ipv6 = ch.ipv6;
    if (ch.tun)
        c.tun = ch.tun;
    if (ch.externalController)
        c.externalController = ch.externalController;
    if (ch.externalControllerAddr)
        c.externalControllerAddr = ch.externalControllerAddr;
    if (ch.portEnabled)
        c.portEnabled = ch.portEnabled;
    if (ch.systemProxy)
        c.systemProxy = ch.systemProxy;
    return c;
}

json::object SingboxConfig::toMixedInbound() const
{
    json::object o;
    o["type"] = "mixed";
    o["tag"] = "mixed-in";
    // Allowing LAN binds every interface; otherwise only loopback accepts connections.
    o["listen"] = allowLan.value_or(false) ? "0.0.0.0" : "127.0.0.1";
    // An unset mixedPort listens on 7890.
    o["listen_port"] = effectiveMixedPort();
    // The key is written only when true; false and absent both leave it out.
    if (systemProxy.value_or(false))
        o["set_system_proxy"] = true;
    return o;
}

} // namespace norvane
