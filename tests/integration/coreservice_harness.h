/*
 * Runs the norvane-core binary as a child process with a home of its own and reaches it over the
 * Unix socket in that home, then pushes traffic through it with blocking loopback peers. A
 * CoreProcess must be started before a Control is built on its socketPath, because Control
 * connects in its constructor and from then on appends every notification of six subscribed
 * methods to events, which of, sawLog and trafficWhere only search. The test servers derive from
 * TcpTestServer, which accepts on its own thread and gives each connection a thread of its own;
 * DanteServer and Dnsmasq wrap external programs and report running() as false when these cannot
 * start.
 */
#pragma once

// Shared pieces of the core service tests: the real norvane-core started as a child process, a
// control connection through the app's own JsonRpcClient that records every event, and small
// blocking loopback servers and clients (HTTP origin, SOCKS5 and HTTP CONNECT upstreams, a black
// hole) that run on their own threads while the test thread drives the Qt event loop.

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
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/ipc/jsonrpcclient.h"
#include "support/asynctest.h"
#include "support/ports.h"
#include "util/json.h"

namespace coreservice_test {

using namespace std::chrono_literals;
namespace json = norvane::json;
using testing_support::run;
using testing_support::waitUntil;

// ---------------------------------------------------------------------------------------------
// Blocking socket helpers

inline bool sendAll(int fd, const void *data, std::size_t size)
{
    // send may write fewer bytes than asked, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test. On false, part of the data may
    // already have gone out.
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
inline bool sendAll(int fd, const std::string &s)
{
    return sendAll(fd, s.data(), s.size());
}

// Loops until size bytes arrived; end of stream, an error or a receive timeout set by setTimeouts
// all give false, with the buffer partly filled.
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

// Reads until the end of an HTTP head; the bytes after it stay in rest.
inline std::string recvHead(int fd, std::string &rest)
{
    // When the stream ends before the blank line, empty is returned and the bytes read so far are
    // lost. Example: "HTTP/1.1 200 OK\r\n\r\nab" gives the head with its terminator and leaves
    // "ab" in rest.
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        data.append(buffer, std::size_t(n));
    }
    const auto end = data.find("\r\n\r\n") + 4;
    rest = data.substr(end);
    return data.substr(0, end);
}

// Reads until end of stream, an error or a receive timeout, and treats all three alike, so after a
// timeout it returns whatever had arrived.
inline std::string recvAll(int fd)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return data;
        data.append(buffer, std::size_t(n));
    }
}

inline void setTimeouts(int fd, std::chrono::milliseconds limit)
{
    timeval tv{};
    // Splits milliseconds into the timeval parts: 1500 ms gives tv_sec 1 and tv_usec 500000. Both
    // send and receive timeouts are set, so blocked calls fail with n <= 0, which the helpers
    // above take as the end.
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int connectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed so that only -1 reaches the caller.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Ten-second timeouts keep a silent peer from hanging the test in recv or send.
    setTimeouts(fd, 10s);
    return fd;
}

// Owns one descriptor, -1 meaning none, and closes it on destruction; being move-only, with moves
// leaving the source at -1, each descriptor is closed exactly once.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd &&o) noexcept
        : m_fd(std::exchange(o.m_fd, -1))
    {
    }
    // The descriptor held before is closed first; the self-move check keeps
    // a.operator=(std::move(a)) from closing the one it keeps.
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// ---------------------------------------------------------------------------------------------
// Loopback servers, one thread per connection

class TcpTestServer
{
public:
    using Handler = std::function<void(int fd)>;

    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back into m_port.
    // The accept thread starts last, so m_listen and m_port are set before it runs.
    explicit TcpTestServer(Handler handler)
        : m_handler(std::move(handler))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 512);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_acceptThread = std::thread([this]() { acceptLoop(); });
    }
    virtual ~TcpTestServer() { stop(); }

    void stop()
    {
        // exchange makes every call after the first a no-op, which lets both a subclass destructor
        // and this destructor call stop.
        if (m_stopping.exchange(true))
            return;
        // Joining the accept thread first means no fd or thread is added while the rest runs;
        // shutdown then wakes handlers blocked in recv so that the joins below can finish.
        m_acceptThread.join();
        ::close(m_listen);
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto &t : m_threads)
            t.join();
    }

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] int accepted() const { return m_accepted.load(); }
    [[nodiscard]] int maxConcurrent() const { return m_maxConcurrent.load(); }
    [[nodiscard]] int concurrent() const { return m_concurrent.load(); }

