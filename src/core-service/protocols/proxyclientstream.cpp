/*
 * Buffers a proxy stream's input and holds its request header back until the first write, so
 * header and data leave together. m_state goes from pending to sent, through sendingAlone when a
 * read sends the header by itself, and m_gate wakes whichever of reader and writer waits on the
 * other. Subclasses supply encode, encodeEnd and readPayload; the base decides when the request
 * goes in front.
 */
#include "core-service/protocols/proxyclientstream.h"

#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::coreservice {

void InputBuffer::consume(std::size_t n)
{
    m_begin += n;
    // Once every byte is used the storage is freed, so an idle buffer holds no memory.
    if (m_begin >= m_end) {
        m_storage.reset();
        m_begin = m_end = 0;
    }
}

asio::awaitable<std::size_t> InputBuffer::fill(AsyncStream &stream)
{
    if (!m_storage) {
        m_storage = std::make_unique_for_overwrite<std::uint8_t[]>(m_capacity);
        m_begin = m_end = 0;
    } else if (m_begin > 0 && m_capacity - m_end < m_capacity / 2) {
        std::memmove(m_storage.get(), m_storage.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    // Reachable only with the buffered bytes already at offset 0 and filling everything: no unit
    // that large can be completed.
    if (m_end == m_capacity)
        throw StreamError("input buffer full");
    const std::size_t n = co_await stream.readSome(asio::buffer(m_storage.get() + m_end, m_capacity - m_end));
    m_end += n;
    if (m_end == m_begin) {
        // Nothing buffered and nothing arrived: give the storage back.
        m_storage.reset();
        m_begin = m_end = 0;
    }
    co_return n;
}

ProxyClientStream::ProxyClientStream(StreamPtr inner, std::string request, std::string name, Log log)
    : m_inner(std::move(inner))
    , m_request(std::move(request))
    , m_name(std::move(name))
    , m_log(std::move(log))
    , m_state(m_request.empty() ? RequestState::sent : RequestState::pending)
    , m_gate(m_inner->executor())
{
}

ProxyClientStream::~ProxyClientStream() = default;

void ProxyClientStream::fail(const std::string &what) const
{
    throw StreamError(m_name + ": " + what);
}

void ProxyClientStream::failProtocol(const std::string &what) const
{
    const std::string message = m_name + ": " + what;
    if (m_log)
        m_log(LogLevel::warn, message);
    throw StreamError(message);
}

void ProxyClientStream::warn(const std::string &what) const
{
    if (m_log)
        m_log(LogLevel::warn, m_name + ": " + what);
}

void ProxyClientStream::encode(std::string &out, std::span<const std::uint8_t> data)
{
    out.append(reinterpret_cast<const char *>(data.data()), data.size());
}

bool ProxyClientStream::encodeEnd(std::string &out)
{
    (void)out;
    return false;
}

asio::awaitable<void> ProxyClientStream::writeWire(std::string wire)
{
    // A read that found no write to carry the request is sending it alone: the two must not
    // interleave on the stream below.
    while (m_state == RequestState::sendingAlone) {
        // Waits with no deadline; the reader's cancel after its write ends the wait, and the loop
        // checks the state again.
        m_gate.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await m_gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (m_closed)
            fail("closed");
    }
    // The first write to see pending claims the request and sets sent before its own co_await, so
    // nothing else can send it a second time.
    const bool withRequest = m_state == RequestState::pending;
    if (withRequest) {
        m_state = RequestState::sent;
        // Wakes a read sleeping in sendRequestBeforeReading, so it sees the request gone and reads
        // at once.
        m_gate.cancel();
        wire.insert(0, m_request);
        // Swapping with an empty string releases the request's memory, not only its contents.
        std::string().swap(m_request);
    }
    if (!wire.empty())
        co_await m_inner->write(asio::buffer(wire));
    if (withRequest)
        requestSent();
}

asio::awaitable<void> ProxyClientStream::sendRequestBeforeReading()
{
    if (m_state != RequestState::pending)
        co_return;
    // A write during these 100 ms takes the request and cancels the timer, ending this wait early.
    m_gate.expires_after(requestDelay);
    boost::system::error_code ignored;
    co_await m_gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (m_closed)
        fail("closed");
    // Rechecked after the wait: a write may have sent the request meanwhile.
    if (m_state != RequestState::pending)
        co_return;
    m_state = RequestState::sendingAlone;
    const std::string request = std::move(m_request);
    std::string().swap(m_request);
    try {
        co_await m_inner->write(asio::buffer(request));
    } catch (...) {
        // Even on failure the state leaves sendingAlone and waiting writers are woken, so none
        // waits forever.
        m_state = RequestState::sent;
        m_gate.cancel();
        throw;
    }
    m_state = RequestState::sent;
    m_gate.cancel();
    requestSent();
}

asio::awaitable<std::size_t> ProxyClientStream::readSome(asio::mutable_buffer buffer)
{
    // A zero-size read neither sends the request nor touches the stream.
    if (buffer.size() == 0)
        co_return 0;
    co_await sendRequestBeforeReading();
    co_return co_await readPayload(buffer);
}

asio::awaitable<void> ProxyClientStream::write(asio::const_buffer data)
{
    std::string wire;
    encode(wire, {static_cast<const std::uint8_t *>(data.data()), data.size()});
    co_await writeWire(std::move(wire));
}

asio::awaitable<void> ProxyClientStream::shutdownWrite()
{
    std::string wire;
    const bool inBand = encodeEnd(wire);
    co_await writeWire(std::move(wire));
    // With no in-band end, writeWire still ran with empty data so a pending request goes out
    // before the shutdown.
    if (!inBand)
        co_await m_inner->shutdownWrite();
}

void ProxyClientStream::close()
{
    m_closed = true;
    // Wakes any read or write parked on m_gate; both check m_closed after waking and throw.
    m_gate.cancel();
    m_inner->close();
}

asio::awaitable<void> ProxyClientStream::waitReadable()
{
    if (hasBufferedPayload())
        co_return;
    co_await sendRequestBeforeReading();
    co_await m_inner->waitReadable();
}

} // namespace norvane::coreservice
