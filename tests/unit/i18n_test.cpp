/*
 * Checks the translation layer against the .ts sources in the source tree and against the compiled
 * texts. Every message id must appear in both the English and Chinese sources in the same order,
 * render non-empty in each locale, and use only known placeholders. Further tests cover choosing a
 * locale from device languages or raw tags, following the device until a language is set, Qt's own
 * dialog texts, relative-time wording, and how failures read for users versus logs. LocaleSettings
 * is one shared instance, so LocaleTest resets its locale and device-language hook around each
 * test to keep them from leaking between tests.
 */
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include "core/ipc/jsonrpcclient.h"
#include "i18n/localesettings.h"
#include "i18n/relativetime.h"
#include "i18n/tr.h"
#include "services/tunelevationexception.h"
#include "util/errors.h"

using namespace norvane;
using namespace std::chrono_literals;

namespace {

// The message ids of a translation source, in file order.
QStringList idsIn(const QString &tsFile)
{
    // A source that cannot be opened yields an empty list, so the caller's count assertion fails
    // instead of the test crashing.
    QFile file(tsFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList ids;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        // Only start tags named message count, and their id attribute is taken as it stands, so a
        // message without one adds an empty string.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("message"))
            ids.append(xml.attributes().value(QLatin1String("id")).toString());
    }
    return ids;
}

QString i18nSource(const char *name)
{
    // Builds the path from this source file's directory as __FILE__ gives it, not from the working
    // directory, climbing from tests/unit to src/app/i18n.
    return QFileInfo(QStringLiteral(__FILE__))
        .dir()
        .filePath(QStringLiteral("../../src/app/i18n/") + QLatin1String(name));
}

class LocaleTest : public ::testing::Test
{
protected:
    void SetUp() override { LocaleSettings::instance().setLocale(AppLocale::en); }
    void TearDown() override
    {
        // Replaces any deviceLanguages override a test installed with one that reports no
        // languages, then returns to English for the next test.
        LocaleSettings::instance().deviceLanguages = [] { return QStringList(); };
        LocaleSettings::instance().setLocale(AppLocale::en);
    }
};

TEST_F(LocaleTest, EveryKeyHasATextInBothLanguages)
{
    const QStringList english = idsIn(i18nSource("norvane_en.ts"));
    const QStringList chinese = idsIn(i18nSource("norvane_zh_CN.ts"));
    // The exact count means that adding or removing a key also needs this number changed.
    ASSERT_EQ(english.size(), 260);
    EXPECT_EQ(QSet<QString>(english.cbegin(), english.cend()).size(), english.size()) << "duplicate key";
    // Comparing the whole lists requires the Chinese source to have the same ids in the same
    // order, not just the same set.
    EXPECT_EQ(chinese, english);

    for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
        LocaleSettings::instance().setLocale(locale);
        for (const QString &id : english) {
            // When tr finds no text it gives back the id itself, which the next check treats as a
            // key missing from the compiled texts even though the source lists it.
            const QString text = tr(id.toUtf8().constData());
            EXPECT_FALSE(text.trimmed().isEmpty()) << qPrintable(id);
            EXPECT_NE(text, id) << qPrintable(id) << " is missing from the compiled " << qPrintable(languageTag(locale))
                                << " texts";
        }
    }
}

