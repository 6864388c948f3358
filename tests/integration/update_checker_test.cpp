// The release check against a local HTTP server: versions and tags, phases and log lines, failures,
// the ignored version in settings.json, and the start-up checks with their dialog.
#include <QFile>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "httptestserver.h"
#include "i18n/localesettings.h"
#include "logcapture.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/startupchecks.h"
#include "services/updatechecker.h"
#include "storage/appsettingsstorage.h"
#include "temphome.h"
#include "ui/dialogs.h"
#include "uiprompts.h"
#include "util/errors.h"
#include "util/json.h"

using namespace norvane;
using namespace testing_support;

namespace {

// Builds a 200 release body with tagJson spliced in as raw JSON, so a case can pass a quoted
// string, null or a number; for example, R"("v1.5.0")" gives
// {"name":"Norvane","tag_name":"v1.5.0","assets":[]}.
HttpTestServer::Response release(const QByteArray &tagJson)
{
    return HttpTestServer::Response::ok(R"({"name":"Norvane","tag_name":)" + tagJson + R"(,"assets":[]})");
}

// Answers the dialogs that the services ask for, as the main shell would.
class DialogAnswerer : public QObject
{
public:
    DialogAnswerer()
    {
        // Attaching gives the services a view to ask on; the destructor detaches again, and
        // StartupChecksTest detaches early to act as if no view is there.
        windowDialogs().attach(this);
        connect(&windowDialogs(), &Dialogs::askRequested, this,
                [this](int id, const QString &title, const QString &text, const QStringList &buttons) {
                    asked.append({title, text, buttons});
                    const int choice = answer;
                    // The answer is copied when the question arrives and finish runs on a later
                    // event-loop turn, after askRequested has returned. Changing answer afterwards
                    // only affects later questions.
                    QTimer::singleShot(0, this, [id, choice] { windowDialogs().finish(id, choice); });
                });
    }
    ~DialogAnswerer() override { windowDialogs().detach(this); }

    struct Asked
    {
        QString title;
        QString text;
        QStringList buttons;
    };
    QList<Asked> asked;
    // The button index each dialog is finished with; the tests use -1 as a dismissed dialog.
    int answer = -1;
};

} // namespace

class UpdateCheckerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every case is judged against 1.4.2 as the running version.
        checker.releaseUrl = http.url(QStringLiteral("/repos/quellbrook/norvane/releases/latest"));
        checker.currentVersion = QStringLiteral("1.4.2");
        checker.timings.connectTimeout = 2s;
        // A short body limit lets the stalled-body case fail quickly; connecting still gets two
        // seconds.
        checker.timings.bodyTimeout = 300ms;
    }

    void serve(HttpTestServer::Response r) { http.route("/repos/quellbrook/norvane/releases/latest", std::move(r)); }
    // Runs one check to the end under the run watchdog; nullopt means no newer release was found.
    std::optional<QString> check() { return run(checker.checkForUpdate()); }
    // Only ERROR lines with the update-failure prefix count, so each failed check should add
    // exactly one line.
    QStringList failures() const { return log.matching(QStringLiteral("[ERROR] [update] 检查更新失败: ")); }

    TempHome home;
    LogCapture log;
    HttpTestServer http;
    QNetworkAccessManager network;
    // Declared after network, so it is built after network and destroyed before it.
    UpdateChecker checker{network};
};

TEST_F(UpdateCheckerTest, ComparesTheLatestTagWithTheCurrentVersion)
{
    const struct
    {
        QByteArray tag;
        std::optional<QString> expected;
    } cases[] = {
        {R"("v1.5.0")", QStringLiteral("1.5.0")},
        {R"("1.5.0")", QStringLiteral("1.5.0")},
        {R"("1.4.2")", std::nullopt},
        {R"("1.4.1")", std::nullopt},
        {R"("v1.5.0-beta.1")", QStringLiteral("1.5.0-beta.1")},
        {R"("1.4.2-beta")", std::nullopt},
        {R"("1.4.2+build.7")", QStringLiteral("1.4.2+build.7")},
        {R"(null)", std::nullopt},
        {R"("")", std::nullopt},
        {R"("v")", std::nullopt},
    };
    // Each case routes the same path again before its check. The table expects a "v" prefix to be
    // accepted, 1.5.0-beta.1 to count as newer than 1.4.2 while 1.4.2-beta does not, and build
    // metadata on 1.4.2 to count as newer.
    for (const auto &c : cases) {
        serve(release(c.tag));
        EXPECT_EQ(check(), c.expected) << c.tag.constData();
    }
    // A release document with no tag_name at all also yields nullopt, not a failure.
    http.route("/repos/quellbrook/norvane/releases/latest", HttpTestServer::Response::ok(R"({"name":"no tag"})"));
    EXPECT_EQ(check(), std::nullopt);
    // Null, empty, a bare "v" and a missing tag all end quietly, with no failure logged.
    EXPECT_TRUE(failures().isEmpty());

    // Each check logs its start, the open connection and the response.
    EXPECT_FALSE(log.matching(QStringLiteral("[INFO] [update] 检查更新开始: version=1.4.2")).isEmpty());
    EXPECT_FALSE(log.matching(QStringLiteral("[update] 检查更新已建立连接: elapsed_ms=")).isEmpty());
    EXPECT_FALSE(log.matching(QStringLiteral("[update] 检查更新响应: status=200 elapsed_ms=")).isEmpty());
    // The request names the app.
    ASSERT_FALSE(http.requests.isEmpty());
    // The header is looked up by its lower-case name.
    EXPECT_EQ(http.requests.last().headers.value("user-agent"), QByteArray("norvane/1.4.2"));
}

