// The whole product on a desktop session: the real norvane and norvane-core, a temporary home, a
// local subscription server, and the screens driven by what a user clicks.
#include <csignal>

#include <QJsonDocument>
#include <QSet>

#include "e2efixture.h"
#include "processes.h"

namespace e2e {
namespace {

using testing_support::processRuns;

QJsonObject jsonFile(const E2eHome &home, const QString &name)
{
    // Contents that do not parse as a JSON object give an empty object, so a missing key reads as
    // undefined rather than failing.
    return QJsonDocument::fromJson(home.read(name)).object();
}

int countOf(const QString &text, const QString &piece)
{
    return int(text.count(piece));
}

TEST_F(EndToEnd, FirstRunShowsHomeWritesDefaultsAndLogsStartUp)
{
    // Skipped outside an isolated network, so a first start cannot reach the internet from a
    // shared machine.
    if (!networkIsolated())
        GTEST_SKIP()
            << "a first start checks for a new release on the internet; it runs only in a network namespace of its own";
    // The test needs a fresh home; a config.json left over would mean no first run.
    ASSERT_FALSE(home.exists(QStringLiteral("config.json")));
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    // A first start writes every default file and runs all start-up phases, hence the long limit.
    ASSERT_TRUE(app->waitFor(QStringLiteral("homePage"), {}, 60s)) << qPrintable(app->lastError());
    const QJsonObject window = app->request({{QStringLiteral("cmd"), QStringLiteral("window")}});
    EXPECT_TRUE(window.value(QStringLiteral("visible")).toBool());
    EXPECT_EQ(window.value(QStringLiteral("title")).toString(), QStringLiteral("Norvane"));
    EXPECT_TRUE(app->waitForText(QStringLiteral("appBarTitle"), QStringLiteral("Norvane"), QStringLiteral("homePage")))
        << qPrintable(app->lastError());
    EXPECT_TRUE(app->waitForText(QStringLiteral("toggleLabel"), QStringLiteral("Add a profile first")))
        << qPrintable(app->lastError());

    // The core settings as a fresh install writes them, in their order.
    EXPECT_EQ(
        norvane::json::toCompact(norvane::json::parse(home.read(QStringLiteral("config.json")))),
        R"({"log":{"level":"info"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":7890}],)"
        R"("port_enabled":false,"api_enabled":false})");
    // The app settings once auto-save has run: every key with its default.
    ASSERT_TRUE(waitUntil([&] { return home.exists(QStringLiteral("settings.json")); }, 10s));
    EXPECT_EQ(
        norvane::json::toCompact(norvane::json::parse(home.read(QStringLiteral("settings.json")))),
        R"({"selected-file":null,"profiles":[],"delay-test-url":"http://cp.cloudflare.com/generate_204","tun-if":false,)"
        R"("sub-ua":"","theme-mode":null,"ignored-version":null,"auto-check-update":true,"locale":null,"auto-start":false,)"
        R"("tun-stack":"mixed","rule-set-proxy":"https://ghfast.top"})");

    // Quitting closes the log; the start-up phases are in it, ending with no profile to run.
    EXPECT_EQ(app->exitFromTray(), 0) << qPrintable(app->lastError());
    const QString log = QString::fromUtf8(home.read(QStringLiteral("norvane.log")));
    // Each phase exactly once: a phase logged twice would mean start-up ran twice.
    for (const char *line :
         {"[INFO] [startup] LibCore.init: ", "[INFO] [startup] initCore: ", "[INFO] [startup] migrateLegacy: ",
          "[INFO] [startup] initCoreConfig: ", "[INFO] [startup] initAppConfig: ",
          "[INFO] [startup] startWatchingSelectedFile: ", "[INFO] [startup] done: "})
        EXPECT_EQ(countOf(log, QString::fromLatin1(line)), 1) << line;
    // With no profile the selected file is logged as null.
    EXPECT_TRUE(log.contains(QStringLiteral("file=null state=created"))) << qPrintable(log);
    EXPECT_TRUE(log.contains(QStringLiteral("finalState=initialized"))) << qPrintable(log);
}

