// TUN mode through norvane-core (release build, as root), in two network namespaces joined by a veth
// pair: the core and its device in "client", the servers in "server". Each figure is measured in the
// same run against the same traffic without the device:
//   - TCP throughput of one download through the device against the same download straight over the
//     veth pair (target: at least 0.5 of it);
//   - UDP round trips per second through the device against direct;
//   - resident memory of the core with 1,000 open connections through the device, against 1,000
//     through its mixed port;
//   - with Debian's lwIP (when built with it): the same download served by lwIP's own TCP behind a
//     TUN device of its own, the stack alone with nothing upstream, against the same direct download.
//     This is the user-space stack the core could have used instead of the kernel's TCP behind
//     address translation.
// Usage: bench_tun [MiB per download] (default 1024).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "benchutil.h"
#include "support/netns.h"

#ifdef NORVANE_BENCH_LWIP
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

// lwipopts.h defines TCP_MSS (its segment size) over the socket option of <netinet/tcp.h>.
#undef TCP_MSS
#include <lwip/init.h>
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#endif

namespace {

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

sockaddr_in address4(const char *text, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

int connectTo(const char *text, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address4(text, port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The servers, inside "server": a source that sends as many bytes as the client asks for (an 8-byte
// count), a holder that keeps connections open until they close, and a UDP echo.
struct Servers
{
    std::uint16_t source = 0;
    std::uint16_t holder = 0;
    std::uint16_t echo = 0;
    std::atomic<bool> ready{false};
};

// Runs until stop is set. All three sockets bind to port 0 so the kernel picks free ports, which
// are published before ready. Poll's 100 ms timeout means a set stop is noticed within about that
// long. Each download gets its own thread, and these are joined only after the loop ends.
void serve(Servers &s, const std::atomic<bool> &stop)
{
    // Binds to port 0 and reads the chosen port back with getsockname. The backlog of 4096 lets
    // all 1,000 holder connections queue while the loop accepts one per poll round.
    auto listener = [](std::uint16_t &port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address4("203.0.113.2", 0);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4096);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
        return fd;
    };
    const int source = listener(s.source);
    const int holder = listener(s.holder);
    const int echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in e = address4("203.0.113.2", 0);
    ::bind(echo, reinterpret_cast<sockaddr *>(&e), sizeof e);
    socklen_t length = sizeof e;
    ::getsockname(echo, reinterpret_cast<sockaddr *>(&e), &length);
    s.echo = ntohs(e.sin_port);
    s.ready = true;
    std::vector<std::thread> workers;
    std::vector<int> held;
    while (!stop) {
        pollfd fds[3] = {{source, POLLIN, 0}, {holder, POLLIN, 0}, {echo, POLLIN, 0}};
        // A timeout or an interrupted poll only re-checks stop.
        if (::poll(fds, 3, 100) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(source, nullptr, nullptr, SOCK_CLOEXEC);
            // Reads the 8-byte count in native byte order, which matches download's, since both
            // ends run on the same machine. It then sends that many 'x' bytes in chunks of at most
            // 256 KiB: a count of 300 KiB sends 256 KiB, then 44 KiB. Closing afterwards ends the
            // client's read loop.
            workers.emplace_back([c]() {
                std::uint64_t total = 0;
                if (::recv(c, &total, sizeof total, MSG_WAITALL) == sizeof total) {
                    // One function-local static shared by every worker thread, initialised once
                    // and only read.
                    static const std::vector<char> chunk(256 * 1024, 'x');
                    for (std::uint64_t sent = 0; sent < total;) {
                        const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk.size(), total - sent));
                        if (!sendAll(c, chunk.data(), n))
                            break;
                        sent += n;
                    }
                }
                ::close(c);
            });
        }
        // Held sockets are never read or written, so they stay open until the client closes its
        // end; all are closed when serve returns.
        if (fds[1].revents & POLLIN)
            held.push_back(::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC));
        if (fds[2].revents & POLLIN) {
            char buffer[2048];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                                         &fromLength);
            // Echoes the datagram back to the address it came from.
            if (n > 0)
                ::sendto(echo, buffer, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
        }
    }
    // Workers are joined before the listeners close.
    for (auto &w : workers)
        w.join();
    for (int fd : held)
        ::close(fd);
    ::close(source);
    ::close(holder);
    ::close(echo);
}

// The core, started inside "client".
class Core
{
public:
    // Makes a temporary home and forks. The child joins the named network namespace, sends stderr
    // to /dev/null and execs the core in ipc mode. The parent tries the home's command.sock every
    // 25 ms, up to 400 times (about 10 s); ready() stays false if none of those connects succeed.
    explicit Core(const std::string &ns)
    {
        // mkdtemp fills in the XXXXXX in place; m_home copies the result before pattern goes out
        // of scope.
        char pattern[] = "/tmp/bench-tun-XXXXXX";
        m_home = ::mkdtemp(pattern);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            // Exit code 126 marks a namespace that could not be opened or joined; 127 below means
            // execl returned.
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                ::_exit(126);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            ::execl(NORVANE_CORE_BINARY, "norvane-core", "ipc", "--home", m_home.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 400 && m_control < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // The address is zero-initialised and at most sun_path minus one bytes are copied, so
            // the path stays terminated.
            std::strncpy(addr.sun_path, (m_home + "/command.sock").c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                m_control = fd;
            else
                ::close(fd);
        }
        if (m_control >= 0)
            m_reader = std::thread([this]() { readAnswers(); });
    }
    // Stops and reaps the core first. Shutting down the control socket then makes the reader's
    // blocking recv return, so join can finish, before the descriptor is closed and the home
    // removed.
    ~Core()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        ::shutdown(m_control, SHUT_RDWR);
        if (m_reader.joinable())
            m_reader.join();
        ::close(m_control);
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }
    // Starts a configuration (JSON text); true once the core runs it.
    bool start(const std::string &config)
    {
        // The configuration is embedded as a JSON string inside a single-line request, so quotes
        // and backslashes get a backslash and newlines are dropped. For example, {"a":1} followed
        // by a newline becomes {\"a\":1}.
        std::string escaped;
        for (char c : config) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            if (c != '\n')
                escaped += c;
        }
        // Ids count up from 1, so each answer can be matched to its request.
        const int id = ++m_lastId;
        const std::string line = "{\"jsonrpc\":\"2.0\",\"method\":\"core.startWithContent\",\"params\":{\"content\":\""
            + escaped + "\",\"rule_set_proxy\":\"\"},\"id\":" + std::to_string(id) + "}\n";
        if (!sendAll(m_control, line.data(), line.size()))
            return false;
        std::unique_lock lock(m_mutex);
        // Waits up to 30 s for readAnswers to store an answer with this id; the predicate also
        // covers spurious wakeups.
        m_answered.wait_for(lock, std::chrono::seconds(30), [&]() { return m_answers.count(id) != 0; });
        const auto it = m_answers.find(id);
        if (it == m_answers.end())
            return false;
        // An answer counts as success only if it contains a "result" member; anything else is
        // printed.
        if (it->second.find("\"result\"") == std::string::npos)
            std::fprintf(stderr, "start failed: %s\n", it->second.c_str());
        return it->second.find("\"result\"") != std::string::npos;
    }
    // Reads the VmRSS line of /proc/<pid>/status. stol skips the spaces after the colon and stops
    // at " kB", so the value is in KiB. Returns -1 when the line or the process is missing.
    [[nodiscard]] long residentKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }
    [[nodiscard]] bool ready() const { return m_control >= 0; }

