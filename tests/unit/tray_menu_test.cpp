// The tray menu service and the app's side of the tray channel, against a scripted host on a
// private pair of messengers: what the menu holds, when it is rebuilt, and what clicks do.
#include <gtest/gtest.h>

#include <QImage>

#include "asynctest.h"
#include "core/libcore.h"
#include "i18n/localesettings.h"
#include "logcapture.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/traymenuservice.h"
#include "temphome.h"
#include "ui/dialogs.h"
#include "uiprompts.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

namespace {

// The host's side: records every call and answers as told.
class FakeTrayHost
{
public:
    // The channel is named "desktop_tray" on the toHost messenger, which is the same messenger the
    // DesktopTray under test sends on, so every app-to-host call ends up in this handler.
    explicit FakeTrayHost(ChannelMessenger &messenger)
        : m_channel(QStringLiteral("desktop_tray"), messenger)
    {
        // The call is recorded before the answer is chosen, so a refused call still shows up in
        // calls and count().
        m_channel.setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<MethodResult> {
            calls.append({method, arguments});
            if (method == failing)
                co_return MethodResult::error(QStringLiteral("INVALID_ARGS"),
                                              QStringLiteral("Missing or invalid base64Icon"));
            // Every method other than failing gets a plain success, which is enough for the app to
            // go on.
            co_return MethodResult::success(true);
        });
    }

    // One host call as it arrived: the method name and its untouched argument map.
    struct Call
    {
        QString method;
        QVariant arguments;
    };
    // Kept in arrival order, so first() is the earliest call and the reverse scans below find the
    // latest.
    QList<Call> calls;
    // Name of the one method the host answers with an INVALID_ARGS error instead of success.
    QString failing;

    [[nodiscard]] int count(const QString &method) const
    {
        // Counts exact name matches across all recorded calls, whatever their arguments.
        return int(std::count_if(calls.begin(), calls.end(), [&](const Call &c) { return c.method == method; }));
    }
    // The items of the last menu sent, as "label|type|checked" (checked: 1, 0 or -).
    [[nodiscard]] QStringList lastMenu() const
    {
        // Scans from the newest call, so only the most recent setContextMenu is read, and an empty
        // list comes back if none was sent.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->method != QLatin1String("setContextMenu"))
                continue;
            QStringList out;
            const QVariantList items =
                it->arguments.toMap().value(QStringLiteral("menu")).toMap().value(QStringLiteral("items")).toList();
            for (const QVariant &v : items) {
                const QVariantMap m = v.toMap();
                // An item with no "checked" key gives "-", so "0" (unchecked) stays distinct from
                // "not a checkbox" in the expected strings.
                const QString checked = m.contains(QStringLiteral("checked"))
                    ? (m.value(QStringLiteral("checked")).toBool() ? QStringLiteral("1") : QStringLiteral("0"))
                    : QStringLiteral("-");
                out << m.value(QStringLiteral("label")).toString() + QLatin1Char('|')
                        + m.value(QStringLiteral("type")).toString() + QLatin1Char('|') + checked;
            }
            return out;
        }
        return {};
    }

    // The argument of the last call of `method` (the tooltip text, or the icon's PNG bytes).
    [[nodiscard]] QString lastToolTip() const
    {
        // Scans newest first; returns an empty string when no setToolTip was sent yet.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->method == QLatin1String("setToolTip"))
                return it->arguments.toMap().value(QStringLiteral("toolTip")).toString();
        }
        return {};
    }
    [[nodiscard]] QImage lastIcon() const
    {
        // Decodes the base64 text back to PNG bytes and loads them; a null QImage means no setIcon
        // call or undecodable data.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->method == QLatin1String("setIcon"))
                return QImage::fromData(QByteArray::fromBase64(
                    it->arguments.toMap().value(QStringLiteral("base64Icon")).toString().toLatin1()));
        }
        return {};
    }

private:
    // Holds the handler installed in the constructor for as long as the fake host lives.
    MethodChannel m_channel;
};

} // namespace

