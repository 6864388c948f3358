#pragma once

// Pieces for benchmarks that run real proxy servers beside norvane-core: loopback sockets, a sink that
// counts what reaches it, an echo server for many connections, child processes with their CPU time and
// resident memory, and norvane-core started on a configuration of the benchmark's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"

namespace proxybench {

// Binds to port 0 on loopback so the kernel chooses a port, and writes the chosen port back
// through the reference; the backlog of 4096 leaves room for a burst of simultaneous connects
// before anything is accepted.
inline int listenLoopback(std::uint16_t &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd, 4096);
    // The zero port in addr is replaced here by the one the kernel assigned.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port nobody listens on now.
inline std::uint16_t freePort()
{
    // Opening and closing a listener reserves nothing: the returned port is only free at the
    // moment of the close, for a child process to bind afterwards.
    std::uint16_t port = 0;
    ::close(listenLoopback(port));
    return port;
}

// Blocking connect to a loopback port; -1 when nothing accepts there.
inline int connectLoopback(std::uint16_t port)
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
    // TCP_NODELAY makes short handshake writes leave at once instead of waiting to be coalesced.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may write only part of the buffer; MSG_NOSIGNAL turns a write to a closed
// peer into a false return instead of SIGPIPE.
inline bool sendAll(int fd, const void *data, std::size_t size)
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

// A return of 0 from recv (peer closed before size bytes arrived) counts as failure like an error
// does.
inline bool recvExact(int fd, void *data, std::size_t size)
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

// Waits until something accepts on port, at most limit.
inline bool waitForPort(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    // Polls with a fresh connection every 20 ms, so with the 20 s default about a thousand
    // attempts are made before giving up.
    const auto deadline = bench::Clock::now() + limit;
    while (bench::Clock::now() < deadline) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// HTTP CONNECT through a proxy port; the connected socket, or -1.
inline int connectThroughHttp(std::uint16_t proxyPort, std::uint16_t target)
{
    const int fd = connectLoopback(proxyPort);
    if (fd < 0)
        return -1;
    // The request has no Host header, only the request line and the blank line that ends it.
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
    std::string head;
    char c;
    bool ok = sendAll(fd, request.data(), request.size());
    // Reads one byte at a time so that nothing past the end of the response head is consumed; any
    // byte after it already belongs to the tunnel.
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
        ok = ::recv(fd, &c, 1, 0) == 1;
        head.push_back(c);
    }
    // Any status other than 200 in the head, or a connection closed before the blank line, closes
    // the socket.
    if (!ok || head.find(" 200 ") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// SOCKS5 CONNECT (no authentication) through a proxy port; the connected socket, or -1.
inline int connectThroughSocks(std::uint16_t proxyPort, std::uint16_t target)
{
    const int fd = connectLoopback(proxyPort);
    if (fd < 0)
        return -1;
    // The greeting offers one method, no authentication; the 2-byte reply holds the chosen method
    // in its second byte, and 0 there means that method was accepted.
    const unsigned char greeting[3] = {5, 1, 0};
    unsigned char reply[10];
    // The target port goes in high byte first, so 8080 (0x1F90) becomes 0x1F, 0x90.
    const unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xFF)};
    // The 10-byte reply read here is the length of a reply carrying an IPv4 bound address; its
    // second byte is the status, 0 for success.
    if (!sendAll(fd, greeting, 3) || !recvExact(fd, reply, 2) || reply[1] != 0 || !sendAll(fd, request, 10)
        || !recvExact(fd, reply, 10) || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Accepts one connection at a time and discards everything; tells the bytes of the last connection.
class Sink
{
public:
    Sink()
    {
        m_listen = listenLoopback(m_port);
        // The thread serves connections one after another: a second connection waits in the
        // backlog until the first is closed by the peer.
        m_thread = std::thread([this]() {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                // accept4 fails once the destructor shuts the listening socket down, which is how
                // this thread ends.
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
                // m_received is stored before m_done, so a waiter that sees m_done true also sees
                // this connection's count.
                m_received = total;
                m_done = true;
            }
        });
    }
    // join waits for the connection being read, if any, to end before the thread can reach accept4
    // again and see it fail.
    ~Sink()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    // Must be called before each measured connection; otherwise m_done is still true from the
    // previous one and waitDone returns that stale count at once.
    void reset()
    {
        m_done = false;
        m_received = 0;
    }
    // Spins with 1 ms sleeps until the sink thread has seen the peer close a connection.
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

// Sends total bytes on fd, ends it, and waits until the sink has them all. Seconds, or -1.
inline double transfer(int fd, Sink &sink, std::uint64_t total)
{
    // A 256 KiB chunk of 'x' bytes is sent repeatedly: 1 MiB takes four sends, 300 KiB takes one
    // full chunk and one of 44 KiB.
    constexpr std::size_t chunk = 256 * 1024;
    static const std::vector<char> data(chunk, 'x');
    // fd is usually the result of a connect helper, so a failed connect (-1) arrives here and
    // gives -1 without touching the sink.
    if (fd < 0)
        return -1;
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
    // Bytes lost or added on the way make the run count as failed rather than give a misleading
    // time.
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
    // m_stop is read between epoll_wait calls with a 50 ms timeout, so join can take up to about
    // that long.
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
            // Level-triggered EPOLLIN: a connection with more data than one 64 KiB read is
            // reported again on the next wait.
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
                // Each read is written straight back with a blocking sendAll before the next event
                // is handled; a closed peer or failed write removes and closes that connection.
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

// A child process of the benchmark, ended by its own process id.
class Child
{
public:
    // argv[0] is the program's path. HOME becomes home when given.
    Child(std::vector<std::string> argv, const std::string &home = {})
    {
        // If fork fails m_pid stays negative and the destructor sends no signal.
        m_pid = ::fork();
        if (m_pid == 0) {
            // A benchmark that dies must not leave its servers behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            if (!home.empty())
                ::setenv("HOME", home.c_str(), 1);
            // argv is taken by value so that its strings can supply the mutable char pointers
            // execv wants.
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // SIGTERM then waitpid, so the child is reaped and leaves no zombie when the Child goes away.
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
    [[nodiscard]] double cpuSeconds() const { return processCpuSeconds(m_pid); }
    [[nodiscard]] long residentKiB() const { return processResidentKiB(m_pid); }

    // Reads the whole stat file and searches from the last ')', since the command name in
    // parentheses can itself contain spaces or parentheses.
    static double processCpuSeconds(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        // Skips ") " so the first field read is the state, numbered 3.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // After the command: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15)
                ticks += std::stod(field);
        }
        // Ticks become seconds: with utime 150, stime 50 and 100 ticks per second the result is
        // 2.0; -1 when the file held no ')' (for example the process is gone).
        return ticks / double(::sysconf(_SC_CLK_TCK));
    }
    static long processResidentKiB(pid_t pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // A line like "VmRSS:    12345 kB" gives 12345: stol skips the leading spaces and
            // stops at the space before the unit.
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
};

// A scratch directory removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in this local array, and the result is copied into m_path.
        char pattern[] = "/tmp/norvane-bench-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempDir()
    {
        // The path is single-quoted for the shell; the directory's contents go with it.
        const std::string command = "rm -rf '" + m_path + "'";
        (void)std::system(command.c_str());
    }
    [[nodiscard]] const std::string &path() const { return m_path; }
    [[nodiscard]] std::string file(const std::string &name) const { return m_path + "/" + name; }
    void write(const std::string &name, const std::string &content) const { std::ofstream(file(name)) << content; }

private:
    std::string m_path;
};

// norvane-core of this build, running one configuration given as JSON text. NORVANE_BENCH_CORE=path
// runs another build of the core instead (an earlier one, for a before/after figure).
class Core
{
public:
    // m_home.path() can be used here because m_home is declared before m_child and members are
    // constructed in declaration order.
    Core()
        : m_child({binary(), "ipc", "--home", m_home.path()})
    {
        // Tries every 25 ms for up to 400 attempts, about 10 s, until the core has created
        // command.sock and accepts on it; if it never does, m_control stays -1 and start returns
        // false.
        for (int i = 0; i < 400 && m_control < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, m_home.file("command.sock").c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                m_control = fd;
            else
                ::close(fd);
        }
    }
    // Shutting the control socket down makes the drain thread's recv return, so the join cannot
    // hang; afterwards the members are destroyed in reverse order, ending the child before its
    // home directory is removed.
    ~Core()
    {
        if (m_control >= 0)
            ::shutdown(m_control, SHUT_RDWR);
        if (m_drain.joinable())
            m_drain.join();
        if (m_control >= 0)
            ::close(m_control);
    }

    // Starts config (JSON text); true once the core answers that it runs.
    bool start(const std::string &config)
    {
        // The configuration becomes a JSON string value: quotes and backslashes get a backslash,
        // and newlines are dropped so that the whole request stays on one line, which is how
        // requests and answers are delimited here. For example {"a":1} becomes {\"a\":1}.
        std::string escaped;
        for (const char c : config) {
            if (c == '"' || c == '\\')
                escaped.push_back('\\');
            if (c == '\n')
                continue;
            escaped.push_back(c);
        }
        const std::string line = R"({"jsonrpc":"2.0","method":"core.startWithContent","params":{"content":")" + escaped
            + R"(","rule_set_proxy":""},"id":1})" + "\n";
        if (m_control < 0 || !sendAll(m_control, line.data(), line.size()))
            return false;
        std::string text;
        char c;
        // Lines are collected byte by byte; every line not carrying id 1 (events sent before the
        // answer) is discarded.
        while (::recv(m_control, &c, 1, 0) == 1) {
            if (c != '\n') {
                text.push_back(c);
                continue;
            }
            if (text.find("\"id\":1") != std::string::npos) {
                // An answer with a "result" member counts as success; anything else, such as an
                // error member, is printed.
                const bool ok = text.find("\"result\"") != std::string::npos;
                if (!ok)
                    std::fprintf(stderr, "core refused the configuration: %s\n", text.c_str());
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
        // Reached only when the control connection closed before any answer to id 1 arrived.
        return false;
    }
    [[nodiscard]] const Child &process() const { return m_child; }

private:
    // An unset or empty NORVANE_BENCH_CORE falls back to the binary path built in at compile time.
    static std::string binary()
    {
        const char *other = std::getenv("NORVANE_BENCH_CORE");
        return other && *other ? other : NORVANE_CORE_BINARY;
    }

    // Must stay declared before m_child: the child's arguments are built from this directory's
    // path.
    TempDir m_home;
    Child m_child;
    int m_control = -1;
    std::thread m_drain;
};

// n clients started at the same moment against port, each sending payloadSize bytes to an echo
// server and reading them back, all driven by one epoll loop (so that the server or the proxy, not
// the order in which a blocking client opens them, sets the pace). With Handshake::socks5 each first
// asks the SOCKS5 proxy on port for target (no authentication); with Handshake::none port is the echo
// server itself. Gives each connection's time from the common start to its last byte.
enum class Handshake { none, socks5 };
struct BurstResult
{
    std::vector<double> seconds;
    int errors = 0;
    // Takes the element at index floor(p × size), clamped to the last: with 10 times, p = 0.5
    // gives the sixth smallest and p = 0.99 or 1.0 the largest; no times give 0.
    [[nodiscard]] double percentile(double p) const
    {
        if (seconds.empty())
            return 0;
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
    }
};
inline BurstResult echoBurst(int n, std::uint16_t port, std::uint16_t target, std::size_t payloadSize,
                             Handshake handshake)
{
    // connecting waits for the non-blocking connect, greeted and requested wait for the two SOCKS5
    // replies, and echoing waits for the payload to come back; Handshake::none goes from
    // connecting straight to echoing.
    enum class State { connecting, greeted, requested, echoing };
    struct Client
    {
        int fd = -1;
        State state = State::connecting;
        std::size_t have = 0; // bytes of the current answer received
    };
    const std::string payload(payloadSize, 'p');
    const unsigned char greeting[3] = {5, 1, 0};
    const unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xFF)};
    BurstResult r;
    std::vector<Client> clients(static_cast<std::size_t>(n));
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // The clock starts before the first connect, so every reported time includes connection setup
    // and, through a proxy, the handshake.
    const auto start = bench::Clock::now();
    int open = 0;
    for (int i = 0; i < n; ++i) {
        Client &c = clients[std::size_t(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking connect normally returns EINPROGRESS; any other failure is counted as an
        // error and that client is never registered.
        if (c.fd < 0
            || (::connect(c.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
            ++r.errors;
            if (c.fd >= 0)
                ::close(c.fd);
            c.fd = -1;
            continue;
        }
        epoll_event ev{};
        // EPOLLOUT reports when the connect has completed, successfully or not; data.u32 holds the
        // client's index instead of the fd.
        ev.events = EPOLLOUT | EPOLLRDHUP;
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
    // One non-blocking send that must take everything at once; a partial write counts as failure,
    // since nothing is kept to resend the rest.
    auto sendWhole = [](int fd, const void *data, std::size_t size) {
        return ::send(fd, data, size, MSG_NOSIGNAL) == ssize_t(size);
    };
    std::vector<epoll_event> events(1024);
    std::vector<char> buffer(64 * 1024);
    while (open > 0 && bench::secondsSince(start) < 60) {
        const int count = ::epoll_wait(ep, events.data(), int(events.size()), 100);
        for (int e = 0; e < count; ++e) {
            Client &c = clients[events[std::size_t(e)].data.u32];
            // A client finished earlier in the same batch of events can still have an event
            // listed; its fd of -1 skips it.
            if (c.fd < 0)
                continue;
            if (c.state == State::connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                const bool direct = handshake == Handshake::none;
                if (error != 0
                    || !(direct ? sendWhole(c.fd, payload.data(), payload.size())
                                : sendWhole(c.fd, greeting, sizeof greeting))) {
                    finish(c, false);
                    continue;
                }
                // After the first write the client only waits for reading, and EPOLLRDHUP makes a
                // peer close wake it too.
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u32 = events[std::size_t(e)].data.u32;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                c.state = direct ? State::echoing : State::greeted;
                continue;
            }
            const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            // A spurious wake-up with no data yet is not a failure.
            if (got < 0 && errno == EAGAIN)
                continue;
            // recv returning 0 here means the peer closed before the expected answer was complete,
            // so the client fails.
            if (got <= 0) {
                finish(c, false);
                continue;
            }
            c.have += std::size_t(got);
            // Each answer arrives whole before the next question is asked, so an answer's first
            // bytes are at the start of the buffer.
            if (c.state == State::greeted && c.have >= 2) {
                c.have = 0;
                if (buffer[1] != 0 || !sendWhole(c.fd, request, sizeof request))
                    finish(c, false);
                else
                    c.state = State::requested;
            } else if (c.state == State::requested && c.have >= 10) {
                c.have = 0;
                if (buffer[1] != 0 || !sendWhole(c.fd, payload.data(), payload.size()))
                    finish(c, false);
                else
                    c.state = State::echoing;
            } else if (c.state == State::echoing && c.have >= payloadSize) {
                // Exactly payloadSize bytes back is success; more than were sent counts as an
                // error.
                finish(c, c.have == payloadSize);
            }
        }
    }
    // Clients still open when the 60 s limit ends the loop are counted as errors and closed.
    for (Client &c : clients) {
        if (c.fd >= 0) {
            ++r.errors;
            ::close(c.fd);
        }
    }
    ::close(ep);
    return r;
}

// Each client sends 1024 bytes unless told otherwise, after a SOCKS5 handshake asking the proxy on
// proxyPort for target.
inline BurstResult socksBurst(int n, std::uint16_t proxyPort, std::uint16_t target, std::size_t payloadSize = 1024)
{
    return echoBurst(n, proxyPort, target, payloadSize, Handshake::socks5);
}

} // namespace proxybench