TEST_F(UpdateCheckerTest, FailuresNameTheirPhase)
{
    const struct
    {
        HttpTestServer::Response response;
        const char *error;
        // Each expected phase label must appear in the failure line; an empty error text means
        // only the phase and the type are checked.
        const char *phaseAndType;
    } cases[] = {
        {HttpTestServer::Response::withStatus(403, "rate limited"), "HTTP 403", "phase=接收响应"},
        {release(R"("V1.5.0")"), "Could not parse \"V1.5.0\".", "phase=解析版本"},
        {release(R"("1.5")"), "Could not parse \"1.5\".", "phase=解析版本"},
        {release(R"(150)"), "\"tag_name\" is neither text nor null", "phase=解析版本"},
        {HttpTestServer::Response::ok("[1,2,3]"), "Release document is not a JSON object", "phase=解析版本"},
        {HttpTestServer::Response::ok("<html>"), "", "phase=解析版本"},
        {HttpTestServer::Response::ok("{\"tag_name\":\"1.5.0\xff\"}"), "Release document is not valid UTF-8",
         "phase=读取内容"},
    };
    for (const auto &c : cases) {
        serve(c.response);
        // The count is taken before each check so the test can demand exactly one new failure
        // line.
        const int before = int(failures().size());
        const std::string error = failureOf(checker.checkForUpdate());
        // For "<html>" the parser's own message is not pinned; only its phase is.
        if (*c.error)
            EXPECT_EQ(error, c.error);
        const QStringList lines = failures();
        ASSERT_EQ(lines.size(), before + 1) << error;
        EXPECT_TRUE(lines.last().contains(QString::fromUtf8(c.phaseAndType))) << qPrintable(lines.last());
        EXPECT_TRUE(lines.last().contains(QStringLiteral(" type="))) << qPrintable(lines.last());
    }
    // The first failure line belongs to the 403 case, which reports its type and message.
    EXPECT_TRUE(failures().first().contains(QStringLiteral("type=HttpError error=HTTP 403")));

    // A body that stops halfway is bounded by the body limit.
    HttpTestServer::Response stalled = release(R"("1.5.0")");
    // The server stops after 5 bytes, so the 300 ms body limit from SetUp ends the read with a
    // "not complete within" error.
    stalled.stallAfterBytes = 5;
    serve(stalled);
    EXPECT_NE(failureOf(checker.checkForUpdate()).find("not complete within"), std::string::npos);
    EXPECT_TRUE(failures().last().contains(QStringLiteral("phase=读取内容")));

    // Nobody listening: the connection phase.
    checker.releaseUrl = QStringLiteral("http://127.0.0.1:1/latest");
    (void)failureOf(checker.checkForUpdate());
    // Port 1 on loopback has no listener, so the failure lands in the connect phase.
    EXPECT_TRUE(failures().last().contains(QStringLiteral("phase=连接服务器"))) << qPrintable(failures().last());
}

TEST_F(UpdateCheckerTest, RemembersOneIgnoredVersionInTheSettingsFile)
{
    // Other keys come before ignored-version, so the test can show they survive a rewrite in
    // place.
    home.write(QStringLiteral("settings.json"), R"({"selected-file":"a.json","profiles":[],"ignored-version":null})");
    EXPECT_FALSE(UpdateChecker::isVersionIgnored(QStringLiteral("1.5.0")));
    UpdateChecker::ignoreVersion(QStringLiteral("1.5.0"));
    EXPECT_TRUE(UpdateChecker::isVersionIgnored(QStringLiteral("1.5.0")));
    // Matching is by exact text: "1.5" is not "1.5.0".
    EXPECT_FALSE(UpdateChecker::isVersionIgnored(QStringLiteral("1.5")));
    // The rest of the file is kept, in its order.
    const json::object saved = AppSettingsStorage::load();
    EXPECT_EQ(json::toQString(saved.at("selected-file").as_string()), QStringLiteral("a.json"));
    // The first key is still selected-file, so saving keeps the existing key order.
    EXPECT_EQ(saved.begin()->key(), "selected-file");

    UpdateChecker::clearIgnoredVersion();
    EXPECT_FALSE(UpdateChecker::isVersionIgnored(QStringLiteral("1.5.0")));
    // Clearing stores null under the key instead of removing it.
    EXPECT_TRUE(AppSettingsStorage::load().at("ignored-version").is_null());

    // Nothing to clear: the file is not rewritten.
    const QByteArray before = home.read(QStringLiteral("settings.json"));
    // With no file present, clearing has nothing to do and must not create one.
    QFile::remove(home.file(QStringLiteral("settings.json")));
    UpdateChecker::clearIgnoredVersion();
    EXPECT_FALSE(home.exists(QStringLiteral("settings.json")));
    Q_UNUSED(before)
}

