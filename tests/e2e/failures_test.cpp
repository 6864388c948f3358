// What goes wrong in real use, end to end: damaged settings, subscription servers that fail, and
// profiles the core refuses. Each gives its message, and nothing that was there before is lost.
#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include "e2efixture.h"

namespace e2e {
namespace {

class Failures : public EndToEnd
{
protected:
    // Add from URL on the Profiles screen, up to the OK button.
    bool submitUrl(const QString &url)
    {
        return enterUrl(url) && app->click(QStringLiteral("okButton"), QStringLiteral("addUrlDialog"));
    }

    // The text of the error dialog once it shows; the dialog is closed again.
    QString errorShown(std::chrono::milliseconds limit = 30s)
    {
        if (!app->waitFor(QStringLiteral("errorDialog"), {}, limit))
            return QStringLiteral("(no error dialog)");
        QString message;
        app->waitForText(
            QStringLiteral("errorMessage"), [](const QString &t) { return !t.isEmpty(); }, &message,
            QStringLiteral("errorDialog"));
        app->click(QStringLiteral("okButton"), QStringLiteral("errorDialog"));
        app->waitGone(QStringLiteral("errorDialog"));
        return message;
    }
};

// A settings.json that is not JSON is set aside, not thrown away: the app starts with defaults and
// the old bytes stay in settings.json.bak; the profile files stay where they are.
TEST_F(Failures, UnreadableSettingsAreSetAsideAndKept)
{
    writeCoreSettings();
    const QByteArray damaged = "{\"selected-file\": \"1700000000000.json\", \"profiles\": [{\"file\": \"17000";
    home.write(QStringLiteral("settings.json"), damaged);
    home.write(QStringLiteral("profiles/1700000000000.json"), profileText());
    if (!networkIsolated())
        GTEST_SKIP() << "with default settings the app checks for a release on the internet";

    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(app->waitFor(QStringLiteral("homePage"), {}, 60s));
    EXPECT_EQ(home.read(QStringLiteral("settings.json.bak")), damaged);
    EXPECT_FALSE(app->visible(QStringLiteral("initErrorBanner")));
    EXPECT_EQ(app->exitFromTray(), 0) << qPrintable(app->lastError());

    EXPECT_EQ(home.read(QStringLiteral("settings.json.bak")), damaged);
    EXPECT_EQ(home.read(QStringLiteral("profiles/1700000000000.json")), profileText());
    EXPECT_TRUE(QJsonDocument::fromJson(home.read(QStringLiteral("settings.json"))).isObject());
    EXPECT_TRUE(home.read(QStringLiteral("norvane.log")).contains("[WARNING] [settings] Failed to load settings: "));
}

// A settings.json that reads as JSON but holds a value of the wrong type stops start-up with the
// reason on the Home screen; quitting must not overwrite the user's profiles with defaults.
TEST_F(Failures, SettingsOfTheWrongTypeAreReportedAndLeftAsTheyWere)
{
    writeCoreSettings();
    writeAppSettings({storedProfile(QStringLiteral("1700000000000.json"), QStringLiteral("Seeded"), profileText())});
    QByteArray text = home.read(QStringLiteral("settings.json"));
    text.replace("\"auto-start\": false", "\"auto-start\": \"yes\"");
    ASSERT_TRUE(text.contains("\"yes\""));
    home.write(QStringLiteral("settings.json"), text);

    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(app->waitFor(QStringLiteral("initErrorBanner"), {}, 60s));
    QString shown;
    EXPECT_TRUE(app->waitForText(
        QStringLiteral("initErrorText"), [](const QString &t) { return t.contains(QLatin1String("auto-start")); },
        &shown, QStringLiteral("initErrorBanner")))
        << qPrintable(shown);
    EXPECT_EQ(app->exitFromTray(), 0) << qPrintable(app->lastError());
    EXPECT_EQ(home.read(QStringLiteral("settings.json")), text);
}

// Subscriptions that cannot be imported: each gives its message in the error dialog, the add dialog
// stays open for another try, and the profile that was there stays listed, selected and running.
TEST_F(Failures, FailedImportsNameTheReasonAndKeepWhatWasThere)
{
    seedSelectedProfile();
    const QByteArray settingsBefore = home.read(QStringLiteral("settings.json"));
    server.route("/missing", HttpTestServer::Response::withStatus(404, "not here"));
    server.route(
        "/latin1",
        HttpTestServer::Response::ok(QByteArray("{\"outbounds\": [{\"type\": \"direct\", \"tag\": \"caf\xe9\"}]}")));
    server.route(
        "/refused",
        HttpTestServer::Response::ok(R"({"outbounds": [{"type": "selector", "tag": "g", "outbounds": ["nowhere"]}]})"));
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome());
    ASSERT_TRUE(app->click(QStringLiteral("nav2")));
    ASSERT_TRUE(app->waitFor(QStringLiteral("profileCard0")));

