// The TUN inbound for real, as root, in two network namespaces the test makes (tests/support/netns.h):
// the core runs in "client" with the TUN inbound exactly as the app's merge writes it; servers run in
// "server" behind a veth pair. Downloads, DNS and UDP from programs in "client" must go through the
// device and be reported; every way the core can end must leave the namespace as it was.

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>

#include <QLocalSocket>
#include <QStandardPaths>

#include "coreservice_harness.h"
#include "domain/singboxconfig.h"
#include "services/profilemerge.h"
#include "support/netns.h"

namespace {

using namespace coreservice_test;

constexpr std::uint16_t dnsPort = 53;
constexpr std::uint16_t echoPort = 7;

// A listening or datagram socket on address:port inside the calling thread's namespace.
int boundSocket(int type, const char *address, std::uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strchr(address, ':')) {
        family = AF_INET6;
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a port be bound again while an earlier socket on it still lingers.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Only stream sockets listen. On any failure the descriptor is closed and -1 is returned,
    // which Servers::serve turns into m_ready 2.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0
        || (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port of a bound socket in host order, choosing the sockaddr layout by the family
// the kernel reports.
std::uint16_t portOf(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

// Byte i of every download body: 23 letters, repeating. Since 65536 % 23 = 9, a 64 KiB chunk that
// lands at the wrong offset breaks the pattern, and the client's intact-prefix count catches it.
char patternAt(std::size_t i)
{
    return char('a' + i % 23);
}

// A DNS answer for the names of the test: example.test has 203.0.113.2 and 2001:db8::2.
std::string dnsAnswer(const std::string &query)
{
    // 17 bytes is the 12-byte header plus the shortest question: one zero name byte and four bytes
    // of type and class.
    if (query.size() < 17)
        return {};
    std::size_t end = 12;
    std::string name;
    // Walks the length-prefixed labels from offset 12 and joins them with dots. For
    // "example.test", labels of 7 and 4 bytes end at the zero byte at offset 25.
    while (end < query.size() && query[end] != 0) {
        const std::size_t label = std::uint8_t(query[end]);
        name += (name.empty() ? "" : ".") + query.substr(end + 1, label);
        end += 1 + label;
    }
    // Skips the zero byte, the type and the class: 25 + 5 = 30 is one past the question, so the
    // type sits at bytes 26–27 (end-4, end-3). A truncated query gets an empty reply, which serve
    // still sends.
    end += 5;
    if (end > query.size())
        return {};
    const int type = (std::uint8_t(query[end - 4]) << 8) | std::uint8_t(query[end - 3]);
    // The reply repeats the query's header and question, then has its flags and counts rewritten
    // in place.
    std::string answer = query.substr(0, end);
    answer[2] = char(0x84 | (query[2] & 0x01));
    const bool known = name == "example.test" && (type == 1 || type == 28);
    answer[3] = char(known ? 0x80 : 0x83);
    // Bytes 6–7 hold the answer count, which is 1 only for a known name and type. Bytes 8–11 zero
    // the other two counts.
    answer[6] = 0;
    answer[7] = char(known ? 1 : 0);
    answer[8] = answer[9] = answer[10] = answer[11] = 0;
    // Appends a single answer record for the asked type. It is the last thing in the reply, which
    // firstAddress relies on when it reads the trailing address bytes.
    if (known) {
        answer += std::string("\xc0\x0c", 2);
        answer += char(0);
        answer += char(type);
        answer += std::string("\x00\x01\x00\x00\x00\x3c", 6);
        // Type 1 (A) gets the IPv4 address and type 28 (AAAA) the IPv6 one, whose 16 bytes come
        // from inet_pton.
        if (type == 1) {
            answer += std::string("\x00\x04\xcb\x00\x71\x02", 6);
        } else {
            in6_addr a{};
            ::inet_pton(AF_INET6, "2001:db8::2", &a);
            answer += std::string("\x00\x10", 2);
            answer += std::string(reinterpret_cast<const char *>(&a), 16);
        }
    }
    return answer;
}

// The servers in "server": downloads ("GET /<bytes>" on IPv4 and IPv6), a DNS server on port 53 (UDP
// and TCP) and a UDP echo on port 7.
class Servers
{
public:
    // Blocks for up to 10 s until serve reports a result. If it never does, m_ready stays 0 and
    // ready() is false then too.
    explicit Servers(const std::string &ns)
        : m_thread(ns, [this](const std::atomic<bool> &stop) { serve(stop); })
    {
        waitUntil([this]() { return m_ready.load() != 0; }, 10s);
    }

    // 1 means every socket bound; 2 means at least one failed and serve gave up.
    [[nodiscard]] bool ready() const { return m_ready == 1; }
    [[nodiscard]] std::uint16_t port4() const { return m_port4; }
    [[nodiscard]] std::uint16_t port6() const { return m_port6; }
    [[nodiscard]] int dnsQueries() const { return m_dnsQueries; }

private:
    // Runs on m_thread inside the server namespace until stop is set. It owns every socket and
    // every connection thread it starts.
    void serve(const std::atomic<bool> &stop)
    {
        // Two download listeners on kernel-chosen ports, one per family, and the TCP DNS listener.
        // The DNS listener must stay at index 2, because the accept path below tests i == 2.
        std::vector<int> listeners = {boundSocket(SOCK_STREAM, "203.0.113.2", 0),
                                      boundSocket(SOCK_STREAM, "2001:db8::2", 0),
                                      boundSocket(SOCK_STREAM, "203.0.113.2", dnsPort)};
        // datagrams[0] must be the DNS socket, since the receive path compares against it. The two
        // echo sockets send each datagram back unchanged.
        std::vector<int> datagrams = {boundSocket(SOCK_DGRAM, "203.0.113.2", dnsPort),
                                      boundSocket(SOCK_DGRAM, "203.0.113.2", echoPort),
                                      boundSocket(SOCK_DGRAM, "2001:db8::2", echoPort)};
        for (int fd : listeners)
            if (fd < 0)
                m_ready = 2;
        for (int fd : datagrams)
            if (fd < 0)
                m_ready = 2;
        if (m_ready == 2)
            return;
        // The ports are stored before m_ready becomes 1, so a reader that sees ready() also sees
        // the real ports.
        m_port4 = portOf(listeners[0]);
        m_port6 = portOf(listeners[1]);
        m_ready = 1;
        std::vector<std::thread> connections;
        // The 100 ms poll timeout makes the loop recheck stop at least that often, even with no
        // traffic.
        while (!stop) {
            std::vector<pollfd> fds;
            for (int fd : listeners)
                fds.push_back({fd, POLLIN, 0});
            for (int fd : datagrams)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                // Each accepted connection is served on its own thread, so a long download does
                // not hold up DNS or echo traffic.
                if (i < listeners.size()) {
                    const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0)
                        continue;
                    setTimeouts(client, 20s);
                    const bool dns = i == 2;
                    connections.emplace_back([this, client, dns]() { dns ? answerTcp(client) : download(client); });
                    continue;
                }
                char buffer[65536];
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                                             &length);
                if (n <= 0)
                    continue;
                std::string reply(buffer, std::size_t(n));
                // Only the DNS socket's datagrams are rewritten into answers; the echo sockets
                // reply with what they received.
                if (fds[i].fd == datagrams[0]) {
                    ++m_dnsQueries;
                    reply = dnsAnswer(reply);
                }
                ::sendto(fds[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
            }
        }
        // Connection threads are joined only after stop, and only then are the listening and
        // datagram sockets closed.
        for (auto &t : connections)
            t.join();
        for (int fd : listeners)
            ::close(fd);
        for (int fd : datagrams)
            ::close(fd);
    }

    // The body size comes from the request path: "GET /8388608 HTTP/1.0" gives 8388608, because
    // stoul stops at the space. Any other request gets a zero-length body.
    static void download(int fd)
    {
        std::string rest;
        const std::string head = recvHead(fd, rest);
        std::size_t size = 0;
        if (head.starts_with("GET /"))
            size = std::stoul(head.substr(5));
        std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        sendAll(fd, response);
        std::string chunk(64 * 1024, '\0');
        // Each chunk is filled from the absolute offset sent + i, so the pattern runs on across
        // chunk boundaries. A failed send ends the body early, and the client then counts fewer
        // intact bytes.
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t n = std::min(chunk.size(), size - sent);
            for (std::size_t i = 0; i < n; ++i)
                chunk[i] = patternAt(sent + i);
            if (!sendAll(fd, chunk.data(), n))
                break;
            sent += n;
        }
        ::close(fd);
    }

    // DNS over TCP: every message is preceded by a two-byte big-endian length. The loop answers
    // several queries on one connection until the peer closes or a read or send fails.
    void answerTcp(int fd)
    {
        for (;;) {
            std::uint8_t length[2];
            if (!recvExact(fd, length, 2))
                break;
            std::string query((length[0] << 8) | length[1], '\0');
            if (!recvExact(fd, query.data(), query.size()))
                break;
            ++m_dnsQueries;
            const std::string answer = dnsAnswer(query);
            const std::string framed = std::string{char(answer.size() >> 8), char(answer.size() & 0xff)} + answer;
            if (!sendAll(fd, framed))
                break;
        }
        ::close(fd);
    }

    // 0 while serve is starting, 1 when ready, 2 after a failed bind.
    std::atomic<int> m_ready{0};
    std::atomic<std::uint16_t> m_port4{0};
    std::atomic<std::uint16_t> m_port6{0};
    // Incremented on the poll loop for UDP and on connection threads for TCP, hence atomic. Tests
    // compare it before and after a lookup to prove the lookup reached this server.
    std::atomic<int> m_dnsQueries{0};
    // Declared last. Members are constructed in declaration order, so the atomics serve touches
    // exist before the thread does. They are destroyed in reverse order, so the thread goes before
    // them.
    netns::NamespaceThread m_thread;
};

// ------------------------------------------------------------------------------------------------
// Clients; each runs on a thread inside "client" while the test thread keeps the event loop going.

template <typename T> T inClient(const std::string &ns, std::function<T()> fn)
{
    // fn runs on a fresh thread that enters the namespace, so the calling thread never leaves its
    // own. The test thread waits in waitUntil for up to 60 s, then joins, so result is read only
    // after the thread has finished writing it.
    T result{};
    std::atomic<bool> done{false};
    std::thread t([&]() {
        netns::inNamespace(ns, [&]() { result = fn(); });
        done = true;
    });
    waitUntil([&]() { return done.load(); }, 60s);
    t.join();
    return result;
}

// Picks the family the same way boundSocket does. A failed connect gives -1, which callers treat
// as nothing received.
int connectTo(const char *address, std::uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::strchr(address, ':')) {
        family = AF_INET6;
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd, 20s);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Downloads size bytes; gives how many arrived intact.
std::size_t download(const char *address, std::uint16_t port, std::size_t size)
{
    // Returns the length of the longest body prefix that matches patternAt, so a wrong byte at
    // offset 5000 gives 5000 even if the rest arrives. recvHead hands back, in rest, any bytes
    // read past the header; they are the start of the body.
    Fd fd(connectTo(address, port));
    if (fd.get() < 0)
        return 0;
    sendAll(fd.get(), "GET /" + std::to_string(size) + " HTTP/1.0\r\n\r\n");
    std::string rest;
    if (recvHead(fd.get(), rest).empty())
        return 0;
    std::string body = rest + recvAll(fd.get());
    std::size_t intact = 0;
    while (intact < body.size() && body[intact] == patternAt(intact))
        ++intact;
    return intact;
}

// Builds a query with one question. Each dot-separated part becomes a length byte followed by its
// text, so "example.test" gives 7, "example", 4, "test". The loop ends when start reaches 13, past
// the 12-character name.
std::string dnsQuery(const std::string &name, int type)
{
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto dot = std::min(name.find('.', start), name.size());
        q += char(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    // The first zero ends the name and the second is the high byte of the type; the low byte
    // follows. The types used here fit in one byte.
    q += std::string("\x00\x00", 2);
    q += char(type);
    q += std::string("\x00\x01", 2);
    return q;
}

// The address in the first answer of a DNS response; empty when there is none.
std::string firstAddress(const std::string &response, int type)
{
    // Takes the last 4 or 16 bytes as the address, which holds for dnsAnswer's single-record
    // replies. Byte 7 is the low byte of the answer count, and zero there means no answer, as in a
    // failure reply.
    const std::size_t size = type == 1 ? 4 : 16;
    if (response.size() < 12 + size || response[7] == 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(type == 1 ? AF_INET : AF_INET6, response.data() + response.size() - size, text, sizeof text);
    return text;
}

// Asks "server" (any address: the device takes every packet) over UDP or TCP.
std::string resolve(const char *server, const std::string &name, int type, bool tcp)
{
    const std::string query = dnsQuery(name, type);
    // Over TCP the query is framed with a two-byte length, as answerTcp expects, and the response
    // is read back the same way.
    if (tcp) {
        Fd fd(connectTo(server, 53));
        if (fd.get() < 0)
            return {};
        sendAll(fd.get(), std::string{char(query.size() >> 8), char(query.size())} + query);
        std::uint8_t length[2];
        if (!recvExact(fd.get(), length, 2))
            return {};
        std::string response((length[0] << 8) | length[1], '\0');
        return recvExact(fd.get(), response.data(), response.size()) ? firstAddress(response, type) : std::string();
    }
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The UDP path sends only to IPv4 servers. The 10 s receive timeout bounds the wait, so no
    // reply yields an empty string after about 10 s.
    setTimeouts(fd.get(), 10s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, server, &a.sin_addr);
    ::sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    return n > 0 ? firstAddress(std::string(buffer, std::size_t(n)), type) : std::string();
}

// True only when the reply is exactly as long as the 1000 bytes sent; the content is not compared.
bool udpEcho(const char *address, std::uint16_t port)
{
    const bool v6 = std::strchr(address, ':') != nullptr;
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    setTimeouts(fd.get(), 10s);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    const std::string payload(1000, 'u');
    ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&storage), length);
    char buffer[2048];
    return ::recv(fd.get(), buffer, sizeof buffer, 0) == ssize_t(payload.size());
}

// ------------------------------------------------------------------------------------------------

// The profile a user might import, merged by the app's own merge with TUN on and IPv6 on.
std::string mergedProfile(norvane::TunStack stack,
                          const std::string &dnsServer = R"({"tag":"remote","address":"203.0.113.2"})")
{
    // The dns-protocol rule and the port-53 hijack send every DNS packet to the dns outbound,
    // which asks the servers entry; everything else leaves through direct. dnsServer is pasted raw
    // into the servers array, so one argument can hold several servers.
    const std::string profile = R"({"log":{"level":"debug"},"dns":{"servers":[)" + dnsServer + R"(]},
        "outbounds":[{"type":"direct","tag":"direct"},{"type":"dns","tag":"dns-out"}],
        "route":{"rules":[{"protocol":"dns","outbound":"dns-out"},{"port":53,"action":"hijack-dns"}],"final":"direct"}})";
    norvane::SingboxConfig settings;
    // TUN is on, and IPv6 is on to match the IPv6 downloads and echoes the tests make.
    settings.tun = norvane::TunConfig{true};
    settings.ipv6 = true;
    return norvane::mergeProfileConfig(profile, settings, stack);
}

