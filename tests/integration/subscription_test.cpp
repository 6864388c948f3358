// Subscription downloads against the local HTTP server and the fake core: the phases and their log
// lines, headers, redirects, bounds, import, refresh and the automatic refresh; local files imported
// and profiles removed.
#include "servicesfixture.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "httptestserver.h"
#include "i18n/tr.h"
#include "services/defaults.h"
#include "services/subscriptionservice.h"
#include "storage/appsettingsstorage.h"
#include "storage/appstoredconfig.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

namespace {
// Profile body served by the routes; its non-ASCII tag makes the byte-for-byte comparisons with
// saved files cover UTF-8 content.
const QByteArray kConfig = R"({"outbounds":[{"type":"direct","tag":"香港 01"}]})";
using Headers = QList<QPair<QByteArray, QByteArray>>;
} // namespace

// Each test starts with the fake core initialized in the "created" state, a local HTTP server, and
// a subscription service that shares the fixture's controller and app state.
class SubscriptionTest : public ServicesFixture
{
protected:
    void SetUp() override
    {
        ServicesFixture::SetUp();
        // Two seconds for connecting and for the body leave room for the slow and stalling routes;
        // tests that probe the timeout lower bodyTimeout themselves.
        subs.timings.connectTimeout = 2s;
        subs.timings.bodyTimeout = 2s;
        // The core must be listening and the controller initialized before any download, since
        // imports ask the core to convert and check each configuration.
        initCore();
    }

    // Only regular file names in the profiles directory, without paths; the tests compare against
    // single names or counts, since the iteration order is not fixed.
    QStringList profileFiles() const
    {
        QStringList out;
        QDirIterator it(home.file(QStringLiteral("profiles")), QDir::Files);
        while (it.hasNext())
            out << QFileInfo(it.next()).fileName();
        return out;
    }
    QString profilesDir() const { return home.file(QStringLiteral("profiles")); }

    // The error text and the failure line of a download that must fail.
    std::pair<std::string, QStringList> failedDownload(const QString &url)
    {
        // The error text of the failed download comes back, together with the failure lines in the
        // log, which name the phase the download stopped in.
        const std::string error = failureOf(subs.downloadSubscription(std::nullopt, profilesDir(), url), 10s);
        return {error, logged(QStringLiteral("[ERROR] [sub] 订阅拉取失败: phase="))};
    }

    HttpTestServer http;
    QNetworkAccessManager network;
    // Declared after network, so the access manager is built before the service and destroyed
    // after it.
    SubscriptionService subs{*lib, app, network};
};