    const struct
    {
        const char *path;
        std::function<bool(const QString &)> expected;
    } cases[] = {
        {"/missing", [](const QString &m) { return m == QLatin1String("Import failed: HTTP 404"); }},
        {"/latin1",
         [](const QString &m) { return m == QLatin1String("Import failed: Subscription content is not valid UTF-8"); }},
        {"/refused",
         [](const QString &m) {
             return m.startsWith(QLatin1String("Import failed: ")) && m.contains(QLatin1String("nowhere"));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(submitUrl(server.url(QString::fromLatin1(c.path)))) << qPrintable(app->lastError());
        const QString message = errorShown();
        EXPECT_TRUE(c.expected(message)) << qPrintable(message);
        // The dialog is still there, ready to try again; Cancel closes it.
        ASSERT_TRUE(app->waitFor(QStringLiteral("addUrlDialog")));
        EXPECT_TRUE(app->waitForValue(QStringLiteral("okButton"), QStringLiteral("enabled"), true,
                                      QStringLiteral("addUrlDialog")))
            << qPrintable(app->lastError());
        ASSERT_TRUE(app->click(QStringLiteral("cancelButton"), QStringLiteral("addUrlDialog")));
        ASSERT_TRUE(app->waitGone(QStringLiteral("addUrlDialog")));
    }

    EXPECT_TRUE(app->waitForTexts(QStringLiteral("profileName"), {QStringLiteral("Seeded")}))
        << qPrintable(app->lastError());
    EXPECT_TRUE(app->waitForValue(QStringLiteral("profileCard0"), QStringLiteral("selected"), true))
        << qPrintable(app->lastError());
    EXPECT_EQ(home.profileFiles(), QStringList{QStringLiteral("1700000000000.json")});
    EXPECT_EQ(home.read(QStringLiteral("profiles/1700000000000.json")), profileText());
    EXPECT_TRUE(waitForProfileRunning());
    spin(1500ms); // past the save debounce
    EXPECT_EQ(
        QJsonDocument::fromJson(home.read(QStringLiteral("settings.json"))).object().value(QStringLiteral("profiles")),
        QJsonDocument::fromJson(settingsBefore).object().value(QStringLiteral("profiles")));
}

// A server that sends its subscription slowly: the dialog shows that it is busy until the last byte,
// then the profile is there.
TEST_F(Failures, ASlowServerKeepsTheDialogBusyUntilTheProfileArrives)
{
    writeCoreSettings();
    writeAppSettings({});
    HttpTestServer::Response slow = HttpTestServer::Response::ok(profileText());
    slow.chunkSize = 64;
    slow.chunkInterval = 200ms; // about five seconds for the whole profile
    server.route("/slow", slow);
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("nav2")));
    ASSERT_TRUE(submitUrl(server.url(QStringLiteral("/slow"))));

    ASSERT_TRUE(app->waitFor(QStringLiteral("busyRing"), QStringLiteral("addUrlDialog"), 5s));
    EXPECT_TRUE(
        app->waitForValue(QStringLiteral("okButton"), QStringLiteral("enabled"), false, QStringLiteral("addUrlDialog")))
        << qPrintable(app->lastError());
    EXPECT_TRUE(
        app->waitForValue(QStringLiteral("urlField"), QStringLiteral("enabled"), false, QStringLiteral("addUrlDialog")))
        << qPrintable(app->lastError());
    ASSERT_TRUE(app->waitGone(QStringLiteral("addUrlDialog"), {}, 60s));
    ASSERT_TRUE(app->waitFor(QStringLiteral("profileCard0")));
    EXPECT_FALSE(app->visible(QStringLiteral("errorDialog")));
    EXPECT_TRUE(waitForProfileRunning());
}

// A body that never completes fails once its time limit has passed. The app is given a limit of a
// few seconds for this (the real one is three minutes; the integration tests check the limit in
// milliseconds against the same download code).
TEST_F(Failures, AStalledDownloadFailsAfterItsTimeLimit)
{
    writeCoreSettings();
    writeAppSettings({});
    HttpTestServer::Response stalled = HttpTestServer::Response::ok(profileText());
    stalled.stallAfterBytes = 10;
    server.route("/stalled", stalled);
    app->environment.insert(QStringLiteral("NORVANE_AUTOMATION_DOWNLOAD_LIMIT_MS"), QStringLiteral("4000"));
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("nav2")));
    ASSERT_TRUE(submitUrl(server.url(QStringLiteral("/stalled"))));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(errorShown(60s), QStringLiteral("Import failed: Download not complete within 4 s"));
    EXPECT_GE(clock.elapsed(), 3900);
    EXPECT_EQ(server.count("/stalled"), 1);
    EXPECT_TRUE(home.profileFiles().isEmpty());
    // The dialog stays for another try.
    EXPECT_TRUE(app->waitFor(QStringLiteral("addUrlDialog")));
}

