#pragma once

// What the start-up, memory and idle benchmarks share: a temporary home with a selected profile, the
// real norvane-core and norvane of this build started as a user would start them (the app with its
// automation socket, so the benchmark learns when the Home screen's first frame was on screen), the
// minimal Qt Quick window they are measured against, and readings of /proc.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "benchutil.h"

namespace bench {

inline qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Resident memory of a process in KiB (VmRSS), 0 when it is gone.
inline qint64 residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// User plus system CPU time of a process in seconds.
inline double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // Fields after the command name (which may contain spaces) start at the last ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(fields.value(11).toLongLong() + fields.value(12).toLongLong());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

inline quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A sing-box profile with a selector of `members` direct outbounds (no urltest group, so nothing is
// ever probed on the internet).
inline QByteArray selectorProfile(int members)
{
    QByteArray tags;
    QByteArray outbounds;
    for (int i = 0; i < members; ++i) {
        const QByteArray tag = "node-" + QByteArray::number(i).rightJustified(5, '0');
        tags += (i ? ",\"" : "\"") + tag + "\"";
        outbounds += ",{\"type\":\"direct\",\"tag\":\"" + tag + "\"}";
    }
    return "{\"log\":{\"level\":\"warn\"},\"outbounds\":[{\"type\":\"selector\",\"tag\":\"proxy\",\"outbounds\":["
        + tags + "]}" + outbounds + "],\"route\":{\"final\":\"proxy\"}}";
}

// A temporary home as a user has it after importing one profile: config.json with the mixed port open
// (not registered as the system proxy), settings.json with the profile selected and no release check.
class BenchHome
{
public:
    explicit BenchHome(const QByteArray &profile)
        : mixedPort(freeTcpPort())
    {
        startBus();
        for (const char *dir : {"home", "data/norvane/profiles", "config", "cache", "run"})
            QDir().mkpath(m_root.path() + QLatin1Char('/') + QLatin1String(dir));
        QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile::setPermissions(appHome(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        write(QStringLiteral("profiles/1700000000000.json"), profile);
        write(
            QStringLiteral("config.json"),
            QStringLiteral(
                R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":%1}],"port_enabled":true,"api_enabled":false})")
                .arg(mixedPort)
                .toUtf8());
        write(
            QStringLiteral("settings.json"),
            R"({"selected-file":"1700000000000.json","profiles":[{"file":"1700000000000.json","name":"Bench","type":"file",)"
            R"("time":"2025-01-01T00:00:00.000","url":null,"interval":0,"userinfo":null}],"delay-test-url":"http://127.0.0.1:9/generate_204",)"
            R"("tun-if":false,"sub-ua":"","theme-mode":null,"ignored-version":null,"auto-check-update":false,"locale":"en",)"
            R"("auto-start":false,"tun-stack":"mixed","rule-set-proxy":"https://ghfast.top"})");
    }
    ~BenchHome()
    {
        stopCore();
        stopBus();
    }

    [[nodiscard]] QString root() const { return m_root.path(); }
    [[nodiscard]] QString appHome() const { return root() + QStringLiteral("/data/norvane"); }
    [[nodiscard]] QString runtimeDir() const { return root() + QStringLiteral("/run"); }

    void write(const QString &relative, const QByteArray &content) const
    {
        QFile f(appHome() + QLatin1Char('/') + relative);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(content);
    }

    [[nodiscard]] QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root() + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), root() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), root() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
        env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"),
                   env.value(QStringLiteral("DISPLAY")).isEmpty() ? QStringLiteral("offscreen")
                                                                  : QStringLiteral("xcb"));
        // A session bus of the run's own, as a desktop session has one: never the user's (the app's
        // tray would land on their desktop), and never none, which makes Qt start one through
        // dbus-launch in the middle of the measured start and leaves it running.
        if (m_bus.isEmpty())
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        else
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus);
        return env;
    }

    // Starts the run's session bus; without dbus-daemon the processes run without one.
    void startBus()
    {
        m_busDaemon = std::make_unique<QProcess>();
        m_busDaemon->setStandardErrorFile(QProcess::nullDevice());
        m_busDaemon->start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_busDaemon->waitForStarted(5000))
            return;
        while (!m_busDaemon->canReadLine()) {
            if (!m_busDaemon->waitForReadyRead(5000))
                return;
        }
        m_bus = QString::fromUtf8(m_busDaemon->readLine().trimmed());
    }
    void stopBus()
    {
        if (m_busDaemon && m_busDaemon->state() != QProcess::NotRunning) {
            m_busDaemon->terminate();
            if (!m_busDaemon->waitForFinished(5000))
                m_busDaemon->kill();
            m_busDaemon->waitForFinished(2000);
        }
    }

    // The core service runs before the app starts, as after an earlier session.
    bool startCore()
    {
        m_core = std::make_unique<QProcess>();
        m_core->setProcessEnvironment(environment());
        m_core->setStandardOutputFile(QProcess::nullDevice());
        m_core->setStandardErrorFile(QProcess::nullDevice());
        m_core->start(QStringLiteral(NORVANE_CORE_BINARY),
                      {QStringLiteral("ipc"), QStringLiteral("--home"), appHome()});
        if (!m_core->waitForStarted(5000))
            return false;
        for (int i = 0; i < 200; ++i) {
            QLocalSocket probe;
            probe.connectToServer(appHome() + QStringLiteral("/command.sock"));
            if (probe.waitForConnected(100))
                return true;
            sleepMs(25);
        }
        return false;
    }
    [[nodiscard]] qint64 corePid() const { return m_core ? m_core->processId() : 0; }
    void stopCore()
    {
        if (m_core && m_core->state() != QProcess::NotRunning) {
            m_core->terminate();
            if (!m_core->waitForFinished(5000))
                m_core->kill();
            m_core->waitForFinished(2000);
        }
    }

    const quint16 mixedPort;

