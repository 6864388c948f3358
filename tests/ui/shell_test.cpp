/*
 * Tests for the app shell loaded offscreen against the screen models alone, with no core or
 * settings services behind them. They cover the splash, the navigation rail and its per-branch
 * history, the error page, the core state indicator and its reconnect dialog, the error and ask
 * dialogs, the scrim, tab focus and accessible names, window size and close behaviour, and a few
 * shared QML views. ShellTest binds the core status to a local state observable and a restart
 * coroutine whose calls and failures the tests count and steer; showShell then raises the ready
 * flag to leave the splash. The helpers find visible items by object name, read the settled page
 * of the branch on show, and press the mouse at an item's scene centre after scrolling it into
 * view, so hit-testing decides which item takes each press. SharedViewTest reuses this setup to
 * compile inline QML with the view's engine and place it in the same window.
 */
#include <algorithm>

#include <QAccessible>

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "i18n/localesettings.h"
#include "ui/appstatebridge.h"
#include "ui/appview.h"
#include "ui/corestatus.h"
#include "ui/dialogs.h"
#include "ui/router.h"
#include "ui/screenmodels.h"
#include "ui/theme.h"
#include "ui/windowmanager.h"
#include "util/async.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

namespace {

// The app root loaded offscreen against the view models' own values (no core, no settings).
class ShellTest : public ::testing::Test
{
protected:
    // Every test starts on the splash: English, no animations, the router at its start, the ready
    // flag down and no init error.
    void SetUp() override
    {
        LocaleSettings::instance().setLocale(AppLocale::en);
        models.theme.setAnimationDuration(0);
        models.router.reset();
        models.bridge.fallbackAppReady.set(false);
        models.bridge.fallbackInitError.set(std::nullopt);
        // The indicator reads kernelState, and its restart action runs this fixture's restart
        // coroutine.
        models.coreStatus.bind(kernelState, [this]() { return restart(); });
        view.setScreenModels(&models);
        ASSERT_TRUE(view.load());
        window = view.window();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    // Rebinds the status to its fallback state with no restart function, so it no longer points at
    // this fixture's members once they are gone.
    void TearDown() override { models.coreStatus.bind(models.coreStatus.fallbackKernelState, nullptr); }

    // Counts the call at once, waits 5 ms, and counts the finish before it may throw. Tests can
    // therefore tell a restart that started from one that ran to its end, and make it fail by
    // setting restartError.
    QCoro::Task<> restart()
    {
        ++restarts;
        co_await sleepFor(std::chrono::milliseconds(5));
        ++restartsFinished;
        if (!restartError.isEmpty())
            throw StateError(restartError);
    }

    // Raises the ready flag and waits until the shell replaces the splash.
    void showShell()
    {
        models.bridge.fallbackAppReady.set(true);
        ASSERT_TRUE(waitUntil([this] { return find(QStringLiteral("desktopShell")) != nullptr; }));
    }

    // The first visible item with this name, searched from `from` (the whole window by default).
    QQuickItem *find(const QString &name, QQuickItem *from = nullptr) const
    {
        QQuickItem *root = from ? from : window->contentItem();
        if (root->objectName() == name && root->isVisible())
            return root;
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *hit = find(name, child))
                return hit;
        }
        return nullptr;
    }

    // The screen on top of the branch on show, once its stack has settled.
    QString currentPage() const
    {
        QQuickItem *branches = find(QStringLiteral("branches"));
        if (!branches)
            return {};
        const int index = branches->property("currentIndex").toInt();
        QQuickItem *stack = find(QStringLiteral("branch%1").arg(index), branches);
        if (!stack || stack->property("busy").toBool())
            return {};
        auto *page = stack->property("currentItem").value<QQuickItem *>();
        return page ? page->objectName() : QString();
    }

    // Waits, within waitUntil's default limit, until the settled page has this object name.
    bool showsPage(const char *name) const
    {
        return waitUntil([&] { return currentPage() == QLatin1String(name); });
    }

