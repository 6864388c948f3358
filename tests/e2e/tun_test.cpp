// TUN mode through the real app and core: the Home screen's switch elevates the core through pkexec
// (a pkexec of this test's, first cancelled, then granted, which runs the real norvane-elevate as
// root), the core restarts on the elevated copy and captures every program's traffic in its device,
// and turning it off and going back to the system proxy leave the network as it was.
//
// The test process is in a network namespace of its own (e2emain.cpp); a veth pair joins it to a
// second namespace that holds a server at 203.0.113.2, a documentation address that exists only in
// there. Needs root (namespaces, the device, the elevated copy) and /dev/net/tun.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>

#include "e2efixture.h"
#include "netns.h"

namespace e2e {
namespace {

constexpr std::size_t kDownloadBytes = 256 * 1024;

// The server's side: a namespace joined to this one by a veth pair, and a TCP source in it that
// sends kDownloadBytes to each connection and remembers who connected.
class ServerSide
{
public:
    ServerSide()
    {
        m_namespace = "nve2e-" + std::to_string(::getpid());
        std::string out;
        if (netns::runTool({"ip", "netns", "add", m_namespace}, &out) != 0) {
            m_problem = "ip netns add: " + out;
            return;
        }
        m_made = true;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", "e2e0", "type", "veth", "peer", "name", "veth0", "netns", m_namespace},
            {"ip", "link", "set", "e2e0", "addrgenmode", "none"},
            {"ip", "addr", "add", "203.0.113.1/24", "dev", "e2e0"},
            {"ip", "link", "set", "e2e0", "up"},
            {"ip", "-n", m_namespace, "link", "set", "lo", "up"},
            {"ip", "-n", m_namespace, "link", "set", "veth0", "addrgenmode", "none"},
            {"ip", "-n", m_namespace, "addr", "add", "203.0.113.2/24", "dev", "veth0"},
            {"ip", "-n", m_namespace, "link", "set", "veth0", "up"},
        };
        for (const auto &step : steps) {
            if (netns::runTool(step, &out) != 0) {
                m_problem = "setting up the veth pair: " + out;
                return;
            }
        }
        m_thread = std::make_unique<netns::NamespaceThread>(m_namespace,
                                                            [this](const std::atomic<bool> &stop) { serve(stop); });
        m_ready = waitUntil([this] { return m_port.load() != 0 || m_failed.load(); }, 10s) && !m_failed;
        if (!m_ready)
            m_problem = "the server did not listen";
    }
    ~ServerSide()
    {
        m_thread.reset();
        if (m_made)
            netns::runTool({"ip", "netns", "del", m_namespace});
    }

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] const std::string &problem() const { return m_problem; }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QStringList peers() const
    {
        QMutexLocker lock(&m_mutex);
        return m_peers;
    }

private:
    void serve(const std::atomic<bool> &stop)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "203.0.113.2", &a.sin_addr);
        socklen_t length = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            m_failed = true;
            ::close(listener);
            return;
        }
        m_port = ntohs(a.sin_port);
        const QByteArray payload(kDownloadBytes, 'n');
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            const int c = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            {
                QMutexLocker lock(&m_mutex);
                m_peers << QString::fromLatin1(text);
            }
            timeval limit{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            for (qsizetype sent = 0; sent < payload.size();) {
                const ssize_t n = ::send(c, payload.constData() + sent, std::size_t(payload.size() - sent),
                                         MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
            ::close(c);
        }
        ::close(listener);
    }

    std::string m_namespace;
    std::string m_problem;
    bool m_made = false;
    bool m_ready = false;
    std::atomic<quint16> m_port{0};
    std::atomic<bool> m_failed{false};
    mutable QMutex m_mutex;
    QStringList m_peers;
    std::unique_ptr<netns::NamespaceThread> m_thread;
};

struct Download
{
    std::size_t bytes = 0;
    // This end's address, as the kernel chose it by the route to the server.
    QString localAddress;
};

