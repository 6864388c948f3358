// The Home screen through its QML against the app's services and the fake core: the read-outs, the
// grid's columns, the mode cards, the on/off button, the error banner and the profile error.
#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>

#include "screenfixture.h"

using namespace norvane;
using namespace testing_support;

namespace {
// A profile whose only content is one outbound of type direct; runningWithProfile writes it as
// p.json, so the tests that start the core have a real file behind the selected name.
const QByteArray kProfile = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
}

// Adds lookups for Home-screen items and a setup that leaves the fake core running a selected
// profile; every lookup goes through ScreenFixture's find, so it sees the screen as it is at the
// moment of the call.
class HomeScreenTest : public ScreenFixture
{
protected:
    // Texts of every item named statText inside the named card, in the order findAll returns them;
    // the speed and traffic checks rely on that order to tell upload from download.
    QStringList statTexts(const QString &card) { return textsOf(findAll(QStringLiteral("statText"), find(card))); }
    // Reads each item's text in the order given, so an empty list gives an empty result.
    static QStringList textsOf(const QList<QQuickItem *> &items)
    {
        QStringList texts;
        for (QQuickItem *item : items)
            texts << textOf(item);
        return texts;
    }
    // The on/off button is looked up again on each call, so a button rebuilt by the QML is still
    // found.
    QQuickItem *fab() { return find(QStringLiteral("toggleFab")); }

    // A selected profile running on the fake core, which has therefore run once.
    void runningWithProfile()
    {
        // The order matters: the core and its config come first, then the profile file, then its
        // selection, and only then the reload that starts the core with it.
        initCore();
        // Config errors go to app.profileError, the same value that
        // ProfileErrorIsShownOnceAndCleared watches on screen.
        config.initCoreConfig(app.profileError);
        writeProfile(QStringLiteral("p.json"), kProfile);
        app.selectedFile.set(QStringLiteral("p.json"));
        // run drives the reload coroutine to completion, so a failed reload stops the test here
        // rather than at a later, less clear check.
        ASSERT_TRUE(run(reload.asyncProfile()));
        // The button stays disabled until kernelReady is true (see
        // ToggleWaitsForAProfileAndTheCoresFirstRun), so tests that press it must wait for this
        // first.
        ASSERT_TRUE(waitUntil([this] { return lib->kernelReady.peek(); }));
    }
    // Counts the start calls the fake core recorded; tests compare against a count taken before a
    // click, because runningWithProfile has already started the core once.
    int starts() const { return core.count(QStringLiteral("core.startWithContent")); }
};

TEST_F(HomeScreenTest, WithoutStatisticsEveryFigureIsZero)
{
    openScreen(QStringLiteral("HomePage"));
    EXPECT_EQ(statTexts(QStringLiteral("speedCard")),
              (QStringList{QStringLiteral("0.0 B/s"), QStringLiteral("0.0 B/s")}));
    EXPECT_EQ(statTexts(QStringLiteral("trafficCard")),
              (QStringList{QStringLiteral("0.0 B"), QStringLiteral("0.0 B")}));
    EXPECT_EQ(textOf(find(QStringLiteral("memoryText"))), QStringLiteral("0.0 B"));
    EXPECT_EQ(textOf(find(QStringLiteral("connectionCount"))), QStringLiteral("0"));

    // Raw byte counts and the expected read-outs: 1536 / 1024 = 1.5 KB, 1048576 = 1024 × 1024 =
    // 1.0 MB, and memory 3 × 1048576 = 3.0 MB.
    CoreStats stats;
    stats.up = 1536;
    stats.down = 1048576;
    stats.memory = 3 * 1048576;
    // withSpeed gives 1024 and 2048 bytes per second, shown as 1.0 KB/s and 2.0 KB/s.
    lib->stats.set(stats.withSpeed(1024, 2048));
    lib->connections.set(17);
    // Updates reach the QML asynchronously; the test waits only for the connection count and then
    // checks the other read-outs without waiting.
    EXPECT_TRUE(waitUntil([&] { return textOf(find(QStringLiteral("connectionCount"))) == QStringLiteral("17"); }));
    EXPECT_EQ(statTexts(QStringLiteral("speedCard")),
              (QStringList{QStringLiteral("1.0 KB/s"), QStringLiteral("2.0 KB/s")}));
    EXPECT_EQ(statTexts(QStringLiteral("trafficCard")),
              (QStringList{QStringLiteral("1.5 KB"), QStringLiteral("1.0 MB")}));
    EXPECT_EQ(textOf(find(QStringLiteral("memoryText"))), QStringLiteral("3.0 MB"));
}

