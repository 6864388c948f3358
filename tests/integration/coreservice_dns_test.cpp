// norvane-core's DNS client: the wire format against known messages, and lookups against Debian's
// dnsmasq on a loopback port (UDP, TCP, a truncated answer retried over TCP, TTLs honoured by the
// cache), a server that never answers, and the system resolver.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core-service/dns/dnsmessage.h"
#include "core-service/dns/resolver.h"
#include "coreservice_harness.h"

namespace {

using namespace norvane::coreservice;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
using coreservice_test::Dnsmasq;
using testing_support::waitUntil;

// Turns text made of hex digit pairs into the bytes they spell, two digits to a byte, so "0a01"
// gives the bytes 0x0a and 0x01; the loop needs both digits of a pair, so an odd last digit is
// dropped.
std::string hex(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Parses only for the error: gives the DnsError message when parseResponse throws and an empty
// string when the message parses, so a check can search the text with find; exceptions of other
// types are not caught.
std::string dnsError(std::string_view message, std::string_view name, std::uint16_t type)
{
    try {
        (void)dns::parseResponse(message, name, type);
        return {};
    } catch (const dns::DnsError &e) {
        return e.what();
    }
}

// Pins buildQuery and parseResponse to fixed bytes: the exact bytes of a query, names that are
// rejected, a positive and a negative answer, and the wording of each kind of parse error.
TEST(CoreServiceDns, MessagesAgainstKnownBytes)
{
    EXPECT_EQ(dns::buildQuery(0x1234, "a.test", dns::typeA),
              hex("12340100000100000000000001610474657374000001"
                  "0001"));
    // substr(12) drops the 12-byte header, so only the question section built from a mixed-case
    // name with a final dot is compared.
    EXPECT_EQ(dns::buildQuery(1, "A.Test.", dns::typeAAAA).substr(12), hex("0141045465737400001c0001"));
    // Each must throw DnsError: an empty name, an empty label between two dots, a lone dot, and a
    // 64-character label, one more than the 63 a DNS label may hold.
    for (const std::string &bad : {std::string(), std::string("a..b"), std::string("."), std::string(64, 'x')})
        EXPECT_THROW((void)dns::buildQuery(1, bad, dns::typeA), dns::DnsError) << bad;

    // dnsmasq's answer for a.test (a compression pointer to the question, TTL 2).
    const std::string answer = hex("123485800001000100000000016104746573740000010001c00c000100010000000200040a010203");
    // The name is asked as "A.test" against an answer for a.test, so the question is matched
    // without regard to case.
    const dns::DnsResponse r = dns::parseResponse(answer, "A.test", dns::typeA);
    EXPECT_EQ(r.id, 0x1234);
    EXPECT_EQ(r.rcode, 0);
    ASSERT_EQ(r.addresses.size(), 1u);
    EXPECT_EQ(r.addresses[0].to_string(), "10.1.2.3");
    EXPECT_EQ(r.ttl, 2u);

    // NXDOMAIN with the zone's SOA: kept for the smaller of the record's TTL and the SOA minimum.
    const std::string negative = hex("0001818300010000000100000261780474657374000001"
                                     "0001"
                                     "c00f00060001000000640018" // SOA, TTL 100, 24 bytes of data
                                     "c00f"
                                     "c00f"
                                     "00000001"
                                     "00000002"
                                     "00000003"
                                     "00000004"
                                     "0000003c");
    const dns::DnsResponse n = dns::parseResponse(negative, "ax.test", dns::typeA);
    EXPECT_EQ(n.rcode, 3);
    EXPECT_TRUE(n.addresses.empty());
    // A record TTL of 100 yet an expected TTL of 60 shows that the SOA minimum was the smaller
    // value and was the one kept.
    EXPECT_EQ(n.ttl, 60u);

    // Twenty bytes leave the message cut off inside its question, which must be reported as
    // truncated.
    EXPECT_NE(dnsError(answer.substr(0, 20), "a.test", dns::typeA).find("truncated"), std::string::npos);
    // These are the same bytes buildQuery is expected to give for a.test with id 0x1234 above; a
    // query fed back to the parser must fail as "not a response".
    EXPECT_NE(dnsError(hex("1234010000010000000000000161047465737400000100"
                           "01"),
                       "a.test", dns::typeA)
                  .find("not a response"),
              std::string::npos);
    // The question in the answer is checked against both the name and the type asked: a different
    // name and AAAA instead of A each count as "another question".
    EXPECT_NE(dnsError(answer, "b.test", dns::typeA).find("another question"), std::string::npos);
    EXPECT_NE(dnsError(answer, "a.test", dns::typeAAAA).find("another question"), std::string::npos);
    // A compression pointer that points at itself.
    EXPECT_NE(dnsError(hex("123481800001000000000000"
                           "c00c00010001"),
                       "a.test", dns::typeA)
                  .find("compression"),
              std::string::npos);
    // The same bytes as answer, differing only in the compression pointer of the record's name,
    // must also be refused for their compression.
    EXPECT_NE(dnsError(hex("123481800001000100000000016104746573740000010001c0ff000100010000000200040a010203"),
                       "a.test", dns::typeA)
                  .find("compression"),
              std::string::npos);
}

DnsSpec servers(const std::string &type, std::uint16_t port)
{
    DnsSpec spec;
    DnsServerSpec s;
    s.tag = "test";
    s.type = type;
    s.server = "127.0.0.1";
    s.port = port;
    spec.servers.push_back(s);
    return spec;
}

// Spawns resolve as a coroutine on io and runs io until it has no work left; restart is needed
// because each earlier run left the context stopped. future.get rethrows anything resolve threw,
// and the addresses come back as strings in the resolver's order.
std::vector<std::string> lookup(dns::DnsResolver &resolver, asio::io_context &io, const std::string &host,
                                std::optional<DnsStrategy> strategy = std::nullopt, const std::string &server = "")
{
    auto future = asio::co_spawn(io, resolver.resolve(host, server, strategy), asio::use_future);
    io.restart();
    io.run();
    std::vector<std::string> out;
    for (const auto &a : future.get())
        out.push_back(a.to_string());
    return out;
}

TEST(CoreServiceDns, LooksNamesUpWithTheConfiguredServerAndKeepsAnswersForTheirTtl)
{
    QStringList records = {QStringLiteral("--host-record=a.test,10.1.2.3,2001:db8::7"),
                           QStringLiteral("--host-record=c.test,10.3.3.3"), QStringLiteral("--address=/nx.test/")};
    // Forty A records for one name make an answer too large for a plain UDP reply, which is what
    // drives the TCP retry below.
    for (int i = 1; i <= 40; ++i)
        records << QStringLiteral("--host-record=big.test,10.0.0.%1").arg(i);
    Dnsmasq server(records);
    if (!server.running())
        GTEST_SKIP() << "dnsmasq cannot run here";

    // Each transport gets its own io_context and resolver, so no cached answer from the UDP round
    // serves the TCP round.
    for (const std::string type : {"udp", "tcp"}) {
        SCOPED_TRACE(type);
        asio::io_context io;
        dns::DnsResolver::Options options;
        options.spec = servers(type, server.port());
        auto resolver = std::make_shared<dns::DnsResolver>(options);
        // Without a strategy IPv4 comes first; preferIpv6 reverses the order and ipv4Only drops
        // the IPv6 address.
        EXPECT_EQ(lookup(*resolver, io, "a.test"), (std::vector<std::string>{"10.1.2.3", "2001:db8::7"}));
        EXPECT_EQ(lookup(*resolver, io, "a.test", DnsStrategy::preferIpv6),
                  (std::vector<std::string>{"2001:db8::7", "10.1.2.3"}));
        EXPECT_EQ(lookup(*resolver, io, "a.test", DnsStrategy::ipv4Only), std::vector<std::string>{"10.1.2.3"});
        // An --address entry with no address makes dnsmasq deny the name, so the lookup gives an
        // empty list instead of throwing through future.get.
        EXPECT_TRUE(lookup(*resolver, io, "nx.test").empty());
        // 40 addresses do not fit a UDP answer: the truncated answer is asked again over TCP.
        EXPECT_EQ(lookup(*resolver, io, "big.test", DnsStrategy::ipv4Only).size(), 40u);
    }

    // The cache: a second lookup within the TTL asks nobody; once the TTL has passed, it asks again.
    asio::io_context io;
    dns::DnsResolver::Options options;
    options.spec = servers("udp", server.port());
    auto resolver = std::make_shared<dns::DnsResolver>(options);
    const int before = 0;
    EXPECT_EQ(lookup(*resolver, io, "c.test", DnsStrategy::ipv4Only), std::vector<std::string>{"10.3.3.3"});
    // Counting waits because queries reads dnsmasq's log output, which can arrive after the answer
    // has already been returned.
    ASSERT_TRUE(waitUntil([&]() { return server.queries("A", "c.test") == before + 1; }, 5s));
    EXPECT_TRUE(resolver->cached("c.test", "", DnsStrategy::ipv4Only).has_value());
    EXPECT_EQ(lookup(*resolver, io, "c.test", DnsStrategy::ipv4Only), std::vector<std::string>{"10.3.3.3"});
    EXPECT_EQ(server.queries("A", "c.test"), before + 1);
    // dnsmasq was started with --local-ttl=1, so the cache entry lapses well within the 10 s this
    // waits.
    ASSERT_TRUE(waitUntil([&]() { return !resolver->cached("c.test", "", DnsStrategy::ipv4Only); }, 10s));
    EXPECT_EQ(lookup(*resolver, io, "c.test", DnsStrategy::ipv4Only), std::vector<std::string>{"10.3.3.3"});
    EXPECT_TRUE(waitUntil([&]() { return server.queries("A", "c.test") == before + 2; }, 5s));
}

TEST(CoreServiceDns, ASilentServerGivesNoAddressesWithinTheTimeAndOtherTypesUseTheSystemResolver)
{
    asio::io_context io;
    // Binding to port 0 lets the kernel pick a free port; since nothing reads the socket, every
    // query waits out the resolver's timeout.
    ip::udp::socket silent(io, ip::udp::endpoint(ip::address_v4::loopback(), 0)); // reads nothing, answers nothing
    dns::DnsResolver::Options options;
    options.spec = servers("udp", silent.local_endpoint().port());
    // At 300 ms the failed lookup ends quickly, with an empty result and exactly one log line.
    options.timeout = 300ms;
    std::vector<std::string> logs;
    options.log = [&logs](LogLevel, const std::string &message) { logs.push_back(message); };
    auto resolver = std::make_shared<dns::DnsResolver>(options);
    EXPECT_TRUE(lookup(*resolver, io, "a.test").empty());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("resolving a.test with the DNS server \"test\" failed"), std::string::npos) << logs[0];

    // "local" and the types this client does not speak go to the system resolver.
    for (const char *type : {"local", "https"}) {
        // Port 53 is never contacted for these types; localhost is answered by the system
        // resolver, which must give 127.0.0.1.
        dns::DnsResolver::Options system;
        system.spec = servers(type, 53);
        auto other = std::make_shared<dns::DnsResolver>(system);
        const auto addresses = lookup(*other, io, "localhost", DnsStrategy::ipv4Only);
        EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.1"}) << type;
    }
    // An address needs no lookup at all.
    EXPECT_EQ(lookup(*resolver, io, "192.0.2.1"), std::vector<std::string>{"192.0.2.1"});
}

} // namespace
