// Activating the selected profile against the fake core: check, start, roll-back, the chain of
// activations, deferral while the core starts, adoption of a running core, and cache-tun.json.
#include "servicesfixture.h"

#include "i18n/tr.h"
#include "util/errors.h"

using namespace norvane;
using namespace testing_support;

namespace {
// One direct outbound with a non-ASCII tag and a socks inbound, so that comparisons with merged()
// also cover non-ASCII text passing through unchanged.
const QByteArray kProfileA = R"({"outbounds":[{"type":"direct","tag":"直连 A"}],"inbounds":[{"type":"socks"}]})";
// Differs from kProfileA in tag and inbounds, so merged(kProfileA) and merged(kProfileB) are
// always different, which the roll-back tests rely on.
const QByteArray kProfileB = R"({"outbounds":[{"type":"direct","tag":"B"}]})";

// A start handler that refuses one configuration and behaves like the core for the others.
FakeCore::Handler startRefusing(FakeCore &core, QString refused)
{
    // Captures core by reference, so the fixture's core must outlive the handler; refused is
    // copied, so the caller's string may go away.
    return [&core, refused](const json::value &params) {
        const QString content = json::toQString(params.as_object().at("content").as_string());
        // Only exactly matching content is refused, with the RPC error -32000 that a failed bind
        // produces; any other content starts normally.
        if (content == refused)
            return FakeCore::Reply::error(-32000, QStringLiteral("bind: address already in use"));
        core.lastContent = content;
        // Passing through "starting" before "running" lets observers of the core state see both
        // transitions, as in a real start.
        core.setState(QStringLiteral("starting"));
        core.setState(QStringLiteral("running"));
        return FakeCore::Reply::ok();
    };
}
} // namespace

using CoreReloadTest = ServicesFixture;

TEST_F(CoreReloadTest, ChecksStartsAndRemembers)
{
    initCore();
    // Set before activation so that the start request must carry the rule-set proxy.
    app.ruleSetProxy.set(QStringLiteral("https://proxy.example"));
    // A stale error that a successful activation is expected to clear.
    app.profileError.set(QStringLiteral("old error"));
    const QString path = writeProfile(QStringLiteral("a.json"), kProfileA);
    EXPECT_TRUE(run(reload.activateProfile(path)));

    // The text the fixture expects to reach the core for kProfileA; success also stores it as
    // lastMergedConfig.
    const QString expected = merged(kProfileA);
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 1);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 1);
    EXPECT_EQ(core.lastContent, expected);
    EXPECT_EQ(core.lastRuleSetProxy, QStringLiteral("https://proxy.example"));
    EXPECT_EQ(app.lastMergedConfig.peek(), expected);
    EXPECT_FALSE(app.profileError.peek());
    EXPECT_FALSE(home.exists(QStringLiteral("cache-tun.json"))) << "TUN is off";
}

TEST_F(CoreReloadTest, AReloadAppliedInPlaceKeepsHomesCountersAndReadsTheNewGroups)
{
    // In this mode the fake core applies new content without emitting any state event, so only an
    // explicit read can pick up the new groups.
    core.reloadsInPlace = true;
    // The groups the core reports; replaced before the second activation so the read that follows
    // it sees B.
    core.proxies = json::array{FakeCore::group(QStringLiteral("proxy"), QStringLiteral("selector"), {"A"})};
    initCore();
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    ASSERT_TRUE(waitUntil([&] { return lib->proxyGroups.peek().size() == 1; }));
    // A traffic event with down=5000 gives lib stats that a reload in place must keep.
    core.notify(QStringLiteral("event.trafficUpdate"),
                json::parse(R"({"up":100,"down":5000,"memory":1,"connections":1,"started_at":1765965000000})"));
    ASSERT_TRUE(waitUntil([&] { return lib->stats.peek().has_value(); }));
    bool cleared = false;
    QObject watcher;
    // Records whether stats were ever reset to empty at any point during the second activation.
    lib->stats.observe(&watcher, [&cleared](const std::optional<CoreStats> &s) { cleared = cleared || !s; });

    core.proxies = json::array{FakeCore::group(QStringLiteral("proxy"), QStringLiteral("selector"), {"B"})};
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB))));
    EXPECT_EQ(core.lastContent, merged(kProfileB));
    // No state event came, yet the groups of the new configuration are read.
    EXPECT_TRUE(waitUntil(
        [&] { return !lib->proxyGroups.peek().isEmpty() && lib->proxyGroups.peek()[0].items[0].tag == "B"; }));
    EXPECT_FALSE(cleared) << "Home's counters were cleared by a reload that kept the core running";
    EXPECT_EQ(lib->stats.peek()->down, 5000);
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("running"));
}

