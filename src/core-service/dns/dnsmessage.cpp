/*
 * Builds single-question DNS queries and reads address records and a cache lifetime out of the
 * responses. Cursor reads big-endian fields and names at absolute offsets and throws DnsError on
 * any read past the end. This lets parseResponse walk the header, the echoed question and the
 * answers. When no address came back, it also walks the authority section for an SOA whose minimum
 * bounds the TTL.
 */
#include "core-service/dns/dnsmessage.h"

#include <algorithm>

namespace norvane::coreservice::dns {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint16_t typeSOA = 6;
constexpr std::uint16_t classIN = 1;

// Reads never advance a position; callers pass the offset and keep their own.
class Cursor
{
public:
    explicit Cursor(std::string_view data)
        : m_data(data)
    {
    }
    std::uint8_t u8(std::size_t at) const
    {
        if (at >= m_data.size())
            throw DnsError("truncated message");
        return static_cast<std::uint8_t>(m_data[at]);
    }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>((u8(at) << 8) | u8(at + 1)); }
    std::uint32_t u32(std::size_t at) const { return (std::uint32_t(u16(at)) << 16) | u16(at + 2); }
    std::string_view bytes(std::size_t at, std::size_t n) const
    {
        // Written as n > size - at so that at + n cannot overflow.
        if (at > m_data.size() || n > m_data.size() - at)
            throw DnsError("truncated message");
        return m_data.substr(at, n);
    }
    // Reads the name at `at` (following compression pointers) into out, lower-cased, and returns
    // the position after it in the message.
    std::size_t name(std::size_t at, std::string *out) const
    {
        std::size_t end = 0;
        bool jumped = false;
        int jumps = 0;
        std::size_t length = 0;
        for (;;) {
            const std::uint8_t len = u8(at);
            // A pointer is two bytes: 11 in the top bits and a 14-bit offset, so C0 0C points to
            // offset 12. end is fixed at the first pointer, so the caller resumes right after it.
            // More than 64 jumps is taken as a loop.
            if ((len & 0xC0) == 0xC0) {
                const std::size_t target = std::size_t(((len & 0x3F) << 8) | u8(at + 1));
                if (!jumped)
                    end = at + 2;
                jumped = true;
                if (++jumps > 64 || target >= m_data.size())
                    throw DnsError("bad name compression");
                at = target;
                continue;
            }
            // Label types 01 and 10 are refused.
            if (len & 0xC0)
                throw DnsError("bad label type");
            if (len == 0) {
                if (!jumped)
                    end = at + 1;
                return end;
            }
            const std::string_view label = bytes(at + 1, len);
            // Each label also counts its length byte; a total over 255 is refused.
            length += len + 1;
            if (length > 255)
                throw DnsError("name too long");
            if (out) {
                if (!out->empty())
                    out->push_back('.');
                for (const char c : label)
                    out->push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
            }
            at += 1 + len;
        }
    }
    [[nodiscard]] std::size_t size() const { return m_data.size(); }

private:
    std::string_view m_data;
};

// Lower-cases and drops one trailing dot, so a wanted "Example.COM." compares equal to the parsed
// "example.com".
std::string lowerName(std::string_view name)
{
    std::string out(name);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

} // namespace

std::string buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type)
{
    std::string_view n = name;
    if (!n.empty() && n.back() == '.')
        n.remove_suffix(1);
    // One trailing dot is allowed and dropped before the 253-byte limit is checked.
    if (n.empty() || n.size() > 253)
        throw DnsError("\"" + std::string(name) + "\" is not a host name");
    std::string out;
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xFF));
    out += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10); // RD; one question
    std::size_t start = 0;
    // Each pass emits one label: "a.bc" gives 01 'a' 02 'b' 'c'. The pass after the last label
    // sets start past the end, which ends the loop. An empty label, as in "a..b" or ".a", is
    // refused, and so is one over 63 bytes.
    while (start <= n.size()) {
        const std::size_t dot = std::min(n.find('.', start), n.size());
        const std::size_t len = dot - start;
        if (len == 0 || len > 63)
            throw DnsError("\"" + std::string(name) + "\" is not a host name");
        out.push_back(static_cast<char>(len));
        out.append(n.substr(start, len));
        start = dot + 1;
    }
    out.push_back('\0');
    out.push_back(static_cast<char>(type >> 8));
    out.push_back(static_cast<char>(type & 0xFF));
    out.push_back('\0');
    out.push_back(static_cast<char>(classIN));
    return out;
}

