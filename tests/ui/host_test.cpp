#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QScopeGuard>

#include "asynctest.h"
#include "core/linuxservicemanager.h"
#include "hostlifecycle.h"
#include "launchatstartup.h"
#include "singleinstance.h"
#include "util/async.h"

using namespace norvane;
using namespace testing_support;

namespace {

// The app side of the lifecycle channel, as the start-up sequence installs it.
class FakeApp
{
public:
    enum class Answer { reply, error, never };
    FakeApp(ChannelMessenger &messenger, Answer answer)
        : channel(QString::fromLatin1(HostLifecycle::channelName), messenger)
    {
        channel.setMethodCallHandler([this, answer](QString method, QVariant) -> QCoro::Task<MethodResult> {
            calls << method;
            if (answer == Answer::never) {
                co_await release; // hangs until the test is over
                co_return MethodResult::success();
            }
            co_await sleepFor(std::chrono::milliseconds(20)); // some clean-up work
            cleanedUp = true;
            co_return answer == Answer::error ? MethodResult::error(QStringLiteral("X")) : MethodResult::success();
        });
    }
    ~FakeApp() { release.complete(); }
    MethodChannel channel;
    Completion release;
    QStringList calls;
    bool cleanedUp = false;
};

class LifecycleTest : public ::testing::Test
{
protected:
    ChannelMessenger messenger;
    int quits = 0;
    QElapsedTimer clock;
    qint64 quitAt = -1;
    std::function<void()> quit = [this] {
        ++quits;
        quitAt = clock.elapsed();
    };
};

TEST_F(LifecycleTest, QuitsWhenTheAppHasCleanedUp)
{
    for (const auto answer : {FakeApp::Answer::reply, FakeApp::Answer::error}) {
        FakeApp app(messenger, answer);
        HostLifecycle lifecycle(messenger, quit, std::chrono::milliseconds(2000));
        lifecycle.attachChannel();
        quits = 0;
        clock.start();
        lifecycle.requestQuit();
        lifecycle.requestQuit(); // a second request while waiting asks nothing more
        EXPECT_EQ(quits, 0);
        ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
        EXPECT_TRUE(app.cleanedUp); // an error answer counts as an answer
        EXPECT_EQ(app.calls, QStringList{QStringLiteral("prepareTermination")});
        EXPECT_LT(quitAt, 1000);
        // Answered once: a later request quits at once, without asking the app again.
        lifecycle.requestQuit();
        EXPECT_EQ(quits, 2);
        spin(30ms);
        EXPECT_EQ(app.calls.size(), 1);
    }
}

TEST_F(LifecycleTest, QuitsAtOnceWithoutTheChannelOrWithoutAnApp)
{
    HostLifecycle early(messenger, quit, std::chrono::milliseconds(2000));
    early.requestQuit(); // the app view has not loaded yet
    EXPECT_EQ(quits, 1);

    HostLifecycle nobody(messenger, quit, std::chrono::milliseconds(2000));
    nobody.attachChannel(); // loaded, but the app installed no handler: "not implemented" is an answer
    clock.start();
    nobody.requestQuit();
    ASSERT_TRUE(waitUntil([&] { return quits == 2; }));
    EXPECT_LT(quitAt, 1000);
}

TEST_F(LifecycleTest, AnAppThatNeverAnswersStillQuitsAfterTheLimit)
{
    FakeApp app(messenger, FakeApp::Answer::never);
    HostLifecycle lifecycle(messenger, quit); // the real three seconds
    lifecycle.attachChannel();
    clock.start();
    lifecycle.requestQuit();
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }, 6s));
    EXPECT_GE(quitAt, 3000);
    EXPECT_LT(quitAt, 5000);
    spin(50ms);
    EXPECT_EQ(quits, 1); // the limit and a late answer never quit twice
}

TEST_F(LifecycleTest, TermAndIntTakeTheSameQuitPath)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        FakeApp app(messenger, FakeApp::Answer::reply);
        HostLifecycle lifecycle(messenger, quit, std::chrono::milliseconds(2000));
        lifecycle.attachChannel();
        lifecycle.installSignalHandlers();
        quits = 0;
        ::raise(signal);
        ASSERT_TRUE(waitUntil([&] { return quits == 1; })) << signal;
        EXPECT_TRUE(app.cleanedUp) << signal;
        lifecycle.removeSignalHandlers();
    }
}