TEST_F(SubscriptionTest, ImportReadsTheHeadersAndSelectsTheFirstProfile)
{
    // The plain filename parameter is ignored here: the expected name below comes from the encoded
    // filename* parameter.
    http.route("/sub",
               HttpTestServer::Response::ok(
                   kConfig,
                   Headers{{"Content-Disposition",
                            "attachment; filename*=UTF-8''%E6%88%91%E7%9A%84%E6%9C%BA%E5%9C%BA; filename=\"x.yaml\""},
                           {"Profile-Update-Interval", "12"},
                           {"Subscription-Userinfo", "upload=1; download=2; total=3; expire=4"}}));
    // The token in the query lets the log checks below show that the query is masked.
    const QString url = http.url(QStringLiteral("/sub?token=SECRET123"));
    run(subs.importSubscription(url));

    // The first import is selected automatically, and its body is written unchanged under a fresh
    // .json name.
    ASSERT_EQ(app.profiles.peek().size(), 1);
    const Profile p = app.profiles.peek().first();
    EXPECT_EQ(p.name, QStringLiteral("我的机场"));
    EXPECT_EQ(p.interval, 12);
    EXPECT_EQ(p.type, ProfileType::url);
    EXPECT_EQ(p.url, url);
    ASSERT_TRUE(p.userinfo);
    EXPECT_EQ(p.userinfo->upload, 1);
    EXPECT_EQ(p.userinfo->expire, 4);
    EXPECT_LE(qAbs(p.time.secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_TRUE(p.file.endsWith(QStringLiteral(".json")));
    EXPECT_EQ(app.selectedFile.peek(), p.file);
    EXPECT_EQ(home.read(QStringLiteral("profiles/") + p.file), kConfig);
    EXPECT_EQ(profileFiles(), QStringList{p.file});

    ASSERT_EQ(http.requests.size(), 1);
    // Without a subUA setting, the agent is "norvane/" plus the version and " clash-meta".
    EXPECT_EQ(http.requests[0].headers.value("user-agent"),
              (QStringLiteral("norvane/") + Defaults::version() + QStringLiteral(" clash-meta")).toUtf8());
    // One import makes exactly one conversion call and one validation call on the fake core.
    EXPECT_EQ(core.count(QStringLiteral("core.convert")), 1);
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 1);

    EXPECT_EQ(
        logged(QStringLiteral("[INFO] [sub] downloading subscription: ") + http.url(QStringLiteral("/***?***"))).size(),
        1);
    EXPECT_EQ(logged(QStringLiteral("[sub] 订阅已建立连接: ua=norvane/")).size(), 1);
    EXPECT_EQ(logged(QStringLiteral("[sub] 订阅响应: status=200 elapsed_ms=")).size(), 1);
    EXPECT_EQ(logged(QStringLiteral("[sub] subscription saved: %1 bytes in ").arg(kConfig.size())).size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("SECRET123")).isEmpty()) << "the token must not reach the log";

    // A second subscription is appended and leaves the selection alone; the same URL is refused.
    subs.timings.connectTimeout = 2s;
    // The new subUA applies to the next request, as the last request's user-agent header shows.
    app.subUA.set(QStringLiteral("custom-agent/2"));
    run(subs.importSubscription(http.url(QStringLiteral("/sub?token=other")), QStringLiteral("second")));
    ASSERT_EQ(app.profiles.peek().size(), 2);
    EXPECT_EQ(app.profiles.peek()[1].name, QStringLiteral("second"));
    EXPECT_EQ(app.selectedFile.peek(), p.file);
    EXPECT_EQ(http.requests.last().headers.value("user-agent"), QByteArray("custom-agent/2"));

    // A URL that is already listed is refused before any request is sent, so the request count
    // stays the same.
    const int before = http.requests.size();
    EXPECT_EQ(QString::fromStdString(failureOf(subs.importSubscription(url))),
              norvane::tr("profiles.subscriptionExists"));
    EXPECT_EQ(http.requests.size(), before);
}

TEST_F(SubscriptionTest, DefaultsWhenTheServerSaysNothing)
{
    http.route("/plain", HttpTestServer::Response::ok(kConfig));
    http.route("/odd", HttpTestServer::Response::ok(kConfig, Headers{{"profile-update-interval", "soon"}}));
    // Without headers, the name falls back to the file name, the interval falls back to 24, and
    // userinfo stays empty.
    const Profile a = run(subs.downloadSubscription(std::nullopt, profilesDir(), http.url(QStringLiteral("/plain"))));
    EXPECT_EQ(a.name, a.file);
    EXPECT_EQ(a.interval, 24);
    EXPECT_FALSE(a.userinfo);
    // A non-numeric interval header also yields 24, and each download gets its own file name.
    const Profile b = run(subs.downloadSubscription(std::nullopt, profilesDir(), http.url(QStringLiteral("/odd"))));
    EXPECT_EQ(b.interval, 24);
    EXPECT_NE(a.file, b.file);
}

TEST_F(SubscriptionTest, NotFoundAddsNothingAndLeavesNoFile)
{
    // A 404 fails in the response phase with the error text "HTTP 404", and its status is still
    // logged once.
    const std::string error = failureOf(subs.importSubscription(http.url(QStringLiteral("/missing"))));
    EXPECT_EQ(error, "HTTP 404");
    EXPECT_TRUE(app.profiles.peek().isEmpty());
    EXPECT_TRUE(profileFiles().isEmpty());
    const QStringList lines = logged(QStringLiteral("[ERROR] [sub] 订阅拉取失败: phase=接收响应 elapsed_ms="));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" type=HttpError error=HTTP 404"))) << lines[0].toStdString();
    EXPECT_EQ(logged(QStringLiteral("订阅响应: status=404")).size(), 1);
}

