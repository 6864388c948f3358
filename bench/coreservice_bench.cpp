// norvane-core's data path against baselines measured in the same run:
//   throughput: 1 GiB through the mixed port (HTTP CONNECT to a local sink) against the same 1 GiB
//               copied straight to the sink over loopback, and against dante-server relaying it
//               (SOCKS5), when danted can run here;
//   concurrency: 1,000 connections open at once through the mixed port, each echoing 16 KiB, with
//               the errors counted, against the same connections made directly;
//   memory:     the core's resident memory with 1,000 idle proxied connections, against the same
//               core with none.
// Run from a release build: bench_coreservice [GiB]; NORVANE_BENCH_CORE=path runs another core binary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"

namespace {

constexpr std::size_t chunk = 256 * 1024;

int listenLoopback(std::uint16_t &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int connectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool recvExact(int fd, void *data, std::size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Reads an HTTP or SOCKS handshake answer of known shape.
bool readHead(int fd)
{
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1)
            return false;
        head.push_back(c);
    }
    return head.find(" 200 ") != std::string::npos;
}

// Accepts one connection at a time and discards everything; reports the bytes of each connection.
class Sink
{
public:
    Sink()
    {
        m_listen = listenLoopback(m_port);
        m_thread = std::thread([this]() {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::uint64_t total = 0;
                for (;;) {
                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0)
                        break;
                    total += std::uint64_t(n);
                }
                ::close(fd);
                m_received = total;
                m_done = true;
            }
        });
    }
    ~Sink()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    void reset()
    {
        m_done = false;
        m_received = 0;
    }
    std::uint64_t waitDone()
    {
        while (!m_done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_received;
    }

private:
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    std::atomic<std::uint64_t> m_received{0};
};

// Sends `total` bytes on fd, closes, and waits until the sink has them all. Seconds, or -1.
double transfer(int fd, Sink &sink, std::uint64_t total)
{
    static const std::vector<char> data(chunk, 'x');
    const auto start = bench::Clock::now();
    std::uint64_t sent = 0;
    while (sent < total) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk, total - sent));
        if (!sendAll(fd, data.data(), n)) {
            ::close(fd);
            return -1;
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    const std::uint64_t got = sink.waitDone();
    const double seconds = bench::secondsSince(start);
    ::close(fd);
    return got == total ? seconds : -1;
}

// An epoll echo server for many connections at once.
class Echo
{
public:
    Echo()
    {
        m_listen = listenLoopback(m_port);
        m_thread = std::thread([this]() { loop(); });
    }
    ~Echo()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t port() const { return m_port; }

private:
    void loop()
    {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, m_listen, &ev);
        std::vector<epoll_event> events(256);
        std::vector<char> buffer(65536);
        while (!m_stop) {
            const int n = ::epoll_wait(ep, events.data(), int(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_listen) {
                    const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        epoll_event e{};
                        e.events = EPOLLIN;
                        e.data.fd = c;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    }
                    continue;
                }
                const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (r <= 0 || !sendAll(fd, buffer.data(), std::size_t(r))) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                }
            }
        }
        ::close(ep);
    }

    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

class Core
{
public:
    Core()
    {
        char pattern[] = "/tmp/bench-core-XXXXXX";
        m_home = ::mkdtemp(pattern);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            // NORVANE_BENCH_CORE runs another build of the core (an earlier one, for a before/after figure).
            const char *binary = std::getenv("NORVANE_BENCH_CORE");
            ::execl(binary && *binary ? binary : NORVANE_CORE_BINARY, "norvane-core", "ipc", "--home", m_home.c_str(),
                    nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200 && m_control < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, (m_home + "/command.sock").c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                m_control = fd;
            else
                ::close(fd);
        }
    }
    ~Core()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        if (m_drain.joinable())
            m_drain.join();
        ::close(m_control);
        ::unlink((m_home + "/command.sock.lock").c_str());
        ::rmdir(m_home.c_str());
    }
    bool start(std::uint16_t port)
    {
        const std::string config = "{\\\"log\\\":{\\\"level\\\":\\\"warn\\\"},\\\"inbounds\\\":[{\\\"type\\\":"
                                   "\\\"mixed\\\",\\\"tag\\\":\\\"mixed-in\\\","
                                   "\\\"listen\\\":\\\"127.0.0.1\\\",\\\"listen_port\\\":"
            + std::to_string(port) + "}],\\\"outbounds\\\":[{\\\"type\\\":\\\"direct\\\",\\\"tag\\\":\\\"direct\\\"}]}";
        const std::string line = "{\"jsonrpc\":\"2.0\",\"method\":\"core.startWithContent\",\"params\":{\"content\":\""
            + config + "\",\"rule_set_proxy\":\"\"},\"id\":1}\n";
        if (!sendAll(m_control, line.data(), line.size()))
            return false;
        // Read lines until the answer to request 1.
        std::string text;
        char c;
        while (::recv(m_control, &c, 1, 0) == 1) {
            if (c != '\n') {
                text.push_back(c);
                continue;
            }
            if (text.find("\"id\":1") != std::string::npos) {
                const bool ok = text.find("\"result\"") != std::string::npos;
                // Events keep coming; read them so they never pile up in the core.
                m_drain = std::thread([fd = m_control]() {
                    char buffer[65536];
                    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                    }
                });
                return ok;
            }
            text.clear();
        }
        return false;
    }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    long residentKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }

