#include "core-service/protocols/sip003plugin.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/descriptors.h"
#include "core-service/outbounddialer.h"
#include "core-service/privileges.h"

namespace norvane::coreservice {

namespace {

using Kind = DialFailure::Kind;

// A loopback port nobody listens on right now, for the plugin to take. Another program could take it
// first; the plugin then fails to listen, exits, and the next connection starts it on a new port.
std::uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "stopped";
}

} // namespace

Sip003Plugin::Sip003Plugin(std::string name, std::string executable, std::string options, Destination server)
    : m_name(std::move(name))
    , m_executable(std::move(executable))
    , m_options(std::move(options))
    , m_server(std::move(server))
{
}

Sip003Plugin::~Sip003Plugin()
{
    stop();
}

std::optional<std::string> Sip003Plugin::find(const std::string &name)
{
    const Privileges privileges = Privileges::current();
    if (name == "obfs-local")
        return privileges.findTool("obfs-local");
    if (name == "v2ray-plugin") {
        if (auto path = privileges.findTool("v2ray-plugin"))
            return path;
        return privileges.findTool("ss-v2ray-plugin");
    }
    return std::nullopt;
}

std::string Sip003Plugin::packageOf(const std::string &name)
{
    return name == "obfs-local" ? "simple-obfs" : name == "v2ray-plugin" ? "shadowsocks-v2ray-plugin" : name;
}

std::uint16_t Sip003Plugin::ensureRunning()
{
    std::lock_guard lock(m_mutex);
    if (m_pid > 0 && !reapIfExited())
        return m_localPort;
    const std::uint16_t port = freeLoopbackPort();
    if (port == 0)
        throw DialFailure(Kind::failed, "plugin \"" + m_name + "\": no free local port");

    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> environment = {
        "SS_REMOTE_HOST=" + m_server.host, "SS_REMOTE_PORT=" + std::to_string(m_server.port),
        "SS_LOCAL_HOST=127.0.0.1",         "SS_LOCAL_PORT=" + std::to_string(port),
        "SS_PLUGIN_OPTIONS=" + m_options,
    };
    const Privileges privileges = Privileges::current();
    if (!privileges.elevated()) {
        // Plugins may read their usual environment (a certificate store path, a proxy for their own
        // look-ups); an elevated core passes nothing it was given.
        for (char **e = environ; *e; ++e) {
            if (std::string_view(*e).rfind("SS_", 0) != 0)
                environment.emplace_back(*e);
        }
    } else {
        environment.emplace_back("PATH=/usr/bin:/bin");
    }
    std::vector<char *> env;
    for (std::string &e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = m_executable;
    char *argv[] = {program.data(), nullptr};
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0)
        throw DialFailure(Kind::failed, "plugin \"" + m_name + "\" cannot be started: " + std::strerror(errno));
    if (pid == 0) {
        // The plugin ends with the core, whatever way the core ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        // The plugin holds none of the core's listeners or users' connections.
        closeDescriptorsFrom(3);
        if (privileges.elevated() && ::geteuid() != privileges.realUid()) {
            // A plugin never runs with the privileges of a set-user-id core (which normally gave
            // root up at start already).
            if (::setgroups(0, nullptr) != 0
                || ::setresgid(privileges.realGid(), privileges.realGid(), privileges.realGid()) != 0
                || ::setresuid(privileges.realUid(), privileges.realUid(), privileges.realUid()) != 0)
                ::_exit(126);
        }
        ::execve(argv[0], argv, env.data());
        ::_exit(127);
    }
    m_pid = pid;
    m_localPort = port;
    m_lastExit.reset();
    return port;
}

std::optional<std::string> Sip003Plugin::reapIfExitedLocked()
{
    std::lock_guard lock(m_mutex);
    return reapIfExited();
}

std::optional<std::string> Sip003Plugin::reapIfExited()
{
    if (m_pid <= 0)
        return std::nullopt;
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == 0)
        return std::nullopt;
    m_pid = -1;
    m_lastExit = done < 0 ? std::string("is gone") : describeStatus(status);
    return m_lastExit;
}

void Sip003Plugin::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_pid <= 0)
        return;
    // Our own child, not yet reaped: the process id cannot have been reused by another process.
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 40; ++i) {
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done != 0) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

asio::awaitable<StreamPtr> Sip003Plugin::dial(const DialContext &context)
{
    const auto executor = co_await asio::this_coro::executor;
    const Destination local = Destination::fromHost("127.0.0.1", ensureRunning());
    // A plugin just started needs a moment to listen: refused connections are retried until the
    // deadline, with short pauses that grow.
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        try {
            tcp::socket socket = co_await dialDirect(local, context.deadline);
            co_return std::make_unique<TcpStream>(std::move(socket));
        } catch (const DialFailure &failure) {
            if (const auto exit = reapIfExitedLocked())
                throw DialFailure(Kind::failed, "plugin \"" + m_name + "\" " + *exit);
            if (failure.kind() != Kind::refused)
                throw DialFailure(failure.kind(), "plugin \"" + m_name + "\": " + failure.what());
        }
        if (std::chrono::steady_clock::now() + pause >= context.deadline)
            throw DialFailure(Kind::timeout, "plugin \"" + m_name + "\" did not start listening in time");
        asio::steady_timer timer(executor, pause);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

} // namespace norvane::coreservice
