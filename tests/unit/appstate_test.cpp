/*
 * Tests AppState, which loads settings.json into observable fields at initAppConfig, reconciles
 * the stored profile list with the files under profiles/, and saves changes back after a debounce.
 * Each test builds a fresh CoreConfig and AppState pair (State) inside a TempHome, writes a
 * settings file with the helpers below, and inspects observables through peek. The tests cover
 * profile pruning and selection, preference loading, locale notifications, keeping a file that
 * failed to load, no saves before initialisation, debounce timing, flushAppConfig, saving again
 * after a failure, and the subscription timer. Timing tests spin the event loop so timers can
 * fire.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "asynctest.h"
#include "logcapture.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/defaults.h"
#include "storage/appsettingsstorage.h"
#include "temphome.h"
#include "util/errors.h"

using namespace norvane;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::scaled;
using testing_support::spin;
using testing_support::TempHome;
using testing_support::waitUntil;

namespace {

const QString kSettings = QStringLiteral("settings.json");

// Builds one stored profile entry of type file, whose name equals its file name and whose optional
// members are all null.
QByteArray profileJson(const char *file)
{
    return QByteArray(R"({"file":")") + file + R"(","name":")" + file
        + R"(","type":"file","time":"2024-01-01T00:00:00.000","url":null,"interval":0,"userinfo":null})";
}

// Wraps profile entries in a settings object. rest is raw JSON members placed after profiles, and
// an empty rest adds no comma. Example: ({"a.json"}, "") gives {"profiles":[<a.json entry>]}.
QByteArray settingsWith(const QList<const char *> &files, const char *rest)
{
    QByteArray list;
    for (const char *f : files)
        list += (list.isEmpty() ? "" : ",") + profileJson(f);
    return "{\"profiles\":[" + list + "]" + (rest[0] ? "," : "") + rest + "}";
}

void touchProfile(const TempHome &home, const char *file)
{
    QDir(home.path()).mkpath(QStringLiteral("profiles"));
    home.write(QStringLiteral("profiles/") + QLatin1String(file), "{}");
}

QStringList files(const QList<Profile> &list)
{
    QStringList out;
    for (const Profile &p : list)
        out << p.file;
    return out;
}

// Fresh services for one test, with the save debounce shortened.
struct State
{
    // core is declared before app, so it is built first, since app is initialised from it.
    CoreConfig core;
    AppState app{core};
    // The short default debounce keeps auto-save tests quick; the timing test passes 1000ms.
    explicit State(std::chrono::milliseconds debounce = 50ms) { app.timings.saveDebounce = debounce; }
};

} // namespace

TEST(AppState, DropsProfilesWithoutFilesAndResolvesTheSelection)
{
    struct Case
    {
        const char *what;
        QList<const char *> stored;
        const char *selected; // stored "selected-file"
        QList<const char *> onDisk;
        QStringList expectedFiles;
        std::optional<QString> expectedSelection;
    };
    // In each case, entries whose files are not on disk are dropped, and the selection falls back
    // to the first remaining entry, or to none when the list is empty. In the last case the disk
    // order (b, a) differs from the stored order, and the result keeps the stored order. So
    // pruning filters the stored list rather than rebuilding it from the directory.
    const std::vector<Case> cases = {
        {"selection kept", {"a.json", "b.json"}, "b.json", {"a.json", "b.json"}, {"a.json", "b.json"}, "b.json"},
        {"deleted selection moves to the first", {"a.json", "b.json"}, "b.json", {"a.json"}, {"a.json"}, "a.json"},
        {"list emptied: no selection", {"a.json"}, "a.json", {}, {}, std::nullopt},
        {"unknown selection moves to the first", {"a.json"}, "zzz.json", {"a.json"}, {"a.json"}, "a.json"},
        {"no selection stored picks the first",
         {"a.json", "b.json"},
         nullptr,
         {"b.json", "a.json"},
         {"a.json", "b.json"},
         "a.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        // profiles/ is created even when onDisk is empty, so the emptied-list case prunes against
        // an existing empty directory; a missing directory keeps the list, as the next test shows.
        QDir(home.path()).mkpath(QStringLiteral("profiles"));
        for (const char *f : c.onDisk)
            touchProfile(home, f);
        // A null selected pointer leaves the selected-file member out entirely.
        const QByteArray sel = c.selected ? QByteArray("\"selected-file\":\"") + c.selected + "\"" : QByteArray();
        home.write(kSettings, settingsWith(c.stored, sel.constData()));
        State s;
        s.app.initAppConfig();
        EXPECT_EQ(files(s.app.profiles.peek()), c.expectedFiles);
        EXPECT_EQ(s.app.selectedFile.peek(), c.expectedSelection);
    }
}

TEST(AppState, WithoutAProfilesDirectoryTheListStays)
{
    TempHome home;
    // With no profiles/ directory nothing is pruned, and the stored selection is kept even though
    // its file does not exist.
    home.write(kSettings, settingsWith({"gone.json", "also-gone.json"}, "\"selected-file\":\"also-gone.json\""));
    State s;
    s.app.initAppConfig();
    EXPECT_EQ(files(s.app.profiles.peek()), QStringList({"gone.json", "also-gone.json"}));
    EXPECT_EQ(s.app.selectedFile.peek(), QStringLiteral("also-gone.json"));
}

TEST(AppState, UnlistableProfilesPathKeepsTheListWithAWarning)
{
    TempHome home;
    LogCapture log;
    // A regular file at profiles/ cannot be listed. Unlike a missing directory, this logs one
    // warning, and the list is still kept.
    home.write(QStringLiteral("profiles"), "a file, not a directory");
    home.write(kSettings, settingsWith({"a.json"}, ""));
    State s;
    s.app.initAppConfig();
    EXPECT_EQ(files(s.app.profiles.peek()), QStringList({"a.json"}));
    EXPECT_EQ(
        log.matching(QStringLiteral("[WARNING] [settings] list profiles dir failed, keeping stored list: ")).size(), 1);
}

TEST(AppState, LoadsPreferencesAndWritesThemBack)
{
    TempHome home;
    // Edge values: a null tun-if falls back to false, an unknown theme-mode is not an error, and
    // an empty sub-ua counts as unset.
    home.write(kSettings, R"({"tun-if":null,"theme-mode":"sepia","sub-ua":"","tun-stack":"gvisor","locale":"en",
        "ignored-version":"9.9.9","auto-start":true,"auto-check-update":false,"delay-test-url":"http://x/generate_204"})");
    State s;
    QStringList applied;
    // applyLocale is called with the loaded locale. Recording the calls shows it runs once during
    // init.
    s.app.applyLocale = [&](const QString &tag) { applied << tag; };
    s.app.initAppConfig();
    EXPECT_EQ(s.app.tunIf.peek(), false);
    // theme-mode is loaded into CoreConfig's themeMode, not into an AppState field.
    EXPECT_FALSE(s.core.themeMode.peek()); // an unknown theme follows the system
    EXPECT_EQ(s.app.tunStack.peek(), TunStack::gvisor);
    EXPECT_EQ(s.app.appLocale.peek(), QStringLiteral("en"));
    EXPECT_EQ(applied, QStringList({"en"}));
    EXPECT_EQ(s.app.autoStart.peek(), true);
    EXPECT_EQ(s.app.autoCheckUpdate.peek(), false);
    // With the stored sub-ua empty, resolvedSubUA builds the default from the app version; once a
    // value is set, it is used as is.
    EXPECT_EQ(s.app.resolvedSubUA(), QStringLiteral("norvane/") + Defaults::version() + QStringLiteral(" clash-meta"));
    s.app.subUA.set(QStringLiteral("custom/1"));
    EXPECT_EQ(s.app.resolvedSubUA(), QStringLiteral("custom/1"));

    // The saved object shows the normalisation: the unknown theme becomes null, sub-ua holds the
    // value set above, and fields absent from the file get their defaults.
    ASSERT_TRUE(s.app.flushAppConfig());
    const json::object saved = AppSettingsStorage::load();
    EXPECT_EQ(
        json::toCompact(saved),
        R"({"selected-file":null,"profiles":[],"delay-test-url":"http://x/generate_204","tun-if":false,)"
        R"("sub-ua":"custom/1","theme-mode":null,"ignored-version":"9.9.9","auto-check-update":false,"locale":"en",)"
        R"("auto-start":true,"tun-stack":"gvisor","rule-set-proxy":")"
            + AppStoredConfig::defaultRuleSetProxy.toStdString() + "\"}");
}

TEST(AppState, LocaleVersionCountsEveryLocaleNotification)
{
    TempHome home;
    State s;
    // localeVersion counts notifications, not distinct values. Init notifies once even with no
    // stored locale, and each set adds one, including setting it back to empty.
    EXPECT_EQ(s.app.localeVersion.peek(), 0);
    s.app.initAppConfig();
    EXPECT_EQ(s.app.localeVersion.peek(), 1);
    s.app.appLocale.set(QStringLiteral("zh"));
    EXPECT_EQ(s.app.localeVersion.peek(), 2);
    s.app.appLocale.set(std::nullopt);
    EXPECT_EQ(s.app.localeVersion.peek(), 3);
}

TEST(AppState, WrongTypeInSettingsEndsInitialisation)
{
    TempHome home;
    home.write(kSettings, R"({"auto-start":"yes"})");
    State s;
    // The TypeError from reading a mistyped member escapes initAppConfig.
    EXPECT_THROW(s.app.initAppConfig(), TypeError);
}

// Quitting after a failed load (the tray's Exit, the host's quit) must not replace the file, and
// with it the profile list, by defaults.
TEST(AppState, AFileThatFailedToLoadIsNeverOverwritten)
{
    TempHome home;
    // The JSON is valid and the profile list is good, but auto-start has the wrong type, so
    // loading throws.
    const QByteArray text =
        R"({"profiles":[{"file":"a.json","name":"A","type":"file","time":"2024-01-01T00:00:00.000"}],"auto-start":"yes"})";
    home.write(kSettings, text);
    State s;
    EXPECT_THROW(s.app.initAppConfig(), TypeError);
    // flushAppConfig still returns true, yet the bytes stay untouched: after a failed load, a
    // flush writes nothing.
    EXPECT_TRUE(s.app.flushAppConfig());
    EXPECT_EQ(home.read(kSettings), text);
}

TEST(AppState, NothingIsSavedBeforeInitialisation)
{
    TempHome home;
    State s;
    // Without initAppConfig, a change arms no save; even after three debounce periods no file
    // exists.
    s.app.tunStack.set(TunStack::system);
    spin(150ms);
    EXPECT_FALSE(home.exists(kSettings));
}

// Real durations: a burst of changes half a second apart gives one write, a second after the last.
TEST(AppState, AutoSaveWritesOnceOneSecondAfterTheLastChange)
{
    TempHome home;
    State s(1000ms);
    s.app.initAppConfig();
    // Registration itself leads to one save. The test waits for it and deletes the file, so the
    // burst below is measured alone.
    ASSERT_TRUE(waitUntil([&] { return home.exists(kSettings); }, 3s)); // the save after registration
    QFile::remove(home.file(kSettings));

    QElapsedTimer clock;
    s.app.tunStack.set(TunStack::system);
    spin(500ms);
    // The second change comes 500ms after the first and restarts the one-second debounce, so the
    // clock starts here.
    s.app.tunStack.set(TunStack::gvisor);
    clock.start();
    spin(800ms);
    EXPECT_FALSE(home.exists(kSettings)) << "saved before the debounce passed";
    ASSERT_TRUE(waitUntil([&] { return home.exists(kSettings); }, 2s));
    // The lower bound allows 50ms of timer slack under the 1000ms debounce, and the upper bound is
    // scaled for slow machines.
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_LE(clock.elapsed(), scaled(1600ms).count());
    EXPECT_TRUE(home.read(kSettings).contains("\"tun-stack\": \"gvisor\""));
    QFile::remove(home.file(kSettings));
    // A further 1.2s with no change must bring no second write.
    spin(1200ms);
    EXPECT_FALSE(home.exists(kSettings)) << "a second write for the same burst";
}

TEST(AppState, FlushSavesAtOnceAndCancelsThePendingSave)
{
    TempHome home;
    State s(200ms);
    s.app.initAppConfig();
    s.app.delayTestUrl.set(QStringLiteral("http://flush/generate_204"));
    // flushAppConfig writes at once and cancels the armed 200ms timer, so no file comes back
    // within 400ms after the deletion.
    ASSERT_TRUE(s.app.flushAppConfig());
    EXPECT_TRUE(home.read(kSettings).contains("http://flush/generate_204"));
    QFile::remove(home.file(kSettings));
    spin(400ms);
    EXPECT_FALSE(home.exists(kSettings));
}

TEST(AppState, FailedAutoSaveIsLoggedAndRetriedOnTheNextChange)
{
    TempHome home;
    LogCapture log;
    State s(20ms);
    s.app.initAppConfig();
    // With settings.json.tmp blocked, the debounced save fails, and the failure is logged rather
    // than thrown.
    QDir(home.path()).mkdir(kSettings + QStringLiteral(".tmp")); // the temporary file cannot be created
    s.app.subUA.set(QStringLiteral("x"));
    ASSERT_TRUE(waitUntil([&] { return !log.matching(QStringLiteral("save settings failed: ")).isEmpty(); }, 2s));
    QDir(home.path()).rmdir(kSettings + QStringLiteral(".tmp"));
    // Once the blocker is gone, a new change brings a save that succeeds.
    s.app.subUA.set(QStringLiteral("y"));
    ASSERT_TRUE(waitUntil([&] { return home.read(kSettings).contains("\"sub-ua\": \"y\""); }, 2s));
}

TEST(AppState, SubscriptionTimerTicksPeriodically)
{
    TempHome home;
    State s;
    int ticks = 0;
    s.app.onSubUpdateTick = [&] { ++ticks; };
    // The interval is set before initAppConfig, which starts the timer.
    s.app.timings.subUpdateInterval = 30ms;
    s.app.initAppConfig();
    EXPECT_EQ(ticks, 0) << "the first tick comes one interval after start";
    // At least two ticks show that the timer repeats rather than firing once.
    ASSERT_TRUE(waitUntil([&] { return ticks >= 2; }, 2s));
}
