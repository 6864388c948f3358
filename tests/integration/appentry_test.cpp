/*
 * Exercises AppEntry against the fixture's fake core and temporary home directory: the startup
 * sequence initApp, the whole main() with its side starters, restoring after a service restart,
 * autostart, and shutdown over the lifecycle channel. Each test first shapes the fake core, for
 * example its reported state, whether it listens on command.sock, or the handlers it installs. It
 * may also write settings or profile files into the home. It then runs one entry point to
 * completion and reads back the app and lib observables, the startup log lines and what the fake
 * core recorded. Failures are expected to end in initError while appReady still becomes true.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QVariantMap>

#include "channels/methodchannel.h"
#include "i18n/localesettings.h"
#include "i18n/tr.h"
#include "services/appentry.h"
#include "servicesfixture.h"
#include "uiprompts.h"
#include "util/logfilewriter.h"

using namespace norvane;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class AppEntryTest : public ServicesFixture
{
protected:
    // The fixture's SetUp runs first so that the services, home and core exist before the entry is
    // given prompts and limits.
    void SetUp() override
    {
        ServicesFixture::SetUp();
        // A fixed English locale lets the tests below compare initError with literal English text;
        // only the main() tests follow the device language and use tr() instead.
        LocaleSettings::instance().setLocaleRaw(QStringLiteral("en"));
        entry.setPrompts(&windowPrompts());
        // A short limit keeps the timeout test fast: its replacement initCore sleeps 400ms, so
        // with 200ms the limit always trips first.
        entry.initCoreLimit = 200ms;
    }
    void TearDown() override
    {
        // The entry's lifecycle handler must not outlive the test's services.
        ServicesFixture::TearDown();
    }

    // Returns nothing when the log file was never created, so tests of paths that never open the
    // log get an empty list instead of reading a missing file.
    QStringList startupLines() const
    {
        return QFile::exists(home.file(QStringLiteral("norvane.log"))) ? logged(QStringLiteral("[startup]"))
                                                                       : QStringList();
    }

    // Built as a member when the fixture object is constructed, before SetUp, so lib must already
    // point at a live object then; every test shares this one entry and its replaceable hooks.
    AppEntry entry{*lib, app, config, reload, switches};
};

} // namespace

TEST_F(AppEntryTest, UnreachableCoreLoadsNothingAndOpensNoLog)
{
    // With neither kind of listening enabled, nothing answers on the core's socket, so every
    // connection attempt of initApp fails.
    configureManager = [](FakeServiceManager &m) {
        m.startListens = false;
        m.startDirectListens = false;
    };
    // A selection and auto-start are written so the expectations below can show that a failed
    // connection stops startup before settings are loaded.
    home.write(QStringLiteral("settings.json"), R"({"selected-file":"a.json","auto-start":true})");
    // A longer run limit than the default, since initApp waits out all of its connection attempts
    // before giving up.
    run(entry.initApp(), 30s);

    EXPECT_EQ(app.initError.peek(), QStringLiteral("Core connection failed: Failed to connect to service process"));
    EXPECT_TRUE(app.appReady.peek());
    EXPECT_FALSE(app.autoStart.peek()); // settings.json was not read
    EXPECT_FALSE(app.selectedFile.peek().has_value());
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("norvane.log"))));
}

TEST_F(AppEntryTest, FreshInstallEndsInitializedWithTheStartupLines)
{
    // The state a core reports when nothing has been started; initApp is expected to turn it into
    // "initialized".
    core.state = QStringLiteral("created");
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    run(entry.initApp());

    EXPECT_FALSE(app.initError.peek().has_value());
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("initialized"));
    const QStringList lines = startupLines();
    // The startup steps in the order they must be logged; each entry is matched as a prefix after
    // the "[INFO] [startup] " tag.
    const QStringList expected = {"LibCore.init: ",
                                  "initCore: ",
                                  "migrateLegacy: ",
                                  "initCoreConfig: ",
                                  "initAppConfig: ",
                                  "desktop state after syncKernelState: created",
                                  "startWatchingSelectedFile: ",
                                  "done: "};
    // On a count mismatch the whole log is printed so the missing or extra step is visible.
    ASSERT_EQ(lines.size(), expected.size()) << lines.join(QLatin1Char('\n')).toStdString();
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(lines[i].contains(QStringLiteral("[INFO] [startup] ") + expected[i])) << lines[i].toStdString();
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("finalState=initialized")));
    // Index 6 is the startWatchingSelectedFile line; with no settings.json nothing is selected, so
    // it reports file=null.
    EXPECT_TRUE(lines[6].contains(QStringLiteral("file=null state=created")));
}

TEST_F(AppEntryTest, OtherReportedStatesAreKept)
{
    // Any state other than "created" must come through to kernelState unchanged.
    core.state = QStringLiteral("stopping");
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    run(entry.initApp());
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("stopping"));
}

TEST_F(AppEntryTest, InitCoreTimeoutAndFailureAreReportedAndStartUpGoesOn)
{
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    bool slowCheckEnded = false;
    // The replacement check outlives the 200ms limit set in SetUp, so initApp must give up on it
    // and carry on with the remaining steps.
    entry.initCore = [&]() -> QCoro::Task<> {
        co_await sleepFor(400ms); // twice the limit
        slowCheckEnded = true;
    };
    run(entry.initApp());
    EXPECT_EQ(app.initError.peek(), QStringLiteral("Core initialization timed out"));
    EXPECT_EQ(lib->kernelState.peek(), QStringLiteral("initialized")); // the rest still ran
    // initApp returned without waiting for the slow check, which is still pending at this point.
    EXPECT_FALSE(slowCheckEnded);
    ASSERT_TRUE(waitUntil([&] { return slowCheckEnded; })); // nothing may be left running

    // Cleared so that the second run's message is the only one checked.
    app.initError.set(std::nullopt);
    // The co_return makes the lambda a coroutine, so the exception is stored in the task and
    // raised when initApp awaits it, not when initCore is called.
    entry.initCore = []() -> QCoro::Task<> {
        throw StateError(QStringLiteral("boom"));
        co_return;
    };
    run(entry.initApp());
    EXPECT_EQ(app.initError.peek(), QStringLiteral("Core initialization failed: boom"));
}

TEST_F(AppEntryTest, WholeSequenceKeepsTheFirstErrorWhenALaterStepFails)
{
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    entry.initCore = []() -> QCoro::Task<> {
        throw StateError(QStringLiteral("first"));
        co_return;
    };
    home.write(QStringLiteral("settings.json"), R"({"auto-start":"yes"})"); // wrong type: loading fails
    int checks = 0, links = 0;
    // No tray is started, and the two counters record that main() starts the checks and the deep
    // links exactly once, even though two steps fail.
    entry.startTray = nullptr;
    entry.startStartupChecks = [&] { ++checks; };
    entry.startDeepLinks = [&] { ++links; };
    // Points main() at the fixture's home so the config.json check below looks in the right place.
    entry.homeDirectory = [this] { return home.path(); };
    run(entry.main({QStringLiteral("--autostart")}));

    // The --autostart argument only marks this start as an autostart; it does not ask for
    // autostart to be registered.
    EXPECT_TRUE(entry.autoStartFromArgs);
    EXPECT_FALSE(entry.enableAutostartRequested);
    // main() follows the device's language, so compare with the text in the current language.
    EXPECT_EQ(app.initError.peek(), norvane::tr("core.initFailed", {{"error", QStringLiteral("first")}}));
    EXPECT_TRUE(app.appReady.peek());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(links, 1);
    // The later settings failure is logged once, but initError still holds the first error, from
    // initCore.
    EXPECT_EQ(logged(QStringLiteral("[startup] _initApp failed: ")).size(), 1);
    // The default core settings were written before the core was asked anything.
    EXPECT_TRUE(home.exists(QStringLiteral("config.json")));
}

// A home the app cannot write to is reported at once, naming the directory (in the user's language),
// and nothing is started: no core, no checks, no links. It used to wait out every connection attempt
// of the core (which cannot make its socket there) and end in a generic error.
TEST_F(AppEntryTest, AHomeThatCannotBeWrittenToIsReportedAtOnce)
{
    // The locked directory lives outside the fixture's home, so locking it cannot disturb the
    // fixture; QTemporaryDir removes it when the test ends.
    QTemporaryDir base;
    home.write(QStringLiteral("a-file"), "x");
    struct Case
    {
        const char *name;
        QString dir;
    };
    // a-file is a regular file, so no directory can ever be created beneath it, for root or anyone
    // else.
    std::vector<Case> cases{{"a path through a file", home.file(QStringLiteral("a-file/norvane"))}};
    // A directory without write permission stops everyone but root; an immutable one stops root too
    // (where the file system has the flag).
    const QString locked = base.filePath(QStringLiteral("locked"));
    QDir().mkpath(locked);
    bool lockedWorks = false;
    // Owner read and execute only (0500), which stops a non-root owner from creating files inside.
    if (::geteuid() != 0) {
        lockedWorks = ::chmod(QFile::encodeName(locked).constData(), 0500) == 0;
    } else {
        // As root, permission bits are ignored, so the immutable flag is set instead; the case
        // counts only if both the get and the set ioctl succeed.
        const int fd = ::open(QFile::encodeName(locked).constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        lockedWorks = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
            && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0)
            ::close(fd);
    }
    // Where locking failed, for example on a file system without the flag, only the path through a
    // file is tested.
    if (lockedWorks)
        cases.push_back({"a directory that cannot be written to", locked});

    int checks = 0, links = 0;
    entry.startTray = nullptr;
    entry.startStartupChecks = [&] { ++checks; };
    entry.startDeepLinks = [&] { ++links; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both observables are reset so that each case must produce its own error and readiness.
        app.initError.set(std::nullopt);
        app.appReady.set(false);
        // Capturing c by reference is valid because main() finishes within this iteration.
        entry.homeDirectory = [&c] { return c.dir; };
        run(entry.main({}));
        ASSERT_TRUE(app.initError.peek().has_value());
        // Only the text before the {error} placeholder is compared, since the system error that
        // fills it varies with the case and the platform.
        EXPECT_TRUE(app.initError.peek()->startsWith(
            norvane::tr("startup.homeNotWritable", {{"dir", c.dir}}).section(QStringLiteral("{error}"), 0, 0)))
            << qPrintable(*app.initError.peek());
        EXPECT_TRUE(app.initError.peek()->contains(c.dir));
        EXPECT_TRUE(app.appReady.peek());
    }
    EXPECT_EQ(manager, nullptr) << "no service manager was made, so no core was started";
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(links, 0);

    // The immutable flag is cleared so that QTemporaryDir can delete the directory; the non-root
    // 0500 case needs no undo for an empty directory.
    if (lockedWorks && ::geteuid() == 0) {
        const int fd = ::open(QFile::encodeName(locked).constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
}

TEST_F(AppEntryTest, RunningCoreGetsExactlyOneProxySwitchAndRestartsReactivate)
{
    // A one-outbound profile and settings that select it with TUN off, so a restore or activation
    // has something real to start.
    home.write(QStringLiteral("profiles/p.json"), R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
    home.write(
        QStringLiteral("settings.json"),
        R"({"selected-file":"p.json","tun-if":false,"profiles":[{"file":"p.json","name":"p","type":"file","time":"2024-01-01T00:00:00.000","url":null,"interval":0,"userinfo":null}]})");
    // The core already runs before the app starts, which is the situation a service restart
    // produces.
    core.state = QStringLiteral("running");
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    // Before start-up has loaded the settings a restarted service is left alone.
    run(entry.restoreAfterServiceRestart());
    EXPECT_EQ(core.count(QStringLiteral("core.startWithContent")), 0);
    run(entry.initApp());
    // After startup, the running core is switched to the system proxy and not to TUN.
    EXPECT_TRUE(config.coreConfig.peek().systemProxy.value_or(false));
    EXPECT_FALSE(config.coreConfig.peek().tunOn());

    // Once settings are loaded, a restore must start the core with content again, so the start
    // count has to rise past this value.
    const int starts = core.count(QStringLiteral("core.startWithContent"));
    run(entry.restoreAfterServiceRestart());
    EXPECT_TRUE(waitUntil([&] { return core.count(QStringLiteral("core.startWithContent")) > starts; }));
}

TEST_F(AppEntryTest, AutostartConnectsTheChosenMethod)
{
    home.write(QStringLiteral("profiles/p.json"), R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
    home.write(
        QStringLiteral("settings.json"),
        R"({"selected-file":"p.json","tun-if":false,"profiles":[{"file":"p.json","name":"p","type":"file","time":"2024-01-01T00:00:00.000","url":null,"interval":0,"userinfo":null}]})");
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    // Set directly, in place of passing --autostart to main(), so that only initApp runs.
    entry.autoStartFromArgs = true;
    run(entry.initApp());
    // The autostart must leave the core running with content that turns the system proxy on.
    EXPECT_TRUE(waitUntil([&] { return core.state == QLatin1String("running"); }));
    EXPECT_TRUE(core.lastContent.contains(QStringLiteral("\"set_system_proxy\":true")));
}

TEST_F(AppEntryTest, EnableAutostartRegistersWithTheHostOrLogsItsRefusal)
{
    // The handler records the arguments of each call and refuses either when told to or when asked
    // an unexpected method; owner ties the registration to this test's lifetime.
    ChannelMessenger &messenger = ChannelMessenger::instance();
    QObject owner;
    QVariant received;
    bool refuse = false;
    messenger.setHandler(
        QString::fromLatin1(AppEntry::launchAtStartupChannel),
        [&](QString method, QVariant args) -> QCoro::Task<MethodResult> {
            received = args;
            if (refuse || method != QLatin1String("launchAtStartupSetEnabled"))
                co_return MethodResult::error(QStringLiteral("LAUNCH_AT_STARTUP_FAILED"),
                                              QStringLiteral("no autostart directory"));
            co_return MethodResult::success();
        },
        &owner);
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    // Asks initApp to register the app to launch at startup through the host channel.
    entry.enableAutostartRequested = true;
    run(entry.initApp());
    // The host receives a map whose setEnabledValue is true, and success sets autoStart.
    EXPECT_EQ(received.toMap().value(QStringLiteral("setEnabledValue")), QVariant(true));
    EXPECT_TRUE(app.autoStart.peek());

    // Second run: the host refuses, so autoStart must stay false and the refusal must be logged
    // exactly once.
    app.autoStart.set(false);
    refuse = true;
    run(entry.initApp());
    EXPECT_FALSE(app.autoStart.peek());
    EXPECT_EQ(logged(QStringLiteral("[startup] enable-autostart failed: ")).size(), 1);
    messenger.removeHandler(QString::fromLatin1(AppEntry::launchAtStartupChannel), &owner);
}

TEST_F(AppEntryTest, TerminationFlushesDisposesClosesThenReplies)
{
    ASSERT_TRUE(core.listen(home.file(QStringLiteral("command.sock"))));
    run(entry.initApp());
    // The hook is installed only after initApp, so the lifecycle handler sees fully started
    // services.
    entry.initTerminationHook();
    app.subUA.set(QStringLiteral("changed-before-quit")); // pending auto-save
    ASSERT_NE(LogFileWriter::instance(), nullptr);

    MethodChannel host(QString::fromLatin1(AppEntry::lifecycleChannel));
    // A method other than prepareTermination gets a null reply and tears nothing down, so the log
    // writer still exists.
    const QVariant other = run(host.invokeMethod(QStringLiteral("somethingElse")));
    EXPECT_TRUE(other.isNull());
    EXPECT_NE(LogFileWriter::instance(), nullptr);

    // prepareTermination replies only after the pending settings are saved, lib is disposed, the
    // log writer is closed and the core is stopped exactly once.
    const QVariant reply = run(host.invokeMethod(QStringLiteral("prepareTermination")));
    EXPECT_TRUE(reply.isNull());
    EXPECT_TRUE(home.read(QStringLiteral("settings.json")).contains("changed-before-quit"));
    EXPECT_TRUE(lib->isDisposed());
    EXPECT_EQ(LogFileWriter::instance(), nullptr);
    EXPECT_EQ(core.count(QStringLiteral("core.stop")), 1);
}