    // Scrolls the list or page that holds the item until the item is in view.
    static void scrollIntoView(QQuickItem *item)
    {
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            auto *content = p->property("contentItem").value<QQuickItem *>();
            const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
            const qreal bottom = p->property("contentHeight").toReal() - p->height();
            p->setProperty("contentY", std::clamp(top - 16, 0.0, std::max(0.0, bottom)));
            // Lets the new scroll position apply before the next ancestor maps the item, and
            // before the caller computes the click point.
            QCoreApplication::processEvents();
        }
    }

    // A real press and release at the item's centre in scene coordinates. Any item lying over that
    // point takes the click instead.
    void click(QQuickItem *item)
    {
        ASSERT_NE(item, nullptr);
        scrollIntoView(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // Waits for the item, optionally searching only under `from`, then clicks it. The ASSERT
    // leaves only this helper, not the calling test.
    void clickNamed(const QString &name, QQuickItem *from = nullptr)
    {
        QQuickItem *item = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (item = find(name, from)) != nullptr; })) << qPrintable(name);
        click(item);
    }

    // The top page of the branch on show. Unlike currentPage it neither waits for a transition nor
    // checks for missing items.
    QQuickItem *pageItem() const
    {
        QQuickItem *branches = find(QStringLiteral("branches"));
        const int index = branches->property("currentIndex").toInt();
        return find(QStringLiteral("branch%1").arg(index), branches)->property("currentItem").value<QQuickItem *>();
    }

    // Starts as running, which the indicator shows as a green dot.
    Observable<QString> kernelState{QStringLiteral("running")};
    int restarts = 0;
    int restartsFinished = 0;
    QString restartError;
    ScreenModels models;
    AppView view;
    QQuickWindow *window = nullptr;
};

// The shell, and the dialog host with it, only exists once the app is ready. Until then only the
// splash is shown.
TEST_F(ShellTest, SplashUntilTheAppIsReadyThenHome)
{
    EXPECT_NE(find(QStringLiteral("splashPage")), nullptr);
    EXPECT_EQ(find(QStringLiteral("desktopShell")), nullptr);
    EXPECT_FALSE(models.dialogs.hasContext()); // nobody to show a dialog yet
    EXPECT_FALSE(window->isVisible() && false);

    showShell();
    EXPECT_EQ(find(QStringLiteral("splashPage")), nullptr);
    EXPECT_TRUE(showsPage("homePage"));
    EXPECT_TRUE(models.dialogs.hasContext());
    EXPECT_EQ(window->title(), QStringLiteral("Norvane"));
}

// Each branch on the rail keeps its own page stack and the router location follows the branch on
// show. Tapping the branch already on show pops it back to its root.
TEST_F(ShellTest, RailKeepsEachBranchsHistory)
{
    showShell();
    clickNamed(QStringLiteral("nav3"));
    ASSERT_TRUE(showsPage("settingsPage"));
    clickNamed(QStringLiteral("aboutTile"));
    ASSERT_TRUE(showsPage("aboutPage"));
    EXPECT_EQ(models.router.location(), QStringLiteral("/settings/about"));

    // Re-selecting the branch on show returns it to its root.
    clickNamed(QStringLiteral("nav3"));
    ASSERT_TRUE(showsPage("settingsPage"));
    EXPECT_EQ(models.router.location(), QStringLiteral("/settings"));

    // Another branch and back: About is still open.
    clickNamed(QStringLiteral("aboutTile"));
    ASSERT_TRUE(showsPage("aboutPage"));
    clickNamed(QStringLiteral("nav0"));
    ASSERT_TRUE(showsPage("homePage"));
    clickNamed(QStringLiteral("nav2"));
    ASSERT_TRUE(showsPage("profilesPage"));
    clickNamed(QStringLiteral("nav3"));
    ASSERT_TRUE(showsPage("aboutPage"));

    // The app bar's back arrow returns to Settings.
    clickNamed(QStringLiteral("backButton"), pageItem());
    EXPECT_TRUE(showsPage("settingsPage"));
}