private:
    std::string m_home;
    pid_t m_pid = -1;
    int m_control = -1;
    std::thread m_drain;
};

int connectThroughMixed(std::uint16_t proxyPort, std::uint16_t target)
{
    const int fd = connectLoopback(proxyPort);
    if (fd < 0)
        return -1;
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size()) || !readHead(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectThroughSocks(std::uint16_t proxyPort, std::uint16_t target)
{
    const int fd = connectLoopback(proxyPort);
    if (fd < 0)
        return -1;
    const unsigned char greeting[3] = {5, 1, 0};
    unsigned char reply[10];
    const unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xFF)};
    if (!sendAll(fd, greeting, 3) || !recvExact(fd, reply, 2) || reply[1] != 0 || !sendAll(fd, request, 10)
        || !recvExact(fd, reply, 10) || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// dante-server on loopback, when it is installed and can start.
class Dante
{
public:
    Dante()
    {
        const char *candidates[] = {"/usr/sbin/danted", "/usr/bin/danted"};
        const char *binary = nullptr;
        for (const char *c : candidates) {
            if (::access(c, X_OK) == 0)
                binary = c;
        }
        if (!binary)
            return;
        std::uint16_t port = 0;
        const int probe = listenLoopback(port);
        ::close(probe);
        m_port = port;
        char pattern[] = "/tmp/bench-dante-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        std::ofstream conf(m_dir + "/danted.conf");
        conf << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
             << "clientmethod: none\nsocksmethod: none\n";
        if (::geteuid() == 0)
            conf << "user.privileged: root\nuser.unprivileged: nobody\n";
        conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
        conf.close();
        m_pid = ::fork();
        if (m_pid == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::execl(binary, "danted", "-f", (m_dir + "/danted.conf").c_str(), "-N", "1", "-p",
                    (m_dir + "/danted.pid").c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int fd = connectLoopback(port);
            if (fd >= 0) {
                ::close(fd);
                m_running = true;
                break;
            }
        }
    }
    ~Dante()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) {
            ::unlink((m_dir + "/danted.conf").c_str());
            ::unlink((m_dir + "/danted.pid").c_str());
            ::rmdir(m_dir.c_str());
        }
    }
    bool running() const { return m_running; }
    std::uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::string m_dir;
    std::uint16_t m_port = 0;
    bool m_running = false;
};

// Opens n connections with open(), echoes 16 KiB on each while all are open; errors counted.
struct ManyResult
{
    double seconds = 0;
    int errors = 0;
};
ManyResult echoMany(int n, const std::function<int()> &open)
{
    ManyResult r;
    const auto start = bench::Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = open();
        if (fd < 0)
            ++r.errors;
        else
            fds.push_back(fd);
    }
    const std::string payload(16 * 1024, 'e');
    std::string back(payload.size(), '\0');
    for (int fd : fds) {
        if (!sendAll(fd, payload.data(), payload.size()))
            ++r.errors;
    }
    for (int fd : fds) {
        if (!recvExact(fd, back.data(), back.size()) || back != payload)
            ++r.errors;
    }
    for (int fd : fds)
        ::close(fd);
    r.seconds = bench::secondsSince(start);
    return r;
}

