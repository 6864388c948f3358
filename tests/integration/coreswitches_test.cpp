// The user's switches against the fake core: settings edits with the reload debounce, outbound mode,
// system proxy and TUN with elevation.
#include "servicesfixture.h"

#include <QElapsedTimer>

#include "i18n/tr.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

namespace {
// The smallest profile the tests use: a single direct outbound. It is written as p.json so that
// activation has something valid to start.
const QByteArray kProfile = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
}

// Adds a helper that brings the fake core to a running state with a profile, and a counter of the
// start requests that reach the core.
class CoreSwitchesTest : public ServicesFixture
{
protected:
    // A running core with a selected, activated profile and the reload effect registered.
    void runningWithProfile()
    {
        // The order matters: the core is set up first, then the config it reads, then a profile
        // file, and only then is that file selected.
        initCore();
        config.initCoreConfig(app.profileError);
        writeProfile(QStringLiteral("p.json"), kProfile);
        app.selectedFile.set(QStringLiteral("p.json"));
        // Runs one activation directly. Waiting for the scheduled reload is not needed here, so
        // the core is running before any test body starts.
        ASSERT_TRUE(run(reload.asyncProfile()));
        // The kernel state reaches the library asynchronously, so the helper polls until the
        // library reports "running" rather than trusting the activation's return.
        ASSERT_TRUE(waitUntil([this] { return lib->kernelState.peek() == QStringLiteral("running"); }));
    }
    // Each activation that reaches the core sends one core.startWithContent, so counting those
    // requests counts restarts.
    int starts() const { return core.count(QStringLiteral("core.startWithContent")); }
};

TEST_F(CoreSwitchesTest, EditsInABurstReloadOnceAfterTheLast)
{
    runningWithProfile();
    // Long enough that the gap between the edits (and a busy machine stretching it) stays inside it.
    switches.timings.reloadDebounce = scaled(1s);
    // This is the baseline: the setup's own activation is already counted, so every later check
    // compares against before + 1.
    const int before = starts();
    QElapsedTimer clock;
    switches.updateCoreConfig({.mixedPort = 1080});
    // Lets the first edit's debounce timer start before the second edit. A single reload then
    // proves that the second edit restarted the timer rather than adding one.
    spin(30ms);
    CoreSwitches::Update second;
    second.portEnabled = true;
    // The debounce timer starts inside the call: the clock must start before it, or a timer that
    // fires early (a coarse timer may, by 5 %) looks earlier still.
    clock.start();
    switches.updateCoreConfig(second);
    // Both edits log a "scheduled" line, yet the core must see only one start later. Scheduling
    // twice must not mean reloading twice.
    EXPECT_EQ(logged(QStringLiteral("[INFO] [tun] _scheduleReload: scheduled (file=p.json, tun=false, state=running)"))
                  .size(),
              2);
    // The log names every field of the update. Fields the caller left unset appear as null, so
    // this line matches only the first edit.
    EXPECT_EQ(
        logged(QStringLiteral("[INFO] [core_config] updateCoreConfig: port=1080 allowLan=null mode=null logLevel=null "
                              "ipv6=null api=null apiAddr=null portEnabled=null systemProxy=null"))
            .size(),
        1);
    EXPECT_EQ(logged(QStringLiteral("updateCoreConfig: port=null allowLan=null mode=null logLevel=null ipv6=null "
                                    "api=null apiAddr=null portEnabled=true systemProxy=null"))
                  .size(),
              1);
    // The file on disk changes at once. Only the core restart waits for the debounce.
    EXPECT_TRUE(home.read(QStringLiteral("config.json")).contains("\"listen_port\": 1080")) << "saved at once";

    ASSERT_TRUE(waitUntil([&] { return starts() == before + 1; }, 5s));
    // With scaled(1s) at 1000 ms the bound is 1000 * 95 / 100 = 950 ms, measured from the second
    // edit, not the first.
    EXPECT_GE(clock.elapsed(), scaled(1s).count() * 95 / 100); // coarse timers may fire 5% early
    EXPECT_EQ(logged(QStringLiteral("[INFO] [tun] _scheduleReload: firing asyncProfile (tun=false)")).size(), 1);
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"listen_port\":1080")));
    // A quarter second more with no further start rules out a second, late reload from the first
    // edit's timer.
    spin(250ms);
    EXPECT_EQ(starts(), before + 1);
}