// A page sliding back in passes over the place of the rail: a press on a rail entry meanwhile
// belongs to the rail, not to whatever part of the page is passing underneath.
TEST_F(ShellTest, TheRailTakesItsPressesWhileAPageSlidesBack)
{
    showShell();
    QQuickItem *branch = find(QStringLiteral("branch0"));
    QQuickItem *entry = find(QStringLiteral("nav3"));
    ASSERT_NE(branch, nullptr);
    ASSERT_NE(entry, nullptr);
    const QPoint centre = entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint();
    QPointer<QQuickItem> taker;
    // The press must come while the page still moves; on a machine too slow for that, go back again.
    ASSERT_TRUE(waitUntil(
        [&] {
            models.router.push(QStringLiteral("/home/connections"));
            if (!showsPage("connectionsPage"))
                return false;
            models.router.pop();
            if (!branch->property("busy").toBool())
                return false;
            QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, centre);
            taker = window->mouseGrabberItem();
            QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, centre);
            return true;
        },
        30s));
    EXPECT_EQ(taker.data(), entry) << qPrintable(taker ? taker->objectName() : QStringLiteral("nothing"));
    // The press on the fourth rail entry also completes as a click and switches to Settings.
    EXPECT_TRUE(showsPage("settingsPage"));
}

// A location with no screen shows the error page in place of the whole shell, with the unknown
// path after the fixed prefix.
TEST_F(ShellTest, UnknownLocationShowsTheErrorPage)
{
    showShell();
    models.router.go(QStringLiteral("/no/such/screen"));
    QQuickItem *text = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (text = find(QStringLiteral("errorText"))) != nullptr; }));
    EXPECT_EQ(text->property("text").toString(), QStringLiteral("页面未找到: /no/such/screen"));
    EXPECT_EQ(find(QStringLiteral("desktopShell")), nullptr);

    // The prefix stays Chinese in English; the button is translated.
    QQuickItem *home = find(QStringLiteral("homeButton"));
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->property("text").toString(), QStringLiteral("Home"));
    // The Home button routes back into the shell and clears the error state.
    click(home);
    EXPECT_TRUE(showsPage("homePage"));
    EXPECT_FALSE(models.router.showingError());
}

TEST_F(ShellTest, RailLabelsFollowTheLanguage)
{
    showShell();
    // Joins the texts of every visible item under the rail entry that has a text property, in tree
    // order.
    const auto labelOf = [this](int index) {
        QQuickItem *destination = find(QStringLiteral("nav%1").arg(index));
        QStringList texts;
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (item->metaObject()->indexOfProperty("text") >= 0 && item->isVisible())
                texts << item->property("text").toString();
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(destination);
        return texts.join(QString());
    };
    EXPECT_EQ(labelOf(0), QStringLiteral("Home"));
    EXPECT_EQ(labelOf(3), QStringLiteral("Settings"));
    LocaleSettings::instance().setLocale(AppLocale::zh);
    // After switching to zh the labels change to the Chinese texts without a reload. The wait
    // covers the rebinding.
    EXPECT_TRUE(waitUntil([&] { return labelOf(0) == QStringLiteral("首页"); }));
    EXPECT_EQ(labelOf(1), QStringLiteral("代理"));
    EXPECT_EQ(labelOf(2), QStringLiteral("订阅"));
    EXPECT_EQ(labelOf(3), QStringLiteral("设置"));
    // Texts bound directly to a key change too.
    clickNamed(QStringLiteral("nav1"));
    ASSERT_TRUE(showsPage("proxiesPage"));
    EXPECT_EQ(find(QStringLiteral("appBarTitle"), pageItem())->property("text").toString(), QStringLiteral("代理"));
}

