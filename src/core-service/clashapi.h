#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

#include "core-service/connectiontable.h"
#include "core-service/coreconfig.h"

// The Clash-compatible REST controller that dashboards and scripts talk to, on the address of
// experimental.clash_api.external_controller while a configuration runs. It runs on the control loop
// and does its work through the same methods as the control socket (Backend::call), so the two can
// never disagree. With a secret every request must carry "Authorization: Bearer <secret>" (a
// WebSocket upgrade may carry it as "?token=" instead, since browsers cannot set headers there).
// Without a secret only this machine's own pages may call in: requests that name another host, or
// come from a web page elsewhere, are refused.
//
// /traffic, /memory and /logs (and /connections over WebSocket) are streams of JSON values, fed by
// publishTraffic and publishLog. Each stream client has a bounded queue; one that falls behind is
// dropped, so that a stalled reader costs neither memory nor time on the loops that carry traffic.
namespace norvane::coreservice {

namespace asio = boost::asio;
namespace json = boost::json;

class CoreRuntime;

class ClashApi : public std::enable_shared_from_this<ClashApi>
{
public:
    struct Backend
    {
        // A line for the core's own log (level as CoreEngine::log takes it).
        LogFunction log;
        // A control method ("core.selectProxy", ...); throws RpcFailure.
        std::function<asio::awaitable<json::value>(std::string method, json::object params)> call;
        std::function<std::shared_ptr<CoreRuntime>()> runtime;
        std::function<std::string()> mode;
    };

    ClashApi(asio::any_io_executor executor, Backend backend);
    ~ClashApi();

    // Listens on the configured address. Throws std::runtime_error naming the address.
    void start(const ClashApiSpec &spec);
    // Closes the listener and every client.
    void stop();
    // A reload that keeps the address may change the secret; streams opened with the old one end.
    void setSecret(std::string secret);
    // The run's totals and the process's resident memory, once a traffic interval: the figures of
    // the control socket's traffic events. /traffic sends the change since the last call per second.
    void publishTraffic(std::uint64_t up, std::uint64_t down, std::int64_t memory);
    // A line the core wrote to its log (0 most severe, 6 trace).
    void publishLog(LogLevel level, const std::string &message);
    [[nodiscard]] const ClashApiSpec &spec() const { return m_spec; }
    [[nodiscard]] std::uint16_t port() const;

    // Clients served at once; more are closed as they arrive.
    static constexpr std::size_t maxClients = 64;
    // The largest request head and body taken.
    static constexpr std::size_t maxHeaderBytes = 16 * 1024;
    static constexpr std::size_t maxBodyBytes = 64 * 1024;
    // What a stream client may have waiting for it before it is dropped.
    static constexpr std::size_t maxQueuedBytes = 256 * 1024;

    struct Subscriber;

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(asio::ip::tcp::socket socket);
    asio::awaitable<void> serveStream(std::shared_ptr<boost::beast::tcp_stream> stream,
                                      std::shared_ptr<Subscriber> subscriber,
                                      boost::beast::http::request<boost::beast::http::string_body> request);
    asio::awaitable<void> publishConnections();
    void publish(int kind, const std::string &line, int level = 0);
    void endStreams();

    asio::any_io_executor m_executor;
    Backend m_backend;
    ClashApiSpec m_spec;
    std::shared_ptr<asio::ip::tcp::acceptor> m_acceptor;
    std::size_t m_clients = 0;
    // Every open client, so that stop() can close them.
    std::vector<std::weak_ptr<boost::beast::tcp_stream>> m_streams;
    std::vector<std::weak_ptr<Subscriber>> m_subscribers;
    // The totals of the previous publishTraffic, to tell the rate.
    struct Sample
    {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Sample> m_lastTraffic;
    bool m_connectionsPending = false;
};

} // namespace norvane::coreservice