TEST_F(HomeScreenTest, GridColumnsFollowItsWidthAndFillTheShortestColumn)
{
    // Each width sits on one side of a column threshold: 350 still has one column, 351 has two,
    // 600 has two and 601 has three.
    const struct
    {
        int width;
        int columns;
    } cases[] = {{350, 1}, {351, 2}, {600, 2}, {601, 3}};
    // The screen opens at 800 units so that the first resize, to 350, makes it narrower.
    openScreen(QStringLiteral("HomePage"), 800);
    for (const auto &c : cases) {
        resize(c.width);
        QQuickItem *grid = find(QStringLiteral("homeGrid"));
        ASSERT_NE(grid, nullptr);
        // The column count is taken from the grid's own width, so this check makes sure the window
        // width really reached the grid.
        ASSERT_EQ(grid->width(), c.width) << "the grid spans the screen";
        EXPECT_EQ(grid->property("columns").toInt(), c.columns) << c.width;
    }

    // Three columns: Speed, Total Traffic, Outbound Mode (260 high) side by side; Proxy Mode and
    // Connections below the two short ones; Memory Usage below Proxy Mode, the leftmost of the
    // two equally short columns.
    resize(700);
    // After a resize the cards are laid out again later; a memory card below the top row shows
    // that this layout has finished.
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("memoryCard"))->y() > 0; }));
    const auto at = [&](const char *name) {
        QQuickItem *card = find(QString::fromLatin1(name));
        return QPointF(card->x(), card->y());
    };
    // One column step is a card's width plus 12 units of spacing.
    const qreal columnStep = find(QStringLiteral("speedCard"))->width() + 12;
    EXPECT_EQ(at("speedCard"), QPointF(0, 0));
    EXPECT_EQ(at("trafficCard"), QPointF(columnStep, 0));
    EXPECT_EQ(at("modeCard"), QPointF(2 * columnStep, 0));
    // 260 = two short cards of 124 plus the 12-unit gap between them, so the mode card ends level
    // with the second short row.
    EXPECT_EQ(find(QStringLiteral("modeCard"))->height(), 260);
    // The second row starts at 136 = 124 + 12, and the third at 272 = 2 × 136.
    EXPECT_EQ(at("proxyModeCard"), QPointF(0, 136));
    EXPECT_EQ(at("connectionsCard"), QPointF(columnStep, 136));
    EXPECT_EQ(at("memoryCard"), QPointF(0, 272));
    EXPECT_EQ(find(QStringLiteral("memoryCard"))->height(), 124);
}

TEST_F(HomeScreenTest, ReadOutsAreRowsBelow200UnitsAndBadgesFrom200)
{
    // One column: the card is the window less 16 units of margin on each side.
    openScreen(QStringLiteral("HomePage"), 231);
    // 231 − 2 × 16 = 199, one unit below the 200-unit threshold.
    QQuickItem *speed = find(QStringLiteral("speedCard"));
    ASSERT_EQ(speed->width(), 199);
    EXPECT_NE(find(QStringLiteral("statRows"), speed), nullptr);
    EXPECT_EQ(find(QStringLiteral("statBadges"), speed), nullptr);

    resize(232);
    // At 232 the card is 200 wide, so the read-outs switch from rows to badges.
    ASSERT_TRUE(waitUntil([&] { return speed->width() == 200; }));
    EXPECT_EQ(find(QStringLiteral("statRows"), speed), nullptr);
    EXPECT_NE(find(QStringLiteral("statBadges"), speed), nullptr);
}

