#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

// Where a proxied connection goes: a host (a domain name or an IP literal) and a port, as the client
// named it. Routing looks at the host as given; only the outbound that finally connects resolves it.
namespace norvane::coreservice {

struct Destination
{
    std::string host;
    std::uint16_t port = 0;
    // Set when host is an IP literal.
    std::optional<boost::asio::ip::address> ip;

    static Destination fromHost(std::string host, std::uint16_t port);
    // "host:port", with brackets around IPv6 addresses.
    [[nodiscard]] std::string toString() const;
};

// An address block such as 10.0.0.0/8 or fd00::/8; a bare address is a single-host block.
struct Cidr
{
    boost::asio::ip::address network;
    unsigned prefix = 0;

    // nullopt when the text is not a valid block.
    static std::optional<Cidr> parse(std::string_view text);
    [[nodiscard]] bool contains(const boost::asio::ip::address &address) const;
    bool operator==(const Cidr &) const = default;
};

} // namespace norvane::coreservice
