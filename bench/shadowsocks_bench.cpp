// norvane-core's Shadowsocks client against shadowsocks-libev's own client (ss-local), both talking to
// the same ss-server in the same run: 1 GiB (or the given amount) sent by a SOCKS5 client through the
// client under test and the server to a local sink. Each figure is the median of five transfers per
// client, taken in turns. Beside the throughput, the CPU time the client process spent per GiB
// (its user and system time over the transfer, from /proc).
// Run from a release build: bench_shadowsocks [GiB]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"

namespace {

constexpr std::size_t chunk = 256 * 1024;
// Transfers per client and method; the median counts (the server bounds both clients, and a busy machine
// moves single runs a lot).
constexpr int rounds = 5;
const char *const password = "bench password";

int listenLoopback(std::uint16_t &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

std::uint16_t freePort()
{
    std::uint16_t port = 0;
    ::close(listenLoopback(port));
    return port;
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

// Waits until something accepts connections on port, up to five seconds.
bool waitListening(std::uint16_t port)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// A child process of this benchmark, ended by its process id.
class Child
{
public:
    explicit Child(std::vector<std::string> argv)
    {
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // User and system CPU time so far, in seconds.
    [[nodiscard]] double cpuSeconds() const
    {
        std::ifstream file("/proc/" + std::to_string(m_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15)
                ticks += std::stod(field);
        }
        return ticks / double(::sysconf(_SC_CLK_TCK));
    }

private:
    pid_t m_pid = -1;
};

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
    [[nodiscard]] std::uint16_t port() const { return m_port; }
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

// norvane-core with a mixed inbound and one Shadowsocks outbound.
class Core
{
public:
    Core(std::uint16_t mixedPort, std::uint16_t serverPort, const std::string &method)
    {
        char pattern[] = "/tmp/bench-ss-core-XXXXXX";
        m_home = ::mkdtemp(pattern);
        m_child = std::make_unique<Child>(std::vector<std::string>{NORVANE_CORE_BINARY, "ipc", "--home", m_home});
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
        const std::string config = R"({\"log\":{\"level\":\"warn\"},\"inbounds\":[{\"type\":\"mixed\",\"tag\":\"in\",)"
                                   R"(\"listen\":\"127.0.0.1\",\"listen_port\":)"
            + std::to_string(mixedPort) + R"(}],\"outbounds\":[{\"type\":\"shadowsocks\",\"tag\":\"ss\",)"
            + R"(\"server\":\"127.0.0.1\",\"server_port\":)" + std::to_string(serverPort) + R"(,\"method\":\")" + method
            + R"(\",\"password\":\")" + password + R"(\"}]})";
        const std::string line = R"({"jsonrpc":"2.0","method":"core.startWithContent","params":{"content":")" + config
            + R"(","rule_set_proxy":""},"id":1})" + "\n";
        if (m_control < 0 || !sendAll(m_control, line.data(), line.size()))
            return;
        std::string text;
        char c;
        while (::recv(m_control, &c, 1, 0) == 1) {
            if (c != '\n') {
                text.push_back(c);
                continue;
            }
            if (text.find("\"id\":1") != std::string::npos) {
                m_started = text.find("\"result\"") != std::string::npos;
                // Events keep coming; read them so they never pile up in the core.
                m_drain = std::thread([fd = m_control]() {
                    char buffer[65536];
                    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                    }
                });
                break;
            }
            text.clear();
        }
    }
    ~Core()
    {
        m_child.reset();
        if (m_drain.joinable())
            m_drain.join();
        if (m_control >= 0)
            ::close(m_control);
        ::unlink((m_home + "/command.sock.lock").c_str());
        ::unlink((m_home + "/command.sock").c_str());
        ::rmdir(m_home.c_str());
    }
    [[nodiscard]] bool started() const { return m_started; }
    [[nodiscard]] const Child &process() const { return *m_child; }

private:
    std::string m_home;
    std::unique_ptr<Child> m_child;
    int m_control = -1;
    bool m_started = false;
    std::thread m_drain;
};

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

struct Transfer
{
    double seconds = -1;
    double cpuSeconds = 0;
};