TEST_F(HomeScreenTest, OutboundModesArePressableOnlyWhileRunning)
{
    initCore();
    openScreen(QStringLiteral("HomePage"));
    // Option 0 is rule and option 1 is Global, the order of the mode list the fake core gives
    // after initCore.
    QQuickItem *global = find(QStringLiteral("modeOption1"));
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(textOf(find(QStringLiteral("modeLabel"), global)), QStringLiteral("Global"));
    EXPECT_NE(find(QStringLiteral("checkMark"), find(QStringLiteral("modeOption0"))), nullptr)
        << "rule is the mode in use";

    // Each state except running must leave the option disabled, so clicking it stays a no-op.
    for (const char *state : {"created", "starting", "stopping", "initialized", "destroyed"}) {
        lib->kernelState.set(QString::fromLatin1(state));
        EXPECT_FALSE(global->isEnabled()) << state;
    }
    click(global);
    spin(50ms);
    EXPECT_EQ(core.count(QStringLiteral("core.setMode")), 0);

    // Going through the fake core, not lib->kernelState, checks that the app's state follows the
    // core's events.
    core.setState(QStringLiteral("running"));
    ASSERT_TRUE(waitUntil([&] { return global->isEnabled(); }));
    click(global);
    // The app stores the mode in lower case while the fake core records it as it shows it, hence
    // the two spellings.
    ASSERT_TRUE(waitUntil([&] { return lib->mode.peek() == QStringLiteral("global"); }));
    EXPECT_EQ(core.mode, QStringLiteral("Global"));
    EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("checkMark"), global) != nullptr; }));
    EXPECT_EQ(find(QStringLiteral("checkMark"), find(QStringLiteral("modeOption0"))), nullptr);
}

TEST_F(HomeScreenTest, ModeListFromTheCoreIsShownAsItIs)
{
    openScreen(QStringLiteral("HomePage"));
    lib->kernelState.set(QStringLiteral("running"));
    // An empty mode list means the core has not told its modes yet, so a waiting text is shown in
    // place of the options.
    lib->availableModes.set({});
    EXPECT_NE(waitFor(QStringLiteral("waitingCore")), nullptr);
    EXPECT_EQ(textOf(find(QStringLiteral("waitingCore"))), QStringLiteral("Waiting for core..."));
    EXPECT_EQ(find(QStringLiteral("modeOption0")), nullptr);

    // A mode the app has no name for keeps its own name; pressing it changes nothing.
    lib->availableModes.set({QStringLiteral("rule"), QStringLiteral("fallback")});
    QQuickItem *other = waitFor(QStringLiteral("modeOption1"));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(find(QStringLiteral("waitingCore")), nullptr);
    EXPECT_EQ(textOf(find(QStringLiteral("modeLabel"), other)), QStringLiteral("fallback"));
    click(other);
    spin(50ms);
    // The unknown mode stays unselected, and the mode in use remains the first in the list.
    EXPECT_EQ(lib->mode.peek(), QStringLiteral("rule"));
}

TEST_F(HomeScreenTest, ProxyModeOptionsOnlyPickWhatTheButtonDrives)
{
    openScreen(QStringLiteral("HomePage"));
    // Taken before any click, so the core config can be compared afterwards with how it started.
    const SingboxConfig before = config.coreConfig.peek();
    clickNamed(QStringLiteral("tunOption"));
    EXPECT_EQ(app.tunIf.peek(), std::optional<bool>(true));
    EXPECT_TRUE(find(QStringLiteral("tunOption"))->property("selected").toBool());
    EXPECT_FALSE(find(QStringLiteral("systemProxyOption"))->property("selected").toBool());
    clickNamed(QStringLiteral("systemProxyOption"));
    EXPECT_EQ(app.tunIf.peek(), std::optional<bool>(false));
    // Choosing an option changes only app.tunIf; the core config and the start count stay as they
    // were until the button is pressed.
    EXPECT_EQ(config.coreConfig.peek().tunOn(), before.tunOn());
    EXPECT_EQ(config.coreConfig.peek().systemProxy, before.systemProxy);
    EXPECT_EQ(starts(), 0);
}

