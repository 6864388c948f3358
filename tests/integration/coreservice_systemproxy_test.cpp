// The desktop proxy registration of norvane-core, against fake gsettings, kreadconfig/kwriteconfig
// and dbus-send tools on PATH (the machine's real desktop settings are never touched): registered
// on start, restored on stop and SIGTERM, and restored at the next start after a crash, wherever in
// the registration the crash came; the tools inherit nothing from the service but their standard
// streams.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include <QDir>
#include <QFileInfo>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

// Tools that keep their settings as files in a state directory and log every call. With
// FAKE_DESKTOP_KILL_AT=N in the environment, the Nth tool call kills the service that ran it (its
// parent) before it does anything: a crash at exactly that point of the registration. gsettings also
// lists the descriptors it was started with.
class FakeDesktop
{
public:
    FakeDesktop()
    {
        const QString prelude = QStringLiteral(R"sh(#!/bin/sh
if [ -n "$FAKE_DESKTOP_KILL_AT" ]; then
  n=$(( $(cat "$FAKE_DESKTOP_DIR/count" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$FAKE_DESKTOP_DIR/count"
  if [ "$n" = "$FAKE_DESKTOP_KILL_AT" ]; then kill -KILL "$PPID"; exit 1; fi
fi
if [ -f "$FAKE_DESKTOP_DIR/slow" ]; then sleep "$(cat "$FAKE_DESKTOP_DIR/slow")"; fi
)sh");
        write(QStringLiteral("gsettings"), prelude + QStringLiteral(R"sh(
echo "gsettings $*" >> "$FAKE_DESKTOP_DIR/calls.log"
ls -l /proc/self/fd/ > "$FAKE_DESKTOP_DIR/inherited"
f="$FAKE_DESKTOP_DIR/gnome $2 $3"
case "$1" in
  list-recursively)
    for f in "$FAKE_DESKTOP_DIR"/gnome\ *; do echo "${f#*/gnome } $(cat "$f")"; done ;;
  get) if [ -f "$f" ]; then cat "$f"; else echo "'none'"; fi ;;
  set) printf '%s\n' "$4" > "$f" ;;
  *) exit 1 ;;
esac
)sh"));
        const QString kread = prelude + QStringLiteral(R"(
echo "kreadconfig $*" >> "$FAKE_DESKTOP_DIR/calls.log"
f="$FAKE_DESKTOP_DIR/kde $6"
if [ -f "$f" ]; then cat "$f"; else echo ""; fi
)");
        const QString kwrite = prelude + QStringLiteral(R"(
echo "kwriteconfig $*" >> "$FAKE_DESKTOP_DIR/calls.log"
printf '%s\n' "$7" > "$FAKE_DESKTOP_DIR/kde $6"
)");
        write(QStringLiteral("kreadconfig5"), kread);
        write(QStringLiteral("kreadconfig6"), kread);
        write(QStringLiteral("kwriteconfig5"), kwrite);
        write(QStringLiteral("kwriteconfig6"), kwrite);
        write(QStringLiteral("dbus-send"),
              prelude + QStringLiteral("echo \"dbus-send $*\" >> \"$FAKE_DESKTOP_DIR/calls.log\"\n"));
        reset();
    }

    // The user's settings before the core runs.
    void reset()
    {
        const QDir state(m_state.path());
        for (const QString &name : state.entryList(QDir::Files))
            QFile::remove(state.filePath(name));
        setGnome(QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'auto'"));
        setGnome(QStringLiteral("org.gnome.system.proxy.http host"), QStringLiteral("'corp-proxy.test'"));
        setKde(QStringLiteral("ProxyType"), QStringLiteral("0"));
    }

    QProcessEnvironment environment(int killAtCall = 0) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), m_bin.path() + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("FAKE_DESKTOP_DIR"), m_state.path());
        if (killAtCall > 0)
            env.insert(QStringLiteral("FAKE_DESKTOP_KILL_AT"), QString::number(killAtCall));
        return env;
    }

    [[nodiscard]] int calls() const { return read(QStringLiteral("calls.log")).count(QLatin1Char('\n')) + 1; }
    // The descriptors the last gsettings started with, other than its standard streams and the one
    // its own listing opened, as "N -> target".
    [[nodiscard]] QStringList inheritedBeyondStandardStreams() const
    {
        QStringList out;
        for (const QString &line : read(QStringLiteral("inherited")).split(QLatin1Char('\n'))) {
            const qsizetype arrow = line.indexOf(QStringLiteral(" -> "));
            if (arrow < 0)
                continue;
            const QString fd = line.left(arrow).section(QLatin1Char(' '), -1);
            const QString target = line.mid(arrow + 4);
            if (fd == QLatin1String("0") || fd == QLatin1String("1") || fd == QLatin1String("2")
                || (target.startsWith(QLatin1String("/proc/")) && target.endsWith(QLatin1String("/fd"))))
                continue;
            out << fd + QStringLiteral(" -> ") + target;
        }
        return out;
    }

    // Every later tool call takes this long, as on a desktop whose settings daemon answers slowly.
    void slowDown(const QString &seconds) { store(QStringLiteral("slow"), seconds); }

    QString gnome(const QString &key) const { return read(QStringLiteral("gnome ") + key); }
    QString kde(const QString &key) const { return read(QStringLiteral("kde ") + key); }

