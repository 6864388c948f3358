#include <gtest/gtest.h>

#include <QHostAddress>

#include "domain/subscriptioninfo.h"
#include "services/subscriptionservice.h"
#include "services/urlmasking.h"

using namespace norvane;

TEST(Subscription, FileNamesAreUniqueWithinTheProcess)
{
    const QString a = SubscriptionService::uniqueProfileFileName(1700000000000);
    const QString b = SubscriptionService::uniqueProfileFileName(1700000000000);
    const QString c = SubscriptionService::uniqueProfileFileName(1699999999000); // the clock stepped back
    EXPECT_EQ(a, QStringLiteral("1700000000000.json"));
    EXPECT_EQ(b, QStringLiteral("1700000000001.json"));
    EXPECT_EQ(c, QStringLiteral("1700000000002.json"));
    const QString now = SubscriptionService::uniqueProfileFileName();
    EXPECT_TRUE(now.endsWith(QStringLiteral(".json")));
    EXPECT_GT(now.chopped(5).toLongLong(), 1700000000002);
}

TEST(Subscription, FileNameFromContentDisposition)
{
    struct Case
    {
        std::optional<QString> header;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {QStringLiteral("attachment"), std::nullopt},
        {QStringLiteral("attachment; filename=plain.yaml"), QStringLiteral("plain.yaml")},
        {QStringLiteral("attachment; filename=\"with space; and semicolon.yaml\""),
         QStringLiteral("with space; and semicolon.yaml")},
        {QStringLiteral("attachment; filename=\"esc\\\"aped\""), QStringLiteral("esc\"aped")},
        // Both forms: the extended one wins, charset and language are not consulted.
        {QStringLiteral(
             "attachment; filename*=UTF-8''%E6%88%91%E7%9A%84%E6%9C%BA%E5%9C%BA; filename=\"fallback.yaml\""),
         QStringLiteral("我的机场")},
        {QStringLiteral("attachment;filename=\"fallback.yaml\";filename*=utf-8'zh-CN'%E8%AE%A2%E9%98%85"),
         QStringLiteral("订阅")},
        {QStringLiteral("attachment; FILENAME*=UTF-8''A%20B"), QStringLiteral("A B")},
        {QStringLiteral("inline; filename*=UTF-8''%ZZbad"), QStringLiteral("%ZZbad")},
        {QStringLiteral("attachment; filename=\"\""), std::nullopt},
        {QStringLiteral("attachment; filename"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(SubscriptionService::extractFilename(c.header), c.expected);
    }
}

TEST(Subscription, TrafficHeaderAsRealServersSendIt)
{
    struct Case
    {
        const char *header;
        std::optional<qint64> upload, download, total, expire;
    };
    const std::vector<Case> cases = {
        {"upload=455727941; download=6174315083; total=1073741824000; expire=1706371200", 455727941, 6174315083,
         1073741824000, 1706371200},
        {"upload=1;download=2;total=3;expire=4", 1, 2, 3, 4},                 // no space after ";"
        {"upload=0; download=0; total=10737418240", 0, 0, 10737418240, {}},   // no expiry
        {"upload=; download=5; total=; expire=", {}, 5, {}, {}},              // empty values
        {"upload=-1; download=-20; total=3", -1, -20, 3, {}},                 // negative numbers
        {"upload=0; download=1.2e10; total=1.5E+12; expire=0", 0, {}, {}, 0}, // scientific notation is not an integer
        {"Upload=1; DOWNLOAD=2; total=3", {}, {}, 3, {}},                     // keys are case-sensitive
        {" upload = 7 ;; download==8; total=9; total=10 ", 7, {}, 10, {}},
        {"", {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        const SubscriptionInfo s = SubscriptionInfo::fromHeader(QString::fromLatin1(c.header));
        EXPECT_EQ(s.upload, c.upload);
        EXPECT_EQ(s.download, c.download);
        EXPECT_EQ(s.total, c.total);
        EXPECT_EQ(s.expire, c.expire);
    }
}

TEST(Subscription, DueOnlyAfterTheIntervalHasPassed)
{
    const QDateTime now(QDate(2024, 5, 1), QTime(12, 0));
    Profile p;
    p.type = ProfileType::url;
    p.url = QStringLiteral("https://example.com/s");
    p.interval = 6;
    p.time = now.addSecs(-6 * 3600);
    EXPECT_FALSE(SubscriptionService::isDue(p, now)) << "exactly at the interval is not yet due";
    p.time = now.addSecs(-6 * 3600 - 1);
    EXPECT_TRUE(SubscriptionService::isDue(p, now));
    Profile never = p;
    never.interval = 0;
    EXPECT_FALSE(SubscriptionService::isDue(never, now));
    Profile local = p;
    local.type = ProfileType::file;
    EXPECT_FALSE(SubscriptionService::isDue(local, now));
    Profile noUrl = p;
    noUrl.url.reset();
    EXPECT_FALSE(SubscriptionService::isDue(noUrl, now));
}

// A token may sit in any part of a subscription URL; only the scheme, host and port stay readable.
TEST(Subscription, UrlsAreMaskedForTheLog)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        // query
        {"https://sub.example.com/?token=0123456789abcdef", "https://sub.example.com/?***"},
        // path: a token segment, and a path of ordinary words (which may be a token too)
        {"https://sub.example.com/api/v1/client/subscribe/0123456789abcdef", "https://sub.example.com/***"},
        {"https://sub.example.com/link/sunny-river", "https://sub.example.com/***"},
        // user-info, port and fragment
        {"https://user:secret@example.com:8443/p#frag", "https://***@example.com:8443/***#***"},
        // all four at once
        {"https://a@b@example.com/x/tok3n?y=1#z", "https://***@example.com/***?***#***"},
        {"http://[2001:db8::1]:8080/s/abc?k=v", "http://[2001:db8::1]:8080/***?***"},
        // nothing to hide
        {"http://example.com", "http://example.com"},
        {"http://example.com/", "http://example.com/"},
        {"https://example.com/a@b/c", "https://example.com/***"}, // an @ in the path is not user-info
        // an import link: the subscription URL is in its query
        {"clash://install-config?url=https%3A%2F%2Fs.example%2Ft%3Fk%3D1&name=x", "clash://install-config?***"},
        // text that is not a URL
        {"not a url ?secret", "not a url ?***"},
        {"sub.example.com/0123456789abcdef", "sub.example.com/***"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(maskUrl(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(Subscription, LocalAddressesAreTold)
{
    for (const char *local : {"127.0.0.1", "127.255.0.9", "0.0.0.0", "10.1.2.3", "172.16.0.1", "172.31.255.254",
                              "192.168.1.1", "169.254.169.254", "100.64.0.1", "::1", "::", "fe80::1", "fec0::1",
                              "fd12:3456::1", "fc00::1", "::ffff:192.168.0.1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isLocalAddress(QHostAddress(QString::fromLatin1(local)))) << local;
    for (const char *internet : {"8.8.8.8", "172.32.0.1", "172.15.255.255", "100.128.0.1", "192.169.0.1", "169.255.0.1",
                                 "11.0.0.1", "2001:4860:4860::8888", "::ffff:8.8.8.8", "fe00::1"})
        EXPECT_FALSE(isLocalAddress(QHostAddress(QString::fromLatin1(internet)))) << internet;
    EXPECT_TRUE(isLocalAddress(QHostAddress())); // no address: nothing to trust
    for (const char *name : {"localhost", "LOCALHOST", "a.localhost", "localhost."})
        EXPECT_TRUE(isLocalHostName(QString::fromLatin1(name))) << name;
    for (const char *name : {"localhost.example.com", "mylocalhost", "example.com"})
        EXPECT_FALSE(isLocalHostName(QString::fromLatin1(name))) << name;
}

TEST(Subscription, OnlyHttpAndHttpsUrlsAreFetched)
{
    for (const char *ok : {"http://example.com/s", "https://example.com/s?t=1", "HTTPS://EXAMPLE.COM/"})
        EXPECT_TRUE(isHttpUrl(QString::fromUtf8(ok))) << ok;
    for (const char *bad : {"file:///etc/passwd", "qrc:/main.qml", "data:text/plain,hello", "ftp://example.com/a",
                            "/etc/passwd", "example.com/s", "http:///nohost", "", "javascript:alert(1)"})
        EXPECT_FALSE(isHttpUrl(QString::fromUtf8(bad))) << bad;
}
