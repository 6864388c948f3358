/*
 * Turns host names into addresses for routing: an address literal is returned as is, and otherwise
 * each record type the strategy wants is taken from a cache keyed by server, host and type or
 * asked for. resolve picks the server and strategy and reads the cache. It sends the missing types
 * to ask, which uses askUdp (retrying truncated answers over TCP) or askStream (TCP, directly or
 * through a detour outbound), or to askSystem for servers of other types. Answers are stored under
 * the mutex for their TTL, or for systemAnswerTime when they come from the system resolver. A
 * failed lookup is logged, and the caller gets whatever types were already known, possibly
 * nothing.
 */
#include "core-service/dns/resolver.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/dns/dnsmessage.h"
#include "core-service/outbounddialer.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice::dns {

namespace {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

ip::address unmapped(const ip::address &a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// Replies are matched to queries only by this 16-bit id, so it is drawn from OpenSSL's random
// generator.
std::uint16_t randomId()
{
    std::uint16_t id = 0;
    // When the generator fails, the low 16 bits of the steady clock's tick count are used, so an
    // id is always produced.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&id), sizeof id) != 1)
        id = static_cast<std::uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return id;
}

// The order of the returned types becomes the order of addresses in the result; preferIpv4, and
// any value not listed, asks A before AAAA.
std::vector<std::uint16_t> typesFor(DnsStrategy strategy)
{
    switch (strategy) {
    case DnsStrategy::ipv4Only: return {typeA};
    case DnsStrategy::ipv6Only: return {typeAAAA};
    case DnsStrategy::preferIpv6: return {typeAAAA, typeA};
    case DnsStrategy::preferIpv4: break;
    }
    return {typeA, typeAAAA};
}

// Only these two types are queried directly; any other type is given a null server and is answered
// by the system resolver.
bool speaks(const DnsServerSpec &server)
{
    return server.type == "udp" || server.type == "tcp";
}

} // namespace

DnsResolver::DnsResolver(Options options)
    : m_options(std::move(options))
{
}

// An empty tag means the configuration's final server. When no server has the wanted tag, or both
// are empty, the first server is used; nullptr comes back only when no servers are configured.
const DnsServerSpec *DnsResolver::server(std::string_view tag) const
{
    const auto &servers = m_options.spec.servers;
    const std::string_view wanted = tag.empty() ? std::string_view(m_options.spec.final) : tag;
    for (const DnsServerSpec &s : servers) {
        if (!wanted.empty() && s.tag == wanted)
            return &s;
    }
    return servers.empty() ? nullptr : &servers.front();
}

std::string DnsResolver::cacheKey(const DnsServerSpec *server, std::string_view host, std::uint16_t type) const
{
    // A server without a tag is keyed by its index in the list, e.g. "#2". The system resolver
    // gets a key of its own, so its answers are kept apart from any server's.
    const std::string which = !server ? std::string("\x01system")
        : server->tag.empty()         ? "#" + std::to_string(server - m_options.spec.servers.data())
                                      : server->tag;
    // NUL separators keep the parts apart: tag "dns1", host "example.com" and AAAA give "dns1",
    // NUL, "example.com", NUL, "28".
    return which + '\0' + std::string(host) + '\0' + std::to_string(type);
}

std::optional<std::vector<ip::address>> DnsResolver::fromCache(const std::string &key)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_cache.find(key);
    if (it == m_cache.end())
        return std::nullopt;
    // An expired entry is removed when it is found, so stale entries go away on lookup as well as
    // during store's sweep.
    if (it->second.expires <= std::chrono::steady_clock::now()) {
        m_cache.erase(it);
        return std::nullopt;
    }
    return it->second.addresses;
}

void DnsResolver::store(const std::string &key, const std::vector<ip::address> &addresses,
                        std::chrono::seconds lifetime)
{
    // A lifetime of zero or less is not stored; resolve passes 0 for an answer without a TTL, so
    // such answers are always asked again.
    if (lifetime.count() <= 0)
        return;
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // When the cache is full, expired entries are dropped first, and the whole cache is cleared
    // only if that frees nothing, so the map never grows past cacheLimit.
    if (m_cache.size() >= cacheLimit) {
        std::erase_if(m_cache, [now](const auto &entry) { return entry.second.expires <= now; });
        if (m_cache.size() >= cacheLimit)
            m_cache.clear();
    }
    m_cache[key] = Entry{addresses, now + lifetime};
}