private:
    void write(const QString &name, const QString &script)
    {
        QFile f(m_bin.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(script.toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void setGnome(const QString &key, const QString &value) { store(QStringLiteral("gnome ") + key, value); }
    void setKde(const QString &key, const QString &value) { store(QStringLiteral("kde ") + key, value); }
    void store(const QString &name, const QString &value)
    {
        QFile f(m_state.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write((value + QLatin1Char('\n')).toUtf8());
    }
    QString read(const QString &name) const
    {
        QFile f(m_state.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("<unset>");
        return QString::fromUtf8(f.readAll()).trimmed();
    }

    QTemporaryDir m_bin;
    QTemporaryDir m_state;
};

std::string systemProxyConfig(std::uint16_t port)
{
    return R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)" + std::to_string(port)
        + R"(,"set_system_proxy":true}],"outbounds":[{"type":"direct","tag":"direct"}]})";
}

TEST(CoreServiceSystemProxy, RegistersOnStartAndRestoresOnStopSigtermAndAfterACrash)
{
    FakeDesktop desktop;
    QTemporaryDir home;
    const QString backup = home.filePath(QStringLiteral("system-proxy-backup.json"));
    const std::uint16_t port = freePort();
    const QString portText = QString::number(port);

    auto expectRegistered = [&]() {
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'manual'"));
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy.http host")), QStringLiteral("'127.0.0.1'"));
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy.http port")), portText);
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy.socks port")), portText);
        EXPECT_EQ(desktop.kde(QStringLiteral("ProxyType")), QStringLiteral("1"));
        EXPECT_EQ(desktop.kde(QStringLiteral("httpProxy")), QStringLiteral("http://127.0.0.1 ") + portText);
        EXPECT_TRUE(QFile::exists(backup));
    };
    auto expectRestored = [&]() {
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'auto'"));
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy.http host")),
                  QStringLiteral("'corp-proxy.test'"));
        EXPECT_EQ(desktop.kde(QStringLiteral("ProxyType")), QStringLiteral("0"));
        EXPECT_FALSE(QFile::exists(backup));
    };

    {
        SCOPED_TRACE("start and core.stop");
        CoreProcess core(home.path(), desktop.environment());
        ASSERT_TRUE(core.start());
        Control control(core.socketPath());
        control.start(systemProxyConfig(port));
        expectRegistered();
        // Replacing the configuration keeps the settings from before the first registration.
        control.start(systemProxyConfig(port));
        control.call("core.stop");
        expectRestored();
    }
    {
        SCOPED_TRACE("SIGTERM");
        CoreProcess core(home.path(), desktop.environment());
        ASSERT_TRUE(core.start());
        Control control(core.socketPath());
        control.start(systemProxyConfig(port));
        expectRegistered();
        ::kill(pid_t(core.process().processId()), SIGTERM);
        ASSERT_TRUE(core.process().waitForFinished(10000));
        expectRestored();
    }
    {
        SCOPED_TRACE("crash, then the next start");
        CoreProcess core(home.path(), desktop.environment());
        ASSERT_TRUE(core.start());
        Control control(core.socketPath());
        control.start(systemProxyConfig(port));
        core.kill();
        expectRegistered(); // nothing could restore them yet
        CoreProcess next(home.path(), desktop.environment());
        ASSERT_TRUE(next.start());
        ASSERT_TRUE(waitUntil([&]() { return !QFile::exists(backup); }, 5s));
        expectRestored();
    }
}

// Restoring runs a tool per key. When the desktop answers slowly, that takes longer than the few
// seconds a stuck service is given to take up a SIGTERM; the restore still runs to its end.
TEST(CoreServiceSystemProxy, ASlowDesktopIsRestoredInFullOnSigterm)
{
    FakeDesktop desktop;
    QTemporaryDir home;
    const QString backup = home.filePath(QStringLiteral("system-proxy-backup.json"));
    CoreProcess core(home.path(), desktop.environment());
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    control.start(systemProxyConfig(freePort()));
    ASSERT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'manual'"));

    desktop.slowDown(QStringLiteral("0.8")); // ten tool calls to restore: about 8 s
    ::kill(pid_t(core.process().processId()), SIGTERM);
    ASSERT_TRUE(core.process().waitForFinished(int(testing_support::scaled(90s).count())));
    EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'auto'"));
    EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy.http host")), QStringLiteral("'corp-proxy.test'"));
    EXPECT_EQ(desktop.kde(QStringLiteral("ProxyType")), QStringLiteral("0"));
    EXPECT_FALSE(QFile::exists(backup));
}

// The service killed at each tool call of a registration, in turn: the user's own settings always
// come back at the next start, because they are saved before anything is changed.
TEST(CoreServiceSystemProxy, ACrashAtAnyPointOfTheRegistrationLosesNothing)
{
    FakeDesktop desktop;
    QTemporaryDir home;
    const QString backup = home.filePath(QStringLiteral("system-proxy-backup.json"));
    const std::uint16_t port = freePort();

    // How many tool calls one registration makes.
    int calls = 0;
    {
        CoreProcess core(home.path(), desktop.environment());
        ASSERT_TRUE(core.start());
        Control control(core.socketPath());
        control.start(systemProxyConfig(port));
        calls = desktop.calls();
    }
    ASSERT_GT(calls, 10);
    ASSERT_FALSE(QFile::exists(backup));

    for (int killAt = 1; killAt <= calls; ++killAt) {
        SCOPED_TRACE("killed at tool call " + std::to_string(killAt) + " of " + std::to_string(calls));
        desktop.reset();
        {
            CoreProcess core(home.path(), desktop.environment(killAt));
            ASSERT_TRUE(core.start());
            Control control(core.socketPath());
            (void)control.failure("core.startWithContent",
                                  {{"content", systemProxyConfig(port)}, {"rule_set_proxy", ""}});
            ASSERT_TRUE(waitUntil([&]() { return core.process().state() == QProcess::NotRunning; }, 10s));
        }
        CoreProcess next(home.path(), desktop.environment());
        ASSERT_TRUE(next.start());
        ASSERT_TRUE(waitUntil([&]() { return !QFile::exists(backup); }, 5s));
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'auto'"));
        EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy.http host")),
                  QStringLiteral("'corp-proxy.test'"));
        EXPECT_EQ(desktop.kde(QStringLiteral("ProxyType")), QStringLiteral("0"));
        if (HasFailure())
            break;
    }
}

// Processor time a thread of a process has used, in clock ticks, found by its name; -1 while there is
// no such thread.
long threadTicks(pid_t pid, const QString &name)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromUtf8(comm.readAll()).trimmed() != name
            || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // Fields after the name in parentheses: state is the first, utime the 12th, stime the 13th.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            return fields[11].toLong() + fields[12].toLong();
    }
    return -1;
}

