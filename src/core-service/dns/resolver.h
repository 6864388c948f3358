#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core-service/coreconfig.h"
#include "core-service/outbound.h"
#include "core-service/stream.h"

// Name lookups for routing: the "resolve" action turns a name into addresses so that address rules
// can match it. Names go to the configuration's DNS servers when they are of a type this build
// speaks (udp, tcp, local); any other type is answered by the system resolver. Answers are cached
// for as long as their TTL allows.
namespace norvane::coreservice::dns {

namespace asio = boost::asio;
namespace ip = asio::ip;

class NameResolver
{
public:
    virtual ~NameResolver() = default;
    // The addresses of host through the server with that tag ("" for the configuration's default),
    // in the order the strategy prefers. Empty when the name has none or cannot be looked up now;
    // never throws for a failed lookup.
    virtual asio::awaitable<std::vector<ip::address>> resolve(std::string host, std::string server,
                                                              std::optional<DnsStrategy> strategy) = 0;
    // What the cache holds for the same question, without asking anyone.
    [[nodiscard]] virtual std::optional<std::vector<ip::address>> cached(std::string_view host, std::string_view server,
                                                                         std::optional<DnsStrategy> strategy) = 0;
};

class DnsResolver final : public NameResolver, public std::enable_shared_from_this<DnsResolver>
{
public:
    // Opens a stream to a destination through an outbound, for servers with a detour.
    using StreamDialer = std::function<asio::awaitable<StreamPtr>(std::string outbound, Destination, Deadline)>;

    struct Options
    {
        DnsSpec spec;
        StreamDialer dial;
        // Whether an outbound leads straight to the network (a detour through it needs no tunnel).
        std::function<bool(std::string_view outbound)> isDirect;
        LogFunction log;
        std::chrono::milliseconds timeout{5000};
        // How long system resolver answers are kept: they carry no TTL.
        std::chrono::seconds systemAnswerTime{60};
    };

    // Lookups run on the executor of the coroutine that asks, whichever thread that is.
    explicit DnsResolver(Options options);

    asio::awaitable<std::vector<ip::address>> resolve(std::string host, std::string server,
                                                      std::optional<DnsStrategy> strategy) override;
    [[nodiscard]] std::optional<std::vector<ip::address>> cached(std::string_view host, std::string_view server,
                                                                 std::optional<DnsStrategy> strategy) override;

    static constexpr std::size_t cacheLimit = 4096;

private:
    struct Answer
    {
        std::vector<ip::address> addresses;
        std::optional<std::uint32_t> ttl;
        bool truncated = false; // over UDP: to be asked again over TCP
    };
    [[nodiscard]] const DnsServerSpec *server(std::string_view tag) const;
    [[nodiscard]] std::string cacheKey(const DnsServerSpec *server, std::string_view host, std::uint16_t type) const;
    [[nodiscard]] std::optional<std::vector<ip::address>> fromCache(const std::string &key);
    void store(const std::string &key, const std::vector<ip::address> &addresses, std::chrono::seconds lifetime);

    // Both types at once; an entry per type that was answered.
    asio::awaitable<std::map<std::uint16_t, Answer>> ask(const DnsServerSpec &server, const std::string &host,
                                                         std::vector<std::uint16_t> types, Deadline deadline);
    asio::awaitable<std::map<std::uint16_t, Answer>> askUdp(const DnsServerSpec &server, ip::address address,
                                                            const std::string &host, std::vector<std::uint16_t> types,
                                                            Deadline deadline);
    asio::awaitable<std::map<std::uint16_t, Answer>> askStream(const DnsServerSpec &server, const std::string &host,
                                                               std::vector<std::uint16_t> types, Deadline deadline);
    asio::awaitable<std::vector<ip::address>> askSystem(const std::string &host, Deadline deadline);

    Options m_options;
    std::mutex m_mutex;
    struct Entry
    {
        std::vector<ip::address> addresses;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, Entry> m_cache;
};

} // namespace norvane::coreservice::dns