// Choosing a stored profile that the core refuses: the core's reason is shown and the profile that
// ran before keeps running.
TEST_F(Failures, AProfileTheCoreRefusesIsReportedAndThePreviousOneKeepsRunning)
{
    writeCoreSettings();
    const QByteArray refused = R"({"outbounds": [{"type": "selector", "tag": "broken", "outbounds": ["nowhere"]}]})";
    writeAppSettings({storedProfile(QStringLiteral("1700000000000.json"), QStringLiteral("Seeded"), profileText()),
                      storedProfile(QStringLiteral("1700000000001.json"), QStringLiteral("Broken"), refused)});
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome());
    ASSERT_TRUE(waitForProfileRunning());

    ASSERT_TRUE(app->click(QStringLiteral("nav2")));
    ASSERT_TRUE(app->click(QStringLiteral("profileCard1")));
    const QString message = errorShown();
    EXPECT_TRUE(message.contains(QStringLiteral("nowhere"))) << qPrintable(message);
    EXPECT_TRUE(waitForProfileRunning(5s)) << "the previous profile no longer runs";
    EXPECT_EQ(home.read(QStringLiteral("profiles/1700000000001.json")), refused);
    EXPECT_TRUE(app->waitForTexts(QStringLiteral("profileName"), {QStringLiteral("Seeded"), QStringLiteral("Broken")}))
        << qPrintable(app->lastError());
    // What runs is what is selected, on screen and in settings.json.
    EXPECT_TRUE(app->waitForValue(QStringLiteral("profileCard0"), QStringLiteral("selected"), true))
        << qPrintable(app->lastError());
    EXPECT_TRUE(app->waitForValue(QStringLiteral("profileCard1"), QStringLiteral("selected"), false))
        << qPrintable(app->lastError());
    EXPECT_TRUE(waitUntil([&] {
        return QJsonDocument::fromJson(home.read(QStringLiteral("settings.json")))
                   .object()
                   .value(QStringLiteral("selected-file"))
                   .toString()
            == QLatin1String("1700000000000.json");
    })) << home.read(QStringLiteral("settings.json")).constData();
}

// A port that another program holds: the core cannot open it and goes back to the old one, and the
// Settings screen and config.json show the old port again, so that the next start works too.
TEST_F(Failures, APortInUseLeavesTheOldPortOnScreenAndOnDisk)
{
    writeCoreSettings(true);
    writeAppSettings({storedProfile(QStringLiteral("1700000000000.json"), QStringLiteral("Seeded"), profileText())});
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
    const QString taken = QString::number(holder.serverPort());
    const QString before = QString::number(mixedPort);
    auto savedPort = [&] {
        const QJsonArray inbounds = QJsonDocument::fromJson(home.read(QStringLiteral("config.json")))
                                        .object()
                                        .value(QStringLiteral("inbounds"))
                                        .toArray();
        return inbounds.isEmpty() ? -1 : inbounds.first().toObject().value(QStringLiteral("listen_port")).toInt();
    };
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome());
    ASSERT_TRUE(waitForProfileRunning());

    ASSERT_TRUE(app->click(QStringLiteral("nav3")));
    ASSERT_TRUE(app->waitForValue(QStringLiteral("tilePort"), QStringLiteral("subtitle"), before))
        << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("tilePort")));
    const QString dialog = QStringLiteral("settingsEditDialog");
    ASSERT_TRUE(app->waitForValue(QStringLiteral("editField"), QStringLiteral("activeFocus"), true, dialog))
        << qPrintable(app->lastError());
    // The field holds the current port, the cursor after it.
    for (qsizetype i = 0; i < before.size(); ++i)
        ASSERT_TRUE(app->key(QStringLiteral("Backspace")));
    ASSERT_TRUE(app->type(taken));
    ASSERT_TRUE(app->waitForText(QStringLiteral("editField"), taken, dialog)) << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("okButton"), dialog));

    const QString message = errorShown();
    EXPECT_TRUE(message.contains(taken)) << qPrintable(message);
    EXPECT_TRUE(app->waitForValue(QStringLiteral("tilePort"), QStringLiteral("subtitle"), before))
        << qPrintable(app->lastError());
    EXPECT_TRUE(waitUntil([&] { return savedPort() == mixedPort; })) << savedPort();
    // The core went back to the old port: traffic still flows through it.
    EXPECT_TRUE(waitForProfileRunning());
    EXPECT_TRUE(
        waitUntil([&] { return getThroughProxy(mixedPort, server.url(QStringLiteral("/hello"))).status == 200; }, 15s));
}