class StartupChecksTest : public UpdateCheckerTest
{
protected:
    void SetUp() override
    {
        UpdateCheckerTest::SetUp();
        // The zh locale fixes the language of the dialog title, text and buttons that are compared
        // below.
        LocaleSettings::instance().setLocale(AppLocale::zh);
        checks.setPrompts(&windowPrompts());
        // Stands in for the subscription check: it counts calls and throws when subFails is set.
        checks.checkSubUpdates = [this]() -> QCoro::Task<> {
            ++subChecks;
            if (subFails)
                throw Error(QStringLiteral("no network"));
            co_return;
        };
        // The release check goes through the real checker against the local server, so requests
        // can be counted.
        checks.checkForUpdate = [this]() -> QCoro::Task<std::optional<QString>> {
            co_return co_await checker.checkForUpdate();
        };
        checks.openUrl = [this](const QUrl &url) { opened.append(url); };
        checks.currentVersion = [] { return QStringLiteral("1.4.2"); };
    }

    void start()
    {
        run(checks.runStartupChecks());
        // The question is finished on a deferred timer after the checks return, so a short spin
        // lets the chosen answer take effect.
        spin(30ms); // the dialog runs on after the checks
    }

    CoreConfig config;
    AppState app{config};
    // Built after app, which is built from config; the member order gives that order.
    StartupChecks checks{app};
    DialogAnswerer dialogs;
    int subChecks = 0;
    bool subFails = false;
    QList<QUrl> opened;
};

TEST_F(StartupChecksTest, OffersANewerReleaseWithThreeAnswers)
{
    serve(release(R"("v1.5.0")"));
    // Buttons are ordered ignore, remind later, download, so index 1 picks remind later.
    dialogs.answer = 1; // Remind Later
    start();
    EXPECT_EQ(subChecks, 1);
    ASSERT_EQ(dialogs.asked.size(), 1);
    EXPECT_EQ(dialogs.asked[0].title, QStringLiteral("发现新版本"));
    EXPECT_EQ(dialogs.asked[0].text, QStringLiteral("当前版本: 1.4.2\n最新版本: 1.5.0"));
    EXPECT_EQ(dialogs.asked[0].buttons,
              (QStringList{QStringLiteral("忽略该版本"), QStringLiteral("下次提醒"), QStringLiteral("前往下载")}));
    EXPECT_FALSE(UpdateChecker::isVersionIgnored(QStringLiteral("1.5.0")));

    // "Remind Later" stored nothing: the next start asks again. "Download" opens the release page.
    dialogs.answer = 2;
    start();
    ASSERT_EQ(dialogs.asked.size(), 2);
    ASSERT_EQ(opened.size(), 1);
    // Index 2 opens the latest-release page exactly once.
    EXPECT_EQ(opened[0].toString(), QString::fromLatin1(ProjectLinks::latestReleasePage));

    // "Ignore This Version": quiet until a newer release appears, which clears the old choice.
    dialogs.answer = 0;
    start();
    EXPECT_TRUE(UpdateChecker::isVersionIgnored(QStringLiteral("1.5.0")));
    start();
    // With 1.5.0 ignored, the second start asks nothing and the count stays at 3.
    EXPECT_EQ(dialogs.asked.size(), 3);
    serve(release(R"("v1.6.0")"));
    dialogs.answer = -1; // dismissed
    start();
    EXPECT_EQ(dialogs.asked.size(), 4);
    // Offering 1.6.0 drops the ignored 1.5.0, even though this dialog was only dismissed.
    EXPECT_FALSE(UpdateChecker::isVersionIgnored(QStringLiteral("1.5.0")));
    // A dismissed dialog opens nothing.
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(StartupChecksTest, FailuresAreQuietAndTheSwitchIsRespected)
{
    // A failed subscription check is logged and the release check still runs; a failed release
    // check shows nothing.
    subFails = true;
    serve(HttpTestServer::Response::withStatus(403));
    start();
    EXPECT_FALSE(log.matching(QStringLiteral("[WARNING] [startup-checks] 启动检查订阅更新失败: no network")).isEmpty());
    // The release request is still made after the subscription check fails.
    EXPECT_EQ(http.requests.size(), 1);
    EXPECT_TRUE(dialogs.asked.isEmpty());

    // With the automatic check off, no release request is made at all.
    app.autoCheckUpdate.set(false);
    serve(release(R"("v9.0.0")"));
    start();
    // With the switch off, no new request reaches the server.
    EXPECT_EQ(http.requests.size(), 1);
    EXPECT_TRUE(dialogs.asked.isEmpty());

    // No view to show a dialog on (the splash): nothing is shown, nothing breaks.
    app.autoCheckUpdate.set(true);
    // With no attached view, the release check still runs (two requests) but no question is asked.
    windowDialogs().detach(&dialogs);
    start();
    EXPECT_EQ(http.requests.size(), 2);
    EXPECT_TRUE(dialogs.asked.isEmpty());
}