TEST_F(CoreSwitchesTest, NothingIsScheduledWithoutASelectionOrForInternalUpdates)
{
    initCore();
    config.initCoreConfig(app.profileError);
    // No file is selected yet, so an edit saves but has nothing to reload.
    switches.updateCoreConfig({.mixedPort = 1081});
    EXPECT_FALSE(switches.reloadPending());

    writeProfile(QStringLiteral("p.json"), kProfile);
    app.selectedFile.set(QStringLiteral("p.json"));
    // A selection now exists, yet an internal proxy-mode change must neither schedule a reload nor
    // log the scheduling line.
    config.ensureProxyMode(true); // internal update
    EXPECT_FALSE(switches.reloadPending());
    EXPECT_TRUE(logged(QStringLiteral("_scheduleReload")).isEmpty());

    // A user-facing setting outside the core config still schedules a reload, because the stack
    // ends up in what the core is given.
    app.tunStack.set(TunStack::gvisor); // the stack is part of the merged configuration
    EXPECT_TRUE(switches.reloadPending());
}

TEST_F(CoreSwitchesTest, LogLevelEditMovesTheLogThreshold)
{
    initCore();
    config.initCoreConfig(app.profileError);
    CoreSwitches::Update u;
    u.logLevel = LogLevel::error;
    switches.updateCoreConfig(u);
    // The writer must exist before its threshold is read. Otherwise the next check would
    // dereference null.
    ASSERT_NE(LogFileWriter::instance(), nullptr);
    EXPECT_EQ(LogFileWriter::instance()->logLevel(), LogLevel::error);
    EXPECT_TRUE(home.read(QStringLiteral("config.json")).contains("\"level\": \"error\""));
}

TEST_F(CoreSwitchesTest, ModeNamesAreExactAndReachARunningCoreOnly)
{
    runningWithProfile();
    // Turns on the external controller in the saved config before any mode switch is tried.
    config.updateConfig([](const SingboxConfig &c) {
        SingboxConfig::Changes ch;
        ch.externalController = true;
        return c.copyWith(ch);
    });
    // Mode names are matched exactly, so the capitalised form is refused and no setMode request is
    // sent.
    run(switches.changeModeStr(QStringLiteral("Global")));
    EXPECT_EQ(core.count(QStringLiteral("core.setMode")), 0);

    run(switches.changeModeStr(QStringLiteral("global")));
    // The core receives the capitalised form, while the config enum and the library's mode keep
    // the lower-case name.
    EXPECT_EQ(core.mode, QStringLiteral("Global"));
    EXPECT_EQ(config.coreConfig.peek().mode, Mode::global);
    EXPECT_EQ(lib->mode.peek(), QStringLiteral("global"));
    EXPECT_TRUE(home.read(QStringLiteral("config.json")).contains("\"default_mode\": \"Global\""));
    EXPECT_FALSE(switches.reloadPending()) << "a mode switch needs no reload";

    // Once the core leaves "running", a mode change must neither reach it nor alter the saved
    // mode. The count stays at 1 and the mode stays global.
    core.setState(QStringLiteral("stopping"));
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QStringLiteral("stopping"); }));
    run(switches.changeMode(Mode::direct));
    EXPECT_EQ(core.count(QStringLiteral("core.setMode")), 1);
    EXPECT_EQ(config.coreConfig.peek().mode, Mode::global);
}

TEST_F(CoreSwitchesTest, RefusedModeSwitchIsReported)
{
    runningWithProfile();
    // The fake core answers setMode with an error reply carrying the text "no clash api".
    core.on(QStringLiteral("core.setMode"), FakeCore::Reply::error(-32000, QStringLiteral("no clash api")));
    run(switches.changeMode(Mode::direct));
    const QStringList lines = logged(QStringLiteral("[ERROR] [core_config] setMode failed: "));
    ASSERT_EQ(lines.size(), 1);
    // Takes the text after the log prefix. The user-facing message must embed exactly that text as
    // its error parameter.
    const QString error = lines[0].section(QStringLiteral("setMode failed: "), 1);
    EXPECT_TRUE(error.contains(QStringLiteral("no clash api"))) << error.toStdString();
    EXPECT_EQ(app.profileError.peek(), norvane::tr("core.modeSwitchFailed", {{"error", error}}));
    // A refused switch leaves the mode unset instead of recording the requested one.
    EXPECT_FALSE(config.coreConfig.peek().mode);
}