TEST_F(HomeScreenTest, ToggleWaitsForAProfileAndTheCoresFirstRun)
{
    initCore();
    openScreen(QStringLiteral("HomePage"));
    QQuickItem *toggle = fab();
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(textOf(find(QStringLiteral("toggleLabel"))), QStringLiteral("Add a profile first"));
    EXPECT_FALSE(toggle->isEnabled());
    // A disabled button is drawn at scale 0.95, and an enabled one at 1.0.
    EXPECT_TRUE(waitUntil([&] { return toggle->scale() == 0.95; }));
    click(toggle);
    spin(50ms);
    EXPECT_EQ(starts(), 0);

    // A profile, but the core has not run yet: still disabled.
    app.selectedFile.set(QStringLiteral("p.json"));
    // The label depends only on whether a profile is selected, while enabling also needs
    // kernelReady.
    EXPECT_TRUE(waitUntil([&] { return textOf(find(QStringLiteral("toggleLabel"))) == QStringLiteral("Enable"); }));
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_EQ(toggle->scale(), 0.95);

    lib->kernelReady.set(true);
    EXPECT_TRUE(waitUntil([&] { return toggle->isEnabled() && toggle->scale() == 1.0; }));

    // Without a profile the core's state does not matter.
    app.selectedFile.set(std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return !toggle->isEnabled(); }));
    EXPECT_TRUE(waitUntil(
        [&] { return textOf(find(QStringLiteral("toggleLabel"))) == QStringLiteral("Add a profile first"); }));
}

TEST_F(HomeScreenTest, ToggleDrivesTunWhenChosenAndShowsTheRunningTime)
{
    // Set before runningWithProfile: the fake service manager reports the privileged core as
    // ready, so choosing TUN needs no installation.
    configureManager = [](FakeServiceManager &m) { m.readyGives = true; };
    runningWithProfile();
    app.tunIf.set(true);
    openScreen(QStringLiteral("HomePage"));
    // TUN is only chosen here and not yet in the core config; the click is what should put it
    // there.
    ASSERT_FALSE(config.coreConfig.peek().tun.has_value());
    EXPECT_EQ(textOf(find(QStringLiteral("toggleLabel"))), QStringLiteral("Enable"));

    const int before = starts();
    click(fab());
    ASSERT_TRUE(waitUntil([&] { return config.coreConfig.peek().tunOn(); }));
    // Turning TUN on restarts the core, so exactly one more start is expected.
    EXPECT_TRUE(waitUntil([&] { return starts() == before + 1; }));
    EXPECT_FALSE(config.coreConfig.peek().systemProxy.value_or(false));

    // On: the label is the time since the core started, and follows each statistics update.
    CoreStats stats;
    // Started 61 seconds ago, so the label should read 01:01 as minutes and seconds.
    stats.startedAt = QDateTime::currentMSecsSinceEpoch() - 61 * 1000;
    lib->stats.set(stats);
    // 01:01, or a little more when a busy machine is slow to draw it.
    const QRegularExpression runningTime(QStringLiteral("^01:0[1-5]$"));
    // The restart's state events may still be on their way and clear the statistics; the core sends
    // them again every second, as here.
    EXPECT_TRUE(waitUntil([&] {
        // If a restart event has cleared the statistics, they are set again before the label is
        // checked, as the real core's per-second updates would do.
        if (!lib->stats.peek())
            lib->stats.set(stats);
        return runningTime.match(textOf(find(QStringLiteral("toggleLabel")))).hasMatch();
    })) << qPrintable(textOf(find(QStringLiteral("toggleLabel"))));
    // A running button is drawn slightly enlarged, at scale 1.04; the check allows for
    // floating-point error.
    EXPECT_TRUE(waitUntil([&] { return qAbs(fab()->scale() - 1.04) < 1e-6; }));
}