class LaunchAtStartupTest : public ::testing::Test
{
protected:
    QTemporaryDir home;
    QString dir = home.filePath(QStringLiteral("config/autostart"));
    LaunchAtStartup launch{dir, QStringLiteral("/opt/Norvane App/bin/norvane")};
};

TEST_F(LaunchAtStartupTest, WritesAndRemovesTheAutostartEntry)
{
    EXPECT_FALSE(launch.isEnabled());
    const MethodResult on = launch.handle(QStringLiteral("launchAtStartupSetEnabled"),
                                          QVariantMap{{QStringLiteral("setEnabledValue"), true}});
    ASSERT_TRUE(on.isSuccess()) << qPrintable(on.message());
    EXPECT_FALSE(on.value().isValid()); // null on success
    EXPECT_TRUE(launch.isEnabled());
    EXPECT_TRUE(launch.handle(QStringLiteral("launchAtStartupIsEnabled"), {}).value().toBool());

    QFile entry(launch.entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Norvane App/bin/norvane\" --autostart\n")) << text.constData();
    EXPECT_TRUE(text.contains("\nType=Application\n"));

    // Switching on twice is harmless; off removes the entry, twice too.
    EXPECT_TRUE(
        launch
            .handle(QStringLiteral("launchAtStartupSetEnabled"), QVariantMap{{QStringLiteral("setEnabledValue"), true}})
            .isSuccess());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(launch
                        .handle(QStringLiteral("launchAtStartupSetEnabled"),
                                QVariantMap{{QStringLiteral("setEnabledValue"), false}})
                        .isSuccess());
        EXPECT_FALSE(QFileInfo::exists(launch.entryPath()));
        EXPECT_FALSE(launch.isEnabled());
    }
}