TEST_F(CoreSwitchesTest, SystemProxySwitch)
{
    runningWithProfile();
    // TUN is on, so switching the system proxy on must also switch TUN off and restart the core
    // once.
    config.ensureProxyMode(true); // TUN on
    const int before = starts();
    EXPECT_TRUE(run(switches.toggleSystemProxy(true)));
    EXPECT_EQ(config.coreConfig.peek().systemProxy, true);
    EXPECT_FALSE(config.coreConfig.peek().tunOn());
    EXPECT_EQ(starts(), before + 1);
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"set_system_proxy\":true")));
    // set_system_proxy reaches the core's content but is never saved to config.json.
    EXPECT_FALSE(home.read(QStringLiteral("config.json")).contains("set_system_proxy"));

    // Turns TUN back on through the config directly, so the next check shows that switching the
    // proxy off does not touch it.
    config.updateConfig([](const SingboxConfig &c) {
        SingboxConfig::Changes ch;
        ch.tun = TunConfig{true};
        return c.copyWith(ch);
    });
    EXPECT_TRUE(run(switches.toggleSystemProxy(false)));
    EXPECT_EQ(config.coreConfig.peek().systemProxy, false);
    EXPECT_TRUE(config.coreConfig.peek().tunOn()) << "turning the system proxy off leaves TUN alone";
    EXPECT_FALSE(switches.reloadPending());
}

TEST_F(CoreSwitchesTest, TunWithAReadyServiceReactivatesWithoutWaiting)
{
    // The service manager reports itself ready, so enabling TUN must not run setup, which is the
    // step that would prompt.
    configureManager = [](FakeServiceManager &m) { m.readyGives = true; };
    runningWithProfile();
    config.ensureProxyMode(false); // system proxy on
    const int before = starts();
    run(switches.toggleTun(true));
    EXPECT_TRUE(config.coreConfig.peek().tunOn());
    EXPECT_EQ(config.coreConfig.peek().systemProxy, false);
    EXPECT_TRUE(manager->calls.contains(QStringLiteral("isReady")));
    EXPECT_FALSE(manager->calls.contains(QStringLiteral("setup")));
    ASSERT_TRUE(waitUntil([&] { return starts() == before + 1; }));
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"tag\":\"tun-in\"")));
}

TEST_F(CoreSwitchesTest, TunOffWhileTheCoreIsStoppedActivatesNothing)
{
    // The core is only created, not running, and TUN is on. Switching TUN off must update the
    // config without any activation.
    initCore(); // "created"
    config.initCoreConfig(app.profileError);
    writeProfile(QStringLiteral("p.json"), kProfile);
    app.selectedFile.set(QStringLiteral("p.json"));
    config.ensureProxyMode(true);
    run(switches.toggleTun(false));
    EXPECT_FALSE(config.coreConfig.peek().tunOn());
    // Waits briefly so that a late activation would show up as a core.checkConfig request.
    spin(50ms);
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 0);
}

// Each way TUN can fail before the core is touched: the user is told why in their language, and the
// system proxy mode that ran before keeps running.
class TunRefusalTest : public CoreSwitchesTest,
                       public ::testing::WithParamInterface<
                           std::tuple<const char *, bool, ServiceManager::ElevationFailure, const char *>>
{
};

TEST_P(TunRefusalTest, LeavesThePreviousModeRunningAndSaysWhy)
{
    // The tuple holds the case name, whether a TUN device exists, the failure setup reports, and
    // the expected message id.
    const bool tunDevice = std::get<1>(GetParam());
    const ServiceManager::ElevationFailure failure = std::get<2>(GetParam());
    const char *messageId = std::get<3>(GetParam());
    configureManager = [tunDevice, failure](FakeServiceManager &m) {
        m.readyGives = false;
        m.setupGives = false;
        m.setupFailure = failure;
        m.tunDeviceGives = tunDevice;
    };
    runningWithProfile();
    config.ensureProxyMode(false); // system proxy on
    const SingboxConfig before = config.coreConfig.peek();
    const int startsBefore = starts();
    try {
        run(switches.enableTun());
        // Reached only if enableTun returned normally, which every case here forbids.
        ADD_FAILURE() << "expected TunElevationException";
    } catch (const TunElevationException &e) {
        EXPECT_EQ(e.message(), norvane::tr(messageId));
        // A missing translation would return the id itself. Comparing against it catches an id
        // absent from the translation files.
        EXPECT_NE(e.message(), QString::fromLatin1(messageId)) << "a text of both translation files";
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("TunElevationException: ") + norvane::tr(messageId));
    }
    EXPECT_FALSE(config.coreConfig.peek().tunOn());
    EXPECT_EQ(config.coreConfig.peek().systemProxy, before.systemProxy);
    // Without a device, setup is never called. With one, setup is called and fails in the
    // configured way.
    EXPECT_EQ(manager->calls.contains(QStringLiteral("setup")), tunDevice) << "nothing to elevate for without a device";
    // Refusal happens before the core is touched, so there are no new starts and the kernel stays
    // running.
    EXPECT_EQ(starts(), startsBefore);
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("running"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TunRefusalTest,
    ::testing::Values(
        std::make_tuple("refused", true, ServiceManager::ElevationFailure::Failed, "core.elevationFailed"),
        std::make_tuple("cancelled", true, ServiceManager::ElevationFailure::Cancelled, "core.elevationCancelled"),
        std::make_tuple("notAuthorized", true, ServiceManager::ElevationFailure::NotAuthorized,
                        "core.elevationNotAuthorized"),
        std::make_tuple("noPkexec", true, ServiceManager::ElevationFailure::NoPrompt, "core.elevationNoPkexec"),
        std::make_tuple("noTunDevice", false, ServiceManager::ElevationFailure::None, "core.noTunDevice")),
    [](const auto &info) { return std::string(std::get<0>(info.param)); });