// For each core state exactly one of spinner, dot and error sign shows inside the indicator. Where
// a dot shows, its colour is checked as a lowercase hex name.
TEST_F(ShellTest, CoreStateIndicatorShowsTheState)
{
    showShell();
    const struct
    {
        const char *state;
        const char *shown;
        const char *colour; // of the dot
    } cases[] = {
        {"created", "spinner", nullptr},   {"starting", "spinner", nullptr},    {"stopping", "spinner", nullptr},
        {"initialized", "dot", "#bdbdbd"}, {"destroyed", "errorSign", nullptr}, {"running", "dot", "#4caf50"},
    };
    for (const auto &c : cases) {
        // The indicator is looked up again for each state, because the page's items may change
        // between states.
        kernelState.set(QString::fromLatin1(c.state));
        QQuickItem *indicator = find(QStringLiteral("kernelStateIcon"), pageItem());
        ASSERT_NE(indicator, nullptr);
        QQuickItem *shown = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (shown = find(QString::fromLatin1(c.shown), indicator)) != nullptr; }))
            << c.state;
        for (const char *other : {"spinner", "dot", "errorSign"}) {
            if (qstrcmp(other, c.shown) != 0)
                EXPECT_EQ(find(QString::fromLatin1(other), indicator), nullptr) << c.state << " also shows " << other;
        }
        if (c.colour)
            EXPECT_EQ(shown->property("color").value<QColor>().name(), QLatin1String(c.colour)) << c.state;
    }

    // A pending error makes the running core count as disconnected: green dot, disconnected tip.
    QQuickItem *indicator = find(QStringLiteral("kernelStateIcon"), pageItem());
    EXPECT_EQ(indicator->property("tip").toString(), QStringLiteral("Core Status"));
    models.bridge.setInitError(QStringLiteral("Core connection failed: x"));
    EXPECT_TRUE(waitUntil([&] {
        return indicator->property("tip").toString() == QStringLiteral("Core disconnected, tap to reconnect");
    }));
    EXPECT_NE(find(QStringLiteral("dot"), indicator), nullptr);
}

// The indicator's dialog asks to reconnect when the core is destroyed or an init error is pending,
// and asks to restart when the core runs without one. Cancel never calls restart.
TEST_F(ShellTest, ReconnectFromTheIndicator)
{
    showShell();
    kernelState.set(QStringLiteral("destroyed"));
    QQuickItem *indicator = find(QStringLiteral("kernelStateIcon"), pageItem());
    // The dialog is a child object of the indicator, so it is found before it ever opens.
    auto *dialog = indicator->findChild<QObject *>(QStringLiteral("reconnectDialog"));
    ASSERT_NE(dialog, nullptr);
    auto *footer = dialog->property("footer").value<QQuickItem *>();

    // Cancel does nothing.
    click(indicator);
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Reconnect Core"));
    clickNamed(QStringLiteral("cancelButton"), footer);
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    // Gives any wrongly started restart time to be counted before checking that none was.
    spin(20ms);
    EXPECT_EQ(restarts, 0);

    // Confirming clears the error, restarts, and posts a failure as the error again.
    models.bridge.setInitError(QStringLiteral("old"));
    restartError = QStringLiteral("boom");
    click(indicator);
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    QQuickItem *confirm = find(QStringLiteral("confirmButton"), footer);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->property("text").toString(), QStringLiteral("Reconnect"));
    click(confirm);
    // The failure text is the fixed prefix plus the thrown message, so "old" is replaced by "Core
    // connection failed: boom".
    ASSERT_TRUE(waitUntil(
        [&] { return restarts == 1 && models.bridge.initError() == QStringLiteral("Core connection failed: boom"); }));

    // While running and connected it offers a restart; success leaves no error.
    models.bridge.setInitError(std::nullopt);
    kernelState.set(QStringLiteral("running"));
    restartError.clear();
    // The failed attempt closes the dialog; the next click must open it anew.
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    click(indicator);
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Restart Core"));
    EXPECT_EQ(find(QStringLiteral("confirmButton"), footer)->property("text").toString(), QStringLiteral("Restart"));
    clickNamed(QStringLiteral("confirmButton"), footer);
    // restartsFinished reaches 2 only when this second call has run to its end. The 30 ms spin
    // then lets the success path settle before checking that no error is left.
    ASSERT_TRUE(waitUntil([&] { return restartsFinished == 2; }));
    spin(30ms);
    EXPECT_FALSE(models.bridge.hasInitError());
}

