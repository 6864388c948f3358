// The parts of the TUN inbound that work without a device: packet parsing and rewriting with
// incremental checksums (checked against checksums computed from scratch), the TCP translation table,
// the inbound's options, the policy routing it plans and the record it keeps, and the DNS settings.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core-service/serviceerrors.h"
#include "core-service/tun/dnsforwarder.h"
#include "core-service/tun/ippacket.h"
#include "core-service/tun/tcpnat.h"
#include "core-service/tun/tunoptions.h"
#include "core-service/tun/tunroutes.h"

namespace {

using namespace norvane::coreservice;
using namespace norvane::coreservice::tun;
namespace json = boost::json;

// Throws on text that is not an address, so a typo in a case table stops the test instead of
// comparing against some other address.
ip::address addr(const char *text)
{
    return ip::make_address(text);
}

// A TCP or UDP packet with checksums computed from scratch.
std::vector<std::uint8_t> packet(std::uint8_t protocol, const ip::address &src, std::uint16_t sport,
                                 const ip::address &dst, std::uint16_t dport, std::size_t payload,
                                 bool udpChecksum = true)
{
    // The family comes from src alone; dst must be the same family, since to_v4 or to_v6 below
    // throws on the other kind.
    const bool v6 = src.is_v6();
    const std::size_t ipHeader = v6 ? 40 : 20;
    const std::size_t l4Header = protocol == protoTcp ? 20 : 8;
    // The vector starts zeroed, so every field not written below stays 0. This includes the IPv4
    // identification, the TCP sequence, acknowledgement, window and urgent fields, and both
    // checksum fields while they are being summed.
    std::vector<std::uint8_t> p(ipHeader + l4Header + payload);
    // A patterned, mostly nonzero payload makes the checksums depend on its bytes. For example,
    // byte 0 is 3, byte 1 is 10, and byte 37 is 262 truncated to 6.
    for (std::size_t i = 0; i < payload; ++i)
        p[ipHeader + l4Header + i] = std::uint8_t(i * 7 + 3);
    if (protocol == protoUdp) {
        // The payload is copied into its own buffer before buildUdpPacket writes headers and
        // payload into p. The check after it requires the builder to fill exactly the length sized
        // above.
        std::vector<std::uint8_t> body(p.begin() + std::ptrdiff_t(ipHeader + l4Header), p.end());
        const std::size_t n = buildUdpPacket(p, src, sport, dst, dport, body);
        EXPECT_EQ(n, p.size());
        // For UDP the checksum field sits 6 bytes into the header; a zero there is the no-checksum
        // form the "without checksum" case uses.
        if (!udpChecksum)
            p[ipHeader + 6] = p[ipHeader + 7] = 0;
        return p;
    }
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        p[at] = std::uint8_t(v >> 8);
        p[at + 1] = std::uint8_t(v);
    };
    std::uint8_t s[16];
    std::uint8_t d[16];
    const std::size_t alen = v6 ? 16 : 4;
    if (v6) {
        std::memcpy(s, src.to_v6().to_bytes().data(), 16);
        std::memcpy(d, dst.to_v6().to_bytes().data(), 16);
        // Version 6 with zero traffic class and flow label; the payload length counts only the
        // transport header and payload, then come next header and hop limit.
        p[0] = 0x60;
        put16(4, std::uint16_t(l4Header + payload));
        p[6] = protocol;
        p[7] = 64;
        std::memcpy(&p[8], s, 16);
        std::memcpy(&p[24], d, 16);
    } else {
        std::memcpy(s, src.to_v4().to_bytes().data(), 4);
        std::memcpy(d, dst.to_v4().to_bytes().data(), 4);
        // Version 4 with a 20-byte header (five 32-bit words); the total length counts the whole
        // buffer.
        p[0] = 0x45;
        put16(2, std::uint16_t(p.size()));
        p[6] = 0x40; // don't fragment
        p[8] = 64;
        p[9] = protocol;
        std::memcpy(&p[12], s, 4);
        std::memcpy(&p[16], d, 4);
        // The header checksum is taken last, over all 20 bytes while its own field is still zero.
        put16(10, internetChecksum(std::span<const std::uint8_t>(p.data(), 20)));
    }
    std::uint8_t *t = &p[ipHeader];
    put16(ipHeader, sport);
    put16(ipHeader + 2, dport);
    // A data offset of 5 words gives a 20-byte TCP header with no options. Every TCP packet built
    // here carries only SYN, even with a payload.
    t[12] = 5 << 4;
    t[13] = tcpSyn;
    std::uint32_t pseudo = 0;
    for (std::size_t i = 0; i < alen; i += 2)
        pseudo += std::uint32_t(s[i] << 8 | s[i + 1]) + std::uint32_t(d[i] << 8 | d[i + 1]);
    pseudo += protocol + std::uint32_t(l4Header + payload);
    // The TCP checksum field, 16 bytes into the header, is still zero while the segment is summed
    // over it.
    put16(ipHeader + 16, internetChecksum(std::span<const std::uint8_t>(t, l4Header + payload), pseudo));
    return p;
}

