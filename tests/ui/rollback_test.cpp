// After a change the core could not take (a port that is in use, a profile that does not start), the
// screens and the saved files show what the core really runs: the Settings screen's port tile and
// config.json keep the old port, the Profiles screen and settings.json keep the old selection.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "screenfixture.h"
#include "services/appstate.h"
#include "storage/coreconfigstorage.h"
#include "ui/settingsmodel.h"

using namespace norvane;
using namespace testing_support;

namespace {

const QByteArray kProfileA = R"({"outbounds":[{"type":"direct","tag":"A"}]})";
const QByteArray kProfileB = R"({"outbounds":[{"type":"direct","tag":"B"}]})";

Profile makeProfile(const QString &file, const QString &name)
{
    Profile p;
    p.file = file;
    p.name = name;
    p.type = ProfileType::file;
    p.time = QDateTime::currentDateTime();
    return p;
}

} // namespace

class RollbackTest : public ScreenFixture
{
protected:
    void SetUp() override
    {
        ScreenFixture::SetUp();
        models.settings.bind(&app, &config, &switches);
        // A core whose start refuses what `refuses` matches, like a port another program holds.
        core.on(QStringLiteral("core.startWithContent"), [this](const json::value &params) {
            const QString content = json::toQString(params.as_object().at("content").as_string());
            if (refuses && refuses(content))
                return FakeCore::Reply::error(-32000,
                                              QStringLiteral("listen tcp 127.0.0.1:7891: bind: address "
                                                             "already in use"));
            core.lastContent = content;
            core.setState(QStringLiteral("starting"));
            core.setState(QStringLiteral("running"));
            return FakeCore::Reply::ok();
        });
        initCore();
        // The start-up order: the core settings (with the reload effect), the stored app settings
        // (none yet: two profiles, A selected), then the selection watcher that activates A.
        config.initCoreConfig(app.profileError);
        // The mixed port open, so that it is part of what the core runs.
        config.updateConfig([](const SingboxConfig &c) {
            SingboxConfig::Changes ch;
            ch.portEnabled = true;
            return c.copyWith(ch);
        });
        app.initAppConfig();
        writeProfile(QStringLiteral("a.json"), kProfileA);
        writeProfile(QStringLiteral("b.json"), kProfileB);
        app.profiles.set({makeProfile(QStringLiteral("a.json"), QStringLiteral("A")),
                          makeProfile(QStringLiteral("b.json"), QStringLiteral("B"))});
        app.selectedFile.set(QStringLiteral("a.json"));
        reload.startWatchingSelectedFile();
        ASSERT_TRUE(waitUntil([&] { return core.lastContent.contains(QStringLiteral("\"A\"")); }));
        ASSERT_TRUE(waitUntil([&] { return !reload.activationInFlight(); }));
    }

    QJsonObject settingsJson() const
    {
        return QJsonDocument::fromJson(home.read(QStringLiteral("settings.json"))).object();
    }
    static int savedPort() { return CoreConfigStorage::load().effectiveMixedPort(); }

    std::function<bool(const QString &)> refuses;
};

TEST_F(RollbackTest, APortInUseLeavesTheOldPortOnScreenAndOnDisk)
{
    refuses = [](const QString &content) { return content.contains(QStringLiteral("\"listen_port\":7891")); };
    openScreen(QStringLiteral("SettingsPage"));
    QQuickItem *tile = waitFor(QStringLiteral("tilePort"));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->property("subtitle").toString(), QStringLiteral("7890"));

    click(tile);
    QPointer<QObject> dialog;
    ASSERT_TRUE(waitUntil([&] { return (dialog = popup(QStringLiteral("settingsEditDialog"))) != nullptr; }));
    dialog->findChild<QObject *>(QStringLiteral("editField"))->setProperty("text", QStringLiteral("7891"));
    QMetaObject::invokeMethod(dialog, "confirm");

    // The new port shows while its reload is pending, then the core refuses it.
    ASSERT_TRUE(waitUntil([&] { return app.profileError.peek().has_value(); }));
    EXPECT_TRUE(app.profileError.peek()->contains(QStringLiteral("address already in use")));
    EXPECT_TRUE(waitUntil([&] { return tile->property("subtitle").toString() == QStringLiteral("7890"); }));
    EXPECT_EQ(config.coreConfig.peek().effectiveMixedPort(), 7890);
    EXPECT_TRUE(waitUntil([&] { return savedPort() == 7890; }));
    // The core runs the old port again, and the next start would open it too.
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"listen_port\":7890")));

    // A free port afterwards is taken as usual.
    ASSERT_TRUE(waitUntil([&] { return !dialog; }));
    click(tile);
    ASSERT_TRUE(waitUntil([&] { return (dialog = popup(QStringLiteral("settingsEditDialog"))) != nullptr; }));
    dialog->findChild<QObject *>(QStringLiteral("editField"))->setProperty("text", QStringLiteral("7892"));
    QMetaObject::invokeMethod(dialog, "confirm");
    EXPECT_TRUE(waitUntil([&] { return core.lastContent.contains(QStringLiteral("\"listen_port\":7892")); }));
    EXPECT_TRUE(waitUntil([&] { return tile->property("subtitle").toString() == QStringLiteral("7892"); }));
    EXPECT_TRUE(waitUntil([&] { return savedPort() == 7892; }));
}

TEST_F(RollbackTest, AProfileThatFailsToStartLeavesThePreviousOneSelected)
{
    refuses = [](const QString &content) { return content.contains(QStringLiteral("\"B\"")); };
    openScreen(QStringLiteral("ProfilesPage"));
    QQuickItem *cardA = waitFor(QStringLiteral("profileCard0"));
    QQuickItem *cardB = waitFor(QStringLiteral("profileCard1"));
    ASSERT_NE(cardA, nullptr);
    ASSERT_NE(cardB, nullptr);
    ASSERT_TRUE(waitUntil([&] { return cardA->property("selected").toBool(); }));

    click(cardB);
    ASSERT_TRUE(waitUntil([&] { return app.profileError.peek().has_value(); }));
    EXPECT_TRUE(
        waitUntil([&] { return cardA->property("selected").toBool() && !cardB->property("selected").toBool(); }));
    EXPECT_EQ(app.selectedFile.peek(), std::optional<QString>(QStringLiteral("a.json")));
    EXPECT_TRUE(
        waitUntil([&] { return settingsJson().value("selected-file").toString() == QStringLiteral("a.json"); }));
    // A runs again, and putting the selection back did not start it a second time.
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"A\"")));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 3); // A, B (refused), A rolled back

    // A profile the core calls invalid is refused by the check: the same outcome.
    refuses = nullptr;
    core.checkError = QStringLiteral("unknown outbound type");
    click(cardB);
    EXPECT_TRUE(waitUntil([&] { return app.profileError.peek() == std::optional<QString>(core.checkError); }));
    EXPECT_TRUE(
        waitUntil([&] { return cardA->property("selected").toBool() && !cardB->property("selected").toBool(); }));
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 3);
}
