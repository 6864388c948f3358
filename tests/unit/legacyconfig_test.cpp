/*
 * Exercises LegacyMigration::parseLegacyConfig and loadLegacyConfig, which read a legacy YAML
 * config into a SingboxConfig whose fields are optional and stay empty for absent keys. The tests
 * pin down which keys are read and that enum names must match exactly. A value of the wrong type
 * drops only its own key and adds a line to the caller's skipped list. They also cover how a text
 * external-controller sets both the flag and the address. Input that is not a mapping throws
 * Error, which loadLegacyConfig turns into an empty result plus a warning.
 */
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
    // The unrelated key shows that unknown keys are ignored without an exception; no key sets tun,
    // so it stays empty.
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

    // An empty mapping parses to a config with every checked field empty, so no defaults are
    // filled in here.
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
    // Only exact lowercase names match: warn, Info and Rule are rejected, and YAML tilde or null
    // leave the field empty as if the key were absent.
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

TEST(LegacyConfig, AValueOfAnUnexpectedTypeCostsOnlyItsOwnKey)
{
    // Each value has the wrong kind for its key: quoted text, a fraction, an integer too large for
    // the port, YAML words like yes or the number 1 for booleans, and sequences or mappings where
    // a scalar belongs.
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
        "external-controller: [on]",
    };
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        QStringList skipped;
        // Two valid keys follow the bad line so the test can confirm that parsing carries on past
        // the skipped key.
        const QByteArray yaml = QByteArray(line) + "\nlog-level: debug\nport-enabled: true\n";
        const SingboxConfig c = LegacyMigration::parseLegacyConfig(yaml, &skipped);
        // Exactly one message per bad key, shaped as config.yaml: "key" ... ; skipped, as the load
        // test below shows in full.
        ASSERT_EQ(skipped.size(), 1);
        EXPECT_TRUE(skipped[0].startsWith(QStringLiteral("config.yaml: \""))) << skipped[0].toStdString();
        EXPECT_TRUE(skipped[0].endsWith(QStringLiteral("; skipped"))) << skipped[0].toStdString();
        EXPECT_EQ(c.logLevel, LogLevel::debug);
        EXPECT_EQ(c.portEnabled, true);
        EXPECT_FALSE(c.mixedPort || c.allowLan || c.ipv6 || c.mode || c.externalControllerAddr);
    }
    // A file that is no mapping of settings at all is refused as a whole.
    for (const char *yaml : {"- a\n- b", "just text", "mode: [unclosed"})
        EXPECT_THROW((void)LegacyMigration::parseLegacyConfig(yaml), Error) << yaml;
}

TEST(LegacyConfig, ATextControllerAddressMeansTheControllerIsOnThere)
{
    struct Case
    {
        const char *yaml;
        std::optional<bool> enabled;
        std::optional<QString> address;
    };
    // A non-empty text value turns the controller on and uses the text as its address, while an
    // empty string turns it off with no address. An explicit external-controller-addr wins over
    // the text, and a boolean sets only the flag.
    const std::vector<Case> cases = {
        {"external-controller: 127.0.0.1:9090", true, QStringLiteral("127.0.0.1:9090")},
        {"external-controller: ':9097'", true, QStringLiteral(":9097")},
        {"external-controller: ''", false, std::nullopt},
        {"external-controller: 127.0.0.1:9090\nexternal-controller-addr: 0.0.0.0:9091", true,
         QStringLiteral("0.0.0.0:9091")},
        {"external-controller: true", true, std::nullopt},
        {"external-controller: false\nexternal-controller-addr: 127.0.0.1:1", false, QStringLiteral("127.0.0.1:1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaml);
        const SingboxConfig s = LegacyMigration::parseLegacyConfig(c.yaml);
        EXPECT_EQ(s.externalController, c.enabled);
        EXPECT_EQ(s.externalControllerAddr, c.address);
    }
}

TEST(LegacyConfig, UnreadableFileGivesNothingAndAWarning)
{
    TempHome home;
    LogCapture log;
    // TempHome starts without config.yaml, so the first call fails on a missing file and the
    // second on a sequence; each failure logs one warning, hence the count of two.
    EXPECT_FALSE(LegacyMigration::loadLegacyConfig());
    home.write(QStringLiteral("config.yaml"), "[not, a, mapping]\n");
    EXPECT_FALSE(LegacyMigration::loadLegacyConfig());
    EXPECT_EQ(log.matching(QStringLiteral("[WARNING] [migrate] read legacy config.yaml failed: ")).size(), 2);

    // One odd key: a line naming it, and the rest is read.
    home.write(QStringLiteral("config.yaml"), "mixed-port: abc\nallow-lan: true\n");
    // One bad key does not fail the load; its skipped line is logged as a warning after the read
    // prefix.
    const std::optional<SingboxConfig> partly = LegacyMigration::loadLegacyConfig();
    ASSERT_TRUE(partly);
    EXPECT_EQ(partly->allowLan, true);
    EXPECT_EQ(
        log.matching(QStringLiteral("[WARNING] [migrate] read legacy config.yaml: config.yaml: \"mixed-port\" must "
                                    "be an integer; skipped"))
            .size(),
        1);
}
