// The host's side of the tray channel: the method calls the app makes, the QMenu built from a menu
// description, the events sent back, and (under an X display with a tray) the icon in a real tray.
//
// The tray icon and the menu are widgets, so this test runs in a QApplication of its own (its main()
// replaces the shared one).
#include <QActionGroup>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "desktoptrayplugin.h"

using namespace norvane;
using namespace testing_support;

namespace {

// Draws a square image filled with one solid colour, saves it as PNG and returns the bytes as
// base64, the form setIcon reads from "base64Icon". The size parameter lets a test send a second
// icon that differs from the first.
QString pngBase64(int size = 64)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(QColor(0x21, 0x96, 0xF3));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// Takes the map by value and returns it unchanged, so a braced list of key/value pairs can stand
// as one QVariantMap element inside a QVariantList initialiser.
QVariantMap item(QVariantMap m)
{
    return m;
}

} // namespace

// The plugin is driven directly through handle(), while anything it sends to the app goes out on
// toApp. The events channel listens on toApp under the same channel name, so the fixture can
// record those events.
class TrayHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each event the plugin sends is logged as its method name, plus ":" and the "id" from the
        // argument map when arguments are present. A map with no "id" key converts to 0, so an
        // entry without an id is logged as ":0". Answering success means the sender never receives
        // an error reply.
        events.setMethodCallHandler([this](QString method, QVariant arguments) -> QCoro::Task<MethodResult> {
            received.append(method
                            + (arguments.isValid() ? QLatin1Char(':')
                                       + QString::number(arguments.toMap().value(QStringLiteral("id")).toInt())
                                                   : QString()));
            co_return MethodResult::success();
        });
    }

    // Calls handle() synchronously and skips the channel, so each test inspects the MethodResult
    // itself: its kind, code, message and value.
    MethodResult call(const QString &method, const QVariant &arguments = {})
    {
        return plugin.handle(method, arguments);
    }
    // Wraps the items in the {"menu": {"items": [...]}} shape that setContextMenu reads.
    MethodResult setMenu(const QVariantList &items)
    {
        return call(QStringLiteral("setContextMenu"), QVariantMap{{"menu", QVariantMap{{"items", items}}}});
    }

    // calls carries requests from the app to the plugin and is only used once serve() is called.
    // toApp carries the plugin's events back to the app.
    ChannelMessenger calls;
    ChannelMessenger toApp;
    MethodChannel events{QStringLiteral("desktop_tray"), toApp};
    DesktopTrayPlugin plugin{calls, toApp};
    // Events in arrival order. Tests compare the whole list, so a missing, extra or reordered
    // event fails.
    QStringList received;
};