TEST(TunPackets, RewritesKeepEveryChecksumRight)
{
    struct Case
    {
        const char *name;
        std::uint8_t protocol;
        const char *from;
        const char *to;
        const char *newFrom;
        const char *newTo;
        std::size_t payload;
        bool udpChecksum;
    };
    // Ports always become 1234 and 65535. The 1461-byte payload leaves an odd trailing byte. The
    // no-checksum case expects the rewrite to leave the zero field as zero, because the expected
    // packet keeps it zero too.
    const Case cases[] = {
        {"tcp v4 syn", protoTcp, "172.18.0.1", "203.0.113.9", "172.18.0.2", "172.18.0.1", 0, true},
        {"tcp v4 odd payload", protoTcp, "10.1.2.3", "198.51.100.200", "172.18.0.2", "172.18.0.1", 1461, true},
        {"tcp v6", protoTcp, "fdfe:dcba:9876::1", "2001:db8::ffff:1", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1", 900,
         true},
        {"udp v4", protoUdp, "172.18.0.1", "203.0.113.53", "203.0.113.1", "172.18.0.2", 33, true},
        {"udp v4 without checksum", protoUdp, "172.18.0.1", "203.0.113.53", "203.0.113.1", "172.18.0.2", 33, false},
        {"udp v6", protoUdp, "2001:db8::1", "2001:db8::2", "2001:db8::fffe", "fdfe:dcba:9876::1", 1200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = packet(c.protocol, addr(c.from), 40000, addr(c.to), 443, c.payload, c.udpChecksum);
        const auto info = parsePacket(p);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->protocol, c.protocol);
        EXPECT_EQ(info->source, addr(c.from));
        EXPECT_EQ(info->destination, addr(c.to));
        EXPECT_EQ(info->sourcePort, 40000);
        EXPECT_EQ(info->destinationPort, 443);
        EXPECT_EQ(info->payloadSize, c.payload);

        // The rewrite works in place on a packet of unchanged size, using the offsets parsePacket
        // found.
        rewritePacket(p, *info, addr(c.newFrom), 1234, addr(c.newTo), 65535);
        // The same packet built from scratch with the new addresses.
        const auto expected = packet(c.protocol, addr(c.newFrom), 1234, addr(c.newTo), 65535, c.payload, c.udpChecksum);
        // Comparing whole buffers checks the new addresses and ports and every checksum byte at
        // once, including the IPv4 header checksum.
        EXPECT_EQ(p, expected);
    }
}