// Sends total bytes through the SOCKS5 proxy on proxyPort to the sink; the client's CPU time over it.
Transfer transfer(std::uint16_t proxyPort, const Child &client, Sink &sink, std::uint64_t total)
{
    static const std::vector<char> data(chunk, 'x');
    Transfer t;
    sink.reset();
    const int fd = connectThroughSocks(proxyPort, sink.port());
    if (fd < 0)
        return t;
    const double cpuBefore = client.cpuSeconds();
    const auto start = bench::Clock::now();
    std::uint64_t sent = 0;
    while (sent < total) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk, total - sent));
        if (!sendAll(fd, data.data(), n)) {
            ::close(fd);
            return t;
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    const std::uint64_t got = sink.waitDone();
    const double seconds = bench::secondsSince(start);
    t.cpuSeconds = client.cpuSeconds() - cpuBefore;
    ::close(fd);
    if (got == total)
        t.seconds = seconds;
    return t;
}

std::string fmt(double v, const char *unit)
{
    return bench::fmt(v, unit, 2);
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(gib > 0)) {
        std::fprintf(stderr, "usage: bench_shadowsocks [GiB per transfer, default 1]\n");
        return 2;
    }
    const std::uint64_t total = std::uint64_t(gib * 1024 * 1024 * 1024);
    const double mib = double(total) / (1024 * 1024);
    Sink sink;
    std::vector<bench::Row> rows;
    bool ok = true;
    for (const std::string method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
        const std::uint16_t serverPort = freePort();
        Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k", password, "-m", method});
        const std::uint16_t localPort = freePort();
        Child ssLocal({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-l", std::to_string(localPort),
                       "-k", password, "-m", method});
        const std::uint16_t mixedPort = freePort();
        if (!waitListening(serverPort) || !waitListening(localPort)) {
            std::fprintf(stderr, "bench_shadowsocks: ss-server or ss-local did not start (shadowsocks-libev)\n");
            return 1;
        }
        Core core(mixedPort, serverPort, method);
        if (!core.started()) {
            std::fprintf(stderr, "bench_shadowsocks: the core did not start\n");
            return 1;
        }
        std::vector<double> oursSeconds, oursCpu, theirSeconds, theirsCpu;
        for (int round = 0; round < rounds; ++round) {
            const Transfer theirs = transfer(localPort, ssLocal, sink, total);
            const Transfer ours = transfer(mixedPort, core.process(), sink, total);
            std::fprintf(stderr, "%s round %d: ss-local %.2f s (%.2f s CPU), norvane-core %.2f s (%.2f s CPU)\n",
                         method.c_str(), round + 1, theirs.seconds, theirs.cpuSeconds, ours.seconds, ours.cpuSeconds);
            if (theirs.seconds < 0 || ours.seconds < 0) {
                std::fprintf(stderr, "bench_shadowsocks: a transfer with %s did not complete\n", method.c_str());
                ok = false;
                break;
            }
            theirSeconds.push_back(theirs.seconds);
            theirsCpu.push_back(theirs.cpuSeconds / gib);
            oursSeconds.push_back(ours.seconds);
            oursCpu.push_back(ours.cpuSeconds / gib);
        }
        if (!ok)
            break;
        const double ourS = bench::median(oursSeconds);
        const double theirS = bench::median(theirSeconds);
        rows.push_back({"ss " + method + ": throughput", fmt(mib / ourS, "MiB/s"), fmt(mib / theirS, "MiB/s ss-local"),
                        theirS / ourS, ">= 1.00"});
        const double ourCpu = bench::median(oursCpu);
        const double theirCpu = bench::median(theirsCpu);
        rows.push_back({"ss " + method + ": client CPU per GiB", fmt(ourCpu, "s"), fmt(theirCpu, "s ss-local"),
                        ourCpu / theirCpu, "-"});
    }
    bench::printTable("Shadowsocks client, norvane-core against ss-local (" + fmt(gib, "GiB")
                          + " per transfer through ss-server, median of 5)",
                      rows);
    return ok ? 0 : 1;
}