TEST_F(TrayHostTest, IconNeedsABase64Image)
{
    // Covers every unusable icon argument: none at all, a non-map, only iconPath, a non-string, an
    // empty string, characters outside base64, and valid base64 that does not decode to an image.
    // Each case must give the same code and message, with no details.
    const MethodResult invalid[] = {
        call(QStringLiteral("setIcon")),
        call(QStringLiteral("setIcon"), QStringLiteral("not a map")),
        call(QStringLiteral("setIcon"), QVariantMap{{"iconPath", "/x.png"}}),
        call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", 42}}),
        call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", ""}}),
        call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", "!!!! not base64 ####"}}),
        call(QStringLiteral("setIcon"),
             QVariantMap{{"base64Icon", QString::fromLatin1(QByteArray("plain text, no picture").toBase64())}}),
    };
    for (const MethodResult &r : invalid) {
        EXPECT_EQ(r.kind(), MethodResult::Kind::error);
        EXPECT_EQ(r.code(), QStringLiteral("INVALID_ARGS"));
        EXPECT_EQ(r.message(), QStringLiteral("Missing or invalid base64Icon"));
        EXPECT_FALSE(r.details().isValid());
    }
    // Rejected calls must not create the tray entry.
    EXPECT_EQ(plugin.trayIcon(), nullptr);

    // Characters outside the alphabet (line breaks) are skipped.
    QString text = pngBase64();
    // Puts a line break inside the base64 text. The call still succeeds, which shows such
    // characters are skipped. The iconPath sent alongside base64Icon has no effect.
    text.insert(10, QStringLiteral("\n"));
    const MethodResult ok = call(QStringLiteral("setIcon"),
                                 QVariantMap{{"base64Icon", text}, {"iconPath", "/ignored"}});
    ASSERT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.value(), QVariant(true));
    QSystemTrayIcon *icon = plugin.trayIcon();
    ASSERT_NE(icon, nullptr);
    // Even though the source image is 64 pixels, the resulting icon must offer an 18x18 size.
    EXPECT_TRUE(icon->icon().availableSizes().contains(QSize(18, 18)));

    // A second icon changes the same tray entry; a bad one leaves it alone.
    ASSERT_TRUE(call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", pngBase64(32)}}).isSuccess());
    // Same pointer as before, so the existing QSystemTrayIcon was updated rather than replaced.
    EXPECT_EQ(plugin.trayIcon(), icon);
    // A failed call leaves the existing icon object in place.
    EXPECT_FALSE(call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", "????"}}).isSuccess());
    EXPECT_EQ(plugin.trayIcon(), icon);

    // The tooltip: set when there is an icon; true whatever the argument.
    EXPECT_EQ(call(QStringLiteral("setToolTip"), QVariantMap{{"toolTip", "Norvane"}}).value(), QVariant(true));
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Norvane"));
    // A non-string toolTip and a missing one both still return true, but the check that follows
    // shows the earlier tooltip is kept.
    EXPECT_EQ(call(QStringLiteral("setToolTip"), QVariantMap{{"toolTip", 3}}).value(), QVariant(true));
    EXPECT_EQ(call(QStringLiteral("setToolTip")).value(), QVariant(true));
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Norvane"));

    // An unknown method gives notImplemented rather than an INVALID_ARGS error.
    EXPECT_EQ(call(QStringLiteral("noSuchMethod")).kind(), MethodResult::Kind::notImplemented);
}

TEST_F(TrayHostTest, BuildsTheMenuFromItsDescription)
{
    EXPECT_EQ(call(QStringLiteral("setContextMenu")).code(), QStringLiteral("INVALID_ARGS"));
    EXPECT_EQ(call(QStringLiteral("setContextMenu"), QVariantMap{{"menu", "x"}}).message(),
              QStringLiteral("Missing menu data"));
    // Rejected menu calls create no menu.
    EXPECT_EQ(plugin.trayMenu(), nullptr);

    // One item per case: normal; separator (its label is dropped); checkbox checked, unchecked and
    // with no "checked" key; disabled; no id with an unknown type; a submenu nested two levels
    // deep; and a "submenu" item that has no submenu map.
    ASSERT_TRUE(
        setMenu(
            {
                item({{"id", 1}, {"type", "normal"}, {"label", "Show Window"}, {"disabled", false}}),
                item({{"id", 2}, {"type", "separator"}, {"label", "ignored"}}),
                item({{"id", 3}, {"type", "checkbox"}, {"label", "System Proxy"}, {"checked", true}}),
                item({{"id", 4}, {"type", "checkbox"}, {"label", "Rule"}, {"checked", false}}),
                item({{"id", 5}, {"type", "checkbox"}, {"label", "Mixed"}}),
                item({{"id", 6}, {"type", "normal"}, {"label", "Greyed"}, {"disabled", true}}),
                item({{"type", "weird"}, {"label", "No id & type"}}),
                item({{"id", 8},
                      {"type", "submenu"},
                      {"label", "More"},
                      {"submenu",
                       QVariantMap{
                           {"items",
                            QVariantList{
                                item({{"id", 81}, {"label", "Deep"}}),
                                item({{"id", 82},
                                      {"type", "submenu"},
                                      {"label", "Deeper"},
                                      {"submenu",
                                       QVariantMap{
                                           {"items", QVariantList{item({{"id", 821}, {"label", "Deepest"}})}}}}})}}}}}),
                item({{"id", 9}, {"type", "submenu"}, {"label", "Without submenu"}}),
            })
            .isSuccess());

    QMenu *menu = plugin.trayMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> actions = menu->actions();
    // Nine items go in and nine actions come out, so the malformed items still get an entry.
    ASSERT_EQ(actions.size(), 9);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Show Window"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_TRUE(actions[2]->isCheckable() && actions[2]->isChecked());
    EXPECT_TRUE(actions[3]->isCheckable() && !actions[3]->isChecked());
    // A checkbox with no "checked" key is the mixed state. It is not checkable, it is marked with
    // mixedStateProperty, and it carries an icon instead of a tick.
    EXPECT_FALSE(actions[4]->isCheckable());
    EXPECT_TRUE(actions[4]->property(DesktopTrayPlugin::mixedStateProperty).toBool());
    EXPECT_FALSE(actions[4]->icon().isNull());
    EXPECT_FALSE(actions[5]->isEnabled());
    // The & in the label comes back doubled, so Qt shows it literally instead of treating it as a
    // mnemonic.
    EXPECT_EQ(actions[6]->text(), QStringLiteral("No id && type")); // plain text, not a mnemonic
    EXPECT_EQ(actions[6]->property(DesktopTrayPlugin::idProperty).toInt(), 0);
    ASSERT_NE(actions[7]->menu(), nullptr);
    EXPECT_EQ(actions[8]->menu(), nullptr);
    // Checkboxes get no action group; only radio entries share one, as the next test shows.
    EXPECT_EQ(actions[3]->actionGroup(), nullptr);

    // Clicks report the entry's own id at any depth; a disabled entry sends nothing.
    actions[0]->trigger();
    actions[3]->trigger();
    actions[5]->trigger();
    actions[6]->trigger();
    QMenu *more = actions[7]->menu();
    more->actions()[0]->trigger();
    more->actions()[1]->menu()->actions()[0]->trigger();
    // Sending an event is asynchronous, so the event loop runs briefly before the log is compared.
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(received,
              (QStringList{"onTrayMenuItemClick:1", "onTrayMenuItemClick:4", "onTrayMenuItemClick:0",
                           "onTrayMenuItemClick:81", "onTrayMenuItemClick:821"}));

    // Missing or malformed "items": an empty menu; a bad call keeps the previous menu.
    EXPECT_FALSE(call(QStringLiteral("setContextMenu"), QVariantMap{{"menu", 5}}).isSuccess());
    EXPECT_EQ(plugin.trayMenu(), menu);
    // An items list whose elements are not maps still succeeds, but yields an empty menu: such
    // elements become no actions.
    ASSERT_TRUE(
        call(QStringLiteral("setContextMenu"), QVariantMap{{"menu", QVariantMap{{"items", QVariantList{1, 2}}}}})
            .isSuccess());
    EXPECT_TRUE(plugin.trayMenu()->actions().isEmpty());
}

TEST_F(TrayHostTest, RadioEntriesAreOneExclusiveChoiceAndTheTooltipIsTaken)
{
    ASSERT_TRUE(setMenu({
                            item({{"id", 1}, {"type", "checkbox"}, {"label", "System Proxy"}, {"checked", true}}),
                            item({{"id", 2}, {"type", "radio"}, {"label", "Rule"}, {"checked", false}}),
                            item({{"id", 3}, {"type", "radio"}, {"label", "Global"}, {"checked", true}}),
                            item({{"id", 4}, {"type", "radio"}, {"label", "Direct"}}),
                        })
                    .isSuccess());
    const QList<QAction *> actions = plugin.trayMenu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->actionGroup(), nullptr);
    QActionGroup *group = actions[1]->actionGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->isExclusive());
    // All three radio entries share one exclusive group. Only "Global" (index 2), the one with
    // "checked": true, is checked. A radio entry with no "checked" key is simply unchecked, not
    // mixed like a checkbox.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(actions[i]->actionGroup(), group);
        EXPECT_TRUE(actions[i]->isCheckable());
        EXPECT_EQ(actions[i]->isChecked(), i == 2);
    }

    ASSERT_TRUE(call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", pngBase64()}}).isSuccess());
    // A tooltip with a line break is stored verbatim.
    ASSERT_TRUE(call(QStringLiteral("setToolTip"), QVariantMap{{"toolTip", "Norvane\nSystem Proxy: on"}}).isSuccess());
    ASSERT_NE(plugin.trayIcon(), nullptr);
    EXPECT_EQ(plugin.trayIcon()->toolTip(), QStringLiteral("Norvane\nSystem Proxy: on"));
}

