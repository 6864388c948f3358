// Import links: parsing, the confirmation, one link at a time, import and the messages, and a table
// of hostile links that must never fetch anything but http(s) nor use the name as a path.
#include <QDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "i18n/localesettings.h"
#include "logcapture.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/deeplinks.h"
#include "services/importlinkreceiver.h"
#include "temphome.h"
#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "uiprompts.h"
#include "util/async.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

namespace {

QString link(const QString &url, const std::optional<QString> &name = std::nullopt,
             const QString &head = QStringLiteral("clash://install-config"))
{
    QString s = head + QStringLiteral("?url=") + QString::fromLatin1(QUrl::toPercentEncoding(url));
    if (name)
        s += QStringLiteral("&name=") + QString::fromLatin1(QUrl::toPercentEncoding(*name));
    return s;
}

} // namespace

class DeepLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LocaleSettings::instance().setLocale(AppLocale::en);
        links.setPrompts(&windowPrompts());
        links.waitForFrame = []() -> QCoro::Task<> { co_await sleepFor(std::chrono::milliseconds(0)); };
        links.navigate = [this](const QString &location) { navigated << location; };
        links.importSubscription = [this](QString url,
                                          std::optional<QString> name) -> QCoro::Task<QList<ConversionWarning>> {
            imports << url + QStringLiteral(" | ") + name.value_or(QStringLiteral("<none>"));
            co_await sleepFor(std::chrono::milliseconds(5));
            if (!importError.isEmpty())
                throw StateError(importError);
            co_return QList<ConversionWarning>(leftOut); // a copy: the next link gives the same
        };
        windowDialogs().attach(&presenter);
        windowMessages().attach(&presenter);
        QObject::connect(&windowDialogs(), &Dialogs::askRequested, &presenter,
                         [this](int id, const QString &title, const QString &text, const QStringList &buttons) {
                             asked << title + QStringLiteral(" / ") + text + QStringLiteral(" / ")
                                     + buttons.join(QLatin1Char(','));
                             if (holdDialog) {
                                 heldId = id;
                                 return;
                             }
                             const int choice = answer;
                             QTimer::singleShot(0, &presenter, [id, choice] { windowDialogs().finish(id, choice); });
                         });
        QObject::connect(&windowMessages(), &MessageBar::showRequested, &presenter,
                         [this](const QString &text, int, bool) { messages << text; });
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitUntil([this] { return !links.linkInProgress(); }));
        windowDialogs().detach(&presenter);
        windowMessages().detach(&presenter);
    }

    void open(const QString &uri) { run(links.processDeepLink(uri)); }

    TempHome home;
    LogCapture log;
    CoreConfig config;
    AppState app{config};
    ImportLinkReceiver receiver;
    DeepLinks links{receiver};
    QObject presenter;
    QStringList asked;
    QStringList imports;
    QStringList navigated;
    QStringList messages;
    QString importError;
    QList<ConversionWarning> leftOut;
    int answer = 1;
    bool holdDialog = false;
    int heldId = -1;
};

TEST(DeepLinkParse, DecodesQueryComponentsOnce)
{
    const auto p = DeepLinks::parse(
        QStringLiteral("CLASH://Install-Config?url=https%3A%2F%2Fexample.com%2Fs%3Ftoken%3Da%2Bb&name=My+Airport%21"));
    EXPECT_EQ(p.scheme, QStringLiteral("clash"));
    EXPECT_EQ(p.host, QStringLiteral("install-config"));
    EXPECT_EQ(p.url, QStringLiteral("https://example.com/s?token=a+b"));
    EXPECT_EQ(p.name, QStringLiteral("My Airport!"));
    EXPECT_EQ(DeepLinks::parse(QStringLiteral("clash://install-sub?name=")).name, QString());
    EXPECT_FALSE(DeepLinks::parse(QStringLiteral("clash://install-sub")).url.has_value());
    EXPECT_EQ(DeepLinks::parse(QStringLiteral("clash://install-sub?url=%2541")).url, QStringLiteral("%41"));

    EXPECT_EQ(ImportLinkReceiver::linksIn({QStringLiteral("--autostart"), QStringLiteral("clash://install-sub?url=x"),
                                           QStringLiteral("/home/u/file"), QStringLiteral("C:\\x"),
                                           QStringLiteral("https://a")}),
              (QStringList{QStringLiteral("clash://install-sub?url=x"), QStringLiteral("https://a")}));
}