// A node that cannot be reached: traffic through it fails, and the user can see why without opening
// any file. The log view shows the core's line about the node; the node's failed delay test offers
// the core's reason; and a connection that hangs on a node that never answers is listed in the
// connections view with the outbounds it goes through.
TEST_F(Failures, ABrokenNodeShowsWhyInTheLogAndConnectionsViews)
{
    writeCoreSettings(true);
    const quint16 closed = freePort();
    QTcpServer silent; // accepts and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QByteArray profile = QStringLiteral(R"({
  "log": {"level": "info"},
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["broken", "silent", "direct-a"], "default": "broken"},
    {"type": "socks", "tag": "broken", "server": "127.0.0.1", "server_port": %1},
    {"type": "socks", "tag": "silent", "server": "127.0.0.1", "server_port": %2},
    {"type": "direct", "tag": "direct-a"}
  ],
  "route": {"final": "proxy"}
})")
                                   .arg(closed)
                                   .arg(silent.serverPort())
                                   .toUtf8();
    writeAppSettings({storedProfile(QStringLiteral("1700000000000.json"), QStringLiteral("Broken node"), profile)});
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome());
    ASSERT_TRUE(waitForProfileRunning());

    // Through the broken node nothing gets through.
    EXPECT_TRUE(
        waitUntil([&] { return getThroughProxy(mixedPort, server.url(QStringLiteral("/hello")), 5s).status != 200; }));

    // Its delay test fails and says why in the core's words.
    ASSERT_TRUE(app->click(QStringLiteral("nav1")));
    ASSERT_TRUE(app->waitFor(QStringLiteral("proxiesPage")));
    ASSERT_TRUE(app->click(QStringLiteral("delayButton"), {}, 0));
    QString reason;
    EXPECT_TRUE(waitUntil(
        [&] {
            reason = app->get(QStringLiteral("latency"), QStringLiteral("error"), {}, 0).toString();
            return !reason.isEmpty();
        },
        30s))
        << qPrintable(app->lastError());
    EXPECT_EQ(app->text(QStringLiteral("delayText"), {}, 0), QStringLiteral("......"));

    // A connection held by the silent node is listed with its route while it lasts.
    CoreLine core(corePath());
    core.call(QStringLiteral("core.selectProxy"),
              QJsonObject{{QStringLiteral("group_tag"), QStringLiteral("proxy")},
                          {QStringLiteral("outbound_tag"), QStringLiteral("silent")}});
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, mixedPort);
    ASSERT_TRUE(client.waitForConnected(5000));
    client.write("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    ASSERT_TRUE(client.waitForBytesWritten(5000));
    const QJsonValue listed = core.call(QStringLiteral("core.queryConnections"));
    const bool coreListsConnections = listed.isObject() && !listed.toObject().contains(QStringLiteral("error"));
    if (coreListsConnections) {
        ASSERT_TRUE(app->click(QStringLiteral("nav0")));
        ASSERT_TRUE(app->click(QStringLiteral("connectionsCard")));
        ASSERT_TRUE(app->waitFor(QStringLiteral("connectionsPage"))) << qPrintable(app->lastError());
        // Listed while it hangs (the node gives up after some seconds): its destination and route.
        QStringList routes;
        EXPECT_TRUE(waitUntil(
            [&] {
                routes = app->texts(QStringLiteral("connectionRoute"));
                return routes.contains(QStringLiteral("mixed-in (tcp) · proxy → silent · final"))
                    && app->texts(QStringLiteral("connectionDestination")).contains(QStringLiteral("example.com:443"));
            },
            30s))
            << qPrintable(routes.join(QLatin1Char('\n')));
        ASSERT_TRUE(app->click(QStringLiteral("backButton"), QStringLiteral("connectionsPage")));
        ASSERT_TRUE(app->waitFor(QStringLiteral("homePage"))) << qPrintable(app->lastError());
    }

    // The log view has the core's line about it.
    ASSERT_TRUE(app->click(QStringLiteral("nav3")));
    ASSERT_TRUE(app->waitFor(QStringLiteral("logTile"))) << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("logTile")));
    ASSERT_TRUE(app->waitFor(QStringLiteral("logPage"))) << qPrintable(app->lastError());
    QStringList lines;
    EXPECT_TRUE(waitUntil(
        [&] {
            lines = app->texts(QStringLiteral("logLine"));
            return std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
                return line.contains(QLatin1String("core connection"))
                    && line.contains(QLatin1String("via broken failed"));
            });
        },
        30s))
        << qPrintable(lines.join(QLatin1Char('\n')));

    // The bundled core lists its connections: an answer without them is a fault, not a reason to skip.
    EXPECT_TRUE(coreListsConnections) << "core.queryConnections answered "
                                      << QJsonDocument(listed.toObject()).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace
} // namespace e2e