TEST_F(CoreReloadTest, NoSelectionIsNothingToDo)
{
    initCore();
    // With no selected file, asyncProfile returns true and never asks the core to check anything.
    EXPECT_TRUE(run(reload.asyncProfile()));
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 0);
}

TEST_F(CoreReloadTest, SelectionResolvesBareNamesAndAbsolutePaths)
{
    // A bare name resolves under profiles/ in the home; an absolute path is kept as given.
    EXPECT_EQ(CoreReload::resolveSelectedPath(QStringLiteral("1.json")), home.file(QStringLiteral("profiles/1.json")));
    EXPECT_EQ(CoreReload::resolveSelectedPath(QStringLiteral("/etc/x.json")), QStringLiteral("/etc/x.json"));
}

TEST_F(CoreReloadTest, RejectedProfileLeavesThePreviousOneRunning)
{
    initCore();
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    // From now on every check is rejected with this message, so B is refused before any start.
    core.checkError = QStringLiteral("outbound[0]: unknown type");
    EXPECT_FALSE(run(reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB))));
    EXPECT_EQ(app.profileError.peek(), QStringLiteral("outbound[0]: unknown type"));
    // Still one start, from A, which keeps running unchanged.
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 1);
    EXPECT_EQ(core.lastContent, merged(kProfileA));
    EXPECT_EQ(app.lastMergedConfig.peek(), merged(kProfileA));
}

TEST_F(CoreReloadTest, FailedCheckIsOnlyAWarning)
{
    initCore();
    // An answer the app cannot read: the check itself failed (an RPC error would be the core's verdict).
    json::object malformed;
    // An error field of the wrong type cannot be read as a verdict, so the check counts as failed
    // and the start goes ahead.
    malformed["error"] = 5;
    core.on(QStringLiteral("core.checkConfig"), FakeCore::Reply::ok(malformed));
    EXPECT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [profile] checkConfig failed: ")).size(), 1);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 1);
}

TEST_F(CoreReloadTest, FailedStartRollsBackToTheLastAcceptedConfiguration)
{
    initCore();
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    // Only B's content is refused, so the roll-back to A succeeds.
    core.on(QStringLiteral("core.startWithContent"), startRefusing(core, merged(kProfileB)));
    EXPECT_FALSE(run(reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB))));

    EXPECT_TRUE(app.profileError.peek()->contains(QStringLiteral("address already in use")));
    EXPECT_EQ(logged(QStringLiteral("[ERROR] [profile] _activateProfile: startCoreWithContent failed: ")).size(), 1);
    EXPECT_EQ(logged(QStringLiteral("[WARNING] [profile] _activateProfile: rolled back to previous config")).size(), 1);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 3); // A, B (refused), A again
    EXPECT_EQ(core.lastContent, merged(kProfileA));
    EXPECT_EQ(app.lastMergedConfig.peek(), merged(kProfileA));
}