// A segment read with its checksum left to the kernel holds the pseudo-header's sum in the field;
// after the rewrite, finishing it (summing the segment over it) must give the checksum of the packet
// built from scratch with the new addresses and ports.
TEST(TunPackets, RewritesLeavePartialChecksumsForTheKernelToFinish)
{
    // Gives the folded one's-complement sum without the final complement. An odd last byte counts
    // as the high half of a word, and carries fold back in: 0xffff + 0x0001 becomes 0x0001.
    auto sum16 = [](const std::uint8_t *p, std::size_t n, std::uint32_t sum) {
        for (std::size_t i = 0; i + 1 < n; i += 2)
            sum += std::uint32_t(p[i] << 8 | p[i + 1]);
        if (n % 2)
            sum += std::uint32_t(p[n - 1]) << 8;
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        return std::uint16_t(sum);
    };
    struct Case
    {
        const char *from, *to, *newFrom, *newTo;
        std::size_t payload;
    };
    // The 65000-byte payload keeps the IPv4 total length (65040) inside 16 bits. The second case
    // uses addresses near the ends of the range so that the incremental update must handle
    // carries.
    const Case cases[] = {
        {"203.0.113.9", "172.18.0.1", "172.18.0.2", "172.18.0.1", 65000},
        {"10.255.255.254", "255.255.0.1", "0.0.0.1", "172.18.0.1", 7},
        {"2001:db8::ffff:1", "fdfe:dcba:9876::1", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1", 32000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        // These segments run the other way, from port 443 to 40000, as replies would.
        auto p = packet(protoTcp, addr(c.from), 443, addr(c.to), 40000, c.payload);
        const auto info = parsePacket(p);
        ASSERT_TRUE(info);
        const bool v6 = info->version == 6;
        const std::size_t segment = p.size() - info->transportOffset;
        auto pseudoSum = [&](const std::vector<std::uint8_t> &q) {
            // The segment length and protocol number are the initial sum. Then the source and
            // destination addresses are added: 8 bytes from offset 12 for IPv4, or 32 bytes from
            // offset 8 for IPv6.
            const std::uint32_t lengthAndProtocol = std::uint32_t(segment) + protoTcp;
            return sum16(q.data() + (v6 ? 8 : 12), v6 ? 32 : 8, lengthAndProtocol);
        };
        const std::size_t field = info->transportOffset + 16;
        // The field gets the folded pseudo-header sum, uncomplemented. pseudoSum reads only the
        // address bytes, so writing the high byte first does not change the second call.
        p[field] = std::uint8_t(pseudoSum(p) >> 8);
        p[field + 1] = std::uint8_t(pseudoSum(p));

        // Partial mode must update the field so it still holds only the pseudo-header sum for the
        // new addresses and ports.
        rewritePacket(p, *info, addr(c.newFrom), 1234, addr(c.newTo), 65535, TransportChecksum::Partial);
        const auto expected = packet(protoTcp, addr(c.newFrom), 1234, addr(c.newTo), 65535, c.payload);
        // Everything but the field is as built from scratch (the IPv4 header checksum included).
        auto withoutField = p;
        // Copying the expected field bytes into a copy leaves only the checksum field out of the
        // comparison.
        withoutField[field] = expected[field];
        withoutField[field + 1] = expected[field + 1];
        EXPECT_EQ(withoutField, expected);
        // Summing the whole segment, with the pseudo-header sum sitting in the field, then
        // complementing, is how a full checksum would come out.
        const std::uint16_t finished = std::uint16_t(~sum16(p.data() + info->transportOffset, segment, 0));
        EXPECT_EQ(finished, std::uint16_t(expected[field] << 8 | expected[field + 1]));
    }
}

TEST(TunPackets, PiecesAndStrangersAreNotParsed)
{
    auto v4 = packet(protoTcp, addr("10.0.0.1"), 1, addr("10.0.0.2"), 2, 10);
    EXPECT_TRUE(parsePacket(v4));
    auto fragment = v4;
    // Byte 6 now carries the more-fragments flag instead of don't-fragment.
    fragment[6] = 0x20; // more fragments
    EXPECT_FALSE(parsePacket(fragment));
    auto offset = v4;
    // A nonzero fragment offset: a later fragment, with no transport header of its own at the
    // front.
    offset[7] = 0x10;
    EXPECT_FALSE(parsePacket(offset));
    // Thirty bytes hold the IPv4 header and only half of the 20-byte TCP header.
    EXPECT_FALSE(parsePacket(std::span<const std::uint8_t>(v4.data(), 30)));
    auto icmp = v4;
    // Protocol 1 (ICMP) is neither TCP nor UDP.
    icmp[9] = 1;
    EXPECT_FALSE(parsePacket(icmp));
    auto badLength = v4;
    // The total length becomes 0xff32, far more than the 50 bytes actually present.
    badLength[2] = 0xff;
    EXPECT_FALSE(parsePacket(badLength));
    EXPECT_FALSE(parsePacket({}));

    // An IPv6 packet whose destination-options header comes before UDP is read through it; a
    // fragment header is not.
    auto v6 = packet(protoUdp, addr("2001:db8::1"), 5353, addr("2001:db8::2"), 53, 12);
    // An 8-byte extension header is spliced between the fixed IPv6 header and the UDP datagram;
    // the payload length grows by those 8 bytes.
    std::vector<std::uint8_t> withOptions(v6.begin(), v6.begin() + 40);
    withOptions[6] = 60;
    const std::uint16_t length = std::uint16_t(v6.size() - 40 + 8);
    withOptions[4] = std::uint8_t(length >> 8);
    withOptions[5] = std::uint8_t(length);
    const std::uint8_t options[8] = {protoUdp, 0, 1, 4, 0, 0, 0, 0};
    withOptions.insert(withOptions.end(), options, options + 8);
    withOptions.insert(withOptions.end(), v6.begin() + 40, v6.end());
    const auto info = parsePacket(withOptions);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->destinationPort, 53);
    EXPECT_EQ(info->payloadSize, 12u);
    // Only the next-header byte changes here, so the refusal comes from the header kind alone.
    withOptions[6] = 44;
    EXPECT_FALSE(parsePacket(withOptions));
}