private:
    void acceptLoop()
    {
        while (!m_stopping) {
            pollfd p{m_listen, POLLIN, 0};
            // Polling with a 50 ms limit lets the loop see m_stopping within about 50 ms instead
            // of blocking in accept.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            setTimeouts(fd, 15s);
            ++m_accepted;
            // m_open and m_threads change under the lock, which stop also takes before shutting
            // the open sockets down.
            std::lock_guard lock(m_mutex);
            m_open.push_back(fd);
            m_threads.emplace_back([this, fd]() {
                // Records the highest concurrency: compare_exchange_weak reloads seen when it
                // fails, and the loop ends once seen is at least now or now was stored. Example:
                // now 3 and seen 2 stores 3; now 2 and seen 3 stores nothing.
                const int now = ++m_concurrent;
                int seen = m_maxConcurrent.load();
                while (now > seen && !m_maxConcurrent.compare_exchange_weak(seen, now)) {
                }
                m_handler(fd);
                --m_concurrent;
                // The fd leaves m_open under the lock before it is closed, so stop never shuts
                // down a descriptor number that has since been given to another socket.
                std::lock_guard inner(m_mutex);
                std::erase(m_open, fd);
                ::close(fd);
            });
        }
    }

    Handler m_handler;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptThread;
    std::vector<std::thread> m_threads;
    // Descriptors whose handlers are still running, guarded by m_mutex; stop shuts them down to
    // end blocked handlers.
    std::vector<int> m_open;
    std::mutex m_mutex;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_concurrent{0};
    std::atomic<int> m_maxConcurrent{0};
};

// An origin server: "GET /bytes/N" answers N bytes, "/generate_204" answers 204, "/slow/MS" answers
// after MS milliseconds; "POST /upload" reads Content-Length bytes and answers their count.
class HttpOrigin : public TcpTestServer
{
public:
    // Each connection gets one request and one answer carrying Connection: close, so clients read
    // the body up to end of stream.
    HttpOrigin()
        : TcpTestServer([this](int fd) { serve(fd); })
    {
    }

    // The most "/slow/" requests that were waiting for their answers at the same time.
    std::atomic<int> maxSlowInFlight{0};

    // Deterministic letters so tests can compare bodies byte for byte: i = 0, 1, 2, 3, 4 give
    // "ahovc", since 28 % 26 = 2 gives 'c'; 7 and 26 share no factor, so the pattern repeats every
    // 26 bytes.
    static std::string payload(std::size_t n)
    {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = char('a' + (i * 7) % 26);
        return s;
    }

private:
    // Method and path come from the first two spaces of the request line: "GET /bytes/5 HTTP/1.1"
    // gives GET and "/bytes/5", answered with the 5 bytes "ahovc". The branches are tried in
    // order, and any POST whose path matched none before it is read as an upload.
    void serve(int fd)
    {
        std::string rest;
        const std::string head = recvHead(fd, rest);
        if (head.empty())
            return;
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string method = head.substr(0, sp1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string body;
        std::string status = "200 OK";
        if (path.rfind("/bytes/", 0) == 0) {
            body = payload(std::stoul(path.substr(7)));
        } else if (path == "/generate_204") {
            status = "204 No Content";
        } else if (path.rfind("/slow/", 0) == 0) {
            // Counted between request and answer only: a client that waits for the answer before
            // its next request can never be seen twice.
            const int now = ++m_slowInFlight;
            int seen = maxSlowInFlight.load();
            while (now > seen && !maxSlowInFlight.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(path.substr(6))));
            --m_slowInFlight;
            status = "204 No Content";
        } else if (method == "POST") {
            const auto cl = head.find("Content-Length: ");
            // 16 is the length of "Content-Length: "; stoul stops at the following CR. With no
            // such header the length is 0 and nothing more is read.
            std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
            // Body bytes that arrived with the head already count, and the answer is the count
            // received, which can exceed length when more came in the same recv.
            std::size_t got = rest.size();
            std::vector<char> buffer(65536);
            while (got < length) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                got += std::size_t(n);
            }
            body = std::to_string(got);
        } else {
            // Echoes the path and the Host and Proxy-Connection headers, each empty when absent,
            // so tests can see what reached the origin.
            body = "path=" + path + "\nhost=" + headerValue(head, "Host")
                + "\nproxy-connection=" + headerValue(head, "Proxy-Connection") + "\n";
        }
        const std::string response = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        sendAll(fd, response);
    }

    std::atomic<int> m_slowInFlight{0};

    static std::string headerValue(const std::string &head, const std::string &name)
    {
        // Searching with a leading CRLF never matches the request line and is case-sensitive; 4
        // skips the CRLF before the name and the ": " after it.
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        const auto start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Bytes in both directions between two sockets until either side ends.
inline void pipeBoth(int a, int b)
{
    // One thread copies b to a while the caller copies a to b; when a source ends, only the write
    // side of the other socket is shut, so its peer sees end of stream while the reverse direction
    // carries on. The function returns once both directions have ended.
    std::thread t([a, b]() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(b, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(a, buffer, std::size_t(n)))
                break;
        }
        ::shutdown(a, SHUT_WR);
    });
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(a, buffer, sizeof buffer, 0);
        if (n <= 0 || !sendAll(b, buffer, std::size_t(n)))
            break;
    }
    ::shutdown(b, SHUT_WR);
    t.join();
}