TEST_F(LocaleTest, ParameterisedTextsRenderTheirParameters)
{
    const struct
    {
        const char *key;
        // Named values, each replacing the {name} placeholder of the same name in the text.
        std::initializer_list<std::pair<const char *, QString>> params;
        const char *english;
        const char *chinese;
    } cases[] = {
        {"core.connectionFailed",
         {{"error", QStringLiteral("refused")}},
         "Core connection failed: refused",
         "内核连接失败: refused"},
        {"core.initFailed", {{"error", QStringLiteral("x")}}, "Core initialization failed: x", "内核初始化失败: x"},
        {"profiles.confirmDeleteMessage",
         {{"name", QStringLiteral("Work")}},
         "Delete \"Work\"?",
         "确定要删除「Work」吗？"},
        {"profiles.configExists", {{"name", QStringLiteral("A")}}, "Profile \"A\" already exists", "配置「A」已存在"},
        {"profiles.configValidationFailed",
         {{"validation", QStringLiteral("bad outbound")}},
         "Config validation failed: bad outbound",
         "配置校验失败: bad outbound"},
        {"deepLink.confirmImport",
         {{"name", QStringLiteral("Home")}},
         "Import profile \"Home\"?",
         "是否导入订阅「Home」？"},
        {"about.versionInfo",
         {{"current", QStringLiteral("1.0")}, {"latest", QStringLiteral("1.2")}},
         "Current: 1.0\nLatest: 1.2",
         "当前版本: 1.0\n最新版本: 1.2"},
        {"startup.currentAndLatest",
         {{"current", QStringLiteral("1.0")}, {"latest", QStringLiteral("2.0")}},
         "Current: 1.0\nLatest: 2.0",
         "当前版本: 1.0\n最新版本: 2.0"},
        {"proxies.switchFailed", {{"error", QStringLiteral("e")}}, "Failed to switch proxy: e", "切换代理失败: e"},
        {"deepLink.importFailed", {{"error", QStringLiteral("e")}}, "Profile import failed: e", "订阅导入失败: e"},
        {"core.configSetAside",
         {{"file", QStringLiteral("/h/config.json")},
          {"error", QStringLiteral("e")},
          {"backup", QStringLiteral("/h/b")}},
         "The core settings in /h/config.json could not be read (e). The file was kept as /h/b, and the default "
         "settings are in use.",
         "无法读取核心设置文件 /h/config.json（e）。原文件已另存为 /h/b，现使用默认设置。"},
        {"startup.homeNotWritable",
         {{"dir", QStringLiteral("/h")}, {"error", QStringLiteral("Read-only file system")}},
         "Norvane cannot write to its data directory /h (Read-only file system). Make it writable, or free some "
         "space, and start Norvane again.",
         "Norvane 无法写入数据目录 /h（Read-only file system）。请确保该目录可写或释放磁盘空间，然后重新启动 "
         "Norvane。"},
        {"core.configUnreadable",
         {{"file", QStringLiteral("/h/config.json")}, {"error", QStringLiteral("e")}},
         "The core settings in /h/config.json could not be read (e); the default settings are in use.",
         "无法读取核心设置文件 /h/config.json（e），现使用默认设置。"},
    };
    // The locale is set before each call because tr reads the current locale from the shared
    // settings.
    for (const auto &c : cases) {
        LocaleSettings::instance().setLocale(AppLocale::en);
        EXPECT_EQ(tr(c.key, c.params), QString::fromUtf8(c.english)) << c.key;
        LocaleSettings::instance().setLocale(AppLocale::zh);
        EXPECT_EQ(tr(c.key, c.params), QString::fromUtf8(c.chinese)) << c.key;
    }

    // No text of either language keeps a placeholder that nobody fills: every placeholder is one of
    // the parameter names.
    static const QRegularExpression placeholder(QStringLiteral("\\{(\\w+)\\}"));
    // Every parameter name that a case above or the app passes; a placeholder outside this set
    // would stay visible in the rendered text.
    const QSet<QString> known{QStringLiteral("error"),    QStringLiteral("name"),   QStringLiteral("validation"),
                              QStringLiteral("current"),  QStringLiteral("latest"), QStringLiteral("reason"),
                              QStringLiteral("warnings"), QStringLiteral("count"),  QStringLiteral("profiles"),
                              QStringLiteral("file"),     QStringLiteral("backup"), QStringLiteral("dir"),
                              QStringLiteral("address"),  QStringLiteral("path"),   QStringLiteral("method"),
                              QStringLiteral("mode"),     QStringLiteral("column")};
    for (const AppLocale locale : {AppLocale::en, AppLocale::zh}) {
        LocaleSettings::instance().setLocale(locale);
        // Ids come from the English source only, since the first test already requires the Chinese
        // source to list the same ones.
        for (const QString &id : idsIn(i18nSource("norvane_en.ts"))) {
            // globalMatch walks every {word} in the rendered text, so a text with several
            // placeholders has each one checked.
            for (auto it = placeholder.globalMatch(tr(id.toUtf8().constData())); it.hasNext();)
                EXPECT_TRUE(known.contains(it.next().captured(1))) << qPrintable(id);
        }
    }
}