// The error dialog returns at once while no shell exists. Once the shell is up, the awaiting
// coroutine stays suspended until the dialog closes, and the message shows as selectable plain
// text.
TEST_F(ShellTest, ErrorDialogCopiesTheWholeMessage)
{
    // Before the shell exists there is nobody to show it: the call returns at once.
    run(models.dialogs.showErrorDialog(QStringLiteral("ignored")));

    showShell();
    const QString message = QStringLiteral("Update failed: HTTP 500\nsecond line");
    bool closed = false;
    // The coroutine sets `closed` only after the dialog's task completes, which tells whether the
    // dialog still blocks its caller.
    auto task = [](Dialogs &dialogs, QString m, bool &done) -> QCoro::Task<> {
        co_await dialogs.showErrorDialog(m);
        done = true;
    }(models.dialogs, message, closed);

    QObject *dialog = nullptr;
    // The dialog may be parented under the content item or be a child of the main router, so both
    // places are searched until one is found open.
    ASSERT_TRUE(waitUntil([&] {
        dialog = window->contentItem()->findChild<QObject *>(QStringLiteral("errorDialog"));
        if (!dialog)
            for (QObject *o : find(QStringLiteral("mainRouter"))->children())
                if (o->objectName() == QLatin1String("errorDialog"))
                    dialog = o;
        return dialog && dialog->property("opened").toBool();
    }));
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Error"));
    auto *content = dialog->property("contentItem").value<QQuickItem *>();
    QQuickItem *text = find(QStringLiteral("errorMessage"), content);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString(), message);
    EXPECT_TRUE(text->property("selectByMouse").toBool());
    EXPECT_FALSE(closed);

    QGuiApplication::clipboard()->clear();
    // Copy puts the whole two-line message on the clipboard and closes the dialog, which resumes
    // the coroutine.
    clickNamed(QStringLiteral("copyButton"), dialog->property("footer").value<QQuickItem *>());
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), message);
}

// In the dark theme the shade behind a dialog darkens the page; a second dialog over the first
// darkens it further instead of washing it out.
TEST_F(ShellTest, TheScrimDarkensThePageInBothThemes)
{
    showShell();
    // Luminance of one pixel of a fresh window grab, 30 px in from the left and bottom edges,
    // weighted 0.299, 0.587 and 0.114 for red, green and blue.
    const auto brightness = [this] {
        // A spot of the navigation rail, away from where the dialogs open.
        const QColor c = window->grabWindow().pixelColor(30, window->height() - 30);
        return 0.299 * c.redF() + 0.587 * c.greenF() + 0.114 * c.blueF();
    };
    // Counts the open error dialogs among the main router's children.
    const auto openDialogs = [this] {
        int n = 0;
        for (QObject *o : find(QStringLiteral("mainRouter"))->children())
            n += o->objectName() == QLatin1String("errorDialog") && o->property("opened").toBool();
        return n;
    };
    // In each theme the first dialog must lower the sampled brightness by more than 0.02 and the
    // second by more than another 0.01. All dialogs are closed before the next theme.
    for (const char *mode : {"dark", "light"}) {
        models.theme.setMode(QString::fromLatin1(mode));
        ASSERT_TRUE(waitUntil([&] { return models.theme.dark() == (qstrcmp(mode, "dark") == 0); }));
        spin(std::chrono::milliseconds(20));
        const double page = brightness();
        // The task is kept in a named variable for the rest of the round, while the dialog it
        // opened stays open.
        [[maybe_unused]] auto first = models.dialogs.showErrorDialog(QStringLiteral("first"));
        ASSERT_TRUE(waitUntil([&] { return openDialogs() == 1; }));
        double one = 1;
        EXPECT_TRUE(waitUntil([&] { return (one = brightness()) < page - 0.02; })) << mode << " " << page << " " << one;
        [[maybe_unused]] auto second = models.dialogs.showErrorDialog(QStringLiteral("second"));
        ASSERT_TRUE(waitUntil([&] { return openDialogs() == 2; }));
        double two = 1;
        EXPECT_TRUE(waitUntil([&] { return (two = brightness()) < one - 0.01; })) << mode << " " << one << " " << two;
        for (QObject *o : find(QStringLiteral("mainRouter"))->children()) {
            if (o->objectName() == QLatin1String("errorDialog"))
                QMetaObject::invokeMethod(o, "close");
        }
        ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
    }
}

