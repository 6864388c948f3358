#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core-service/stream.h"

// A stream that hands out a fixed byte string in pieces whose sizes come from a seed, the way a
// network cuts a server's data: for the targets that drive a client stream over a server's bytes.
class PieceStream final : public norvane::coreservice::AsyncStream
{
public:
    PieceStream(boost::asio::any_io_executor executor, std::string data, std::uint32_t seed)
        : m_executor(std::move(executor))
        , m_data(std::move(data))
        , m_seed(seed | 1)
    {
    }
    boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer buffer) override
    {
        m_seed = m_seed * 1103515245 + 12345;
        const std::size_t piece = 1 + (m_seed >> 8) % 20000;
        const std::size_t n = std::min({buffer.size(), piece, m_data.size() - m_offset});
        std::memcpy(buffer.data(), m_data.data() + m_offset, n);
        m_offset += n;
        co_return n;
    }
    boost::asio::awaitable<void> write(boost::asio::const_buffer) override { co_return; }
    boost::asio::awaitable<void> shutdownWrite() override { co_return; }
    void close() override {}
    [[nodiscard]] boost::asio::any_io_executor executor() override { return m_executor; }

private:
    boost::asio::any_io_executor m_executor;
    std::string m_data;
    std::size_t m_offset = 0;
    std::uint32_t m_seed;
};

// Buffer sizes for successive reads, from 1 byte to more than the largest chunk.
class ReadSizes
{
public:
    explicit ReadSizes(std::uint32_t seed)
        : m_state(seed ^ 0x9e3779b9u)
    {
    }
    std::size_t next()
    {
        m_state = m_state * 1664525 + 1013904223;
        return 1 + (m_state >> 8) % 70000;
    }

private:
    std::uint32_t m_state;
};