// Members are constructed in declaration order, so the two messengers exist before the fake host
// and the tray that take references to them, and the service is built last from core, app, config
// and tray.
class TrayMenuTest : public ::testing::Test
{
protected:
    // English is set first so that menu labels and tooltips match the literal strings in the
    // tests; every service callback is replaced by a recorder so clicks can be checked without a
    // window or a real core.
    void SetUp() override
    {
        LocaleSettings::instance().setLocale(AppLocale::en);
        service.showWindow = [this] { ++windowShown; };
        service.quitApp = [this] { steps << QStringLiteral("quit"); };
        // Records "tun:on", "system:off" and the like, then yields for 1 ms so the toggle finishes
        // later, and only after that throws if toggleError is set.
        service.toggleProxy = [this](bool tun, bool on) -> QCoro::Task<> {
            toggles << QStringLiteral("%1:%2").arg(tun ? u"tun" : u"system", on ? u"on" : u"off");
            co_await sleepFor(std::chrono::milliseconds(1));
            if (!toggleError.isEmpty())
                throw Error(toggleError);
        };
        service.changeMode = [this](const QString &mode) { modes << mode; };
        // Collects the message text so a test can check exactly what would have been shown.
        service.showError = [this](QString message) -> QCoro::Task<> {
            errors << message;
            co_return;
        };
        service.disposeCore = [this]() -> QCoro::Task<> {
            steps << QStringLiteral("dispose");
            co_return;
        };
        service.closeLog = [this]() -> QCoro::Task<> {
            steps << QStringLiteral("closeLog");
            co_return;
        };
    }

