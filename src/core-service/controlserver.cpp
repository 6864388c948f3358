#include "core-service/controlserver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/jsonrpc.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

using asio::use_awaitable;

class ControlSession : public std::enable_shared_from_this<ControlSession>
{
public:
    ControlSession(ControlServer &server, unixsocket::socket socket)
        : m_server(server)
        , m_socket(std::move(socket))
    {
    }

    void start()
    {
        asio::co_spawn(
            m_socket.get_executor(), [self = shared_from_this()]() { return self->readLoop(); }, asio::detached);
    }

    void close()
    {
        m_closed = true;
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_queue.clear();
        m_queuedBytes = 0;
    }

    void send(std::string line)
    {
        if (m_closed)
            return;
        m_queuedBytes += line.size();
        m_queue.push_back(std::move(line));
        if (m_queuedBytes > ControlServer::maxQueuedBytes) {
            // The client stopped reading; holding ever more output for it would exhaust memory.
            shutdownSession();
            return;
        }
        if (!m_writing) {
            m_writing = true;
            asio::co_spawn(
                m_socket.get_executor(), [self = shared_from_this()]() { return self->writeLoop(); }, asio::detached);
        }
    }

private:
    void shutdownSession()
    {
        if (m_closed)
            return;
        close();
        m_server.removeSession(shared_from_this());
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
            m_queuedBytes -= m_queue.front().size();
            m_queue.pop_front();
        }
        m_writing = false;
    }

    asio::awaitable<void> readLoop()
    {
        std::string buffer;
        std::vector<char> chunk(64 * 1024);
        bool discarding = false; // inside a line that was too long
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await m_socket.async_read_some(asio::buffer(chunk),
                                                                    asio::redirect_error(use_awaitable, ec));
            if (ec || m_closed)
                break;
            std::size_t scanFrom = buffer.size();
            buffer.append(chunk.data(), n);
            std::size_t lineStart = 0;
            for (;;) {
                const std::size_t nl = buffer.find('\n', std::max(scanFrom, lineStart));
                if (nl == std::string::npos)
                    break;
                if (!discarding)
                    handleLine(std::string_view(buffer).substr(lineStart, nl - lineStart));
                discarding = false;
                lineStart = nl + 1;
            }
            buffer.erase(0, lineStart);
            if (buffer.size() > ControlServer::maxLineBytes) {
                if (!discarding)
                    send(errorLine(nullptr, rpccode::parseError, "Parse error: request line too long"));
                discarding = true;
                buffer.clear();
            }
        }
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
        asio::co_spawn(
            m_socket.get_executor(),
            [self = shared_from_this(), request = std::move(*parsed.request)]() mutable {
                return self->run(std::move(request));
            },
            asio::detached);
    }

    asio::awaitable<void> run(RpcRequest request)
    {
        const json::value id = request.id;
        const bool answer = request.hasId;
        std::string line;
        try {
            json::value result = co_await m_server.m_engine.handle(std::move(request));
            line = resultLine(id, result);
        } catch (const RpcFailure &failure) {
            line = errorLine(id, failure.code(), failure.what());
        } catch (const std::exception &e) {
            line = errorLine(id, rpccode::internalError, std::string("Internal error: ") + e.what());
        }
        if (answer)
            send(std::move(line));
    }

    ControlServer &m_server;
    unixsocket::socket m_socket;
    std::deque<std::string> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;
    bool m_closed = false;
};

ControlServer::ControlServer(asio::any_io_executor executor, std::string home, Privileges privileges,
                             CoreEngine &engine)
    : m_executor(std::move(executor))
    , m_home(std::move(home))
    , m_socketPath(m_home + "/command.sock")
    , m_privileges(privileges)
    , m_engine(engine)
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
        probe.connect(unixsocket::endpoint(m_socketPath), ec);
        if (!ec)
            throw std::runtime_error("another norvane-core is already listening on " + m_socketPath);
        if (::unlink(m_socketPath.c_str()) != 0)
            throw std::runtime_error("cannot replace the stale socket " + m_socketPath + ": " + std::strerror(errno));
    }

    boost::system::error_code ec;
    const mode_t previousMask = ::umask(0177); // the socket file is created 0600
    m_acceptor.open(unixsocket(), ec);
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
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
            || !m_privileges.peerAllowed(credentials.uid)) {
            m_engine.log(3, "refused a control connection from uid " + std::to_string(credentials.uid));
            socket.close(ec);
            continue;
        }
        auto session = std::make_shared<ControlSession>(*this, std::move(socket));
        m_sessions.insert(session);
        session->start();
    }
}

} // namespace norvane::coreservice
