/*
 * Exercises conversions of the domain types: SingboxConfig writing its mixed inbound and copying
 * with replaced fields, enum values mapped to and from the core's names, SubscriptionInfo parsing
 * a usage header, and Profile encoding to and decoding from JSON. Most expectations compare whole
 * compact JSON strings, so they pin key order as well as values. Each test builds its own objects.
 */
#include <gtest/gtest.h>

#include "domain/enums.h"
#include "domain/profile.h"
#include "domain/singboxconfig.h"
#include "domain/subscriptioninfo.h"
#include "util/errors.h"
#include "util/observable.h"

using namespace norvane;

TEST(SingboxConfig, MixedInboundOfDefaultsAndWithSystemProxy)
{
    // Defaults listen on loopback port 7890 and leave set_system_proxy out entirely; the string
    // also fixes the key order type, tag, listen, listen_port.
    EXPECT_EQ(json::toCompact(SingboxConfig::defaults().toMixedInbound()),
              R"({"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890})");

    SingboxConfig c;
    c.allowLan = true;
    c.mixedPort = 1080;
    c.systemProxy = true;
    EXPECT_EQ(json::toCompact(c.toMixedInbound()),
              R"({"type":"mixed","tag":"mixed-in","listen":"0.0.0.0","listen_port":1080,"set_system_proxy":true})");
    c.systemProxy = false; // never written as false
    EXPECT_FALSE(c.toMixedInbound().contains("set_system_proxy"));
}

TEST(SingboxConfig, CopyWithReplacesGivenFieldsOnlyAndStillCountsAsChange)
{
    const SingboxConfig base = SingboxConfig::defaults();
    // The designated initializers name only the fields to replace; the checks below confirm
    // mixedPort and logLevel keep their defaults and allowLan stays unset rather than becoming
    // false.
    const SingboxConfig changed = base.copyWith({.mode = Mode::global, .tun = TunConfig{true}});
    EXPECT_EQ(changed.mode, Mode::global);
    EXPECT_TRUE(changed.tunOn());
    EXPECT_EQ(changed.mixedPort, 7890);
    EXPECT_EQ(changed.logLevel, LogLevel::info);
    EXPECT_FALSE(changed.allowLan.has_value());

    Observable<SingboxConfig> value(base);
    int changes = 0;
    QObject::connect(&value, &ObservableBase::changed, [&] { ++changes; });
    // copyWith with no arguments gives an equal config, yet set still emits changed once, so
    // setting a copy counts as a change rather than being compared and skipped.
    value.set(value.peek().copyWith());
    EXPECT_EQ(changes, 1);
}

TEST(Enums, NamesTowardTheCore)
{
    // Core names differ from the enum spellings: warning becomes warn and modes are capitalised;
    // parsing a name back is exact and case-sensitive, giving nullopt on any mismatch.
    EXPECT_EQ(singboxName(LogLevel::warning), QStringLiteral("warn"));
    EXPECT_EQ(singboxName(LogLevel::debug), QStringLiteral("debug"));
    EXPECT_EQ(singboxName(Mode::global), QStringLiteral("Global"));
    EXPECT_EQ(singboxName(Mode::rule), QStringLiteral("Rule"));
    EXPECT_EQ(tunStackFromName(QStringLiteral("system")), TunStack::system);
    EXPECT_EQ(tunStackFromName(QStringLiteral("System")), std::nullopt);
    EXPECT_EQ(modeFromName(QStringLiteral("direct")), Mode::direct);
}

