#include "core-service/clashapi.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core-service/coreruntime.h"
#include "core-service/crypto/primitives.h"
#include "core-service/serviceerrors.h"

#ifndef NORVANE_CORE_VERSION
#define NORVANE_CORE_VERSION "0.0.0"
#endif

namespace norvane::coreservice {

// Resident memory of this process (coreengine.cpp).
std::int64_t residentMemoryBytes();

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

struct Reply
{
    http::status status = http::status::ok;
    std::optional<json::value> body; // none: an empty body (204 and the like)
};

Reply message(http::status status, const std::string &text)
{
    return Reply{status, json::value(json::object{{"message", text}})};
}

Reply notFound()
{
    return message(http::status::not_found, "Resource not found");
}

// Percent-decoding of a path segment or a query value; '+' is a space in a query.
std::string decode(std::string_view in, bool query)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%' && i + 2 < in.size() + 0 && std::isxdigit(static_cast<unsigned char>(in[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(char(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (c == '+' && query) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct Target
{
    std::vector<std::string> segments;
    std::map<std::string, std::string> query;
};

Target parseTarget(std::string_view target)
{
    Target t;
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    std::size_t at = 0;
    while (at < path.size()) {
        const auto slash = path.find('/', at);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at)
            t.segments.push_back(decode(path.substr(at, end - at), false));
        at = end + 1;
    }
    if (q != std::string_view::npos) {
        std::string_view rest = target.substr(q + 1);
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            const auto eq = pair.find('=');
            t.query[decode(pair.substr(0, eq), true)] = eq == std::string_view::npos
                ? std::string()
                : decode(pair.substr(eq + 1), true);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }
    return t;
}

// Compares without leaking where the texts differ, or (through the digests) how long the secret is.
bool sameSecret(std::string_view given, std::string_view secret)
{
    const auto a = crypto::sha256(crypto::Bytes(reinterpret_cast<const std::uint8_t *>(given.data()), given.size()));
    const auto b = crypto::sha256(crypto::Bytes(reinterpret_cast<const std::uint8_t *>(secret.data()), secret.size()));
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string isoTime(std::int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return text;
}

// The type names the dashboards know.
std::string clashType(const std::string &type)
{
    static const std::map<std::string, std::string> names{{"selector", "Selector"},
                                                          {"urltest", "URLTest"},
                                                          {"direct", "Direct"},
                                                          {"block", "Reject"},
                                                          {"socks", "Socks5"},
                                                          {"http", "Http"},
                                                          {"vmess", "Vmess"},
                                                          {"vless", "Vless"},
                                                          {"trojan", "Trojan"},
                                                          {"shadowsocks", "Shadowsocks"},
                                                          {"dns", "Dns"}};
    if (const auto it = names.find(type); it != names.end())
        return it->second;
    std::string out = type;
    if (!out.empty())
        out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

json::object proxyJson(const CoreRuntime &runtime, const OutboundSpec &o)
{
    json::object p;
    p["name"] = o.tag;
    p["type"] = clashType(o.type);
    p["udp"] = o.isGroup() || (o.leaf && o.leaf->supportsUdp());
    json::array history;
    if (const auto last = runtime.lastDelay(o.tag))
        history.push_back(json::object{{"time", isoTime(last->second)}, {"delay", last->first}});
    p["history"] = std::move(history);
    if (o.isGroup()) {
        p["now"] = runtime.selectedMember(o.tag);
        json::array all;
        for (const std::string &m : o.members)
            all.emplace_back(m);
        p["all"] = std::move(all);
    }
    return p;
}

// Every outbound by name, and GLOBAL: the groups first, as the dashboards list them.
json::object proxiesJson(const CoreRuntime &runtime)
{
    json::object proxies;
    json::array all;
    for (const OutboundSpec &o : runtime.config().outbounds) {
        proxies[o.tag] = proxyJson(runtime, o);
        all.emplace_back(o.tag);
    }
    const std::string final = runtime.config().finalOutbound();
    proxies["GLOBAL"] = json::object{{"name", "GLOBAL"},         {"type", "Selector"}, {"udp", true},
                                     {"history", json::array{}}, {"now", final},       {"all", std::move(all)}};
    return proxies;
}

// host:port split, brackets removed.
std::pair<std::string, std::string> splitHostPort(std::string_view text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(text), std::string()};
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    return {host, std::string(text.substr(colon + 1))};
}

// One of the core's connection objects in the form of the dashboards.
json::object connectionJson(const json::object &c)
{
    const auto [sourceIp, sourcePort] = splitHostPort(c.at("source").as_string());
    const auto [destinationHost, destinationPort] = splitHostPort(c.at("destination").as_string());
    const std::string host(c.at("host").as_string());
    json::object metadata{{"network", c.at("network")},
                          {"type", c.at("inbound")},
                          {"sourceIP", sourceIp},
                          {"sourcePort", sourcePort},
                          {"destinationIP", host.empty() ? destinationHost : std::string()},
                          {"destinationPort", destinationPort},
                          {"host", host},
                          {"dnsMode", "normal"},
                          {"processPath", ""}};
    // Node first, the route's choice last.
    json::array chains;
    const json::array &chain = c.at("chain").as_array();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        chains.push_back(*it);
    return json::object{{"id", std::to_string(c.at("id").to_number<std::uint64_t>())},
                        {"metadata", std::move(metadata)},
                        {"upload", c.at("upload")},
                        {"download", c.at("download")},
                        {"start", isoTime(c.at("started_at").to_number<std::int64_t>())},
                        {"chains", std::move(chains)},
                        {"rule", c.at("rule")},
                        {"rulePayload", ""}};
}

asio::awaitable<Reply> handleRequest(const ClashApi::Backend &backend, const http::request<http::string_body> &request,
                                     const Target &target);

} // namespace

