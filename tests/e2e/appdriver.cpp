#include "appdriver.h"

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUrl>

#include "asynctest.h"
#include "ports.h"

namespace e2e {

using testing_support::scaled;
using testing_support::spin;
using testing_support::waitUntil;

namespace {

bool g_isolated = false;

// Ends every process whose command line names the root once this test process is gone (its end of
// the pipe then closes) and removes the root, so that a crashed test leaves no app or core behind.
constexpr auto reaperScript = R"sh(read -r _
pids=$(grep -alF -- "$E2E_ROOT" /proc/[0-9]*/cmdline 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/cmdline$|\1|p')
for pid in $pids; do [ "$pid" != "$$" ] && kill -9 "$pid" 2>/dev/null; done
case "$E2E_ROOT" in /tmp/norvane-e2e-??????) sleep 1; rm -rf "$E2E_ROOT" ;; esac
)sh";

// The desktop's proxy tools, recording instead of changing anything (GNOME's keys as files).
constexpr auto gsettingsScript = R"sh(#!/bin/sh
echo "gsettings $*" >> "$FAKE_DESKTOP_DIR/calls.log"
f="$FAKE_DESKTOP_DIR/gnome $2 $3"
case "$1" in
  list-recursively)
    for f in "$FAKE_DESKTOP_DIR"/gnome\ *; do [ -f "$f" ] && echo "${f#*/gnome } $(cat "$f")"; done ;;
  get) if [ -f "$f" ]; then cat "$f"; else echo "'none'"; fi ;;
  set) printf '%s\n' "$4" > "$f" ;;
  *) exit 1 ;;
esac
)sh";
constexpr auto kreadScript = R"sh(#!/bin/sh
echo "kreadconfig $*" >> "$FAKE_DESKTOP_DIR/calls.log"
f="$FAKE_DESKTOP_DIR/kde $6"
if [ -f "$f" ]; then cat "$f"; else echo ""; fi
)sh";
constexpr auto kwriteScript = R"sh(#!/bin/sh
echo "kwriteconfig $*" >> "$FAKE_DESKTOP_DIR/calls.log"
printf '%s\n' "$7" > "$FAKE_DESKTOP_DIR/kde $6"
)sh";
constexpr auto dbusSendScript = "#!/bin/sh\necho \"dbus-send $*\" >> \"$FAKE_DESKTOP_DIR/calls.log\"\n";

QStringList commandLineOf(const QString &pidDir)
{
    QFile f(pidDir + QStringLiteral("/cmdline"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray raw = f.readAll();
    QStringList args;
    for (const QByteArray &part : raw.split('\0')) {
        if (!part.isEmpty())
            args.append(QString::fromLocal8Bit(part));
    }
    return args;
}

bool waitForLine(QIODevice &device, QByteArray &buffer, std::chrono::milliseconds limit,
                 const std::function<bool()> &alive)
{
    return waitUntil(
               [&] {
                   buffer += device.readAll();
                   return buffer.contains('\n') || !alive();
               },
               limit)
        && buffer.contains('\n');
}

} // namespace

bool networkIsolated()
{
    return g_isolated;
}

void setNetworkIsolated(bool isolated)
{
    g_isolated = isolated;
}

E2eHome::E2eHome()
{
    for (const char *dir : {"home", "data/norvane", "config", "cache", "run", "bin", "desktop"})
        QDir().mkpath(root() + QLatin1Char('/') + QLatin1String(dir));
    // The app's home exists up front (as after any earlier start) so files can be put there; the app
    // creates it with the same mode.
    QFile::setPermissions(appHome(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    writeTool(QStringLiteral("gsettings"), gsettingsScript);
    writeTool(QStringLiteral("kreadconfig5"), kreadScript);
    writeTool(QStringLiteral("kreadconfig6"), kreadScript);
    writeTool(QStringLiteral("kwriteconfig5"), kwriteScript);
    writeTool(QStringLiteral("kwriteconfig6"), kwriteScript);
    writeTool(QStringLiteral("dbus-send"), dbusSendScript);
    // The user's desktop before the core ran.
    QFile mode(root() + QStringLiteral("/desktop/gnome org.gnome.system.proxy mode"));
    if (mode.open(QIODevice::WriteOnly))
        mode.write("'auto'\n");
    mode.close();

    m_reaper = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("E2E_ROOT"), root());
    m_reaper->setProcessEnvironment(env);
    m_reaper->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromLatin1(reaperScript)});
    m_reaper->waitForStarted();
    startDisplay();
}