TEST_F(LaunchAtStartupTest, QuotesTheProgramPathForTheExecLine)
{
    const struct
    {
        const char *argument;
        const char *exec;
    } cases[] = {
        {"/usr/bin/norvane", "/usr/bin/norvane"},           {"/opt/My Apps/norvane", "\"/opt/My Apps/norvane\""},
        {"/home/a\"b/norvane", "\"/home/a\\\"b/norvane\""}, {"/home/$USER/norvane", "\"/home/\\$USER/norvane\""},
        {"/home/a`b`/n", "\"/home/a\\`b\\`/n\""},           {"/home/a\\b/n", "\"/home/a\\\\b/n\""},
        {"/home/100%/norvane", "/home/100%%/norvane"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LaunchAtStartup::quoteExecArgument(QString::fromUtf8(c.argument)), QString::fromUtf8(c.exec))
            << c.argument;
    // In the file a backslash is itself escaped once more.
    EXPECT_TRUE(LaunchAtStartup::desktopEntry(QStringLiteral("/a\\b")).contains("Exec=\"/a\\\\\\\\b\" --autostart\n"));
    // A path with a line break could smuggle lines into the entry; it is refused.
    EXPECT_THROW((void)LaunchAtStartup::desktopEntry(QStringLiteral("/tmp/x\nExec=evil")), IoError);
}

TEST_F(LaunchAtStartupTest, RejectsBadArgumentsAndReportsFailures)
{
    const QVariant badArguments[] = {
        QVariant(),
        QVariant(true),
        QVariant(QVariantMap{}),
        QVariant(QVariantMap{{QStringLiteral("setEnabledValue"), QStringLiteral("true")}}),
        QVariant(QVariantMap{{QStringLiteral("setEnabledValue"), 1}}),
        QVariant(QVariantMap{{QStringLiteral("enabled"), true}}),
    };
    for (const QVariant &arguments : badArguments) {
        const MethodResult r = launch.handle(QStringLiteral("launchAtStartupSetEnabled"), arguments);
        EXPECT_EQ(r.kind(), MethodResult::Kind::error) << qPrintable(arguments.toString());
        EXPECT_EQ(r.code(), QStringLiteral("BAD_ARGS"));
        EXPECT_EQ(r.message(), QStringLiteral("setEnabledValue (Bool) is required"));
        EXPECT_FALSE(r.details().isValid());
    }
    EXPECT_FALSE(QFileInfo::exists(dir));

    // The autostart directory cannot be created (a file is in the way).
    QDir().mkpath(home.filePath(QStringLiteral("config")));
    QFile blocker(dir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const MethodResult failed = launch.handle(QStringLiteral("launchAtStartupSetEnabled"),
                                              QVariantMap{{QStringLiteral("setEnabledValue"), true}});
    EXPECT_EQ(failed.code(), QStringLiteral("LAUNCH_AT_STARTUP_FAILED"));
    EXPECT_FALSE(failed.message().isEmpty());
    EXPECT_FALSE(failed.details().isValid());

    EXPECT_EQ(launch.handle(QStringLiteral("somethingElse"), {}).kind(), MethodResult::Kind::notImplemented);
}

TEST_F(LaunchAtStartupTest, ServedOnItsChannel)
{
    ChannelMessenger messenger;
    launch.serve(messenger);
    MethodChannel app(QStringLiteral("launch_at_startup"), messenger);
    EXPECT_FALSE(run(app.invokeMethod(QStringLiteral("launchAtStartupSetEnabled"),
                                      QVariantMap{{QStringLiteral("setEnabledValue"), true}}))
                     .isValid());
    EXPECT_TRUE(run(app.invokeMethod(QStringLiteral("launchAtStartupIsEnabled"))).toBool());
    try {
        run(app.invokeMethod(QStringLiteral("launchAtStartupSetEnabled"),
                             QVariantMap{{QStringLiteral("setEnabledValue"), QStringLiteral("no")}}));
        ADD_FAILURE() << "expected BAD_ARGS";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("BAD_ARGS"));
    }
}

unsigned modeOf(const QString &path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class SingleInstanceTest : public ::testing::Test
{
protected:
    QTemporaryDir home;
    QString socketPath = home.filePath(QStringLiteral("norvane/instance.sock"));

    // A later start runs in its own process in real life; here its blocking hand-over runs on a
    // thread while this thread's event loop serves the first instance.
    SingleInstance::Outcome startAnother(const QStringList &arguments)
    {
        SingleInstance::Outcome outcome = SingleInstance::Outcome::standalone;
        std::atomic<bool> done = false;
        std::thread other([&] {
            SingleInstance second(socketPath);
            outcome = second.start(arguments);
            done = true;
        });
        waitUntil([&] { return done.load(); }, 10s);
        other.join();
        return outcome;
    }
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirst)
{
    SingleInstance first(socketPath);
    ASSERT_EQ(first.start({}), SingleInstance::Outcome::primary);
    EXPECT_EQ(modeOf(socketPath), 0600);
    EXPECT_EQ(modeOf(QFileInfo(socketPath).absolutePath()), 0700);
    QSignalSpy received(&first, &SingleInstance::argumentsReceived);

    const QStringList arguments{QStringLiteral("clash://install-config?url=https%3A%2F%2Fexample.com%2Fa%20b"),
                                QStringLiteral("--x"), QStringLiteral("名字")};
    EXPECT_EQ(startAnother(arguments), SingleInstance::Outcome::handedOver);
    ASSERT_TRUE(waitUntil([&] { return received.count() == 1; }));
    EXPECT_EQ(received.at(0).at(0).toStringList(), arguments);

    EXPECT_EQ(startAnother({}), SingleInstance::Outcome::handedOver);
    ASSERT_TRUE(waitUntil([&] { return received.count() == 2; }));
    EXPECT_TRUE(received.at(1).at(0).toStringList().isEmpty());
}

TEST_F(SingleInstanceTest, TakesOverASocketLeftBehind)
{
    {
        SingleInstance crashed(socketPath);
        ASSERT_EQ(crashed.start({}), SingleInstance::Outcome::primary);
    }
    // A socket file of an instance that is gone (as after a crash) does not stop the next start.
    QFile stale(socketPath);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance next(socketPath);
    EXPECT_EQ(next.start({}), SingleInstance::Outcome::primary);
}

TEST_F(SingleInstanceTest, IgnoresGarbageOnTheSocket)
{
    SingleInstance first(socketPath);
    ASSERT_EQ(first.start({}), SingleInstance::Outcome::primary);
    QSignalSpy received(&first, &SingleInstance::argumentsReceived);
    for (const QByteArray &garbage :
         {QByteArray("not json\n"), QByteArray("{\"a\":1}\n"), QByteArray(100 * 1024, 'x')}) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }));
        socket.write(garbage);
        EXPECT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
    }
    spin(20ms);
    EXPECT_EQ(received.count(), 0);
    // And still serves a real hand-over afterwards.
    EXPECT_EQ(startAnother({QStringLiteral("a")}), SingleInstance::Outcome::handedOver);
}