// One line says what is in effect: the profile, where the core listens, how traffic gets there.
// And while traffic flows through the method not chosen, the button offers to switch, never "Enable".
TEST_F(HomeScreenTest, StatusLineSaysWhatIsInEffectAndTheButtonNeverOffersToEnableARunningProxy)
{
    openScreen(QStringLiteral("HomePage"));
    EXPECT_TRUE(
        waitUntil([&] { return textOf(find(QStringLiteral("statusLine"))) == QStringLiteral("No profile selected"); }));
    // A profile entry whose file matches the one runningWithProfile selects, so the status line
    // can show its name.
    Profile p;
    p.file = QStringLiteral("p.json");
    p.name = QStringLiteral("My Sub");
    p.time = QDateTime::currentDateTime();
    app.profiles.set({p});
    runningWithProfile();
    EXPECT_TRUE(waitUntil([&] {
        return textOf(find(QStringLiteral("statusLine"))) == QStringLiteral("My Sub · Proxy off");
    })) << qPrintable(textOf(find(QStringLiteral("statusLine"))));

    // Port and system proxy are changed directly in the core config, without the button, to show
    // that the line follows the config.
    config.coreConfig.set(config.coreConfig.peek().copyWith({.mixedPort = 7891, .systemProxy = true}));
    EXPECT_TRUE(waitUntil([&] {
        return textOf(find(QStringLiteral("statusLine"))) == QStringLiteral("My Sub · 127.0.0.1:7891 · System proxy");
    })) << qPrintable(textOf(find(QStringLiteral("statusLine"))));
    config.coreConfig.set(config.coreConfig.peek().copyWith({.allowLan = true}));
    EXPECT_TRUE(waitUntil([&] {
        return textOf(find(QStringLiteral("statusLine"))) == QStringLiteral("My Sub · 0.0.0.0:7891 · System proxy");
    }));

    // The system proxy runs while TUN is the chosen method: the button reads as on and offers the switch.
    app.tunIf.set(true);
    EXPECT_TRUE(waitUntil([&] {
        return textOf(find(QStringLiteral("toggleLabel"))) == QStringLiteral("Switch to TUN");
    })) << qPrintable(textOf(find(QStringLiteral("toggleLabel"))));
    // Both texts are rebuilt on a language change without any other input.
    LocaleSettings::instance().setLocale(AppLocale::zh);
    EXPECT_TRUE(waitUntil([&] { return textOf(find(QStringLiteral("toggleLabel"))) == QStringLiteral("切换到 TUN"); }));
    EXPECT_TRUE(waitUntil([&] {
        return textOf(find(QStringLiteral("statusLine"))) == QStringLiteral("My Sub · 0.0.0.0:7891 · 系统代理");
    }));
    // English is set back before the next checks, which compare English texts.
    LocaleSettings::instance().setLocale(AppLocale::en);
    app.tunIf.set(false);
    // With the system proxy in effect and chosen again, the label only has to differ from
    // "Enable".
    EXPECT_TRUE(waitUntil([&] { return textOf(find(QStringLiteral("toggleLabel"))) != QStringLiteral("Enable"); }));

    // A core that is not running has nothing in effect.
    core.setState(QStringLiteral("stopping"));
    EXPECT_TRUE(waitUntil(
        [&] { return textOf(find(QStringLiteral("statusLine"))) == QStringLiteral("My Sub · Core not running"); }));
}

TEST_F(HomeScreenTest, FailedSwitchIsShownAsAnErrorDialog)
{
    // TUN needs the privileged core, and installing it is refused.
    configureManager = [](FakeServiceManager &m) {
        // Both refusals together: the privileged core is not ready and installing it fails.
        m.readyGives = false;
        m.setupGives = false;
    };
    runningWithProfile();
    app.tunIf.set(true);
    openScreen(QStringLiteral("HomePage"));
    click(fab());
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    // The message alone, in the user's language: the exception's name is for the log.
    EXPECT_EQ(errors, QStringList{QStringLiteral("Elevation failed, please retry")});
    // After the failure TUN is not turned on in the config, and the button still offers to enable.
    EXPECT_FALSE(config.coreConfig.peek().tunOn());
    EXPECT_EQ(textOf(find(QStringLiteral("toggleLabel"))), QStringLiteral("Enable"));
}