TEST_F(SubscriptionTest, FailuresNameTheirPhase)
{
    // 5000 bytes exceed the 4096-byte maxBodyBytes set below.
    QByteArray big(5000, 'x');
    HttpTestServer::Response headStall;
    headStall.stallBeforeHead = true;
    HttpTestServer::Response bodyStall = HttpTestServer::Response::ok(kConfig);
    bodyStall.stallAfterBytes = 5;
    HttpTestServer::Response trickleTooMuch = HttpTestServer::Response::ok(big);
    // Without Content-Length, the limit has to be noticed while reading: 700-byte chunks pass 4096
    // at the sixth chunk (4200 bytes), about 30 ms in, long before the 300 ms body timeout.
    trickleTooMuch.omitContentLength = true;
    trickleTooMuch.chunkSize = 700;
    trickleTooMuch.chunkInterval = 5ms;
    http.route("/head-stall", headStall);
    http.route("/body-stall", bodyStall);
    http.route("/big", HttpTestServer::Response::ok(big));
    http.route("/big-unannounced", trickleTooMuch);
    // A lone 0xE9 byte is not valid UTF-8, so the body is rejected in the reading phase.
    http.route("/latin1", HttpTestServer::Response::ok("{\"name\":\"caf\xe9\"}"));
    http.route("/yaml", HttpTestServer::Response::ok("proxies: []\n"));
    // The 300 ms timeout shows up in the error text as "within 0.3 s".
    subs.timings.bodyTimeout = 300ms;
    subs.maxBodyBytes = 4096;

    struct Case
    {
        const char *path;
        const char *phase;
        const char *errorPart;
    };
    // Each case pairs a route with the phase its failure line must name and a fragment its error
    // text must contain.
    const std::vector<Case> cases = {
        {"/head-stall", "接收响应", "within 0.3 s"},   {"/body-stall", "读取内容", "within 0.3 s"},
        {"/big", "读取内容", "larger than the limit"}, {"/big-unannounced", "读取内容", "larger than the limit"},
        {"/latin1", "读取内容", "not valid UTF-8"},    {"/yaml", "转换配置", "unsupported content"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A capture per case, so each case's failure line is counted alone rather than in the
        // fixture's accumulated log.
        LogCapture caseLog;
        const std::string error = failureOf(
            subs.downloadSubscription(std::nullopt, profilesDir(), http.url(QString::fromLatin1(c.path))), 10s);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        const QStringList lines = caseLog.matching(QStringLiteral("[ERROR] [sub] 订阅拉取失败: phase=")
                                                   + QString::fromUtf8(c.phase) + QStringLiteral(" elapsed_ms="));
        EXPECT_EQ(lines.size(), 1) << caseLog.lines().join(QLatin1Char('\n')).toStdString();
    }
    // No failing case leaves a file in the profiles directory.
    EXPECT_TRUE(profileFiles().isEmpty());
}

TEST_F(SubscriptionTest, ConnectionRefusedFailsInTheFirstPhase)
{
    // A port that was just free: nothing listens there.
    quint16 port = 0;
    {
        // Listening on port 0 gets a free port from the system; the server closes when the block
        // ends, so a connection to that port is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const auto [error, lines] = failedDownload(QStringLiteral("http://127.0.0.1:%1/sub?token=SECRET").arg(port));
    ASSERT_EQ(lines.size(), 1);
    // The refusal is reported in the connecting phase, and the token appears neither in the log
    // nor in the error text.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("phase=连接服务器"))) << lines[0].toStdString();
    EXPECT_TRUE(logged(QStringLiteral("SECRET")).isEmpty());
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
}

TEST_F(SubscriptionTest, SlowBodyWithinTheDeadlineArrives)
{
    // The body trickles in 7-byte chunks every 10 ms; a body of a few tens of bytes finishes well
    // inside the 2 s body timeout from SetUp.
    HttpTestServer::Response slow = HttpTestServer::Response::ok(kConfig);
    slow.chunkSize = 7;
    slow.chunkInterval = 10ms;
    http.route("/slow", slow);
    const Profile p = run(
        subs.downloadSubscription(QStringLiteral("slow"), profilesDir(), http.url(QStringLiteral("/slow"))));
    EXPECT_EQ(home.read(QStringLiteral("profiles/") + p.file), kConfig);
}

TEST_F(SubscriptionTest, OnlyHttpUrlsAndRedirectsAreFollowed)
{
    home.write(QStringLiteral("secret.json"), kConfig);
    const QString local = QStringLiteral("file://") + home.file(QStringLiteral("secret.json"));
    // File, data, qrc and ftp URLs are all refused by their scheme.
    for (const QString &url : {local, QStringLiteral("data:application/json,{}"), QStringLiteral("qrc:/x.json"),
                               QStringLiteral("ftp://127.0.0.1/x")}) {
        SCOPED_TRACE(url.toStdString());
        const std::string error = failureOf(subs.importSubscription(url));
        EXPECT_NE(error.find("only http and https"), std::string::npos) << error;
    }
    // SetUp creates the profiles directory, so this amounts to checking that it holds no file.
    EXPECT_FALSE(QDir(profilesDir()).exists() && !profileFiles().isEmpty());
    EXPECT_TRUE(http.requests.isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("downloading subscription")).isEmpty()) << "refused before any I/O";

    http.route("/to-file", HttpTestServer::Response::redirect(local.toUtf8()));
    // A 301 to an http URL on the same server is followed.
    http.route("/moved", HttpTestServer::Response::redirect(http.url(QStringLiteral("/sub")).toUtf8(), 301));
    http.route("/sub", HttpTestServer::Response::ok(kConfig));
    const std::string error = failureOf(subs.importSubscription(http.url(QStringLiteral("/to-file"))));
    EXPECT_NE(error.find("Redirect refused"), std::string::npos) << error;
    EXPECT_TRUE(app.profiles.peek().isEmpty());

    run(subs.importSubscription(http.url(QStringLiteral("/moved"))));
    ASSERT_EQ(app.profiles.peek().size(), 1);
    // Only one request reaches /sub, the redirect's target.
    EXPECT_EQ(http.count("/sub"), 1);
    EXPECT_EQ(app.profiles.peek()[0].url, http.url(QStringLiteral("/moved"))) << "the URL the user gave is kept";
}

// A server on the internet (here 127.0.0.2 stands for one) may redirect the download elsewhere on
// the internet, but not into this machine or its network, by address or by name, directly or after
// another hop. The refusal comes before anything is sent there.
TEST_F(SubscriptionTest, ARedirectFromTheInternetIntoTheLocalNetworkIsRefused)
{
    const QHostAddress standIn(QStringLiteral("127.0.0.2"));
    subs.addressIsLocal = [standIn](const QHostAddress &a) { return a != standIn && norvane::isLocalAddress(a); };
    HttpTestServer internet(standIn);
    ASSERT_NE(internet.port(), 0);
    http.route("/sub", HttpTestServer::Response::ok(kConfig));
    internet.route("/sub", HttpTestServer::Response::ok(kConfig));
    // The loopback server's port, so the localhost redirect points at a real listener.
    const QByteArray localPort = QByteArray::number(http.port());
    // The /hop entry first leads to another path on the same non-local server and only then to
    // loopback, so the check has to run on every hop.
    const struct
    {
        const char *path;
        QByteArray location;
    } refused[] = {
        {"/to-loopback", http.url(QStringLiteral("/sub")).toUtf8()},
        {"/to-localhost", "http://localhost:" + localPort + "/sub"},
        {"/to-router", "http://192.168.1.1/"},
        {"/to-metadata", "http://169.254.169.254/latest/meta-data/"},
        {"/to-mapped", "http://[::ffff:10.0.0.1]/"},
        {"/to-unique-local", "http://[fd00::1]/sub"},
        {"/hop", internet.url(QStringLiteral("/to-loopback")).toUtf8()},
    };
    // Each path on the second server redirects to its location.
    for (const auto &r : refused)
        internet.route(r.path, HttpTestServer::Response::redirect(r.location));
    for (const auto &r : refused) {
        SCOPED_TRACE(r.path);
        const std::string error = failureOf(subs.importSubscription(internet.url(QString::fromLatin1(r.path))));
        EXPECT_NE(error.find("Redirect refused, a server on the internet may not send the download to a local or "
                             "private address"),
                  std::string::npos)
            << error;
    }
    // No request reached the loopback server's /sub, so every refusal came before anything was
    // sent there.
    EXPECT_EQ(http.count("/sub"), 0);
    EXPECT_TRUE(app.profiles.peek().isEmpty());

    // Elsewhere on the internet is fine.
    internet.route("/moved", HttpTestServer::Response::redirect(internet.url(QStringLiteral("/sub")).toUtf8()));
    // A redirect between two paths of the non-local server is followed.
    run(subs.importSubscription(internet.url(QStringLiteral("/moved"))));
    EXPECT_EQ(app.profiles.peek().size(), 1);
}

TEST_F(SubscriptionTest, RejectedConfigurationIsDeletedAndNotListed)
{
    http.route("/sub", HttpTestServer::Response::ok(kConfig));
    // The fake core rejects validation with this message, which the error wraps in the translated
    // validation text.
    core.checkError = QStringLiteral("unknown outbound type");
    const std::string error = failureOf(subs.importSubscription(http.url(QStringLiteral("/sub"))));
    EXPECT_EQ(
        QString::fromStdString(error),
        norvane::tr("profiles.configValidationFailed", {{"validation", QStringLiteral("unknown outbound type")}}));
    EXPECT_TRUE(app.profiles.peek().isEmpty());
    // The downloaded file is deleted as well as left out of the list.
    EXPECT_TRUE(profileFiles().isEmpty());
}

// An import or refresh that reports success is already in settings.json: a kill within the
// auto-save's second used to lose the new profile (its file stayed, unlisted) or leave the list
// naming a file the refresh had deleted. The auto-save is set to an hour here, so only the save
// before success can have written the file.
TEST_F(SubscriptionTest, WhatIsReportedDoneIsAlreadySaved)
{
    // An hour-long debounce, set before initAppConfig, keeps the timed auto-save from firing
    // during the test.
    app.timings.saveDebounce = std::chrono::hours(1);
    app.initAppConfig();
    // Reads settings.json from disk on each call rather than the in-memory list, so it shows only
    // what was saved.
    auto savedFiles = []() {
        QStringList files;
        for (const Profile &p : AppStoredConfig::fromJson(AppSettingsStorage::load()).profiles)
            files << p.file;
        return files;
    };
    http.route("/a", HttpTestServer::Response::ok(kConfig));
    run(subs.importSubscription(http.url(QStringLiteral("/a")), QStringLiteral("A")));
    const Profile imported = app.profiles.peek().at(0);
    EXPECT_EQ(savedFiles(), QStringList{imported.file});
    // The first import's selection is saved too.
    EXPECT_EQ(AppStoredConfig::fromJson(AppSettingsStorage::load()).selectedFile, imported.file);

    // A refresh writes a new file, saves a list that names it, and deletes the old file.
    const Profile fresh = run(subs.refreshProfile(imported));
    EXPECT_EQ(savedFiles(), QStringList{fresh.file});
    EXPECT_FALSE(home.exists(QStringLiteral("profiles/") + imported.file));

    // When the list cannot be saved, the import fails and leaves nothing behind.
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("settings.json.tmp"))); // the save's temporary file
    http.route("/b", HttpTestServer::Response::ok(kConfig));
    // With the save failing, the import reports that failure, and the in-memory list and the
    // profiles directory stay as they were.
    const std::string error = failureOf(subs.importSubscription(http.url(QStringLiteral("/b")), QStringLiteral("B")));
    EXPECT_NE(error.find("Cannot save the profile list"), std::string::npos) << error;
    EXPECT_EQ(app.profiles.peek().size(), 1);
    EXPECT_EQ(profileFiles(), QStringList{fresh.file});
    // A refresh that cannot be saved keeps the old file the saved list still names.
    const Profile again = run(subs.refreshProfile(fresh));
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/") + fresh.file));
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/") + again.file));
    // Removing the directory lets later saves create the temporary file again.
    QDir(home.file(QStringLiteral("settings.json.tmp"))).removeRecursively();
}