private:
    QTemporaryDir m_root{QStringLiteral("/tmp/norvane-bench-XXXXXX")};
    std::unique_ptr<QProcess> m_core;
    std::unique_ptr<QProcess> m_busDaemon;
    QString m_bus;
};

// One start of the real app, driven over its automation socket with blocking calls.
class AppRun
{
public:
    AppRun(const BenchHome &home, int run)
        : m_socketPath(home.runtimeDir() + QStringLiteral("/automation-%1.sock").arg(run))
    {
        m_process.setProcessEnvironment(home.environment());
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(home.root() + QStringLiteral("/app-%1.log").arg(run));
    }
    ~AppRun() { quit(); }

    // Starts the app; gives the CLOCK_MONOTONIC time of the start.
    qint64 start()
    {
        const qint64 at = monotonicNs();
        m_process.start(binary(), {QStringLiteral("--automation"), m_socketPath});
        m_process.waitForStarted(10000);
        return at;
    }
    [[nodiscard]] qint64 pid() const { return m_process.processId(); }

    // The app of this build, or the one NORVANE_BENCH_APP names (another build, for a before/after
    // figure; its libraries come first on LD_LIBRARY_PATH when they are not beside it).
    static QString binary()
    {
        const QString other = qEnvironmentVariable("NORVANE_BENCH_APP");
        return other.isEmpty() ? QStringLiteral(NORVANE_HOST_BINARY) : other;
    }

    bool connect(int limitMs = 60000)
    {
        for (int waited = 0; waited < limitMs; waited += 20) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            if (QFileInfo::exists(m_socketPath)) {
                m_socket.connectToServer(m_socketPath);
                if (m_socket.waitForConnected(1000))
                    return true;
            }
            sleepMs(20);
        }
        return false;
    }

    QJsonObject request(const QJsonObject &request, int limitMs = 60000)
    {
        m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        m_socket.flush();
        while (!m_socket.canReadLine()) {
            if (!m_socket.waitForReadyRead(limitMs))
                return {};
        }
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }

    // CLOCK_MONOTONIC time of the first frame that showed the named item; 0 when none came.
    qint64 firstFrame(const QString &name)
    {
        const QJsonObject answer = request(
            {{QStringLiteral("cmd"), QStringLiteral("firstFrame")}, {QStringLiteral("name"), name}});
        return qint64(answer.value(QStringLiteral("monotonicNs")).toDouble());
    }

    bool click(const QString &name)
    {
        return request({{QStringLiteral("cmd"), QStringLiteral("click")}, {QStringLiteral("name"), name}})
            .value(QStringLiteral("ok"))
            .toBool();
    }

    // Polls until an item of that name is visible.
    bool waitFor(const QString &name, int limitMs = 60000)
    {
        for (int waited = 0; waited < limitMs; waited += 50) {
            const QJsonObject answer = request(
                {{QStringLiteral("cmd"), QStringLiteral("items")}, {QStringLiteral("name"), name}});
            if (!answer.value(QStringLiteral("items")).toArray().isEmpty())
                return true;
            sleepMs(50);
        }
        return false;
    }

    // Ends the app through its quit path (SIGTERM), as the desktop's log-out would.
    void quit()
    {
        m_socket.abort();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

private:
    QString m_socketPath;
    QProcess m_process;
    QLocalSocket m_socket;
};

// A tiny HTTP origin on 127.0.0.1 on a thread of its own: every request gets `bodyBytes` bytes.
class LocalOrigin
{
public:
    explicit LocalOrigin(int bodyBytes)
        : m_body(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + std::to_string(bodyBytes)
                 + "\r\nConnection: close\r\n\r\n" + std::string(size_t(bodyBytes), 'x'))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                char request[4096];
                (void)::recv(client, request, sizeof request, 0);
                size_t sent = 0;
                while (sent < m_body.size()) {
                    const ssize_t n = ::send(client, m_body.data() + sent, m_body.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                ::close(client);
            }
        });
    }
    ~LocalOrigin()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    std::string m_body;
    int m_fd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// One GET of the origin through the HTTP proxy on the mixed port; the bytes received.
inline qint64 fetchThroughProxy(quint16 proxyPort, quint16 originPort)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    if (!socket.waitForConnected(5000))
        return 0;
    socket.write(QStringLiteral("GET http://127.0.0.1:%1/ HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nConnection: close\r\n\r\n")
                     .arg(originPort)
                     .toLatin1());
    qint64 received = 0;
    while (socket.waitForReadyRead(5000))
        received += socket.readAll().size();
    return received;
}

} // namespace bench
