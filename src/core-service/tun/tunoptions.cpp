#include "core-service/tun/tunoptions.h"

#include <net/if.h>

#include "core-service/configreader.h"

namespace norvane::coreservice::tun {

namespace {

// The network's own address of a block with the host bits cleared.
Cidr networkOf(const Cidr &c)
{
    if (c.network.is_v4()) {
        auto bytes = c.network.to_v4().to_uint();
        const std::uint32_t mask = c.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - c.prefix);
        return {boost::asio::ip::address_v4(bytes & mask), c.prefix};
    }
    auto bytes = c.network.to_v6().to_bytes();
    for (unsigned i = 0; i < 16; ++i) {
        // The count of prefix bits that fall in byte i: for /20, byte 2 keeps 4 bits (mask 0xf0)
        // and bytes 3 to 15 keep none and are cleared.
        const unsigned bitsHere = c.prefix > i * 8 ? std::min(8u, c.prefix - i * 8) : 0;
        bytes[i] &= std::uint8_t(bitsHere == 0 ? 0 : 0xff << (8 - bitsHere));
    }
    return {boost::asio::ip::address_v6(bytes), c.prefix};
}

std::vector<Cidr> blocks(const ConfigReader &r, std::initializer_list<const char *> keys, bool hostAddresses)
{
    std::vector<Cidr> out;
    for (const char *key : keys) {
        for (const std::string &text : r.stringList(key)) {
            const auto c = Cidr::parse(text);
            // Text without a slash is refused even where Cidr::parse would accept it, so each
            // entry states its prefix.
            if (!c || text.find('/') == std::string::npos)
                r.fail(std::string(key) + " \"" + text + "\" is not an address block such as 172.18.0.1/30");
            out.push_back(hostAddresses ? *c : networkOf(*c));
        }
    }
    return out;
}

} // namespace

const Cidr *TunOptions::address4() const
{
    for (const Cidr &c : addresses)
        if (c.network.is_v4())
            return &c;
    return nullptr;
}

const Cidr *TunOptions::address6() const
{
    for (const Cidr &c : addresses)
        if (c.network.is_v6())
            return &c;
    return nullptr;
}

TunOptions readTunOptions(const boost::json::object &inbound, const std::string &where)
{
    const ConfigReader r(inbound, where);
    TunOptions o;
    if (const auto tag = r.string("tag"); tag && !tag->empty())
        o.tag = *tag;
    // The three keys are merged in this order, so address4 and address6 take the first block of
    // each family across all of them.
    o.addresses = blocks(r, {"address", "inet4_address", "inet6_address"}, true);
    if (o.addresses.empty())
        r.fail("address is required (for example [\"172.18.0.1/30\"])");
    for (const Cidr *c : {o.address4(), o.address6()}) {
        // The translation of TCP needs a second address inside the device's block.
        if (c && c->prefix > (c->network.is_v4() ? 30u : 126u))
            r.fail("address " + c->network.to_string() + "/" + std::to_string(c->prefix)
                   + " is too narrow: the block needs room for two hosts (/30 or wider, /126 for IPv6)");
    }
    if (const auto mtu = r.integer("mtu")) {
        // Out-of-range values are refused before the cast, so the conversion to unsigned never
        // wraps a negative number.
        if (*mtu < 1280 || *mtu > 65535)
            r.fail("mtu " + std::to_string(*mtu) + " is out of range (1280-65535)");
        o.mtu = unsigned(*mtu);
    }
    if (const auto name = r.string("interface_name")) {
        // IFNAMSIZ counts the terminating null, so at most IFNAMSIZ-1 characters fit; a slash,
        // whitespace or a colon is refused.
        if (name->size() >= IFNAMSIZ || name->find_first_of("/ \t\n:") != std::string::npos)
            r.fail("interface_name \"" + *name + "\" is not a valid interface name");
        o.interfaceName = *name;
    }
    o.autoRoute = r.boolean("auto_route").value_or(false);
    o.strictRoute = r.boolean("strict_route").value_or(false);
    o.routeAddresses = blocks(r, {"route_address", "inet4_route_address", "inet6_route_address"}, false);
    o.routeExcludeAddresses = blocks(
        r, {"route_exclude_address", "inet4_route_exclude_address", "inet6_route_exclude_address"}, false);
    if (const auto stack = r.string("stack")) {
        if (*stack != "system" && *stack != "gvisor" && *stack != "mixed" && *stack != "lwip")
            r.fail("stack \"" + *stack + "\" is not one of system, gvisor, mixed");
        o.stack = *stack;
    }
    return o;
}

} // namespace norvane::coreservice::tun