// norvane-core started inside the client namespace (through `ip netns exec`, which also gives it the
// namespace's resolv.conf).
class NamespacedCore
{
public:
    // The program started is ip, which enters the namespace and then runs the core with the ipc
    // command and this home. socketPath() derives the command socket from the same home.
    NamespacedCore(const std::string &ns, QString home, bool withoutNetAdmin = false)
        : m_home(std::move(home))
    {
        m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        m_process.setProgram(QStringLiteral("ip"));
        m_process.setArguments({QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns),
                                QStringLiteral(NORVANE_CORE_BINARY), QStringLiteral("ipc"), QStringLiteral("--home"),
                                m_home});
        // Runs in the child before exec. PR_SET_PDEATHSIG asks the kernel to send SIGTERM when the
        // test process dies. Dropping CAP_NET_ADMIN from the bounding set means nothing executed
        // afterwards can hold it, even as root.
        m_process.setChildProcessModifier([withoutNetAdmin]() {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Root without CAP_NET_ADMIN: what the core is when it was not elevated.
            if (withoutNetAdmin)
                ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0);
        });
    }
    ~NamespacedCore() { terminate(); }

    // True only when the command socket accepts. The wait also ends if the process exits, and the
    // second accepting() call makes that case false.
    [[nodiscard]] bool start()
    {
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        return waitUntil([this]() { return accepting() || m_process.state() == QProcess::NotRunning; }, 10s)
            && accepting();
    }
    // A connect attempt that succeeds only while the core listens on socketPath().
    [[nodiscard]] bool accepting() const
    {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath().toUtf8();
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        return ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    // Sends SIGTERM first, so the core can undo its network changes, and falls back to SIGKILL
    // after 10 s. The destructor calls it, so no core outlives its NamespacedCore.
    void terminate()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // SIGKILL gives the core no chance to clean up. It is used to check what a crash leaves
    // behind.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    [[nodiscard]] QString socketPath() const { return m_home + QStringLiteral("/command.sock"); }
    [[nodiscard]] QProcess &process() { return m_process; }

private:
    QString m_home;
    QProcess m_process;
};

