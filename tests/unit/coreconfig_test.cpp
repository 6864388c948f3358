/*
 * Tests CoreConfig, which holds the SingboxConfig observable, saves it to config.json when it
 * changes, and emits edited for user edits. The tests check that ensureProxyMode turns on exactly
 * one of system proxy and TUN and writes only on change, and that both switches stay out of the
 * file. They check that edited fires only for edit and after the new value is set. They cover how
 * initCoreConfig loads, normalises and sets the log level, and how a damaged or unwritable file is
 * handled.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "i18n/tr.h"
#include "logcapture.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "storage/coreconfigstorage.h"
#include "temphome.h"
#include "util/logfilewriter.h"

using namespace norvane;
using testing_support::LogCapture;
using testing_support::TempHome;

namespace {
const QString kFile = QStringLiteral("config.json");
}

TEST(CoreConfig, EnsureProxyModeSetsExactlyOneSwitchAndWritesOnlyOnChange)
{
    TempHome home;
    CoreConfig cc;

    // false selects the system proxy: systemProxy becomes true, tun is present but disabled, and
    // the change is saved.
    cc.ensureProxyMode(false);
    EXPECT_EQ(cc.coreConfig.peek().systemProxy, true);
    ASSERT_TRUE(cc.coreConfig.peek().tun);
    EXPECT_FALSE(cc.coreConfig.peek().tun->enabled);
    ASSERT_TRUE(home.exists(kFile));

    QFile::remove(home.file(kFile));
    cc.ensureProxyMode(false);
    EXPECT_FALSE(home.exists(kFile)) << "nothing changed, nothing written";

    // true flips both switches, TUN on and system proxy off, again saved once and not on a repeat.
    cc.ensureProxyMode(true);
    EXPECT_TRUE(cc.coreConfig.peek().tunOn());
    EXPECT_EQ(cc.coreConfig.peek().systemProxy, false);
    ASSERT_TRUE(home.exists(kFile));
    QFile::remove(home.file(kFile));
    cc.ensureProxyMode(true);
    EXPECT_FALSE(home.exists(kFile));
}

TEST(CoreConfig, SwitchesAreNeverStoredAsOn)
{
    TempHome home;
    CoreConfig cc;
    // Turns on system proxy, TUN and the port switch at once. The value in memory has all three,
    // but the file has only port_enabled.
    cc.updateConfig([](const SingboxConfig &c) {
        SingboxConfig::Changes ch;
        ch.systemProxy = true;
        ch.tun = TunConfig{true};
        ch.portEnabled = true;
        return c.copyWith(ch);
    });
    EXPECT_TRUE(cc.coreConfig.peek().tunOn());
    const QByteArray text = home.read(kFile);
    EXPECT_FALSE(text.contains("set_system_proxy")) << text.toStdString();
    EXPECT_FALSE(text.contains("tun")) << text.toStdString();
    EXPECT_TRUE(text.contains("\"port_enabled\": true"));

    // The internal update asks for no reload; an edit does, once the new value is in place.
    int edits = 0;
    std::optional<int> portSeen;
    // The handler reads the observable itself, so portSeen proves edited fires after the new value
    // is stored.
    QObject::connect(&cc, &CoreConfig::edited, &cc, [&] {
        ++edits;
        portSeen = cc.coreConfig.peek().mixedPort;
    });
    // An identity update through updateConfig does not emit edited.
    cc.updateConfig([](const SingboxConfig &c) { return c; });
    EXPECT_EQ(edits, 0);
    cc.edit(cc.coreConfig.peek().copyWith({.mixedPort = 1080}));
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(portSeen, 1080);
}

TEST(CoreConfig, InitLoadsNormalisesAndSetsTheLogThreshold)
{
    {
        TempHome home;
        LogCapture log;
        CoreConfig cc;
        // The threshold is set to error first, so the check below shows that init resets it to
        // info when there is no file.
        LogFileWriter::instance()->setLogLevel(LogLevel::error);
        Observable<std::optional<QString>> notice;
        cc.initCoreConfig(notice);
        EXPECT_EQ(cc.coreConfig.peek().mixedPort, 7890); // the defaults stay
        EXPECT_EQ(LogFileWriter::instance()->logLevel(), LogLevel::info);
        EXPECT_FALSE(home.exists(kFile));
    }
    {
        TempHome home;
        LogCapture log;
        home.write(
            kFile,
            R"({"api_enabled":true,"log":{"level":"debug"},"inbounds":[{"type":"mixed","listen_port":1234,"set_system_proxy":true}]})");
        CoreConfig cc;
        Observable<std::optional<QString>> notice;
        cc.initCoreConfig(notice);
        EXPECT_EQ(cc.coreConfig.peek().mixedPort, 1234);
        EXPECT_EQ(cc.coreConfig.peek().externalController, true);
        // The file's debug level becomes the logger's threshold.
        EXPECT_EQ(LogFileWriter::instance()->logLevel(), LogLevel::debug);
        // Written back in its normal form, with the system proxy off.
        EXPECT_EQ(home.read(kFile), QByteArray(R"({
  "log": {
    "level": "debug"
  },
  "inbounds": [
    {
      "type": "mixed",
      "tag": "mixed-in",
      "listen": "0.0.0.0",
      "listen_port": 1234
    }
  ],
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:9090"
    }
  },
  "port_enabled": false,
  "api_enabled": true
})"));
    }
}

// One syntax error in config.json used to cost the user every core setting at the next start: the
// defaults were written over it. It is set aside now, and the user is told where it went.
TEST(CoreConfig, ADamagedFileIsSetAsideAndTheUserIsTold)
{
    TempHome home;
    LogCapture log;
    const QByteArray damaged = R"({"log":{"level":"debug"},"inbounds":[{"type":"mixed","listen_port":1234}],})";
    home.write(kFile, damaged);
    CoreConfig cc;
    AppState app{cc};
    // The notice observable passed in is AppState's profileError, which receives the translated
    // message.
    cc.initCoreConfig(app.profileError);
    EXPECT_FALSE(cc.coreConfig.peek().mixedPort.has_value()); // every field falls back to its default
    EXPECT_EQ(home.read(kFile + QStringLiteral(".bak")), damaged);
    EXPECT_TRUE(home.exists(kFile)); // written anew
    const QString marker = QStringLiteral("Failed to load core config, using defaults: ");
    const QStringList logged = log.matching(marker);
    ASSERT_EQ(logged.size(), 1);
    // The error text is cut from the log line after the marker, so the notice must carry the same
    // error as the log.
    const QString error = logged[0].mid(logged[0].indexOf(marker) + marker.size());
    EXPECT_EQ(
        app.profileError.peek(),
        norvane::tr(
            "core.configSetAside",
            {{"file", home.file(kFile)}, {"error", error}, {"backup", home.file(kFile + QStringLiteral(".bak"))}}));
    app.profileError.set(std::nullopt);
}

TEST(CoreConfig, FailedSaveIsLoggedAndTheValueStaysChanged)
{
    TempHome home;
    LogCapture log;
    // A directory at config.json makes the save fail. The switch to TUN stays in memory, one
    // warning is logged, and nothing is thrown.
    QDir(home.path()).mkdir(kFile);
    CoreConfig cc;
    cc.ensureProxyMode(true);
    EXPECT_TRUE(cc.coreConfig.peek().tunOn());
    const QStringList lines = log.matching(QStringLiteral("[WARNING] [core_config] save core config failed: "));
    EXPECT_EQ(lines.size(), 1);
}

TEST(CoreConfig, ThemeFallsBackToSystem)
{
    CoreConfig cc;
    // With themeMode unset, the resolved mode is system.
    EXPECT_EQ(cc.resolvedThemeMode(), ThemeMode::system);
    cc.themeMode.set(ThemeMode::dark);
    EXPECT_EQ(cc.resolvedThemeMode(), ThemeMode::dark);
}