TEST_F(DeepLinkTest, AnImportThatLeftSomethingOutSaysWhatInEitherLanguage)
{
    leftOut = {
        ConversionWarning{QStringLiteral("rules"), QStringLiteral("SCRIPT"), 3, {}, QStringLiteral("3 rules")},
        ConversionWarning{QStringLiteral("rule-provider"), QStringLiteral("geo"), 1, QStringLiteral("mrs"), {}},
        ConversionWarning{QStringLiteral("from-a-newer-core"), {}, 1, {}, QStringLiteral("the core's own words")}};
    open(link(QStringLiteral("https://sub.example.com/a")));
    EXPECT_EQ(messages.last(),
              QStringLiteral("Imported; 3 rules of kind SCRIPT were left out; rule provider geo was left "
                             "out (its mrs format cannot be read); the core's own words"));
    LocaleSettings::instance().setLocale(AppLocale::zh);
    leftOut.resize(1);
    open(link(QStringLiteral("https://sub.example.com/b")));
    EXPECT_EQ(messages.last(), QStringLiteral("已导入；3 条 SCRIPT 类规则未导入"));
}

TEST_F(DeepLinkTest, ConfirmImportSwitchAndReport)
{
    const QString url = QStringLiteral("https://sub.example.com/api?token=SECRET");
    open(link(url, QStringLiteral("My Airport")));
    // The question names the address too, with its path and query masked.
    EXPECT_EQ(asked,
              QStringList{QStringLiteral("Import Profile / Import profile \"My Airport\"?\nFrom: "
                                         "https://sub.example.com/***?*** / Cancel,Import")});
    EXPECT_EQ(imports, QStringList{url + QStringLiteral(" | My Airport")});
    EXPECT_EQ(navigated, QStringList{QStringLiteral("/profiles")});
    EXPECT_EQ(messages, QStringList{QStringLiteral("Profile imported successfully")});
    EXPECT_FALSE(links.linkInProgress());
    // Logged with the secret masked.
    EXPECT_FALSE(log.matching(QStringLiteral("[deeplink] imported subscription from: https://sub.example.com/***?***"))
                     .isEmpty());
    EXPECT_TRUE(log.matching(QStringLiteral("SECRET")).isEmpty());

    // Without a name; in capitals; "install-sub"; an empty name shows empty quotes and is used.
    LocaleSettings::instance().setLocale(AppLocale::zh);
    open(QStringLiteral("CLASH://INSTALL-SUB?url=") + QString::fromLatin1(QUrl::toPercentEncoding(url)));
    EXPECT_EQ(asked.last(),
              QStringLiteral("导入订阅 / 是否导入订阅？\n来源：https://sub.example.com/***?*** / 取消,导入"));
    EXPECT_EQ(imports.last(), url + QStringLiteral(" | <none>"));
    open(link(url, QString()));
    EXPECT_EQ(asked.last(),
              QStringLiteral("导入订阅 / 是否导入订阅「」？\n来源：https://sub.example.com/***?*** / 取消,导入"));
    EXPECT_EQ(imports.last(), url + QStringLiteral(" | "));

    // A failed import: a message with the reason; nothing passed on.
    importError = QStringLiteral("该订阅已存在");
    open(link(url));
    EXPECT_EQ(messages.last(), QStringLiteral("订阅导入失败: 该订阅已存在"));
    EXPECT_EQ(navigated.size(), 3);
    EXPECT_FALSE(log.matching(QStringLiteral("[deeplink] import failed: 该订阅已存在")).isEmpty());
}

