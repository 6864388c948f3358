// The Settings screen loaded in the app's view against the real settings services in a temporary
// home: tiles and their values, the expanding sections, the dialogs (choice, text editor, port
// editor, user-agent picker), launch at login with its failure message, language and theme.
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "asynctest.h"
#include "core/libcore.h"
#include "i18n/localesettings.h"
#include "logcapture.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/coreswitches.h"
#include "services/defaults.h"
#include "temphome.h"
#include "ui/appstatebridge.h"
#include "ui/appview.h"
#include "ui/messagebar.h"
#include "ui/router.h"
#include "ui/screenmodels.h"
#include "ui/theme.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

// Builds the real settings stack over a temporary home. The member order is the construction
// order: the config comes before the app state, and both come before the reload and the switches
// that take them by reference, so reordering the declarations would hand constructors unbuilt
// objects.
class SettingsScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The locale and the zero animation time must be set before the view loads, so that
        // subtitles read in English and expanding sections reach their full height at once.
        LocaleSettings::instance().setLocale(AppLocale::en);
        models.theme.setAnimationDuration(0);
        models.router.reset();
        // A short debounce lets config changes go through the reload path within the 20 to 50 ms
        // spins the tests use.
        switches.timings.reloadDebounce = std::chrono::milliseconds(10);
        // The settings model must be bound to the services before the view loads, because the
        // tiles read their values from it.
        models.settings.bind(&app, &config, &switches);
        // Replaces the host's launch-at-login call. Each requested state goes into hostCalls, and
        // when a test fills hostError the call throws an Error with that text. This drives the
        // failure path without touching the system.
        models.settings.setAutoStartFn = [this](bool on) -> QCoro::Task<> {
            hostCalls << on;
            if (!hostError.isEmpty())
                throw Error(hostError);
            co_return;
        };
        // Collects every text the message bar is asked to show, in order, so a test can look for a
        // failure message.
        QObject::connect(&models.messages, &MessageBar::showRequested, &guard,
                         [this](const QString &text) { messages << text; });
        view.setScreenModels(&models);
        ASSERT_TRUE(view.load());
        window = view.window();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Leaves the splash. Before this the shell, and with it the settings route, is not built.
        models.bridge.fallbackAppReady.set(true);
        models.router.go(QStringLiteral("/settings"));
        // The first tile showing up is the sign that the Settings page is built and visible.
        ASSERT_TRUE(waitUntil([this] { return find(QStringLiteral("tileProxyService")) != nullptr; }));
    }
    // Drops the ready flag and gives queued events 20 ms to run before the fixture's members are
    // destroyed.
    void TearDown() override
    {
        models.bridge.fallbackAppReady.set(false);
        spin(std::chrono::milliseconds(20));
    }

    // Depth-first search from the window's content item. It returns the first item whose name
    // matches and which is visible. A hidden item with the name is skipped, but its children are
    // still searched.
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
    // Popups live in the window's overlay, outside the content item.
    QObject *findObject(const QString &name) const { return window->findChild<QObject *>(name); }
    // Polls until the object exists or waitUntil gives up. In the second case it returns nullptr,
    // which the callers assert against.
    QObject *waitForObject(const QString &name) const
    {
        QObject *o = nullptr;
        waitUntil([&] { return (o = findObject(name)) != nullptr; });
        return o;
    }
    // Emits the tile's clicked signal directly instead of pressing the mouse, so the tile need not
    // be scrolled into view. The 20 ms spin lets the handler run and any dialog open.
    void tap(const QString &name)
    {
        QQuickItem *item = find(name);
        ASSERT_NE(item, nullptr) << qPrintable(name);
        QMetaObject::invokeMethod(item, "clicked");
        spin(std::chrono::milliseconds(20));
    }
    // The subtitle as the tile shows it, so it reflects translation and the value formatting.
    QString subtitle(const QString &tile) { return find(tile)->property("subtitle").toString(); }
    // Types into the open text editor and confirms.
    void confirmEdit(const QString &text)
    {
        // A QPointer because a confirmed dialog destroys itself; the pointer then reads null and
        // ends the wait below.
        QPointer<QObject> dialog = waitForObject(QStringLiteral("settingsEditDialog"));
        ASSERT_NE(dialog, nullptr);
        // Sets the field's text directly, skipping key input, and then runs the dialog's own
        // confirm.
        dialog->findChild<QObject *>(QStringLiteral("editField"))->setProperty("text", text);
        QMetaObject::invokeMethod(dialog, "confirm");
        // Closed dialogs destroy themselves; a refused text keeps the dialog with its message.
        waitUntil([&] { return !dialog || !dialog->property("errorText").toString().isEmpty(); });
    }
    // The value goes to the dialog's choose method as a QVariant. Every choice closes the dialog,
    // even one that stores nothing, so the wait ends on the dialog's destruction.
    void choose(const QString &value)
    {
        QPointer<QObject> dialog = waitForObject(QStringLiteral("settingsChoiceDialog"));
        ASSERT_NE(dialog, nullptr);
        QMetaObject::invokeMethod(dialog, "choose", Q_ARG(QVariant, value));
        waitUntil([&] { return !dialog; });
    }
    // True while an edit dialog exists anywhere under the window, popups included.
    bool editorOpen() const { return findObject(QStringLiteral("settingsEditDialog")) != nullptr; }

    // Declared first, so the temporary home exists before any service below is built.
    TempHome home;
    // Holds the log lines written during the test, for log.matching in the launch-at-login test.
    LogCapture log;
    LibCore core;
    CoreConfig config;
    AppState app{config};
    CoreReload reload{core, app, config};
    CoreSwitches switches{core, app, config, reload};
    // Context object for the message-bar connection made in SetUp.
    QObject guard;
    // Each state passed to the host launch-at-login call, in order.
    QList<bool> hostCalls;
    // When non-empty, the next host call throws with this text.
    QString hostError;
    QStringList messages;
    ScreenModels models;
    AppView view;
    // Set in SetUp from the loaded view.
    QQuickWindow *window = nullptr;
};