TEST(TunTcpNat, MappingsFollowTheConnectionsTheyServe)
{
    // Unaccepted SYNs expire after 30 s; closed connections linger for 60 s.
    TcpNat::Limits limits;
    limits.unaccepted = std::chrono::seconds(30);
    limits.afterClose = std::chrono::seconds(60);
    TcpNat nat(limits);
    const auto t0 = TcpNat::Clock::now();
    const Flow a{addr("172.18.0.1"), 40000, addr("203.0.113.2"), 80};
    const Flow b{addr("172.18.0.1"), 40001, addr("203.0.113.2"), 80};

    // Only a SYN makes a mapping; its retransmission and the packets after it use the same port.
    EXPECT_FALSE(nat.fromProgram(a, tcpAck, t0));
    const auto pa = nat.fromProgram(a, tcpSyn, t0);
    ASSERT_TRUE(pa);
    EXPECT_EQ(nat.fromProgram(a, tcpSyn, t0), pa);
    EXPECT_EQ(nat.fromProgram(a, tcpAck, t0), pa);
    const auto pb = nat.fromProgram(b, tcpSyn, t0);
    ASSERT_TRUE(pb);
    EXPECT_NE(*pa, *pb);
    EXPECT_EQ(nat.toProgram(*pa), a);

    // Accepted once; an unknown or repeated accept gets nothing.
    EXPECT_EQ(nat.accepted(*pa), a);
    EXPECT_FALSE(nat.accepted(*pa));
    // This port is unknown here; the uint16_t cast lets the sum wrap.
    EXPECT_FALSE(nat.accepted(std::uint16_t(*pa + 1000)));

    // An open connection outlives every time limit; an unaccepted SYN does not.
    EXPECT_EQ(nat.sweep(t0 + std::chrono::hours(1)), 1u);
    EXPECT_EQ(nat.toProgram(*pa), a);
    EXPECT_FALSE(nat.toProgram(*pb));

    // After close the last packets still pass for a while; a new SYN of the same flow gets a new port.
    nat.closed(*pa, t0);
    EXPECT_EQ(nat.fromProgram(a, tcpAck | tcpFin, t0), pa);
    const auto again = nat.fromProgram(a, tcpSyn, t0);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *pa);
    EXPECT_FALSE(nat.toProgram(*pa));
    // The new SYN replaced the closed mapping rather than adding a second one.
    EXPECT_EQ(nat.size(), 1u);
    nat.accepted(*again);
    nat.closed(*again, t0);
    // The after-close limit runs from the close at t0, so 59 s keeps the mapping and 61 s removes
    // it.
    EXPECT_EQ(nat.sweep(t0 + std::chrono::seconds(59)), 0u);
    EXPECT_EQ(nat.sweep(t0 + std::chrono::seconds(61)), 1u);
    EXPECT_EQ(nat.size(), 0u);
}

