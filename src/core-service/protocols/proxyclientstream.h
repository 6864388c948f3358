#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "core-service/loglevel.h"
#include "core-service/stream.h"

// The client side of a proxy protocol that opens with a request header (VMess, VLESS, Trojan), over
// the stream below it. The header waits for the first data written, so that both leave in one
// packet as the servers expect of a client; when the caller reads first (the destination may be the
// one to speak first) the header goes alone after a short wait. Subclasses add their framing.
//
// The header may already have gone out in the layer's own handshake (WebSocket early data); the
// stream is then made with an empty request.
namespace norvane::coreservice {

// Bytes read from a stream and not used yet. The storage is taken when bytes arrive and given back
// once they have all been used, so an idle connection holds none.
class InputBuffer
{
public:
    explicit InputBuffer(std::size_t capacity)
        : m_capacity(capacity)
    {
    }

    [[nodiscard]] std::span<std::uint8_t> data() { return {m_storage.get() + m_begin, m_end - m_begin}; }
    [[nodiscard]] std::size_t size() const { return m_end - m_begin; }
    [[nodiscard]] bool empty() const { return m_begin == m_end; }
    [[nodiscard]] std::size_t capacity() const { return m_capacity; }
    void consume(std::size_t n);
    // Reads once from stream behind what is buffered (moved to the front when the space behind it is
    // short). Gives the count read, 0 at the end of the stream.
    asio::awaitable<std::size_t> fill(AsyncStream &stream);

private:
    std::unique_ptr<std::uint8_t[]> m_storage;
    std::size_t m_capacity;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

class ProxyClientStream : public AsyncStream
{
public:
    // How long a read waits for data to send with the request header before sending it alone.
    static constexpr std::chrono::milliseconds requestDelay{100};

    // The connection's log (DialContext::log): level, message.
    using Log = LogFunction;

    // name says whose stream this is in errors ("vmess outbound \"tag\""); log, when set, is told of
    // every failure of the protocol itself (see failProtocol).
    ProxyClientStream(StreamPtr inner, std::string request, std::string name, Log log = {});
    ~ProxyClientStream() override;

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) final;
    asio::awaitable<void> write(asio::const_buffer data) final;
    asio::awaitable<void> shutdownWrite() final;
    void close() final;
    asio::awaitable<void> waitReadable() final;
    [[nodiscard]] asio::any_io_executor executor() final { return m_inner->executor(); }

    [[nodiscard]] const std::string &name() const { return m_name; }
    // Throws StreamError for what the server did wrong (a reply that fails authentication, data cut
    // inside a frame, a response that never came), logged first as a warning: whoever relays the
    // stream only sees it end.
    [[noreturn]] void failProtocol(const std::string &what) const;

protected:
    // What data becomes on the wire, appended to out; the default is the data itself.
    virtual void encode(std::string &out, std::span<const std::uint8_t> data);
    // Appends what ends this side's data in band and gives true; false when the stream below must be
    // shut down for it instead (the default).
    virtual bool encodeEnd(std::string &out);
    // Reads the peer's data after the request went out; 0 at its end.
    virtual asio::awaitable<std::size_t> readPayload(asio::mutable_buffer buffer) = 0;
    // Whether readPayload would answer without the network.
    [[nodiscard]] virtual bool hasBufferedPayload() const { return false; }

    // Called once the request has gone out.
    virtual void requestSent() {}
    // Logs a warning naming this stream, and goes on.
    void warn(const std::string &what) const;

    // Sends wire with the request in front while it has not gone out.
    asio::awaitable<void> writeWire(std::string wire);
    // Sends the request now if no write has, after waiting requestDelay for one.
    asio::awaitable<void> sendRequestBeforeReading();

    [[nodiscard]] AsyncStream &inner() { return *m_inner; }
    [[nodiscard]] bool closed() const { return m_closed; }
    // Throws StreamError naming this stream.
    [[noreturn]] void fail(const std::string &what) const;

private:
    enum class RequestState { pending, sendingAlone, sent };

    StreamPtr m_inner;
    std::string m_request;
    std::string m_name;
    Log m_log;
    RequestState m_state;
    // Wakes a read waiting for a write to carry the request, and a write waiting for a read that is
    // sending it alone.
    asio::steady_timer m_gate;
    bool m_closed = false;
};

} // namespace norvane::coreservice
