#pragma once

// Real proxy servers written by other people (Debian's shadowsocks-libev, v2ray, trojan-gfw, their
// plugins), started by a test on 127.0.0.1 and ended by their own process id; echo servers for TCP
// and UDP; and a runner for the core's Asio coroutines with a deadline, so that the core's protocol
// layers can be driven directly, without a running core.

#include <poll.h>

#include <exception>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <QStandardPaths>

#include "core-service/proxyprotocol.h"
#include "coreservice_harness.h"

namespace coreservice_test {

namespace asio = boost::asio;

// Runs the coroutine made by make() on a fresh io_context until it finishes or limit passes (then the
// test fails with a timeout instead of hanging). Rethrows what the coroutine threw.
template <typename T> T runAsio(std::function<asio::awaitable<T>()> make, std::chrono::milliseconds limit = 30s)
{
    asio::io_context io;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e)
            value.emplace(std::move(v));
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(limit);
    while (!done && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(deadline - std::chrono::steady_clock::now());
    if (!done)
        throw std::runtime_error("the coroutine did not finish in time");
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// A server program run for one test, in a temporary directory of its own that holds the files given
// ("{dir}" in an argument stands for it). Ready once its TCP port accepts connections.
class ServerProcess
{
public:
    using Files = std::vector<std::pair<QString, QByteArray>>;

    ServerProcess(const QString &program, QStringList arguments, std::uint16_t port,
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                  const Files &files = {})
        : m_port(port)
    {
        for (const auto &[name, content] : files) {
            QFile file(m_dir.filePath(name));
            file.open(QIODevice::WriteOnly);
            file.write(content);
        }
        for (QString &argument : arguments)
            argument.replace(QStringLiteral("{dir}"), m_dir.path());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(m_dir.path());
        // A test that crashes must not leave its servers behind.
        m_process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(5000))
            return;
        m_ready = waitUntil(
                      [this]() {
                          if (m_process.state() == QProcess::NotRunning)
                              return true;
                          Fd fd(connectLoopback(m_port));
                          return fd.valid();
                      },
                      10s)
            && m_process.state() == QProcess::Running;
    }
    ~ServerProcess() { stop(); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate(); // its own process id
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] QString output() { return QString::fromUtf8(m_process.readAll()); }
    [[nodiscard]] QString directory() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    std::uint16_t m_port;
    bool m_ready = false;
};

inline QString findProgram(const char *name)
{
    return QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/bin", "/usr/sbin", "/bin"});
}

// shadowsocks-libev's server with TCP and UDP; extra arguments for plugins.
inline std::unique_ptr<ServerProcess> startSsServer(const std::string &method, const std::string &password,
                                                    const QStringList &extra = {})
{
    const std::uint16_t port = freePort();
    QStringList arguments = {"-s", "127.0.0.1",
                             "-p", QString::number(port),
                             "-k", QString::fromStdString(password),
                             "-m", QString::fromStdString(method),
                             "-u", "-t",
                             "30"};
    arguments += extra;
    return std::make_unique<ServerProcess>(findProgram("ss-server"), arguments, port);
}

// v2ray 4.34 with one shadowsocks inbound (TCP and UDP).
inline std::unique_ptr<ServerProcess> startV2rayShadowsocks(const std::string &method, const std::string &password)
{
    const std::uint16_t port = freePort();
    const std::string config = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)"
        + std::to_string(port) + R"(,"protocol":"shadowsocks","settings":{"method":")" + method + R"(","password":")"
        + password + R"(","network":"tcp,udp"}}],"outbounds":[{"protocol":"freedom"}]})";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QDir::tempPath());
    return std::make_unique<ServerProcess>(findProgram("v2ray"), QStringList{"-config", "{dir}/config.json"}, port, env,
                                           ServerProcess::Files{{"config.json", QByteArray::fromStdString(config)}});
}

