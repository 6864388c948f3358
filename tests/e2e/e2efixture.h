#pragma once

// A temporary home, a local HTTP server for subscriptions and latency tests, and the real app; with
// helpers to put a profile in place before the app starts and to wait for the core to run it.
#include <cstdio>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include "appdriver.h"
#include "asynctest.h"
#include "httptestserver.h"
#include "storage/appstoredconfig.h"
#include "util/json.h"

namespace e2e {

using testing_support::HttpTestServer;
using testing_support::spin;
using testing_support::waitUntil;

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.route("/generate_204", HttpTestServer::Response::withStatus(204));
        server.route("/hello", HttpTestServer::Response::ok(QByteArray(256 * 1024, 'n')));
    }

    void TearDown() override
    {
        if (HasFailure()) {
            // What the app said and logged, for the failure report.
            if (app->running())
                (void)app->grab(QDir::temp().filePath(QStringLiteral("norvane-e2e-failure.png")));
            std::fprintf(stderr, "---- last driver error: %s\n", qPrintable(app->lastError()));
            std::fprintf(stderr, "---- last click: %s\n", qPrintable(app->lastClick()));
            std::fprintf(stderr, "---- app output (last 4000 characters)\n%s\n", qPrintable(app->output().right(4000)));
            std::fprintf(stderr, "---- norvane.log (last 4000 characters)\n%s\n",
                         home.read(QStringLiteral("norvane.log")).right(4000).constData());
        }
    }

    // A sing-box profile with a selector and an automatic group of two direct outbounds; every
    // latency test goes to the local server.
    QByteArray profileText() const
    {
        return QStringLiteral(R"({
  "log": {"level": "info"},
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["direct-a", "direct-b"], "default": "direct-a"},
    {"type": "urltest", "tag": "auto", "outbounds": ["direct-a", "direct-b"], "url": "%1", "interval": "10m"},
    {"type": "direct", "tag": "direct-a"},
    {"type": "direct", "tag": "direct-b"}
  ],
  "route": {"final": "proxy"}
})")
            .arg(server.url(QStringLiteral("/generate_204")))
            .toUtf8();
    }

    // config.json with the mixed inbound on a port of this test (open without the system proxy when
    // portEnabled).
    void writeCoreSettings(bool portEnabled = false) const
    {
        home.write(QStringLiteral("config.json"),
                   QStringLiteral(R"({
  "log": {"level": "info"},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": %1}],
  "port_enabled": %2,
  "api_enabled": false
})")
                       .arg(mixedPort)
                       .arg(portEnabled ? QStringLiteral("true") : QStringLiteral("false"))
                       .toUtf8());
    }

    // settings.json with these profiles (the first one selected unless told otherwise), latency tests
    // against the local server, and no release check at start-up.
    void writeAppSettings(const QList<norvane::Profile> &profiles, std::optional<QString> selected = std::nullopt) const
    {
        norvane::AppStoredConfig c;
        c.profiles = profiles;
        c.selectedFile = selected ? selected
                                  : (profiles.isEmpty() ? std::nullopt : std::optional<QString>(profiles.first().file));
        c.delayTestUrl = server.url(QStringLiteral("/generate_204"));
        c.autoCheckUpdate = false;
        c.tunIf = false;
        home.write(QStringLiteral("settings.json"), QByteArray::fromStdString(norvane::json::toPretty(c.toJson())));
    }

    norvane::Profile storedProfile(const QString &file, const QString &name, const QByteArray &content) const
    {
        home.write(QStringLiteral("profiles/") + file, content);
        norvane::Profile p;
        p.file = file;
        p.name = name;
        p.type = norvane::ProfileType::file;
        p.time = QDateTime::currentDateTime();
        return p;
    }

    // A home where the given profile is imported and selected, as after an earlier session.
    void seedSelectedProfile()
    {
        writeCoreSettings();
        writeAppSettings(
            {storedProfile(QStringLiteral("1700000000000.json"), QStringLiteral("Seeded"), profileText())});
    }

    [[nodiscard]] QString corePath() const { return home.path(QStringLiteral("command.sock")); }

    // Waits until the core service of this home runs a configuration with the profile's groups.
    bool waitForProfileRunning(std::chrono::milliseconds limit = 30s)
    {
        return waitUntil(
            [&] {
                CoreLine core(corePath());
                if (core.state() != QLatin1String("running"))
                    return false;
                const QJsonArray groups = core.call(QStringLiteral("core.queryProxies")).toArray();
                for (const QJsonValue &g : groups) {
                    if (g.toObject().value(QStringLiteral("tag")).toString() == QLatin1String("proxy"))
                        return true;
                }
                return false;
            },
            limit);
    }

    // The main screen is up and the toggle can be used (a profile is selected, the core ran it).
    bool waitForReadyHome()
    {
        return app->waitFor(QStringLiteral("homePage"), {}, 60s)
            && app->waitForText(
                QStringLiteral("toggleLabel"), [](const QString &t) { return t == QLatin1String("Enable"); }, nullptr,
                {}, 30s);
    }

    // On the Profiles screen: Add, "From URL", and the URL typed into the dialog's field, up to (not
    // including) OK. The dialog takes keys once it has opened and focused its field; typing waits for
    // that, as a user waits for the dialog to appear, and checks that the text arrived.
    bool enterUrl(const QString &url)
    {
        const QString dialog = QStringLiteral("addUrlDialog");
        const QString field = QStringLiteral("urlField");
        if (!app->click(QStringLiteral("addButton"))
            || !app->click(QStringLiteral("choice1"), QStringLiteral("addOptions")))
            return false;
        if (!app->waitFor(field, dialog))
            return failStep("the dialog did not open");
        if (!waitUntil([&] { return app->get(field, QStringLiteral("activeFocus"), dialog).toBool(); }, 15s))
            return failStep("the field never had the focus");
        if (!app->type(url))
            return false;
        if (!waitUntil([&] { return app->text(field, dialog) == url; }, 15s))
            return failStep("the field reads \"" + app->text(field, dialog).toStdString() + "\"");
        return true;
    }

    static bool failStep(const std::string &what)
    {
        ADD_FAILURE() << what;
        return false;
    }

    E2eHome home;
    HttpTestServer server;
    std::unique_ptr<AppDriver> app = std::make_unique<AppDriver>(home);
    quint16 mixedPort = freePort();
};

} // namespace e2e