TEST_F(TrayHostTest, ClicksOnTheIconBecomePressesAndReleases)
{
    // Before there is a menu or an icon, opening it is a quiet success.
    EXPECT_EQ(call(QStringLiteral("popUpContextMenu")).value(), QVariant(true));

    ASSERT_TRUE(call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", pngBase64()}}).isSuccess());
    ASSERT_TRUE(setMenu({item({{"id", 1}, {"label", "Exit"}})}).isSuccess());
    // A menu set after the icon exists becomes the icon's context menu.
    EXPECT_EQ(plugin.trayIcon()->contextMenu(), plugin.trayMenu());

    // onActivated is called directly. Trigger yields a down and an up event, Context yields a
    // right down and up, and DoubleClick and MiddleClick add nothing, so four events are expected.
    plugin.onActivated(QSystemTrayIcon::Trigger);
    plugin.onActivated(QSystemTrayIcon::Context);
    plugin.onActivated(QSystemTrayIcon::DoubleClick);
    plugin.onActivated(QSystemTrayIcon::MiddleClick);
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(received,
              (QStringList{"onTrayIconMouseDown", "onTrayIconMouseUp", "onTrayIconRightMouseDown",
                           "onTrayIconRightMouseUp"}));

    // The app's request to open the menu shows it once.
    EXPECT_EQ(call(QStringLiteral("popUpContextMenu")).value(), QVariant(true));
    // Showing the menu is not immediate, so the test polls until it is visible.
    EXPECT_TRUE(waitUntil([this] { return plugin.trayMenu()->isVisible(); }));
    EXPECT_EQ(call(QStringLiteral("popUpContextMenu")).value(), QVariant(true));
    // Closes the menu so it does not stay open during later steps.
    plugin.trayMenu()->close();

    // Gone after "destroy"; menu calls still succeed and show nothing until a new icon.
    EXPECT_EQ(call(QStringLiteral("destroy")).value(), QVariant(true));
    EXPECT_EQ(plugin.trayIcon(), nullptr);
    EXPECT_EQ(plugin.trayMenu(), nullptr);
    // A menu set while there is no icon is still built and kept. Opening it shows nothing, and the
    // next setIcon attaches it.
    EXPECT_TRUE(setMenu({item({{"id", 2}, {"label", "Again"}})}).isSuccess());
    EXPECT_EQ(call(QStringLiteral("popUpContextMenu")).value(), QVariant(true));
    EXPECT_FALSE(plugin.trayMenu()->isVisible());
    ASSERT_TRUE(call(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", pngBase64()}}).isSuccess());
    EXPECT_EQ(plugin.trayIcon()->contextMenu(), plugin.trayMenu());
}

TEST_F(TrayHostTest, ServedOnTheChannel)
{
    // serve() connects the plugin to calls, so invokeMethod on an app-side channel with the same
    // name reaches handle(). Error results arrive as a ChannelError thrown from run().
    plugin.serve();
    MethodChannel app(QStringLiteral("desktop_tray"), calls);
    EXPECT_EQ(run(app.invokeMethod(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", pngBase64()}})),
              QVariant(true));
    try {
        (void)run(app.invokeMethod(QStringLiteral("setIcon"), QVariantMap{}));
        // Reached only if the empty map was accepted, since a rejection throws before this line.
        ADD_FAILURE() << "accepted";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("INVALID_ARGS"));
    }
}

// Under an X display with a system tray (Debian's trayer), the icon really lands in the tray. The
// test starts the tray and a child copy of this program on the display (the suite itself runs
// offscreen).
TEST(TrayOnDesktop, IconAppearsInAnXEmbedTray)
{
    // The same binary runs twice. The parent starts the tray and a child copy with
    // NORVANE_TRAY_CHILD set, and only the child takes this branch to do the real check.
    if (qEnvironmentVariableIsSet("NORVANE_TRAY_CHILD")) {
        // The child: wait for the tray, show the icon, and wait until the tray has placed it.
        if (!waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(10)))
            FAIL() << "no system tray on the display";
        ChannelMessenger calls, toApp;
        DesktopTrayPlugin plugin(calls, toApp);
        ASSERT_TRUE(plugin.handle(QStringLiteral("setIcon"), QVariantMap{{"base64Icon", pngBase64()}}).isSuccess());
        // setIcon makes the icon visible on its own, with no separate show call.
        EXPECT_TRUE(plugin.trayIcon()->isVisible());
        // The geometry only becomes valid with a positive width once the tray has placed the icon.
        EXPECT_TRUE(waitUntil(
            [&] { return plugin.trayIcon()->geometry().isValid() && plugin.trayIcon()->geometry().width() > 0; },
            std::chrono::seconds(10)))
            << "the tray never placed the icon";
        return;
    }
    const QString display = qEnvironmentVariable("DISPLAY");
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    // Skips rather than fails when there is no X display or no trayer executable.
    if (display.isEmpty() || trayer.isEmpty())
        GTEST_SKIP() << "needs an X display and trayer (scripts/setup.sh installs it; CI runs under xvfb-run)";

    QProcess tray;
    tray.start(trayer,
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                QStringLiteral("--width"), QStringLiteral("10"), QStringLiteral("--height"), QStringLiteral("24")});
    ASSERT_TRUE(tray.waitForStarted());

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NORVANE_TRAY_CHILD"), QStringLiteral("1"));
    // The child is forced onto xcb. main() keeps a QT_QPA_PLATFORM value that is already set, so
    // the child does not fall back to offscreen.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the XEmbed tray, not a StatusNotifier host
    child.setProcessEnvironment(env);
    // Merged channels let the failure messages below show both stdout and stderr of the child.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter makes the child run only this test, where it takes the NORVANE_TRAY_CHILD branch.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=TrayOnDesktop.IconAppearsInAnXEmbedTray")});
    ASSERT_TRUE(child.waitForStarted());
    // Waits up to 30 seconds for the child to exit, then reads its output before any process is
    // stopped.
    const bool finished = waitUntil([&] { return child.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    const QByteArray output = child.readAll();
    // The tray is stopped in every outcome: terminate first, then kill if it has not exited within
    // 3 seconds.
    tray.terminate();
    if (!tray.waitForFinished(3000))
        tray.kill();
    // A child that is still running is killed and reaped before the assertions, so it does not
    // outlive the test.
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    ASSERT_TRUE(finished) << output.constData();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    // Exit code 0 alone would also follow from a skipped test or a filter that matched nothing.
    // The summary line confirms that exactly one test ran and passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

int main(int argc, char **argv)
{
    // Defaults to offscreen so the widgets work without a display. A platform that is already set,
    // such as the child's xcb, is left as is.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Created before any test runs and kept until RUN_ALL_TESTS returns, so every test's QMenu and
    // QSystemTrayIcon have an application.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