TEST_F(EndToEnd, ImportsASubscriptionFromTheProfilesScreenAndRunsIt)
{
    writeCoreSettings();
    writeAppSettings({});
    // Upload 1048576 plus download 2097152 bytes is 3 MiB, shown below as "3.0 MB"; total
    // 10737418240 is 10 GiB, shown as "10.0 GB". The percent-encoded file name becomes the profile
    // name "E2E Sub".
    server.route(
        "/sub",
        HttpTestServer::Response::ok(
            profileText(),
            {{"subscription-userinfo", "upload=1048576; download=2097152; total=10737418240; expire=1940587200"},
             {"content-disposition", "attachment; filename*=UTF-8''E2E%20Sub"},
             {"profile-update-interval", "12"}}));
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("nav2"))) << qPrintable(app->lastError());
    ASSERT_TRUE(app->waitFor(QStringLiteral("profilesEmpty")));
    // Spaces around a pasted URL do not matter.
    ASSERT_TRUE(enterUrl(QStringLiteral("  ") + server.url(QStringLiteral("/sub")) + QStringLiteral(" ")))
        << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("okButton"), QStringLiteral("addUrlDialog")));
    // On failure the message shows the dialog's error and how often the server was asked, telling
    // a failed download from a failed save.
    ASSERT_TRUE(app->waitGone(QStringLiteral("addUrlDialog"), {}, 30s))
        << "error: " << qPrintable(app->text(QStringLiteral("errorMessage")))
        << ", downloads: " << server.count("/sub");

    // The card shows what the server's headers said.
    ASSERT_TRUE(app->waitFor(QStringLiteral("profileCard0")));
    // Each item's expected text, checked inside the first card only.
    const struct
    {
        const char *item;
        QString text;
    } shown[] = {{"profileName", QStringLiteral("E2E Sub")},
                 {"profileType", QStringLiteral("URL")},
                 {"profileUsage", QStringLiteral("3.0 MB / 10.0 GB")},
                 {"profileExpiry", QStringLiteral("31.06.30")}};
    for (const auto &c : shown)
        EXPECT_TRUE(app->waitForText(QString::fromLatin1(c.item), c.text, QStringLiteral("profileCard0")))
            << qPrintable(app->lastError());
    // The first profile is selected, and the core runs it.
    EXPECT_TRUE(app->waitForValue(QStringLiteral("profileCard0"), QStringLiteral("selected"), true))
        << qPrintable(app->lastError());
    EXPECT_TRUE(waitForProfileRunning()) << "the core does not run the imported profile";
    // Exactly one download: the import does not fetch the subscription twice.
    EXPECT_EQ(server.count("/sub"), 1);

    // Saved: the profile with its file, interval and traffic, selected.
    const QStringList files = home.profileFiles();
    ASSERT_EQ(files.size(), 1);
    // The selection is saved by auto-save, so the test polls until selected-file names the one
    // profile file.
    ASSERT_TRUE(waitUntil(
        [&] {
            return jsonFile(home, QStringLiteral("settings.json")).value(QStringLiteral("selected-file")).toString()
                == files.first();
        },
        10s));
    const QJsonObject saved =
        jsonFile(home, QStringLiteral("settings.json")).value(QStringLiteral("profiles")).toArray().first().toObject();
    EXPECT_EQ(saved.value(QStringLiteral("name")).toString(), QStringLiteral("E2E Sub"));
    EXPECT_EQ(saved.value(QStringLiteral("url")).toString(), server.url(QStringLiteral("/sub")));
    // The profile-update-interval header's 12 is kept as is.
    EXPECT_EQ(saved.value(QStringLiteral("interval")).toInt(), 12);
    // Read as a double, since 10737418240 does not fit a 32-bit int.
    EXPECT_EQ(saved.value(QStringLiteral("userinfo")).toObject().value(QStringLiteral("total")).toDouble(),
              10737418240.0);
}