// v2ray 4.34 with the given inbounds (a JSON array) and a "freedom" outbound, in a home of its own;
// ready once every port accepts.
inline std::unique_ptr<ServerProcess> startV2ray(const std::string &inbounds, const std::vector<std::uint16_t> &ports)
{
    const std::string config = R"({"log":{"loglevel":"warning"},"inbounds":)" + inbounds
        + R"(,"outbounds":[{"protocol":"freedom"}]})";
    const QString path = QDir::temp().filePath(QStringLiteral("norvane-v2ray-%1.json").arg(ports.front()));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(config));
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QDir::tempPath());
    auto server = std::make_unique<ServerProcess>(findProgram("v2ray"), QStringList{"-config", path}, ports.front(),
                                                  env);
    QFile::remove(path); // read at start
    if (server->ready()) {
        const bool all = waitUntil(
            [&]() {
                for (const std::uint16_t port : ports) {
                    Fd fd(connectLoopback(port));
                    if (!fd.valid())
                        return false;
                }
                return true;
            },
            10s);
        EXPECT_TRUE(all) << server->output().toStdString();
    }
    return server;
}

// trojan-gfw's server over TLS with the certificate and key in those PEM files; what is not a valid
// Trojan request goes to the fallback port, as the server does with probes and wrong passwords.
inline std::unique_ptr<ServerProcess> startTrojanGfw(const std::string &password, const QString &certificatePath,
                                                     const QString &keyPath, std::uint16_t fallbackPort)
{
    const std::uint16_t port = freePort();
    const std::string config = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" + std::to_string(port)
        + R"(,"remote_addr":"127.0.0.1","remote_port":)" + std::to_string(fallbackPort) + R"(,"password":[")" + password
        + R"("],"log_level":2,"ssl":{"cert":")" + certificatePath.toStdString() + R"(","key":")" + keyPath.toStdString()
        + R"(","alpn":["http/1.1"]}})";
    const QString path = QDir::temp().filePath(QStringLiteral("norvane-trojan-%1.json").arg(port));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(config));
    file.close();
    auto server = std::make_unique<ServerProcess>(findProgram("trojan"), QStringList{"-c", path}, port);
    QFile::remove(path); // read at start
    return server;
}

// A TCP server that sends back everything it receives; with a greeting, it speaks first.
class TcpEcho : public TcpTestServer
{
public:
    explicit TcpEcho(std::string greeting = {})
        : TcpTestServer([this](int fd) { serve(fd); })
        , m_greeting(std::move(greeting))
    {
    }

private:
    void serve(int fd)
    {
        if (!m_greeting.empty())
            sendAll(fd, m_greeting);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(fd, buffer, std::size_t(n)))
                break;
        }
        ::shutdown(fd, SHUT_WR);
    }
    std::string m_greeting;
};

// A UDP server on 127.0.0.1 that answers every datagram with "ECHO:" and the datagram.
class UdpEcho
{
public:
    UdpEcho()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this]() {
            std::vector<char> buffer(65536);
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = ::recvfrom(m_fd, buffer.data() + 5, buffer.size() - 5, 0,
                                             reinterpret_cast<sockaddr *>(&from), &fromLen);
                if (n < 0)
                    continue;
                {
                    const std::lock_guard lock(m_mutex);
                    m_payloads.emplace_back(buffer.data() + 5, std::size_t(n));
                }
                ++received;
                std::memcpy(buffer.data(), "ECHO:", 5);
                ::sendto(m_fd, buffer.data(), std::size_t(n) + 5, 0, reinterpret_cast<sockaddr *>(&from), fromLen);
            }
        });
    }
    ~UdpEcho()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Every datagram received so far, in order.
    [[nodiscard]] std::vector<std::string> payloads() const
    {
        const std::lock_guard lock(m_mutex);
        return m_payloads;
    }
    std::atomic<int> received{0};

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_payloads;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace coreservice_test