TEST_F(DeepLinkTest, NothingHappensWithoutConfirmationOrAWindow)
{
    const QString url = QStringLiteral("https://sub.example.com/s");
    answer = 0; // Cancel
    open(link(url));
    answer = -1; // clicked outside
    open(link(url));
    EXPECT_EQ(asked.size(), 2);
    EXPECT_TRUE(imports.isEmpty());
    EXPECT_TRUE(messages.isEmpty());

    // Another scheme, another host, no or an empty url: no dialog.
    for (const QString &uri :
         {QStringLiteral("https://example.com/?url=x"), QStringLiteral("clash://other?url=https%3A%2F%2Fa.b"),
          QStringLiteral("clash://install-sub"), QStringLiteral("clash://install-sub?url="),
          QStringLiteral("clash://install-sub?name=x")})
        open(uri);
    EXPECT_EQ(asked.size(), 2);
    EXPECT_FALSE(log.matching(QStringLiteral("[deeplink] host=install-sub, url=null")).isEmpty());

    // While the splash shows there is no window to ask in: the link is dropped.
    windowDialogs().detach(&presenter);
    open(link(url));
    EXPECT_EQ(asked.size(), 2);
    EXPECT_FALSE(log.matching(QStringLiteral("[deeplink] no navigator context for dialog")).isEmpty());
}

TEST_F(DeepLinkTest, OneLinkAtATime)
{
    holdDialog = true;
    const QString first = link(QStringLiteral("https://a.example/1"));
    auto pending = links.processDeepLink(first);
    ASSERT_TRUE(waitUntil([this] { return heldId > 0; }));
    EXPECT_TRUE(links.linkInProgress());
    open(link(QStringLiteral("https://a.example/2")));
    EXPECT_EQ(asked.size(), 1);
    EXPECT_FALSE(
        log.matching(QStringLiteral("[deeplink] another link is being handled, ignoring: clash://install-config?***"))
            .isEmpty());
    windowDialogs().finish(heldId, 1);
    run(std::move(pending));
    EXPECT_EQ(imports.size(), 1);
    EXPECT_FALSE(links.linkInProgress());
}

TEST_F(DeepLinkTest, InitialLinkAndLaterLinks)
{
    receiver.setLaunchArguments({QStringLiteral("--autostart"), link(QStringLiteral("https://a.example/first"))});
    links.initDeepLinks();
    EXPECT_TRUE(waitUntil([this] { return imports.size() == 1 && !links.linkInProgress(); }));
    receiver.deliverArguments({link(QStringLiteral("https://a.example/later"))});
    ASSERT_TRUE(waitUntil([this] { return imports.size() == 2; }));
    EXPECT_TRUE(imports[1].startsWith(QStringLiteral("https://a.example/later")));
    EXPECT_TRUE(waitUntil([this] { return !links.linkInProgress(); }));
    EXPECT_FALSE(log.matching(QStringLiteral("[deeplink] initialLink: clash://install-config?***")).isEmpty());
}