// Tests run side by side under one X server in CI, and an app whose window another app's window
// took the input focus from does not get the keys typed into it. Each home gets an X server of its
// own (Xvfb, which prints its display number once it accepts connections); without one the app
// uses the display it was given, or the offscreen platform when there is none.
void E2eHome::startDisplay()
{
    m_display = qEnvironmentVariable("DISPLAY");
    if (m_display.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        return;
    const QString frameBuffer = root() + QStringLiteral("/xvfb"); // names the root, for the reaper
    QDir().mkpath(frameBuffer);
    auto xvfb = std::make_unique<QProcess>();
    xvfb->setStandardErrorFile(QProcess::nullDevice());
    xvfb->start(QStringLiteral("Xvfb"),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                 QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                 QStringLiteral("-fbdir"), frameBuffer});
    if (!xvfb->waitForStarted(5000))
        return;
    QElapsedTimer clock;
    clock.start();
    while (!xvfb->canReadLine() && clock.elapsed() < 10000)
        xvfb->waitForReadyRead(200);
    bool ok = false;
    const int number = xvfb->readLine().trimmed().toInt(&ok);
    if (!ok) {
        xvfb->kill();
        xvfb->waitForFinished(2000);
        return;
    }
    m_display = QStringLiteral(":%1").arg(number);
    m_xvfb = std::move(xvfb);
}

E2eHome::~E2eHome()
{
    killAll();
    if (m_xvfb) {
        m_xvfb->kill();
        m_xvfb->waitForFinished(5000);
    }
    // Everything is gone already: the reaper can go without looking.
    if (m_reaper) {
        m_reaper->kill();
        m_reaper->waitForFinished(5000);
    }
}

void E2eHome::writeTool(const QString &name, const QByteArray &script) const
{
    QFile f(root() + QStringLiteral("/bin/") + name);
    if (f.open(QIODevice::WriteOnly))
        f.write(script);
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QProcessEnvironment E2eHome::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), root() + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root() + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    // The core registers the system proxy through these tools: the fake ones come first.
    env.insert(QStringLiteral("PATH"), root() + QStringLiteral("/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("FAKE_DESKTOP_DIR"), root() + QStringLiteral("/desktop"));
    // English texts and dates in UTC, whatever the machine is set to.
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    env.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
    env.remove(QStringLiteral("LC_ALL"));
    env.remove(QStringLiteral("LC_MESSAGES"));
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    // A real X display when there is one (CI runs the tests under Xvfb), else the offscreen platform.
    if (!m_display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"),
               m_display.isEmpty() ? QStringLiteral("offscreen") : QStringLiteral("xcb"));
    // Qt Quick's software renderer instead of OpenGL. Xvfb has no GPU, so OpenGL there is Mesa's
    // llvmpipe: measured under the sanitizers it took 2.1 s of CPU to the Home screen's first frame
    // against 0.8 s, and another 0.5 s in the three seconds after it against 0.03 s, with its
    // render threads on top; several apps side by side on a busy machine then starve, and requests
    // to them time out. These tests look at behaviour, not pixels (the render scripts draw with
    // OpenGL).
    env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
#ifdef NORVANE_E2E_PRELOAD
    // Leak reports at exit that can be matched against the suppressions (see keepmodules.c).
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(NORVANE_E2E_PRELOAD));
#endif
    return env;
}

