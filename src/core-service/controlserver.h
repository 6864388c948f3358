#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core-service/coreengine.h"
#include "core-service/privileges.h"

// The control socket: <home>/command.sock, mode 0600, owned by the real user. Every connection is
// checked with SO_PEERCRED; each one reads newline-delimited JSON-RPC requests, runs them
// concurrently (a slow delay test never holds up a state query) and writes answers in the order they
// finish. Events go to every connection.
namespace norvane::coreservice {

namespace asio = boost::asio;
using unixsocket = asio::local::stream_protocol;

class ControlSession;

class ControlServer
{
public:
    ControlServer(asio::any_io_executor executor, std::string home, Privileges privileges, CoreEngine &engine);
    ~ControlServer();

    // Takes the home directory's lock, replaces a stale socket file and listens. Throws
    // std::runtime_error, naming another instance that already listens.
    void start();
    // Stops listening, closes every connection and removes the socket file.
    void stop();

    void broadcast(const std::string &line);
    [[nodiscard]] std::string socketPath() const { return m_socketPath; }
    [[nodiscard]] std::size_t sessionCount() const { return m_sessions.size(); }

    // The longest request line accepted; configurations can be tens of megabytes.
    static constexpr std::size_t maxLineBytes = 256u << 20;
    // A client that stops reading is dropped once this much output waits for it.
    static constexpr std::size_t maxQueuedBytes = 64u << 20;

private:
    friend class ControlSession;
    asio::awaitable<void> acceptLoop();
    void removeSession(const std::shared_ptr<ControlSession> &session);

    asio::any_io_executor m_executor;
    std::string m_home;
    std::string m_socketPath;
    Privileges m_privileges;
    CoreEngine &m_engine;
    unixsocket::acceptor m_acceptor;
    std::set<std::shared_ptr<ControlSession>> m_sessions;
    int m_lockFd = -1;
    bool m_listening = false;
};

} // namespace norvane::coreservice