// Checks that every expected tile is visible and that each subtitle shows the default value
// formatted for display, for example the stored TUN stack mixed shown with its description.
TEST_F(SettingsScreenTest, ShowsEverySectionAndTile)
{
    for (const char *name : {"tileProxyService", "tilePort", "tileIpv6", "tileTunStack", "tileClashApi", "tileLogLevel",
                             "tileAutoStart", "tileUserAgent", "tileDelayTestUrl", "tileRuleSetProxy",
                             "tileAutoCheckUpdate", "tileTheme", "tileLanguage", "aboutTile"})
        EXPECT_NE(find(QString::fromLatin1(name)), nullptr) << name;
    // Collapsed by default: Allow LAN and the API address (the rest of the sixteen).
    EXPECT_EQ(find(QStringLiteral("expandAllowLan"))->height(), 0);
    EXPECT_EQ(find(QStringLiteral("expandApiAddress"))->height(), 0);
    EXPECT_EQ(subtitle(QStringLiteral("tilePort")), QStringLiteral("7890"));
    EXPECT_EQ(subtitle(QStringLiteral("tileTunStack")), QStringLiteral("mixed (high performance)"));
    EXPECT_EQ(subtitle(QStringLiteral("tileLogLevel")), QStringLiteral("Info"));
    EXPECT_EQ(subtitle(QStringLiteral("tileUserAgent")), QStringLiteral("Default"));
    EXPECT_EQ(subtitle(QStringLiteral("tileTheme")), QStringLiteral("System Default"));
    EXPECT_EQ(subtitle(QStringLiteral("tileLanguage")), QStringLiteral("System Default"));

    // A port that is not set reads "Not set", and the editor opens empty.
    config.coreConfig.set(SingboxConfig{});
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(subtitle(QStringLiteral("tilePort")), QStringLiteral("Not set"));
    tap(QStringLiteral("tilePort"));
    QObject *dialog = waitForObject(QStringLiteral("settingsEditDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QObject *>(QStringLiteral("editField"))->property("text").toString(), QString());
}

// Turning on the system proxy forces the proxy service tile on and disables its switch, and
// expands the Allow LAN section. A height above 40 counts as expanded, while the collapsed height
// is 0.
TEST_F(SettingsScreenTest, SystemProxyLocksTheProxyServiceAndOpensAllowLan)
{
    config.coreConfig.set(config.coreConfig.peek().copyWith({.systemProxy = true}));
    spin(std::chrono::milliseconds(50));
    QQuickItem *tile = find(QStringLiteral("tileProxyService"));
    EXPECT_TRUE(tile->property("on").toBool());
    EXPECT_FALSE(tile->property("switchEnabled").toBool());
    EXPECT_TRUE(waitUntil([this] { return find(QStringLiteral("expandAllowLan"))->height() > 40; }));
    // The disabled switch ignores the click, so portEnabled keeps its unset state, which reads as
    // false.
    QMetaObject::invokeMethod(tile, "clicked"); // disabled: nothing changes
    spin(std::chrono::milliseconds(20));
    EXPECT_FALSE(config.coreConfig.peek().portEnabled.value_or(false));

    // The API address opens with the Clash API, over 300 ms.
    QQuickItem *expand = find(QStringLiteral("expandApiAddress"));
    EXPECT_EQ(expand->property("duration").toInt(), 300);
    // Turning the Clash API on writes externalController at once and expands the API address
    // section, which starts with its default address.
    tap(QStringLiteral("tileClashApi"));
    EXPECT_TRUE(config.coreConfig.peek().externalController.value_or(false));
    EXPECT_TRUE(waitUntil([&] { return expand->height() > 40; }));
    EXPECT_EQ(subtitle(QStringLiteral("tileApiAddress")), QStringLiteral("127.0.0.1:9090"));
    tap(QStringLiteral("tileApiAddress"));
    // Confirming an empty address closes the editor but keeps the old address. A non-empty one is
    // stored as typed.
    confirmEdit(QString());
    EXPECT_EQ(config.coreConfig.peek().externalControllerAddr, QStringLiteral("127.0.0.1:9090")); // empty is ignored
    tap(QStringLiteral("tileApiAddress"));
    confirmEdit(QStringLiteral("0.0.0.0:9999"));
    EXPECT_EQ(config.coreConfig.peek().externalControllerAddr, QStringLiteral("0.0.0.0:9999"));
}

// parsePort trims the surrounding spaces and accepts a leading plus sign and leading zeros, as in
// "00443" giving 443. It refuses 0, anything above 65535, empty text, letters, a space inside the
// number, hex, and negative numbers. The UI half shows that a refused port keeps the editor open
// with its message and leaves 7890 stored.
TEST_F(SettingsScreenTest, PortEditorAcceptsOnlyPorts)
{
    const struct
    {
        const char *text;
        std::optional<int> port;
    } cases[] = {{"0", {}},        {"65536", {}},   {"", {}},      {"abc", {}}, {"8o80", {}},
                 {"-1", {}},       {"80 80", {}},   {"0x50", {}},  {"1", 1},    {"65535", 65535},
                 {" 8080 ", 8080}, {"+7891", 7891}, {"00443", 443}};
    for (const auto &c : cases)
        EXPECT_EQ(SettingsModel::parsePort(QString::fromLatin1(c.text)), c.port) << c.text;

    tap(QStringLiteral("tilePort"));
    confirmEdit(QStringLiteral("65536"));
    EXPECT_TRUE(editorOpen());
    QObject *dialog = findObject(QStringLiteral("settingsEditDialog"));
    EXPECT_EQ(dialog->property("errorText").toString(), QStringLiteral("Enter a port between 1-65535"));
    EXPECT_EQ(config.coreConfig.peek().mixedPort, 7890);
    // The same open dialog takes a second try: " 7891 " is trimmed, stored, and the editor closes.
    confirmEdit(QStringLiteral(" 7891 "));
    EXPECT_TRUE(waitUntil([this] { return !editorOpen(); }));
    EXPECT_EQ(config.coreConfig.peek().mixedPort, 7891);
    EXPECT_EQ(subtitle(QStringLiteral("tilePort")), QStringLiteral("7891"));
}

// Choice dialogs show the setting's title, its description and the current value. Text editors
// keep or clear the value on empty input, depending on the setting.
TEST_F(SettingsScreenTest, ChoicesAndTexts)
{
    // A choice that differs changes the value; choosing the current one changes nothing.
    tap(QStringLiteral("tileTunStack"));
    QObject *dialog = waitForObject(QStringLiteral("settingsChoiceDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("TUN Stack"));
    EXPECT_EQ(dialog->property("description").toString(), QStringLiteral("Try gvisor if you have no network"));
    // The dialog marks the stored stack as current before any choice.
    EXPECT_EQ(dialog->property("current").toString(), QStringLiteral("mixed"));
    choose(QStringLiteral("gvisor"));
    EXPECT_EQ(app.tunStack.peek(), TunStack::gvisor);
    EXPECT_EQ(subtitle(QStringLiteral("tileTunStack")), QStringLiteral("gvisor (compatible)"));

    tap(QStringLiteral("tileLogLevel"));
    choose(QStringLiteral("debug"));
    EXPECT_EQ(config.coreConfig.peek().logLevel, LogLevel::debug);
    // The current value again: nothing changes.
    tap(QStringLiteral("tileTunStack"));
    // The dialog compares against the value it opened with, which was gvisor. Choosing gvisor
    // therefore counts as no change and writes nothing, even though the stored value has since
    // become system.
    app.tunStack.set(TunStack::system);
    choose(QStringLiteral("gvisor"));
    EXPECT_EQ(app.tunStack.peek(), TunStack::system);

    // Delay URL: empty keeps the old one; rule-set proxy: empty clears it. Both stored as typed.
    tap(QStringLiteral("tileDelayTestUrl"));
    confirmEdit(QString());
    // Empty input keeps the default delay URL instead of storing an empty one.
    EXPECT_EQ(app.delayTestUrl.peek(), AppStoredConfig::defaultDelayTestUrl);
    tap(QStringLiteral("tileDelayTestUrl"));
    confirmEdit(QStringLiteral(" http://example.com/204 "));
    // The URL is stored with its spaces untrimmed, unlike the user agent.
    EXPECT_EQ(app.delayTestUrl.peek(), QStringLiteral(" http://example.com/204 "));
    tap(QStringLiteral("tileRuleSetProxy"));
    confirmEdit(QString());
    EXPECT_EQ(app.ruleSetProxy.peek(), QString());

    // User agent: chips fill the field; spaces change nothing; the built-in one is stored as "".
    SettingsModel &m = models.settings;
    // setSubUA trims its input. Text made only of spaces ends up empty, so the stored value stays
    // empty.
    m.setSubUA(QStringLiteral("   "));
    EXPECT_EQ(app.subUA.peek(), QString());
    m.setSubUA(QStringLiteral("  clash-meta "));
    EXPECT_EQ(app.subUA.peek(), QStringLiteral("clash-meta"));
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(subtitle(QStringLiteral("tileUserAgent")), QStringLiteral("clash-meta"));
    tap(QStringLiteral("tileUserAgent"));
    // QPointer again, because confirming destroys the user-agent dialog.
    QPointer<QObject> ua = waitForObject(QStringLiteral("userAgentDialog"));
    ASSERT_NE(ua, nullptr);
    QObject *field = ua->findChild<QObject *>(QStringLiteral("uaField"));
    ASSERT_NE(field, nullptr);
    // The picker's field opens with the stored agent.
    EXPECT_EQ(field->property("text").toString().toStdString(), "clash-meta");
    // The "Default" chip puts the built-in user agent in the field; OK stores it as "".
    field->setProperty("text", Defaults::userAgent());
    EXPECT_EQ(app.subUA.peek().toStdString(), "clash-meta"); // nothing stored before OK
    QMetaObject::invokeMethod(ua, "confirm");
    waitUntil([&] { return !ua; });
    EXPECT_EQ(app.subUA.peek().toStdString(), "");
    EXPECT_EQ(subtitle(QStringLiteral("tileUserAgent")), QStringLiteral("Default"));
}

// Launch at login asks the host first and changes the stored flag only after the host call
// returns.
TEST_F(SettingsScreenTest, LaunchAtLoginGoesThroughTheHost)
{
    tap(QStringLiteral("tileAutoStart"));
    // The first tap requests on, and the host mock succeeds.
    EXPECT_TRUE(waitUntil([this] { return app.autoStart.peek(); }));
    EXPECT_EQ(hostCalls, QList<bool>{true});

    hostError = QStringLiteral("LAUNCH_AT_STARTUP_FAILED: Cannot write /home/u/.config/autostart/norvane.desktop");
    // The second tap requests off, and the host mock throws. The error text goes to the message
    // bar unchanged, the stored flag stays on, the tile's switch follows it back, and a warning is
    // logged with the requested state and the error.
    tap(QStringLiteral("tileAutoStart"));
    EXPECT_TRUE(waitUntil([this] { return messages.contains(hostError); }));
    EXPECT_TRUE(app.autoStart.peek()); // springs back
    EXPECT_TRUE(find(QStringLiteral("tileAutoStart"))->property("on").toBool());
    EXPECT_FALSE(
        log.matching(QStringLiteral("[WARNING] [settings] setAutoStart(false) failed: LAUNCH_AT_STARTUP_FAILED"))
            .isEmpty());
    EXPECT_NE(find(QStringLiteral("messageBar")), nullptr);
}

// The language setting stores the locale code, switches the live locale, and retranslates
// subtitles and fixed texts. "system" stores no code and follows the device. The theme setting
// writes the theme mode.
TEST_F(SettingsScreenTest, LanguageAndTheme)
{
    SettingsModel &m = models.settings;
    m.setLanguage(QStringLiteral("zh"));
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(app.appLocale.peek(), QStringLiteral("zh"));
    EXPECT_EQ(LocaleSettings::instance().currentLocale(), AppLocale::zh);
    // The Chinese texts here are the translations the tiles show once the locale is zh.
    EXPECT_EQ(subtitle(QStringLiteral("tileLanguage")), QStringLiteral("中文"));
    EXPECT_EQ(subtitle(QStringLiteral("tileLogLevel")), QStringLiteral("信息"));
    EXPECT_EQ(find(QStringLiteral("tileIpv6"))->property("subtitle").toString(),
              QStringLiteral("代理连接支持 IPv6 网络协议"));

    // "system" clears the stored locale instead of storing the word itself.
    m.setLanguage(QStringLiteral("system"));
    EXPECT_EQ(app.appLocale.peek(), std::nullopt);
    EXPECT_TRUE(LocaleSettings::instance().followsDevice());
    // Forces English so the following subtitle compares against an English text, whatever the
    // device locale is.
    LocaleSettings::instance().setLocale(AppLocale::en);
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(subtitle(QStringLiteral("tileLanguage")), QStringLiteral("System Default"));

    m.setThemeMode(QStringLiteral("dark"));
    EXPECT_EQ(config.themeMode.peek(), ThemeMode::dark);
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(subtitle(QStringLiteral("tileTheme")), QStringLiteral("Dark"));

    // The last tile opens About on top of Settings.
    tap(QStringLiteral("aboutTile"));
    EXPECT_EQ(models.router.location(), QStringLiteral("/settings/about"));
    EXPECT_TRUE(waitUntil([this] { return find(QStringLiteral("tileVersion")) != nullptr; }));
    EXPECT_NE(find(QStringLiteral("tileRemoveElevation")), nullptr);
}