DnsResponse parseResponse(std::string_view message, std::string_view name, std::uint16_t type)
{
    const Cursor c(message);
    if (c.size() < 12)
        throw DnsError("truncated message");
    DnsResponse r;
    r.id = c.u16(0);
    const std::uint16_t flags = c.u16(2);
    if (!(flags & 0x8000))
        throw DnsError("not a response");
    r.truncated = flags & 0x0200;
    r.rcode = flags & 0x000F;
    const std::uint16_t questions = c.u16(4);
    const std::uint16_t answers = c.u16(6);
    const std::uint16_t authorities = c.u16(8);
    std::size_t at = 12;
    const std::string wanted = lowerName(name);
    // Exactly one question must be echoed; a truncated response may carry none.
    if (questions != 1 && !(questions == 0 && r.truncated))
        throw DnsError("response does not carry the question");
    for (std::uint16_t i = 0; i < questions; ++i) {
        std::string asked;
        at = c.name(at, &asked);
        // Name and type must match; the question's class is skipped unchecked.
        if (asked != wanted || c.u16(at) != type)
            throw DnsError("response to another question");
        at += 4;
    }
    std::optional<std::uint32_t> ttl;
    for (std::uint16_t i = 0; i < answers; ++i) {
        at = c.name(at, nullptr);
        const std::uint16_t rrType = c.u16(at);
        const std::uint16_t rrClass = c.u16(at + 2);
        const std::uint32_t rrTtl = c.u32(at + 4);
        const std::uint16_t length = c.u16(at + 8);
        const std::string_view data = c.bytes(at + 10, length);
        at += 10 + length;
        // Records of another type or class, such as a CNAME in the chain, are skipped. So are
        // address records of the wrong length; none of these affect the TTL.
        if (rrClass != classIN || rrType != type)
            continue;
        if (type == typeA && length == 4) {
            ip::address_v4::bytes_type b{};
            std::copy(data.begin(), data.end(), b.begin());
            r.addresses.emplace_back(ip::address_v4(b));
        } else if (type == typeAAAA && length == 16) {
            ip::address_v6::bytes_type b{};
            std::copy(data.begin(), data.end(), b.begin());
            r.addresses.emplace_back(ip::address_v6(b));
        } else {
            continue;
        }
        // The lowest TTL among the kept addresses wins: records of 300 and 60 give 60.
        ttl = std::min(ttl.value_or(rrTtl), rrTtl);
    }
    // With no address, the first SOA in the authority section sets a negative TTL; with neither,
    // ttl stays empty.
    if (r.addresses.empty()) {
        for (std::uint16_t i = 0; i < authorities; ++i) {
            at = c.name(at, nullptr);
            const std::uint16_t rrType = c.u16(at);
            const std::uint32_t rrTtl = c.u32(at + 4);
            const std::uint16_t length = c.u16(at + 8);
            const std::size_t data = at + 10;
            (void)c.bytes(data, length);
            at = data + length;
            if (rrType != typeSOA)
                continue;
            std::size_t p = c.name(data, nullptr);
            p = c.name(p, nullptr);
            // SOA data is two names followed by serial, refresh, retry, expire and minimum, four
            // bytes each, so minimum sits 16 bytes past the second name. The TTL is the smaller of
            // it and the record's own TTL.
            const std::uint32_t minimum = c.u32(p + 16);
            ttl = std::min(rrTtl, minimum);
            break;
        }
    }
    // A DNS TTL above 2^31 - 1 means zero (RFC 2181).
    if (ttl && *ttl > 0x7FFFFFFF)
        ttl = 0;
    r.ttl = ttl;
    return r;
}

} // namespace norvane::coreservice::dns