// All or nothing: if any wanted type is missing or expired, nullopt is returned, so a partial
// cache never looks like a complete answer. Server and strategy are chosen the same way as in
// resolve.
std::optional<std::vector<ip::address>> DnsResolver::cached(std::string_view host, std::string_view serverTag,
                                                            std::optional<DnsStrategy> strategy)
{
    const DnsServerSpec *s = server(serverTag);
    std::vector<ip::address> out;
    for (const std::uint16_t type :
         typesFor(strategy.value_or(m_options.spec.strategy.value_or(DnsStrategy::preferIpv4)))) {
        auto addresses = fromCache(cacheKey(s && speaks(*s) ? s : nullptr, host, type));
        if (!addresses)
            return std::nullopt;
        out.insert(out.end(), addresses->begin(), addresses->end());
    }
    return out;
}

asio::awaitable<std::vector<ip::address>> DnsResolver::resolve(std::string host, std::string serverTag,
                                                               std::optional<DnsStrategy> strategy)
{
    // Holds a shared reference for the whole coroutine, so the resolver outlives every suspension;
    // it must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    boost::system::error_code ec;
    const ip::address literal = ip::make_address(host, ec);
    if (!ec)
        co_return std::vector<ip::address>{unmapped(literal)};
    // The strategy comes from the argument, then from the configuration, then defaults to
    // preferIpv4.
    const DnsStrategy chosen = strategy.value_or(m_options.spec.strategy.value_or(DnsStrategy::preferIpv4));
    const std::vector<std::uint16_t> types = typesFor(chosen);
    const DnsServerSpec *found = server(serverTag);
    const DnsServerSpec *s = found && speaks(*found) ? found : nullptr;

    std::map<std::uint16_t, std::vector<ip::address>> byType;
    std::vector<std::uint16_t> missing;
    for (const std::uint16_t type : types) {
        if (auto addresses = fromCache(cacheKey(s, host, type)))
            byType[type] = std::move(*addresses);
        else
            missing.push_back(type);
    }
    if (!missing.empty()) {
        // One deadline covers every network step: looking up the server's name, the UDP tries and
        // any TCP retry.
        const Deadline deadline = std::chrono::steady_clock::now() + m_options.timeout;
        const std::string where = s ? "DNS server \"" + (s->tag.empty() ? s->server : s->tag) + "\""
                                    : "system resolver";
        try {
            if (s) {
                auto answers = co_await ask(*s, host, missing, deadline);
                for (auto &[type, answer] : answers) {
                    // A missing TTL becomes 0 seconds, which store skips; an empty answer that
                    // carries an SOA time is cached for that time.
                    store(cacheKey(s, host, type), answer.addresses, std::chrono::seconds(answer.ttl.value_or(0)));
                    byType[type] = std::move(answer.addresses);
                }
            } else {
                const std::vector<ip::address> all = co_await askSystem(host, deadline);
                // The system resolver returns both families at once, so they are split by type.
                // Both halves are cached for systemAnswerTime, even an empty one.
                for (const std::uint16_t type : missing) {
                    std::vector<ip::address> matching;
                    for (const ip::address &a : all) {
                        if (a.is_v4() == (type == typeA))
                            matching.push_back(a);
                    }
                    store(cacheKey(nullptr, host, type), matching, m_options.systemAnswerTime);
                    byType[type] = std::move(matching);
                }
            }
        } catch (const std::exception &e) {
            if (m_options.log)
                m_options.log(LogLevel::debug, "resolving " + host + " with the " + where + " failed: " + e.what());
        }
    }
    // Addresses are concatenated in the strategy's type order, e.g. all A addresses before any
    // AAAA for preferIpv4.
    std::vector<ip::address> out;
    for (const std::uint16_t type : types) {
        const auto it = byType.find(type);
        if (it != byType.end())
            out.insert(out.end(), it->second.begin(), it->second.end());
    }
    co_return out;
}

