/*
 * Tests mergeProfileConfig, which takes a sing-box JSON profile as text, applies the app's
 * SingboxConfig settings and a TUN stack, and returns compact JSON text. Exact expected strings
 * fix which profile inbounds survive, where the generated mixed and tun inbounds go, and the order
 * and place of added top-level keys. They also fix how existing log, experimental and dns members
 * are edited in place and which input shapes are refused with TypeError. Parts that the settings
 * don't touch must come through byte for byte.
 */
#include <gtest/gtest.h>

#include "services/profilemerge.h"
#include "util/errors.h"
#include "util/json.h"

using namespace norvane;

namespace {

SingboxConfig settingsOff()
{
    // A default-constructed config has every optional field empty, which the merge treats as
    // leaving the matching parts of the profile alone.
    SingboxConfig s; // everything absent: no port, no TUN, no API, no level, no strategy
    return s;
}

// Defaults the stack to mixed; the stack only appears in a generated tun inbound, as the stack
// member.
std::string merge(const char *profile, const SingboxConfig &s, TunStack stack = TunStack::mixed)
{
    return mergeProfileConfig(profile, s, stack);
}

} // namespace

TEST(ProfileMerge, OverridesAndKeyOrder)
{
    SingboxConfig port = settingsOff();
    port.portEnabled = true;

    SingboxConfig portAndTun = port;
    portAndTun.tun = TunConfig{true};

    SingboxConfig tunV6 = settingsOff();
    tunV6.tun = TunConfig{true};
    tunV6.ipv6 = true;

    SingboxConfig sysProxyLan = settingsOff();
    sysProxyLan.systemProxy = true;
    sysProxyLan.allowLan = true;
    sysProxyLan.mixedPort = 1080;

    // Starts from defaults, which supply the mixed port and controller address seen in the
    // expected text: ipv6 false becomes dns strategy ipv4_only, global becomes default_mode Global
    // and warning becomes warn.
    SingboxConfig everything = SingboxConfig::defaults();
    everything.portEnabled = true;
    everything.externalController = true;
    everything.mode = Mode::global;
    everything.ipv6 = false;
    everything.logLevel = LogLevel::warning;

    SingboxConfig apiNoMode = settingsOff();
    apiNoMode.externalController = true;
    apiNoMode.externalControllerAddr = QStringLiteral("127.0.0.1:19090");

    SingboxConfig warn = settingsOff();
    warn.logLevel = LogLevel::warning;

    // A TUN record that is switched off adds nothing, the same as having no TUN record.
    SingboxConfig tunOffRecord = settingsOff();
    tunOffRecord.tun = TunConfig{false};

    struct Case
    {
        const char *what;
        const char *profile;
        SingboxConfig settings;
        TunStack stack;
        const char *expected;
    };
    // From the profile's inbounds, entries of type mixed, socks, http, tproxy, redirect or tun are
    // dropped, along with non-objects such as 7. Direct and untyped entries stay in order,
    // followed by the generated mixed and then tun, and inbounds keeps its position. If none
    // remain and none are added, the key is removed. systemProxy alone adds mixed with
    // set_system_proxy, and allowLan switches listen to 0.0.0.0.
    const std::vector<Case> cases = {
        {"nothing to add leaves no inbounds key", R"({"outbounds":[]})", settingsOff(), TunStack::mixed,
         R"({"outbounds":[]})"},
        {"the profile's own mixed inbound is dropped and inbounds removed",
         R"({"inbounds":[{"type":"mixed","listen_port":2080}],"outbounds":[]})", settingsOff(), TunStack::mixed,
         R"({"outbounds":[]})"},
        {"a record with TUN off adds nothing", R"({})", tunOffRecord, TunStack::mixed, R"({})"},
        {"foreign inbounds first, then mixed, then TUN, in the old place",
         R"({"log":{},"inbounds":[{"type":"direct","tag":"d"},{"type":"socks"},7,{"tag":"no-type"},{"type":"tproxy"},)"
         R"({"type":"http"},{"type":"redirect"},{"type":"tun"}],"route":{}})",
         portAndTun, TunStack::system,
         R"({"log":{},"inbounds":[{"type":"direct","tag":"d"},{"tag":"no-type"},)"
         R"({"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890},)"
         R"({"type":"tun","tag":"tun-in","auto_route":true,"strict_route":true,"stack":"system",)"
         R"("route_exclude_address":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],"address":["172.18.0.1/30"]}],"route":{}})"},
        {"TUN with IPv6 gets a second address; a null inbounds is like none", R"({"inbounds":null})", tunV6,
         TunStack::gvisor,
         R"({"inbounds":[{"type":"tun","tag":"tun-in","auto_route":true,"strict_route":true,"stack":"gvisor",)"
         R"("route_exclude_address":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],)"
         R"("address":["172.18.0.1/30","fdfe:dcba:9876::1/126"]}],"dns":{"strategy":"prefer_ipv6"}})"},
        {"system proxy alone adds the mixed inbound, registered", R"({"outbounds":[]})", sysProxyLan, TunStack::mixed,
         R"({"outbounds":[],"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"0.0.0.0","listen_port":1080,)"
         R"("set_system_proxy":true}]})"},
        {"added keys go to the end in the order inbounds, log, experimental, dns",
         R"({"outbounds":[{"tag":"香港 01"}]})", everything, TunStack::mixed,
         R"({"outbounds":[{"tag":"香港 01"}],"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890}],)"
         R"("log":{"level":"warn"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","default_mode":"Global"}},)"
         R"("dns":{"strategy":"ipv4_only"}})"},
        {"existing members are edited where they stand, other keys stay",
         R"({"dns":{"servers":[],"strategy":"prefer_ipv6"},"experimental":{"cache_file":{},"clash_api":{"secret":"s",)"
         R"("default_mode":"Rule","external_controller":"0.0.0.0:1"}},"log":{"timestamp":true,"level":"debug"}})",
         everything, TunStack::mixed,
         R"({"dns":{"servers":[],"strategy":"ipv4_only"},"experimental":{"cache_file":{},"clash_api":{"secret":"s",)"
         R"("default_mode":"Global","external_controller":"127.0.0.1:9090"}},"log":{"timestamp":true,"level":"warn"},)"
         R"("inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890}]})"},
        {"API on without a mode keeps the profile's mode",
         R"({"experimental":{"clash_api":{"default_mode":"Direct"}}})", apiNoMode, TunStack::mixed,
         R"({"experimental":{"clash_api":{"default_mode":"Direct","external_controller":"127.0.0.1:19090"}}})"},
        {"API off removes clash_api and an experimental left empty",
         R"({"experimental":{"clash_api":{"secret":"s"}},"route":{}})", settingsOff(), TunStack::mixed,
         R"({"route":{}})"},
        {"API off keeps the other experimental members",
         R"({"experimental":{"clash_api":{},"cache_file":{"enabled":true}}})", settingsOff(), TunStack::mixed,
         R"({"experimental":{"cache_file":{"enabled":true}}})"},
        {"API off leaves a profile without experimental alone", R"({"experimental":null})", settingsOff(),
         TunStack::mixed, R"({"experimental":null})"},
        {"warning is written as warn and other log keys stay", R"({"log":{"timestamp":true,"level":"info"}})", warn,
         TunStack::mixed, R"({"log":{"timestamp":true,"level":"warn"}})"},
        {"no log level leaves the profile's log alone", R"({"log":"odd but untouched","dns":7})", settingsOff(),
         TunStack::mixed, R"({"log":"odd but untouched","dns":7})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Whole strings are compared, so key order and compact formatting are part of what each
        // case checks.
        EXPECT_EQ(merge(c.profile, c.settings, c.stack), c.expected);
    }
}

