/*
 * Tests CoreConfigStorage, which maps a SingboxConfig to and from config.json. The file holds the
 * log level, one mixed inbound, a clash_api block, the DNS strategy and two top-level switches.
 * The tests check the default file's exact text and key order, where each field is written, and
 * that the mode is written only with the API on. They also cover lenient reading of hand-written
 * files and setting a damaged file aside as config.json.bak with one warning. The rest covers a
 * missing file loading silently, when createDefault writes, and IoError on a failed save.
 */
#include <functional>

#include <gtest/gtest.h>

#include <QDir>

#include "logcapture.h"
#include "storage/coreconfigstorage.h"
#include "temphome.h"
#include "util/errors.h"

using namespace norvane;
using testing_support::LogCapture;
using testing_support::TempHome;

namespace {
// Saves c and returns the file's bytes, so each test compares exact text.
QByteArray savedText(const SingboxConfig &c, const TempHome &home)
{
    CoreConfigStorage::save(c);
    return home.read(QStringLiteral("config.json"));
}
} // namespace

TEST(CoreConfigStorage, DefaultsFileHasTheDocumentedKeysInOrder)
{
    TempHome home;
    CoreConfigStorage::createDefault();
    // The defaults are a loopback listen on port 7890 at info level; no experimental or dns block
    // is written.
    EXPECT_EQ(home.read(QStringLiteral("config.json")), QByteArray(R"({
  "log": {
    "level": "info"
  },
  "inbounds": [
    {
      "type": "mixed",
      "tag": "mixed-in",
      "listen": "127.0.0.1",
      "listen_port": 7890
    }
  ],
  "port_enabled": false,
  "api_enabled": false
})"));

    // Fields written in the defaults file come back set, while mode, ipv6, tun and the controller
    // address stay empty because nothing was stored for them.
    const SingboxConfig c = CoreConfigStorage::load();
    EXPECT_EQ(c.mixedPort, 7890);
    EXPECT_EQ(c.allowLan, false);
    EXPECT_EQ(c.logLevel, LogLevel::info);
    EXPECT_EQ(c.portEnabled, false);
    EXPECT_EQ(c.externalController, false);
    EXPECT_EQ(c.systemProxy, false);
    EXPECT_FALSE(c.mode);
    EXPECT_FALSE(c.ipv6);
    EXPECT_FALSE(c.tun);
    EXPECT_FALSE(c.externalControllerAddr);
}

TEST(CoreConfigStorage, EverySettingInItsPlace)
{
    TempHome home;
    SingboxConfig c;
    c.mixedPort = 1080;
    c.allowLan = true;
    c.mode = Mode::global;
    c.logLevel = LogLevel::warning;
    c.ipv6 = false;
    c.tun = TunConfig{true};
    c.externalController = true;
    c.externalControllerAddr = QStringLiteral("0.0.0.0:9999");
    c.portEnabled = true;
    c.systemProxy = true;
    EXPECT_EQ(savedText(c, home), QByteArray(R"({
  "log": {
    "level": "warn"
  },
  "inbounds": [
    {
      "type": "mixed",
      "tag": "mixed-in",
      "listen": "0.0.0.0",
      "listen_port": 1080,
      "set_system_proxy": true
    }
  ],
  "experimental": {
    "clash_api": {
      "default_mode": "Global",
      "external_controller": "0.0.0.0:9999"
    }
  },
  "dns": {
    "strategy": "ipv4_only"
  },
  "port_enabled": true,
  "api_enabled": true
})"));
    const SingboxConfig back = CoreConfigStorage::load();
    EXPECT_EQ(back.mixedPort, 1080);
    EXPECT_EQ(back.allowLan, true);
    EXPECT_EQ(back.mode, Mode::global);
    EXPECT_EQ(back.logLevel, LogLevel::warning);
    EXPECT_EQ(back.ipv6, false);
    EXPECT_FALSE(back.tun); // never stored
    EXPECT_EQ(back.externalController, true);
    EXPECT_EQ(back.externalControllerAddr, QStringLiteral("0.0.0.0:9999"));
    EXPECT_EQ(back.portEnabled, true);
    EXPECT_EQ(back.systemProxy, true);
}