    // Prompts are set before initTray, and settle() afterwards lets the icon, tooltip and first
    // menu sends and their replies go through.
    void init()
    {
        service.setPrompts(&windowPrompts());
        run(service.initTray());
        settle();
    }
    // Lets the sends and replies of the last change go through.
    void settle() { spin(std::chrono::milliseconds(40)); }
    // Sends a host event to the app.
    void event(const QString &method, const QVariant &arguments = {})
    {
        // A fresh channel with the tray's name on the fromHost messenger plays the host sending an
        // event to the app; the reply is ignored.
        MethodChannel host(QStringLiteral("desktop_tray"), fromHost);
        (void)run(host.invokeMethod(method, arguments));
    }
    // Waits until the last menu sent reads as expected.
    ::testing::AssertionResult menuIs(const QStringList &expected)
    {
        // Polls because menus are sent asynchronously; on failure the message carries the last
        // menu actually sent.
        if (waitUntil([&] { return host.lastMenu() == expected; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << qPrintable(host.lastMenu().join(QStringLiteral(", ")));
    }
    ::testing::AssertionResult entryIs(qsizetype index, const QString &expected)
    {
        // value(index) yields an empty string for an index past the end, so a shorter menu fails
        // the check instead of reading out of range.
        if (waitUntil([&] { return host.lastMenu().value(index) == expected; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << qPrintable(host.lastMenu().value(index));
    }
    void clickLabel(const QString &label)
    {
        // The id is taken from the app's current menu, not the host's record, because ids change
        // on each rebuild and a stale one would be ignored.
        ASSERT_TRUE(tray.menu().has_value());
        for (const TrayMenuItem &item : tray.menu()->items) {
            if (item.label == label) {
                event(QStringLiteral("onTrayMenuItemClick"), QVariantMap{{QStringLiteral("id"), item.id}});
                settle();
                return;
            }
        }
        // Reached only when no item has the label; FAIL ends this void helper, and the caller's
        // test continues with the failure recorded.
        FAIL() << "no entry " << qPrintable(label);
    }

    // First member, so the settings directory exists before the config and app state that may
    // write to it.
    TempHome home;
    CoreConfig config;
    AppState app{config};
    LibCore core;
    ChannelMessenger toHost;
    ChannelMessenger fromHost;
    FakeTrayHost host{toHost};
    DesktopTray tray{toHost, fromHost};
    TrayMenuService service{core, app, config, tray};
    int windowShown = 0;
    QStringList toggles;
    QStringList modes;
    QStringList errors;
    QStringList steps;
    QString toggleError;
};

// With the app not yet ready, the menu holds only the window entry and Exit.
TEST_F(TrayMenuTest, BeforeStartUpOnlyShowAndExit)
{
    init();
    EXPECT_EQ(host.count(QStringLiteral("setIcon")), 1);
    // The icon must be the very first call the host sees, before any tooltip or menu.
    const QVariantMap icon = host.calls.first().arguments.toMap();
    const QByteArray png = QByteArray::fromBase64(icon.value(QStringLiteral("base64Icon")).toString().toLatin1());
    // A PNG starts with byte 0x89 followed by "PNG".
    EXPECT_TRUE(png.startsWith("\x89PNG"));
    EXPECT_TRUE(icon.value(QStringLiteral("iconPath")).toString().endsWith(QStringLiteral("norvane.png")));
    // Both effects send the first menu.
    EXPECT_EQ(host.count(QStringLiteral("setContextMenu")), 2);
    EXPECT_TRUE(menuIs(QStringList{"Show Window|normal|-", "|separator|-", "Exit|normal|-"}));
}

// The tooltip lists proxy state and mode once the app is ready, and the icon gets a green mark at
// its lower right while the proxy is on.
TEST_F(TrayMenuTest, TooltipAndIconSayWhetherTheProxyIsOn)
{
    init();
    const auto tipIs = [&](const QString &expected) {
        return waitUntil([&] { return host.lastToolTip() == expected; })
            ? ::testing::AssertionSuccess()
            : ::testing::AssertionFailure() << "tooltip " << host.lastToolTip().toStdString();
    };
    EXPECT_TRUE(tipIs(QStringLiteral("Norvane")));
    const QImage off = host.lastIcon();
    ASSERT_FALSE(off.isNull());

    // Readiness lengthens the tooltip; the icon is not sent again because its picture does not
    // change.
    app.appReady.set(true);
    EXPECT_TRUE(tipIs(QStringLiteral("Norvane\nSystem Proxy: off\nMode: Rule")));
    EXPECT_EQ(host.count(QStringLiteral("setIcon")), 1); // still off: nothing new to draw

    // copyWith changes only systemProxy and keeps the rest of the current config.
    config.coreConfig.set(config.coreConfig.peek().copyWith({.systemProxy = true}));
    core.mode.set(QStringLiteral("global"));
    EXPECT_TRUE(tipIs(QStringLiteral("Norvane\nSystem Proxy: on\nMode: Global")));
    ASSERT_TRUE(waitUntil([&] { return host.count(QStringLiteral("setIcon")) == 2; }));
    const QImage on = host.lastIcon();
    ASSERT_EQ(on.size(), off.size());
    EXPECT_NE(on, off);
    // The mark sits at the lower right; the rest of the picture is the app's icon as before.
    const QColor mark = on.pixelColor(on.width() * 4 / 5, on.height() * 4 / 5);
    EXPECT_GT(mark.green(), mark.red() + 40);
    EXPECT_EQ(on.pixelColor(on.width() / 4, on.height() / 4), off.pixelColor(off.width() / 4, off.height() / 4));

    LocaleSettings::instance().setLocale(AppLocale::zh);
    // Bumping localeVersion is how the test tells the service the language changed, so labels are
    // re-read in Chinese.
    app.localeVersion.set(app.localeVersion.peek() + 1);
    EXPECT_TRUE(tipIs(QStringLiteral("Norvane\n系统代理：已开启\n模式：全局")));

    config.coreConfig.set(config.coreConfig.peek().copyWith({.systemProxy = false}));
    ASSERT_TRUE(waitUntil([&] { return host.count(QStringLiteral("setIcon")) == 3; }));
    // Both sides are converted to one pixel format so the comparison is by pixels, not by how each
    // PNG happened to decode.
    EXPECT_EQ(host.lastIcon().convertToFormat(QImage::Format_ARGB32), off.convertToFormat(QImage::Format_ARGB32));
}

// Layout checked by index: 0 Show Window, 1 separator, 2 proxy entry, 3 separator, 4 to 6 the
// modes, then separator and Exit.
TEST_F(TrayMenuTest, MenuFollowsStartUpMethodModesAndLanguage)
{
    init();
    app.appReady.set(true);
    settle();
    EXPECT_TRUE(
        menuIs(QStringList{"Show Window|normal|-", "|separator|-", "System Proxy|checkbox|0", "|separator|-",
                           "Rule|radio|1", "Global|radio|0", "Direct|radio|0", "|separator|-", "Exit|normal|-"}));

    // TUN chosen and on: the entry reads "TUN Mode" and is checked.
    app.tunIf.set(true);
    // With TUN chosen in app state and enabled in config, entry 2 switches to the TUN label and
    // its check follows the TUN setting.
    config.coreConfig.set(config.coreConfig.peek().copyWith({.tun = TunConfig{true}}));
    settle();
    EXPECT_TRUE(entryIs(2, QStringLiteral("TUN Mode|checkbox|1")));
    // Back to the system proxy: relabelled and checked by systemProxy.
    app.tunIf.set(false);
    settle();
    EXPECT_TRUE(entryIs(2, QStringLiteral("System Proxy|checkbox|0")));
    config.coreConfig.set(config.coreConfig.peek().copyWith({.systemProxy = true}));
    settle();
    EXPECT_TRUE(entryIs(2, QStringLiteral("System Proxy|checkbox|1")));

    // The check follows the core's mode exactly; unknown names are shown as they are.
    core.availableModes.set({QStringLiteral("rule"), QStringLiteral("Global"), QStringLiteral("direct")});
    // The check goes to the mode whose name equals the core's mode exactly, so "Global" here
    // checks the entry while "rule" and "direct" stay unchecked.
    core.mode.set(QStringLiteral("Global"));
    settle();
    EXPECT_TRUE(entryIs(5, QStringLiteral("Global|radio|1")));
    EXPECT_EQ(host.lastMenu().mid(4, 3), (QStringList{"Rule|radio|0", "Global|radio|1", "Direct|radio|0"}));

    // No modes: no second separator and no mode entries.
    core.availableModes.set({});
    // An empty mode list drops the mode block and its separator, leaving five items.
    settle();
    EXPECT_TRUE(menuIs(QStringList{"Show Window|normal|-", "|separator|-", "System Proxy|checkbox|1", "|separator|-",
                                   "Exit|normal|-"}));

    // A change of language rebuilds with the new labels.
    const int before = host.count(QStringLiteral("setContextMenu"));
    LocaleSettings::instance().setLocale(AppLocale::zh);
    app.localeVersion.set(app.localeVersion.peek() + 1);
    settle();
    EXPECT_GT(host.count(QStringLiteral("setContextMenu")), before);
    EXPECT_TRUE(menuIs(
        QStringList{"显示窗口|normal|-", "|separator|-", "系统代理|checkbox|1", "|separator|-", "退出|normal|-"}));

    // Ids never repeat across rebuilds.
    QSet<int> ids;
    // Counts every item of every menu ever sent; equal set size and total means no id was reused,
    // so a click on an old menu cannot hit a new item.
    int total = 0;
    for (const auto &call : host.calls) {
        if (call.method != QLatin1String("setContextMenu"))
            continue;
        for (const QVariant &v :
             call.arguments.toMap().value(QStringLiteral("menu")).toMap().value(QStringLiteral("items")).toList()) {
            ids.insert(v.toMap().value(QStringLiteral("id")).toInt());
            ++total;
        }
    }
    EXPECT_EQ(ids.size(), total);
}

// Presses act on mouse down only: left shows the window, right asks the host to pop up the menu.
TEST_F(TrayMenuTest, IconPressesAndMenuClicks)
{
    init();
    app.appReady.set(true);
    settle();

    // Left press shows the window; right press opens the menu; releases do nothing.
    event(QStringLiteral("onTrayIconMouseDown"));
    event(QStringLiteral("onTrayIconMouseUp"));
    settle();
    EXPECT_EQ(windowShown, 1);
    event(QStringLiteral("onTrayIconRightMouseDown"));
    event(QStringLiteral("onTrayIconRightMouseUp"));
    settle();
    EXPECT_EQ(host.count(QStringLiteral("popUpContextMenu")), 1);

    clickLabel(QStringLiteral("Show Window"));
    EXPECT_EQ(windowShown, 2);
    // Clicking the label "Global" passes the lower-case mode name to changeMode.
    clickLabel(QStringLiteral("Global"));
    EXPECT_EQ(modes, QStringList{QStringLiteral("global")});

    // A click on an entry of a menu that was replaced, or with a bad id, does nothing.
    event(QStringLiteral("onTrayMenuItemClick"), QVariantMap{{QStringLiteral("id"), 999999}});
    event(QStringLiteral("onTrayMenuItemClick"), QVariantMap{{QStringLiteral("id"), QStringLiteral("x")}});
    event(QStringLiteral("someOtherEvent"));
    settle();
    EXPECT_EQ(windowShown, 2);
    EXPECT_EQ(modes.size(), 1);

    // The proxy entry flips the chosen method.
    clickLabel(QStringLiteral("System Proxy"));
    EXPECT_TRUE(waitUntil([&] { return !toggles.isEmpty(); }));
    EXPECT_EQ(toggles, QStringList{QStringLiteral("system:on")});
    app.tunIf.set(true);
    config.coreConfig.set(config.coreConfig.peek().copyWith({.tun = TunConfig{true}}));
    settle();
    // TUN is on at this point, so the same entry now asks to turn TUN off.
    clickLabel(QStringLiteral("TUN Mode"));
    EXPECT_TRUE(waitUntil([&] { return toggles.size() == 2; }));
    EXPECT_EQ(toggles.last(), QStringLiteral("tun:off"));
}

// A failing toggle shows its error text once and rebuilds the menu from the real state, so the
// checkbox is not left showing the failed switch.
TEST_F(TrayMenuTest, AFailedSwitchIsReportedAndTheCheckGoesBack)
{
    init();
    app.appReady.set(true);
    settle();
    QObject presenter;
    // Attaching a presenter gives the dialogs a window to show the error on.
    windowDialogs().attach(&presenter);
    toggleError = QStringLiteral("Elevation failed, please retry");
    const int before = host.count(QStringLiteral("setContextMenu"));
    // The click's toggle throws toggleError after its 1 ms wait.
    clickLabel(QStringLiteral("System Proxy"));
    EXPECT_TRUE(waitUntil([&] { return !errors.isEmpty() && host.count(QStringLiteral("setContextMenu")) > before; }));
    EXPECT_EQ(errors, QStringList{toggleError});
    // Rebuilt from the true state: still unchecked.
    EXPECT_TRUE(entryIs(2, QStringLiteral("System Proxy|checkbox|0")));

    // Without a window to show it on, nothing is shown, and the menu is still rebuilt.
    windowDialogs().detach(&presenter);
    const int again = host.count(QStringLiteral("setContextMenu"));
    clickLabel(QStringLiteral("System Proxy"));
    EXPECT_TRUE(waitUntil([&] { return host.count(QStringLiteral("setContextMenu")) > again; }));
    EXPECT_EQ(errors.size(), 1);
}

TEST_F(TrayMenuTest, ExitCleansUpThenQuitsThroughTheHost)
{
    // Captures logging so the clean-up failures below are not written out.
    LogCapture log;
    app.initAppConfig(); // loaded settings are what the flush writes back
    init();
    // Exit runs the steps in order: dispose the core, close the log, then quit, and the settings
    // are written to disk along the way.
    clickLabel(QStringLiteral("Exit"));
    EXPECT_TRUE(waitUntil([&] { return steps.contains(QStringLiteral("quit")); }));
    EXPECT_EQ(steps, (QStringList{QStringLiteral("dispose"), QStringLiteral("closeLog"), QStringLiteral("quit")}));
    EXPECT_TRUE(home.exists(QStringLiteral("settings.json"))); // flushed

    // Clean-up failures do not keep the user from quitting.
    steps.clear();
    // The throw comes before co_return, so the task fails as soon as it is awaited; co_return is
    // only there to make the lambda a coroutine.
    service.disposeCore = []() -> QCoro::Task<> {
        throw StateError(QStringLiteral("gone"));
        co_return;
    };
    service.closeLog = []() -> QCoro::Task<> {
        throw IoError(QStringLiteral("disk full"));
        co_return;
    };
    // Quit still runs even when both clean-up steps throw.
    clickLabel(QStringLiteral("Exit"));
    EXPECT_TRUE(waitUntil([&] { return steps.contains(QStringLiteral("quit")); }));
    EXPECT_EQ(steps, QStringList{QStringLiteral("quit")});
}

// When the host refuses the icon, initTray fails with "code: message" and stops before sending any
// menu.
TEST_F(TrayMenuTest, AHostThatRefusesTheIconFailsInit)
{
    host.failing = QStringLiteral("setIcon");
    EXPECT_EQ(failureOf(service.initTray()), "INVALID_ARGS: Missing or invalid base64Icon");
    EXPECT_EQ(host.count(QStringLiteral("setContextMenu")), 0);
}

TEST(TrayMenuItem, FormatAndIds)
{
    const TrayMenuItem a = TrayMenuItem::make(TrayMenuItemType::checkbox, QStringLiteral("Rule"),
                                              QStringLiteral("rule"), true);
    const TrayMenuItem b = TrayMenuItem::separator();
    // Ids come from one shared counter, so the item made next gets the next number.
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(
        a.toJson(),
        (QVariantMap{{"id", a.id}, {"type", "checkbox"}, {"label", "Rule"}, {"disabled", false}, {"checked", true}}));
    // No key on the wire; no "checked" when it is not set.
    EXPECT_EQ(b.toJson(), (QVariantMap{{"id", b.id}, {"type", "separator"}, {"label", ""}, {"disabled", false}}));
}