TEST_F(DeepLinkTest, HostileLinks)
{
    const QString longPath = QStringLiteral("https://sub.example.com/") + QString(100 * 1024, QLatin1Char('a'));
    const struct
    {
        QString uri;
        bool asks;        // the confirmation is shown
        QString imported; // the URL handed to the import, or empty
    } cases[] = {
        {link(QStringLiteral("file:///etc/passwd")), false, {}},
        {link(QStringLiteral("FILE:///home/user/.ssh/id_rsa")), false, {}},
        {link(QStringLiteral("data:text/plain;base64,e30=")), false, {}},
        {link(QStringLiteral("javascript:alert(1)")), false, {}},
        {link(QStringLiteral("smb://fileserver/share/config.yaml")), false, {}},
        {link(QStringLiteral("\\\\fileserver\\share\\config.yaml")), false, {}},
        {link(QStringLiteral("//fileserver/share/config.yaml")), false, {}},
        {link(QStringLiteral("ftp://example.com/sub")), false, {}},
        {link(QStringLiteral("qrc:/assets/logo.svg")), false, {}},
        // Decoded once only: a doubly encoded URL is not an http URL.
        {QStringLiteral("clash://install-config?url=https%253A%252F%252Fevil.example%252Fx"), false, {}},
        // Line breaks smuggled into the URL.
        {QStringLiteral("clash://install-config?url=https%3A%2F%2Fa.example%2F%0D%0AX-Injected%3A%201"), false, {}},
        {link(longPath), true, longPath},
        {link(QStringLiteral("HTTPS://Sub.Example.com/s")), true, QStringLiteral("HTTPS://Sub.Example.com/s")},
    };
    for (const auto &c : cases) {
        const qsizetype askedBefore = asked.size();
        const qsizetype importsBefore = imports.size();
        const qsizetype messagesBefore = messages.size();
        open(c.uri);
        EXPECT_EQ(asked.size() > askedBefore, c.asks) << qPrintable(c.uri.left(200));
        if (c.imported.isEmpty()) {
            EXPECT_EQ(imports.size(), importsBefore) << qPrintable(c.uri.left(200));
            // Refused with a message.
            ASSERT_EQ(messages.size(), messagesBefore + 1)
                << qPrintable(c.uri.left(200)) << qPrintable(messages.join(QStringLiteral(" # ")));
            EXPECT_TRUE(
                messages.last().startsWith(QStringLiteral("Profile import failed: Unsupported subscription URL")))
                << qPrintable(messages.last());
        } else {
            ASSERT_EQ(imports.size(), importsBefore + 1);
            EXPECT_TRUE(imports.last().startsWith(c.imported + QStringLiteral(" | ")));
        }
    }
    // Log lines stay single lines of bounded length.
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(QLatin1Char('\r')));
        EXPECT_LT(line.size(), 2000);
    }
    // The smuggled header stays escaped inside its line.
    for (const QString &line : log.matching(QStringLiteral("X-Injected")))
        EXPECT_TRUE(line.contains(QStringLiteral("\\x0d\\x0aX-Injected"))) << qPrintable(line);
}

TEST_F(DeepLinkTest, TheNameIsOnlyADisplayName)
{
    const QString url = QStringLiteral("https://sub.example.com/s");
    const QString name = QStringLiteral("../../../.config/autostart/evil\r\n\x01\x1b[31mred");
    open(link(url, name));
    ASSERT_EQ(imports.size(), 1);
    // Control characters become spaces, in the question and in the stored name; the rest stays as text.
    EXPECT_EQ(imports[0], url + QStringLiteral(" | ../../../.config/autostart/evil    [31mred"));
    EXPECT_TRUE(asked[0].contains(QStringLiteral("\"../../../.config/autostart/evil    [31mred\"")));
    // A very long name is cut in the question only.
    open(link(url + QStringLiteral("2"), QString(5000, QLatin1Char('n'))));
    EXPECT_LT(asked[1].size(), 300);
    EXPECT_TRUE(imports[1].endsWith(QString(5000, QLatin1Char('n'))));
    // Characters that reorder the text would make the question read what the name is not ("photo
    // gpj.exe" behind a right-to-left override reads "photo exe.jpg"): gone from both.
    open(link(url + QStringLiteral("3"), QStringLiteral("photo \u202Egpj.exe\u2066\u200F")));
    ASSERT_EQ(imports.size(), 3);
    EXPECT_EQ(imports[2], url + QStringLiteral("3 | photo gpj.exe"));
    EXPECT_TRUE(asked[2].contains(QStringLiteral("\"photo gpj.exe\""))) << qPrintable(asked[2]);
}