TEST(CoreConfigStorage, ModeIsStoredOnlyWithTheApi)
{
    TempHome home;
    SingboxConfig c;
    c.mode = Mode::global;
    c.externalController = false;
    // With the API off the whole experimental block is skipped, mode included, so mode reads back
    // empty. Unset port and log fields write nothing, which leaves only the two switches.
    EXPECT_EQ(savedText(c, home), QByteArray("{\n  \"port_enabled\": false,\n  \"api_enabled\": false\n}"));
    EXPECT_FALSE(CoreConfigStorage::load().mode);

    SingboxConfig api;
    api.externalController = true;
    EXPECT_EQ(savedText(api, home), QByteArray(R"({
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:9090"
    }
  },
  "port_enabled": false,
  "api_enabled": true
})"));
}

TEST(CoreConfigStorage, ReadsWhatPeopleAndOtherVersionsWrite)
{
    struct Case
    {
        const char *file;
        std::function<void(const SingboxConfig &)> check;
    };
    // Log level names match exactly in lower case, so WARN and the unknown trace load as unset
    // rather than failing. default_mode accepts both Global and DIRECT, and unknown modes load as
    // unset. prefer_ipv4 counts as ipv6 false and prefer_ipv6 as true.
    const std::vector<Case> cases = {
        {R"({"log":{"level":"warn"}})", [](const SingboxConfig &c) { EXPECT_EQ(c.logLevel, LogLevel::warning); }},
        {R"({"log":{"level":"WARN"}})", [](const SingboxConfig &c) { EXPECT_FALSE(c.logLevel); }},
        {R"({"log":{"level":"trace"}})", [](const SingboxConfig &c) { EXPECT_FALSE(c.logLevel); }},
        {R"({"log":{"level":"debug"}})", [](const SingboxConfig &c) { EXPECT_EQ(c.logLevel, LogLevel::debug); }},
        {R"({"experimental":{"clash_api":{"default_mode":"Global"}}})",
         [](const SingboxConfig &c) { EXPECT_EQ(c.mode, Mode::global); }},
        {R"({"experimental":{"clash_api":{"default_mode":"DIRECT"}}})",
         [](const SingboxConfig &c) { EXPECT_EQ(c.mode, Mode::direct); }},
        {R"({"experimental":{"clash_api":{"default_mode":"smart"}}})",
         [](const SingboxConfig &c) { EXPECT_FALSE(c.mode); }},
        {R"({"dns":{"strategy":"prefer_ipv4"}})", [](const SingboxConfig &c) { EXPECT_EQ(c.ipv6, false); }},
        {R"({"dns":{"strategy":"prefer_ipv6"}})", [](const SingboxConfig &c) { EXPECT_EQ(c.ipv6, true); }},
        {R"({"dns":{}})", [](const SingboxConfig &c) { EXPECT_FALSE(c.ipv6); }},
        {R"({"inbounds":[7,{"type":"socks","listen_port":1},{"type":"mixed","listen_port":2345.9}]})",
         [](const SingboxConfig &c) {
             // The number and the socks inbound are skipped and the mixed one is used; its
             // fractional port 2345.9 is truncated to 2345.
             EXPECT_EQ(c.mixedPort, 2345);
             EXPECT_EQ(c.allowLan, true); // no "listen": not loopback-only
             EXPECT_EQ(c.systemProxy, false);
         }},
        {R"({"inbounds":[{"type":"socks"}]})",
         [](const SingboxConfig &c) {
             // With no mixed inbound the port stays unset, while allowLan reads false rather than
             // unset.
             EXPECT_FALSE(c.mixedPort);
             EXPECT_EQ(c.allowLan, false);
         }},
        {"\xEF\xBB\xBF{\"port_enabled\":true}", [](const SingboxConfig &c) { EXPECT_EQ(c.portEnabled, true); }},
    };
    TempHome home;
    LogCapture log;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        home.write(QStringLiteral("config.json"), k.file);
        k.check(CoreConfigStorage::load());
    }
    // None of these readings counts as damage, so no load warning appears.
    EXPECT_TRUE(log.matching(QStringLiteral("Failed to load core config")).isEmpty());
}