void E2eHome::write(const QString &relative, const QByteArray &content) const
{
    QDir().mkpath(QFileInfo(path(relative)).absolutePath());
    QFile f(path(relative));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

QByteArray E2eHome::read(const QString &relative) const
{
    QFile f(path(relative));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool E2eHome::exists(const QString &relative) const
{
    return QFileInfo::exists(path(relative));
}

QStringList E2eHome::profileFiles() const
{
    return QDir(path(QStringLiteral("profiles"))).entryList(QDir::Files, QDir::Name);
}

QString E2eHome::gnome(const QString &key) const
{
    QFile f(root() + QStringLiteral("/desktop/gnome ") + key);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

QList<qint64> E2eHome::processes() const
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ::getpid())
            continue;
        const QStringList args = commandLineOf(QStringLiteral("/proc/") + entry);
        for (const QString &arg : args) {
            if (arg.contains(root())) {
                pids.append(pid);
                break;
            }
        }
    }
    return pids;
}

qint64 E2eHome::corePid() const
{
    for (const qint64 pid : processes()) {
        const QStringList args = commandLineOf(QStringLiteral("/proc/%1").arg(pid));
        const qsizetype home = args.indexOf(QStringLiteral("--home"));
        if (!args.isEmpty() && args.first().endsWith(QStringLiteral("norvane-core")) && home > 0
            && args.value(home + 1) == appHome())
            return pid;
    }
    return 0;
}

void E2eHome::killAll() const
{
    for (const qint64 pid : processes())
        ::kill(pid_t(pid), SIGKILL);
    waitUntil([this] { return processes().isEmpty(); }, 5s);
}

int AppDriver::s_runs = 0;

AppDriver::AppDriver(E2eHome &home)
    : m_home(home)
{
}

AppDriver::~AppDriver()
{
    m_socket.reset();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool AppDriver::start(QStringList arguments)
{
    const int run = ++s_runs;
    m_socketPath = m_home.runtimeDir() + QStringLiteral("/automation-%1.sock").arg(run);
    m_outputPath = m_home.root() + QStringLiteral("/app-%1.log").arg(run);
    arguments << QStringLiteral("--automation") << m_socketPath;
    QProcessEnvironment env = m_home.environment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_outputPath);
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.start(QStringLiteral(NORVANE_HOST_BINARY), arguments);
    if (!m_process.waitForStarted(10000)) {
        m_lastError = m_process.errorString();
        return false;
    }
    // Start-up gets the long deadline: the socket listens before the window and its QML are loaded,
    // and the first answer comes once the event loop runs, which under the sanitizers on a busy
    // machine takes a while.
    if (!connectSocket(60s))
        return false;
    return request({{QStringLiteral("cmd"), QStringLiteral("ping")}}, 60s).value(QStringLiteral("ok")).toBool();
}

bool AppDriver::connectSocket(std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled(limit).count()) {
        if (m_process.state() == QProcess::NotRunning) {
            m_lastError = QStringLiteral("the app ended before its automation socket answered");
            return false;
        }
        if (QFileInfo::exists(m_socketPath)) {
            m_socket = std::make_unique<QLocalSocket>();
            m_socket->connectToServer(m_socketPath);
            if (waitUntil([this] { return m_socket->state() != QLocalSocket::ConnectingState; }, 5s)
                && m_socket->state() == QLocalSocket::ConnectedState) {
                m_buffer.clear();
                return true;
            }
        }
        spin(50ms);
    }
    m_lastError = QStringLiteral("no automation socket at %1").arg(m_socketPath);
    return false;
}

bool AppDriver::running() const
{
    return m_process.state() != QProcess::NotRunning;
}

qint64 AppDriver::pid() const
{
    return m_process.processId();
}

std::optional<int> AppDriver::waitForExit(std::chrono::milliseconds limit)
{
    waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, limit);
    if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