#ifdef NORVANE_HOST_BINARY
// The real executable: a second start exits at once, and SIGTERM ends the first through its quit path.
TEST(HostProcess, SecondStartHandsOverAndExits)
{
    QTemporaryDir xdg;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), xdg.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Quitting while start-up is still under way leaves its suspended coroutines behind at exit;
    // this test is about the hand-over and the exit status, not about those.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    const QString socket = xdg.filePath(QStringLiteral("data/norvane/instance.sock"));
    // The first instance starts the core service, which outlives the app by design: end it here.
    const QString home = xdg.filePath(QStringLiteral("data/norvane"));
    auto endCore = qScopeGuard([home] {
        QProcess::execute(QStringLiteral("pkill"),
                          {QStringLiteral("-f"), QStringLiteral("norvane-core ipc --home ") + home});
    });

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(NORVANE_HOST_BINARY), {QStringLiteral("--autostart")});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(socket); }, 30s));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(NORVANE_HOST_BINARY), {QStringLiteral("clash://install-config?url=x")});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate(); // SIGTERM
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// A link's subscription URL (with its token) is taken in and then gone from the command line that
// the process list shows to every user, while the link itself still arrives.
TEST(HostProcess, AnImportLinkLeavesNoTraceInTheProcessList)
{
    QTemporaryDir xdg;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), xdg.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    const QString home = xdg.filePath(QStringLiteral("data/norvane"));
    // The app starts the core service, which outlives it by design: ended here by its own manager,
    // which signals only the service of this home.
    auto endCore = qScopeGuard([home] {
        LinuxServiceManager manager(home);
        manager.hostDir = QFileInfo(QStringLiteral(NORVANE_HOST_BINARY)).absolutePath();
        run(manager.stop(), 60s);
    });

    const QByteArray token = "s3cr3t-T0KEN-4711";
    const QString link = QStringLiteral("clash://install-config?url=https%3A%2F%2Fsub.example.com%2Fapi%2F")
        + QString::fromLatin1(token) + QStringLiteral("&name=Work");
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(NORVANE_HOST_BINARY), {QStringLiteral("--autostart"), link});
    ASSERT_TRUE(app.waitForStarted());
    auto quit = qScopeGuard([&app] {
        app.terminate();
        app.waitForFinished(30000);
    });
    // The link arrives (its handling logs it, masked) ...
    const QString logPath = home + QStringLiteral("/norvane.log");
    auto logText = [&logPath] {
        QFile f(logPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    ASSERT_TRUE(
        waitUntil([&] { return logText().contains("[deeplink] initialLink: clash://install-config?***"); }, 60s))
        << logText().right(2000).constData();
    // ... and the process list no longer shows it, only the program and the option.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(app.processId()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray shown = cmdline.readAll();
    EXPECT_TRUE(shown.startsWith(QFile::encodeName(QStringLiteral(NORVANE_HOST_BINARY)) + '\0' + "--autostart" + '\0'))
        << shown.constData();
    EXPECT_FALSE(shown.contains(token));
    EXPECT_FALSE(shown.contains("clash://"));
    EXPECT_FALSE(logText().contains(token));
}
#endif

} // namespace