TEST_F(SubscriptionTest, RefreshReplacesInPlaceAndFollowsTheSelection)
{
    http.route("/a",
               HttpTestServer::Response::ok(
                   kConfig, Headers{{"profile-update-interval", "1"}, {"subscription-userinfo", "upload=1"}}));
    http.route("/b", HttpTestServer::Response::ok(kConfig));
    run(subs.importSubscription(http.url(QStringLiteral("/a")), QStringLiteral("A")));
    run(subs.importSubscription(http.url(QStringLiteral("/b")), QStringLiteral("B")));
    QList<Profile> list = app.profiles.peek();
    // A user-set interval of 7 is expected to survive the refresh.
    list[0].interval = 7; // the user's own interval
    app.profiles.set(list);
    const Profile old = list[0];
    ASSERT_EQ(app.selectedFile.peek(), old.file);

    // The route is replaced with one that still sends interval 1 but no longer sends
    // subscription-userinfo.
    http.route("/a", HttpTestServer::Response::ok(kConfig, Headers{{"profile-update-interval", "1"}}));
    const Profile fresh = run(subs.refreshProfile(old));
    EXPECT_NE(fresh.file, old.file);
    EXPECT_EQ(fresh.name, QStringLiteral("A"));
    EXPECT_EQ(fresh.interval, 7) << "the server's interval is ignored on refresh";
    EXPECT_FALSE(fresh.userinfo) << "the server no longer sends traffic information";
    ASSERT_EQ(app.profiles.peek().size(), 2);
    // The refreshed profile keeps its position, and the selection moves to its new file.
    EXPECT_EQ(app.profiles.peek()[0].file, fresh.file);
    EXPECT_EQ(app.profiles.peek()[1].name, QStringLiteral("B"));
    EXPECT_EQ(app.selectedFile.peek(), fresh.file);
    EXPECT_FALSE(home.exists(QStringLiteral("profiles/") + old.file));

    // A refresh whose validation fails changes nothing.
    core.checkError = QStringLiteral("bad");
    const QList<Profile> before = app.profiles.peek();
    // A failed validation leaves the list, the selection and the files as they were: A's current
    // file and B's file.
    EXPECT_FALSE(failureOf(subs.refreshProfile(fresh)).empty());
    EXPECT_EQ(app.profiles.peek()[0].file, fresh.file);
    EXPECT_EQ(app.selectedFile.peek(), fresh.file);
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/") + fresh.file));
    EXPECT_EQ(profileFiles().size(), 2);
}

