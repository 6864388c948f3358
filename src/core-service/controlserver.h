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
//
// Memory stays bounded whatever clients do: each connection has a few requests worked on at a time
// (it is not read further until one finishes), a client that stops reading is dropped once its
// output piles up, the bytes held for all connections together have a ceiling, and the work of a
// client that hangs up is cancelled.
namespace norvane::coreservice {

namespace asio = boost::asio;
using unixsocket = asio::local::stream_protocol;

class ControlSession;

struct ControlLimits
{
    // The longest request line accepted; configurations can be tens of megabytes.
    std::size_t maxLineBytes = 256u << 20;
    // A client that stops reading is dropped once this much output waits behind the answer being
    // written.
    std::size_t maxQueuedBytes = 64u << 20;
    // Requests of one connection worked on at once, and their size together (a single request of
    // any accepted size always runs); beyond either, the connection is not read until one finishes.
    std::size_t maxRequestsInFlight = 16;
    std::size_t maxInFlightBytes = 64u << 20;
    // Everything held for all connections together: unfinished request lines, requests being
    // worked on and output waiting to be written. A connection holding less than sessionAllowance
    // is never refused on this account, so the app's ordinary requests always get through.
    std::size_t maxHeldBytes = 512u << 20;
    std::size_t sessionAllowance = 1u << 20;
    std::size_t maxSessions = 32;
};

class ControlServer
{
public:
    ControlServer(asio::any_io_executor executor, std::string home, Privileges privileges, CoreEngine &engine,
                  ControlLimits limits = {});
    ~ControlServer();

    // Takes the home directory's lock, replaces a stale socket file and listens. Throws
    // std::runtime_error, naming another instance that already listens.
    void start();
    // Stops listening, closes every connection and removes the socket file.
    void stop();

    void broadcast(const std::string &line);
    [[nodiscard]] std::string socketPath() const { return m_socketPath; }
    [[nodiscard]] std::size_t sessionCount() const { return m_sessions.size(); }
    [[nodiscard]] std::size_t heldBytes() const { return m_heldBytes; }
    [[nodiscard]] const ControlLimits &limits() const { return m_limits; }

private:
    friend class ControlSession;
    asio::awaitable<void> acceptLoop();
    void removeSession(const std::shared_ptr<ControlSession> &session);

    asio::any_io_executor m_executor;
    std::string m_home;
    std::string m_socketPath;
    Privileges m_privileges;
    CoreEngine &m_engine;
    ControlLimits m_limits;
    std::size_t m_heldBytes = 0;
    unixsocket::acceptor m_acceptor;
    std::set<std::shared_ptr<ControlSession>> m_sessions;
    int m_lockFd = -1;
    bool m_listening = false;
};

} // namespace norvane::coreservice