// A damaged file is moved aside whole, so nothing written afterwards can destroy what the user may
// still want from it.
TEST(CoreConfigStorage, DamagedFileLoadsAllAbsentWithOneWarningAndIsSetAside)
{
    // Each text is not parseable, not an object, or has a known member of the wrong type; any of
    // these discards the whole file. An inbounds object counts as damage, while a non-object
    // element inside the inbounds array was only skipped.
    const std::vector<QByteArray> damaged = {
        "[1,2]",
        R"({"api_enabled":"yes"})",
        R"({"inbounds":{"type":"mixed"}})",
        R"({"log":"info"})",
        R"({"inbounds":[{"type":"mixed","listen_port":"7890"}]})",
        "{\"log\":{\"level\":\"info\"}",
        "not json at all",
    };
    // One TempHome serves all cases, so each set-aside overwrites the .bak left by the case before
    // it.
    TempHome home;
    for (const QByteArray &text : damaged) {
        SCOPED_TRACE(text.toStdString());
        LogCapture log;
        home.write(QStringLiteral("config.json"), text);
        // Passing a pointer makes load report where the file went and why.
        std::optional<CoreConfigStorage::SetAside> setAside;
        const SingboxConfig c = CoreConfigStorage::load(&setAside);
        EXPECT_FALSE(c.mixedPort || c.allowLan || c.mode || c.logLevel || c.ipv6 || c.tun || c.externalController
                     || c.externalControllerAddr || c.portEnabled || c.systemProxy);
        const QStringList lines = log.matching(QStringLiteral("Failed to load core config, using defaults: "));
        ASSERT_EQ(lines.size(), 1);
        // The warning is logged under the settings category.
        EXPECT_TRUE(lines[0].contains(QStringLiteral("[WARNING] [settings]"))) << lines[0].toStdString();
        EXPECT_FALSE(home.exists(QStringLiteral("config.json")));
        EXPECT_EQ(home.read(QStringLiteral("config.json.bak")), text); // replacing an earlier backup
        ASSERT_TRUE(setAside.has_value());
        EXPECT_EQ(setAside->backupPath, home.file(QStringLiteral("config.json.bak")));
        EXPECT_FALSE(setAside->error.isEmpty());
    }
}

TEST(CoreConfigStorage, MissingFileLoadsAllAbsentSilently)
{
    TempHome home;
    LogCapture log;
    const SingboxConfig c = CoreConfigStorage::load();
    EXPECT_FALSE(c.mixedPort || c.logLevel || c.portEnabled || c.allowLan);
    // A missing file gives all-unset fields and no log line at all.
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_FALSE(CoreConfigStorage::exists());
}

TEST(CoreConfigStorage, CreateDefaultLeavesRoomForTheMigration)
{
    TempHome home;
    home.write(QStringLiteral("config.yaml"), "mixed-port: 7891\n");
    // createDefault writes no config.json while a config.yaml exists.
    CoreConfigStorage::createDefault();
    EXPECT_FALSE(home.exists(QStringLiteral("config.json")));

    TempHome other;
    other.write(QStringLiteral("config.json"), "{\"port_enabled\":true}");
    CoreConfigStorage::createDefault();
    // An existing config.json is left byte for byte.
    EXPECT_EQ(other.read(QStringLiteral("config.json")), QByteArray("{\"port_enabled\":true}"));
}

TEST(CoreConfigStorage, SaveFailureIsAnIoError)
{
    TempHome home;
    // A directory where the file should be: the rename over it fails.
    QDir(home.path()).mkdir(QStringLiteral("config.json"));
    EXPECT_THROW(CoreConfigStorage::save(SingboxConfig::defaults()), IoError);
    CoreConfigStorage::createDefault(); // swallowed: the app keeps its defaults in memory
}