// The core's reasons a TUN device cannot be made reach the user in their language; the log keeps
// what the core said.
TEST_F(CoreReloadTest, TunStartFailuresAreShownInTheUsersLanguage)
{
    initCore();
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    const QString b = writeProfile(QStringLiteral("b.json"), kProfileB);
    // Each case pairs what the core says with the translated text the user must see; an empty
    // shown means the core's own words are shown.
    const struct
    {
        QString coreSaid;
        QString shown;
    } cases[] = {
        {QStringLiteral("inbound \"tun-in\": TUN mode needs administrator rights: this core runs without "
                        "CAP_NET_ADMIN. Turn TUN on from the app, which installs the core's elevated copy, or run "
                        "the core as root"),
         norvane::tr("core.tunNeedsElevation")},
        {QStringLiteral("inbound \"tun-in\": this system has no TUN device (/dev/net/tun is missing; the tun "
                        "kernel module may not be loaded)"),
         norvane::tr("core.noTunDevice")},
        {QStringLiteral("inbound \"tun-in\": this system lets only root open /dev/net/tun, and the elevated core "
                        "runs as the user with CAP_NET_ADMIN. Let every user open it (mode 0666, as udev sets it), "
                        "or run the core as root"),
         norvane::tr("core.tunDeviceRootOnly")},
        // Anything else as the core said it.
        {QStringLiteral("bind: address already in use"), {}},
    };
    for (const auto &c : cases) {
        // Installed anew each iteration and capturing c by reference, so each pass refuses B with
        // its own message and lets the roll-back to A reach running.
        const QString refused = merged(kProfileB);
        core.on(QStringLiteral("core.startWithContent"), [&](const json::value &params) {
            if (json::toQString(params.as_object().at("content").as_string()) == refused)
                return FakeCore::Reply::error(-32000, c.coreSaid);
            core.setState(QStringLiteral("running"));
            return FakeCore::Reply::ok();
        });
        // Each pass activates B, which fails and rolls back to A.
        EXPECT_FALSE(run(reload.activateProfile(b)));
        ASSERT_TRUE(app.profileError.peek().has_value());
        // For the fallback case the message need only contain the core's text, since other words
        // may surround it.
        if (c.shown.isEmpty())
            EXPECT_TRUE(app.profileError.peek()->contains(c.coreSaid)) << qPrintable(*app.profileError.peek());
        else
            EXPECT_EQ(*app.profileError.peek(), c.shown);
        // In every case the log keeps the core's own words, translated or not.
        EXPECT_FALSE(logged(c.coreSaid).isEmpty()) << qPrintable(c.coreSaid);
        // Cleared so that the next case cannot pass on this case's error.
        app.profileError.set(std::nullopt);
    }
}

TEST_F(CoreReloadTest, NoRollBackWithoutADifferentPreviousConfiguration)
{
    initCore();
    // The very first configuration is refused, so no accepted configuration exists to roll back
    // to.
    core.on(QStringLiteral("core.startWithContent"), startRefusing(core, merged(kProfileA)));
    const QString a = writeProfile(QStringLiteral("a.json"), kProfileA);
    // One start only: the failed one, with no roll-back attempt.
    EXPECT_FALSE(run(reload.activateProfile(a))); // nothing accepted yet
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 1);

    // The same configuration that failed was the last accepted one: starting it again is pointless.
    app.lastMergedConfig.set(merged(kProfileA));
    EXPECT_FALSE(run(reload.activateProfile(a)));
    // Again only the failed start is added; a roll-back to identical content is skipped.
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 2);
    EXPECT_TRUE(logged(QStringLiteral("rolled back")).isEmpty());
}

TEST_F(CoreReloadTest, FailedRollBackIsLogged)
{
    initCore();
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    // Every start is refused, including the roll-back to A.
    core.on(QStringLiteral("core.startWithContent"), FakeCore::Reply::error(-32000, QStringLiteral("no")));
    EXPECT_FALSE(run(reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB))));
    EXPECT_EQ(logged(QStringLiteral("[ERROR] [profile] _activateProfile: rollback failed: ")).size(), 1);
    // A failed roll-back leaves lastMergedConfig at A.
    EXPECT_EQ(app.lastMergedConfig.peek(), merged(kProfileA));
}

TEST_F(CoreReloadTest, UnreadableOrInvalidProfilesFailBeforeTheCore)
{
    initCore();
    // Content that is not JSON, so parsing fails before the core is asked anything.
    const QString yaml = writeProfile(QStringLiteral("c.yaml"), "proxies:\n  - name: a\n");
    const QString cases[] = {home.file(QStringLiteral("profiles/missing.json")), yaml};
    for (const QString &path : cases) {
        EXPECT_FALSE(run(reload.activateProfile(path)));
        EXPECT_TRUE(app.profileError.peek().has_value());
    }
    // Both the missing file and the non-JSON file end as unexpected errors, and neither reaches a
    // check or a start.
    EXPECT_EQ(logged(QStringLiteral("[ERROR] [profile] _activateProfile: unexpected error: ")).size(), 2);
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 0);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 0);
}