namespace coreservice_test {

// Debian's dante-server with CONNECT and UDP ASSOCIATE for loopback clients.
inline std::unique_ptr<ServerProcess> startDante()
{
    const std::uint16_t port = freePort();
    QString conf = QStringLiteral("logoutput: stderr\ninternal: 127.0.0.1 port = %1\nexternal: 127.0.0.1\n"
                                  "clientmethod: none\nsocksmethod: none\n")
                       .arg(port);
    if (::geteuid() == 0)
        conf += QStringLiteral("user.privileged: root\nuser.unprivileged: nobody\n");
    conf += QStringLiteral("client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
                           "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n");
    return std::make_unique<ServerProcess>(
        findProgram("danted"), QStringList{"-f", "{dir}/danted.conf", "-N", "1", "-p", "{dir}/danted.pid"}, port,
        QProcessEnvironment::systemEnvironment(), ServerProcess::Files{{"danted.conf", conf.toUtf8()}});
}

// The client side of a SOCKS5 UDP association, with blocking sockets: the control connection, the
// relay address the proxy answered with, and a UDP socket bound to sourceAddress.
class SocksUdpClient
{
public:
    explicit SocksUdpClient(std::uint16_t proxyPort, const char *sourceAddress = "127.0.0.1")
    {
        m_control = Fd(connectLoopback(proxyPort));
        if (!m_control.valid())
            return;
        const unsigned char greeting[3] = {5, 1, 0};
        unsigned char choice[2];
        const unsigned char request[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        unsigned char reply[10];
        if (!sendAll(m_control.get(), greeting, 3) || !recvExact(m_control.get(), choice, 2) || choice[1] != 0
            || !sendAll(m_control.get(), request, 10) || !recvExact(m_control.get(), reply, 10))
            return;
        replyCode = reply[1];
        if (reply[1] != 0 || reply[3] != 1)
            return;
        m_relay.sin_family = AF_INET;
        std::memcpy(&m_relay.sin_addr, reply + 4, 4);
        std::memcpy(&m_relay.sin_port, reply + 8, 2);
        relayAddress = inet_ntoa(m_relay.sin_addr);
        m_udp = socketFrom(sourceAddress);
    }

    // A UDP socket bound to address (port 0), with a short receive timeout.
    static Fd socketFrom(const char *address)
    {
        Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local);
        setTimeouts(fd.get(), 250ms);
        return fd;
    }

    static std::string header(const std::string &host, std::uint16_t port, std::uint8_t fragment = 0)
    {
        std::string h("\0\0", 2);
        h.push_back(char(fragment));
        in_addr v4{};
        if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
            h.push_back('\x01');
            h.append(reinterpret_cast<const char *>(&v4), 4);
        } else {
            h.push_back('\x03');
            h.push_back(char(host.size()));
            h += host;
        }
        h.push_back(char(port >> 8));
        h.push_back(char(port & 0xFF));
        return h;
    }

    [[nodiscard]] bool ok() const { return m_udp.valid(); }

    // Sends raw bytes to the relay from fd (this client's socket by default).
    void sendRaw(const std::string &datagram, int fd = -1) const
    {
        ::sendto(fd >= 0 ? fd : m_udp.get(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr *>(&m_relay), sizeof m_relay);
    }

    // Sends payload to host:port through the association until an answer comes (a datagram may be
    // lost); gives the answer's payload and its source as the header names it, or nullopt. The
    // datagram goes again after 250 ms without an answer, then after twice as long each time; the
    // answers still owed to those extra copies are passed over when they arrive later, during the
    // next exchanges, instead of being taken for their answers.
    std::optional<std::pair<std::string, std::string>> exchange(const std::string &host, std::uint16_t port,
                                                                const std::string &payload,
                                                                std::chrono::milliseconds limit = 15s)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + testing_support::scaled(limit);
        char buffer[65536];
        std::optional<std::pair<std::string, std::string>> answer;
        int sends = 0;
        std::chrono::milliseconds resendAfter = 250ms;
        while (!answer && Clock::now() < deadline) {
            sendRaw(header(host, port) + payload);
            ++sends;
            const auto resendAt = std::min(deadline, Clock::now() + resendAfter);
            resendAfter = std::min<std::chrono::milliseconds>(resendAfter * 2, 2s);
            while (!answer && Clock::now() < resendAt) {
                const ssize_t n = ::recv(m_udp.get(), buffer, sizeof buffer, 0);
                if (n < 10 || buffer[2] != 0)
                    continue;
                const auto address = norvane::coreservice::parseSocksAddress(
                    reinterpret_cast<const std::uint8_t *>(buffer + 3), std::size_t(n) - 3);
                if (!address)
                    continue;
                const std::size_t at = 3 + address->length;
                std::string body(buffer + at, std::size_t(n) - at);
                if (const auto late = m_late.find(body); late != m_late.end()) {
                    m_late.erase(late);
                    continue;
                }
                answer.emplace(std::move(body), address->destination.toString());
            }
        }
        if (answer) {
            for (int extra = 1; extra < sends; ++extra)
                m_late.insert(answer->first);
        }
        return answer;
    }

    void closeControl() { m_control = Fd(); }
    [[nodiscard]] const sockaddr_in &relay() const { return m_relay; }

    int replyCode = -1;
    std::string relayAddress;

private:
    Fd m_control;
    Fd m_udp;
    std::multiset<std::string> m_late;
    sockaddr_in m_relay{};
};

} // namespace coreservice_test