// A download from the server, made by this test process like any program on the machine.
Download download(quint16 port)
{
    Download result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "203.0.113.2", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return result;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    result.localAddress = QString::fromLatin1(text);
    std::vector<char> buffer(64 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            result.bytes += std::size_t(n);
    }
    ::close(fd);
    return result;
}

// Links, addresses, policy rules and routes of every table of this namespace.
std::string networkState()
{
    std::string all;
    for (const std::vector<std::string> &query :
         std::vector<std::vector<std::string>>{{"ip", "-o", "link"},
                                               {"ip", "-o", "addr"},
                                               {"ip", "-4", "rule"},
                                               {"ip", "-6", "rule"},
                                               {"ip", "-4", "route", "show", "table", "all"},
                                               {"ip", "-6", "route", "show", "table", "all"}}) {
        std::string out;
        netns::runTool(query, &out);
        all += out;
    }
    return all;
}

bool hasTunDevice()
{
    std::string out;
    netns::runTool({"ip", "-o", "link", "show", "type", "tun"}, &out);
    return !out.empty();
}

// The executable a process runs.
QString executableOf(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

class TunSwitch : public EndToEnd
{
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "TUN mode needs root here (a network namespace, the device, the elevated copy); skipped";
        if (!networkIsolated())
            GTEST_SKIP() << "no network namespace of its own: TUN would capture the machine's traffic; skipped";
        if (!QFileInfo::exists(QStringLiteral("/dev/net/tun")))
            GTEST_SKIP() << "this machine has no /dev/net/tun; skipped";
        servers = std::make_unique<ServerSide>();
        if (!servers->ready())
            GTEST_SKIP() << "the kernel refused the server's namespace (" << servers->problem() << "); skipped";
    }

    // The pkexec the app finds first on its PATH.
    void pkexecAnswers(bool granted) const
    {
        home.writeTool(QStringLiteral("pkexec"),
                       granted ? QByteArrayLiteral("#!/bin/sh\nPKEXEC_UID=$(id -u) exec \"$@\"\n")
                               : QByteArrayLiteral("#!/bin/sh\nexit 126\n"));
    }

    // Presses the switch and waits for its label to become what is wanted.
    bool toggleUntil(const std::function<bool(const QString &)> &label, std::chrono::milliseconds limit = 60s)
    {
        return app->click(QStringLiteral("toggleFab"))
            && app->waitForText(QStringLiteral("toggleLabel"), label, nullptr, {}, limit);
    }

    static bool running(const QString &label) { return label.contains(QLatin1Char(':')); }

    std::unique_ptr<ServerSide> servers;
};