// The system proxy switched on and TUN asked for at once: the prompt (which takes the link to the
// core down) waits for the system proxy's activation, which completes and is not rolled back.
TEST_F(CoreSwitchesTest, ElevationWaitsForTheActivationInFlight)
{
    configureManager = [](FakeServiceManager &m) {
        m.readyGives = false;
        m.setupGives = false;
        m.setupFailure = ServiceManager::ElevationFailure::Cancelled;
    };
    runningWithProfile();
    // Delays each start reply by a scaled 300 ms, so the system proxy's activation stays in flight
    // long enough for TUN to be requested during it.
    core.on(QStringLiteral("core.startWithContent"), [this](const json::value &params) {
        core.lastContent = json::toQString(params.as_object().at("content").as_string());
        return FakeCore::Reply::ok().after(scaled(300ms));
    });
    auto systemProxy = switches.toggleSystemProxy(true);
    ASSERT_TRUE(waitUntil([&] { return reload.activationInFlight(); }));
    // Setup is set to report a cancelled prompt, so enableTun throws. The in-flight activation
    // must still finish and report success.
    EXPECT_THROW(run(switches.enableTun()), TunElevationException);
    EXPECT_TRUE(run(std::move(systemProxy)));
    EXPECT_EQ(config.coreConfig.peek().systemProxy, true);
    EXPECT_TRUE(logged(QStringLiteral("startCoreWithContent failed")).isEmpty());
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"set_system_proxy\":true")));
}

TEST_F(CoreSwitchesTest, ElevationRestartsTheCoreAndLeavesTheSwitchesToStartUp)
{
    configureManager = [](FakeServiceManager &m) { m.readyGives = false; };
    runningWithProfile();
    int processReady = 0;
    // Counts process-ready callbacks. The restart after elevation should trigger exactly one of
    // them.
    lib->setProcessReadyHook([&]() -> QCoro::Task<> {
        ++processReady;
        co_return;
    });
    run(switches.enableTun());
    EXPECT_EQ(processReady, 1);
    EXPECT_TRUE(manager->calls.contains(QStringLiteral("setup")));
    // enableTun itself leaves TUN off in the config. Setting the switches is left to the start-up
    // callback, which the hook here replaces.
    EXPECT_FALSE(config.coreConfig.peek().tunOn()) << "start-up's process-ready callback sets the switches";
}

TEST_F(CoreSwitchesTest, RestartThatCannotReconnectIsAnElevationFailure)
{
    // Neither start path of the service ever listens, so the restarted core process can never be
    // reached.
    configureManager = [](FakeServiceManager &m) {
        m.readyGives = false;
        m.startListens = false;
        m.startDirectListens = false;
    };
    runningWithProfile();
    // A 200 ms connect deadline makes the reconnect failure arrive well inside the 20 s limit
    // given to run.
    setTiming(&norvane::LibCore::Timings::connectDeadline, 200ms);
    try {
        run(switches.enableTun(), 20s);
        ADD_FAILURE() << "expected TunElevationException";
    } catch (const TunElevationException &e) {
        // This failure is reported with a fixed English message, not a translated id.
        EXPECT_EQ(e.message(), QStringLiteral("Failed to connect to service process"));
    }
    EXPECT_FALSE(config.coreConfig.peek().tunOn());
}
