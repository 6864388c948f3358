#include "core-service/controlserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/descriptors.h"
#include "core-service/jsonrpc.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// How often a connection that is not being read checks whether its client is still there.
constexpr auto hangUpCheckInterval = std::chrono::seconds(1);

class ControlSession : public std::enable_shared_from_this<ControlSession>
{
public:
    ControlSession(ControlServer &server, unixsocket::socket socket)
        : m_server(server)
        , m_socket(std::move(socket))
        , m_wake(m_socket.get_executor(), asio::steady_timer::time_point::max())
        , m_gone(m_socket.get_executor(), asio::steady_timer::time_point::max())
    {
    }

    void start()
    {
        asio::co_spawn(
            m_socket.get_executor(), [self = shared_from_this()]() { return self->readLoop(); }, asio::detached);
    }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_queue.clear();
        hold(m_queuedBytes, 0);
        // Wakes a read loop waiting for a free slot, and cancels the work still running for this client.
        m_wake.cancel();
        m_gone.cancel();
    }

    void send(std::string line)
    {
        if (m_closed)
            return;
        hold(m_queuedBytes, m_queuedBytes + line.size());
        m_queue.push_back(std::move(line));
        // Output that waits behind the answer being written means the client does not keep up; holding
        // ever more of it would exhaust memory. (One large answer alone is fine.)
        const bool behind = m_queue.size() > 1;
        if (behind
            && (m_queuedBytes > m_server.m_limits.maxQueuedBytes
                || (m_queuedBytes > m_server.m_limits.sessionAllowance
                    && m_server.m_heldBytes > m_server.m_limits.maxHeldBytes))) {
            // Closed first: the log line is an event sent to every connection.
            shutdownSession();
            m_server.m_engine.log(LogLevel::warn, "dropped a control connection that does not read its answers");
            return;
        }
        if (!m_writing) {
            m_writing = true;
            asio::co_spawn(
                m_socket.get_executor(), [self = shared_from_this()]() { return self->writeLoop(); }, asio::detached);
        }
    }

