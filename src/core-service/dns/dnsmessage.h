#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

// The DNS wire format (RFC 1035) for address lookups: building a query for one name and type, and
// reading the addresses and their lifetime out of a response. Pure functions, fuzzed: a response
// comes from the network.
namespace norvane::coreservice::dns {

class DnsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typeAAAA = 28;

// A recursive query (RD set) for name, which must be a valid host name. Throws DnsError.
[[nodiscard]] std::string buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

struct DnsResponse
{
    std::uint16_t id = 0;
    int rcode = 0;
    bool truncated = false;
    // Addresses of the asked type in the answer section (the end of any CNAME chain).
    std::vector<boost::asio::ip::address> addresses;
    // How long the answer may be kept: the smallest TTL of the address records, or for an answer
    // without addresses the negative-caching time of the authority's SOA (RFC 2308); nullopt when
    // the response says nothing.
    std::optional<std::uint32_t> ttl;
};

// Reads a response to a query for name and type. Throws DnsError when the message is malformed,
// is not a response, or answers another question.
[[nodiscard]] DnsResponse parseResponse(std::string_view message, std::string_view name, std::uint16_t type);

} // namespace norvane::coreservice::dns
