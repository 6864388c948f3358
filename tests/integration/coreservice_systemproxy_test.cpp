// The desktop proxy registration of norvane-core, against fake gsettings, kreadconfig/kwriteconfig
// and dbus-send tools on PATH (the machine's real desktop settings are never touched): registered
// on start, restored on stop and SIGTERM, and restored at the next start after a crash.

#include <signal.h>

#include <QDir>

#include "coreservice_harness.h"

using namespace coreservice_test;

namespace {

// Tools that keep their settings as files in a state directory and log every call.
class FakeDesktop
{
public:
    FakeDesktop()
    {
        write(QStringLiteral("gsettings"), R"sh(#!/bin/sh
echo "gsettings $*" >> "$FAKE_DESKTOP_DIR/calls.log"
f="$FAKE_DESKTOP_DIR/gnome $2 $3"
case "$1" in
  list-recursively)
    for f in "$FAKE_DESKTOP_DIR"/gnome\ *; do echo "${f#*/gnome } $(cat "$f")"; done ;;
  get) if [ -f "$f" ]; then cat "$f"; else echo "'none'"; fi ;;
  set) printf '%s\n' "$4" > "$f" ;;
  *) exit 1 ;;
esac
)sh");
        const QString kread = QStringLiteral(R"(#!/bin/sh
echo "kreadconfig $*" >> "$FAKE_DESKTOP_DIR/calls.log"
f="$FAKE_DESKTOP_DIR/kde $6"
if [ -f "$f" ]; then cat "$f"; else echo ""; fi
)");
        const QString kwrite = QStringLiteral(R"(#!/bin/sh
echo "kwriteconfig $*" >> "$FAKE_DESKTOP_DIR/calls.log"
printf '%s\n' "$7" > "$FAKE_DESKTOP_DIR/kde $6"
)");
        write(QStringLiteral("kreadconfig5"), kread);
        write(QStringLiteral("kreadconfig6"), kread);
        write(QStringLiteral("kwriteconfig5"), kwrite);
        write(QStringLiteral("kwriteconfig6"), kwrite);
        write(QStringLiteral("dbus-send"),
              QStringLiteral("#!/bin/sh\necho \"dbus-send $*\" >> \"$FAKE_DESKTOP_DIR/calls.log\"\n"));
        // The user's settings before the core runs.
        setGnome(QStringLiteral("org.gnome.system.proxy mode"), QStringLiteral("'auto'"));
        setGnome(QStringLiteral("org.gnome.system.proxy.http host"), QStringLiteral("'corp-proxy.test'"));
        setKde(QStringLiteral("ProxyType"), QStringLiteral("0"));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), m_bin.path() + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("FAKE_DESKTOP_DIR"), m_state.path());
        return env;
    }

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