QString AppDriver::output() const
{
    QFile f(m_outputPath);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QJsonObject AppDriver::request(const QJsonObject &request, std::chrono::milliseconds limit)
{
    auto failed = [this](const QString &why) {
        m_lastError = why;
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}};
    };
    if (!m_socket || m_socket->state() != QLocalSocket::ConnectedState)
        return failed(QStringLiteral("not connected to the app"));
    m_socket->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    m_socket->flush();
    if (!waitForLine(*m_socket, m_buffer, limit, [this] { return m_socket->state() == QLocalSocket::ConnectedState; }))
        return failed(QStringLiteral("no answer to %1")
                          .arg(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))));
    const qsizetype end = m_buffer.indexOf('\n');
    const QByteArray line = m_buffer.left(end);
    m_buffer.remove(0, end + 1);
    const QJsonObject answer = QJsonDocument::fromJson(line).object();
    if (!answer.value(QStringLiteral("ok")).toBool())
        m_lastError = answer.value(QStringLiteral("error")).toString();
    return answer;
}

namespace {
QJsonObject itemRequest(const QString &cmd, const QString &name, const QString &within, int index = 0)
{
    QJsonObject r{{QStringLiteral("cmd"), cmd}, {QStringLiteral("name"), name}, {QStringLiteral("index"), index}};
    if (!within.isEmpty())
        r.insert(QStringLiteral("within"), within);
    return r;
}
} // namespace

QJsonArray AppDriver::items(const QString &name, const QString &within)
{
    return request(itemRequest(QStringLiteral("items"), name, within)).value(QStringLiteral("items")).toArray();
}

bool AppDriver::visible(const QString &name, const QString &within)
{
    return !items(name, within).isEmpty();
}

bool AppDriver::waitFor(const QString &name, const QString &within, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled(limit).count()) {
        if (visible(name, within))
            return true;
        if (!running())
            return false;
        spin(40ms);
    }
    m_lastError = QStringLiteral("%1 did not appear").arg(name);
    return false;
}

bool AppDriver::waitGone(const QString &name, const QString &within, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled(limit).count()) {
        const QJsonObject answer = request(itemRequest(QStringLiteral("items"), name, within));
        // A dialog that closed is no scope any more: gone as well.
        if (!answer.value(QStringLiteral("ok")).toBool() || answer.value(QStringLiteral("items")).toArray().isEmpty())
            return true;
        spin(40ms);
    }
    m_lastError = QStringLiteral("%1 did not go away").arg(name);
    return false;
}

QJsonValue AppDriver::get(const QString &name, const QString &property, const QString &within, int index)
{
    QJsonObject r = itemRequest(QStringLiteral("get"), name, within, index);
    r.insert(QStringLiteral("property"), property);
    return request(r).value(QStringLiteral("value"));
}

QString AppDriver::text(const QString &name, const QString &within, int index)
{
    return get(name, QStringLiteral("text"), within, index).toString();
}

QStringList AppDriver::texts(const QString &name, const QString &within)
{
    QStringList result;
    for (const QJsonValue &item : items(name, within))
        result.append(item.toObject().value(QStringLiteral("text")).toString());
    return result;
}

bool AppDriver::waitForText(const QString &name, const std::function<bool(const QString &)> &predicate, QString *last,
                            const QString &within, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    QString seen;
    while (clock.elapsed() < scaled(limit).count()) {
        const QJsonArray found = items(name, within);
        if (!found.isEmpty()) {
            seen = found.first().toObject().value(QStringLiteral("text")).toString();
            if (predicate(seen)) {
                if (last)
                    *last = seen;
                return true;
            }
        }
        if (!running())
            break;
        spin(40ms);
    }
    if (last)
        *last = seen;
    return false;
}

bool AppDriver::waitForValue(const QString &name, const QString &property, const QJsonValue &expected,
                             const QString &within, int index, std::chrono::milliseconds limit)
{
    QJsonValue seen;
    const bool held = waitUntil(
        [&] {
            seen = get(name, property, within, index);
            return seen == expected || !running();
        },
        limit);
    if (held && seen == expected)
        return true;
    m_lastError = QStringLiteral("%1.%2 reads %3, not %4")
                      .arg(name, property,
                           QString::fromUtf8(QJsonDocument(QJsonArray{seen}).toJson(QJsonDocument::Compact)),
                           QString::fromUtf8(QJsonDocument(QJsonArray{expected}).toJson(QJsonDocument::Compact)));
    return false;
}