TEST(TunOptionsTest, ReadsTheMergedInboundAndTheOlderKeys)
{
    // The inbound the app writes.
    const auto merged = json::parse(
                            R"({"type":"tun","tag":"tun-in","auto_route":true,"strict_route":true,"stack":"gvisor",
        "route_exclude_address":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16"],
        "address":["172.18.0.1/30","fdfe:dcba:9876::1/126"]})")
                            .as_object();
    // The second argument names the inbound in error messages.
    const TunOptions o = readTunOptions(merged, "inbound \"tun-in\"");
    EXPECT_EQ(o.tag, "tun-in");
    ASSERT_TRUE(o.address4());
    ASSERT_TRUE(o.address6());
    EXPECT_EQ(o.address4()->network, addr("172.18.0.1"));
    EXPECT_EQ(o.address6()->prefix, 126u);
    // With no mtu key the default is 9000.
    EXPECT_EQ(o.mtu, 9000u);
    EXPECT_TRUE(o.autoRoute);
    EXPECT_TRUE(o.strictRoute);
    EXPECT_EQ(o.stack, "gvisor");
    EXPECT_EQ(o.routeExcludeAddresses.size(), 3u);

    const auto old = json::parse(R"({"type":"tun","inet4_address":"172.19.0.1/30","inet6_address":["fd00::1/64"],
        "mtu":1500,"interface_name":"nv0","inet4_route_address":["198.51.100.7/24"]})")
                         .as_object();
    const TunOptions p = readTunOptions(old, "inbounds[0]");
    // With no tag the inbound is named "tun-in"; inet4_address given as a string and inet6_address
    // given as an array both end up in addresses.
    EXPECT_EQ(p.tag, "tun-in");
    EXPECT_EQ(p.addresses.size(), 2u);
    EXPECT_EQ(p.mtu, 1500u);
    EXPECT_EQ(p.interfaceName, "nv0");
    ASSERT_EQ(p.routeAddresses.size(), 1u);
    // A route block is kept as its network.
    EXPECT_EQ(p.routeAddresses[0].network, addr("198.51.100.0"));
}

TEST(TunOptionsTest, RefusesWhatCannotWork)
{
    // Each input must throw ConfigError. Its message must contain the listed fragment and the
    // context string passed in.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"type":"tun"})", "address is required"},
        {R"({"type":"tun","address":["172.18.0.1"]})", "is not an address block"},
        {R"({"type":"tun","address":["172.18.0.1/32"]})", "too narrow"},
        {R"({"type":"tun","address":["fd00::1/127"]})", "too narrow"},
        {R"({"type":"tun","address":["172.18.0.1/30"],"mtu":500})", "mtu 500 is out of range"},
        {R"({"type":"tun","address":["172.18.0.1/30"],"interface_name":"a/b"})", "not a valid interface name"},
        {R"({"type":"tun","address":["172.18.0.1/30"],"stack":"fast"})", "stack \"fast\""},
        {R"({"type":"tun","address":["172.18.0.1/30"],"auto_route":"yes"})", "auto_route must be a boolean"},
        {R"({"type":"tun","address":["172.18.0.1/30"],"route_exclude_address":["nope"]})", "route_exclude_address"},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        try {
            (void)readTunOptions(json::parse(text).as_object(), "inbound \"t\"");
            // Reached only if nothing was thrown. An exception other than ConfigError leaves the
            // test body and fails it as well.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("inbound \"t\""), std::string::npos) << e.what();
        }
    }
}

std::string describe(const RuleSpec &r)
{
    std::string s = std::to_string(r.family == AF_INET6 ? 6 : 4) + " " + std::to_string(r.priority);
    if (r.mark)
        s += " mark";
    if (r.destination)
        s += " to " + r.destination->network.to_string() + "/" + std::to_string(r.destination->prefix);
    if (r.suppressPrefixLength)
        s += " suppress " + std::to_string(*r.suppressPrefixLength);
    return s + (r.table == mainTable ? " main" : r.table == routeTable ? " tun" : " ?");
}

