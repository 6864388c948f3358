#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Reading and writing the primitive values of binary rule sets: unsigned LEB128 varints and
// big-endian fixed-width integers. Every read is bounds-checked, and a count read from the input is
// refused when the rest of the input could not hold that many items, so a crafted file can neither
// read out of bounds nor make us allocate more than its own size.
namespace norvane::coreservice::rules {

class RuleSetError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class ByteReader
{
public:
    explicit ByteReader(std::string_view data)
        : m_data(data)
    {
    }

    std::uint8_t u8()
    {
        need(1);
        return static_cast<std::uint8_t>(m_data[m_pos++]);
    }
    std::uint16_t u16be()
    {
        need(2);
        const auto *p = reinterpret_cast<const unsigned char *>(m_data.data() + m_pos);
        m_pos += 2;
        return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    }
    std::uint64_t u64be()
    {
        need(8);
        const auto *p = reinterpret_cast<const unsigned char *>(m_data.data() + m_pos);
        m_pos += 8;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | p[i];
        return v;
    }
    std::uint64_t uvarint()
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0, i = 0;; shift += 7, ++i) {
            const std::uint8_t b = u8();
            if (i == 9 && b > 1)
                throw RuleSetError("varint overflows 64 bits");
            value |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80))
                return value;
        }
    }
    std::string_view bytes(std::size_t n)
    {
        need(n);
        const std::string_view out = m_data.substr(m_pos, n);
        m_pos += n;
        return out;
    }
    // A count of items that each take at least minItemSize bytes.
    std::size_t count(std::uint64_t n, std::size_t minItemSize)
    {
        if (minItemSize > 0 && n > remaining() / minItemSize)
            throw RuleSetError("count " + std::to_string(n) + " is larger than the data");
        if (minItemSize == 0 && n > remaining() + 1024)
            throw RuleSetError("count " + std::to_string(n) + " is larger than the data");
        return static_cast<std::size_t>(n);
    }
    std::string string()
    {
        const std::uint64_t n = uvarint();
        return std::string(bytes(count(n, 1)));
    }

    [[nodiscard]] std::size_t remaining() const { return m_data.size() - m_pos; }
    [[nodiscard]] bool atEnd() const { return m_pos == m_data.size(); }

private:
    void need(std::size_t n) const
    {
        if (n > m_data.size() - m_pos)
            throw RuleSetError("unexpected end of data");
    }

    std::string_view m_data;
    std::size_t m_pos = 0;
};

inline void putUvarint(std::string &out, std::uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

inline void putU16be(std::string &out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

inline void putU64be(std::string &out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline void putString(std::string &out, std::string_view s)
{
    putUvarint(out, s.size());
    out.append(s);
}

} // namespace norvane::coreservice::rules