private:
    // Sets one of this session's byte counts and keeps the server's total in step.
    void hold(std::size_t &field, std::size_t value)
    {
        m_server.m_heldBytes = m_server.m_heldBytes - field + value;
        field = value;
    }

    void shutdownSession()
    {
        if (m_closed)
            return;
        close();
        m_server.removeSession(shared_from_this());
    }

    // Whether the client closed its end completely (a client that only shut down its sending side
    // still gets its answers).
    [[nodiscard]] bool clientHungUp()
    {
        pollfd p{m_socket.native_handle(), 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
    }

    [[nodiscard]] bool full(std::size_t nextBytes) const
    {
        const ControlLimits &limits = m_server.m_limits;
        return m_inFlight >= limits.maxRequestsInFlight
            || (m_inFlight > 0 && m_inFlightBytes + nextBytes > limits.maxInFlightBytes);
    }

    // Waits until this client's work leaves room for a request of nextBytes; false when the session
    // ended meanwhile.
    asio::awaitable<bool> waitForRoom(std::size_t nextBytes)
    {
        while (!m_closed && full(nextBytes)) {
            // Nothing reads the socket meanwhile, so a client that hangs up is noticed by looking.
            m_wake.expires_after(hangUpCheckInterval);
            boost::system::error_code ignored;
            co_await m_wake.async_wait(asio::redirect_error(use_awaitable, ignored));
            if (!m_closed && clientHungUp())
                shutdownSession();
        }
        co_return !m_closed;
    }

    asio::awaitable<void> writeLoop()
    {
        while (!m_queue.empty() && !m_closed) {
            boost::system::error_code ec;
            co_await asio::async_write(m_socket, asio::buffer(m_queue.front()),
                                       asio::redirect_error(use_awaitable, ec));
            if (ec || m_closed) {
                shutdownSession();
                break;
            }
            hold(m_queuedBytes, m_queuedBytes - m_queue.front().size());
            m_queue.pop_front();
        }
        m_writing = false;
    }

    asio::awaitable<void> readLoop()
    {
        const ControlLimits &limits = m_server.m_limits;
        std::string buffer;
        std::vector<char> chunk(64 * 1024);
        bool discarding = false; // inside a line that was refused
        for (;;) {
            if (!co_await waitForRoom(0))
                break;
            boost::system::error_code ec;
            const std::size_t n = co_await m_socket.async_read_some(asio::buffer(chunk),
                                                                    asio::redirect_error(use_awaitable, ec));
            if (ec || m_closed)
                break;
            std::size_t scanFrom = buffer.size();
            buffer.append(chunk.data(), n);
            hold(m_bufferedBytes, buffer.size());
            std::size_t lineStart = 0;
            for (;;) {
                const std::size_t nl = buffer.find('\n', std::max(scanFrom, lineStart));
                if (nl == std::string::npos)
                    break;
                if (!discarding) {
                    const std::string_view line = std::string_view(buffer).substr(lineStart, nl - lineStart);
                    if (!co_await waitForRoom(line.size()))
                        break;
                    handleLine(line);
                }
                discarding = false;
                lineStart = nl + 1;
            }
            if (m_closed)
                break;
            buffer.erase(0, lineStart);
            const char *refusal = nullptr;
            if (buffer.size() > limits.maxLineBytes)
                refusal = "Parse error: request line too long";
            else if (buffer.size() > limits.sessionAllowance && m_server.m_heldBytes > limits.maxHeldBytes)
                refusal = "Parse error: the service cannot hold a request this large now; try again later";
            if (refusal) {
                if (!discarding)
                    send(errorLine(nullptr, rpccode::parseError, refusal));
                discarding = true;
                buffer.clear();
                buffer.shrink_to_fit();
            }
            hold(m_bufferedBytes, buffer.size());
        }
        hold(m_bufferedBytes, 0);
        shutdownSession();
    }

    void handleLine(std::string_view line)
    {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            return; // blank lines are keep-alives, not requests
        ParsedLine parsed = parseRequestLine(line);
        if (parsed.errorResponse) {
            send(std::move(*parsed.errorResponse));
            return;
        }
        ++m_inFlight;
        hold(m_inFlightBytes, m_inFlightBytes + line.size());
        asio::co_spawn(
            m_socket.get_executor(),
            [self = shared_from_this(), request = std::move(*parsed.request), bytes = line.size()]() mutable {
                return self->run(std::move(request), bytes);
            },
            asio::detached);
    }

    // The answer line of a request; never throws.
    asio::awaitable<std::string> answer(RpcRequest request)
    {
        const json::value id = request.id;
        try {
            const RpcResult result = co_await m_server.m_engine.handle(std::move(request));
            co_return answerLine(id, result);
        } catch (const RpcFailure &failure) {
            co_return errorLine(id, failure.code(), failure.what());
        } catch (const std::exception &e) {
            co_return errorLine(id, rpccode::internalError, std::string("Internal error: ") + e.what());
        }
    }

    // Resolves (without an exception) once the client has gone.
    asio::awaitable<void> clientGone()
    {
        boost::system::error_code ignored;
        co_await m_gone.async_wait(asio::redirect_error(use_awaitable, ignored));
    }

    asio::awaitable<void> run(RpcRequest request, std::size_t bytes)
    {
        // Not a destructor: a frame destroyed unfinished at process exit must not touch the server.
        auto release = [this, bytes]() {
            --m_inFlight;
            hold(m_inFlightBytes, m_inFlightBytes - bytes);
            m_wake.cancel();
        };
        if (m_closed) {
            release();
            co_return; // the client left before its request started
        }
        const bool wantsAnswer = request.hasId;
        // Only delay tests wait on the network for long; every other method answers at once, and
        // racing it against the client leaving would only cost time (a quarter of the round trips).
        const bool waits = request.method == "core.testDelay" || request.method == "core.testGroupDelay";
        std::optional<std::string> line;
        try {
            if (waits) {
                // Whichever ends first wins: the client leaving cancels the test (it stops dialling).
                auto outcome = co_await (answer(std::move(request)) || clientGone());
                if (outcome.index() == 0)
                    line = std::move(std::get<0>(outcome));
            } else {
                line = co_await answer(std::move(request));
            }
        } catch (const std::exception &) {
            // only allocation can fail here; the client gets no answer, as if it had left
        }
        release();
        if (wantsAnswer && line)
            send(std::move(*line));
    }

    ControlServer &m_server;
    unixsocket::socket m_socket;
    asio::steady_timer m_wake; // cancelled when a request finishes or the session ends; a periodic check too
    asio::steady_timer m_gone; // cancelled when the session ends
    std::deque<std::string> m_queue;
    std::size_t m_queuedBytes = 0;
    std::size_t m_bufferedBytes = 0;
    std::size_t m_inFlightBytes = 0;
    std::size_t m_inFlight = 0;
    bool m_writing = false;
    bool m_closed = false;
};