private:
    // Answers are kept by id; events are read and dropped, so they never pile up in the core.
    void readAnswers()
    {
        std::string text;
        char buffer[65536];
        // Accumulates bytes until recv returns 0 or fails, which happens once the destructor shuts
        // the socket down.
        for (ssize_t n; (n = ::recv(m_control, buffer, sizeof buffer, 0)) > 0;) {
            text.append(buffer, std::size_t(n));
            // Handles each complete line; a trailing partial line stays in text until the next
            // recv completes it.
            for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
                const std::string line = text.substr(0, end);
                const auto idAt = line.find("\"id\":");
                // Lines without an id, or carrying a "method", are events or requests and are
                // dropped.
                if (idAt == std::string::npos || line.find("\"method\"") != std::string::npos)
                    continue;
                std::lock_guard lock(m_mutex);
                // atoi reads the digits after "id": so ..."id":3} is stored under 3. Entries are
                // never erased.
                m_answers[std::atoi(line.c_str() + idAt + 5)] = line;
                m_answered.notify_all();
            }
        }
    }

    std::string m_home;
    pid_t m_pid = -1;
    // -1 until connected. start writes to it while the reader thread reads from it.
    int m_control = -1;
    int m_lastId = 0;
    std::thread m_reader;
    // Guards m_answers; m_answered is notified after every stored answer.
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<int, std::string> m_answers;
};

