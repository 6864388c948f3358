/*
 * Keeps IPv4 and IPv6 addresses as inclusive [start, end] integer ranges, one list per family,
 * with IPv6 held in a 128-bit integer built big-endian from the address bytes. add and addRange
 * only append. normalize sorts and merges each list into disjoint, non-adjacent ranges, and
 * contains relies on that order for its binary search, so lookups are only correct after
 * normalize. IPv4-mapped IPv6 addresses are folded into the IPv4 list for added blocks and for
 * lookups. blocks turns ranges back into the fewest CIDR blocks, and read and write carry the
 * ranges through the binary rule-set form, with read normalizing what it loads.
 */
#include "core-service/rules/ipset.h"

#include <algorithm>
#include <bit>

namespace norvane::coreservice::rules {

namespace ip = boost::asio::ip;

namespace {

std::uint32_t v4Value(const ip::address_v4 &a)
{
    return a.to_uint();
}

// Reads the 16 bytes most significant first, so ::1 gives 1 and numeric order follows address
// order.
Uint128 v6Value(const ip::address_v6 &a)
{
    const auto bytes = a.to_bytes();
    Uint128 v = 0;
    for (const unsigned char b : bytes)
        v = (v << 8) | b;
    return v;
}

// Inverse of v6Value: the lowest byte goes into position 15 before each shift, so
// v6Address(v6Value(a)) equals a.
ip::address_v6 v6Address(Uint128 v)
{
    ip::address_v6::bytes_type bytes{};
    for (int i = 15; i >= 0; --i) {
        bytes[std::size_t(i)] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
    return ip::address_v6(bytes);
}

// Turns ::ffff:a.b.c.d into a.b.c.d; any other address is returned unchanged.
ip::address unmapped(const ip::address &a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// Sorts by start, then end, and compacts in place: each range either extends the last kept range
// or becomes the next kept one. Example: [1,5], [3,8], [9,9], [12,20] become [1,9], [12,20], since
// 9 directly follows 8.
template <typename T> void merge(std::vector<std::pair<T, T>> &ranges)
{
    std::sort(ranges.begin(), ranges.end());
    std::size_t out = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (out > 0) {
            auto &last = ranges[out - 1];
            // Overlapping or adjacent (without overflowing past the top of the family).
            if (ranges[i].first <= last.second || ranges[i].first - 1 == last.second) {
                // A range inside the last one, such as [2,4] after [1,9], must not shrink it,
                // hence max.
                last.second = std::max(last.second, ranges[i].second);
                continue;
            }
        }
        ranges[out++] = ranges[i];
    }
    ranges.resize(out);
}

// upper_bound finds the first range starting after value, so only the range before it can hold
// value; an empty list or a value below the first start gives false.
template <typename T> bool within(const std::vector<std::pair<T, T>> &ranges, T value)
{
    auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                               [](T v, const std::pair<T, T> &r) { return v < r.first; });
    if (it == ranges.begin())
        return false;
    --it;
    return value <= it->second;
}

// Zero has no set bit; returning the full width lets splitRange treat address 0 as aligned to
// every block size.
unsigned trailingZeros(std::uint32_t v)
{
    return v == 0 ? 32 : static_cast<unsigned>(std::countr_zero(v));
}

unsigned trailingZeros(Uint128 v)
{
    const auto low = static_cast<std::uint64_t>(v);
    if (low != 0)
        return static_cast<unsigned>(std::countr_zero(low));
    const auto high = static_cast<std::uint64_t>(v >> 64);
    return high == 0 ? 128 : 64 + static_cast<unsigned>(std::countr_zero(high));
}

// Splits [a, b] into the fewest aligned blocks; emit(start, prefixLength).
template <typename T, unsigned Width, typename Emit> void splitRange(T a, T b, Emit emit)
{
    for (;;) {
        // Starts from the largest block a is aligned to and shrinks it until its last address
        // stays within b; at worst k reaches 0, a single address. Example: [1,6] emits 1/32, 2/31,
        // 4/31, 6/32 for IPv4.
        unsigned k = trailingZeros(a);
        for (; k > 0; --k) {
            // k equal to Width would shift by the whole type, so the span covering the whole
            // family is written as all ones.
            const T span = k >= Width ? ~T(0) : T((T(1) << k) - 1);
            if (span <= T(b - a))
                break;
        }
        const T span = k >= Width ? ~T(0) : T((T(1) << k) - 1);
        emit(a, Width - k);
        if (T(a + span) == b || span == ~T(0))
            return;
        a = T(a + span + 1);
    }
}

} // namespace

void IpSet::add(const Cidr &block)
{
    ip::address network = block.network;
    unsigned prefixLength = block.prefix;
    // A block of IPv4-mapped addresses is the IPv4 block, as addresses are looked up unmapped.
    if (network.is_v6() && network.to_v6().is_v4_mapped() && prefixLength >= 96) {
        network = unmapped(network);
        prefixLength -= 96;
    }
    if (network.is_v4()) {
        const unsigned prefix = std::min(prefixLength, 32u);
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
        const std::uint32_t start = v4Value(network.to_v4()) & mask;
        m_v4.emplace_back(start, start | ~mask);
    } else {
        const unsigned prefix = std::min(prefixLength, 128u);
        const Uint128 mask = prefix == 0 ? 0 : ~Uint128(0) << (128 - prefix);
        const Uint128 start = v6Value(network.to_v6()) & mask;
        m_v6.emplace_back(start, start | ~mask);
    }
}

void IpSet::addRange(const ip::address &from, const ip::address &to)
{
    if (from.is_v4() != to.is_v4())
        throw RuleSetError("address range mixes IPv4 and IPv6");
    if (from.is_v4()) {
        const auto a = v4Value(from.to_v4());
        const auto b = v4Value(to.to_v4());
        if (a > b)
            throw RuleSetError("address range ends before it starts");
        m_v4.emplace_back(a, b);
    } else {
        const auto a = v6Value(from.to_v6());
        const auto b = v6Value(to.to_v6());
        if (a > b)
            throw RuleSetError("address range ends before it starts");
        m_v6.emplace_back(a, b);
    }
}

void IpSet::normalize()
{
    merge(m_v4);
    merge(m_v6);
}

bool IpSet::contains(const ip::address &address) const
{
    // Mapped addresses are looked up in the IPv4 list, matching how add stores mapped blocks.
    const ip::address a = unmapped(address);
    if (a.is_v4())
        return within(m_v4, v4Value(a.to_v4()));
    return within(m_v6, v6Value(a.to_v6()));
}

std::vector<Cidr> IpSet::blocks() const
{
    std::vector<Cidr> out;
    for (const auto &[a, b] : m_v4)
        splitRange<std::uint32_t, 32>(a, b, [&](std::uint32_t start, unsigned prefix) {
            out.push_back({ip::address_v4(start), prefix});
        });
    for (const auto &[a, b] : m_v6)
        splitRange<Uint128, 128>(a, b, [&](Uint128 start, unsigned prefix) {
            out.push_back({v6Address(start), prefix});
        });
    return out;
}

IpSet IpSet::read(ByteReader &reader)
{
    if (const std::uint8_t version = reader.u8(); version != 1)
        throw RuleSetError("unknown address set version " + std::to_string(version));
    const std::size_t count = reader.count(reader.u64be(), 10);
    IpSet set;
    auto address = [&reader]() -> ip::address {
        // Each address carries its byte length as a varint: 4 for IPv4, 16 for IPv6; any other
        // length throws.
        const std::uint64_t length = reader.uvarint();
        if (length == 4) {
            ip::address_v4::bytes_type b{};
            const auto bytes = reader.bytes(4);
            std::copy(bytes.begin(), bytes.end(), b.begin());
            return ip::address_v4(b);
        }
        if (length == 16) {
            ip::address_v6::bytes_type b{};
            const auto bytes = reader.bytes(16);
            std::copy(bytes.begin(), bytes.end(), b.begin());
            return ip::address_v6(b);
        }
        throw RuleSetError("address of " + std::to_string(length) + " bytes");
    };
    for (std::size_t i = 0; i < count; ++i) {
        const ip::address from = address();
        const ip::address to = address();
        // addRange rejects a pair mixing families or ending before it starts, so a malformed
        // stream throws RuleSetError.
        set.addRange(from, to);
    }
    // Ranges in the stream need not be sorted or disjoint; normalizing here makes the loaded set
    // ready for contains.
    set.normalize();
    return set;
}

void IpSet::write(std::string &out) const
{
    out.push_back('\x01');
    // The count covers both families; IPv4 ranges are written first, then IPv6.
    putU64be(out, rangeCount());
    for (const auto &[a, b] : m_v4) {
        for (const std::uint32_t v : {a, b}) {
            putUvarint(out, 4);
            // Most significant byte first, the order read copies into the address_v4 bytes.
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
    }
    for (const auto &[a, b] : m_v6) {
        for (const Uint128 v : {a, b}) {
            putUvarint(out, 16);
            const auto bytes = v6Address(v).to_bytes();
            out.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        }
    }
}

} // namespace norvane::coreservice::rules