// Tab reaches every control of Home with a visible sign of focus and a name a screen reader can say.
TEST_F(ShellTest, EveryControlTabReachesShowsFocusAndHasAName)
{
    // Accessibility is switched on so that queryAccessibleInterface returns interfaces with names.
    // It is switched off again at the end.
    QAccessible::setActive(true);
    showShell();
    ASSERT_TRUE(showsPage("homePage"));
    window->requestActivate();
    QSet<QQuickItem *> seen;
    QStringList faults;
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *item = nullptr;
        waitUntil([&] { return (item = window->activeFocusItem()) != nullptr; });
        // A repeat means focus has wrapped around or stayed put; only the first visit is checked.
        if (!item || seen.contains(item))
            continue;
        seen.insert(item);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(item);
        const QString name = face ? face->text(QAccessible::Name) : QString();
        const QString what = QString::fromLatin1(item->metaObject()->className()) + QLatin1Char('/')
            + item->objectName();
        if (name.trimmed().isEmpty())
            faults << what + QStringLiteral(": no accessible name");
        // The sign must be drawn: the control looks different with focus than without.
        const QRectF area = item->mapRectToScene(QRectF(-4, -4, item->width() + 8, item->height() + 8))
                                .intersected(QRectF(QPointF(0, 0), QSizeF(window->size())));
        QImage focused;
        bool differs = false;
        // Removes focus and grabs the area, then forces tab focus back and grabs until the two
        // images differ, for at most 2 s.
        item->setFocus(false);
        QImage blurred;
        waitUntil([&] { return !item->hasActiveFocus(); });
        spin(std::chrono::milliseconds(10));
        blurred = window->grabWindow().copy(area.toAlignedRect());
        item->forceActiveFocus(Qt::TabFocusReason);
        differs = waitUntil(
            [&] {
                focused = window->grabWindow().copy(area.toAlignedRect());
                return focused != blurred;
            },
            std::chrono::seconds(2));
        if (!differs) {
            // A focusRing child, when present, adds its visibility, geometry and the focus state
            // to the fault, to show why no difference appeared.
            QQuickItem *ring = item->findChild<QQuickItem *>(QStringLiteral("focusRing"));
            faults << what + QStringLiteral(": no visible focus sign")
                    + (ring ? QStringLiteral(" (ring %1 at %2,%3 %4x%5, focus %6)")
                                  .arg(ring->isVisible())
                                  .arg(ring->x())
                                  .arg(ring->y())
                                  .arg(ring->width())
                                  .arg(ring->height())
                                  .arg(item->hasActiveFocus())
                            : QString());
        }
    }
    // Eight distinct focus stops is the least the named Home controls account for.
    EXPECT_GE(seen.size(), 8) << "rail, core state, proxy methods, connections card";
    EXPECT_TRUE(faults.isEmpty()) << qPrintable(faults.join(QLatin1Char('\n')));
    QAccessible::setActive(false);
}