// The same mixed inbound as mixedConfig, plus a tun inbound using the system stack with auto_route
// and strict_route. The listed private ranges are kept out of its routes, and everything leaves
// through the direct outbound.
const char *tunConfig = R"({"log":{"level":"warn"},
 "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":17890},
  {"type":"tun","tag":"tun-in","auto_route":true,"strict_route":true,"stack":"system",
   "route_exclude_address":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],"address":["172.18.0.1/30"]}],
 "outbounds":[{"type":"direct","tag":"direct"}]})";

// No device here, so connections made in the client namespace go straight over the veth pair; main
// uses this as the direct baseline.
const char *mixedConfig = R"({"log":{"level":"warn"},
 "inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":17890}],
 "outbounds":[{"type":"direct","tag":"direct"}]})";

// Seconds for one download of `bytes` from the source, made inside "client".
double download(const std::string &ns, const char *host, std::uint16_t port, std::uint64_t bytes)
{
    // Stays -1 unless exactly bytes arrive.
    double seconds = -1;
    netns::inNamespace(ns, [&]() {
        const int fd = connectTo(host, port);
        if (fd < 0)
            return;
        // The clock starts after the connect but before the request, so the request's trip is
        // included in the time.
        const auto start = bench::Clock::now();
        sendAll(fd, &bytes, sizeof bytes);
        std::vector<char> buffer(1 << 20);
        std::uint64_t got = 0;
        // Reads in 1 MiB pieces until all bytes have arrived or the server closes; a short total
        // leaves seconds at -1.
        for (ssize_t n; got < bytes && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
            got += std::uint64_t(n);
        if (got == bytes)
            seconds = bench::secondsSince(start);
        ::close(fd);
    });
    return seconds;
}

// Downloads from the source in the server namespace.
double download(const std::string &ns, std::uint16_t port, std::uint64_t bytes)
{
    return download(ns, "203.0.113.2", port, bytes);
}

// UDP round trips per second of 64-byte datagrams over two seconds, inside "client".
double roundTrips(const std::string &ns, std::uint16_t port)
{
    double rate = 0;
    netns::inNamespace(ns, [&]() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = address4("203.0.113.2", port);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        // The one-second receive timeout keeps a lost datagram from stalling the loop: recv fails,
        // the iteration is skipped and the next send follows. One datagram is in flight at a time,
        // so the rate tracks latency; 20,000 replies in 2 s give 10,000/s.
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char payload[64] = {};
        std::uint64_t done = 0;
        const auto start = bench::Clock::now();
        while (bench::secondsSince(start) < 2.0) {
            if (::send(fd, payload, sizeof payload, 0) != sizeof payload)
                break;
            char reply[256];
            if (::recv(fd, reply, sizeof reply, 0) != sizeof payload)
                continue;
            ++done;
        }
        // Divides by the elapsed time actually measured, which can run slightly over 2 s.
        rate = double(done) / bench::secondsSince(start);
        ::close(fd);
    });
    return rate;
}