bool AppDriver::waitForText(const QString &name, const QString &expected, const QString &within, int index,
                            std::chrono::milliseconds limit)
{
    return waitForValue(name, QStringLiteral("text"), expected, within, index, limit);
}

bool AppDriver::waitForTexts(const QString &name, const QStringList &expected, const QString &within,
                             std::chrono::milliseconds limit)
{
    QStringList seen;
    if (waitUntil(
            [&] {
                seen = texts(name, within);
                return seen == expected || !running();
            },
            limit)
        && seen == expected)
        return true;
    m_lastError = QStringLiteral("%1 shows [%2], not [%3]")
                      .arg(name, seen.join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")));
    return false;
}

bool AppDriver::waitForVisible(const QString &name, bool shown, const QString &within, std::chrono::milliseconds limit)
{
    if (waitUntil([&] { return visible(name, within) == shown || !running(); }, limit)
        && visible(name, within) == shown)
        return true;
    m_lastError = QStringLiteral("%1 is %2").arg(name, shown ? QStringLiteral("not shown") : QStringLiteral("shown"));
    return false;
}

bool AppDriver::click(const QString &name, const QString &within, int index)
{
    if (!waitFor(name, within))
        return false;
    // The app clicks only once the control would take the press (it is enabled, and no page is
    // moving in or out around it), as a user clicks once the screen stands: until then it answers
    // "notReady" and nothing is clicked.
    QJsonObject answer;
    waitUntil(
        [&] {
            answer = request(itemRequest(QStringLiteral("click"), name, within, index));
            return !answer.value(QStringLiteral("notReady")).toBool() || !running();
        },
        15s);
    if (!answer.value(QStringLiteral("ok")).toBool()) {
        m_lastClick = QStringLiteral("%1 not clicked: %2").arg(name, answer.value(QStringLiteral("error")).toString());
        return false;
    }
    m_lastClick = QStringLiteral("%1 clicked, the press taken by %2")
                      .arg(name, answer.value(QStringLiteral("pressTakenBy")).toString(QStringLiteral("nothing")));
    return true;
}

bool AppDriver::visibleText(const QString &text, const QString &within)
{
    QJsonObject r{{QStringLiteral("cmd"), QStringLiteral("items")}, {QStringLiteral("text"), text}};
    if (!within.isEmpty())
        r.insert(QStringLiteral("within"), within);
    return !request(r).value(QStringLiteral("items")).toArray().isEmpty();
}

bool AppDriver::clickText(const QString &text, const QString &within)
{
    QJsonObject r{{QStringLiteral("cmd"), QStringLiteral("click")}, {QStringLiteral("text"), text}};
    if (!within.isEmpty())
        r.insert(QStringLiteral("within"), within);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled(15s).count()) {
        if (request(r).value(QStringLiteral("ok")).toBool())
            return true;
        spin(40ms);
    }
    return false;
}

