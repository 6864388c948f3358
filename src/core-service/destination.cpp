/*
 * Puts proxied destinations into one form and matches addresses against CIDR blocks. fromHost
 * strips URL brackets and recognizes IP literals, so routing and toString see a canonical host.
 * Cidr::contains folds IPv4-mapped IPv6 candidates to IPv4 before it compares prefixes.
 */
#include "core-service/destination.h"

#include <charconv>

namespace norvane::coreservice {

namespace ip = boost::asio::ip;

Destination Destination::fromHost(std::string host, std::uint16_t port)
{
    Destination d;
    // "[::1]" as written in URLs and HTTP authorities.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const ip::address address = ip::make_address(host, ec);
    if (!ec) {
        d.ip = address.is_v6() && address.to_v6().is_v4_mapped()
            ? ip::address(ip::make_address_v4(ip::v4_mapped, address.to_v6()))
            : address;
        d.host = d.ip->to_string();
    } else {
        d.host = std::move(host);
    }
    d.port = port;
    return d;
}

std::string Destination::toString() const
{
    if (ip && ip->is_v6())
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<Cidr> Cidr::parse(std::string_view text)
{
    std::string_view addressText = text;
    std::optional<unsigned> prefix;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        addressText = text.substr(0, slash);
        const std::string_view prefixText = text.substr(slash + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), value);
        if (ec != std::errc() || end != prefixText.data() + prefixText.size() || prefixText.empty())
            return std::nullopt;
        prefix = value;
    }
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(addressText), ec);
    if (ec)
        return std::nullopt;
    const unsigned bits = address.is_v4() ? 32 : 128;
    if (prefix && *prefix > bits)
        return std::nullopt;
    return Cidr{address, prefix.value_or(bits)};
}

bool Cidr::contains(const ip::address &candidate) const
{
    ip::address a = candidate;
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (a.is_v4() != network.is_v4())
        return false;
    // Compares whole bytes while at least 8 prefix bits remain, then the high bits of the last
    // partial byte. For /19, the third byte's mask is 0xFF00 >> 3 = 0x1FE0, cut to 0xE0. A /0
    // compares nothing and matches every address of the family.
    auto matches = [this](const unsigned char *x, const unsigned char *y) {
        unsigned remaining = prefix;
        for (std::size_t i = 0; remaining > 0; ++i) {
            const unsigned take = remaining >= 8 ? 8 : remaining;
            const unsigned char mask = static_cast<unsigned char>(0xFF00u >> take);
            if ((x[i] & mask) != (y[i] & mask))
                return false;
            remaining -= take;
        }
        return true;
    };
    if (a.is_v4()) {
        const auto x = a.to_v4().to_bytes();
        const auto y = network.to_v4().to_bytes();
        return matches(x.data(), y.data());
    }
    const auto x = a.to_v6().to_bytes();
    const auto y = network.to_v6().to_bytes();
    return matches(x.data(), y.data());
}

} // namespace norvane::coreservice