class TunMode : public ::testing::Test
{
protected:
    // Skips without root or when namespaces are refused. It then starts the servers and records
    // the client namespace's state before any core runs; restored() compares against this
    // baseline.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "TUN tests need root (CI runs as root): skipped";
        pair = std::make_unique<netns::Pair>();
        if (!pair->ready())
            GTEST_SKIP() << "the kernel refused a private network namespace, TUN tests skipped: " << pair->problem();
        servers = std::make_unique<Servers>(pair->server);
        ASSERT_TRUE(servers->ready());
        before = netns::Pair::state(pair->client);
        ASSERT_TRUE(home.isValid());
    }

    // Waits until the client namespace is as it was before the core ran.
    [[nodiscard]] ::testing::AssertionResult restored()
    {
        // Polls for up to 10 s, since cleanup can finish after the call that caused it returns.
        // The last state seen goes into the failure message beside the baseline.
        std::string now;
        if (waitUntil(
                [&]() {
                    now = netns::Pair::state(pair->client);
                    return now == before;
                },
                10s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "before:\n" << before << "\nnow:\n" << now;
    }

    // "ip -o link" prints one line per link as "index: name: ...", so ": tun" matches any link
    // whose name starts with tun.
    [[nodiscard]] bool hasDevice() const
    {
        std::string links;
        netns::runTool({"ip", "-n", pair->client, "-o", "link"}, &links);
        return links.find(": tun") != std::string::npos;
    }

    std::unique_ptr<netns::Pair> pair;
    std::unique_ptr<Servers> servers;
    std::string before;
    QTemporaryDir home;
};

TEST_F(TunMode, EachStackCarriesTcpDnsAndUdpThroughTheDevice)
{
    // One core serves all three stacks. Each control.start replaces the previous config, and
    // clearing the events keeps one stack's connection events from satisfying the checks for the
    // next.
    NamespacedCore core(pair->client, home.path());
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    const std::uint16_t port4 = servers->port4();
    const std::uint16_t port6 = servers->port6();
    const std::string ns = pair->client;

    for (const auto stack : {norvane::TunStack::system, norvane::TunStack::gvisor, norvane::TunStack::mixed}) {
        SCOPED_TRACE(int(stack));
        control.events.clear();
        control.start(mergedProfile(stack));
        ASSERT_TRUE(hasDevice());

        // 8 MiB over IPv4 and 100000 bytes over IPv6, each of which must arrive whole with the
        // pattern intact.
        constexpr std::size_t size = 8 * 1024 * 1024;
        EXPECT_EQ(inClient<std::size_t>(ns, [&]() { return download("203.0.113.2", port4, size); }), size);
        EXPECT_EQ(inClient<std::size_t>(ns, [&]() { return download("2001:db8::2", port6, 100000); }), 100000u);
        // Each connection is routed like the mixed inbound's and reported with the inbound's tag.
        for (const std::string &destination :
             {"203.0.113.2:" + std::to_string(port4), "[2001:db8::2]:" + std::to_string(port6)}) {
            EXPECT_TRUE(waitUntil([&]() {
                for (const auto &e : control.of("event.connEvent"))
                    if (e.at("inbound") == "tun-in" && e.at("destination") == destination.c_str()
                        && e.at("outbound") == "direct")
                        return true;
                return false;
            })) << destination;
        }
        // The traffic report must have counted at least the 8 MiB downloaded through the device.
        EXPECT_TRUE(
            control.trafficWhere([&](const json::object &t) { return t.at("down").to_number<double>() >= size; }));

        // DNS to any address on port 53, over UDP and TCP, is answered by the profile's server.
        const int queries = servers->dnsQueries();
        EXPECT_EQ(inClient<std::string>(ns, [] { return resolve("198.51.100.53", "example.test", 1, false); }),
                  "203.0.113.2");
        EXPECT_EQ(inClient<std::string>(ns, [] { return resolve("192.0.2.1", "example.test", 28, true); }),
                  "2001:db8::2");
        EXPECT_EQ(servers->dnsQueries(), queries + 2);

        // UDP of other programs goes through the outbounds too.
        EXPECT_TRUE(inClient<bool>(ns, [] { return udpEcho("203.0.113.2", echoPort); }));
        EXPECT_TRUE(inClient<bool>(ns, [] { return udpEcho("2001:db8::2", echoPort); }));
    }

    // A program that resolves a name through the system's resolver and downloads from it.
    std::string out;
    // curl resolves example.test through the namespace's resolv.conf, so the system resolver's
    // query also passes through the device. The path asks for 65536 bytes, and -w prints how many
    // arrived.
    const int status = netns::runTool({"ip", "netns", "exec", ns, "curl", "-s", "-m", "20", "-o", "/dev/null", "-w",
                                       "%{size_download}", "http://example.test:" + std::to_string(port4) + "/65536"},
                                      &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "65536");

    // Stopping must bring the client namespace back to the baseline.
    control.call("core.stop");
    EXPECT_TRUE(restored());
}

TEST_F(TunMode, DnsServersOfEveryKindAnswer)
{
    NamespacedCore core(pair->client, home.path());
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    // name labels the trace; server is the JSON pasted into the profile's servers array.
    struct Case
    {
        const char *name;
        std::string server;
    };
    const Case cases[] = {
        {"udp", R"({"tag":"u","address":"udp://203.0.113.2"})"},
        {"tcp", R"({"tag":"t","address":"tcp://203.0.113.2:53"})"},
        {"typed tcp", R"({"tag":"t","type":"tcp","server":"203.0.113.2"})"},
        // The system's resolver, here the namespace's resolv.conf.
        {"local", R"({"tag":"l","address":"local"})"},
        // Through a detour: the direct outbound.
        {"detour", R"({"tag":"d","address":"203.0.113.2","detour":"direct"})"},
        // The first usable server wins over those this build cannot use.
        {"skipped", R"({"tag":"h","address":"https://203.0.113.2/dns-query"},{"tag":"u","address":"203.0.113.2"})"},
    };
    // Each case restarts with the system stack. Exactly one more query on the server shows that
    // the chosen kind of server carried the lookup.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control.start(mergedProfile(norvane::TunStack::system, c.server));
        const int queries = servers->dnsQueries();
        EXPECT_EQ(
            inClient<std::string>(pair->client, [] { return resolve("198.51.100.53", "example.test", 1, false); }),
            "203.0.113.2");
        EXPECT_EQ(servers->dnsQueries(), queries + 1);
    }
    // A server that cannot be reached: the program gets SERVFAIL at once, not silence.
    control.start(mergedProfile(norvane::TunStack::system, R"({"tag":"x","address":"tcp://203.0.113.99"})"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(inClient<std::string>(pair->client, [] { return resolve("198.51.100.53", "example.test", 1, false); }),
              "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
    // The unanswered query must also show up in the core's log.
    EXPECT_TRUE(waitUntil([&]() { return control.sawLog("DNS query from the TUN device not answered"); }));
}

TEST_F(TunMode, StopTermAndReplacementLeaveTheNamespaceAsItWas)
{
    // Each ending uses a fresh core in the same home: stop over the control socket, replacement by
    // a config without TUN, and SIGTERM.
    enum class Ending { stop, replaced, sigterm };
    for (const Ending ending : {Ending::stop, Ending::replaced, Ending::sigterm}) {
        SCOPED_TRACE(int(ending));
        NamespacedCore core(pair->client, home.path());
        ASSERT_TRUE(core.start());
        Control control(core.socketPath());
        control.start(mergedProfile(norvane::TunStack::mixed));
        ASSERT_TRUE(hasDevice());
        // While TUN is up, the namespace must differ from the baseline and tun-routes.json must
        // exist in home. After each ending, both must be back as they were.
        EXPECT_NE(netns::Pair::state(pair->client), before);
        EXPECT_TRUE(QFile::exists(home.path() + "/tun-routes.json"));
        switch (ending) {
        case Ending::stop: control.call("core.stop"); break;
        case Ending::replaced:
            // The replacing config has a mixed inbound on a kernel-chosen port and only a direct
            // outbound, with no TUN.
            control.start(R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":0}],
                "outbounds":[{"type":"direct","tag":"direct"}]})");
            break;
        case Ending::sigterm:
            // terminate sends SIGTERM. The core must then exit normally with code 0, not by the
            // fallback kill.
            core.terminate();
            EXPECT_EQ(core.process().exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(core.process().exitCode(), 0);
            break;
        }
        EXPECT_TRUE(restored());
        EXPECT_FALSE(QFile::exists(home.path() + "/tun-routes.json"));
    }
}

TEST_F(TunMode, AfterSigkillTheNetworkWorksAndTheNextStartCleansUp)
{
    {
        // Scoped so this core is destroyed right after the kill; its destructor finds the process
        // gone and does nothing.
        NamespacedCore core(pair->client, home.path());
        ASSERT_TRUE(core.start());
        Control control(core.socketPath());
        control.start(mergedProfile(norvane::TunStack::system));
        ASSERT_TRUE(hasDevice());
        core.kill();
    }
    // The device went with the process, and its routes with it; the rules left behind look up an empty
    // table and the kernel goes on to the main one: traffic flows as it did before TUN.
    EXPECT_TRUE(waitUntil([&]() { return !hasDevice(); }));
    // A download must still work after the kill, with no core running.
    const std::uint16_t port = servers->port4();
    EXPECT_EQ(inClient<std::size_t>(pair->client, [&]() { return download("203.0.113.2", port, 100000); }), 100000u);
    // tun-routes.json outlives the killed core. The next core, started in the same home without
    // any config, must restore the baseline and remove the file.
    EXPECT_TRUE(QFile::exists(home.path() + "/tun-routes.json"));

    NamespacedCore next(pair->client, home.path());
    ASSERT_TRUE(next.start());
    EXPECT_TRUE(restored());
    EXPECT_FALSE(QFile::exists(home.path() + "/tun-routes.json"));
    next.terminate();
}

TEST_F(TunMode, WithoutNetAdminTheStartSaysElevationIsNeeded)
{
    // true drops CAP_NET_ADMIN from the core's bounding set.
    NamespacedCore core(pair->client, home.path(), true);
    ASSERT_TRUE(core.start());
    Control control(core.socketPath());
    // The start must fail with the elevation message, leave the core in "created" and change
    // nothing in the namespace.
    const std::string error = control.failure(
        "core.startWithContent", {{"content", mergedProfile(norvane::TunStack::system)}, {"rule_set_proxy", ""}});
    EXPECT_NE(error.find("TUN mode needs administrator rights"), std::string::npos) << error;
    EXPECT_EQ(control.call("core.queryState"), json::value("created"));
    EXPECT_TRUE(restored());
}

// What the app's elevation gives a user: the root-owned set-user-id copy, started by an ordinary user
// ("nobody" here). It gives root up as it starts and keeps CAP_NET_ADMIN alone, which must be enough
// for everything TUN mode does: the device, addresses, routes and rules, and the mark that keeps the
// core's own connections out of the device (without it they would loop back into it). It cannot open
// a /dev/net/tun that only root may open, and then says what stands in the way (elevating again would
// not help). The core sees a node of the test's making, bound over the system's in a mount namespace of
// its own: on a desktop the node is open to every user (udev makes it 0666).
TEST_F(TunMode, TheSetUserIdCopyStartedByAUserNeedsNothingButTheNetworkCapability)
{
    // Both tools are needed to build the user's launch chain, and /dev/net/tun must exist to be
    // bound over.
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (setpriv.isEmpty() || unshare.isEmpty() || !QFile::exists(QStringLiteral("/dev/net/tun")))
        GTEST_SKIP() << "needs setpriv, unshare and /dev/net/tun";
    // The uid and gid of "nobody", used for the home's owner and the setpriv arguments below.
    constexpr uid_t nobody = 65534;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 0755 lets nobody traverse dir to reach the copy and its own home.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString copy = dir.filePath(QStringLiteral("norvane-core"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVANE_CORE_BINARY), copy));
    // Root as owner plus mode 04755 makes the copy set-user-id root.
    ASSERT_EQ(::chown(QFile::encodeName(copy).constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 04755), 0);
    const QString userHome = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(userHome));
    // The home belongs to nobody with mode 0700, like a user's own directory.
    ASSERT_EQ(::chown(QFile::encodeName(userHome).constData(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(userHome).constData(), 0700), 0);

    // 0666 is the case where the core must work; 0600 is the case where only root may open the
    // node.
    for (const mode_t nodeMode : {mode_t(0666), mode_t(0600)}) {
        SCOPED_TRACE(nodeMode);
        // The mode goes into the node's name in octal, giving tun-666 and tun-600.
        const QString node = dir.filePath(QStringLiteral("tun-%1").arg(nodeMode, 0, 8));
        if (::mknod(QFile::encodeName(node).constData(), S_IFCHR | nodeMode, makedev(10, 200)) != 0)
            GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
        // The mode is set again after mknod, because the umask can strip bits from mknod's mode.
        ASSERT_EQ(::chmod(QFile::encodeName(node).constData(), nodeMode), 0);

        QProcess core;
        core.setProcessChannelMode(QProcess::ForwardedChannels);
        // unshare gives a private mount namespace, so the bind over /dev/net/tun is seen only by
        // this chain. sh gets node, namespace, setpriv, copy and home as $1–$5 ("sh" is $0), binds
        // the node, then runs ip netns exec, which runs setpriv as nobody with no groups, which
        // runs the copy.
        core.start(unshare,
                   {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                    QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral(R"(mount --bind "$1" /dev/net/tun && exec ip netns exec "$2" "$3" )"
                                   R"(--reuid=65534 --regid=65534 --clear-groups "$4" ipc --home "$5")"),
                    QStringLiteral("sh"), node, QString::fromStdString(pair->client), setpriv, copy, userHome});
        const QString socketPath = userHome + QStringLiteral("/command.sock");
        // Waits up to 20 s for the command socket or for the chain to exit, then requires it to be
        // running.
        ASSERT_TRUE(waitUntil(
            [&]() {
                QLocalSocket probe;
                probe.connectToServer(socketPath);
                return probe.waitForConnected(1000) || core.state() == QProcess::NotRunning;
            },
            20s));
        ASSERT_EQ(core.state(), QProcess::Running);
        Control control(socketPath);

        if (nodeMode == 0666) {
            control.start(mergedProfile(norvane::TunStack::system));
            ASSERT_TRUE(hasDevice());
            // The process that did it is the user's, with nothing but CAP_NET_ADMIN.
            QFile statusFile(QStringLiteral("/proc/%1/status").arg(core.processId()));
            // processId is the pid QProcess started, so reading the core's status there expects
            // each step of the chain to run the next in the same process. The Uid line lists the
            // real, effective, saved and filesystem ids, all 65534. CapEff 0x1000 is bit 12 alone,
            // the number of CAP_NET_ADMIN.
            ASSERT_TRUE(statusFile.open(QIODevice::ReadOnly));
            const QByteArray status = statusFile.readAll();
            EXPECT_TRUE(status.contains("Uid:\t65534\t65534\t65534\t65534\n")) << status.toStdString();
            EXPECT_TRUE(status.contains("CapEff:\t0000000000001000\n")) << status.toStdString();

            // A download and a lookup through the device must still work under that capability
            // alone.
            const std::uint16_t port = servers->port4();
            EXPECT_EQ(inClient<std::size_t>(pair->client, [&]() { return download("203.0.113.2", port, 1000000); }),
                      1000000u);
            EXPECT_EQ(
                inClient<std::string>(pair->client, [] { return resolve("198.51.100.53", "example.test", 1, false); }),
                "203.0.113.2");
            control.call("core.stop");
        } else {
            // With the root-only node, the start must fail with the message naming /dev/net/tun
            // and leave the core in "created".
            const std::string error = control.failure(
                "core.startWithContent",
                {{"content", mergedProfile(norvane::TunStack::system)}, {"rule_set_proxy", ""}});
            EXPECT_NE(error.find("this system lets only root open /dev/net/tun"), std::string::npos) << error;
            EXPECT_EQ(control.call("core.queryState"), json::value("created"));
        }
        // Either case must leave the baseline behind. The chain is then terminated and must finish
        // within 10 s.
        EXPECT_TRUE(restored());
        core.terminate();
        EXPECT_TRUE(core.waitForFinished(10000));
    }
}

} // namespace
