/*
 * Unit tests for two storage pieces: AppStoredConfig, which converts between a JSON object and
 * typed settings fields, and AppSettingsStorage, which reads and writes settings.json in the home
 * directory. The config tests cover defaults for missing or null members, the exact key order of
 * toJson, TypeError on mistyped members, exact tun-stack name matching, and how copyWith treats
 * the ignored version. The storage tests each run in their own TempHome. They cover the indented
 * write through a temporary file, setting a damaged file aside as .bak with one warning, adopting
 * vaskel.json, and IoError when the write fails.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "logcapture.h"
#include "storage/appsettingsstorage.h"
#include "storage/appstoredconfig.h"
#include "temphome.h"
#include "util/errors.h"

using namespace norvane;
using testing_support::LogCapture;
using testing_support::TempHome;

namespace {
// Parses a JSON literal and returns it as an object, so fromJson inputs can be written inline.
json::object obj(const char *text)
{
    return json::parse(text).as_object();
}
} // namespace

TEST(AppStoredConfig, EmptyObjectGivesTheDefaults)
{
    // An empty object means every member is missing, so every field takes its default. The
    // optional fields stay empty, and among the fields checked here autoCheckUpdate is the one
    // boolean that defaults to true.
    const AppStoredConfig c = AppStoredConfig::fromJson({});
    EXPECT_FALSE(c.selectedFile);
    EXPECT_TRUE(c.profiles.isEmpty());
    // The default URL is checked only by its scheme and path suffix, so the test holds whatever
    // host the default names.
    EXPECT_EQ(c.delayTestUrl, AppStoredConfig::defaultDelayTestUrl);
    EXPECT_TRUE(c.delayTestUrl.startsWith(QStringLiteral("http://")));
    EXPECT_TRUE(c.delayTestUrl.endsWith(QStringLiteral("/generate_204")));
    EXPECT_FALSE(c.tunIf);
    EXPECT_EQ(c.subUA, QString());
    EXPECT_FALSE(c.themeMode);
    EXPECT_FALSE(c.ignoredVersion);
    EXPECT_TRUE(c.autoCheckUpdate);
    EXPECT_FALSE(c.locale);
    EXPECT_FALSE(c.autoStart);
    EXPECT_EQ(c.tunStack, TunStack::mixed);
    EXPECT_EQ(c.ruleSetProxy, AppStoredConfig::defaultRuleSetProxy);
    EXPECT_TRUE(c.ruleSetProxy.startsWith(QStringLiteral("https://")));

    // Nulls are the same as missing members.
    const AppStoredConfig n = AppStoredConfig::fromJson(obj(
        R"({"selected-file":null,"profiles":null,"delay-test-url":null,"tun-if":null,"sub-ua":null,"theme-mode":null,
            "ignored-version":null,"auto-check-update":null,"locale":null,"auto-start":null,"tun-stack":null,"rule-set-proxy":null})"));
    // Comparing compact serialisations checks every field at once, key order included.
    EXPECT_EQ(json::toCompact(n.toJson()), json::toCompact(c.toJson()));
}

TEST(AppStoredConfig, WritesTwelveKeysInOrder)
{
    AppStoredConfig c;
    c.selectedFile = QStringLiteral("1.json");
    Profile p;
    p.file = QStringLiteral("1.json");
    p.name = QStringLiteral("机场");
    p.type = ProfileType::url;
    // 41 milliseconds is stored as .041 and 9:05:02 as 09:05:02, so the time format zero-pads
    // every part and keeps three digits of milliseconds.
    p.time = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2, 41));
    p.url = QStringLiteral("https://example.com/sub?token=x");
    p.interval = 12;
    c.profiles = {p};
    c.tunIf = true;
    c.subUA = QStringLiteral("ua");
    c.themeMode = QStringLiteral("dark");
    c.tunStack = TunStack::gvisor;
    // Unset fields still appear in the output: null for the empty optionals (ignored-version,
    // locale, userinfo), true for auto-check-update, false for auto-start, and the two default
    // URLs. So toJson writes all twelve keys even when little is set.
    EXPECT_EQ(
        json::toCompact(c.toJson()),
        std::string(R"({"selected-file":"1.json","profiles":[{"file":"1.json","name":"机场","type":"url",)"
                    R"("time":"2024-03-07T09:05:02.041","url":"https://example.com/sub?token=x","interval":12,)"
                    R"("userinfo":null}],"delay-test-url":")")
            + AppStoredConfig::defaultDelayTestUrl.toStdString()
            + R"(","tun-if":true,"sub-ua":"ua","theme-mode":"dark","ignored-version":null,"auto-check-update":true,)"
              R"("locale":null,"auto-start":false,"tun-stack":"gvisor","rule-set-proxy":")"
            + AppStoredConfig::defaultRuleSetProxy.toStdString() + "\"}");
    // Round trip: reading the written object and writing it again must give the same text.
    const AppStoredConfig back = AppStoredConfig::fromJson(c.toJson());
    EXPECT_EQ(json::toCompact(back.toJson()), json::toCompact(c.toJson()));
}

TEST(AppStoredConfig, MembersOfTheWrongTypeFail)
{
    // Each text gives one member the wrong JSON type. The profile with type "ftp" shows that an
    // unknown profile type throws, unlike an unknown tun-stack name.
    const char *bad[] = {
        R"({"selected-file":1})",
        R"({"profiles":{}})",
        R"({"profiles":[1]})",
        R"({"profiles":[{"file":"a","name":"b","type":"ftp","time":"2024-01-01T00:00:00.000"}]})",
        R"({"delay-test-url":false})",
        R"({"tun-if":"true"})",
        R"({"sub-ua":[]})",
        R"({"theme-mode":2})",
        R"({"auto-check-update":0})",
        R"({"auto-start":"no"})",
        R"({"tun-stack":1})",
        R"({"rule-set-proxy":{}})",
        R"({"locale":true})",
        R"({"ignored-version":1.2})",
    };
    // Streaming text into the expectation names the failing input in the test output.
    for (const char *text : bad)
        EXPECT_THROW((void)AppStoredConfig::fromJson(obj(text)), TypeError) << text;
}

TEST(AppStoredConfig, TunStackNamesAreExact)
{
    EXPECT_EQ(AppStoredConfig::fromJson(obj(R"({"tun-stack":"system"})")).tunStack, TunStack::system);
    EXPECT_EQ(AppStoredConfig::fromJson(obj(R"({"tun-stack":"gvisor"})")).tunStack, TunStack::gvisor);
    // Matching is case-sensitive: "System" and the unknown "lwip" both fall back to mixed instead
    // of throwing, while a non-string value throws.
    EXPECT_EQ(AppStoredConfig::fromJson(obj(R"({"tun-stack":"System"})")).tunStack, TunStack::mixed);
    EXPECT_EQ(AppStoredConfig::fromJson(obj(R"({"tun-stack":"lwip"})")).tunStack, TunStack::mixed);
}

TEST(AppStoredConfig, CopyWithKeepsOrClearsTheIgnoredVersion)
{
    AppStoredConfig c;
    c.ignoredVersion = QStringLiteral("1.2.0");
    c.subUA = QStringLiteral("kept");
    // Passing only a profile list leaves ignoredVersion as it was.
    EXPECT_EQ(c.copyWith(QList<Profile>{}).ignoredVersion, QStringLiteral("1.2.0"));
    // An explicitly empty std::optional<QString> clears ignoredVersion, while leaving the argument
    // out keeps it, so copyWith tells an omitted value apart from an empty one.
    EXPECT_FALSE(c.copyWith(std::nullopt, std::optional<QString>()).ignoredVersion);
    EXPECT_EQ(c.copyWith(std::nullopt, QStringLiteral("2.0.0")).ignoredVersion, QStringLiteral("2.0.0"));
    // With no arguments copyWith gives an unchanged copy, as subUA shows.
    EXPECT_EQ(c.copyWith().subUA, QStringLiteral("kept"));
}

TEST(AppSettingsStorage, NoFileGivesAnEmptyObject)
{
    TempHome home;
    // A missing settings.json is not an error: load returns an empty object, which fromJson turns
    // into the defaults.
    EXPECT_TRUE(AppSettingsStorage::load().empty());
}

TEST(AppSettingsStorage, SavesTheIndentedFormAndReadsItBack)
{
    TempHome home;
    // Members are written in insertion order (b before a), not sorted, with two-space indentation
    // and non-ASCII text written as is rather than escaped.
    AppSettingsStorage::save(obj(R"({"b":[1,{"x":null}],"a":"中文"})"));
    EXPECT_EQ(home.read(QStringLiteral("settings.json")),
              QByteArray("{\n  \"b\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"a\": \"中文\"\n}"));
    // The save goes through settings.json.tmp, which must be gone once save returns.
    EXPECT_FALSE(home.exists(QStringLiteral("settings.json.tmp")));
    EXPECT_EQ(json::toCompact(AppSettingsStorage::load()), R"({"b":[1,{"x":null}],"a":"中文"})");
}

TEST(AppSettingsStorage, DamagedFileIsSetAsideOnce)
{
    // The inputs are plain text, a JSON array instead of an object, truncated JSON, and an object
    // whose string holds a raw 0xff byte.
    const QByteArray damaged[] = {"plain text", "[1]", "{\"a\":1", "{\"a\":\"\xff\"}"};
    for (const QByteArray &text : damaged) {
        SCOPED_TRACE(text.toStdString());
        TempHome home;
        // An older .bak is put in place first, to show that setting the damaged file aside
        // replaces it.
        home.write(QStringLiteral("settings.json.bak"), "older backup");
        LogCapture log;
        home.write(QStringLiteral("settings.json"), text);
        EXPECT_TRUE(AppSettingsStorage::load().empty());
        EXPECT_EQ(log.matching(QStringLiteral("[WARNING] [settings] Failed to load settings: ")).size(), 1);
        // The damaged file is moved, not copied: settings.json is gone and .bak holds its exact
        // bytes.
        EXPECT_FALSE(home.exists(QStringLiteral("settings.json")));
        EXPECT_EQ(home.read(QStringLiteral("settings.json.bak")), text);
        // The next load finds nothing and says nothing.
        EXPECT_TRUE(AppSettingsStorage::load().empty());
        // The match count is cumulative over the capture, so it staying at one means the second
        // load logged nothing.
        EXPECT_EQ(log.matching(QStringLiteral("Failed to load settings")).size(), 1);
    }
}

TEST(AppSettingsStorage, AdoptsThePredecessorsSettings)
{
    {
        // With only vaskel.json present, load returns its object unchanged, including the unknown
        // member extra. It writes that object to settings.json and removes vaskel.json.
        TempHome home;
        home.write(QStringLiteral("vaskel.json"), R"({"sub-ua":"old","tun-if":true,"extra":[1]})");
        EXPECT_EQ(json::toCompact(AppSettingsStorage::load()), R"({"sub-ua":"old","tun-if":true,"extra":[1]})");
        EXPECT_FALSE(home.exists(QStringLiteral("vaskel.json")));
        EXPECT_EQ(json::toCompact(json::parse(home.read(QStringLiteral("settings.json")))),
                  R"({"sub-ua":"old","tun-if":true,"extra":[1]})");
    }
    {
        // When settings.json also exists, it wins and its content is returned, and vaskel.json is
        // still removed.
        TempHome home;
        home.write(QStringLiteral("vaskel.json"), R"({"sub-ua":"old"})");
        home.write(QStringLiteral("settings.json"), R"({"sub-ua":"new"})");
        EXPECT_EQ(json::toCompact(AppSettingsStorage::load()), R"({"sub-ua":"new"})");
        EXPECT_FALSE(home.exists(QStringLiteral("vaskel.json")));
    }
    {
        // A vaskel.json that is not an object stays in place, nothing is written, and load gives
        // an empty object.
        TempHome home;
        home.write(QStringLiteral("vaskel.json"), "[\"not an object\"]");
        EXPECT_TRUE(AppSettingsStorage::load().empty());
        EXPECT_TRUE(home.exists(QStringLiteral("vaskel.json")));
        EXPECT_FALSE(home.exists(QStringLiteral("settings.json")));
    }
}

TEST(AppSettingsStorage, SaveFailureIsAnIoError)
{
    TempHome home;
    // A directory named settings.json makes the final write fail, and save reports this by
    // throwing IoError.
    QDir(home.path()).mkdir(QStringLiteral("settings.json"));
    EXPECT_THROW(AppSettingsStorage::save(json::object{}), IoError);
}