TEST(SubscriptionInfo, FromHeaderTable)
{
    struct Case
    {
        const char *header;
        std::optional<qint64> upload, download, total, expire;
    };
    // Each row holds a header and the four expected fields; an empty optional means the field must
    // come out unset.
    const Case cases[] = {
        {"upload=1; download=2; total=3; expire=4", 1, 2, 3, 4},
        {"upload=1;download=2;total=3;expire=4", 1, 2, 3, 4},
        {"  upload = 1 ;  download=  2  ", 1, 2, {}, {}},
        {"upload=1;;download=2=3;total=abc;expire=", 1, {}, {}, {}},
        {"upload=1; upload=9", 9, {}, {}, {}},
        {"upload=1; upload=x", {}, {}, {}, {}},   // an unparsable later value replaces too
        {"Upload=1; DOWNLOAD=2", {}, {}, {}, {}}, // keys are case-sensitive
        {"total=1.5e10; expire=-5", {}, {}, {}, -5},
        {"upload=0; download=17179869184; total=1099511627776; expire=1893456000", 0, 17179869184LL, 1099511627776LL,
         1893456000},
        {"", {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        const SubscriptionInfo info = SubscriptionInfo::fromHeader(QString::fromUtf8(c.header));
        EXPECT_EQ(info.upload, c.upload) << c.header;
        EXPECT_EQ(info.download, c.download) << c.header;
        EXPECT_EQ(info.total, c.total) << c.header;
        EXPECT_EQ(info.expire, c.expire) << c.header;
    }
}

TEST(Profile, JsonFormKeepsKeyOrderAndNulls)
{
    Profile p;
    p.file = QStringLiteral("1700000000000.json");
    p.name = QStringLiteral("本地");
    p.type = ProfileType::file;
    p.time = QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2, 41));
    // Unset optionals are written as null, interval as 0, and time as ISO text with milliseconds,
    // so 41 ms appears as .041.
    EXPECT_EQ(
        json::toCompact(p.toJson()),
        R"({"file":"1700000000000.json","name":"本地","type":"file","time":"2024-03-07T09:05:02.041","url":null,"interval":0,"userinfo":null})");

    p.url = QStringLiteral("https://example.com/sub?token=x");
    p.userinfo = SubscriptionInfo{1, 2, 3, std::nullopt};
    p.interval = 12;
    // The round trip must keep url, interval, time and a partly filled userinfo, whose unset
    // expire is written back as null.
    const Profile back = Profile::fromJson(p.toJson());
    EXPECT_EQ(back.url, p.url);
    EXPECT_EQ(back.interval, 12);
    EXPECT_EQ(back.time, p.time);
    ASSERT_TRUE(back.userinfo.has_value());
    EXPECT_EQ(json::toCompact(back.userinfo->toJson()), R"({"upload":1,"download":2,"total":3,"expire":null})");
}

TEST(Profile, DecodingRules)
{
    auto decode = [](const char *text) { return Profile::fromJson(json::parse(text).as_object()); };
    // A fractional interval is cut toward zero (2.9 gives 2), and a missing interval reads as 0.
    EXPECT_EQ(
        decode(R"({"file":"a","name":"n","type":"url","time":"2024-01-02T03:04:05.000","interval":2.9})").interval, 2);
    EXPECT_EQ(decode(R"({"file":"a","name":"n","type":"url","time":"2024-01-02T03:04:05"})").interval, 0);
    // Times written with microseconds or a zone by other writers still read.
    EXPECT_TRUE(decode(R"({"file":"a","name":"n","type":"file","time":"2024-01-02T03:04:05.123456"})").time.isValid());
    EXPECT_TRUE(decode(R"({"file":"a","name":"n","type":"file","time":"2024-01-02T03:04:05Z"})").time.isValid());

    // Each must throw TypeError: an unknown type, a missing file, an unreadable or out-of-range
    // time, a file of the wrong type, or a userinfo number given as a string.
    const char *bad[] = {
        R"({"file":"a","name":"n","type":"ftp","time":"2024-01-02T03:04:05"})",
        R"({"name":"n","type":"url","time":"2024-01-02T03:04:05"})",
        R"({"file":"a","name":"n","type":"url","time":"yesterday"})",
        R"({"file":"a","name":"n","type":"url","time":"2024-13-02T03:04:05"})",
        R"({"file":1,"name":"n","type":"url","time":"2024-01-02T03:04:05"})",
        R"({"file":"a","name":"n","type":"url","time":"2024-01-02T03:04:05","userinfo":{"upload":"1"}})",
    };
    for (const char *text : bad)
        EXPECT_THROW(decode(text), TypeError) << text;
}