TEST_F(SubscriptionTest, AutomaticRefreshTakesTheDueOnesInOrder)
{
    http.route("/due", HttpTestServer::Response::ok(kConfig));
    const QDateTime now = QDateTime::currentDateTime();
    // Each profile's time is ageHours plus one minute in the past, so ages sit just past the whole
    // hour: "due" (interval 1, 2 h 1 min) is fetched, "fresh" (interval 24) is not, "never"
    // (interval 0) is skipped even at 100 h, and "broken" (interval 1, 5 h) is due but /gone
    // answers 404.
    auto make = [&](const QString &name, const QString &path, int interval, qint64 ageHours) {
        Profile p;
        p.file = name + QStringLiteral(".json");
        p.name = name;
        p.type = ProfileType::url;
        p.url = http.url(path);
        p.interval = interval;
        p.time = now.addSecs(-ageHours * 3600 - 60);
        writeProfile(p.file, kConfig);
        return p;
    };
    app.profiles.set({make(QStringLiteral("due"), QStringLiteral("/due"), 1, 2),
                      make(QStringLiteral("fresh"), QStringLiteral("/due"), 24, 2),
                      make(QStringLiteral("never"), QStringLiteral("/due"), 0, 100),
                      make(QStringLiteral("broken"), QStringLiteral("/gone"), 1, 5)});
    run(subs.checkSubUpdates());
    // Only "due" is fetched from /due, although three profiles point there.
    EXPECT_EQ(http.count("/due"), 1);
    EXPECT_EQ(http.count("/gone"), 1);
    EXPECT_EQ(logged(QStringLiteral("[INFO] [sub-update] 自动更新订阅成功: due")).size(), 1);
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [sub-update] 自动更新订阅失败: HTTP 404")).size(), 1);
    const QList<Profile> list = app.profiles.peek();
    ASSERT_EQ(list.size(), 4);
    // The refreshed "due" now has a new file at the same position, while the failed "broken" keeps
    // its old file.
    EXPECT_NE(list[0].file, QStringLiteral("due.json"));
    EXPECT_EQ(list[1].file, QStringLiteral("fresh.json"));
    EXPECT_EQ(list[3].file, QStringLiteral("broken.json"));
}

