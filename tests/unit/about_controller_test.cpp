// The About screen's logic: the logo game, the release check's five states, the core's version, the
// log export with its messages and file name, and the removal of the elevated core.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "i18n/localesettings.h"
#include "logcapture.h"
#include "ui/aboutcontroller.h"
#include "ui/messagebar.h"
#include "util/async.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

class AboutControllerTest : public ::testing::Test
{
protected:
    // Replaces each AboutController service with a fake driven by the fixture fields below, so a
    // test sets those fields before the call it checks.
    void SetUp() override
    {
        // English locale, so message texts can be compared as plain English strings.
        LocaleSettings::instance().setLocale(AppLocale::en);
        AboutController::Services &s = AboutController::services();
        // The short sleep keeps a check pending right after runCheck starts, which the "while
        // checking" case relies on. The fake returns latest, and nullopt means no newer release.
        s.checkForUpdate = [this]() -> QCoro::Task<std::optional<QString>> {
            co_await sleepFor(std::chrono::milliseconds(2));
            if (checkFails)
                throw Error(QStringLiteral("HTTP 403"));
            co_return latest;
        };
        s.getVersion = [this]() -> QCoro::Task<QString> {
            if (versionFails)
                throw StateError(QStringLiteral("Not connected"));
            co_return version;
        };
        // Counts the attempt before the simulated failure, so failed removals are counted too.
        s.uninstallService = [this]() -> QCoro::Task<> {
            ++uninstalls;
            co_await sleepFor(std::chrono::milliseconds(2));
            if (uninstallFails)
                throw StateError(QStringLiteral("pkexec refused"));
        };
        // Records "title / text / buttons" and returns answer as the chosen button's index. The
        // tests use -1 for a dismissed dialog.
        s.ask = [this](QString title, QString text, QStringList buttons) -> QCoro::Task<int> {
            asked << title + QStringLiteral(" / ") + text + QStringLiteral(" / ") + buttons.join(QLatin1Char(','));
            co_return answer;
        };
        // Records the suggested name before any failure. A saveTo of nullopt acts as a cancelled
        // dialog.
        s.saveFile = [this](QByteArray bytes, QString name) -> QCoro::Task<std::optional<QString>> {
            suggested << name;
            if (saveFails)
                throw IoError(QStringLiteral("Permission denied"));
            if (!saveTo)
                co_return std::nullopt;
            saved = bytes;
            co_return *saveTo;
        };
        s.openUrl = [this](const QUrl &url) { opened << url.toString(); };
        // A fixed clock makes the suggested export name predictable.
        s.now = [] { return QDateTime(QDate(2026, 1, 5), QTime(3, 4, 5)); };
        // A 200 ms tap window. The 300 ms wait in the logo test is longer than this, so it resets
        // the count.
        s.tapWindow = std::chrono::milliseconds(200);
        s.messages = &bar;
        bar.attach(&presenter);
        // Logs each shown message, with " (replace)" appended when it replaces the current one,
        // and records its duration separately.
        QObject::connect(&bar, &MessageBar::showRequested, &presenter,
                         [this](const QString &text, int duration, bool replacing) {
                             messages << text + (replacing ? QStringLiteral(" (replace)") : QString());
                             durations << duration;
                         });
    }
    // services() is shared by every controller, so the fakes must be reset here or they would leak
    // into other tests.
    void TearDown() override
    {
        bar.detach(&presenter);
        AboutController::resetServices();
    }

    MessageBar bar{nullptr};
    QObject presenter;
    // Settings read by the fakes. By default there is no newer release, every call succeeds, and
    // dialogs answer with index 1.
    std::optional<QString> latest;
    bool checkFails = false;
    QString version = QStringLiteral("sing-box 1.14.3");
    bool versionFails = false;
    int uninstalls = 0;
    bool uninstallFails = false;
    int answer = 1;
    bool saveFails = false;
    std::optional<QString> saveTo;
    QByteArray saved;
    QStringList asked, opened, messages, suggested;
    QList<int> durations;
};

TEST_F(AboutControllerTest, EighteenTapsWithinTheWindowShakeTheLogo)
{
    AboutController about;
    int shakes = 0;
    QObject::connect(&about, &AboutController::shake, &about, [&] { ++shakes; });
    QStringList feedback;
    // Seventeen taps give two "none" and fifteen "light" results, and no message yet.
    for (int i = 0; i < 17; ++i)
        feedback << about.logoTap();
    EXPECT_EQ(feedback.count(QStringLiteral("none")), 2);
    EXPECT_EQ(feedback.count(QStringLiteral("light")), 15);
    EXPECT_TRUE(messages.isEmpty());
    // The eighteenth tap returns "found", shakes the logo once, shows a replacing message for 2000
    // ms and resets the count to 0.
    EXPECT_EQ(about.logoTap(), QStringLiteral("found"));
    EXPECT_EQ(shakes, 1);
    EXPECT_EQ(messages, QStringList{QStringLiteral("You found me! (replace)")});
    EXPECT_EQ(durations, QList<int>{2000});
    EXPECT_EQ(about.tapCount(), 0);

    // Slower than the window: the count starts over.
    for (int i = 0; i < 10; ++i)
        (void)about.logoTap();
    // Ten taps, then a wait longer than the window, bring the count back to 0. The next seventeen
    // taps are one short of eighteen, so there is no second shake.
    spin(std::chrono::milliseconds(300));
    EXPECT_EQ(about.tapCount(), 0);
    for (int i = 0; i < 17; ++i)
        (void)about.logoTap();
    EXPECT_EQ(shakes, 1);
}

