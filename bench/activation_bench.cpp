// Activation of a 10 MB profile (about 39,000 outbounds) against the real norvane-core of this build:
// read the file, merge, have the core check it, start it; "core.queryProxies" on the running result;
// and, all the while, 100-byte requests through the core's mixed port to a local origin, whose worst
// delay shows whether checking and building a configuration holds up the traffic. The baselines are
// measured in the same run: the in-process fake core for check+start (the cost of the requests alone),
// a "core.getVersion" round trip for "core.queryProxies", and the same proxied request while the core
// is idle for the delays.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QProcess>

#include "asynctest.h"
#include "benchutil.h"
#include "core/ipc/jsonrpcclient.h"
#include "core/ipcworker.h"
#include "core/libcore.h"
#include "fakecore.h"
#include "fakeservicemanager.h"
#include "merge_profile.h"
#include "services/appstate.h"
#include "services/coreconfig.h"
#include "services/corereload.h"
#include "services/profilemerge.h"
#include "storage/atomicfile.h"
#include "temphome.h"

using namespace norvane;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Asks the kernel which local address fd is bound to and returns its port, converted from network
// to host byte order.
std::uint16_t boundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The address's port stays 0, so bind lets the kernel pick an unused loopback port. The socket is
// closed before returning, which frees the number again for the core's mixed inbound to bind
// later.
std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const std::uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

// An origin that answers every request with 100 bytes and closes.
class Origin
{
public:
    // Listens on a kernel-chosen loopback port and serves connections one at a time on its own
    // thread until the destructor stops it.
    Origin()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_fd, 128);
        m_port = boundPort(m_fd);
        // The 50 ms poll timeout bounds how long the loop takes to notice m_stop, so the
        // destructor's join returns within about 50 ms plus the connection being served.
        m_thread = std::thread([this]() {
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n"
                + std::string(100, 'x');
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                char buffer[4096];
                std::string head;
                // Reads only up to the blank line that ends the request head and ignores any body.
                // If the peer closes or recv fails first, the loop breaks and the fixed response
                // is still sent.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                    if (n <= 0)
                        break;
                    head.append(buffer, std::size_t(n));
                }
                (void)::send(c, response.data(), response.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // m_stop must be set before join, or the serving loop never ends and join blocks. The
    // listening socket is closed only after the thread has finished, so the thread never polls a
    // closed descriptor.
    ~Origin()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    // Atomic because the destructor writes it on one thread while the serving thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends requests through the proxy, one every 5 ms, and keeps the worst delay of each window.
class Prober
{
public:
    // Probing starts as soon as the object is built. main therefore constructs it only after the
    // core's first start, so early requests are not refused by a port that is not yet open.
    Prober(std::uint16_t proxyPort, std::uint16_t originPort)
        : m_proxyPort(proxyPort)
        , m_originPort(originPort)
    {
        m_thread = std::thread([this]() {
            while (!m_stop) {
                // The clock starts before once(), so each delay covers connect, send and reading
                // the answer until the origin closes.
                const auto start = bench::Clock::now();
                const bool ok = once();
                const double seconds = bench::secondsSince(start);
                // Shares m_mutex with take(), so a window is never reset halfway through recording
                // a result.
                std::lock_guard lock(m_mutex);
                if (ok) {
                    // Only requests that succeed feed the worst value and the median; a failed
                    // request only raises the failure count.
                    m_worst = std::max(m_worst, seconds);
                    m_all.push_back(seconds);
                } else {
                    ++m_failed;
                }
                // About 200 requests a second, a busy browser's rate: each one is also an event the
                // core sends to its control clients.
                std::this_thread::sleep_until(start + 5ms);
            }
        });
    }
    // join waits for the request in flight, which a silent proxy can hold for up to the 10 s
    // receive timeout set in once().
    ~Prober()
    {
        m_stop = true;
        m_thread.join();
    }
    // The worst delay since the last call, the requests that failed, and the median.
    struct Window
    {
        double worst = 0;
        double median = 0;
        int failed = 0;
        std::size_t count = 0;
    };
    // Hands back and resets everything under the lock, so each window holds exactly the requests
    // completed since the previous call. An empty window gives a worst and median of 0, because
    // bench::median returns 0 for no values.
    Window take()
    {
        std::lock_guard lock(m_mutex);
        Window w{m_worst, bench::median(m_all), m_failed, m_all.size()};
        m_worst = 0;
        m_failed = 0;
        m_all.clear();
        return w;
    }

private:
    // Each request uses a new connection and the absolute-form request line that an HTTP proxy
    // expects. The answer is read until the peer closes, which the origin's "Connection: close"
    // produces.
    bool once() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_proxyPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With a 10 s receive timeout, recv returns an error instead of waiting for ever. The
        // answer then lacks the 100-byte body, so the request counts as failed.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        const std::string authority = "127.0.0.1:" + std::to_string(m_originPort);
        const std::string request = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        // A short send is treated as a failure, the same as a refused connect.
        ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
        std::string answer;
        char buffer[4096];
        while (ok) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, std::size_t(n));
        }
        ::close(fd);
        // Success needs both the 200 status and the full 100-byte body at the end, so a truncated
        // answer counts as failed.
        return ok && answer.starts_with("HTTP/1.1 200") && answer.ends_with(std::string(100, 'x'));
    }

    std::uint16_t m_proxyPort;
    std::uint16_t m_originPort;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    double m_worst = 0;
    int m_failed = 0;
    std::vector<double> m_all;
    std::thread m_thread;
};