// SIGTERM while a large profile is being checked: the check runs on a thread of its own, so the
// service still stops at once, restores the desktop's settings and removes its socket, without
// waiting for the check to end.
TEST(CoreServiceSystemProxy, SigtermDuringALongCheckStopsPromptlyAndRestoresTheSettings)
{
    FakeDesktop desktop;
    QTemporaryDir home;
    const std::uint16_t port = freePort();
    CoreProcess core(home.path(), desktop.environment());
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    control.start(systemProxyConfig(port));
    ASSERT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'manual'"));

    // About 30 MB of Shadowsocks nodes and a group over all of them.
    std::string outbounds;
    std::string members;
    for (int i = 0; i < 200000; ++i) {
        const std::string tag = "node " + std::to_string(i);
        outbounds += R"({"type":"shadowsocks","tag":")" + tag + R"(","server":"n)" + std::to_string(i)
            + R"(.example.net","server_port":8388,"method":"aes-256-gcm","password":"p"},)";
        members += (i ? ",\"" : "\"") + tag + "\"";
    }
    const std::string profile = R"({"outbounds":[)" + outbounds + R"({"type":"selector","tag":"all","outbounds":[)"
        + members + "]}]}";
    const std::string line = norvane::json::toCompact(json::object{
        {"jsonrpc", "2.0"}, {"id", 7}, {"method", "core.checkConfig"}, {"params", json::object{{"content", profile}}}});

    Fd raw(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = core.socketPath().toUtf8();
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::thread sender([&]() { (void)sendAll(raw.get(), line + "\n"); });
    const pid_t pid = pid_t(core.process().processId());
    // Under way: the thread that checks has worked for a while.
    const bool checking = waitUntil([&]() { return threadTicks(pid, QStringLiteral("norvane-check")) >= 10; }, 60s);
    ::kill(pid, SIGTERM);
    const bool ended = core.process().waitForFinished(10000);
    ::shutdown(raw.get(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(checking);
    ASSERT_TRUE(ended);
    EXPECT_EQ(core.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(core.process().exitCode(), 0);
    EXPECT_FALSE(QFile::exists(core.socketPath()));
    EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'auto'"));
    EXPECT_EQ(desktop.gnome(QStringLiteral("org.gnome.system.proxy.http host")), QStringLiteral("'corp-proxy.test'"));
    EXPECT_EQ(desktop.kde(QStringLiteral("ProxyType")), QStringLiteral("0"));
    EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("system-proxy-backup.json"))));
}