TEST_F(CoreReloadTest, ActivationsRunOneAfterAnotherEvenAfterAFailure)
{
    initCore();
    // The first check answers late and rejects; the second activation must wait for its result.
    bool firstDone = false;
    bool secondCheckedBeforeFirstDone = false;
    int checks = 0;
    // The first check rejects after 150ms; the second records whether it ran before the first
    // activation had finished.
    core.on(QStringLiteral("core.checkConfig"), [&](const json::value &) {
        if (++checks == 1) {
            json::object r;
            r["error"] = "late rejection";
            // A readable error field is the core's verdict, so the first activation fails instead
            // of warning and starting.
            return FakeCore::Reply::ok(r).after(150ms);
        }
        secondCheckedBeforeFirstDone = !firstDone;
        return FakeCore::Reply::ok(json::object{});
    });
    // A named lambda: the coroutine keeps referring to its captures after this statement.
    auto firstActivation = [&]() -> QCoro::Task<bool> {
        const bool r = co_await reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA));
        firstDone = true;
        co_return r;
    };
    // Both tasks are created before either is awaited, so the second must queue behind the first.
    auto first = firstActivation();
    auto second = reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB));
    EXPECT_FALSE(run(std::move(first)));
    EXPECT_TRUE(run(std::move(second)));
    EXPECT_EQ(checks, 2);
    // The second check ran only after the first activation had finished, even though the first
    // failed.
    EXPECT_FALSE(secondCheckedBeforeFirstDone);
    EXPECT_EQ(core.lastContent, merged(kProfileB));
    // Nothing is left in the activation chain once both have finished.
    EXPECT_FALSE(reload.activationInFlight());
}

TEST_F(CoreReloadTest, WhileStartingOnlyTheLastRequestRunsWhenTheCoreRuns)
{
    initCore();
    reload.startWatchingSelectedFile(); // nothing selected: only hooks the running callback
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    const int startsBefore = core.count(QStringLiteral("core.startWithContent"));

    // The core is put into "starting" and lib must see it before the activations below.
    core.setState(QStringLiteral("starting"));
    ASSERT_TRUE(waitUntil([&] { return lib->kernelState.peek() == QStringLiteral("starting"); }));
    const QByteArray third = R"({"outbounds":[{"type":"direct","tag":"third"}]})";
    // Each request made while the core is starting returns true at once; each replaces the pending
    // one, so only c.json is left.
    EXPECT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB))));
    EXPECT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    EXPECT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("c.json"), third))));
    EXPECT_EQ(reload.pendingReload(), home.file(QStringLiteral("profiles/c.json")));
    // None of the deferred requests started the core yet.
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), startsBefore);
    EXPECT_EQ(logged(QStringLiteral("[DEBUG] [profile] _activateProfile: core is starting, deferring reload")).size(),
              0)
        << "debug lines are below the default threshold";

    // Reaching "running" replays the pending request once, starting the third configuration.
    core.setState(QStringLiteral("running"));
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.startWithContent")) == startsBefore + 1; }));
    ASSERT_TRUE(waitUntil([&] { return !reload.activationInFlight(); }));
    EXPECT_EQ(core.lastContent, merged(third));
    EXPECT_FALSE(reload.pendingReload());
    EXPECT_EQ(logged(QStringLiteral("[INFO] [profile] flushPendingReload: replaying deferred reload")).size(), 1);
    // Extra time shows that the replay is not repeated.
    spin(50ms);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), startsBefore + 1);
}

TEST_F(CoreReloadTest, ARunningCoreIsAdoptedOnceThenActivationsAreNormal)
{
    // The core is already running when initialized, so the first activation adopts it: no check,
    // no start, only lastMergedConfig is recorded.
    initCore(QStringLiteral("running"));
    const QString a = writeProfile(QStringLiteral("a.json"), kProfileA);
    EXPECT_TRUE(run(reload.activateProfile(a)));
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 0);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 0);
    EXPECT_EQ(app.lastMergedConfig.peek(), merged(kProfileA));

    // After adoption the next activation checks and starts as usual.
    EXPECT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB))));
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 1);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 1);
}