TEST_F(AboutControllerTest, ReleaseCheckStates)
{
    AboutController about;
    EXPECT_EQ(about.checkState(), QStringLiteral("idle"));
    QStringList states;
    QObject::connect(&about, &AboutController::checkStateChanged, &about, [&] { states << about.checkState(); });

    // With no newer release, the state moves through "checking" to "upToDate".
    run(about.runCheck());
    EXPECT_EQ(states, (QStringList{QStringLiteral("checking"), QStringLiteral("upToDate")}));

    checkFails = true;
    // A failed check only sets "failed" and sends no message.
    run(about.runCheck());
    EXPECT_EQ(about.checkState(), QStringLiteral("failed"));
    EXPECT_TRUE(messages.isEmpty()); // only the icon says it

    checkFails = false;
    latest = QStringLiteral("1.5.0");
    answer = 0; // Ignore: only closes
    // A newer release sets "hasUpdate" and asks with the current and latest versions. Button 0
    // (Ignore) just closes the dialog.
    run(about.runCheck());
    EXPECT_EQ(about.checkState(), QStringLiteral("hasUpdate"));
    EXPECT_EQ(about.latestVersion(), QStringLiteral("1.5.0"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(
        asked[0],
        QStringLiteral("Update Available / Current: %1\nLatest: 1.5.0 / Ignore,Download").arg(about.currentVersion()));
    EXPECT_TRUE(opened.isEmpty());
    // A new tap checks again and offers the same version; "Download" opens the release page.
    answer = 1;
    // Button 1 (Download) opens a URL that ends in /releases/latest.
    run(about.runCheck());
    EXPECT_EQ(asked.size(), 2);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].endsWith(QStringLiteral("/releases/latest")));

    // While checking, taps are ignored.
    auto first = about.runCheck();
    EXPECT_EQ(about.checkState(), QStringLiteral("checking"));
    run(about.runCheck());
    run(std::move(first));
    EXPECT_EQ(asked.size(), 3);

    // A check still running when the screen closes is dropped without a trace.
    auto *gone = new AboutController;
    // The controller is deleted while its check is pending. When the check finishes, it shows no
    // dialog.
    auto pending = gone->runCheck();
    delete gone;
    run(std::move(pending));
    EXPECT_EQ(asked.size(), 3);
}

TEST_F(AboutControllerTest, KernelVersion)
{
    AboutController about;
    about.loadKernelVersion();
    EXPECT_TRUE(waitUntil([&] { return about.kernelVersion() == QStringLiteral("sing-box 1.14.3"); }));
    versionFails = true;
    AboutController failing;
    failing.loadKernelVersion();
    // A failing getVersion shows "-".
    EXPECT_TRUE(waitUntil([&] { return failing.kernelVersion() == QStringLiteral("-"); }));
    versionFails = false;
    version.clear();
    AboutController empty;
    empty.loadKernelVersion();
    spin(std::chrono::milliseconds(10));
    // An empty version leaves kernelVersion empty rather than "-".
    EXPECT_EQ(empty.kernelVersion(), QString()); // the tile keeps "Loading..."
}

TEST_F(AboutControllerTest, ExportsTheLogUnderADatedName)
{
    EXPECT_EQ(AboutController::exportFileName(QDateTime(QDate(2026, 1, 5), QTime(3, 4, 5))),
              QStringLiteral("norvane-20260105-030405.log"));
    // The year is not zero-padded, so a three-digit year gives a seven-digit date part. Month,
    // day, hour, minute and second each take two digits.
    EXPECT_EQ(AboutController::exportFileName(QDateTime(QDate(987, 12, 31), QTime(23, 59, 9))),
              QStringLiteral("norvane-9871231-235909.log"));

    AboutController about;
    // No log open.
    run(about.runExport());
    EXPECT_EQ(messages, QStringList{QStringLiteral("Log not initialized")});
    EXPECT_FALSE(about.exporting());

    LogCapture log;
    appLog(QStringLiteral("startup"), QStringLiteral("hello from the log"));
    // Cancelled: nothing said, the icon is back.
    run(about.runExport());
    EXPECT_EQ(suggested, QStringList{QStringLiteral("norvane-20260105-030405.log")});
    EXPECT_EQ(messages.size(), 1);
    EXPECT_FALSE(about.exporting());

    QTemporaryDir dir;
    const QString exported = dir.filePath(QStringLiteral("exported.log"));
    saveTo = exported;
    // The saved bytes contain the logged line, and the message is not marked as replacing.
    run(about.runExport());
    EXPECT_TRUE(saved.contains("hello from the log"));
    // Says where the file went; queued, not replacing.
    EXPECT_EQ(messages.last(), QStringLiteral("Log saved to ") + exported);

    saveFails = true;
    // A save error is shown to the user and also logged under the "export" tag.
    run(about.runExport());
    EXPECT_EQ(messages.last(), QStringLiteral("Export failed: Permission denied"));
    EXPECT_FALSE(log.matching(QStringLiteral("[ERROR] [export] export log failed: Permission denied")).isEmpty());

    // The file gone from disk: said so without a save dialog.
    saveFails = false;
    // With the log file removed from disk, export reports it and never opens a dialog, so
    // suggested does not grow.
    QFile::remove(log.path());
    const int dialogs = int(suggested.size());
    run(about.runExport());
    EXPECT_EQ(messages.last(), QStringLiteral("Log file not found"));
    EXPECT_EQ(suggested.size(), dialogs);
}