// Local files take the same way into the list as downloads: the first one is selected, nothing
// counts as done before the list is saved, and a list that cannot be saved leaves no file behind
// (nor deletes one the saved list still names).
TEST_F(SubscriptionTest, LocalFilesAreListedOnlyOnceSavedAndRemovedAfterwards)
{
    app.timings.saveDebounce = std::chrono::hours(1);
    app.initAppConfig();
    // Reads the saved settings from disk on each call.
    auto saved = []() { return AppStoredConfig::fromJson(AppSettingsStorage::load()); };
    QTemporaryDir picked;
    // Writes kConfig into a file outside home and returns its full path; the QFile closes when the
    // lambda returns, so the content is complete before the import reads it.
    auto pick = [&picked](const QString &name) {
        QFile f(picked.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kConfig);
        return f.fileName();
    };

    // The result lists conversion warnings, and this body yields none.
    const QList<ConversionWarning> leftOut = run(subs.importFile(pick(QStringLiteral("first.yaml"))));
    EXPECT_TRUE(leftOut.isEmpty());
    ASSERT_EQ(app.profiles.peek().size(), 1);
    const Profile first = app.profiles.peek()[0];
    // The name is the picked file's name, and the stored file gets a "first_" prefix.
    EXPECT_EQ(first.name, QStringLiteral("first.yaml"));
    EXPECT_EQ(first.type, ProfileType::file);
    EXPECT_TRUE(first.file.startsWith(QStringLiteral("first_"))) << qPrintable(first.file);
    EXPECT_EQ(saved().selectedFile, first.file);
    run(subs.importFile(pick(QStringLiteral("second.json"))));
    ASSERT_EQ(app.profiles.peek().size(), 2);
    const Profile second = app.profiles.peek()[1];
    EXPECT_EQ(app.selectedFile.peek(), first.file) << "a second profile does not take the selection";
    EXPECT_EQ(saved().profiles.size(), 2);

    // A name that is listed is refused as it is, and nothing is converted.
    const int converts = core.count(QStringLiteral("core.convert"));
    // A second pick with the same name is refused by that name, and the core's convert count stays
    // unchanged.
    EXPECT_EQ(QString::fromStdString(failureOf(subs.importFile(pick(QStringLiteral("first.yaml"))))),
              norvane::tr("profiles.configExists", {{"name", QStringLiteral("first.yaml")}}));
    EXPECT_EQ(core.count(QStringLiteral("core.convert")), converts);

    // The list cannot be saved: an import, an import again and a removal each leave the files the
    // saved list names, and no other.
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("settings.json.tmp"))); // the save's temporary file
    // The files present before the failing operations, to compare against afterwards.
    const QStringList filesBefore = profileFiles();
    const std::string error = failureOf(subs.importFile(pick(QStringLiteral("third.json"))));
    EXPECT_NE(error.find("Cannot save the profile list"), std::string::npos) << error;
    EXPECT_EQ(app.profiles.peek().size(), 2);
    EXPECT_EQ(app.selectedFile.peek(), first.file);
    // Re-importing over the first profile fails and leaves its entry and the selection untouched.
    EXPECT_FALSE(failureOf(subs.reimportFile(first.file, pick(QStringLiteral("new.json")))).empty());
    EXPECT_EQ(app.profiles.peek()[0].file, first.file);
    EXPECT_EQ(app.selectedFile.peek(), first.file);
    // The removal's save fails, so the second profile's file stays on disk.
    subs.removeProfile(second.file);
    EXPECT_EQ(profileFiles().size(), filesBefore.size()) << qPrintable(profileFiles().join(u','));
    EXPECT_TRUE(home.exists(QStringLiteral("profiles/") + second.file));
    QDir(home.file(QStringLiteral("settings.json.tmp"))).removeRecursively();

    // Saved again: the selected profile goes, the next one is selected, and its file is deleted.
    app.profiles.set({first, second});
    // Removing the selected profile selects the next one and saves that selection.
    subs.removeProfile(first.file);
    EXPECT_EQ(app.selectedFile.peek(), second.file);
    EXPECT_EQ(saved().selectedFile, second.file);
    EXPECT_FALSE(home.exists(QStringLiteral("profiles/") + first.file));
    // Removing the last profile clears the selection, the saved list and the profiles directory.
    subs.removeProfile(second.file);
    EXPECT_FALSE(app.selectedFile.peek().has_value());
    EXPECT_TRUE(saved().profiles.isEmpty());
    EXPECT_TRUE(profileFiles().isEmpty());
}