bool AppDriver::type(const QString &text)
{
    return request({{QStringLiteral("cmd"), QStringLiteral("type")}, {QStringLiteral("text"), text}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool AppDriver::key(const QString &name)
{
    return request({{QStringLiteral("cmd"), QStringLiteral("type")}, {QStringLiteral("key"), name}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool AppDriver::grab(const QString &path)
{
    return request({{QStringLiteral("cmd"), QStringLiteral("grab")}, {QStringLiteral("path"), path}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool AppDriver::trayClick(const QString &label)
{
    // The app hears of the click and asks the host to open its menu. A menu that is rebuilt (the
    // core's state changed) closes, and one asked for before the app built its first is not shown:
    // like a user, click the icon again.
    QElapsedTimer clock;
    clock.start();
    qint64 lastOpen = -1000;
    while (clock.elapsed() < scaled(10s).count()) {
        if (clock.elapsed() - lastOpen >= 1000) {
            if (!request({{QStringLiteral("cmd"), QStringLiteral("trayOpen")}}).value(QStringLiteral("ok")).toBool())
                return false;
            lastOpen = clock.elapsed();
        }
        const QJsonObject answer = request({{QStringLiteral("cmd"), QStringLiteral("trayItems")}});
        if (answer.value(QStringLiteral("ok")).toBool())
            return request({{QStringLiteral("cmd"), QStringLiteral("trayClick")}, {QStringLiteral("label"), label}})
                .value(QStringLiteral("ok"))
                .toBool();
        spin(40ms);
    }
    return false;
}

std::optional<int> AppDriver::exitFromTray()
{
    // The click reaches the menu through the window system's queue; a menu rebuilt before it arrives
    // (the core's state changed) closes and the click is lost, as a user's would be. Like the user,
    // open the menu and choose Exit again until the app ends.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled(40s).count()) {
        (void)trayClick(QStringLiteral("Exit"));
        if (const std::optional<int> code = waitForExit(scaled(5s)))
            return code;
        if (m_process.state() == QProcess::NotRunning)
            return std::nullopt;
    }
    return std::nullopt;
}

CoreLine::CoreLine(const QString &socketPath)
{
    m_socket.connectToServer(socketPath);
    waitUntil([this] { return m_socket.state() != QLocalSocket::ConnectingState; }, 5s);
}

bool CoreLine::connected() const
{
    return m_socket.state() == QLocalSocket::ConnectedState;
}

QJsonValue CoreLine::call(const QString &method, const QJsonObject &params, std::chrono::milliseconds limit)
{
    if (!connected())
        return QJsonValue::Null;
    const int id = m_nextId++;
    QJsonObject request{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                        {QStringLiteral("id"), id},
                        {QStringLiteral("method"), method}};
    if (!params.isEmpty())
        request.insert(QStringLiteral("params"), params);
    m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    m_socket.flush();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < scaled(limit).count()) {
        if (!waitForLine(m_socket, m_buffer, limit, [this] { return connected(); }))
            return QJsonValue::Null;
        // Events arrive on the same line as answers; skip them.
        while (m_buffer.contains('\n')) {
            const qsizetype end = m_buffer.indexOf('\n');
            const QJsonObject message = QJsonDocument::fromJson(m_buffer.left(end)).object();
            m_buffer.remove(0, end + 1);
            if (message.value(QStringLiteral("id")).toInt(-1) != id)
                continue;
            if (message.contains(QStringLiteral("error")))
                return QJsonObject{{QStringLiteral("error"), message.value(QStringLiteral("error"))}};
            return message.value(QStringLiteral("result"));
        }
    }
    return QJsonValue::Null;
}

QString CoreLine::state()
{
    return call(QStringLiteral("core.queryState")).toString();
}

HttpResult getThroughProxy(quint16 proxyPort, const QString &url, std::chrono::milliseconds limit)
{
    HttpResult result;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    if (!waitUntil(
            [&] {
                return socket.state() == QAbstractSocket::ConnectedState
                    || socket.state() == QAbstractSocket::UnconnectedState;
            },
            limit)
        || socket.state() != QAbstractSocket::ConnectedState)
        return result;
    const QUrl target(url);
    const QByteArray head = "GET " + target.toEncoded() + " HTTP/1.1\r\nHost: " + target.authority().toUtf8()
        + "\r\nConnection: close\r\n\r\n";
    socket.write(head);
    QByteArray response;
    waitUntil(
        [&] {
            response += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        limit);
    response += socket.readAll();
    const qsizetype headEnd = response.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return result;
    const QList<QByteArray> statusLine = response.left(response.indexOf("\r\n")).split(' ');
    result.status = statusLine.value(1).toInt();
    result.body = response.mid(headEnd + 4);
    return result;
}

quint16 freePort()
{
    return testing_support::freePort();
}

} // namespace e2e