TEST_F(AboutControllerTest, TheSaveDialogOpensInAFolderThatExistsAndAFailureNamesTheFile)
{
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    // A documents folder that is missing is made.
    const QString documents = dir.filePath(QStringLiteral("home/Documents"));
    // exportFolder creates a missing documents folder and returns it. If it cannot be created, or
    // none is given, home is returned.
    EXPECT_EQ(AboutController::exportFolder(documents, home), documents);
    EXPECT_TRUE(QFileInfo(documents).isDir());
    // One that cannot be made (a file stands in its way), or none at all: home.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(AboutController::exportFolder(dir.filePath(QStringLiteral("file/Documents")), home), home);
    EXPECT_EQ(AboutController::exportFolder(QString(), home), home);

    // Through the screen's own save dialog: a file that cannot be written is named in the message,
    // in the user's language.
    AboutController::services().saveFile = nullptr;
    LogCapture log;
    appLog(QStringLiteral("startup"), QStringLiteral("hello"));
    AboutController about;
    const QString target = dir.filePath(QStringLiteral("missing/norvane.log"));
    QObject::connect(&about, &AboutController::saveRequested, &about,
                     [&about, &target](const QString &) { about.saveChosen(QUrl::fromLocalFile(target)); });
    // The locale is switched only for the export, so the failure message is built in Chinese and
    // must name the target path.
    LocaleSettings::instance().setLocale(AppLocale::zh);
    run(about.runExport());
    LocaleSettings::instance().setLocale(AppLocale::en);
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_TRUE(messages.last().startsWith(QStringLiteral("导出失败：无法写入 ") + target + QStringLiteral("：")))
        << messages.last().toStdString();
    EXPECT_FALSE(about.exporting());

    // And a folder that exists takes the file, and the message says where.
    const QString written = dir.filePath(QStringLiteral("norvane.log"));
    // Removes the earlier handler, so only the new path is answered.
    QObject::disconnect(&about, &AboutController::saveRequested, nullptr, nullptr);
    QObject::connect(&about, &AboutController::saveRequested, &about,
                     [&about, &written](const QString &) { about.saveChosen(QUrl::fromLocalFile(written)); });
    run(about.runExport());
    EXPECT_EQ(messages.last(), QStringLiteral("Log saved to ") + written);
    QFile file(written);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("hello"));
}

TEST_F(AboutControllerTest, RemovesTheElevatedCoreAfterConfirmation)
{
    LogCapture log;
    AboutController about;
    // Dismissing (-1) and Cancel (0) both skip the removal, so uninstalls stays 0.
    answer = -1; // dismissed
    run(about.runUninstall());
    answer = 0; // Cancel
    run(about.runUninstall());
    EXPECT_EQ(uninstalls, 0);
    EXPECT_EQ(asked[0],
              QStringLiteral(
                  "Confirm Remove Elevation / This will remove the TUN elevation service and restart the core in "
                  "built-in mode (TUN unavailable). You will need to re-elevate next time you use TUN. / Cancel,OK"));

    // Button 1 confirms: one removal, a replacing success message, and uninstalling() false
    // afterwards.
    answer = 1;
    run(about.runUninstall());
    EXPECT_EQ(uninstalls, 1);
    EXPECT_EQ(messages.last(), QStringLiteral("Elevation removed, switched to built-in core (replace)"));
    EXPECT_FALSE(about.uninstalling());

    // A failed removal replaces the message with a generic one and logs the cause under the
    // "service" tag.
    uninstallFails = true;
    run(about.runUninstall());
    EXPECT_EQ(messages.last(), QStringLiteral("Operation failed (replace)"));
    EXPECT_FALSE(
        log.matching(QStringLiteral("[ERROR] [service] uninstallServiceAndRestart failed: pkexec refused")).isEmpty());
}