TEST(TunRoutes, PlansRulesThatFallThroughWhenTheDeviceIsGone)
{
    TunOptions o;
    o.addresses = {*Cidr::parse("172.18.0.1/30"), *Cidr::parse("fdfe:dcba:9876::1/126")};
    o.routeExcludeAddresses = {*Cidr::parse("192.168.0.0/16")};
    // Without auto_route nothing is installed.
    EXPECT_TRUE(planRoutes(o, {}).rules.empty());

    o.autoRoute = true;
    o.strictRoute = true;
    // The hosts passed here get their own main-table rules at 9001, next to the excluded blocks. A
    // bare address parses as /32 or /128. IPv6 also gets fe80::/10 sent to main.
    const RoutePlan strict = planRoutes(o, {*Cidr::parse("198.51.100.9"), *Cidr::parse("2001:db8::9")});
    std::vector<std::string> rules;
    for (const RuleSpec &r : strict.rules)
        rules.push_back(describe(r));
    EXPECT_EQ(rules,
              (std::vector<std::string>{"4 9000 mark main", "4 9001 to 192.168.0.0/16 main",
                                        "4 9001 to 198.51.100.9/32 main", "4 9003 tun", "6 9000 mark main",
                                        "6 9001 to 2001:db8::9/128 main", "6 9001 to fe80::/10 main", "6 9003 tun"}));
    ASSERT_EQ(strict.routes.size(), 2u);
    // The first route is the default route (prefix 0) in the TUN table.
    EXPECT_EQ(strict.routes[0].prefix, 0u);
    // Every rule looks up a table, none is "unreachable" or "prohibit": when the device's routes are
    // gone, each lookup finds nothing and the kernel goes on to the main table.
    for (const RuleSpec &r : strict.rules)
        EXPECT_TRUE(r.table == mainTable || r.table == routeTable);

    // Without strict_route the machine's specific routes win; with route_address only those blocks are
    // captured.
    o.strictRoute = false;
    // Dropping the IPv6 address leaves only IPv4 rules. No hosts are passed, so only the excluded
    // block gets a 9001 rule.
    o.addresses.pop_back();
    o.routeAddresses = {*Cidr::parse("203.0.113.0/24")};
    rules.clear();
    const RoutePlan loose = planRoutes(o, {});
    for (const RuleSpec &r : loose.rules)
        rules.push_back(describe(r));
    // Priority 9002 looks up main but, by Linux rule semantics, ignores routes of prefix length 0.
    // Specific routes on the machine therefore win, and only what remains reaches 9003.
    EXPECT_EQ(rules,
              (std::vector<std::string>{"4 9000 mark main", "4 9001 to 192.168.0.0/16 main", "4 9002 suppress 0 main",
                                        "4 9003 to 203.0.113.0/24 tun"}));
    ASSERT_EQ(loose.routes.size(), 1u);
    EXPECT_EQ(loose.routes[0], *Cidr::parse("203.0.113.0/24"));
}

TEST(TunRoutes, TheRecordReadsBackAsWritten)
{
    TunOptions o;
    o.addresses = {*Cidr::parse("172.18.0.1/30"), *Cidr::parse("fdfe:dcba:9876::1/126")};
    o.autoRoute = true;
    // The record pairs the interface name with the planned rules, here with one host exclusion.
    const InstalledRoutes installed{"tun3", planRoutes(o, {*Cidr::parse("198.51.100.9")}).rules};
    const auto back = parseRoutesRecord(routesRecordJson(installed));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->interfaceName, "tun3");
    EXPECT_EQ(back->rules, installed.rules);
    // Each of these must be refused: empty text, an array, a rules value that is not a list,
    // family 5, and an unparseable destination.
    for (const char *bad : {"", "[]", "{\"rules\":7}", "{\"rules\":[{\"family\":5,\"priority\":1,\"table\":2}]}",
                            "{\"rules\":[{\"family\":4,\"priority\":1,\"table\":2,\"to\":\"x\"}]}"})
        EXPECT_FALSE(parseRoutesRecord(bad)) << bad;
}