asio::awaitable<std::map<std::uint16_t, DnsResolver::Answer>> DnsResolver::ask(const DnsServerSpec &server,
                                                                               const std::string &host,
                                                                               std::vector<std::uint16_t> types,
                                                                               Deadline deadline)
{
    // A detour is tunnelled unless isDirect says its outbound goes straight to the network; with
    // no isDirect, every non-empty detour counts as tunnelled.
    const bool tunnelled = !server.detour.empty() && !(m_options.isDirect && m_options.isDirect(server.detour));
    // Through a proxy, queries to a UDP server go over TCP to the same address: every server takes
    // DNS over TCP (RFC 7766), and a stream is what every outbound carries.
    if (server.type == "tcp" || tunnelled)
        co_return co_await askStream(server, host, std::move(types), deadline);
    boost::system::error_code ec;
    // A server given by name is looked up with the system resolver, and its first address is used.
    ip::address address = ip::make_address(server.server, ec);
    if (ec) {
        const auto found = co_await askSystem(server.server, deadline);
        if (found.empty())
            throw DnsError("cannot resolve the server name " + server.server);
        address = found.front();
    }
    // askUdp may return only some of the types; the types it leaves out are also missing from the
    // result.
    auto answers = co_await askUdp(server, address, host, types, deadline);
    // A truncated answer is asked again over TCP.
    std::vector<std::uint16_t> truncated;
    for (const auto &[type, answer] : answers) {
        if (answer.truncated)
            truncated.push_back(type);
    }
    if (!truncated.empty()) {
        // Only the truncated types are asked again; their TCP answers replace the UDP ones.
        auto overTcp = co_await askStream(server, host, truncated, deadline);
        for (auto &[type, answer] : overTcp)
            answers[type] = std::move(answer);
    }
    co_return answers;
}

asio::awaitable<std::map<std::uint16_t, DnsResolver::Answer>>
DnsResolver::askUdp(const DnsServerSpec &server, ip::address address, const std::string &host,
                    std::vector<std::uint16_t> types, Deadline deadline)
{
    const auto executor = co_await asio::this_coro::executor;
    // One socket sends every query, so replies for both types arrive on the same port.
    ip::udp::socket socket(executor);
    socket.open(address.is_v4() ? ip::udp::v4() : ip::udp::v6());
    const ip::udp::endpoint endpoint(address, server.port);
    std::map<std::uint16_t, std::uint16_t> idToType;
    std::map<std::uint16_t, std::string> queries;
    for (const std::uint16_t type : types) {
        std::uint16_t id = randomId();
        // Ids clash only if both random draws match; the uint16_t increment wraps from 65535 to 0.
        while (idToType.contains(id))
            ++id;
        idToType[id] = type;
        queries[type] = buildQuery(id, host, type);
    }
    std::map<std::uint16_t, Answer> answers;
    // 65536 bytes hold the largest possible UDP payload, so no reply is cut short.
    std::array<char, 65536> buffer{};
    asio::steady_timer timer(executor);
    // Two tries: the second half of the time resends what is still unanswered.
    for (int attempt = 0; attempt < 2 && answers.size() < types.size(); ++attempt) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // The first try waits half the remaining time, and the second waits until the deadline:
        // with 5000 ms left, unanswered types are resent after 2500 ms.
        const auto until = attempt == 0 ? now + (deadline - now) / 2 : deadline;
        for (const std::uint16_t type : types) {
            if (!answers.contains(type)) {
                boost::system::error_code ec;
                co_await socket.async_send_to(asio::buffer(queries[type]), endpoint,
                                              asio::redirect_error(use_awaitable, ec));
                if (ec)
                    throw DnsError("cannot send to " + address.to_string() + ": " + ec.message());
            }
        }
        while (answers.size() < types.size()) {
            timer.expires_at(until);
            ip::udp::endpoint from;
            boost::system::error_code ec;
            // Waits for a datagram or for this try's end, whichever comes first.
            const auto result = co_await (
                socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(use_awaitable, ec))
                || timer.async_wait(use_awaitable));
            if (result.index() == 1)
                break; // this try's time is up
            if (ec)
                throw DnsError("cannot receive from " + address.to_string() + ": " + ec.message());
            // Datagrams from any other address or port are ignored; both sides are unmapped so a
            // v4-mapped sender still matches.
            if (unmapped(from.address()) != unmapped(address) || from.port() != server.port)
                continue;
            const std::size_t n = std::get<0>(result);
            if (n < 2)
                continue;
            // The id is the first two bytes of the message, in big-endian order.
            const std::uint16_t id = static_cast<std::uint16_t>((static_cast<unsigned char>(buffer[0]) << 8)
                                                                | static_cast<unsigned char>(buffer[1]));
            const auto it = idToType.find(id);
            // Unknown ids and second replies for an answered type are dropped, so the first valid
            // reply wins.
            if (it == idToType.end() || answers.contains(it->second))
                continue;
            DnsResponse response;
            try {
                response = parseResponse(std::string_view(buffer.data(), n), host, it->second);
            } catch (const DnsError &) {
                continue; // not an answer to our question
            }
            answers[it->second] = Answer{std::move(response.addresses), response.ttl, response.truncated};
        }
    }
    // Partial answers are returned; an error is thrown only when no type was answered.
    if (answers.empty())
        throw DnsError("no answer from " + address.to_string() + " in time");
    co_return answers;
}