// Opens n connections to the holder (directly, which the device captures, or through the mixed port
// with SOCKS5) and gives the core's resident memory once they are all open; they close afterwards.
long residentWith(const std::string &ns, Core &core, std::uint16_t holder, int n, bool throughMixed)
{
    // Stays -1 unless all n connections were opened.
    long kib = -1;
    netns::inNamespace(ns, [&]() {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = -1;
            if (throughMixed) {
                fd = connectTo("127.0.0.1", 17890);
                // SOCKS5 greeting: version 5, one method offered, no authentication. The two-byte
                // reply is read but not checked.
                const unsigned char hello[3] = {5, 1, 0};
                unsigned char reply[10];
                // CONNECT request: version 5, command 1, a reserved 0, address type 1 (IPv4), four
                // address bytes, then the port high byte first. An IPv4 reply is 10 bytes, and
                // reply[1] of 0 means granted.
                const unsigned char request[10] = {
                    5, 1, 0, 1, 203, 0, 113, 2, std::uint8_t(holder >> 8), std::uint8_t(holder)};
                // Any failed step drops that connection, so fds ends up short of n and no memory
                // is reported.
                if (fd < 0 || !sendAll(fd, hello, 3) || ::recv(fd, reply, 2, MSG_WAITALL) != 2
                    || !sendAll(fd, request, 10) || ::recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
                    if (fd >= 0)
                        ::close(fd);
                    fd = -1;
                }
            } else {
                fd = connectTo("203.0.113.2", holder);
            }
            if (fd >= 0)
                fds.push_back(fd);
        }
        // The core has dialed every connection once the holder has them all; its memory settles.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (int(fds.size()) == n)
            kib = core.residentKiB();
        for (int fd : fds)
            ::close(fd);
    });
    // Waits after closing so the core can tear those connections down before the next measurement.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return kib;
}

