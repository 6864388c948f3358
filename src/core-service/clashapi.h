#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json.hpp>

#include "core-service/connectiontable.h"
#include "core-service/coreconfig.h"

// The Clash-compatible REST controller that dashboards and scripts talk to, on the address of
// experimental.clash_api.external_controller while a configuration runs. It runs on the control loop
// and does its work through the same methods as the control socket (Backend::call), so the two can
// never disagree. With a secret every request must carry "Authorization: Bearer <secret>".
namespace norvane::coreservice {

namespace asio = boost::asio;
namespace json = boost::json;

class CoreRuntime;

class ClashApi : public std::enable_shared_from_this<ClashApi>
{
public:
    struct Backend
    {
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
    // A reload that keeps the address may change the secret.
    void setSecret(std::string secret) { m_spec.secret = std::move(secret); }
    [[nodiscard]] const ClashApiSpec &spec() const { return m_spec; }
    [[nodiscard]] std::uint16_t port() const;

    // Clients served at once; more are closed as they arrive.
    static constexpr std::size_t maxClients = 64;
    // The largest request head and body taken.
    static constexpr std::size_t maxHeaderBytes = 16 * 1024;
    static constexpr std::size_t maxBodyBytes = 64 * 1024;

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(asio::ip::tcp::socket socket);

    asio::any_io_executor m_executor;
    Backend m_backend;
    ClashApiSpec m_spec;
    std::shared_ptr<asio::ip::tcp::acceptor> m_acceptor;
    std::size_t m_clients = 0;
    // Every open client, so that stop() can close them.
    std::vector<std::weak_ptr<boost::beast::tcp_stream>> m_streams;
};

} // namespace norvane::coreservice