TEST_F(HomeScreenTest, ProfileErrorIsShownOnceAndCleared)
{
    openScreen(QStringLiteral("HomePage"));
    // The error is reported once and profileError is then cleared, so it is not shown again.
    app.profileError.set(QStringLiteral("Failed to switch mode: refused"));
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors.first(), QStringLiteral("Failed to switch mode: refused"));
    EXPECT_FALSE(app.profileError.peek().has_value());
    // A short pause to catch a second dialog for the same error.
    spin(50ms);
    EXPECT_EQ(errors.size(), 1);

    // Posted while the screen is not there: shown when it next exists.
    closeScreen();
    app.profileError.set(QStringLiteral("activation failed"));
    // While no screen exists the error stays pending and nothing is shown.
    spin(30ms);
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(app.profileError.peek().has_value());
    // Reopening the screen shows the pending error and then clears it.
    openScreen(QStringLiteral("HomePage"));
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors.last(), QStringLiteral("activation failed"));
    EXPECT_FALSE(app.profileError.peek().has_value());
}

TEST_F(HomeScreenTest, InitErrorBannerCopiesAndCloses)
{
    openScreen(QStringLiteral("HomePage"));
    EXPECT_EQ(find(QStringLiteral("initErrorBanner")), nullptr);
    // Scene position of the grid before any banner, for comparison once the banner is shown.
    const qreal gridTop = find(QStringLiteral("homeGrid"))->mapToScene({0, 0}).y();

    // The markup tags must appear as written, not as bold text.
    const QString message = QStringLiteral("Core connection failed: <b>Failed</b> to connect");
    app.initError.set(message);
    QQuickItem *banner = waitFor(QStringLiteral("initErrorBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(textOf(find(QStringLiteral("initErrorText"))), message) << "shown as plain text";
    EXPECT_TRUE(waitUntil([&] {
        return find(QStringLiteral("homeGrid"))->mapToScene({0, 0}).y() > gridTop;
    })) << "the banner takes its place above the grid";

    // Copying puts the full message on the clipboard and leaves the banner open.
    clickNamed(QStringLiteral("copyInitError"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), message);
    EXPECT_TRUE(app.initError.peek().has_value()) << "copying does not dismiss";
    // Closing clears app.initError, and the banner goes with it.
    clickNamed(QStringLiteral("closeInitError"));
    EXPECT_FALSE(app.initError.peek().has_value());
    EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("initErrorBanner")) == nullptr; }));
}

TEST_F(HomeScreenTest, TextsFollowTheLanguage)
{
    openScreen(QStringLiteral("HomePage"));
    LocaleSettings::instance().setLocale(AppLocale::zh);
    // The card title is the first child of the header that has a text property.
    const auto title = [&](const char *card) {
        QQuickItem *header = find(QStringLiteral("cardHeader"), find(QString::fromLatin1(card)));
        for (QQuickItem *child : header->childItems()) {
            if (child->metaObject()->indexOfProperty("text") >= 0)
                return textOf(child);
        }
        return QString();
    };
    // Waiting once for the first title is enough; the other texts are checked right after it.
    EXPECT_TRUE(waitUntil([&] { return title("speedCard") == QStringLiteral("网速"); }));
    EXPECT_EQ(title("modeCard"), QStringLiteral("出站模式"));
    EXPECT_EQ(textOf(find(QStringLiteral("modeLabel"), find(QStringLiteral("modeOption0")))), QStringLiteral("规则"));
    EXPECT_TRUE(
        waitUntil([&] { return textOf(find(QStringLiteral("toggleLabel"))) == QStringLiteral("请先添加配置"); }));
    // English is restored for the tests that run after this one.
    LocaleSettings::instance().setLocale(AppLocale::en);
}