TEST_F(EndToEnd, TheToggleTurnsOnTheSystemProxyAndTrafficFlowsThroughTheCore)
{
    seedSelectedProfile();
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome()) << qPrintable(app->text(QStringLiteral("toggleLabel")));
    // The system proxy option is on by default, so turning on also sets the desktop proxy.
    EXPECT_TRUE(app->waitForValue(QStringLiteral("systemProxyOption"), QStringLiteral("selected"), true))
        << qPrintable(app->lastError());
    // The totals before turning on, printed on failure to show what did not change.
    const QString totalsBefore =
        app->texts(QStringLiteral("statText"), QStringLiteral("trafficCard")).join(QLatin1Char('|'));

    ASSERT_TRUE(app->click(QStringLiteral("toggleFab")));
    // On: the label becomes the running time, and the core registered itself with the desktop.
    QString label;
    // A label with a colon is the running time, which replaces the off text once the core runs.
    EXPECT_TRUE(app->waitForText(
        QStringLiteral("toggleLabel"), [](const QString &t) { return t.contains(QLatin1Char(':')); }, &label, {}, 30s))
        << qPrintable(label);
    // The expected value includes the single quotes of the setting as read back; the change can
    // lag the toggle, hence the wait.
    ASSERT_TRUE(waitUntil(
        [&] { return home.gnome(QStringLiteral("org.gnome.system.proxy mode")) == QLatin1String("'manual'"); }, 20s))
        << qPrintable(home.gnome(QStringLiteral("org.gnome.system.proxy mode")));
    // The desktop proxy points at the core's mixed port.
    EXPECT_EQ(home.gnome(QStringLiteral("org.gnome.system.proxy.http port")), QString::number(mixedPort));

    // A request through the mixed port reaches the local server.
    const HttpResult result = getThroughProxy(mixedPort, server.url(QStringLiteral("/hello")));
    EXPECT_EQ(result.status, 200);
    // The whole 256 KiB body came through the proxy, and the server saw the request once.
    EXPECT_EQ(result.body.size(), 256 * 1024);
    EXPECT_EQ(server.count("/hello"), 1);
    // The next traffic report raises the totals on the Home screen.
    QString totals;
    // Totals show KB only once a traffic report counts the 256 KiB moved above.
    EXPECT_TRUE(waitUntil(
        [&] {
            totals = app->texts(QStringLiteral("statText"), QStringLiteral("trafficCard")).join(QLatin1Char('|'));
            return totals.contains(QStringLiteral("KB"));
        },
        15s))
        << qPrintable(totalsBefore) << " -> " << qPrintable(totals);
}

TEST_F(EndToEnd, ModeSelectorMemberAndGroupLatencyFollowOnTheScreens)
{
    seedSelectedProfile();
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome());
    ASSERT_TRUE(waitForProfileRunning());
    CoreLine core(corePath());

    // Outbound mode: Global, on the screen and in the core.
    ASSERT_TRUE(app->waitForTexts(QStringLiteral("modeLabel"),
                                  {QStringLiteral("Rule"), QStringLiteral("Global"), QStringLiteral("Direct")},
                                  QStringLiteral("modeCard")))
        << qPrintable(app->lastError());
    EXPECT_TRUE(app->waitFor(QStringLiteral("checkMark"), QStringLiteral("modeOption0")));
    ASSERT_TRUE(app->click(QStringLiteral("modeOption1")));
    EXPECT_TRUE(app->waitFor(QStringLiteral("checkMark"), QStringLiteral("modeOption1")));
    // The check mark leaves Rule, so only one mode is marked.
    EXPECT_TRUE(app->waitForVisible(QStringLiteral("checkMark"), false, QStringLiteral("modeOption0")));
    // The core, asked directly, reports the mode the screen shows.
    EXPECT_EQ(core.call(QStringLiteral("core.queryMode")).toObject().value(QStringLiteral("mode")).toString(),
              QStringLiteral("Global"));

    // The selector's other member, chosen on the Proxies screen.
    ASSERT_TRUE(app->click(QStringLiteral("nav1")));
    ASSERT_TRUE(app->waitFor(QStringLiteral("memberTitle")));
    EXPECT_TRUE(app->waitForText(QStringLiteral("tab0"), QStringLiteral("proxy"))) << qPrintable(app->lastError());
    // The group's two members in order; the first starts selected.
    ASSERT_TRUE(
        app->waitForTexts(QStringLiteral("memberTitle"), {QStringLiteral("direct-a"), QStringLiteral("direct-b")}))
        << qPrintable(app->lastError());
    EXPECT_TRUE(app->waitForValue(QStringLiteral("memberTitle"), QStringLiteral("parent.parent.selected"), true, {}, 0))
        << qPrintable(app->lastError());
    // Clicking the second member must move the selection off the first.
    ASSERT_TRUE(app->click(QStringLiteral("memberTitle"), {}, 1));
    EXPECT_TRUE(waitUntil(
        [&] {
            return app->get(QStringLiteral("memberTitle"), QStringLiteral("parent.parent.selected"), {}, 1).toBool();
        },
        10s));
    EXPECT_TRUE(
        app->waitForValue(QStringLiteral("memberTitle"), QStringLiteral("parent.parent.selected"), false, {}, 0))
        << qPrintable(app->lastError());
    QString selected;
    // The core lists every group; only the one tagged "proxy" is checked.
    for (const QJsonValue &g : core.call(QStringLiteral("core.queryProxies")).toArray()) {
        if (g.toObject().value(QStringLiteral("tag")).toString() == QLatin1String("proxy"))
            selected = g.toObject().value(QStringLiteral("selected")).toString();
    }
    EXPECT_EQ(selected, QStringLiteral("direct-b"));

    // The group's latency test: both members get a figure, measured against the local server.
    const int probesBefore = server.count("/generate_204");
    ASSERT_TRUE(app->click(QStringLiteral("speedTestButton")));
    QStringList delays;
    EXPECT_TRUE(waitUntil(
        [&] {
            delays = app->texts(QStringLiteral("delayText"));
            // Both members must show a figure in ms before the wait ends.
            return delays.size() == 2 && delays.at(0).endsWith(QStringLiteral("ms"))
                && delays.at(1).endsWith(QStringLiteral("ms"));
        },
        20s))
        << qPrintable(delays.join(QLatin1Char(',')));
    // At least one probe per member reached the local server.
    EXPECT_GE(server.count("/generate_204") - probesBefore, 2);
}