#ifdef NORVANE_BENCH_LWIP
// lwIP as the device's network stack: a TUN device in "client" at 172.19.0.1/30, lwIP's interface at
// 172.19.0.2 behind it, and lwIP's TCP (raw API, on its own tcpip thread) serving the download there.
namespace lwipside {

// State shared by main's start, lwIP's tcpip thread and the detached reader thread.
int deviceFd = -1;
netif device;
std::uint64_t toSend = 0;
// tcp_write below is called without the copy flag, so lwIP refers to this data until it is
// acknowledged; a global constant stays valid throughout.
const std::vector<char> chunk(64 * 1024, 'x');
std::atomic<bool> up{false};

// lwIP's netif output hook: flattens the pbuf chain into one reusable buffer and writes it to the
// TUN descriptor as one IP packet.
err_t output(struct netif *, struct pbuf *p, const ip4_addr_t *)
{
    static std::vector<std::uint8_t> frame(65536);
    const u16_t n = pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    (void)!::write(deviceFd, frame.data(), n);
    return ERR_OK;
}

// The 9000-byte MTU matches what start sets on tunlw, so lwIP's packets fit the device.
err_t initDevice(struct netif *n)
{
    n->name[0] = 't';
    n->name[1] = 'n';
    n->mtu = 9000;
    n->output = output;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

// Bytes still to be queued on one connection. It is owned through the pcb's arg and deleted in
// sent once everything is acknowledged.
struct Transfer
{
    std::uint64_t left;
};

// Queues as much as the send buffer allows, at most one 64 KiB chunk per write. With 100 KiB left
// and 80 KiB of buffer, it writes 64 KiB, then 16 KiB, then stops at zero. tcp_output then sends
// what was queued.
void pump(tcp_pcb *pcb, Transfer *t)
{
    while (t->left > 0 && tcp_sndbuf(pcb) > 0) {
        const u16_t n = u16_t(std::min<std::uint64_t>({t->left, tcp_sndbuf(pcb), chunk.size()}));
        // A failed write stops the loop; the next sent callback tries again.
        if (tcp_write(pcb, chunk.data(), n, 0) != ERR_OK)
            break;
        t->left -= n;
    }
    tcp_output(pcb);
}

err_t sent(void *arg, tcp_pcb *pcb, u16_t)
{
    auto *t = static_cast<Transfer *>(arg);
    pump(pcb, t);
    // Closes only after everything has been queued and nothing remains unsent or unacknowledged.
    // Clearing arg and the sent callback first keeps any later callback from seeing the deleted
    // Transfer.
    if (t->left == 0 && pcb->unsent == nullptr && pcb->unacked == nullptr) {
        tcp_arg(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_close(pcb);
        delete t;
    }
    return ERR_OK;
}

// Acknowledges and discards incoming data so the window stays open; a null p (the peer closed)
// needs no action.
err_t received(void *, tcp_pcb *pcb, pbuf *p, err_t)
{
    if (p) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    }
    return ERR_OK;
}

// Each accepted connection gets its own Transfer of toSend bytes and starts sending at once.
err_t accepted(void *, tcp_pcb *pcb, err_t error)
{
    if (error != ERR_OK || !pcb)
        return ERR_VAL;
    auto *t = new Transfer{toSend};
    tcp_arg(pcb, t);
    tcp_sent(pcb, sent);
    tcp_recv(pcb, received);
    pump(pcb, t);
    return ERR_OK;
}

// Runs on lwIP's tcpip thread once tcpip_init is done. tcpip_input as the netif's input makes
// device.input hand packets over to that thread. up is set last, after the listener on port 5001
// exists.
void started(void *)
{
    ip4_addr_t address;
    ip4_addr_t mask;
    ip4_addr_t gateway;
    IP4_ADDR(&address, 172, 19, 0, 2);
    IP4_ADDR(&mask, 255, 255, 255, 252);
    IP4_ADDR(&gateway, 172, 19, 0, 1);
    netif_add(&device, &address, &mask, &gateway, nullptr, initDevice, tcpip_input);
    netif_set_default(&device);
    netif_set_up(&device);
    tcp_pcb *listener = tcp_new();
    tcp_bind(listener, IP_ADDR_ANY, 5001);
    listener = tcp_listen(listener);
    tcp_accept(listener, accepted);
    up = true;
}

// Creates the device in ns and starts lwIP on it; the reader hands every packet to lwIP's thread.
bool start(const std::string &ns, std::uint64_t bytes)
{
    // Set before lwIP starts, because accepted reads it for every connection.
    toSend = bytes;
    netns::inNamespace(ns, [&]() {
        deviceFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request{};
        // IFF_NO_PI means each read and write is a bare IP packet, which is what the PBUF_RAW
        // buffers below carry.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "tunlw", IFNAMSIZ - 1);
        if (deviceFd >= 0 && ::ioctl(deviceFd, TUNSETIFF, &request) != 0) {
            ::close(deviceFd);
            deviceFd = -1;
        }
    });
    if (deviceFd < 0)
        return false;
    // Gives tunlw its address and brings it up with the same MTU as lwIP's netif.
    for (const std::vector<std::string> &step :
         std::vector<std::vector<std::string>>{{"ip", "-n", ns, "addr", "add", "172.19.0.1/30", "dev", "tunlw"},
                                               {"ip", "-n", ns, "link", "set", "tunlw", "mtu", "9000", "up"}}) {
        if (netns::runTool(step) != 0)
            return false;
    }
    tcpip_init(started, nullptr);
    // Spins until started has run on the tcpip thread.
    while (!up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Detached, so it reads for the rest of the process. Each packet is copied into a new pbuf; if
    // device.input refuses it, the pbuf is still ours and is freed. A failed allocation drops the
    // packet.
    std::thread([]() {
        std::vector<std::uint8_t> buffer(65536);
        for (ssize_t n; (n = ::read(deviceFd, buffer.data(), buffer.size())) > 0;) {
            pbuf *p = pbuf_alloc(PBUF_RAW, u16_t(n), PBUF_RAM);
            if (!p)
                continue;
            pbuf_take(p, buffer.data(), u16_t(n));
            if (device.input(p, &device) != ERR_OK)
                pbuf_free(p);
        }
    }).detach();
    return true;
}

} // namespace lwipside
#endif

} // namespace

int main(int argc, char **argv)
{
    // Exits 0 when skipped, so a missing privilege is not reported as a failure.
    if (::geteuid() != 0) {
        std::printf("bench_tun: needs root (network namespaces and a TUN device); skipped\n");
        return 0;
    }
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    // MiB to bytes: the default 1024 gives 1 GiB.
    const std::uint64_t bytes = mib << 20;
    netns::Pair pair;
    if (!pair.ready()) {
        std::printf("bench_tun: no network namespace could be made (%s); skipped\n", pair.problem().c_str());
        return 0;
    }
    Servers servers;
    // serve runs in a thread inside the server namespace. main waits for ready before reading the
    // ports.
    netns::NamespaceThread serverThread(pair.server, [&](const std::atomic<bool> &stop) { serve(servers, stop); });
    while (!servers.ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Core core(pair.client);
    // Starting mixedConfig first proves the control channel works before any measurement.
    if (!core.ready() || !core.start(mixedConfig)) {
        std::printf("bench_tun: the core did not start\n");
        return 1;
    }

    constexpr int runs = 3;
    std::vector<double> direct;
    std::vector<double> viaTun;
    // Alternating, so that a busy moment of the machine falls on both sides alike.
    for (int i = 0; i < runs; ++i) {
        // Each run downloads once under mixedConfig and once under tunConfig, so both sides
        // alternate within the same run.
        core.start(mixedConfig);
        direct.push_back(download(pair.client, servers.source, bytes));
        core.start(tunConfig);
        viaTun.push_back(download(pair.client, servers.source, bytes));
    }
    // MiB/s from the median time: 1 GiB in a median of 2 s gives 512 MiB/s.
    const double directRate = double(bytes) / bench::median(direct) / (1 << 20);
    const double tunRate = double(bytes) / bench::median(viaTun) / (1 << 20);

#ifdef NORVANE_BENCH_LWIP
    // The same download served by lwIP behind a device of its own, taken in turns with direct ones.
    double lwipRate = 0;
    double lwipDirectRate = 0;
    // Runs under mixedConfig so the direct downloads match those above; lwIP is reached through
    // tunlw at its own address.
    core.start(mixedConfig);
    if (lwipside::start(pair.client, bytes)) {
        std::vector<double> lwip;
        std::vector<double> lwipDirect;
        for (int i = 0; i < runs; ++i) {
            lwipDirect.push_back(download(pair.client, servers.source, bytes));
            // Port 5001 is lwIP's listener, which sends toSend bytes and ignores the 8-byte count.
            lwip.push_back(download(pair.client, "172.19.0.2", 5001, bytes));
        }
        lwipRate = double(bytes) / bench::median(lwip) / (1 << 20);
        lwipDirectRate = double(bytes) / bench::median(lwipDirect) / (1 << 20);
    }
#endif

    core.start(mixedConfig);
    const double udpDirect = roundTrips(pair.client, servers.echo);
    core.start(tunConfig);
    const double udpTun = roundTrips(pair.client, servers.echo);

    constexpr int connections = 1000;
    core.start(tunConfig);
    // One second to settle before the idle reading.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idleTun = core.residentKiB();
    // Direct connections, which the device captures, are compared against the same number through
    // the mixed port over SOCKS5.
    const long withTun = residentWith(pair.client, core, servers.holder, connections, false);
    core.start(mixedConfig);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idleMixed = core.residentKiB();
    const long withMixed = residentWith(pair.client, core, servers.holder, connections, true);

    std::vector<bench::Row> rows;
    rows.push_back({"TCP download through the device (" + std::to_string(mib) + " MiB)", bench::fmt(tunRate, "MiB/s"),
                    bench::fmt(directRate, "MiB/s") + " direct", tunRate / directRate, ">= 0.5"});
    rows.push_back({"UDP round trips per second through the device", bench::fmt(udpTun, "/s", 0),
                    bench::fmt(udpDirect, "/s", 0) + " direct", udpTun / udpDirect, "-"});
    // Growth per connection in KiB: 60,000 KiB with connections against 40,000 idle gives 20 KiB
    // each.
    const double perTun = double(withTun - idleTun) / connections;
    const double perMixed = double(withMixed - idleMixed) / connections;
    rows.push_back({"RSS growth, 1,000 open TUN connections", bench::fmt((withTun - idleTun) / 1024.0, "MiB"),
                    bench::fmt((withMixed - idleMixed) / 1024.0, "MiB") + " mixed",
                    perMixed > 0 ? perTun / perMixed : 0, "-"});
    rows.push_back({"RSS with 1,000 open TUN connections", bench::fmt(withTun / 1024.0, "MiB"),
                    bench::fmt(idleTun / 1024.0, "MiB") + " idle TUN", double(withTun) / double(idleTun), "-"});
#ifdef NORVANE_BENCH_LWIP
    rows.push_back({"TCP download served by lwIP through a device (stack alone)", bench::fmt(lwipRate, "MiB/s"),
                    bench::fmt(lwipDirectRate, "MiB/s") + " direct", lwipDirectRate > 0 ? lwipRate / lwipDirectRate : 0,
                    "-"});
#endif
    // Prints all the rows collected above.
    bench::printTable("TUN mode (norvane-core, network namespaces over a veth pair)", rows);
    return 0;
}
