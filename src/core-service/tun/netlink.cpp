/*
 * Builds each rtnetlink request in its own buffer with libmnl and sends it through one bound
 * NETLINK_ROUTE socket that the object owns. Every public method fills a header and attributes,
 * then hands the message to request(), which stamps the request and ack flags and the next
 * sequence number and reads replies until the kernel acknowledges it. Results are errno values, 0
 * on success; only the constructor throws.
 */
#include "core-service/tun/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace norvane::coreservice::tun {

namespace {

// Writes the address in network byte order, 4 bytes for IPv4 or 16 for IPv6; callers set the
// message's family from familyOf on the same address so the two agree.
void putAddress(nlmsghdr *message, std::uint16_t type, const boost::asio::ip::address &address)
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        mnl_attr_put(message, type, bytes.size(), bytes.data());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        mnl_attr_put(message, type, bytes.size(), bytes.data());
    }
}

int familyOf(const boost::asio::ip::address &address)
{
    return address.is_v4() ? AF_INET : AF_INET6;
}

} // namespace

Netlink::Netlink()
{
    m_socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!m_socket)
        throw std::system_error(errno, std::generic_category(), "netlink socket");
    // Port 0 with MNL_SOCKET_AUTOPID lets the kernel pick the port id; errno is saved first
    // because the close could overwrite it.
    if (mnl_socket_bind(m_socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        mnl_socket_close(m_socket);
        throw std::system_error(error, std::generic_category(), "netlink bind");
    }
    m_portId = mnl_socket_get_portid(m_socket);
}

Netlink::~Netlink()
{
    mnl_socket_close(m_socket);
}

int Netlink::request(nlmsghdr *message)
{
    message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    message->nlmsg_seq = ++m_sequence;
    if (mnl_socket_sendto(m_socket, message, message->nlmsg_len) < 0)
        return errno;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(m_socket, buffer.data(), buffer.size());
        if (n < 0)
            return errno == EINTR ? EINTR : errno;
        // No callbacks are given: mnl_cb_run turns the kernel's error message into MNL_CB_ERROR
        // with errno set when its code is nonzero, or MNL_CB_STOP for a plain acknowledgement.
        const int result = mnl_cb_run(buffer.data(), size_t(n), m_sequence, m_portId, nullptr, nullptr);
        if (result == MNL_CB_ERROR)
            return errno;
        // MNL_CB_STOP (0) ends the wait with success; MNL_CB_OK means no acknowledgement came yet,
        // so another read follows.
        if (result <= MNL_CB_STOP)
            return 0;
    }
}

int Netlink::setLinkUp(unsigned ifindex, unsigned mtu)
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = RTM_NEWLINK;
    auto *info = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = int(ifindex);
    info->ifi_flags = IFF_UP;
    // Only the IFF_UP bit changes; every other flag of the link is left as it is.
    info->ifi_change = IFF_UP;
    mnl_attr_put_u32(message, IFLA_MTU, mtu);
    return request(message);
}

int Netlink::addAddress(unsigned ifindex, const Cidr &address)
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = RTM_NEWADDR;
    // NLM_F_REPLACE lets a repeated call for the same address succeed instead of failing with
    // EEXIST.
    message->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto *info = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    info->ifa_family = std::uint8_t(familyOf(address.network));
    info->ifa_prefixlen = std::uint8_t(address.prefix);
    info->ifa_index = ifindex;
    info->ifa_scope = RT_SCOPE_UNIVERSE;
    putAddress(message, IFA_LOCAL, address.network);
    putAddress(message, IFA_ADDRESS, address.network);
    // No duplicate address detection on a point-to-point device of our own: the address must be
    // usable at once, not "tentative" for a second or two.
    if (address.network.is_v6())
        mnl_attr_put_u32(message, IFA_FLAGS, IFA_F_NODAD);
    return request(message);
}

int Netlink::addRoute(std::uint32_t table, const Cidr &destination, unsigned ifindex)
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = RTM_NEWROUTE;
    message->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto *route = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    route->rtm_family = std::uint8_t(familyOf(destination.network));
    route->rtm_dst_len = std::uint8_t(destination.prefix);
    // The real table id goes in RTA_TABLE, which holds 32 bits; the one-byte field stays
    // unspecified.
    route->rtm_table = RT_TABLE_UNSPEC;
    route->rtm_protocol = RTPROT_STATIC;
    // Link scope with only an output device and no gateway: the destination is reached directly
    // through the interface.
    route->rtm_scope = RT_SCOPE_LINK;
    route->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(message, RTA_TABLE, table);
    if (destination.prefix > 0)
        putAddress(message, RTA_DST, destination.network);
    mnl_attr_put_u32(message, RTA_OIF, ifindex);
    return request(message);
}

namespace {

void putRule(nlmsghdr *message, const RuleSpec &rule)
{
    auto *header = static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
    header->family = std::uint8_t(rule.family);
    header->action = FR_ACT_TO_TBL;
    // The one-byte field holds only ids below 256; for an id such as 1000 it is RT_TABLE_UNSPEC
    // and FRA_TABLE alone carries it.
    header->table = rule.table < 256 ? std::uint8_t(rule.table) : RT_TABLE_UNSPEC;
    mnl_attr_put_u32(message, FRA_TABLE, rule.table);
    mnl_attr_put_u32(message, FRA_PRIORITY, rule.priority);
    if (rule.mark != 0) {
        mnl_attr_put_u32(message, FRA_FWMARK, rule.mark);
        // A full mask makes the rule match only packets whose mark equals rule.mark exactly.
        mnl_attr_put_u32(message, FRA_FWMASK, 0xffffffff);
    }
    if (rule.destination) {
        header->dst_len = std::uint8_t(rule.destination->prefix);
        putAddress(message, FRA_DST, rule.destination->network);
    }
    if (rule.suppressPrefixLength)
        mnl_attr_put_u32(message, FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
}

} // namespace

int Netlink::addRule(const RuleSpec &rule)
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = RTM_NEWRULE;
    // NLM_F_EXCL makes an identical existing rule fail with EEXIST instead of being added twice.
    message->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    putRule(message, rule);
    return request(message);
}

int Netlink::deleteRule(const RuleSpec &rule)
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = RTM_DELRULE;
    putRule(message, rule);
    return request(message);
}

int Netlink::deleteLink(const std::string &name)
{
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = RTM_DELLINK;
    auto *info = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    // The link is named by IFLA_IFNAME with ifi_index left 0, so it is looked up by name.
    mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
    return request(message);
}

} // namespace norvane::coreservice::tun
