#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "core-service/clashapi.h"
#include "core-service/coreruntime.h"
#include "core-service/jsonrpc.h"
#include "core-service/privileges.h"
#include "core-service/systemproxy.h"

// The service's behaviour behind the control socket: the state machine ("created", "starting",
// "running", "stopping"), the clash mode, the running configuration and every method of the
// contract. Events go out through onEvent to every connected client.
namespace norvane::coreservice {

namespace json = boost::json;

class CoreEngine
{
public:
    struct Options
    {
        std::string home;
        Privileges privileges = Privileges::current();
        // How desktop tools are run and found; tests replace both.
        CommandRunner runCommand;
        ToolFinder findTool;
        std::chrono::milliseconds trafficInterval{1000};
        // Where proxied connections are served; empty: on the engine's own executor.
        std::vector<asio::any_io_executor> trafficExecutors;
    };

    CoreEngine(asio::any_io_executor executor, Options options);
    ~CoreEngine();

    std::function<void(const char *method, const json::value &params)> onEvent;

    // Runs one request. Throws RpcFailure; any other exception is an internal error.
    asio::awaitable<RpcResult> handle(RpcRequest request);

    // After a crash the desktop may still point at a port that no longer listens.
    void restoreSystemProxyAfterCrash();
    // Stops the configuration and restores the desktop's proxy settings (process exit).
    void shutdown();

    [[nodiscard]] const std::string &state() const { return m_state; }
    // Whether a check or a build is running on the worker thread.
    [[nodiscard]] bool workerBusy() const { return m_workersBusy > 0; }
    [[nodiscard]] const std::string &mode() const { return m_mode; }

    void log(LogLevel level, const std::string &message);

private:
    asio::awaitable<json::value> startWithContent(const json::object &params);
    // The modes of the running configuration, then those of "Rule", "Global" and "Direct" it does
    // not name.
    [[nodiscard]] std::vector<std::string> knownModes() const;
    // The mode a requested name selects: a known mode by exact name, else ignoring case.
    [[nodiscard]] std::optional<std::string> modeNamed(const std::string &requested) const;
    // Runs work on the worker thread and resumes here with its result (or its exception).
    template <typename Work> auto offLoop(Work work) -> asio::awaitable<decltype(work())>;
    json::value stop();
    // Stops the running configuration and resets its connections. The desktop's proxy settings stay
    // registered when a replacement is about to start, so that they do not flap.
    void stopRuntime(bool keepSystemProxy);
    // Frees a configuration that no longer runs, off the control loop.
    void retire(std::shared_ptr<CoreRuntime> runtime);
    std::shared_ptr<ClashApi> makeClashApi();
    void restoreSystemProxy();
    void setState(const char *state);
    void setMode(const std::string &mode);
    asio::awaitable<void> trafficLoop(std::shared_ptr<RuntimeSwitch> run);
    [[nodiscard]] json::object trafficJson() const;

    asio::any_io_executor m_executor;
    Options m_options;
    SystemProxy m_systemProxy;
    std::shared_ptr<CoreRuntime> m_runtime;
    // The run the configuration in effect belongs to: from a start to the next stop, across reloads.
    std::shared_ptr<RuntimeSwitch> m_run;
    // The Clash API of the configuration in effect, when it asks for one.
    std::shared_ptr<ClashApi> m_clashApi;
    // The running configuration's default_mode, to tell whether a reload asks for another mode.
    std::string m_runtimeDefaultMode;
    std::shared_ptr<asio::steady_timer> m_trafficTimer;
    std::string m_state = "created";
    std::string m_mode = "Rule";
    std::vector<std::string> m_modes;
    // The mode as connections on the traffic threads read it.
    std::mutex m_sharedModeMutex;
    std::string m_sharedMode = "Rule";
    bool m_systemProxyApplied = false;
    std::string m_systemProxyTarget; // "host:port" registered with the desktop
    LogLevel m_logLevel = LogLevel::info;
    bool m_logDisabled = false;
    // Checks, conversions and builds of configurations: off the thread that serves the control socket.
    asio::thread_pool m_worker{1};
    std::atomic<int> m_workersBusy{0};
    // Counts starts and stops, so that a start whose build outlived a later request does not go ahead.
    std::uint64_t m_generation = 0;
    // The configuration of the last check that passed, with its text: the app checks a configuration
    // and then starts the same text, which is then not read a second time. Taken by the next start,
    // replaced by the next check, dropped by a stop; freed on the worker.
    struct CheckedConfig
    {
        std::string content;
        CoreConfig config;
    };
    std::shared_ptr<CheckedConfig> m_lastChecked;
    void dropLastChecked();
};

// Resident memory of this process in bytes.
[[nodiscard]] std::int64_t residentMemoryBytes();

} // namespace norvane::coreservice
