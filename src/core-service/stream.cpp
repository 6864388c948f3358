/*
 * TcpStream maps socket results onto the AsyncStream rules: end of file becomes a 0-byte read and
 * every other error a StreamError. PrefixedStream replays bytes already taken from its inner
 * stream before passing reads on, and forwards everything else unchanged.
 */
#include "core-service/stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace norvane::coreservice {

using asio::use_awaitable;

TcpStream::TcpStream(tcp::socket socket)
    : m_socket(std::move(socket))
{
}

asio::awaitable<std::size_t> TcpStream::readSome(asio::mutable_buffer buffer)
{
    boost::system::error_code ec;
    const std::size_t n = co_await m_socket.async_read_some(buffer, asio::redirect_error(use_awaitable, ec));
    // The peer's orderly end is returned as 0, never thrown, as the AsyncStream contract requires.
    if (ec == asio::error::eof)
        co_return 0;
    if (ec)
        throw StreamError(ec.message());
    co_return n;
}

asio::awaitable<void> TcpStream::write(asio::const_buffer data)
{
    boost::system::error_code ec;
    co_await asio::async_write(m_socket, data, asio::redirect_error(use_awaitable, ec));
    if (ec)
        throw StreamError(ec.message());
}

asio::awaitable<void> TcpStream::shutdownWrite()
{
    boost::system::error_code ec;
    // Errors, such as on a socket already closed, are ignored, so a half-close never throws.
    m_socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
}

void TcpStream::close()
{
    boost::system::error_code ignored;
    // Errors are ignored so close can be called again or during a pending operation.
    m_socket.close(ignored);
}

asio::awaitable<void> TcpStream::waitReadable()
{
    boost::system::error_code ec;
    co_await m_socket.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec)
        throw StreamError(ec.message());
}

PrefixedStream::PrefixedStream(std::string prefix, StreamPtr inner)
    : m_prefix(std::move(prefix))
    , m_inner(std::move(inner))
{
}

asio::awaitable<std::size_t> PrefixedStream::readSome(asio::mutable_buffer buffer)
{
    if (m_offset < m_prefix.size()) {
        // Serves at most what is left of the prefix, even into a larger buffer: a 10-byte prefix
        // read into 4-byte buffers gives 4, 4, then 2, and only the next read reaches the inner
        // stream.
        const std::size_t n = std::min(buffer.size(), m_prefix.size() - m_offset);
        std::memcpy(buffer.data(), m_prefix.data() + m_offset, n);
        m_offset += n;
        if (m_offset == m_prefix.size()) {
            // Emptying the prefix once consumed lets plainSocket return the inner socket again, so
            // the relay can splice.
            m_prefix.clear();
            m_offset = 0;
        }
        co_return n;
    }
    co_return co_await m_inner->readSome(buffer);
}

asio::awaitable<void> PrefixedStream::write(asio::const_buffer data)
{
    co_await m_inner->write(data);
}

asio::awaitable<void> PrefixedStream::shutdownWrite()
{
    co_await m_inner->shutdownWrite();
}

void PrefixedStream::close()
{
    m_inner->close();
}

asio::awaitable<void> PrefixedStream::waitReadable()
{
    // Unread prefix bytes mean a read would not wait.
    if (!m_prefix.empty())
        co_return;
    co_await m_inner->waitReadable();
}

asio::awaitable<void> readExactly(AsyncStream &stream, asio::mutable_buffer buffer)
{
    auto *data = static_cast<std::uint8_t *>(buffer.data());
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t n = co_await stream.readSome(asio::buffer(data + done, buffer.size() - done));
        // Partial reads accumulate; a 0 before the buffer is full throws, so callers never get a
        // short buffer.
        if (n == 0)
            throw StreamError("the connection ended early");
        done += n;
    }
}

} // namespace norvane::coreservice