// Every descriptor of the service is closed on exec, and the tools it runs start with their three
// standard streams only: a tool that outlives the service must not hold its ports or a user's
// connection.
TEST(CoreServiceSystemProxy, ToolsInheritNothingButTheirStandardStreams)
{
    FakeDesktop desktop;
    CoreProcess core({}, desktop.environment());
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    // A proxied connection held open while the tools run, so there is a client and an outbound socket.
    const std::uint16_t port = freePort();
    control.start(R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)"
                  + std::to_string(port) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})");
    BlackHole target;
    Fd held(connectLoopback(port));
    ASSERT_TRUE(held.valid());
    sendAll(held.get(), "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
    std::string rest;
    ASSERT_NE(recvHead(held.get(), rest).find(" 200 "), std::string::npos);
    ASSERT_TRUE(waitUntil([&]() { return target.accepted() == 1; }, 10s));

    const qint64 pid = core.process().processId();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    int checked = 0;
    for (const QString &name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        if (name.toInt() <= 2)
            continue;
        QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(name));
        if (!info.open(QIODevice::ReadOnly))
            continue; // closed meanwhile
        const QByteArray text = info.readAll();
        const qsizetype at = text.indexOf("flags:");
        ASSERT_GE(at, 0);
        const unsigned flags = text.mid(at + 6, text.indexOf('\n', at) - at - 6).trimmed().toUInt(nullptr, 8);
        EXPECT_NE(flags & unsigned(O_CLOEXEC), 0u) << "descriptor " << name.toStdString() << " -> "
                                                   << QFileInfo(fds.filePath(name)).symLinkTarget().toStdString();
        ++checked;
    }
    EXPECT_GE(checked, 4); // at least the control listener and session, the proxy listener and the client

    // The registration runs the tools now, with all of the above open.
    control.start(systemProxyConfig(freePort()));
    const QStringList inherited = desktop.inheritedBeyondStandardStreams();
    EXPECT_TRUE(inherited.isEmpty()) << inherited.join(QStringLiteral("\n")).toStdString();
}

TEST(CoreServiceSystemProxy, WithoutDesktopToolsTheCoreRunsAndSaysSo)
{
    QTemporaryDir emptyBin;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), emptyBin.path());
    CoreProcess core({}, env);
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    const std::uint16_t port = freePort();
    control.start(systemProxyConfig(port));
    EXPECT_EQ(control.call("core.queryState"), json::value("running"));
    ASSERT_TRUE(waitUntil([&]() { return control.sawLog("the system proxy is not registered"); }));
    EXPECT_FALSE(QFile::exists(core.home() + QStringLiteral("/system-proxy-backup.json")));
}

} // namespace
