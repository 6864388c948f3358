/*
 * Serves a Clash-style HTTP controller for dashboards on one listening socket. acceptLoop hands
 * each connection to serve, which reads requests in a keep-alive loop and checks the secret, or
 * without one checks that Host and Origin name this machine. Allowed requests are answered through
 * handleRequest from the CoreRuntime and backend calls, or the connection is handed to
 * serveStream. Streaming clients are Subscribers held weakly by ClashApi: publishTraffic and
 * publishLog push serialized lines into their queues, and serveStream writes them out as chunked
 * HTTP or WebSocket frames. start must run first, and ClashApi must be owned by a shared_ptr.
 */
#include "core-service/clashapi.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core-service/coreruntime.h"
#include "core-service/crypto/primitives.h"
#include "core-service/serviceerrors.h"

#ifndef NORVANE_CORE_VERSION
// Reported by /version after "norvane-core ".
#define NORVANE_CORE_VERSION "0.0.0"
#endif

namespace norvane::coreservice {

// Resident memory of this process (coreengine.cpp).
std::int64_t residentMemoryBytes();

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

struct Reply
{
    // serve treats ok as "nothing decided yet": only a reply still at ok goes on to handleRequest.
    http::status status = http::status::ok;
    std::optional<json::value> body; // none: an empty body (204 and the like)
};

Reply message(http::status status, const std::string &text)
{
    // The body is {"message": text}, the shape dashboards show for an error.
    return Reply{status, json::value(json::object{{"message", text}})};
}

Reply notFound()
{
    return message(http::status::not_found, "Resource not found");
}

// Percent-decoding of a path segment or a query value; '+' is a space in a query.
std::string decode(std::string_view in, bool query)
{
    // For example "a%2Fb+c" gives "a/b+c" as a path segment and "a/b c" as a query value.
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // Decodes only when two hex digits follow, so "%zz" or a trailing "%4" passes through
        // unchanged.
        if (c == '%' && i + 2 < in.size() + 0 && std::isxdigit(static_cast<unsigned char>(in[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            // The two digits are read in base 16: "%2F" becomes '/'.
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
    // For "/proxies/a%20b/delay?timeout=500" this gives segments ["proxies", "a b", "delay"] and
    // query {timeout: "500"}.
    Target t;
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    std::size_t at = 0;
    while (at < path.size()) {
        const auto slash = path.find('/', at);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        // Empty pieces are skipped, so "/proxies//x/" gives ["proxies", "x"] and "/" gives no
        // segments, which is the root route.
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
            // A key without '=' maps to an empty value, and a repeated key keeps its last value.
            t.query[decode(pair.substr(0, eq), true)] = eq == std::string_view::npos
                ? std::string()
                : decode(pair.substr(eq + 1), true);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }
    return t;
}

// The host part of a Host header or an origin's authority, without brackets, port or a final dot, in
// lower case.
std::string hostOnly(std::string_view authority)
{
    std::string host;
    if (authority.starts_with('[')) {
        // For "[::1]:9090", the text between the brackets: "::1".
        host = authority.substr(1, authority.find(']') - 1);
    } else {
        // Otherwise everything before the first colon: "LocalHost.:9090" ends as "localhost" once
        // the dot is dropped and the case lowered.
        host = authority.substr(0, authority.find(':'));
    }
    if (host.ends_with('.'))
        host.pop_back();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return host;
}

// A name that only ever means this machine: what a page of this machine, or a local tool, uses to
// reach the controller, and what a page elsewhere cannot make a browser send (it can make its own
// name resolve to 127.0.0.1, but the browser then sends that name).
bool thisMachine(const std::string &host, const std::string &configured)
{
    // configured is the listening host as written in the controller's settings.
    if (host == "localhost" || host == configured)
        return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// "http://localhost:8080" -> "localhost"; empty when it is not an origin a page can have ("null").
std::string originHost(std::string_view origin)
{
    const auto scheme = origin.find("://");
    // An origin such as "null" has no scheme separator; its empty host then fails thisMachine, so
    // without a secret such pages are refused.
    if (scheme == std::string_view::npos)
        return {};
    const std::string_view rest = origin.substr(scheme + 3);
    // The authority ends at the first '/', and hostOnly then strips the port and brackets.
    return hostOnly(rest.substr(0, rest.find('/')));
}

// Without a secret the controller trusts whoever reaches it, which on a loopback address is this
// machine's users, but also any web page their browser shows: a page elsewhere may send requests to
// 127.0.0.1 (or to a name of its own that it makes resolve there). So without a secret a request
// must name this machine as its Host and, when it comes from a page, come from a page of this
// machine. With a secret the secret is the authority, and dashboards served from anywhere may use
// it. Returns why a request is refused, or nothing.
std::optional<std::string> refusedWithoutSecret(const http::request<http::string_body> &request,
                                                const std::string &configuredHost)
{
    // Only a Host header that is present is checked; a request without one is not refused here.
    if (const auto host = request.find(http::field::host); host != request.end()) {
        if (!thisMachine(hostOnly(host->value()), configuredHost))
            return "Forbidden: the controller is reached as " + std::string(host->value())
                + "; without a secret only as 127.0.0.1 or localhost";
    }
    // Requests without Origin, from tools rather than pages, are judged by Host alone.
    if (const auto origin = request.find(http::field::origin); origin != request.end()) {
        if (!thisMachine(originHost(origin->value()), configuredHost))
            return "Forbidden: pages from " + std::string(origin->value())
                + " may use this controller only when it has a secret";
    }
    return std::nullopt;
}

// The Access-Control-Allow-Origin a response carries: any page with a secret; without one the
// page's own origin once refusedWithoutSecret let it through.
std::string allowedOrigin(const http::request<http::string_body> &request, bool hasSecret)
{
    if (hasSecret)
        return "*";
    const auto origin = request.find(http::field::origin);
    // Without an Origin header the result is empty, and setCors then adds nothing.
    return origin == request.end() ? std::string() : std::string(origin->value());
}

template <typename Fields> void setCors(http::header<false, Fields> &response, const std::string &origin)
{
    if (origin.empty())
        return;
    response.set(http::field::access_control_allow_origin, origin);
    // Vary: Origin tells caches that this header differs per requesting origin.
    if (origin != "*")
        response.set(http::field::vary, "Origin");
}

// The streams a client may open, and the log levels /logs takes.
enum StreamKind { trafficStream, memoryStream, logsStream, connectionsStream };

const char *streamName(int kind)
{
    // Any value other than the first three names "connections".
    switch (kind) {
    case trafficStream: return "traffic";
    case memoryStream: return "memory";
    case logsStream: return "logs";
    default: return "connections";
    }
}

// The most verbose level a /logs client takes, by the names dashboards send; nothing: an unknown one.
std::optional<int> logLevelNamed(std::string_view name)
{
    // Both trace and debug map to the most verbose level. An absent level query arrives here as an
    // empty name and counts as info. A message passes publish when its int(level) is at most the
    // number returned.
    if (name == "debug" || name == "trace")
        return 6;
    if (name.empty() || name == "info")
        return 4;
    if (name == "warning" || name == "warn")
        return 3;
    if (name == "error")
        return 2;
    if (name == "silent")
        return -1;
    return std::nullopt;
}

const char *logTypeName(LogLevel level)
{
    // Levels at or below error map to "error", and any level above info maps to "debug".
    return level <= LogLevel::error ? "error"
        : level == LogLevel::warn   ? "warning"
        : level == LogLevel::info   ? "info"
                                    : "debug";
}

// Compares without leaking where the texts differ, or (through the digests) how long the secret is.
bool sameSecret(std::string_view given, std::string_view secret)
{
    // Hashing first gives both sides the same length, so CRYPTO_memcmp compares in constant time
    // whatever the lengths of the inputs.
    const auto a = crypto::sha256(crypto::Bytes(reinterpret_cast<const std::uint8_t *>(given.data()), given.size()));
    const auto b = crypto::sha256(crypto::Bytes(reinterpret_cast<const std::uint8_t *>(secret.data()), secret.size()));
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string isoTime(std::int64_t ms)
{
    // Milliseconds since the epoch, in UTC: 1500 gives "1970-01-01T00:00:01.500Z".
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
    // Unknown types get a capital first letter: "foo" becomes "Foo".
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
    // Groups always claim UDP; a leaf claims it only when it exists and supports UDP.
    p["udp"] = o.isGroup() || (o.leaf && o.leaf->supportsUdp());
    json::array history;
    // Only the last measured delay is kept, so history holds zero or one entry; first is the delay
    // and second its time in milliseconds.
    if (const auto last = runtime.lastDelay(o.tag))
        history.push_back(json::object{{"time", isoTime(last->second)}, {"delay", last->first}});
    p["history"] = std::move(history);
    if (o.isGroup()) {
        // now is the member the group currently uses; all lists the members in configuration
        // order.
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
    // proxies is keyed by tag, while all keeps configuration order for GLOBAL.
    for (const OutboundSpec &o : runtime.config().outbounds) {
        proxies[o.tag] = proxyJson(runtime, o);
        all.emplace_back(o.tag);
    }
    const std::string final = runtime.config().finalOutbound();
    // GLOBAL is not an outbound: it is made up here, with the final outbound as its choice.
    proxies["GLOBAL"] = json::object{{"name", "GLOBAL"},         {"type", "Selector"}, {"udp", true},
                                     {"history", json::array{}}, {"now", final},       {"all", std::move(all)}};
    return proxies;
}

// host:port split, brackets removed.
std::pair<std::string, std::string> splitHostPort(std::string_view text)
{
    // Splits at the last colon, so "[::1]:53" gives "::1" and "53"; text without a colon gets an
    // empty port.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(text), std::string()};
    std::string host(text.substr(0, colon));
    // Drops the first and last characters when the host part starts with '['.
    if (host.size() >= 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    return {host, std::string(text.substr(colon + 1))};
}

// One of the core's connection objects in the form of the dashboards.
json::object connectionJson(const json::object &c)
{
    // Each at() throws when the core omits a field; serve answers such a failure with 500, and
    // publishConnections drops it.
    const auto [sourceIp, sourcePort] = splitHostPort(c.at("source").as_string());
    const auto [destinationHost, destinationPort] = splitHostPort(c.at("destination").as_string());
    const std::string host(c.at("host").as_string());
    // destinationIP is filled only when the connection has no host name, so dashboards show one or
    // the other.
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
    // The chain is reversed: a core chain ["group", "node"] is sent as ["node", "group"].
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        chains.push_back(*it);
    // The numeric id is sent as a decimal string, which the DELETE route parses back.
    return json::object{{"id", std::to_string(c.at("id").to_number<std::uint64_t>())},
                        {"metadata", std::move(metadata)},
                        {"upload", c.at("upload")},
                        {"download", c.at("download")},
                        {"start", isoTime(c.at("started_at").to_number<std::int64_t>())},
                        {"chains", std::move(chains)},
                        {"rule", c.at("rule")},
                        {"rulePayload", ""}};
}

// The connections in the form of the dashboards, with the run's totals and the process's memory.
asio::awaitable<json::value> connectionsSnapshot(const ClashApi::Backend &backend)
{
    // One query gives both the connection list and the run's totals.
    const json::value listed = co_await backend.call("core.queryConnections", {});
    json::array connections;
    for (const json::value &c : listed.at("connections").as_array())
        connections.push_back(connectionJson(c.as_object()));
    co_return json::object{{"downloadTotal", listed.at("download")},
                           {"uploadTotal", listed.at("upload")},
                           {"connections", std::move(connections)},
                           {"memory", residentMemoryBytes()}};
}

asio::awaitable<Reply> handleRequest(const ClashApi::Backend &backend, const http::request<http::string_body> &request,
                                     const Target &target);

} // namespace

// One client of a stream: what waits to be sent to it, and why its stream ends. Everything here is
// touched on the control loop only.
struct ClashApi::Subscriber
{
    Subscriber(asio::any_io_executor executor, int kind, int maxLevel)
        : kind(kind)
        , maxLevel(maxLevel)
        , wake(std::move(executor))
    {
    }

    void push(const std::string &line)
    {
        // Once the subscriber is finishing, dropped or gone, nothing more is queued.
        if (finishing || behind || gone)
            return;
        // The limit counts only bytes serveStream has not yet taken; the line that would cross it
        // is discarded along with the queue.
        if (queuedBytes + line.size() > maxQueuedBytes) {
            // It reads slower than the lines come: rather than hold ever more for it, it is let go
            // (a dashboard reconnects and starts from the current figures).
            behind = true;
            lines.clear();
            queuedBytes = 0;
            // Closing the socket makes a pending write fail, so serveStream leaves its loop and
            // sees behind.
            closeSocket(); // a write that waits for it fails now
        } else {
            queuedBytes += line.size();
            lines.push_back(line);
        }
        // Wakes serveStream's wait whether a line was queued or the subscriber was dropped.
        wake.cancel();
    }
    // Ends the stream cleanly after what is queued, or cuts it if that takes too long (a client that
    // does not read).
    void end()
    {
        if (finishing)
            return;
        // Idempotent: only the first call arms the five-second deadline.
        finishing = true;
        wake.cancel();
        deadline.expires_after(std::chrono::seconds(5));
        deadline.async_wait([this](boost::system::error_code ec) {
            // A cancelled timer reports an error and leaves the socket alone; expiry closes it,
            // which ends serveStream's pending read or write.
            if (!ec)
                closeSocket();
        });
    }
    void closeSocket()
    {
        boost::system::error_code ignored;
        // A weak reference: before serveStream sets it, or after the connection is gone, this does
        // nothing.
        if (auto s = socket.lock())
            s->socket().close(ignored);
    }

    const int kind;
    const int maxLevel; // /logs: the most verbose level sent
    std::deque<std::string> lines;
    // Kept equal to the total size of lines by push and serveStream.
    std::size_t queuedBytes = 0;
    bool finishing = false; // the controller stops: end the stream cleanly
    bool behind = false;    // its queue overflowed: drop it
    bool gone = false;      // the client closed or the socket failed
    // serveStream waits on wake with no expiry; cancel() is the only thing that wakes it.
    asio::steady_timer wake;
    asio::steady_timer deadline{wake.get_executor()};
    std::weak_ptr<beast::tcp_stream> socket;
};

ClashApi::ClashApi(asio::any_io_executor executor, Backend backend)
    : m_executor(std::move(executor))
    , m_backend(std::move(backend))
{
}

ClashApi::~ClashApi() = default;

void ClashApi::start(const ClashApiSpec &spec)
{
    // Stored first, because serve reads the secret and the host from m_spec.
    m_spec = spec;
    // make_address throws for a host that is not a literal address, so a name is not accepted
    // here.
    const tcp::endpoint endpoint(asio::ip::make_address(spec.host), spec.port);
    auto acceptor = std::make_shared<tcp::acceptor>(m_executor);
    // Each step runs only if the previous one succeeded, and the first error goes into the
    // message.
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
    // Set only after listening succeeds, so port() stays 0 on failure.
    m_acceptor = std::move(acceptor);
    // shared_from_this requires that a shared_ptr owns this object; the spawned loop keeps it
    // alive.
    asio::co_spawn(
        m_executor, [self = shared_from_this()]() { return self->acceptLoop(); }, asio::detached);
}

std::uint16_t ClashApi::port() const
{
    boost::system::error_code ec;
    // Reads the bound port, which differs from spec.port when that was 0 and the system chose;
    // gives 0 before start, after stop or on error.
    return m_acceptor ? m_acceptor->local_endpoint(ec).port() : 0;
}

void ClashApi::stop()
{
    if (m_acceptor) {
        boost::system::error_code ignored;
        // Closing makes acceptLoop's pending accept complete, and its is_open check then ends the
        // loop.
        m_acceptor->close(ignored);
        m_acceptor.reset();
    }
    // m_streams lists only request/response connections, which are cut; streaming ones were
    // removed by serveStream and are ended cleanly below.
    for (const auto &weak : m_streams) {
        if (auto stream = weak.lock())
            stream->socket().close();
    }
    m_streams.clear();
    endStreams();
}

void ClashApi::endStreams()
{
    for (const auto &weak : m_subscribers) {
        if (auto subscriber = weak.lock())
            subscriber->end();
    }
    // Each subscriber stays alive through serveStream's own reference until its stream finishes.
    m_subscribers.clear();
}

void ClashApi::setSecret(std::string secret)
{
    // Setting the same secret changes nothing and keeps streams open.
    if (secret == m_spec.secret)
        return;
    m_spec.secret = std::move(secret);
    // Streams opened under the old secret must reconnect; request/response connections read
    // m_spec.secret anew for each request.
    endStreams();
}

void ClashApi::publish(int kind, const std::string &line, int level)
{
    for (const auto &weak : m_subscribers) {
        // The level test applies to every kind; subscribers of streams other than logs have
        // maxLevel 0.
        if (auto subscriber = weak.lock(); subscriber && subscriber->kind == kind && level <= subscriber->maxLevel)
            subscriber->push(line);
    }
}

void ClashApi::publishTraffic(std::uint64_t up, std::uint64_t down, std::int64_t memory)
{
    // Pruned first, so the empty check below sees only live subscribers.
    std::erase_if(m_subscribers, [](const auto &w) { return w.expired(); });
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t upRate = 0;
    std::uint64_t downRate = 0;
    if (m_lastTraffic) {
        // Rates are per second over the real interval: 5000 more bytes up after 500 ms give 10000;
        // a counter that went down gives 0.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastTraffic->at).count();
        if (ms > 0) {
            upRate = (up > m_lastTraffic->up ? up - m_lastTraffic->up : 0) * 1000 / std::uint64_t(ms);
            downRate = (down > m_lastTraffic->down ? down - m_lastTraffic->down : 0) * 1000 / std::uint64_t(ms);
        }
    }
    // The sample is stored even without subscribers, so a new client's first rate covers one
    // interval; the very first call has no earlier sample and sends zeros.
    m_lastTraffic = Sample{up, down, now};
    if (m_subscribers.empty())
        return;
    publish(trafficStream, json::serialize(json::object{{"up", upRate}, {"down", downRate}}));
    publish(memoryStream, json::serialize(json::object{{"inuse", memory}, {"oslimit", 0}}));
    const bool wantsConnections = std::any_of(m_subscribers.begin(), m_subscribers.end(), [](const auto &w) {
        const auto s = w.lock();
        return s && s->kind == connectionsStream;
    });
    // At most one snapshot query runs at a time; ticks that come while one is pending send no
    // connections update.
    if (wantsConnections && !m_connectionsPending) {
        m_connectionsPending = true;
        asio::co_spawn(
            m_executor, [self = shared_from_this()]() { return self->publishConnections(); }, asio::detached);
    }
}

asio::awaitable<void> ClashApi::publishConnections()
{
    struct Done
    {
        // The guard clears the flag on every exit, including exceptions and destruction of the
        // coroutine.
        bool &pending;
        ~Done() { pending = false; }
    } done{m_connectionsPending};
    try {
        const json::value snapshot = co_await connectionsSnapshot(m_backend);
        publish(connectionsStream, json::serialize(snapshot));
    } catch (const std::exception &) {
        // The configuration stopped under the query: its streams end with it.
    }
}

void ClashApi::publishLog(LogLevel level, const std::string &message)
{
    // Without subscribers the message is not even serialized.
    if (m_subscribers.empty())
        return;
    publish(logsStream, json::serialize(json::object{{"type", logTypeName(level)}, {"payload", message}}), int(level));
}

asio::awaitable<void> ClashApi::acceptLoop()
{
    // A local copy keeps the acceptor alive after stop resets m_acceptor.
    const auto acceptor = m_acceptor;
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
        // After stop closes the acceptor, the accept fails and the loop ends here before its error
        // is looked at.
        if (!acceptor->is_open())
            co_return;
        if (ec) {
            // Other accept errors pause for 50 ms, so a persistent failure does not spin the loop.
            asio::steady_timer pause(m_executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        // Beyond maxClients, new connections are closed at once.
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
    // Counted for the coroutine's whole life, streams included; Leave undoes the count on any
    // exit.
    ++m_clients;
    struct Leave
    {
        std::size_t &clients;
        ~Leave() { --clients; }
    } leave{m_clients};
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // m_streams holds weak references; expired ones are dropped each time a new connection
    // arrives.
    std::erase_if(m_streams, [](const auto &w) { return w.expired(); });
    m_streams.push_back(stream);
    // The buffer lives across requests because bytes of a pipelined next request may already be in
    // it.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(std::uint32_t(maxHeaderBytes));
        parser.body_limit(maxBodyBytes);
        // An idle or slow client is cut after 60 seconds on each read.
        stream->expires_after(std::chrono::seconds(60));
        boost::system::error_code ec;
        co_await http::async_read(*stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // An oversized request gets 413 and the connection closes; other read errors, end of
            // stream included, just close it.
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
        // Copied per request, so setSecret takes effect from the next request on a kept-alive
        // connection.
        const std::string secret = m_spec.secret;
        const bool upgrade = websocket::is_upgrade(request);

        Reply reply;
        const bool preflight = request.method() == http::verb::options;
        std::optional<int> streamKind;
        int maxLevel = 0;
        // Host and Origin are checked only without a secret, and a refusal decides before any
        // other branch.
        const auto refusal = secret.empty() ? refusedWithoutSecret(request, m_spec.host) : std::nullopt;
        if (refusal) {
            reply = message(http::status::forbidden, *refusal);
        } else if (preflight) {
            // Preflights are answered without authorization, since browsers send no Authorization
            // header with them.
            reply.status = http::status::no_content;
        } else {
            bool allowed = secret.empty();
            if (!allowed) {
                const std::string_view authorization = request[http::field::authorization];
                // Authorization must be "Bearer " followed by the secret; 7 skips that prefix.
                allowed = authorization.starts_with("Bearer ") && sameSecret(authorization.substr(7), secret);
            }
            if (!allowed && upgrade) {
                // Browsers cannot set headers on a WebSocket: the secret comes in the address.
                const auto token = target.query.find("token");
                allowed = token != target.query.end() && sameSecret(token->second, secret);
            }
            const auto &s = target.segments;
            // Only single-segment GETs can open a stream, for example /traffic or
            // /logs?level=info.
            if (s.size() == 1 && request.method() == http::verb::get) {
                for (int kind : {trafficStream, memoryStream, logsStream, connectionsStream}) {
                    // /connections answers a snapshot to a plain GET and streams them to a WebSocket.
                    if (s[0] == streamName(kind) && (kind != connectionsStream || upgrade))
                        streamKind = kind;
                }
            }
            if (!allowed) {
                reply = message(http::status::unauthorized, "Unauthorized");
                // An unauthorized client gets no stream, only the 401 any request would get.
                streamKind.reset();
            } else if (streamKind == logsStream) {
                const auto level = target.query.find("level");
                // An absent level query is read as an empty name, which logLevelNamed takes as
                // info.
                const std::optional<int> named = logLevelNamed(level == target.query.end() ? std::string_view()
                                                                                           : level->second);
                if (named) {
                    maxLevel = *named;
                } else {
                    reply = message(http::status::bad_request, "Level error: debug, info, warning, error or silent");
                    streamKind.reset();
                }
            }
            // handleRequest runs only for allowed, non-stream requests with no error reply yet; a
            // status still at ok means none.
            if (allowed && !streamKind && reply.status == http::status::ok) {
                try {
                    reply = co_await handleRequest(m_backend, request, target);
                } catch (const RpcFailure &failure) {
                    reply = message(http::status::bad_request, failure.what());
                } catch (const std::exception &e) {
                    reply = message(http::status::internal_server_error, e.what());
                }
            }
        }
        if (streamKind) {
            auto subscriber = std::make_shared<Subscriber>(m_executor, *streamKind, maxLevel);
            // The connection now belongs to serveStream, which closes it; it never returns to this
            // loop.
            co_await serveStream(stream, std::move(subscriber), std::move(request));
            co_return;
        }

        // The response uses the request's HTTP version; refusals get no CORS headers, so a browser
        // does not let the refused page read them.
        http::response<http::string_body> response{reply.status, request.version()};
        response.set(http::field::server, "norvane-core");
        // Dashboards are web pages served from elsewhere: they need these to call in.
        if (!refusal)
            setCors(response, allowedOrigin(request, !secret.empty()));
        if (preflight && reply.status == http::status::no_content) {
            response.set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE, OPTIONS");
            response.set(http::field::access_control_allow_headers, "Authorization, Content-Type");
            response.set(http::field::access_control_max_age, "600");
            // Answers a private network preflight only when the browser asks for it with that
            // header.
            if (request.find("Access-Control-Request-Private-Network") != request.end())
                response.set("Access-Control-Allow-Private-Network", "true");
        }
        if (reply.body) {
            response.set(http::field::content_type, "application/json");
            response.body() = json::serialize(*reply.body);
        }
        // Keep-alive follows the request; a write error or a closing response ends the loop.
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        stream->expires_after(std::chrono::seconds(60));
        co_await http::async_write(*stream, response, asio::redirect_error(use_awaitable, ec));
        if (ec || !response.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    // Shutdown comes before close; errors are ignored since the peer may already be gone.
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
}

// Takes over an authorized connection for a stream. It is first removed from m_streams so stop
// does not cut it; stop reaches it through endStreams instead.
asio::awaitable<void> ClashApi::serveStream(std::shared_ptr<beast::tcp_stream> stream,
                                            std::shared_ptr<Subscriber> subscriber,
                                            http::request<http::string_body> request)
{
    // From here the stream ends itself when the controller stops, cleanly rather than cut.
    std::erase_if(m_streams, [&](const auto &w) {
        const auto s = w.lock();
        return !s || s == stream;
    });
    boost::system::error_code ec;
    std::shared_ptr<websocket::stream<beast::tcp_stream &>> ws;
    if (websocket::is_upgrade(request)) {
        // The WebSocket wraps the tcp_stream by reference; the shared_ptr held here and by the
        // reader keeps that stream alive.
        ws = std::make_shared<websocket::stream<beast::tcp_stream &>>(*stream);
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::response_type &response) { response.set(http::field::server, "norvane-core"); }));
        // The closing handshake is bounded; reading waits for as long as the client stays.
        ws->set_option(
            websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
        ws->read_message_max(maxBodyBytes);
        // Beast's websocket timeouts take over, so the tcp_stream deadline set in serve is
        // cleared.
        stream->expires_never();
        co_await ws->async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
    } else {
        // For plain HTTP: a chunked response without a length that closes at the end, with each
        // line as one chunk.
        http::response<http::empty_body> head{http::status::ok, request.version()};
        head.set(http::field::server, "norvane-core");
        head.set(http::field::content_type, "application/json");
        setCors(head, allowedOrigin(request, !m_spec.secret.empty()));
        head.chunked(true);
        head.keep_alive(false);
        http::response_serializer<http::empty_body> serializer{head};
        stream->expires_after(std::chrono::seconds(60));
        co_await http::async_write_header(*stream, serializer, asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
    }
    // Registered only after the handshake or header succeeded, so publish never queues lines for a
    // client that failed.
    subscriber->socket = stream;
    m_subscribers.push_back(subscriber);
    // What the kernel holds for a client that does not read is bounded too, and small beside the
    // queue, so that one that stalls is told apart soon.
    stream->socket().set_option(asio::socket_base::send_buffer_size(64 * 1024), ec);

    // Reads what the client sends (nothing but WebSocket control frames), so that a client that
    // closes is forgotten at once rather than at the next line.
    asio::co_spawn(
        m_executor,
        [stream, ws, subscriber]() -> asio::awaitable<void> {
            boost::system::error_code ec;
            // async_read also answers pings and completes the closing handshake; any error, a
            // close included, ends the loop.
            if (ws) {
                beast::flat_buffer buffer;
                while (!ec) {
                    co_await ws->async_read(buffer, asio::redirect_error(use_awaitable, ec));
                    buffer.clear();
                }
            } else {
                std::array<char, 512> scratch;
                // For plain HTTP, incoming data is discarded; end of stream or an error ends the
                // loop.
                while (!ec)
                    co_await stream->socket().async_read_some(asio::buffer(scratch),
                                                              asio::redirect_error(use_awaitable, ec));
            }
            // Marks the subscriber gone and wakes the writer, so the writer stops too.
            subscriber->gone = true;
            subscriber->wake.cancel();
        },
        asio::detached);

    bool ended = false;
    // Each pass drains the queue first, then sends the close once when finishing, and otherwise
    // sleeps until wake is cancelled.
    while (!subscriber->gone && !subscriber->behind) {
        if (!subscriber->lines.empty()) {
            std::string line = std::move(subscriber->lines.front());
            subscriber->lines.pop_front();
            // Taken lines leave the byte count, so push's limit measures only what still waits.
            subscriber->queuedBytes -= line.size();
            if (ws) {
                ws->text(true);
                co_await ws->async_write(asio::buffer(line), asio::redirect_error(use_awaitable, ec));
            } else {
                // One JSON text per line inside each chunk.
                line.push_back('\n');
                stream->expires_after(std::chrono::seconds(60));
                co_await asio::async_write(*stream, http::make_chunk(asio::buffer(line)),
                                           asio::redirect_error(use_awaitable, ec));
            }
            if (ec)
                break;
            continue;
        }
        if (subscriber->finishing && !ended) {
            // ended keeps the close from being sent twice while waiting for the client.
            ended = true;
            if (ws) {
                co_await ws->async_close(websocket::close_reason(websocket::close_code::going_away),
                                         asio::redirect_error(use_awaitable, ec));
            } else {
                stream->expires_after(std::chrono::seconds(5));
                co_await asio::async_write(*stream, http::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
                // Half-closes so the client sees the end; the reader then notices the client's
                // close, or end()'s deadline cuts the socket.
                stream->socket().shutdown(tcp::socket::shutdown_send, ec);
            }
            // Then waits for the client to close its side (or the deadline).
            continue;
        }
        // The timer never expires; push, end and the reader cancel it, and the aborted wait simply
        // loops.
        subscriber->wake.expires_at(asio::steady_timer::time_point::max());
        co_await subscriber->wake.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    // Only a client dropped for reading slowly is logged, and only when a log hook is set.
    if (subscriber->behind && m_backend.log)
        m_backend.log(LogLevel::warn,
                      std::string("Clash API: a client of /") + streamName(subscriber->kind)
                          + " read too slowly and was dropped");
    // gone stops later pushes, and closing the socket also ends the reader.
    subscriber->gone = true;
    stream->socket().close(ec);
}

namespace {

asio::awaitable<Reply> handleRequest(const ClashApi::Backend &backend, const http::request<http::string_body> &request,
                                     const Target &target)
{
    const auto &s = target.segments;
    const http::verb verb = request.method();
    // runtime may be null when no configuration runs: proxy routes then answer 404, and configs
    // falls back to defaults.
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
        // GLOBAL is answered before the lookup result is checked, since it is not a configured
        // outbound; deeper GLOBAL paths fall to 404 unless an outbound has that tag.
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
            // The body must be a JSON object with a string name.
            const json::string *name = !ec && body.is_object() && body.as_object().contains("name")
                    && body.at("name").is_string()
                ? &body.at("name").as_string()
                : nullptr;
            if (!name)
                co_return message(http::status::bad_request, "Body invalid");
            // Only selector groups take a choice; whether the name is a member is left to
            // core.selectProxy, and serve turns a thrown failure into the reply.
            if (o->type != "selector")
                co_return message(http::status::bad_request, "Must be a Selector");
            co_await backend.call("core.selectProxy",
                                  json::object{{"group_tag", o->tag}, {"outbound_tag", std::string(*name)}});
            co_return Reply{http::status::no_content, std::nullopt};
        }
        if (s.size() == 3 && s[2] == "delay" && verb == http::verb::get) {
            json::object params{{"tag", o->tag}};
            // A non-numeric timeout becomes 0 through atoll.
            if (const auto t = target.query.find("timeout"); t != target.query.end())
                params["timeout_ms"] = std::atoll(t->second.c_str());
            if (const auto u = target.query.find("url"); u != target.query.end())
                params["url"] = u->second;
            const json::value result = co_await backend.call("core.testDelay", std::move(params));
            // A delay of 0 or less means the test failed: the reply is 504 with the core's error
            // text, or "Timeout".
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
        // The core's result is passed through as the body.
        co_return Reply{http::status::ok, co_await backend.call("core.testGroupDelay", std::move(params))};
    }

    if (s.size() == 1 && s[0] == "configs") {
        // Fetched for every verb, since GET reports the modes and PATCH matches against them.
        const json::value modes = co_await backend.call("core.queryMode", {});
        if (verb == http::verb::get) {
            // Fields this controller has no notion of keep fixed values that dashboards accept.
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
                    // The first mixed inbound supplies port and bind address; allow-lan is true
                    // when it listens on an unspecified address such as 0.0.0.0.
                    if (inbound->spec().type == "mixed") {
                        configs["mixed-port"] = inbound->port();
                        configs["allow-lan"] = inbound->endpoint().address().is_unspecified();
                        configs["bind-address"] = inbound->spec().listen;
                        break;
                    }
                }
                const LogLevel level = runtime->config().logLevel;
                // logDisabled wins; otherwise the name is the most verbose one the configured
                // level reaches.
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
            // Only mode is honoured; other fields of the body are ignored.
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
                // This second pass runs only without an exact match: with modes ["Rule",
                // "Global"], "rule" chooses "Rule".
                for (const json::value &m : modes.at("modes").as_array()) {
                    if (chosen)
                        break;
                    // This overload of std::equal also requires equal lengths.
                    if (std::equal(m.as_string().begin(), m.as_string().end(), wanted.begin(), wanted.end(),
                                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                        chosen = std::string(m.as_string());
                }
                if (chosen)
                    co_await backend.call("core.setMode", json::object{{"mode", *chosen}});
            }
            co_return Reply{http::status::no_content, std::nullopt};
        }
        // PUT is accepted and changes nothing; other verbs fall through to 404.
        if (verb == http::verb::put)
            co_return Reply{http::status::no_content, std::nullopt};
    }

    if (!s.empty() && s[0] == "connections") {
        if (s.size() == 1 && verb == http::verb::get)
            co_return Reply{http::status::ok, co_await connectionsSnapshot(backend)};
        if (s.size() == 1 && verb == http::verb::delete_) {
            // DELETE /connections closes every connection through the id "all".
            co_await backend.call("core.closeConnection", json::object{{"id", "all"}});
            co_return Reply{http::status::no_content, std::nullopt};
        }
        if (s.size() == 2 && verb == http::verb::delete_) {
            std::uint64_t id = 0;
            const auto [end, ec] = std::from_chars(s[1].data(), s[1].data() + s[1].size(), id);
            // The segment must be all digits and fit 64 bits: "12x" or an overflowing number
            // answers 404.
            if (ec != std::errc() || end != s[1].data() + s[1].size())
                co_return notFound();
            co_await backend.call("core.closeConnection", json::object{{"id", id}});
            co_return Reply{http::status::no_content, std::nullopt};
        }
    }
    // Any other path or verb is answered with 404.
    co_return notFound();
}

} // namespace

} // namespace norvane::coreservice