// The core service dies (SIGKILL): the indicator shows it, the app starts a new service by itself
// and the profile runs again. NORVANE_E2E_CORE_KILLS repeats it (scripts/robustness.sh asks for 20).
TEST_F(EndToEnd, KilledCoreIsRestartedAndRunsTheProfileAgain)
{
    // One round unless the environment asks for more.
    const int rounds = qEnvironmentVariableIsSet("NORVANE_E2E_CORE_KILLS")
        ? qEnvironmentVariableIntValue("NORVANE_E2E_CORE_KILLS")
        : 1;
    seedSelectedProfile();
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome());
    ASSERT_TRUE(waitForProfileRunning());
    EXPECT_TRUE(app->waitForValue(QStringLiteral("kernelStateIcon"), QStringLiteral("look"), QStringLiteral("running")))
        << qPrintable(app->lastError());

    QList<qint64> recovery;
    for (int round = 0; round < rounds; ++round) {
        // Read anew each round, since the previous round replaced the core.
        const qint64 old = home.corePid();
        ASSERT_GT(old, 0) << "round " << round;
        QElapsedTimer clock;
        clock.start();
        // SIGKILL gives the core no chance to clean up or tell the app.
        ASSERT_EQ(::kill(pid_t(old), SIGKILL), 0);
        // The loss shows on the indicator before the new service is up.
        QSet<QString> looks;
        qint64 fresh = 0;
        // Every look seen is collected; the wait ends only with a new pid and at least two looks,
        // one of them running, so the indicator shows the loss as well as the recovery.
        ASSERT_TRUE(waitUntil(
            [&] {
                looks.insert(app->get(QStringLiteral("kernelStateIcon"), QStringLiteral("look")).toString());
                fresh = home.corePid();
                return fresh > 0 && fresh != old && looks.contains(QStringLiteral("running")) && looks.size() > 1;
            },
            30s))
            << "round " << round << ": " << qPrintable(QStringList(looks.values()).join(QLatin1Char(',')));
        // The look other than running must be error or spinner.
        EXPECT_TRUE(looks.contains(QStringLiteral("error")) || looks.contains(QStringLiteral("spinner")))
            << "round " << round;
        ASSERT_TRUE(waitForProfileRunning()) << "round " << round;
        EXPECT_TRUE(waitUntil(
            [&] {
                return app->get(QStringLiteral("kernelStateIcon"), QStringLiteral("look")).toString()
                    == QLatin1String("running");
            },
            10s));
        // Time from the kill until the profile runs and the indicator is back to running.
        recovery.append(clock.elapsed());
        // The killed process must be gone, not merely replaced in the record.
        EXPECT_FALSE(processRuns(old));
    }
    EXPECT_TRUE(app->running());
    // Sorted for the figures: with 20 rounds the median is element 10 and the maximum the last.
    std::sort(recovery.begin(), recovery.end());
    std::printf("[ figure ] %d core kills under the app, recovered in median %lld ms, max %lld ms\n", rounds,
                static_cast<long long>(recovery.at(recovery.size() / 2)), static_cast<long long>(recovery.last()));
}