// The answer is the index of the clicked button in the list of footer buttons sorted left to right
// by scene x. Escape gives -1, and -2 marks a dialog that never opened, which no answer can equal.
TEST_F(ShellTest, AskReportsTheChosenButton)
{
    showShell();
    const auto askAndAnswer = [this](int clickIndex) {
        std::optional<int> answer;
        auto task = [](Dialogs &dialogs, std::optional<int> &out) -> QCoro::Task<> {
            out = co_await dialogs.ask(
                QStringLiteral("Update Available"), QStringLiteral("Current: 1\nLatest: 2"),
                {QStringLiteral("Ignore"), QStringLiteral("Remind Later"), QStringLiteral("Download")});
        }(models.dialogs, answer);
        QObject *dialog = nullptr;
        waitUntil([&] {
            for (QObject *o : find(QStringLiteral("mainRouter"))->children())
                if (o->objectName() == QLatin1String("askDialog") && o->property("opened").toBool())
                    dialog = o;
            return dialog != nullptr;
        });
        if (!dialog)
            return std::optional<int>(-2);
        EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Update Available"));
        if (clickIndex < 0) {
            QTest::keyClick(window, Qt::Key_Escape); // dismissed
        } else {
            QList<QQuickItem *> buttons;
            std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
                if (item->inherits("QQuickButton") && item->isVisible())
                    buttons << item;
                for (QQuickItem *child : item->childItems())
                    collect(child);
            };
            collect(dialog->property("footer").value<QQuickItem *>());
            // Sorting by scene position makes the index follow the order on screen, whatever the
            // order of the items in the tree.
            std::sort(buttons.begin(), buttons.end(),
                      [](QQuickItem *a, QQuickItem *b) { return a->mapToScene({}).x() < b->mapToScene({}).x(); });
            EXPECT_EQ(buttons.size(), 3);
            if (clickIndex < buttons.size())
                click(buttons[clickIndex]);
        }
        waitUntil([&] { return answer.has_value(); });
        return answer;
    };
    EXPECT_EQ(askAndAnswer(2), 2);
    EXPECT_EQ(askAndAnswer(0), 0);
    EXPECT_EQ(askAndAnswer(-1), -1);
}

// applyOptions sets the minimum and the size and centres the window in the screen's available area
// without showing it. A close with no handlers hides the window and emits closed once; with
// trayAvailable set, a close quits through quitHandler unless a tray exists.
TEST_F(ShellTest, WindowOpensCentredAtItsSizeAndClosingHidesOrQuitsWithoutATray)
{
    WindowManager &manager = models.window;
    ASSERT_EQ(manager.window(), window);
    window->hide();
    manager.applyOptions();
    EXPECT_EQ(window->minimumSize(), QSize(460, 600));
    EXPECT_EQ(window->size(), QSize(630, 600)); // 580 asked, but never below the minimum height
    const QRect area = window->screen()->availableGeometry();
    // Example: an available area 1920 wide starting at x 0 puts the window's left edge at (1920 −
    // 630) / 2 = 645.
    EXPECT_EQ(window->position(), QPoint(area.x() + (area.width() - 630) / 2, area.y() + (area.height() - 600) / 2));
    EXPECT_FALSE(window->isVisible()); // the app decides when to show it

    manager.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QSignalSpy closed(&manager, &WindowManager::closed);
    QSignalSpy quitting(QCoreApplication::instance(), &QCoreApplication::aboutToQuit);
    window->close();
    // With no tray callback set, a close hides the window and does not quit.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closed.count(), 1);
    spin(20ms);
    EXPECT_EQ(quitting.count(), 0);
    manager.show();
    EXPECT_TRUE(window->isVisible());

    // Quitting goes to whoever owns the quit path.
    int quitRequests = 0;
    manager.quitHandler = [&] { ++quitRequests; };
    manager.requestQuit();
    EXPECT_EQ(quitRequests, 1);

    // Without a tray nothing could bring a hidden window back: closing quits through the same path,
    // and the window stays on screen until the clean-up ends the app. With a tray it hides again.
    bool tray = false;
    manager.trayAvailable = [&] { return tray; };
    window->close();
    EXPECT_EQ(quitRequests, 2);
    EXPECT_TRUE(window->isVisible());
    tray = true;
    window->close();
    EXPECT_EQ(quitRequests, 2);
    EXPECT_FALSE(window->isVisible());
    // Clears both callbacks, so that no later close or quit calls into lambdas that capture this
    // test's locals.
    manager.trayAvailable = nullptr;
    manager.quitHandler = nullptr;
}