TEST(TunDns, PicksTheFirstServerItCanUse)
{
    struct Case
    {
        const char *dns;
        std::optional<DnsServer::Kind> kind;
        const char *address; // "" for none
        const char *detour;
        std::size_t skipped;
    };
    // Unusable servers (https, tls, a bare hostname, fakeip, rcode) are counted in skipped, and
    // the first usable one wins. A plain address defaults to UDP port 53 and keeps its detour. The
    // typed form reads server and server_port. If every server is skipped there is no server at
    // all.
    const Case cases[] = {
        {R"({})", DnsServer::Kind::local, "", "", 0},
        {R"({"servers":[{"tag":"a","address":"local"}]})", DnsServer::Kind::local, "", "", 0},
        {R"({"servers":[{"tag":"a","address":"https://1.1.1.1/dns-query"},{"tag":"b","address":"tls://8.8.8.8"},
            {"tag":"c","address":"8.8.4.4","detour":"proxy"}]})",
         DnsServer::Kind::udp, "8.8.4.4:53", "proxy", 2},
        {R"({"servers":[{"address":"udp://[2001:db8::53]:5353"}]})", DnsServer::Kind::udp, "[2001:db8::53]:5353", "",
         0},
        {R"({"servers":[{"address":"tcp://203.0.113.53"}]})", DnsServer::Kind::tcp, "203.0.113.53:53", "", 0},
        {R"({"servers":[{"address":"dns.example.test"},{"type":"tcp","server":"203.0.113.5","server_port":853}]})",
         DnsServer::Kind::tcp, "203.0.113.5:853", "", 1},
        {R"({"servers":[{"type":"fakeip"},{"address":"rcode://refused"}]})", std::nullopt, "", "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dns);
        const json::value v = json::parse(c.dns);
        // Takes a pointer to the dns object; nullptr stands for a config without one and gives the
        // local kind, as the last check shows.
        const DnsSettings s = readDnsSettings(&v.as_object());
        EXPECT_EQ(s.skipped.size(), c.skipped);
        ASSERT_EQ(s.server.has_value(), c.kind.has_value());
        if (!c.kind)
            continue;
        EXPECT_EQ(s.server->kind, *c.kind);
        // An empty expected address skips the address check.
        if (*c.address)
            EXPECT_EQ(s.server->address.toString(), c.address);
        EXPECT_EQ(s.server->detour, c.detour);
    }
    EXPECT_EQ(readDnsSettings(nullptr).server->kind, DnsServer::Kind::local);
}

TEST(TunDns, LocalServerAndFailureAnswers)
{
    // Comments and search lines are passed over, and the zone suffix is dropped from the printed
    // form.
    EXPECT_EQ(
        firstNameserver("# generated\nsearch example.test\nnameserver fe80::1%eth0\nnameserver 1.1.1.1\n")->toString(),
        "[fe80::1]:53");
    // An unparseable nameserver line is skipped in favour of the next one.
    EXPECT_EQ(firstNameserver("nameserver x\nnameserver 127.0.0.53")->toString(), "127.0.0.53:53");
    EXPECT_FALSE(firstNameserver("search example.test\n"));

    // A query for example.test A, id 0xbeef, recursion desired.
    const std::string query("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07"
                            "example\x04test\x00\x00\x01\x00\x01",
                            30);
    const std::string answer = servfailFor(query);
    ASSERT_EQ(answer.size(), query.size());
    EXPECT_EQ(answer.substr(0, 2), "\xbe\xef");
    EXPECT_EQ(std::uint8_t(answer[2]), 0x81);     // response, recursion desired kept
    EXPECT_EQ(std::uint8_t(answer[3]) & 0x0f, 2); // SERVFAIL
    // From byte 12 on, the question is returned unchanged.
    EXPECT_EQ(answer.substr(12), query.substr(12));
    // Input shorter than the 12-byte header gives nothing, and so does a header followed by a
    // cut-off question.
    EXPECT_TRUE(servfailFor("short").empty());
    EXPECT_TRUE(servfailFor(query.substr(0, 20)).empty());
}

} // namespace