TEST_F(LocaleTest, DeviceLanguagesDecideByLanguageAlone)
{
    const struct
    {
        QStringList preferred;
        AppLocale expected;
    } cases[] = {
        {{QStringLiteral("fr-FR"), QStringLiteral("en-US")}, AppLocale::en},
        {{QStringLiteral("fr")}, AppLocale::zh},
        {{}, AppLocale::zh},
        {{QStringLiteral("zh-Hant-TW")}, AppLocale::zh},
        {{QStringLiteral("en-GB"), QStringLiteral("zh-CN")}, AppLocale::en},
        {{QStringLiteral("de"), QStringLiteral("zh_CN"), QStringLiteral("en")}, AppLocale::zh},
        {{QStringLiteral("en_US.UTF-8")}, AppLocale::en},
        {{QStringLiteral("C"), QStringLiteral("ja-JP")}, AppLocale::zh},
        {{QStringLiteral("")}, AppLocale::zh},
    };
    // Only the language subtag matters, whether the region follows '-' or '_': the first en or zh
    // in the list decides, and with neither (fr, an empty list, C with ja-JP, an empty tag) the
    // result is zh.
    for (const auto &c : cases)
        EXPECT_EQ(LocaleSettings::resolveDeviceLocale(c.preferred), c.expected) << qPrintable(c.preferred.join(u','));
}

TEST_F(LocaleTest, RawTagsSelectByLanguageAndFallBackToChinese)
{
    LocaleSettings &settings = LocaleSettings::instance();
    const struct
    {
        const char *tag;
        AppLocale expected;
    } cases[] = {{"en", AppLocale::en},    {"en-GB", AppLocale::en}, {"zh", AppLocale::zh},
                 {"zh_TW", AppLocale::zh}, {"fr", AppLocale::zh},    {"", AppLocale::zh}};
    // Region suffixes are ignored, and unknown or empty tags fall back to Chinese.
    for (const auto &c : cases) {
        // Starting from the opposite locale makes the check prove that setLocaleRaw changed the
        // locale rather than left it as it was.
        settings.setLocale(c.expected == AppLocale::en ? AppLocale::zh : AppLocale::en); // start from the other one
        settings.setLocaleRaw(QString::fromLatin1(c.tag));
        EXPECT_EQ(settings.currentLocale(), c.expected) << c.tag;
    }
}

TEST_F(LocaleTest, FollowsTheDeviceUntilALanguageIsChosen)
{
    LocaleSettings &settings = LocaleSettings::instance();
    QStringList device{QStringLiteral("fr"), QStringLiteral("en")};
    // The lambda captures device by reference, so reassigning device below changes what the
    // settings read on the next locale-change event.
    settings.deviceLanguages = [&device] { return device; };
    QSignalSpy changes(&settings, &LocaleSettings::localeChanged);

    settings.useDeviceLocale();
    EXPECT_TRUE(settings.followsDevice());
    EXPECT_EQ(settings.currentLocale(), AppLocale::en);
    // localeChanged fires only on an actual change; SetUp already chose English, and fr then en
    // resolves to English, so nothing fires.
    EXPECT_EQ(changes.count(), 0); // already English

    // The desktop's languages change while the app runs.
    device = {QStringLiteral("zh-CN")};
    QEvent localeChange(QEvent::LocaleChange);
    // Sending a LocaleChange event to the application makes the settings read deviceLanguages
    // again, now giving zh-CN.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &localeChange);
    EXPECT_EQ(settings.currentLocale(), AppLocale::zh);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(tr("nav.home"), QStringLiteral("首页"));

    // A chosen language stops the following.
    settings.setLocaleRaw(QStringLiteral("en"));
    EXPECT_FALSE(settings.followsDevice());
    device = {QStringLiteral("zh")};
    QCoreApplication::sendEvent(QCoreApplication::instance(), &localeChange);
    EXPECT_EQ(settings.currentLocale(), AppLocale::en);
    EXPECT_EQ(tr("nav.home"), QStringLiteral("Home"));
}