TEST(ProfileMerge, RefusesWhatItCannotMerge)
{
    SingboxConfig level = settingsOff();
    level.logLevel = LogLevel::info;
    SingboxConfig api = settingsOff();
    api.externalController = true;
    SingboxConfig v6 = settingsOff();
    v6.ipv6 = true;

    struct Case
    {
        const char *profile;
        SingboxConfig settings;
    };
    // A wrong shape is refused where the merge has to handle that member: an object inbounds even
    // with settings off, a log array only when a level is set, a numeric experimental always, text
    // or a non-object clash_api when the API is on, and text dns when ipv6 is set. Empty input,
    // non-object JSON, YAML and trailing text after an object are refused as well.
    const std::vector<Case> cases = {
        {"", settingsOff()},
        {"[]", settingsOff()},
        {"\"text\"", settingsOff()},
        {"mixed-port: 7890\nproxies:\n  - name: a\n", settingsOff()}, // a YAML profile
        {R"({"inbounds":{}})", settingsOff()},
        {R"({"log":[]})", level},
        {R"({"experimental":1})", settingsOff()},
        {R"({"experimental":"x"})", api},
        {R"({"experimental":{"clash_api":true}})", api},
        {R"({"dns":"1.1.1.1"})", v6},
        {"{\"a\":1}{", settingsOff()},
    };
    for (const Case &c : cases)
        EXPECT_THROW((void)merge(c.profile, c.settings), TypeError) << c.profile;
}

TEST(ProfileMerge, EverythingElsePassesThroughByteForByte)
{
    // Numbers, escapes and non-ASCII text come out as they went in (compact form).
    const char *profile = R"({"outbounds":[{"tag":"日本 🇯🇵 \"quoted\"","server_port":443,"big":18446744073709551615,)"
                          R"("neg":-3,"flag":false,"none":null,"esc":"a\\b\n\u0001"}],"route":{"rules":[]}})";
    // The output is compared with the input itself: with settings off nothing is edited, so a
    // large integer, escapes and non-ASCII text must be copied unchanged.
    EXPECT_EQ(merge(profile, settingsOff()), profile);
}