// Connects to a destination given as host and port; "localhost" and IPv4 literals only.
inline int connectHost(const std::string &host, std::uint16_t port)
{
    // Every other host gives -1, which the upstreams report as a failure: SOCKS reply code 5 or
    // HTTP 502.
    if (host != "localhost" && host != "127.0.0.1")
        return -1;
    return connectLoopback(port);
}

// A SOCKS5 upstream (CONNECT only), with username and password when they are set.
class Socks5Upstream : public TcpTestServer
{
public:
    // Offers username/password (method 2) when a user is set and no authentication (method 0)
    // otherwise; connects and authFailures are readable from the test thread while handlers run.
    explicit Socks5Upstream(std::string user = {}, std::string password = {})
        : TcpTestServer([this](int fd) { serve(fd); })
        , m_user(std::move(user))
        , m_password(std::move(password))
    {
    }
    std::atomic<int> connects{0};
    std::atomic<int> authFailures{0};

private:
    void serve(int fd)
    {
        unsigned char head[2];
        if (!recvExact(fd, head, 2) || head[0] != 5)
            return;
        std::vector<unsigned char> methods(head[1]);
        if (!recvExact(fd, methods.data(), methods.size()))
            return;
        const bool needAuth = !m_user.empty();
        const unsigned char want = needAuth ? 2 : 0;
        // When the client does not offer the one method wanted, 0xFF (no acceptable method) is
        // answered and the connection ends.
        if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
            const unsigned char no[2] = {5, 0xFF};
            sendAll(fd, no, 2);
            return;
        }
        const unsigned char yes[2] = {5, want};
        sendAll(fd, yes, 2);
        if (needAuth) {
            // Username/password subnegotiation: a version byte, the user's length and bytes, the
            // password's length and bytes; status 0 accepts and anything else ends the connection.
            unsigned char v[2];
            if (!recvExact(fd, v, 2))
                return;
            std::string user(v[1], '\0');
            recvExact(fd, user.data(), user.size());
            unsigned char plen;
            recvExact(fd, &plen, 1);
            std::string pass(plen, '\0');
            recvExact(fd, pass.data(), pass.size());
            const bool ok = user == m_user && pass == m_password;
            const unsigned char status[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
            sendAll(fd, status, 2);
            if (!ok) {
                ++authFailures;
                return;
            }
        }
        unsigned char req[4];
        if (!recvExact(fd, req, 4))
            return;
        std::string host;
        // Address type 1 is four IPv4 bytes and 3 a length-prefixed name; any other type ends the
        // connection without a reply.
        if (req[3] == 1) {
            unsigned char a[4];
            recvExact(fd, a, 4);
            host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "."
                + std::to_string(a[3]);
        } else if (req[3] == 3) {
            unsigned char len;
            recvExact(fd, &len, 1);
            host.resize(len);
            recvExact(fd, host.data(), len);
        } else {
            return;
        }
        unsigned char p[2];
        recvExact(fd, p, 2);
        // The port arrives big-endian: bytes 0x1F 0x90 give 8080.
        const std::uint16_t port = std::uint16_t((p[0] << 8) | p[1]);
        // Counted before the connect, so connects includes targets connectHost refused.
        ++connects;
        Fd upstream(connectHost(host, port));
        const unsigned char reply[10] = {5, static_cast<unsigned char>(upstream.valid() ? 0 : 5), 0, 1, 0, 0, 0, 0, 0,
                                         0};
        sendAll(fd, reply, 10);
        if (upstream.valid())
            pipeBoth(fd, upstream.get());
    }