asio::awaitable<std::map<std::uint16_t, DnsResolver::Answer>> DnsResolver::askStream(const DnsServerSpec &server,
                                                                                     const std::string &host,
                                                                                     std::vector<std::uint16_t> types,
                                                                                     Deadline deadline)
{
    const Destination destination = Destination::fromHost(server.server, server.port);
    StreamPtr stream;
    // Same test as ask's tunnelled, and it also requires a dialer; with no dial function, the
    // server is reached directly.
    if (!server.detour.empty() && m_options.dial && !(m_options.isDirect && m_options.isDirect(server.detour)))
        stream = co_await m_options.dial(server.detour, destination, deadline);
    else
        stream = std::make_unique<TcpStream>(co_await dialDirect(destination, deadline));
    AsyncStream *raw = stream.get();
    // At the deadline the watchdog closes the stream, so a blocked read fails with StreamError;
    // that is then reported as a timeout.
    Watchdog watchdog(co_await asio::this_coro::executor, deadline, [raw]() { raw->close(); });
    std::map<std::uint16_t, std::uint16_t> idToType;
    std::string out;
    for (const std::uint16_t type : types) {
        std::uint16_t id = randomId();
        while (idToType.contains(id))
            ++id;
        idToType[id] = type;
        const std::string query = buildQuery(id, host, type);
        // Over a stream each query has a two-byte big-endian length in front of it. All queries
        // are sent in one write, and their replies may come back in any order.
        out.push_back(static_cast<char>(query.size() >> 8));
        out.push_back(static_cast<char>(query.size() & 0xFF));
        out += query;
    }
    std::map<std::uint16_t, Answer> answers;
    try {
        co_await stream->write(asio::buffer(out));
        while (answers.size() < types.size()) {
            unsigned char length[2];
            co_await readExactly(*stream, asio::buffer(length));
            // The reply's length is read from its own two-byte prefix, so the reply can be up to
            // 65535 bytes.
            std::string message(std::size_t((length[0] << 8) | length[1]), '\0');
            co_await readExactly(*stream, asio::buffer(message));
            if (message.size() < 2)
                continue;
            const std::uint16_t id = static_cast<std::uint16_t>((static_cast<unsigned char>(message[0]) << 8)
                                                                | static_cast<unsigned char>(message[1]));
            const auto it = idToType.find(id);
            if (it == idToType.end())
                continue;
            // Unlike over UDP, a reply that does not parse throws DnsError out of askStream; the
            // catch below handles only StreamError.
            DnsResponse response = parseResponse(message, host, it->second);
            answers[it->second] = Answer{std::move(response.addresses), response.ttl, false};
        }
    } catch (const StreamError &e) {
        if (watchdog.expired())
            throw DnsError("no answer in time");
        throw DnsError(e.what());
    }
    stream->close();
    co_return answers;
}

asio::awaitable<std::vector<ip::address>> DnsResolver::askSystem(const std::string &host, Deadline deadline)
{
    const auto executor = co_await asio::this_coro::executor;
    ip::tcp::resolver resolver(executor);
    // The watchdog cancels the lookup at the deadline. expired() is checked before ec, so a
    // cancellation is reported as a timeout and not as an "operation aborted" error.
    Watchdog watchdog(executor, deadline, [&resolver]() { resolver.cancel(); });
    boost::system::error_code ec;
    const auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(use_awaitable, ec));
    if (watchdog.expired())
        throw DnsError("no answer in time");
    if (ec)
        throw DnsError(ec.message());
    std::vector<ip::address> out;
    for (const auto &entry : results) {
        const ip::address a = unmapped(entry.endpoint().address());
        // Duplicates, including a v4-mapped copy of an IPv4 address, are dropped, and the
        // first-seen order is kept.
        if (std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    }
    co_return out;
}

} // namespace norvane::coreservice::dns
