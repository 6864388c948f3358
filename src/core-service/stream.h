#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

// A duplex byte stream, the unit every layer of a connection is built from: a TCP socket at the
// bottom, then TLS, then a transport (WebSocket, HTTP upgrade, gRPC), then a protocol's framing. Each
// layer owns the one below it. The relay sees only the top of the stack; when both ends are plain
// sockets it splices between them instead of copying.
//
// A stream is used by at most one reader and one writer at a time (the two directions of a relay),
// both on the executor the stream was made on. Errors are thrown as StreamError; the end of the
// peer's data is a read of 0 bytes, never an error.
namespace norvane::coreservice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class StreamError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class AsyncStream
{
public:
    virtual ~AsyncStream() = default;
    AsyncStream() = default;
    AsyncStream(const AsyncStream &) = delete;
    AsyncStream &operator=(const AsyncStream &) = delete;

    // Reads at least one byte into buffer and gives the count; 0 means the peer ended its data.
    virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) = 0;
    // Writes all of data.
    virtual asio::awaitable<void> write(asio::const_buffer data) = 0;
    // Ends this side's data (a half-close); reading goes on.
    virtual asio::awaitable<void> shutdownWrite() = 0;
    // Ends everything at once: pending reads and writes fail. Safe to call more than once and from a
    // watchdog while an operation is pending.
    virtual void close() = 0;

    // Completes when a read would not wait for the network, so an idle connection can wait without
    // holding a buffer. The default completes at once.
    virtual asio::awaitable<void> waitReadable() { co_return; }

    // The socket under this stream when the stream adds nothing to it (no encryption, no framing),
    // which lets the relay splice; nullptr otherwise.
    virtual tcp::socket *plainSocket() { return nullptr; }

    [[nodiscard]] virtual asio::any_io_executor executor() = 0;
};

using StreamPtr = std::unique_ptr<AsyncStream>;

// The bottom layer: a connected TCP socket.
class TcpStream final : public AsyncStream
{
public:
    explicit TcpStream(tcp::socket socket);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override;
    asio::awaitable<void> write(asio::const_buffer data) override;
    asio::awaitable<void> shutdownWrite() override;
    void close() override;
    asio::awaitable<void> waitReadable() override;
    tcp::socket *plainSocket() override { return &m_socket; }
    [[nodiscard]] asio::any_io_executor executor() override { return m_socket.get_executor(); }

    [[nodiscard]] tcp::socket &socket() { return m_socket; }

private:
    tcp::socket m_socket;
};

// A stream with bytes in front of it that were read from it already (the rest of a handshake
// buffer): reads give those bytes first.
class PrefixedStream final : public AsyncStream
{
public:
    PrefixedStream(std::string prefix, StreamPtr inner);

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override;
    asio::awaitable<void> write(asio::const_buffer data) override;
    asio::awaitable<void> shutdownWrite() override;
    void close() override;
    asio::awaitable<void> waitReadable() override;
    tcp::socket *plainSocket() override { return m_prefix.empty() ? m_inner->plainSocket() : nullptr; }
    [[nodiscard]] asio::any_io_executor executor() override { return m_inner->executor(); }

private:
    std::string m_prefix;
    std::size_t m_offset = 0;
    StreamPtr m_inner;
};

// Reads exactly buffer.size() bytes; throws StreamError when the stream ends first.
asio::awaitable<void> readExactly(AsyncStream &stream, asio::mutable_buffer buffer);

} // namespace norvane::coreservice