// n SOCKS5 clients started at the same moment against proxyPort, each asking for target, sending
// 1 KiB and reading it back, driven by one epoll loop. Gives each connection's time from the common
// start to its last byte.
struct BurstResult
{
    std::vector<double> seconds;
    int errors = 0;
    [[nodiscard]] double percentile(double p) const
    {
        if (seconds.empty())
            return 0;
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
    }
};
BurstResult socksBurst(int n, std::uint16_t proxyPort, std::uint16_t target)
{
    struct Client
    {
        int fd = -1;
        int state = 0; // 0 connecting, 1 greeting sent, 2 request sent, 3 payload sent
        std::size_t have = 0;
    };
    constexpr std::size_t payloadSize = 1024;
    const std::string payload(payloadSize, 'p');
    const unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xFF)};
    BurstResult r;
    std::vector<Client> clients(static_cast<std::size_t>(n));
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const auto start = bench::Clock::now();
    int open = 0;
    for (int i = 0; i < n; ++i) {
        Client &c = clients[std::size_t(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(proxyPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c.fd < 0
            || (::connect(c.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
            ++r.errors;
            if (c.fd >= 0)
                ::close(c.fd);
            c.fd = -1;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u32 = std::uint32_t(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++open;
    }
    auto finish = [&](Client &c, bool ok) {
        if (ok)
            r.seconds.push_back(bench::secondsSince(start));
        else
            ++r.errors;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        --open;
    };
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    while (open > 0 && bench::secondsSince(start) < 60) {
        const int count = ::epoll_wait(ep, events.data(), int(events.size()), 100);
        for (int e = 0; e < count; ++e) {
            Client &c = clients[events[std::size_t(e)].data.u32];
            if (c.fd < 0)
                continue;
            if (c.state == 0) {
                if (!(events[std::size_t(e)].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                    continue;
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                const unsigned char greeting[3] = {5, 1, 0};
                if (error != 0 || ::send(c.fd, greeting, 3, MSG_NOSIGNAL) != 3) {
                    finish(c, false);
                    continue;
                }
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u32 = events[std::size_t(e)].data.u32;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                c.state = 1;
                continue;
            }
            const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0) {
                finish(c, false);
                continue;
            }
            c.have += std::size_t(got);
            if (c.state == 1 && c.have >= 2) {
                c.have -= 2;
                if (buffer[1] != 0 || ::send(c.fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request))
                    finish(c, false);
                else
                    c.state = 2;
            } else if (c.state == 2 && c.have >= 10) {
                c.have -= 10;
                if (buffer[1] != 0 || ::send(c.fd, payload.data(), payloadSize, MSG_NOSIGNAL) != ssize_t(payloadSize))
                    finish(c, false);
                else
                    c.state = 3;
            } else if (c.state == 3 && c.have >= payloadSize) {
                finish(c, true);
            }
        }
    }
    for (Client &c : clients) {
        if (c.fd >= 0) {
            ++r.errors;
            ::close(c.fd);
        }
    }
    ::close(ep);
    return r;
}

// Processor time (user and system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip; // state .. cmajflt
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string fmt(double v, const char *unit)
{
    return bench::fmt(v, unit, 2);
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(gib > 0)) {
        std::fprintf(stderr, "usage: bench_coreservice [GiB per transfer, default 1]\n");
        return 2;
    }
    const std::uint64_t total = std::uint64_t(gib * 1024 * 1024 * 1024);
    const double mib = double(total) / (1024 * 1024);

    Sink sink;
    Core core;
    std::uint16_t mixedPort = 0;
    ::close(listenLoopback(mixedPort));
    if (!core.start(mixedPort)) {
        std::fprintf(stderr, "bench_coreservice: the core did not start\n");
        return 1;
    }
    const long idleKiB = core.residentKiB();

    std::vector<bench::Row> rows;
    // Throughput: median of three of each, interleaved.
    std::vector<double> direct, proxied, dante;
    Dante danteServer;
    for (int round = 0; round < 3; ++round) {
        sink.reset();
        direct.push_back(transfer(connectLoopback(sink.port()), sink, total));
        sink.reset();
        proxied.push_back(transfer(connectThroughMixed(mixedPort, sink.port()), sink, total));
        if (danteServer.running()) {
            sink.reset();
            dante.push_back(transfer(connectThroughSocks(danteServer.port(), sink.port()), sink, total));
        }
    }
    const double directS = bench::median(direct);
    const double proxiedS = bench::median(proxied);
    rows.push_back({"throughput through the mixed port", fmt(mib / proxiedS, "MiB/s"),
                    fmt(mib / directS, "MiB/s direct"), directS / proxiedS, ">= 0.50"});
    if (!dante.empty()) {
        const double danteS = bench::median(dante);
        rows.push_back({"throughput: norvane-core vs dante-server", fmt(mib / proxiedS, "MiB/s"),
                        fmt(mib / danteS, "MiB/s dante"), danteS / proxiedS, ">= 1.00"});
    }

    // Concurrency.
    Echo echo;
    const ManyResult directMany = echoMany(1000, [&]() { return connectLoopback(echo.port()); });
    const ManyResult proxiedMany = echoMany(1000, [&]() { return connectThroughMixed(mixedPort, echo.port()); });
    rows.push_back({"1,000 concurrent connections: errors", std::to_string(proxiedMany.errors),
                    std::to_string(directMany.errors) + " direct", proxiedMany.errors == 0 ? 1.0 : 0.0, "0 errors"});
    rows.push_back({"1,000 concurrent connections: time", fmt(proxiedMany.seconds * 1000, "ms"),
                    fmt(directMany.seconds * 1000, "ms direct"), directMany.seconds / proxiedMany.seconds, "-"});

    // Short connections at once, SOCKS5 through the core against SOCKS5 through dante: the time to the
    // last byte of each, from the moment all were started. Interleaved, median of the p99s of 3 runs.
    for (const int n : {1000, 5000}) {
        std::vector<double> coreP99, coreP50, danteP99, danteP50;
        int coreErrors = 0;
        int danteErrors = 0;
        for (int round = 0; round < 3; ++round) {
            const BurstResult viaCore = socksBurst(n, mixedPort, echo.port());
            coreP99.push_back(viaCore.percentile(0.99));
            coreP50.push_back(viaCore.percentile(0.50));
            coreErrors += viaCore.errors;
            if (danteServer.running()) {
                const BurstResult viaDante = socksBurst(n, danteServer.port(), echo.port());
                danteP99.push_back(viaDante.percentile(0.99));
                danteP50.push_back(viaDante.percentile(0.50));
                danteErrors += viaDante.errors;
            }
        }
        const std::string label = std::to_string(n / 1000) + ",000 simultaneous SOCKS5 connections";
        std::string value = fmt(bench::median(coreP99) * 1000, "ms p99") + " (p50 "
            + fmt(bench::median(coreP50) * 1000, "ms")
            + (coreErrors ? ", " + std::to_string(coreErrors) + " errors" : std::string()) + ")";
        if (danteServer.running()) {
            const std::string base = fmt(bench::median(danteP99) * 1000, "ms p99 dante") + " (p50 "
                + fmt(bench::median(danteP50) * 1000, "ms")
                + (danteErrors ? ", " + std::to_string(danteErrors) + " errors" : std::string()) + ")";
            rows.push_back(
                {label + ": core vs dante", value, base, bench::median(danteP99) / bench::median(coreP99), ">= 1.00"});
        } else {
            rows.push_back({label, value, "dante not available", 0, "-"});
        }
    }

    // Processor time per short proxied connection (SOCKS5 handshake, 1 KiB each way, close), one
    // after another, against the same connections made directly to the echo server (the client's
    // and the echo's share of the work, as a scale).
    {
        const int count = 2000;
        const double before = cpuSeconds(core.pid());
        const auto started = bench::Clock::now();
        int errors = 0;
        for (int i = 0; i < count; ++i)
            errors += socksBurst(1, mixedPort, echo.port()).errors;
        const double coreCpu = cpuSeconds(core.pid()) - before;
        const double wall = bench::secondsSince(started);
        std::string value = fmt(coreCpu / count * 1e6, "us CPU") + " (" + fmt(wall / count * 1e6, "us wall") + ")";
        if (errors)
            value += ", " + std::to_string(errors) + " errors";
        rows.push_back({"core CPU per short SOCKS5 connection", value, fmt(wall / count * 1e6, "us wall each"),
                        coreCpu / wall, "report", 3});
    }

    // Memory with 1,000 idle connections.
    std::vector<int> idle;
    int idleErrors = 0;
    for (int i = 0; i < 1000; ++i) {
        const int fd = connectThroughMixed(mixedPort, echo.port());
        if (fd < 0)
            ++idleErrors;
        else
            idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long busyKiB = core.residentKiB();
    for (int fd : idle)
        ::close(fd);
    // The value also says what each connection costs, and how many could not be opened.
    std::string held = fmt(double(busyKiB) / 1024, "MiB") + ", " + fmt(double(busyKiB - idleKiB) / 1000, "KiB")
        + " each";
    if (idleErrors > 0)
        held += ", " + std::to_string(idleErrors) + " failed";
    rows.push_back({"resident memory, 1,000 idle connections", held, fmt(double(idleKiB) / 1024, "MiB with none"),
                    double(busyKiB) / double(idleKiB), "-"});
    bench::printTable("norvane-core data path (" + fmt(gib, "GiB") + " per transfer, median of 3)", rows);
    return proxiedMany.errors == 0 && idleErrors == 0 ? 0 : 1;
}
