#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core-service/destination.h"
#include "core-service/rules/bytes.h"

// A set of IP addresses as sorted, disjoint ranges per family: adding blocks merges them, a lookup
// is a binary search. This is also the form binary rule sets store address items in.
namespace norvane::coreservice::rules {

__extension__ using Uint128 = unsigned __int128;

class IpSet
{
public:
    void add(const Cidr &block);
    // Both ends inclusive and of one family; throws RuleSetError otherwise.
    void addRange(const boost::asio::ip::address &from, const boost::asio::ip::address &to);
    // Sorts and merges; needed after adding and before looking up.
    void normalize();

    [[nodiscard]] bool contains(const boost::asio::ip::address &address) const;
    [[nodiscard]] bool empty() const { return m_v4.empty() && m_v6.empty(); }
    [[nodiscard]] std::size_t rangeCount() const { return m_v4.size() + m_v6.size(); }
    [[nodiscard]] std::size_t memoryBytes() const
    {
        return m_v4.capacity() * sizeof(m_v4[0]) + m_v6.capacity() * sizeof(m_v6[0]);
    }

    // The fewest blocks that cover the set exactly, IPv4 first.
    [[nodiscard]] std::vector<Cidr> blocks() const;

    // The binary rule-set form: a version byte (1), the range count as a big-endian 64-bit integer,
    // then each range as two length-prefixed addresses. Throws RuleSetError.
    static IpSet read(ByteReader &reader);
    void write(std::string &out) const;

    bool operator==(const IpSet &) const = default;

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_v4;
    std::vector<std::pair<Uint128, Uint128>> m_v6;
};

} // namespace norvane::coreservice::rules