TEST_F(TunSwitch, TurnsOnThroughElevationCapturesTrafficAndTurnsOffCleanly)
{
    seedSelectedProfile();
    const std::string before = networkState();
    ASSERT_TRUE(app->start()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForReadyHome()) << qPrintable(app->lastError());
    ASSERT_TRUE(waitForProfileRunning());

    // The system proxy first: the mode that must survive a failed switch to TUN.
    ASSERT_TRUE(toggleUntil(&TunSwitch::running)) << qPrintable(app->lastError());
    ASSERT_TRUE(waitUntil([&] { return home.gnome(QStringLiteral("org.gnome.system.proxy mode")) == "'manual'"; }));
    EXPECT_EQ(download(servers->port()).localAddress, QStringLiteral("203.0.113.1"));

    // TUN chosen; the administrator prompt is cancelled: the user is told so, and the system proxy
    // keeps running on the same core.
    const qint64 userCore = home.corePid();
    pkexecAnswers(false);
    ASSERT_TRUE(app->click(QStringLiteral("tunOption")));
    ASSERT_TRUE(app->waitForValue(QStringLiteral("tunOption"), QStringLiteral("selected"), true));
    ASSERT_TRUE(app->click(QStringLiteral("toggleFab")));
    ASSERT_TRUE(app->waitFor(QStringLiteral("errorDialog"), {}, 30s)) << qPrintable(app->lastError());
    EXPECT_TRUE(app->waitForText(QStringLiteral("errorMessage"),
                                 QStringLiteral("TUN mode was not turned on: the administrator prompt was cancelled"),
                                 QStringLiteral("errorDialog")))
        << qPrintable(app->lastError());
    ASSERT_TRUE(app->click(QStringLiteral("okButton"), QStringLiteral("errorDialog")));
    ASSERT_TRUE(app->waitGone(QStringLiteral("errorDialog")));
    EXPECT_TRUE(waitForProfileRunning());
    EXPECT_EQ(home.corePid(), userCore);
    EXPECT_EQ(home.gnome(QStringLiteral("org.gnome.system.proxy mode")), QStringLiteral("'manual'"));
    EXPECT_FALSE(hasTunDevice());
    EXPECT_FALSE(home.exists(QStringLiteral("elevated/norvane-core")));

    // Granted: the helper installs the elevated copy, the core restarts on it and runs the profile
    // with the TUN inbound; the system proxy is off.
    pkexecAnswers(true);
    ASSERT_TRUE(app->click(QStringLiteral("toggleFab")));
    ASSERT_TRUE(waitUntil([&] { return hasTunDevice(); }, 90s)) << "no TUN device appeared";
    ASSERT_TRUE(app->waitForText(QStringLiteral("toggleLabel"), &TunSwitch::running, nullptr, {}, 60s))
        << qPrintable(app->lastError());
    const qint64 elevatedCore = home.corePid();
    EXPECT_EQ(executableOf(elevatedCore), home.path(QStringLiteral("elevated/norvane-core")));
    EXPECT_TRUE(waitForProfileRunning());
    // Written once the activation has seen the start succeed, which may come after the screen shows
    // the profile running.
    EXPECT_TRUE(waitUntil([&] { return home.read(QStringLiteral("cache-tun.json")).contains("\"tun-in\""); }, 30s));
    EXPECT_TRUE(
        waitUntil([&] { return home.gnome(QStringLiteral("org.gnome.system.proxy mode")) != "'manual'"; }, 30s));

    // A program's connection goes into the device (its address is the device's), and the core
    // carries it on from this namespace's own address.
    const int peersBefore = int(servers->peers().size());
    const Download captured = download(servers->port());
    EXPECT_EQ(captured.bytes, kDownloadBytes);
    EXPECT_EQ(captured.localAddress, QStringLiteral("172.18.0.1"));
    ASSERT_EQ(servers->peers().size(), peersBefore + 1);
    EXPECT_EQ(servers->peers().last(), QStringLiteral("203.0.113.1"));

    // Off: the device, its rules and routes are gone, and programs connect directly again.
    ASSERT_TRUE(toggleUntil([](const QString &t) { return t == QLatin1String("Enable"); }))
        << qPrintable(app->lastError());
    EXPECT_TRUE(waitUntil([&] { return !hasTunDevice() && networkState() == before; }, 30s)) << "before:\n"
                                                                                             << before << "after:\n"
                                                                                             << networkState();
    const Download direct = download(servers->port());
    EXPECT_EQ(direct.bytes, kDownloadBytes);
    EXPECT_EQ(direct.localAddress, QStringLiteral("203.0.113.1"));

    // Back to the system proxy.
    ASSERT_TRUE(app->click(QStringLiteral("systemProxyOption")));
    ASSERT_TRUE(app->waitForValue(QStringLiteral("systemProxyOption"), QStringLiteral("selected"), true));
    ASSERT_TRUE(toggleUntil(&TunSwitch::running)) << qPrintable(app->lastError());
    EXPECT_TRUE(waitUntil([&] { return home.gnome(QStringLiteral("org.gnome.system.proxy mode")) == "'manual'"; }));
    EXPECT_FALSE(hasTunDevice());
    EXPECT_EQ(networkState(), before);
}

} // namespace
} // namespace e2e