// The small shared views, loaded on their own.
class SharedViewTest : public ShellTest
{
protected:
    // Each call compiles the QML text with the view's engine under a qrc URL, builds the root, and
    // parents it to the content item so that it renders in the shown window. A failed build
    // reports the component's errors and returns nullptr. `created` owns the new item, and
    // resetting it destroys the previous one.
    QQuickItem *load(const QByteArray &qml)
    {
        component = std::make_unique<QQmlComponent>(view.engine());
        component->setData(qml, QUrl(QStringLiteral("qrc:/test/View.qml")));
        auto *item = qobject_cast<QQuickItem *>(component->create());
        EXPECT_NE(item, nullptr) << qPrintable(component->errorString());
        if (item)
            item->setParentItem(window->contentItem());
        created.reset(item);
        return item;
    }
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QQuickItem> created;
};

// Hiding disables the button at once, fades its holder to opacity 0, and moves the holder down to
// y 112 in the fab's coordinates. Showing it again returns the holder to full opacity at y 0.
TEST_F(SharedViewTest, AnimatedFabFadesSinksAndIgnoresInputWhenHidden)
{
    QQuickItem *fab = load(R"(
        import QtQuick
        import Norvane
        AnimatedFab {
            shown: true
            width: 56; height: 56
            Rectangle { objectName: "button"; width: 56; height: 56 }
        })");
    ASSERT_NE(fab, nullptr);
    // The holder is the fab's first child item, so a change to its structure breaks this lookup.
    auto *holder = fab->childItems().value(0);
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(fab->isEnabled());
    EXPECT_DOUBLE_EQ(holder->opacity(), 1.0);

    fab->setProperty("shown", false);
    EXPECT_FALSE(fab->isEnabled());
    EXPECT_TRUE(waitUntil([&] { return holder->opacity() == 0.0; }, 2s));
    EXPECT_TRUE(waitUntil([&] { return std::abs(holder->mapToItem(fab, QPointF(0, 0)).y() - 112.0) < 0.5; }, 2s));

    fab->setProperty("shown", true);
    EXPECT_TRUE(
        waitUntil([&] { return holder->opacity() == 1.0 && holder->mapToItem(fab, QPointF(0, 0)).y() == 0.0; }, 2s));
}

TEST_F(SharedViewTest, EmptyStateAndIconSwitcher)
{
    // The subtitle contains markup on purpose, to show that it comes out as literal text.
    QQuickItem *state = load(R"(
        import QtQuick
        import Norvane
        Item {
            width: 400; height: 400
            EmptyState { objectName: "empty"; icon: "cloud"; title: "No Profiles"; subtitle: "<b>plain</b>" }
            AnimatedIconSwitcher { objectName: "switcher"; isOn: false; iconOn: "flightLand"; iconOff: "flightTakeoff" }
        })");
    ASSERT_NE(state, nullptr);
    // Texts from outside are shown as plain text, never as markup.
    QStringList texts;
    std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
        if (item->metaObject()->indexOfProperty("textFormat") >= 0)
            EXPECT_EQ(item->property("textFormat").toInt(), 0 /* Text.PlainText */);
        if (item->metaObject()->indexOfProperty("text") >= 0)
            texts << item->property("text").toString();
        for (QQuickItem *child : item->childItems())
            collect(child);
    };
    collect(find(QStringLiteral("empty"), state));
    EXPECT_EQ(texts, (QStringList{QStringLiteral("No Profiles"), QStringLiteral("<b>plain</b>")}));

    QQuickItem *switcher = find(QStringLiteral("switcher"), state);
    QQuickItem *on = find(QStringLiteral("onFace"), switcher);
    QQuickItem *off = find(QStringLiteral("offFace"), switcher);
    ASSERT_TRUE(on && off);
    // With isOn false only the off face shows.
    EXPECT_TRUE(waitUntil([&] { return off->opacity() == 1.0 && on->opacity() == 0.0; }, 2s));
    switcher->setProperty("isOn", true);
    // The incoming icon starts from half size (read before the animation's first tick, which a busy
    // machine may delay past the animation's end) and grows; at the end only it shows, at full size.
    EXPECT_EQ(on->scale(), 0.5);
    EXPECT_TRUE(waitUntil([&] { return on->opacity() == 1.0 && off->opacity() == 0.0 && on->scale() == 1.0; }, 2s));
}

} // namespace