ClashApi::ClashApi(asio::any_io_executor executor, Backend backend)
    : m_executor(std::move(executor))
    , m_backend(std::move(backend))
{
}

ClashApi::~ClashApi() = default;

void ClashApi::start(const ClashApiSpec &spec)
{
    m_spec = spec;
    const tcp::endpoint endpoint(asio::ip::make_address(spec.host), spec.port);
    auto acceptor = std::make_shared<tcp::acceptor>(m_executor);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("the Clash API cannot listen on "
                                 + Destination::fromHost(spec.host, spec.port).toString() + ": " + ec.message());
    m_acceptor = std::move(acceptor);
    asio::co_spawn(
        m_executor, [self = shared_from_this()]() { return self->acceptLoop(); }, asio::detached);
}

std::uint16_t ClashApi::port() const
{
    boost::system::error_code ec;
    return m_acceptor ? m_acceptor->local_endpoint(ec).port() : 0;
}

void ClashApi::stop()
{
    if (m_acceptor) {
        boost::system::error_code ignored;
        m_acceptor->close(ignored);
        m_acceptor.reset();
    }
    for (const auto &weak : m_streams) {
        if (auto stream = weak.lock())
            stream->socket().close();
    }
    m_streams.clear();
}

asio::awaitable<void> ClashApi::acceptLoop()
{
    const auto acceptor = m_acceptor;
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
        if (!acceptor->is_open())
            co_return;
        if (ec) {
            asio::steady_timer pause(m_executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        if (m_clients >= maxClients) {
            socket.close(ec);
            continue;
        }
        asio::co_spawn(
            m_executor,
            [self = shared_from_this(), socket = std::move(socket)]() mutable {
                return self->serve(std::move(socket));
            },
            asio::detached);
    }
}

asio::awaitable<void> ClashApi::serve(tcp::socket socket)
{
    ++m_clients;
    struct Leave
    {
        std::size_t &clients;
        ~Leave() { --clients; }
    } leave{m_clients};
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::erase_if(m_streams, [](const auto &w) { return w.expired(); });
    m_streams.push_back(stream);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(std::uint32_t(maxHeaderBytes));
        parser.body_limit(maxBodyBytes);
        stream->expires_after(std::chrono::seconds(60));
        boost::system::error_code ec;
        co_await http::async_read(*stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == http::error::body_limit || ec == http::error::header_limit) {
                http::response<http::string_body> tooLarge{http::status::payload_too_large, 11};
                tooLarge.set(http::field::connection, "close");
                tooLarge.prepare_payload();
                co_await http::async_write(*stream, tooLarge, asio::redirect_error(use_awaitable, ec));
            }
            break;
        }
        http::request<http::string_body> request = parser.release();
        const Target target = parseTarget(request.target());

        Reply reply;
        const bool preflight = request.method() == http::verb::options;
        if (preflight) {
            reply.status = http::status::no_content;
        } else {
            const std::string secret = m_spec.secret;
            bool allowed = secret.empty();
            if (!allowed) {
                const std::string_view authorization = request[http::field::authorization];
                allowed = authorization.starts_with("Bearer ") && sameSecret(authorization.substr(7), secret);
            }
            if (!allowed) {
                reply = message(http::status::unauthorized, "Unauthorized");
            } else {
                try {
                    reply = co_await handleRequest(m_backend, request, target);
                } catch (const RpcFailure &failure) {
                    reply = message(http::status::bad_request, failure.what());
                } catch (const std::exception &e) {
                    reply = message(http::status::internal_server_error, e.what());
                }
            }
        }

        http::response<http::string_body> response{reply.status, request.version()};
        response.set(http::field::server, "norvane-core");
        // Dashboards are web pages served from elsewhere: they need these to call in.
        response.set(http::field::access_control_allow_origin, "*");
        if (preflight) {
            response.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE, OPTIONS");
            response.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
            response.set(http::field::access_control_max_age, "600");
            if (request.find("Access-Control-Request-Private-Network") != request.end())
                response.set("Access-Control-Allow-Private-Network", "true");
        }
        if (reply.body) {
            response.set(http::field::content_type, "application/json");
            response.body() = json::serialize(*reply.body);
        }
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        stream->expires_after(std::chrono::seconds(60));
        co_await http::async_write(*stream, response, asio::redirect_error(use_awaitable, ec));
        if (ec || !response.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
}

namespace {

asio::awaitable<Reply> handleRequest(const ClashApi::Backend &backend, const http::request<http::string_body> &request,
                                     const Target &target)
{
    const auto &s = target.segments;
    const http::verb verb = request.method();
    const auto runtime = backend.runtime();

    if (s.empty() && verb == http::verb::get)
        co_return Reply{http::status::ok, json::value(json::object{{"hello", "clash"}})};
    if (s.size() == 1 && s[0] == "version" && verb == http::verb::get)
        co_return Reply{http::status::ok,
                        json::value(json::object{
                            {"version", "norvane-core " NORVANE_CORE_VERSION}, {"premium", false}, {"meta", true}})};

    if (!s.empty() && s[0] == "proxies") {
        if (!runtime)
            co_return notFound();
        if (s.size() == 1 && verb == http::verb::get)
            co_return Reply{http::status::ok, json::value(json::object{{"proxies", proxiesJson(*runtime)}})};
        const OutboundSpec *o = s.size() >= 2 ? runtime->config().outbound(s[1]) : nullptr;
        if (s.size() >= 2 && s[1] == "GLOBAL" && s.size() == 2 && verb == http::verb::get)
            co_return Reply{http::status::ok, proxiesJson(*runtime).at("GLOBAL")};
        if (!o)
            co_return notFound();
        if (s.size() == 2 && verb == http::verb::get)
            co_return Reply{http::status::ok, json::value(proxyJson(*runtime, *o))};
        if (s.size() == 2 && verb == http::verb::put) {
            boost::system::error_code ec;
            const json::value body = json::parse(request.body(), ec);
            const json::string *name = !ec && body.is_object() && body.as_object().contains("name")
                    && body.at("name").is_string()
                ? &body.at("name").as_string()
                : nullptr;
            if (!name)
                co_return message(http::status::bad_request, "Body invalid");
            if (o->type != "selector")
                co_return message(http::status::bad_request, "Must be a Selector");
            co_await backend.call("core.selectProxy",
                                  json::object{{"group_tag", o->tag}, {"outbound_tag", std::string(*name)}});
            co_return Reply{http::status::no_content, std::nullopt};
        }
        if (s.size() == 3 && s[2] == "delay" && verb == http::verb::get) {
            json::object params{{"tag", o->tag}};
            if (const auto t = target.query.find("timeout"); t != target.query.end())
                params["timeout_ms"] = std::atoll(t->second.c_str());
            if (const auto u = target.query.find("url"); u != target.query.end())
                params["url"] = u->second;
            const json::value result = co_await backend.call("core.testDelay", std::move(params));
            if (result.at("delay").as_int64() <= 0)
                co_return message(http::status::gateway_timeout,
                                  result.as_object().contains("error") ? std::string(result.at("error").as_string())
                                                                       : std::string("Timeout"));
            co_return Reply{http::status::ok, json::value(json::object{{"delay", result.at("delay")}})};
        }
        co_return notFound();
    }

    if (s.size() == 3 && s[0] == "group" && s[2] == "delay" && verb == http::verb::get) {
        const OutboundSpec *o = runtime ? runtime->config().outbound(s[1]) : nullptr;
        if (!o || !o->isGroup())
            co_return notFound();
        json::object params{{"group_tag", o->tag}};
        if (const auto t = target.query.find("timeout"); t != target.query.end())
            params["timeout_ms"] = std::atoll(t->second.c_str());
        if (const auto u = target.query.find("url"); u != target.query.end())
            params["url"] = u->second;
        co_return Reply{http::status::ok, co_await backend.call("core.testGroupDelay", std::move(params))};
    }

    if (s.size() == 1 && s[0] == "configs") {
        const json::value modes = co_await backend.call("core.queryMode", {});
        if (verb == http::verb::get) {
            json::object configs{{"port", 0},
                                 {"socks-port", 0},
                                 {"redir-port", 0},
                                 {"tproxy-port", 0},
                                 {"mixed-port", 0},
                                 {"allow-lan", false},
                                 {"bind-address", "*"},
                                 {"mode", modes.at("mode")},
                                 {"mode-list", modes.at("modes")},
                                 {"log-level", "info"},
                                 {"ipv6", false}};
            if (runtime) {
                for (const auto &inbound : runtime->inbounds()) {
                    if (inbound->spec().type == "mixed") {
                        configs["mixed-port"] = inbound->port();
                        configs["allow-lan"] = inbound->endpoint().address().is_unspecified();
                        configs["bind-address"] = inbound->spec().listen;
                        break;
                    }
                }
                const LogLevel level = runtime->config().logLevel;
                configs["log-level"] = runtime->config().logDisabled ? "silent"
                    : level >= LogLevel::debug                       ? "debug"
                    : level >= LogLevel::info                        ? "info"
                    : level >= LogLevel::warn                        ? "warning"
                                                                     : "error";
                configs["tun"] = json::object{{"enable", !runtime->tunInbounds().empty()}};
            }
            co_return Reply{http::status::ok, json::value(std::move(configs))};
        }
        if (verb == http::verb::patch) {
            boost::system::error_code ec;
            const json::value body = json::parse(request.body(), ec);
            if (ec || !body.is_object())
                co_return message(http::status::bad_request, "Body invalid");
            if (const json::value *mode = body.as_object().if_contains("mode"); mode && mode->is_string()) {
                // The exact name first, else the first that differs only in case; an unknown one is
                // ignored, as other controllers do.
                const std::string wanted(mode->as_string());
                std::optional<std::string> chosen;
                for (const json::value &m : modes.at("modes").as_array()) {
                    if (m.as_string() == wanted) {
                        chosen = std::string(m.as_string());
                        break;
                    }
                }
                for (const json::value &m : modes.at("modes").as_array()) {
                    if (chosen)
                        break;
                    if (std::equal(m.as_string().begin(), m.as_string().end(), wanted.begin(), wanted.end(),
                                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                        chosen = std::string(m.as_string());
                }
                if (chosen)
                    co_await backend.call("core.setMode", json::object{{"mode", *chosen}});
            }
            co_return Reply{http::status::no_content, std::nullopt};
        }
        if (verb == http::verb::put)
            co_return Reply{http::status::no_content, std::nullopt};
    }

    if (!s.empty() && s[0] == "connections") {
        if (s.size() == 1 && verb == http::verb::get) {
            const json::value listed = co_await backend.call("core.queryConnections", {});
            json::array connections;
            for (const json::value &c : listed.at("connections").as_array())
                connections.push_back(connectionJson(c.as_object()));
            co_return Reply{http::status::ok,
                            json::value(json::object{{"downloadTotal", listed.at("download")},
                                                     {"uploadTotal", listed.at("upload")},
                                                     {"connections", std::move(connections)},
                                                     {"memory", residentMemoryBytes()}})};
        }
        if (s.size() == 1 && verb == http::verb::delete_) {
            co_await backend.call("core.closeConnection", json::object{{"id", "all"}});
            co_return Reply{http::status::no_content, std::nullopt};
        }
        if (s.size() == 2 && verb == http::verb::delete_) {
            std::uint64_t id = 0;
            const auto [end, ec] = std::from_chars(s[1].data(), s[1].data() + s[1].size(), id);
            if (ec != std::errc() || end != s[1].data() + s[1].size())
                co_return notFound();
            co_await backend.call("core.closeConnection", json::object{{"id", id}});
            co_return Reply{http::status::no_content, std::nullopt};
        }
    }
    co_return notFound();
}

} // namespace

} // namespace norvane::coreservice