TEST_F(LocaleTest, QtsOwnDialogTextsFollowTheLanguage)
{
    LocaleSettings::instance().setLocale(AppLocale::zh);
    // QPlatformTheme is a Qt translation context, so switching locale must also switch Qt's own
    // translations, not only the app's texts.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    LocaleSettings::instance().setLocale(AppLocale::en);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}

TEST(RelativeTime, ThresholdsInBothLanguages)
{
    const qint64 now = 1'700'000'000'000;
    // Ages are milliseconds subtracted from now. Under 45 s reads as a moment, and a future start
    // counts as now. Minutes and hours are rounded (90 s gives 2 minutes, 90 min gives 2 hours),
    // while days, months and years count whole units (47 h is a day, 59 d about a month, 364 d
    // gives 12 months).
    constexpr qint64 s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
    const struct
    {
        qint64 age;
        const char *english;
        const char *chinese;
    } cases[] = {
        {-5 * m, "a moment ago", "刚刚前"}, // the future counts as now
        {0, "a moment ago", "刚刚前"},
        {30 * s, "a moment ago", "刚刚前"},
        {44 * s + 999, "a moment ago", "刚刚前"},
        {45 * s, "a minute ago", "1 分钟前"},
        {89 * s, "a minute ago", "1 分钟前"},
        {90 * s, "2 minutes ago", "2 分钟前"}, // 1.5 rounds away from zero
        {5 * m, "5 minutes ago", "5 分钟前"},
        {44 * m + 29 * s, "44 minutes ago", "44 分钟前"},
        {45 * m, "about an hour ago", "1 小时前"},
        {89 * m, "about an hour ago", "1 小时前"},
        {90 * m, "2 hours ago", "2 小时前"},
        {3 * h, "3 hours ago", "3 小时前"},
        {24 * h, "a day ago", "1 天前"},
        {47 * h, "a day ago", "1 天前"},
        {48 * h, "2 days ago", "2 天前"},
        {29 * d, "29 days ago", "29 天前"},
        {30 * d, "about a month ago", "1 个月前"},
        {59 * d, "about a month ago", "1 个月前"},
        {60 * d, "2 months ago", "2 个月前"},
        {364 * d, "12 months ago", "12 个月前"},
        {365 * d, "about a year ago", "1 年前"},
        {400 * d, "about a year ago", "1 年前"},
        {730 * d, "2 years ago", "2 年前"},
        {3650 * d, "10 years ago", "10 年前"},
    };
    // Both languages are rendered from the same age with the locale passed explicitly, so these
    // checks do not depend on the shared setting.
    for (const auto &c : cases) {
        EXPECT_EQ(relativeTime(now - c.age, now, AppLocale::en), QString::fromUtf8(c.english)) << c.age;
        EXPECT_EQ(relativeTime(now - c.age, now, AppLocale::zh), QString::fromUtf8(c.chinese)) << c.age;
    }
}

} // namespace

// What a person reads of a failure: the message without the name of the class that carried it, and
// the core link's usual failures in the chosen language.
TEST_F(LocaleTest, FailuresReadWithoutClassNamesAndInTheUsersLanguage)
{
    struct Case
    {
        std::exception_ptr failure;
        const char *en;
        const char *zh;
        // What errorText gives for the log, which keeps the original message while en and zh are
        // what the user is shown.
        const char *logged;
    };
    // Only a timed-out core request and the two lost-connection StateErrors are reworded and
    // translated; other failures, including a TimeoutError from a download, show their own message
    // without the class name.
    const Case cases[] = {
        {std::make_exception_ptr(JsonRpcException(RpcError{-32000, QStringLiteral("port 7890 is in use")})),
         "port 7890 is in use", "port 7890 is in use", "port 7890 is in use"},
        {std::make_exception_ptr(TunElevationException(QStringLiteral("Elevation failed"))), "Elevation failed",
         "Elevation failed", "Elevation failed"},
        {std::make_exception_ptr(TimeoutError(QStringLiteral("Request core.testDelay timed out"), 30s)),
         "The core did not answer in time", "内核未及时响应", "Request core.testDelay timed out"},
        {std::make_exception_ptr(TimeoutError(QStringLiteral("Download not complete within 4 s"), 4s)),
         "Download not complete within 4 s", "Download not complete within 4 s", "Download not complete within 4 s"},
        {std::make_exception_ptr(StateError(QStringLiteral("Not connected"))), "Not connected to the core",
         "未连接到内核", "Not connected"},
        {std::make_exception_ptr(StateError(QStringLiteral("Connection closed"))), "Not connected to the core",
         "未连接到内核", "Connection closed"},
        {std::make_exception_ptr(StateError(QStringLiteral("Profile removed"))), "Profile removed", "Profile removed",
         "Profile removed"},
        {std::make_exception_ptr(std::runtime_error("plain")), "plain", "plain", "plain"},
    };
    for (const Case &c : cases) {
        LocaleSettings::instance().setLocale(AppLocale::en);
        EXPECT_EQ(userErrorText(c.failure), QString::fromUtf8(c.en));
        LocaleSettings::instance().setLocale(AppLocale::zh);
        EXPECT_EQ(userErrorText(c.failure), QString::fromUtf8(c.zh));
        // errorText ignores the locale, so the log reads the same whichever language was set just
        // before.
        EXPECT_EQ(errorText(c.failure), QString::fromUtf8(c.logged));
    }
    // The log keeps the class name where it helps: what() is unchanged.
    EXPECT_STREQ(JsonRpcException(RpcError{1, QStringLiteral("x")}).what(), "JsonRpcException: x");
}