    std::string m_user;
    std::string m_password;
};

// An HTTP CONNECT upstream with optional basic credentials ("user:password" in base64).
class HttpConnectUpstream : public TcpTestServer
{
public:
    explicit HttpConnectUpstream(std::string expectedAuthorization = {})
        : TcpTestServer([this](int fd) { serve(fd); })
        , m_auth(std::move(expectedAuthorization))
    {
    }
    std::atomic<int> connects{0};

private:
    void serve(int fd)
    {
        std::string rest;
        const std::string head = recvHead(fd, rest);
        if (head.rfind("CONNECT ", 0) != 0)
            return;
        // The credentials are compared verbatim, header name case included, and must end the line.
        if (!m_auth.empty() && head.find("Proxy-Authorization: Basic " + m_auth + "\r\n") == std::string::npos) {
            sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const std::string target = head.substr(8, head.find(' ', 8) - 8);
        const auto colon = target.rfind(':');
        Fd upstream(connectHost(target.substr(0, colon), std::uint16_t(std::stoi(target.substr(colon + 1)))));
        if (!upstream.valid()) {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Unlike Socks5Upstream, this counts only tunnels whose upstream connection succeeded.
        ++connects;
        sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        pipeBoth(fd, upstream.get());
    }
    std::string m_auth;
};

// Accepts connections and never answers.
class BlackHole : public TcpTestServer
{
public:
    // Reads and discards bytes until the peer closes, an error, the 15 s receive timeout, or
    // m_done is seen between two bytes.
    BlackHole()
        : TcpTestServer([this](int fd) {
            char c;
            while (!m_done && ::recv(fd, &c, 1, 0) > 0) {
            }
        })
    {
    }
    ~BlackHole() override
    {
        // m_done is set, and stop is called while this object still exists, so the handler's
        // captured this stays valid until every handler thread has joined.
        m_done = true;
        stop();
    }

private:
    std::atomic<bool> m_done{false};
};

// ---------------------------------------------------------------------------------------------
// Clients through the mixed port

struct HttpResult
{
    // 0 means no response came; getViaSocks stores a refusal as a negative reply code.
    int status = 0;
    std::string body;
    bool ok() const { return status >= 200 && status < 300; }
};

inline HttpResult readResponse(int fd)
{
    HttpResult r;
    std::string rest;
    const std::string head = recvHead(fd, rest);
    if (head.size() < 12)
        return r;
    // The status is the three characters after "HTTP/1.1 ": a head starting "HTTP/1.1 204" gives
    // 204. The body is not measured by Content-Length; it runs to end of stream.
    r.status = std::stoi(head.substr(9, 3));
    r.body = rest + recvAll(fd);
    return r;
}

inline std::string getRequest(const std::string &target, const std::string &host)
{
    // Connection: close lets readResponse take the body as everything up to end of stream.
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// GET through an HTTP CONNECT tunnel. status is the tunnel's status when the tunnel fails.
inline HttpResult getViaConnect(std::uint16_t proxyPort, const std::string &host, std::uint16_t port,
                                const std::string &path)
{
    Fd fd(connectLoopback(proxyPort));
    if (!fd.valid())
        return {};
    const std::string authority = host + ":" + std::to_string(port);
    sendAll(fd.get(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string rest;
    const std::string head = recvHead(fd.get(), rest);
    // No head, or one too short for a status, returns status 0 like a failed connect.
    if (head.size() < 12)
        return {};
    const int status = std::stoi(head.substr(9, 3));
    if (status != 200)
        return HttpResult{status, {}};
    sendAll(fd.get(), getRequest(path, authority));
    return readResponse(fd.get());
}

// GET with an absolute-form request to the proxy.
inline HttpResult getViaAbsolute(std::uint16_t proxyPort, const std::string &host, std::uint16_t port,
                                 const std::string &path)
{
    Fd fd(connectLoopback(proxyPort));
    if (!fd.valid())
        return {};
    const std::string authority = host + ":" + std::to_string(port);
    // Unlike getRequest, no Connection: close is sent, and the Proxy-Connection header is one the
    // origin echoes back.
    sendAll(fd.get(),
            "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority
                + "\r\nProxy-Connection: keep-alive\r\n\r\n");
    return readResponse(fd.get());
}

// GET through SOCKS5 CONNECT; status is -reply code when the proxy refuses.
inline HttpResult getViaSocks(std::uint16_t proxyPort, const std::string &host, std::uint16_t port,
                              const std::string &path)
{
    Fd fd(connectLoopback(proxyPort));
    if (!fd.valid())
        return {};
    const unsigned char greeting[3] = {5, 1, 0};
    sendAll(fd.get(), greeting, 3);
    unsigned char choice[2];
    // The greeting offers only "no authentication"; any other choice, or no answer, gives status
    // 0.
    if (!recvExact(fd.get(), choice, 2) || choice[1] != 0)
        return {};
    std::string request("\x05\x01\x00", 3);
    in_addr v4{};
    // An IPv4 literal goes as address type 1 with the four bytes inet_pton wrote in network order;
    // anything else as type 3 with a one-byte length.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        request.push_back('\x01');
        request.append(reinterpret_cast<const char *>(&v4), 4);
    } else {
        request.push_back('\x03');
        request.push_back(char(host.size()));
        request += host;
    }
    request.push_back(char(port >> 8));
    request.push_back(char(port & 0xFF));
    sendAll(fd.get(), request);
    unsigned char reply[10];
    // Exactly 10 bytes are read, the size of a reply whose bound address is IPv4.
    if (!recvExact(fd.get(), reply, 10))
        return {};
    // A refusal with reply code 5 becomes status -5.
    if (reply[1] != 0)
        return HttpResult{-int(reply[1]), {}};
    sendAll(fd.get(), getRequest(path, host + ":" + std::to_string(port)));
    return readResponse(fd.get());
}

using testing_support::freePort;

// Dante from Debian as the upstream SOCKS5 server, started on loopback for this test; when it cannot
// run here, a SOCKS5 server of the test's own stands in.
class DanteServer
{
public:
    DanteServer()
    {
        const QString danted = QStandardPaths::findExecutable(QStringLiteral("danted"),
                                                              {"/usr/sbin", "/sbin", "/usr/bin"});
        // Without the program, running stays false and port stays 0.
        if (danted.isEmpty())
            return;
        m_port = freePort();
        QString conf = QStringLiteral("logoutput: stderr\ninternal: 127.0.0.1 port = %1\nexternal: 127.0.0.1\n"
                                      "clientmethod: none\nsocksmethod: none\n")
                           .arg(m_port);
        // When run as root, the privileged and unprivileged users are written into the
        // configuration; otherwise they are left out.
        if (::geteuid() == 0)
            conf += QStringLiteral("user.privileged: root\nuser.unprivileged: nobody\n");
        conf += QStringLiteral(
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
        QFile file(m_dir.filePath(QStringLiteral("danted.conf")));
        file.open(QIODevice::WriteOnly);
        file.write(conf.toUtf8());
        file.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // PR_SET_PDEATHSIG kills the child when the test process dies, so no server outlives a
        // crashed test.
        m_process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(danted,
                        {QStringLiteral("-f"), file.fileName(), QStringLiteral("-N"), QStringLiteral("1"),
                         QStringLiteral("-p"), m_dir.filePath(QStringLiteral("danted.pid"))});
        if (!m_process.waitForStarted(5000))
            return;
        // The wait ends early when the process exits; running is true only when the port accepted
        // and the process is still up.
        m_running = waitUntil(
                        [this]() {
                            if (m_process.state() == QProcess::NotRunning)
                                return true;
                            Fd fd(connectLoopback(m_port));
                            return fd.valid();
                        },
                        5s)
            && m_process.state() == QProcess::Running;
    }
    ~DanteServer()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        // Termination gets five seconds before the process is killed.
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    std::uint16_t m_port = 0;
    bool m_running = false;
};

// dnsmasq from Debian answering from its own records (--host-record=..., --address=...) on a free
// loopback port, with a TTL of one second; every query it gets is logged and can be counted.
class Dnsmasq
{
public:
    explicit Dnsmasq(QStringList records)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dnsmasq"),
                                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (program.isEmpty())
            return;
        // Up to five attempts, each on a fresh port: freeUdpPort releases its port before dnsmasq
        // binds it, so another process can take it in between.
        for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
            m_port = freeUdpPort();
            // Only the given records answer: no configuration file, no resolv.conf and no hosts
            // file. --log-facility=- sends the --log-queries lines to the merged output that
            // queries reads, and --local-ttl=1 gives every local record a TTL of one second.
            QStringList args = {QStringLiteral("--keep-in-foreground"),
                                QStringLiteral("--port=%1").arg(m_port),
                                QStringLiteral("--listen-address=127.0.0.1"),
                                QStringLiteral("--bind-interfaces"),
                                QStringLiteral("--no-resolv"),
                                QStringLiteral("--no-hosts"),
                                QStringLiteral("--conf-file=/dev/null"),
                                QStringLiteral("--pid-file="),
                                QStringLiteral("--log-queries"),
                                QStringLiteral("--log-facility=-"),
                                QStringLiteral("--local-ttl=1")};
            args += records;
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
            m_process.start(program, args);
            if (!m_process.waitForStarted(5000))
                return;
            // Stops waiting early when dnsmasq exits; a failed attempt kills the process before
            // the next one starts it again.
            m_running = waitUntil([this]() { return answers() || m_process.state() == QProcess::NotRunning; }, 10s)
                && m_process.state() == QProcess::Running;
            if (!m_running) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    ~Dnsmasq()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // How many queries for a name and type ("A", "AAAA") dnsmasq has logged so far.
    int queries(const std::string &type, const std::string &name)
    {
        // New output is appended to m_log, so counts cover the whole run, not just what arrived
        // since the last call. The trailing space in needle stops "a.test" from also counting
        // "a.test2".
        m_log += m_process.readAll().toStdString();
        const std::string needle = "query[" + type + "] " + name + " ";
        int n = 0;
        for (std::size_t at = m_log.find(needle); at != std::string::npos; at = m_log.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    // Binds to port 0, reads the port the kernel assigned and closes the socket; that port stays
    // free only until someone else binds it.
    static std::uint16_t freeUdpPort()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }
    // Whether a query for a name it does not know gets any answer.
    bool answers() const
    {
        Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A query with id 7 for probe.test, type A.
        static const unsigned char query[] = {0,   7,   1,   0,   0, 1,   0,   0,   0,   0, 0, 0, 5, 'p',
                                              'r', 'o', 'b', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        ::sendto(fd.get(), query, sizeof query, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        setTimeouts(fd.get(), 200ms);
        char buffer[512];
        return ::recv(fd.get(), buffer, sizeof buffer, 0) > 0;
    }

    QProcess m_process;
    std::uint16_t m_port = 0;
    bool m_running = false;
    std::string m_log;
};

// ---------------------------------------------------------------------------------------------
// The service process and its control connection

class CoreProcess
{
public:
    // The home defaults to a temporary directory removed with this object; the process is only
    // configured here and does not run until start.
    explicit CoreProcess(QString home = {}, QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
    {
        m_home = home.isEmpty() ? m_dir.path() : home;
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        m_process.setReadChannel(QProcess::StandardError);
        m_process.setProgram(QStringLiteral(NORVANE_CORE_BINARY));
        m_process.setArguments({QStringLiteral("ipc"), QStringLiteral("--home"), m_home});
        // A test that crashes must not leave its service behind (holding the test's output open).
        m_process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }
    ~CoreProcess() { terminate(); }

    // Starts the service and waits until its socket accepts connections.
    [[nodiscard]] bool start()
    {
        // True only when the control socket accepts a connection; the wait ends early if the
        // process exits, and accepting then gives false.
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        return waitUntil([this]() { return accepting() || m_process.state() == QProcess::NotRunning; }, 10s)
            && accepting();
    }

    [[nodiscard]] bool accepting() const
    {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = socketPath().toUtf8();
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        // The zeroed sockaddr_un supplies the terminator after the copied path.
        return ::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }

    void terminate()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // SIGTERM first, with ten seconds to finish, before a kill.
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    [[nodiscard]] QString home() const { return m_home; }
    // "<home>/command.sock", the path accepting probes and Control connects to.
    [[nodiscard]] QString socketPath() const { return m_home + QStringLiteral("/command.sock"); }
    [[nodiscard]] QProcess &process() { return m_process; }

private:
    QTemporaryDir m_dir;
    QString m_home;
    QProcess m_process;
};

struct Event
{
    QString method;
    json::value params;
};

class Control
{
public:
    // Listeners are registered before connecting, so no notification sent right after the
    // connection is missed; their Subscription objects are kept in m_subscriptions for the life of
    // Control.
    explicit Control(const QString &socketPath)
        : m_client(socketPath)
    {
        for (const char *name : {"event.stateUpdate", "event.trafficUpdate", "event.modeUpdate", "event.log",
                                 "event.urlTest", "event.connEvent"}) {
            const QString method = QString::fromLatin1(name);
            m_subscriptions.push_back(
                m_client.notifications(method)->listen([this, method](const norvane::RpcNotification &n) {
                    events.push_back({method, n.params});
                }));
        }
        run(m_client.connect());
    }

    json::value call(const char *method, json::object params = {}, std::chrono::milliseconds limit = 15s)
    {
        // Empty params are sent as no params at all, not as an empty object.
        return run(m_client.call(QString::fromLatin1(method), params.empty() ? std::nullopt : std::optional(params)),
                   limit);
    }
    // The error message of a call that must fail.
    std::string failure(const char *method, json::object params = {})
    {
        // Unlike call, params are passed on even when empty.
        return testing_support::failureOf(m_client.call(QString::fromLatin1(method), params));
    }

    void start(const std::string &config)
    {
        // The configuration travels as a JSON string in "content", with an empty rule_set_proxy.
        json::object params{{"content", config}, {"rule_set_proxy", ""}};
        call("core.startWithContent", params);
    }

    // Events of one method seen so far.
    std::vector<json::value> of(const char *method) const
    {
        // A copy in arrival order, so callers can index it with positions taken earlier, as
        // openedTo does with since.
        std::vector<json::value> out;
        for (const Event &e : events) {
            if (e.method == QLatin1String(method))
                out.push_back(e.params);
        }
        return out;
    }
    std::vector<std::string> states() const
    {
        std::vector<std::string> out;
        for (const auto &p : of("event.stateUpdate"))
            out.emplace_back(p.at("state").as_string());
        return out;
    }
    // Matches a substring of each log event's message field.
    bool sawLog(const std::string &needle) const
    {
        for (const auto &p : of("event.log")) {
            if (std::string(p.at("message").as_string()).find(needle) != std::string::npos)
                return true;
        }
        return false;
    }
    // The latest traffic event once the condition holds for it.
    std::optional<json::object> trafficWhere(const std::function<bool(const json::object &)> &condition,
                                             std::chrono::milliseconds limit = 5s)
    {
        std::optional<json::object> found;
        waitUntil(
            [&]() {
                const auto traffic = of("event.trafficUpdate");
                if (!traffic.empty() && condition(traffic.back().as_object()))
                    found = traffic.back().as_object();
                return found.has_value();
            },
            limit);
        return found;
    }

    norvane::JsonRpcClient &client() { return m_client; }
    // Every notification of the subscribed methods, appended by the listeners in order of arrival.
    std::vector<Event> events;

private:
    norvane::JsonRpcClient m_client;
    std::vector<norvane::Subscription> m_subscriptions;
};

// A configuration with one mixed inbound on port and the given outbounds and route.
inline std::string mixedConfig(std::uint16_t port, const std::string &outbounds, const std::string &route = "{}",
                               const std::string &extra = "")
{
    // extra is appended right after the route inside the top-level object, so it must begin with a
    // comma, for example ,"dns":{...}.
    return R"({"log":{"level":"debug"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":)"
        + std::to_string(port) + R"(}],"outbounds":)" + outbounds + R"(,"route":)" + route + extra + "}";
}

} // namespace coreservice_test