TEST_F(CoreReloadTest, TunCacheHoldsExactlyTheStartedText)
{
    initCore();
    // With TUN on, the started content includes a tun inbound and cache-tun.json must hold exactly
    // that text.
    config.ensureProxyMode(true);
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("a.json"), kProfileA))));
    ASSERT_TRUE(home.exists(QStringLiteral("cache-tun.json")));
    EXPECT_EQ(QString::fromUtf8(home.read(QStringLiteral("cache-tun.json"))), core.lastContent);
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"type\":\"tun\"")));

    // TUN off: the cache keeps what ran with TUN.
    const QByteArray before = home.read(QStringLiteral("cache-tun.json"));
    config.ensureProxyMode(false);
    ASSERT_TRUE(run(reload.activateProfile(writeProfile(QStringLiteral("b.json"), kProfileB))));
    EXPECT_EQ(home.read(QStringLiteral("cache-tun.json")), before);
}

TEST_F(CoreReloadTest, SelectionWatcherActivatesExistingFilesOnly)
{
    initCore();
    // The selection names a file that does not exist, so the watcher must neither activate nor
    // clear the old error.
    app.selectedFile.set(QStringLiteral("missing.json"));
    app.profileError.set(QStringLiteral("kept"));
    reload.startWatchingSelectedFile();
    spin(30ms);
    EXPECT_EQ(core.count(QStringLiteral("core.checkConfig")), 0);
    EXPECT_EQ(app.profileError.peek(), QStringLiteral("kept"));

    writeProfile(QStringLiteral("a.json"), kProfileA);
    // Selecting an existing file starts an activation, and the error is cleared synchronously,
    // before the check completes.
    app.selectedFile.set(QStringLiteral("a.json"));
    EXPECT_FALSE(app.profileError.peek()) << "cleared when the activation starts";
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.startWithContent")) == 1; }));
    EXPECT_EQ(
        logged(QStringLiteral("[INFO] [profile] startWatchingSelectedFile: activating profile a.json (state=created)"))
            .size(),
        1);

    // The core's state changes do not re-run the watcher.
    ASSERT_TRUE(waitUntil([&] { return !reload.activationInFlight(); }));
    // A stop and a new run of the core must not trigger a second activation of the same selection.
    core.setState(QStringLiteral("stopping"));
    core.setState(QStringLiteral("running"));
    spin(50ms);
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 1);
}

// An activation started and forgotten may still wait on the core's check when the app goes. The
// controller's calls fail while it is being destroyed, which resumes the activation in the middle of
// that destructor: it must then stop, asking nothing more of the controller and touching nothing of
// a service that went first.
enum class FirstGone { controller, service };

// Parameterized by which of the two goes first: the controller (lib) or the CoreReload service.
class CoreReloadOutlivedTest : public ServicesFixture, public ::testing::WithParamInterface<FirstGone>
{
};

TEST_P(CoreReloadOutlivedTest, AnActivationThatOutlivesItsServicesStopsQuietly)
{
    initCore();
    // The check is never answered, so the activation stays suspended until lib is destroyed.
    core.on(QStringLiteral("core.checkConfig"), FakeCore::Reply::never());
    const QString path = writeProfile(QStringLiteral("a.json"), kProfileA);

    // A separate CoreReload from the fixture's reload, so it can be destroyed independently,
    // before or after lib.
    auto service = std::make_unique<CoreReload>(*lib, app, config);
    QCoro::Task<bool> activation = service->activateProfile(path);
    ASSERT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.checkConfig")) == 1; }));
    if (GetParam() == FirstGone::service)
        service.reset();
    lib.reset(); // fails the waiting check
    // The activation ends false in both orders.
    EXPECT_FALSE(run(std::move(activation)));
    service.reset();
    // It stopped quietly: no start, no profile error, and no remembered configuration.
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 0);
    EXPECT_FALSE(app.profileError.peek().has_value());
    EXPECT_FALSE(app.lastMergedConfig.peek().has_value());
}

// Names each instance after the parameter, so a failure reads as WhoGoesFirst/controller or
// WhoGoesFirst/service.
INSTANTIATE_TEST_SUITE_P(WhoGoesFirst, CoreReloadOutlivedTest,
                         ::testing::Values(FirstGone::controller, FirstGone::service),
                         [](const ::testing::TestParamInfo<FirstGone> &info) {
                             return info.param == FirstGone::controller ? "controller" : "service";
                         });
