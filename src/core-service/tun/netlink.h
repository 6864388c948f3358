#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core-service/destination.h"

struct mnl_socket;
struct nlmsghdr;

// The route and rule changes TUN mode makes, through rtnetlink (libmnl), never through a program found
// on the PATH. Every call sends one request and waits for the kernel's acknowledgement; a refusal is
// returned as the errno the kernel gave (0 on success).
namespace norvane::coreservice::tun {

// One policy rule as TUN mode installs it: "[from all] [to dst] [fwmark mark] lookup table" at a
// priority, optionally with suppress_prefixlength.
struct RuleSpec
{
    int family = 0; // AF_INET or AF_INET6
    std::uint32_t priority = 0;
    std::uint32_t table = 0;
    std::uint32_t mark = 0; // 0: none
    std::optional<Cidr> destination;
    std::optional<std::uint32_t> suppressPrefixLength;

    bool operator==(const RuleSpec &) const = default;
};

class Netlink
{
public:
    // Throws std::system_error when no rtnetlink socket can be had.
    Netlink();
    ~Netlink();
    Netlink(const Netlink &) = delete;
    Netlink &operator=(const Netlink &) = delete;

    int setLinkUp(unsigned ifindex, unsigned mtu);
    int addAddress(unsigned ifindex, const Cidr &address);
    // A unicast route of the link's scope through the device, in table.
    int addRoute(std::uint32_t table, const Cidr &destination, unsigned ifindex);
    int addRule(const RuleSpec &rule);
    int deleteRule(const RuleSpec &rule);
    int deleteLink(const std::string &name);

private:
    int request(nlmsghdr *message);

    mnl_socket *m_socket = nullptr;
    unsigned m_portId = 0;
    unsigned m_sequence = 0;
};

} // namespace norvane::coreservice::tun
