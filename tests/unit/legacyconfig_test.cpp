#include <gtest/gtest.h>

#include "logcapture.h"
#include "services/legacymigration.h"
#include "temphome.h"
#include "util/errors.h"

using namespace norvane;
using testing_support::LogCapture;
using testing_support::TempHome;

TEST(LegacyConfig, ReadsEveryKnownKey)
{
    const SingboxConfig c = LegacyMigration::parseLegacyConfig(R"(
mode: global
log-level: warning
mixed-port: 7891
allow-lan: true
ipv6: false
external-controller: true
external-controller-addr: 0.0.0.0:9091
port-enabled: true
mixed-system-proxy: true
unrelated: [1, 2]
)");
    EXPECT_EQ(c.mode, Mode::global);
    EXPECT_EQ(c.logLevel, LogLevel::warning);
    EXPECT_EQ(c.mixedPort, 7891);
    EXPECT_EQ(c.allowLan, true);
    EXPECT_EQ(c.ipv6, false);
    EXPECT_EQ(c.externalController, true);
    EXPECT_EQ(c.externalControllerAddr, QStringLiteral("0.0.0.0:9091"));
    EXPECT_EQ(c.portEnabled, true);
    EXPECT_EQ(c.systemProxy, true);
    EXPECT_FALSE(c.tun);

    const SingboxConfig empty = LegacyMigration::parseLegacyConfig("{}");
    EXPECT_FALSE(empty.mode || empty.logLevel || empty.mixedPort || empty.allowLan || empty.ipv6
                 || empty.externalController || empty.externalControllerAddr || empty.portEnabled || empty.systemProxy);
}

TEST(LegacyConfig, NamesMatchExactly)
{
    struct Case
    {
        const char *yaml;
        std::optional<Mode> mode;
        std::optional<LogLevel> level;
    };
    const std::vector<Case> cases = {
        {"log-level: warn", {}, {}},        {"log-level: warning", {}, LogLevel::warning},
        {"log-level: Info", {}, {}},        {"mode: Rule", {}, {}},
        {"mode: direct", Mode::direct, {}}, {"mode: ~\nlog-level: null", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaml);
        const SingboxConfig s = LegacyMigration::parseLegacyConfig(c.yaml);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.logLevel, c.level);
    }
}

TEST(LegacyConfig, ValuesOfTheWrongTypeFail)
{
    const char *bad[] = {
        "mixed-port: abc",
        "mixed-port: \"7890\"",
        "mixed-port: 78.5",
        "mixed-port: 99999999999",
        "allow-lan: yes",
        "allow-lan: 1",
        "ipv6: [true]",
        "mode: 1",
        "external-controller-addr: {host: a}",
        "- a\n- b",
        "just text",
        "mode: [unclosed",
    };
    for (const char *yaml : bad)
        EXPECT_THROW((void)LegacyMigration::parseLegacyConfig(yaml), Error) << yaml;
}

TEST(LegacyConfig, UnreadableFileGivesNothingAndAWarning)
{
    TempHome home;
    LogCapture log;
    EXPECT_FALSE(LegacyMigration::loadLegacyConfig());
    home.write(QStringLiteral("config.yaml"), "mixed-port: abc\n");
    EXPECT_FALSE(LegacyMigration::loadLegacyConfig());
    EXPECT_EQ(log.matching(QStringLiteral("[WARNING] [migrate] read legacy config.yaml failed: ")).size(), 2);
}