TEST_F(EndToEnd, TrayExitFlushesAndClosesAndTheNextStartAdoptsTheRunningCore)
{
    seedSelectedProfile();
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome());
    ASSERT_TRUE(waitForProfileRunning());
    const qint64 core = home.corePid();
    ASSERT_GT(core, 0);

    // A change that auto-save would write a second later; Exit must not lose it.
    ASSERT_TRUE(app->click(QStringLiteral("tunOption")));
    ASSERT_TRUE(
        waitUntil([&] { return app->get(QStringLiteral("tunOption"), QStringLiteral("selected")).toBool(); }, 5s));
    EXPECT_EQ(app->exitFromTray(), 0) << qPrintable(app->lastError());
    EXPECT_EQ(jsonFile(home, QStringLiteral("settings.json")).value(QStringLiteral("tun-if")), QJsonValue(true));
    // No temporary file left means the settings write finished and replaced the file.
    EXPECT_FALSE(home.exists(QStringLiteral("settings.json.tmp")));
    // The log was flushed and closed: the last lines of the session are in it.
    const QString log = QString::fromUtf8(home.read(QStringLiteral("norvane.log")));
    EXPECT_TRUE(log.contains(QStringLiteral("[startup] done: ")));
    // The core service keeps running for the next start.
    EXPECT_TRUE(processRuns(core));
    EXPECT_TRUE(CoreLine(corePath()).connected());

    // The next start connects to the same service and runs the profile on it.
    AppDriver again(home);
    ASSERT_TRUE(again.start()) << qPrintable(again.lastError());
    ASSERT_TRUE(again.waitFor(QStringLiteral("homePage"), {}, 60s));
    ASSERT_TRUE(waitForProfileRunning());
    // Same pid: the new host adopted the running core instead of starting another.
    EXPECT_EQ(home.corePid(), core);
    EXPECT_TRUE(again.waitForValue(QStringLiteral("tunOption"), QStringLiteral("selected"), true))
        << qPrintable(again.lastError());
    EXPECT_EQ(again.exitFromTray(), 0) << qPrintable(again.lastError());
    // Two start-up records, one per session: the log is added to, not restarted.
    EXPECT_EQ(countOf(QString::fromUtf8(home.read(QStringLiteral("norvane.log"))), QStringLiteral("[startup] done: ")),
              2);
    EXPECT_EQ(home.corePid(), core);
}

TEST_F(EndToEnd, AnImportLinkOpenedWhileTheAppRunsIsHandedOverAndImported)
{
    seedSelectedProfile();
    server.route("/linked", HttpTestServer::Response::ok(profileText()));
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(app->waitFor(QStringLiteral("homePage"), {}, 60s));

    // The desktop starts a second norvane with the link; it hands the link over and ends.
    const QString link = QStringLiteral("clash://install-config?url=")
        + QString::fromLatin1(QUrl::toPercentEncoding(server.url(QStringLiteral("/linked")))) + QStringLiteral("&name=")
        + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("Link Sub")));
    QProcess second;
    // The same environment gives the second process the same home and so the same socket path.
    second.setProcessEnvironment(home.environment());
    second.start(QStringLiteral(NORVANE_HOST_BINARY), {link});
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    // Exit code 0 is the hand-over case; a running instance that does not confirm makes the second
    // process return 1.
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().constData();

    // The running app asks, and Import adds the profile and shows the Profiles screen.
    ASSERT_TRUE(app->waitFor(QStringLiteral("askDialog"), {}, 20s)) << qPrintable(app->lastError());
    EXPECT_TRUE(waitUntil([&] {
        // The dialog shows the server's root URL followed by asterisks instead of the path.
        return app->visibleText(QStringLiteral("Import profile \"Link Sub\"?\nFrom: ") + server.url(QStringLiteral("/"))
                                    + QStringLiteral("***"),
                                QStringLiteral("askDialog"));
    }));
    ASSERT_TRUE(app->clickText(QStringLiteral("Import"), QStringLiteral("askDialog")));
    // A second card appears once the import has downloaded and saved the profile.
    ASSERT_TRUE(app->waitFor(QStringLiteral("profileCard1"), {}, 30s));
    EXPECT_TRUE(app->waitFor(QStringLiteral("profilesPage")));
    EXPECT_TRUE(
        app->waitForText(QStringLiteral("profileName"), QStringLiteral("Link Sub"), QStringLiteral("profileCard1")))
        << qPrintable(app->lastError());
    QString message;
    EXPECT_TRUE(app->waitForText(
        QStringLiteral("messageBarText"), [](const QString &t) { return !t.isEmpty(); }, &message));
    EXPECT_EQ(message, QStringLiteral("Profile imported successfully"));
    EXPECT_EQ(server.count("/linked"), 1);
    // Not the first profile: the selection stays.
    EXPECT_TRUE(app->waitForValue(QStringLiteral("profileCard0"), QStringLiteral("selected"), true))
        << qPrintable(app->lastError());
    // Two profile files: the seeded one and the imported one.
    EXPECT_EQ(home.profileFiles().size(), 2);
}

} // namespace
} // namespace e2e
