#pragma once

// Real proxy servers written by other people (Debian's shadowsocks-libev, v2ray, their plugins),
// started by a test on 127.0.0.1 and ended by their own process id; echo servers for TCP and UDP; and
// a runner for the core's Asio coroutines with a deadline, so that the core's protocol layers can be
// driven directly, without a running core.

#include <poll.h>

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <QStandardPaths>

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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(deadline - std::chrono::steady_clock::now());
    if (!done)
        throw std::runtime_error("the coroutine did not finish in time");
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// A server program run for one test. Ready once its TCP port accepts connections.
class ServerProcess
{
public:
    ServerProcess(const QString &program, const QStringList &arguments, std::uint16_t port,
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
        : m_port(port)
    {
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
    const QString path = QDir::temp().filePath(QStringLiteral("norvane-v2ray-%1.json").arg(port));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(config));
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QDir::tempPath());
    auto server = std::make_unique<ServerProcess>(findProgram("v2ray"), QStringList{"-config", path}, port, env);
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
    std::atomic<int> received{0};

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace coreservice_test