// Returns true once something is listening on the Unix socket at socketPath. The zeroed addr
// supplies the terminating NUL after the copied path.
bool accepting(const QString &socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toUtf8();
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    const std::string profile = bench::makeProfile(10 * 1000 * 1000);
    // The port is chosen before merging so the merged configuration's mixed inbound listens on it
    // and the Prober can aim at it.
    const std::uint16_t mixedPort = freePort();
    CoreConfig config;
    config.ensureProxyMode(false); // system proxy on, as most users run
    config.updateConfig([mixedPort](const SingboxConfig &s) {
        SingboxConfig changed = s;
        changed.mixedPort = mixedPort;
        return changed;
    });
    // Merged once and reused for every check and start against both cores, so only the core side
    // differs between the timings.
    const QString merged = QString::fromStdString(
        mergeProfileConfig(profile, config.coreConfig.peek(), TunStack::mixed));
    // With 7 runs, bench::median picks index 3, the fourth of the sorted values.
    const int runs = 7;
    bool allOk = true;

    // The floor: the same two requests answered by the in-process fake core, taken in each run beside
    // the real core's, so that each run's ratio compares neighbours.
    TempHome fakeHome;
    FakeCore fake;
    // The fake core listens at the same socket name under its own temporary home that the real
    // core uses under its home below.
    if (!fake.listen(fakeHome.file(QStringLiteral("command.sock")))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    LibCore::Settings fakeSettings;
    fakeSettings.homePath = fakeHome.path();
    // A 600 s heartbeat interval keeps heartbeats far apart compared with the timings taken here.
    fakeSettings.timings.heartbeatInterval = 600s;
    fakeSettings.serviceManagerFactory = [](const QString &homePath) {
        return std::unique_ptr<ServiceManager>(std::make_unique<FakeServiceManager>(homePath, nullptr));
    };
    LibCore fakeLib(std::move(fakeSettings));
    run(fakeLib.init(), 30s);
    AppState fakeApp{config};
    // medianSeconds(1, ...) is a single timing of one check followed by one start. An empty
    // verdict means the configuration was accepted, and any other verdict clears allOk.
    const auto fakeCheckStart = [&] {
        return bench::medianSeconds(1, [&] {
            const QString verdict = run(fakeLib.checkConfig(merged), 60s);
            run(fakeLib.startCoreWithContent(merged, fakeApp.ruleSetProxy.peek()), 60s);
            allOk = allOk && verdict.isEmpty();
        });
    };
    (void)fakeCheckStart(); // once unmeasured, as the real core's first start below

    // The real core, started as the app starts it, with the system proxy kept away from this desktop.
    TempHome home;
    QProcess core;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent")); // no gsettings, no kwriteconfig
    core.setProcessEnvironment(env);
    core.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child receives SIGTERM if this process dies, so a benchmark that crashes does not leave
    // the core running and holding its ports.
    core.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    core.start(QStringLiteral(NORVANE_CORE_BINARY), {QStringLiteral("ipc"), QStringLiteral("--home"), home.path()});
    const QString socketPath = home.file(QStringLiteral("command.sock"));
    // waitForStarted only confirms that the binary was launched. The socket is then polled for up
    // to 10 s until the core accepts connections, before lib.init connects to it.
    if (!core.waitForStarted(5000) || !waitUntil([&]() { return accepting(socketPath); }, 10s)) {
        std::fprintf(stderr, "the core did not start\n");
        return 1;
    }
    LibCore::Settings settings;
    settings.homePath = home.path();
    settings.timings.heartbeatInterval = 600s;
    settings.serviceManagerFactory = [](const QString &homePath) {
        return std::unique_ptr<ServiceManager>(std::make_unique<FakeServiceManager>(homePath, nullptr));
    };
    LibCore lib(std::move(settings));
    run(lib.init(), 30s);
    AppState app{config};
    CoreReload reload(lib, app, config);
    const QString path = home.file(QStringLiteral("profile.json"));
    // activateProfile reads the profile from this path, so the file must exist before the measured
    // activations begin.
    AtomicFile::write(path, QByteArray::fromStdString(profile), QStringLiteral(".tmp"),
                      AtomicFile::Durability::replaceOnly);
    // The raw client returns the answer as a plain JSON value with no decoding, which separates
    // the transport cost from the IpcWorker's decoding cost.
    JsonRpcClient raw(socketPath);
    run(raw.connect(), 10s);
    // The app's own way to the proxy groups: its IPC worker sends the request and decodes the answer
    // into the groups and delays the Proxies screen shows.
    IpcWorker worker(socketPath);
    run(worker.connect(), 10s);

    Origin origin;
    // A first start, so that the mixed port carries traffic while the next ones are checked and built.
    const QString firstVerdict = run(lib.checkConfig(merged), 60s);
    if (!firstVerdict.isEmpty()) {
        std::fprintf(stderr, "the core refused the profile: %s\n", firstVerdict.toUtf8().constData());
        return 1;
    }
    run(lib.startCoreWithContent(merged, app.ruleSetProxy.peek()), 60s);
    Prober prober(mixedPort, origin.port());
    // Half a second of probing with the core idle, at one request every 5 ms or later, gives the
    // idle median used as the baseline for the delay rows.
    std::this_thread::sleep_for(500ms);
    const Prober::Window idle = prober.take();

    std::vector<double> checkStarts, fakeCheckStarts, checkStartRatios, activations, activationRatios, proxies,
        versions, decoded, workerVersions;
    double worstDuringCheckStart = 0;
    double worstDuringProxies = 0;
    int failedDuringStart = 0;
    std::size_t probed = 0;
    std::size_t groupsDecoded = 0;
    for (int i = 0; i < runs; ++i) {
        // The fake core is timed just before each real check and start, so each ratio divides
        // neighbouring timings. For example, 600 ms against 20 ms gives 30.
        const double floor = fakeCheckStart();
        fakeCheckStarts.push_back(floor);
        (void)prober.take();
        checkStarts.push_back(bench::medianSeconds(1, [&] {
            const QString verdict = run(lib.checkConfig(merged), 60s);
            run(lib.startCoreWithContent(merged, app.ruleSetProxy.peek()), 60s);
            allOk = allOk && verdict.isEmpty();
        }));
        checkStartRatios.push_back(checkStarts.back() / floor);
        const Prober::Window during = prober.take();
        worstDuringCheckStart = std::max(worstDuringCheckStart, during.worst);
        failedDuringStart += during.failed;
        probed += during.count;
        activations.push_back(
            bench::medianSeconds(1, [&] { allOk = run(reload.activateProfile(path), 60s) && allOk; }));
        activationRatios.push_back(activations.back() / floor);
        (void)prober.take();
        proxies.push_back(bench::medianSeconds(1, [&] {
            const json::value groups = run(raw.call(QStringLiteral("core.queryProxies")), 30s);
            allOk = allOk && groups.is_array() && !groups.as_array().empty();
        }));
        worstDuringProxies = std::max(worstDuringProxies, prober.take().worst);
        // A getVersion round trip over the same client is the per-run baseline for queryProxies.
        versions.push_back(
            bench::medianSeconds(1, [&] { (void)run(raw.call(QStringLiteral("core.getVersion")), 10s); }));
        decoded.push_back(bench::medianSeconds(1, [&] {
            const auto [groups, delays] = run(worker.queryProxies(), 30s);
            // Keeps only the last run's group count, which is printed after the table.
            groupsDecoded = std::size_t(groups.size());
            allOk = allOk && !groups.isEmpty();
        }));
        workerVersions.push_back(bench::medianSeconds(1, [&] { (void)run(worker.getVersion(), 10s); }));
    }
    std::vector<double> proxiesRatios, decodedRatios;
    // proxies and versions, like decoded and workerVersions, each get one entry per run, so
    // entries at the same index come from the same run.
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        proxiesRatios.push_back(proxies[i] / versions[i]);
        decodedRatios.push_back(decoded[i] / workerVersions[i]);
    }
    const double fakeFloor = bench::median(fakeCheckStarts);
    const double queryDecoded = bench::median(decoded);
    const double workerVersion = bench::median(workerVersions);
    const double checkStart = bench::median(checkStarts);
    const double activation = bench::median(activations);
    const double queryProxies = bench::median(proxies);
    const double version = bench::median(versions);

    std::size_t outbounds = 0;
    // Counts every occurrence of the "server_port" key in the profile, resuming one character past
    // each match, and reports that count as the number of outbounds.
    for (std::size_t at = profile.find("\"server_port\""); at != std::string::npos;
         at = profile.find("\"server_port\"", at + 1))
        ++outbounds;
    char title[160];
    std::snprintf(title, sizeof title,
                  "Activation of a %.1f MB profile (%zu outbounds) against the real core, %d runs (%zu proxied "
                  "requests during check+start, %d refused while the port was replaced)",
                  profile.size() / 1e6, outbounds, runs, probed, failedDuringStart);
    bench::printTable(
        title,
        {{"check + start (target < 1 s)", bench::fmt(checkStart * 1000, "ms"),
          bench::fmt(fakeFloor * 1000, "ms (fake core)"), bench::median(checkStartRatios), "report"},
         {"activation end to end (read, merge, check, start)", bench::fmt(activation * 1000, "ms"),
          bench::fmt(fakeFloor * 1000, "ms (fake core)"), bench::median(activationRatios), "report"},
         {"core.queryProxies, answer read as JSON", bench::fmt(queryProxies * 1000, "ms"),
          bench::fmt(version * 1000, "ms (core.getVersion)", 2), bench::median(proxiesRatios), "report"},
         {"core.queryProxies to decoded groups (target < 200 ms)", bench::fmt(queryDecoded * 1000, "ms"),
          bench::fmt(workerVersion * 1000, "ms (core.getVersion)", 2), bench::median(decodedRatios), "report"},
         {"worst proxied request during check + start (target < 50 ms)", bench::fmt(worstDuringCheckStart * 1000, "ms"),
          bench::fmt(idle.median * 1000, "ms (idle median)", 2), worstDuringCheckStart / idle.median, "report"},
         {"worst proxied request during core.queryProxies", bench::fmt(worstDuringProxies * 1000, "ms"),
          bench::fmt(idle.median * 1000, "ms (idle median)", 2), worstDuringProxies / idle.median, "report"}});
    // Exit status 1 follows from allOk as well, so a failure is reported both here and to the
    // caller.
    if (!allOk)
        std::printf("warning: an activation, check or query failed\n");
    std::fprintf(stderr, "core.queryProxies decoded %zu groups\n", groupsDecoded);
    // Both clients disconnect and both libraries are disposed before the core is terminated, so no
    // call is left in flight against a dying core.
    run(worker.disconnect(), 10s);
    run(raw.disconnect(), 10s);
    run(lib.dispose(), 10s);
    run(fakeLib.dispose(), 10s);
    // terminate sends SIGTERM, and the wait gives the core up to 10 s to exit.
    core.terminate();
    core.waitForFinished(10000);
    return allOk ? 0 : 1;
}
