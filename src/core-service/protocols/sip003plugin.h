#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core-service/destination.h"
#include "core-service/outbound.h"
#include "core-service/stream.h"

// A Shadowsocks plugin run the standard (SIP003) way: a child process told by its environment where
// the server is (SS_REMOTE_HOST, SS_REMOTE_PORT), where to listen (SS_LOCAL_HOST, SS_LOCAL_PORT: a free
// loopback port) and its options (SS_PLUGIN_OPTIONS). Connections to the server go to the local port
// and the plugin wraps them (obfuscation, WebSocket, TLS).
//
// The child starts with the first connection, is started again if it has exited, and is ended (by
// its process id, SIGTERM then SIGKILL) when the plugin object goes, that is when the configuration
// that owns the node stops. It also dies with the core (parent-death signal).
namespace norvane::coreservice {

class Sip003Plugin
{
public:
    // executable is the full path of the plugin program; name is what the configuration calls it.
    Sip003Plugin(std::string name, std::string executable, std::string options, Destination server);
    ~Sip003Plugin();
    Sip003Plugin(const Sip003Plugin &) = delete;
    Sip003Plugin &operator=(const Sip003Plugin &) = delete;

    // A connection through the plugin to the server: starts the plugin when it does not run and
    // connects to its port, waiting for the plugin to listen, within the context's deadline. Throws
    // DialFailure naming the plugin.
    asio::awaitable<StreamPtr> dial(const DialContext &context);

    // The running child's process id, or -1.
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] const std::string &name() const { return m_name; }

    // Where the program a configuration names as a plugin is installed; nullopt when it is not (or is
    // not a plugin this build runs). "v2ray-plugin" is also found under Debian's name for it.
    [[nodiscard]] static std::optional<std::string> find(const std::string &name);
    // The Debian package that provides a plugin, for messages.
    [[nodiscard]] static std::string packageOf(const std::string &name);

private:
    // Starts the child if it does not run and gives its port. Throws DialFailure.
    std::uint16_t ensureRunning();
    // Reaps the child if it has exited; gives its exit description then. Called with the mutex held.
    std::optional<std::string> reapIfExited();
    std::optional<std::string> reapIfExitedLocked();
    void stop();

    // Connections on several threads may start the plugin at once.
    std::mutex m_mutex;
    std::string m_name;
    std::string m_executable;
    std::string m_options;
    Destination m_server;
    pid_t m_pid = -1;
    std::uint16_t m_localPort = 0;
    std::optional<std::string> m_lastExit;
};

} // namespace norvane::coreservice