ControlServer::ControlServer(asio::any_io_executor executor, std::string home, Privileges privileges,
                             CoreEngine &engine, ControlLimits limits)
    : m_executor(std::move(executor))
    , m_home(std::move(home))
    , m_socketPath(m_home + "/command.sock")
    , m_privileges(privileges)
    , m_engine(engine)
    , m_limits(limits)
    , m_acceptor(m_executor)
{
}

ControlServer::~ControlServer()
{
    stop();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

void ControlServer::start()
{
    if (m_socketPath.size() >= sizeof(sockaddr_un::sun_path))
        throw std::runtime_error("the socket path " + m_socketPath + " is too long");
    Privileges::AsRealUser asUser(m_privileges);

    // One service per home directory: the lock settles races between two starting instances.
    const std::string lockPath = m_socketPath + ".lock";
    m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_lockFd < 0)
        throw std::runtime_error("cannot open " + lockPath + ": " + std::strerror(errno));
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error("another norvane-core is already running for " + m_home);
    // The holder writes its process id into the lock, so the app can end exactly this home's
    // service (and no other) with a signal.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(m_lockFd, 0) != 0
        || ::pwrite(m_lockFd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        throw std::runtime_error("cannot write " + lockPath + ": " + std::strerror(errno));

    struct stat st
    {
    };
    if (::lstat(m_socketPath.c_str(), &st) == 0) {
        // Someone listening means another instance (one that does not take the lock); a file
        // nobody listens on is left over from a crash and is replaced.
        unixsocket::socket probe(m_executor);
        boost::system::error_code ec;
        probe.open(unixsocket(), ec);
        closeOnExec(probe);
        probe.connect(unixsocket::endpoint(m_socketPath), ec);
        if (!ec)
            throw std::runtime_error("another norvane-core is already listening on " + m_socketPath);
        if (::unlink(m_socketPath.c_str()) != 0)
            throw std::runtime_error("cannot replace the stale socket " + m_socketPath + ": " + std::strerror(errno));
    }

    boost::system::error_code ec;
    const mode_t previousMask = ::umask(0177); // the socket file is created 0600
    m_acceptor.open(unixsocket(), ec);
    closeOnExec(m_acceptor);
    if (!ec)
        m_acceptor.bind(unixsocket::endpoint(m_socketPath), ec);
    ::umask(previousMask);
    if (!ec)
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + m_socketPath + ": " + ec.message());
    ::chmod(m_socketPath.c_str(), 0600);
    m_listening = true;
    asio::co_spawn(m_executor, acceptLoop(), asio::detached);
}

void ControlServer::stop()
{
    if (m_listening) {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        Privileges::AsRealUser asUser(m_privileges);
        ::unlink(m_socketPath.c_str());
        m_listening = false;
    }
    auto sessions = std::move(m_sessions);
    m_sessions.clear();
    for (const auto &s : sessions)
        s->close();
}

void ControlServer::broadcast(const std::string &line)
{
    // Copy first: a send may drop a session that stopped reading.
    const auto sessions = m_sessions;
    for (const auto &s : sessions)
        s->send(line);
}

void ControlServer::removeSession(const std::shared_ptr<ControlSession> &session)
{
    m_sessions.erase(session);
}

asio::awaitable<void> ControlServer::acceptLoop()
{
    asio::steady_timer backoff(m_executor);
    auto pause = std::chrono::milliseconds(0);
    while (m_listening) {
        boost::system::error_code ec;
        unixsocket::socket socket = co_await m_acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (!m_listening)
            co_return;
        if (ec) {
            // Out of descriptors, most likely: the pending connection stays queued and would fail the
            // next accept at once. Wait, longer each time, instead of spinning.
            pause = std::clamp(pause * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
            backoff.expires_after(pause);
            co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        closeOnExec(socket);
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
            || !m_privileges.peerAllowed(credentials.uid)) {
            m_engine.log(LogLevel::warn, "refused a control connection from uid " + std::to_string(credentials.uid));
            socket.close(ec);
            continue;
        }
        if (m_sessions.size() >= m_limits.maxSessions) {
            m_engine.log(LogLevel::warn,
                         "refused a control connection: " + std::to_string(m_sessions.size()) + " are open already");
            socket.close(ec);
            continue;
        }
        auto session = std::make_shared<ControlSession>(*this, std::move(socket));
        m_sessions.insert(session);
        session->start();
    }
}

} // namespace norvane::coreservice
